// drennik, unchanged, supervising a real Linux guest: the VM stand-in's QEMU
// engine boots the guest kit, whose init carries out the job's guest program
// for real and writes through a 9p share. Skipped where QEMU or the kit is
// not there.
#include <string>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "qemu_e2e_util.h"
#include "testutil.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::World;
using qemu_e2e::accel;

TEST(QemuE2E, RealGuestReportsProgressAndFinishes) {
    std::string why = qemu_e2e::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    World w;
    w.sim_conf(qemu_e2e::engine_line());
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
    std::string logs = e2e::vm_logs(w.job().slot_dir());
    EXPECT_NE(logs.find("QEMU: the guest runs under " + accel()), std::string::npos) << logs;
    EXPECT_NE(logs.find("VMMDev: Guest Log: the real guest runs"), std::string::npos) << logs;
}

}  // namespace
