// The VM stand-in with `engine qemu`: its states and log around a real
// guest. Skipped where QEMU or the guest kit is missing.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "floppy_channel.h"
#include "machine.h"
#include "sim_test_util.h"
#include "testutil.h"

namespace {

const char kCtl[] = "Hard Disk Controller";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string kit_missing() {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        if (::access((std::string(dir) + "qemu-system-x86_64").c_str(), X_OK) == 0) {
            std::string kit = simtest::sim_bin("../qemu-kit");
            struct stat st;
            if (::stat((kit + "/initramfs.cpio.gz").c_str(), &st) != 0)
                return "the guest kit is not built";
            return "";
        }
    }
    return "qemu-system-x86_64 is not installed";
}

std::string accel() {
    const char* a = std::getenv("DRENNIK_QEMU_ACCEL");
    return a && *a ? a : "tcg";
}

// The child of `parent` whose command name starts with `comm`; 0 if none.
int child_named(int parent, const std::string& comm) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = stat.substr(open + 1, close - open - 1);
        int ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid == parent && name.compare(0, comm.size(), comm) == 0) found = pid;
    }
    closedir(d);
    return found;
}

class QemuEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = kit_missing();
        if (!why.empty()) GTEST_SKIP() << why;
        shared_ = home_.base() + "/shared";
        mkdir(shared_.c_str(), 0755);
        home_.conf("engine qemu " + accel() + "\n");
    }

    void create(const std::string& name, const std::string& program) {
        disk_ = home_.base() + "/" + name + ".vdi";
        testutil::write_file(disk_, "#!sim-guest\n" + program);
        ok({"createvm", "--name", name, "--basefolder", home_.base(), "--register"});
        ok({"storagectl", name, "--name", kCtl, "--add", "sata", "--controller", "IntelAHCI"});
        ok({"storageattach", name, "--storagectl", kCtl, "--port", "0", "--device", "0",
            "--type", "hdd", "--medium", disk_});
        ok({"sharedfolder", "add", name, "--name", "shared", "--hostpath", shared_});
    }
    void ok(const std::vector<std::string>& args) {
        simtest::Run r = home_.vbm(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err << r.out;
    }
    std::string state(const std::string& name) const {
        std::string out = "\n" + home_.vbm({"showvminfo", name, "--machinereadable"}).out;
        size_t p = out.find("\nVMState=\"");
        if (p == std::string::npos) return "";
        p += 10;
        return out.substr(p, out.find('"', p) - p);
    }
    bool wait_state(const std::string& name, const std::string& s) const {
        return testutil::wait_until([&] { return state(name) == s; }, 120);
    }
    std::string file(const std::string& f) const { return testutil::read_file(shared_ + "/" + f); }
    bool wait_file(const std::string& f, const std::string& content) const {
        return testutil::wait_until([&] { return file(f) == content; }, 120);
    }
    std::string log(const std::string& name) const {
        return testutil::read_file(home_.base() + "/" + name + "/Logs/VBox.log");
    }
    // The number of the image line `text` (1 = "#!sim-guest"), "" if none.
    std::string image_line(const std::string& text) const {
        std::string image = testutil::read_file(disk_);
        int number = 1;
        for (size_t pos = 0; pos < image.size(); ++number) {
            size_t end = image.find('\n', pos);
            if (end == std::string::npos) end = image.size();
            if (image.compare(pos, end - pos, text) == 0) return std::to_string(number);
            pos = end + 1;
        }
        return "";
    }
    // A floppy controller and a blank channel image in its drive.
    std::string add_floppy(const std::string& name) {
        std::string img = home_.base() + "/" + name + "-floppy.img";
        testutil::write_file(img, std::string(sim::floppy::IMAGE_SIZE, '\0'));
        ok({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
        ok({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0",
            "--device", "0", "--type", "fdd", "--medium", img});
        return img;
    }
    int vm_pid(const std::string& name) const {
        sim::Machine m;
        return m.load(home_.base() + "/" + name + "/" + name + ".vbox") ? m.session_pid : 0;
    }

    simtest::SimHome home_;
    std::string shared_;
    std::string disk_;
};

TEST_F(QemuEngineTest, RealGuestRunsPausesAndPowersItselfOff) {
    create("q", "boot 0.2\nlog up and running\nwrite a.txt one\\n\nsleep 4\n"
                "append a.txt two\\n\nbad statement\nsleep 1\npoweroff\n");
    std::string image = testutil::read_file(disk_);
    ok({"startvm", "q", "--type", "headless"});
    EXPECT_EQ(state("q"), "running");
    ASSERT_TRUE(wait_file("a.txt", "one\n")) << log("q");
    ok({"controlvm", "q", "pause"});
    EXPECT_EQ(state("q"), "paused");
    // The guest stands still: its next write waits for the resume.
    ::sleep(6);
    EXPECT_EQ(file("a.txt"), "one\n");
    ok({"controlvm", "q", "resume"});
    EXPECT_EQ(state("q"), "running");
    EXPECT_TRUE(wait_file("a.txt", "one\ntwo\n"));
    EXPECT_TRUE(wait_state("q", "poweroff")) << log("q");
    std::string l = log("q");
    EXPECT_TRUE(has(l, "QEMU: the guest runs under " + accel())) << l;
    EXPECT_TRUE(has(l, "VMMDev: Guest Log: up and running")) << l;
    // The line in the image as attached, which holds the identifier line
    // that registering it added: the simulated guest counts the same.
    EXPECT_TRUE(has(l, "GuestProgram: line " + image_line("bad statement") +
                           ": unknown statement 'bad'; statement skipped"))
        << l;
    // Each statement ran once.
    EXPECT_EQ(file("a.txt"), "one\ntwo\n");
    EXPECT_TRUE(has(l, "VMMDev: Guest requested power off")) << l;
    EXPECT_EQ(testutil::read_file(disk_), image) << "the attached disk was written";
}

TEST_F(QemuEngineTest, PoweroffEndsQemuAndAKilledQemuLeavesAborted) {
    create("q", "write up.txt x\nsleep 600\n");
    ok({"startvm", "q", "--type", "headless"});
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("q");
    int vm = vm_pid("q");
    int qemu = child_named(vm, "qemu-system");
    ASSERT_GT(qemu, 0);
    ok({"controlvm", "q", "poweroff"});
    EXPECT_TRUE(wait_state("q", "poweroff"));
    EXPECT_TRUE(testutil::wait_until([&] { return ::kill(qemu, 0) != 0; }, 60));

    ::unlink((shared_ + "/up.txt").c_str());
    ASSERT_TRUE(testutil::wait_until(
        [&] { return home_.vbm({"startvm", "q", "--type", "headless"}).status == 0; }, 30));
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("q");
    qemu = child_named(vm_pid("q"), "qemu-system");
    ASSERT_GT(qemu, 0);
    ASSERT_EQ(::kill(qemu, SIGKILL), 0);
    EXPECT_TRUE(wait_state("q", "aborted")) << log("q");
}

TEST_F(QemuEngineTest, GuestTakesTheHostsFloppyMessagesFromItsDrive) {
    create("f", "floppy first.txt\nsleep 10\nfloppy second.txt\nfloppy third.txt\n"
                "write end.txt x\nsleep 600\n");
    std::string img = add_floppy("f");
    std::string error;
    // The largest message, and zeros in its area past it.
    std::string first(sim::floppy::MAX_MESSAGE, 'a');
    first.replace(0, 20, "line one\nline two\t\n");
    ASSERT_TRUE(sim::floppy::put_message(img, sim::floppy::Side::Host, first, error)) << error;
    ok({"startvm", "f", "--type", "headless"});
    ASSERT_TRUE(wait_file("first.txt", first)) << log("f");
    // Taken: the guest cleared the control byte on the image itself.
    std::string text;
    EXPECT_FALSE(sim::floppy::take_message(img, sim::floppy::Side::Guest, text, error));
    EXPECT_TRUE(has(error, "no message is pending")) << error;
    // A message written while the guest runs reaches it, not what its
    // drive read before.
    ASSERT_TRUE(sim::floppy::put_message(img, sim::floppy::Side::Host, "later", error)) << error;
    ASSERT_TRUE(wait_file("end.txt", "x")) << log("f");
    EXPECT_EQ(file("second.txt"), "later");
    std::string l = log("f");
    EXPECT_TRUE(has(l, "GuestProgram: line " + image_line("floppy third.txt") +
                           ": floppy third.txt: no message is pending"))
        << l;
    EXPECT_EQ(testutil::read_file(img).size(), sim::floppy::IMAGE_SIZE);
    ok({"controlvm", "f", "poweroff"});
}

TEST_F(QemuEngineTest, FloppyStatementsWithoutAFloppyFail) {
    create("n", "boot 0.1\nfloppy a.txt\nwrite end.txt x\nsleep 600\n");
    ok({"startvm", "n", "--type", "headless"});
    ASSERT_TRUE(wait_file("end.txt", "x")) << log("n");
    std::string l = log("n");
    EXPECT_TRUE(has(l, "GuestProgram: line " + image_line("floppy a.txt") +
                           ": floppy a.txt: the machine has no floppy disk"))
        << l;
    // The driver that found no drive is no error of the guest.
    EXPECT_FALSE(has(l, "line 0:")) << l;
    EXPECT_NE(::access((shared_ + "/a.txt").c_str(), F_OK), 0);
    ok({"controlvm", "n", "poweroff"});
}

TEST_F(QemuEngineTest, CrashPanicsTheGuestKernelAndTheMachineIsAborted) {
    // A log line that only says so is no panic.
    create("c", "log Kernel panic - not syncing: only words\nsleep 2\nwrite up.txt x\n"
                "crash\nwrite after.txt x\n");
    ok({"startvm", "c", "--type", "headless"});
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("c");
    EXPECT_TRUE(wait_state("c", "aborted")) << log("c");
    std::string l = log("c");
    EXPECT_TRUE(has(l, "Kernel panic - not syncing")) << l;
    EXPECT_TRUE(has(l, "QEMU: the guest's kernel panicked")) << l;
    EXPECT_FALSE(has(l, "VMMDev: Guest requested power off")) << l;
    EXPECT_NE(::access((shared_ + "/after.txt").c_str(), F_OK), 0);
}

}  // namespace
