// drennik, unchanged, supervising a real Linux guest: the VM stand-in's QEMU
// engine boots the guest kit, whose init carries out the job's guest program
// for real and writes through a 9p share. Skipped where QEMU or the kit is
// not there.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "testutil.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::World;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t colon = rest.find(':', pos);
        if (colon == std::string::npos) colon = rest.size();
        std::string dir = rest.substr(pos, colon - pos);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        pos = colon + 1;
    }
    return false;
}

// Why the real guest cannot run here; "" when it can.
std::string missing() {
    for (const char* p : {"qemu-system-x86_64", "qemu-img"})
        if (!on_path(p)) return std::string(p) + " is not installed";
    const std::string kit = DRENNIK_QEMU_KIT;
    for (const char* f : {"/vmlinuz", "/initramfs.cpio.gz"}) {
        struct stat st;
        if (::stat((kit + f).c_str(), &st) != 0) return "the guest kit is not built (" + kit + ")";
    }
    return "";
}

// Every VM log under a folder, one text: what the VM process wrote.
std::string g_logs;
int collect_log(const char* path, const struct stat*, int type, struct FTW* f) {
    std::string name = path + f->base;
    if (type == FTW_F && name.compare(0, 8, "VBox.log") == 0) g_logs += testutil::read_file(path);
    return 0;
}
std::string vm_logs(const std::string& dir) {
    g_logs.clear();
    ::nftw(dir.c_str(), collect_log, 16, FTW_PHYS);
    return g_logs;
}

// Software emulation unless told otherwise: it runs wherever QEMU does,
// while a /dev/kvm that opens does not always run a guest.
std::string accel() {
    const char* a = std::getenv("DRENNIK_QEMU_ACCEL");
    return a && *a ? a : "tcg";
}

TEST(QemuE2E, RealGuestReportsProgressAndFinishes) {
    std::string why = missing();
    if (!why.empty()) GTEST_SKIP() << why;
    World w;
    w.sim_conf("engine qemu " + accel() + "\n");
    w.job_description(drennik_e2e::job_xml(
        "  <fraction_done_filename>progress</fraction_done_filename>\n"));
    w.guest(
        "boot 0.5\n"
        "log the real guest runs\n"
        "progress progress 0.3\n"
        "compute 0.5\n"
        "sleep 3\n"
        "write done 0\\n0\\n\n"
        "sleep 600\n");
    double t0 = drennik_e2e::monotonic_seconds();
    ClientResult r = w.run({"--timeout", "400"});
    double took = drennik_e2e::monotonic_seconds() - t0;
    std::string info = drennik_e2e::describe(r, w.replay());
    std::printf("the real guest's job took %.1f s\n", took);

    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    EXPECT_EQ(r.exit_status, 0) << info;
    EXPECT_DOUBLE_EQ(r.report["last_status"]["fraction_done"].num(), 0.3) << info;
    EXPECT_TRUE(drennik_e2e::has_message_containing(r, "the real guest runs")) << info;
    // The simulated engine would pass the rest too: this shows QEMU ran it.
    std::string logs = vm_logs(w.job().slot_dir());
    EXPECT_NE(logs.find("QEMU: the guest runs under " + accel()), std::string::npos) << logs;
    EXPECT_NE(logs.find("VMMDev: Guest Log: the real guest runs"), std::string::npos) << logs;
}

}  // namespace
