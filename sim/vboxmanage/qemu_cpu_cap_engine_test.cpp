// The execution cap as a real limit on QEMU, by a control group and by the
// stop/continue duty cycle: a guest that computes gets clearly less CPU at a
// low cap than at 100 %. Only ratios of one run are compared, with wide
// margins: the host may be busy with other guests. Skipped where QEMU or the
// guest kit is missing.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "qemu_test_util.h"
#include "sim_test_util.h"
#include "testutil.h"

namespace {

using qemutest::has;

std::vector<std::string> stat_fields(int pid) {
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> f;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return f;
    size_t pos = close + 2;
    while (pos < stat.size()) {
        size_t e = stat.find(' ', pos);
        if (e == std::string::npos) e = stat.size();
        f.push_back(stat.substr(pos, e - pos));
        pos = e + 1;
    }
    return f;  // f[0] is the state, f[1] the parent
}

// utime + stime in clock ticks; -1 when the process is gone.
double cpu_ticks(int pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13) return -1;
    return std::atof(f[11].c_str()) + std::atof(f[12].c_str());
}

int qemu_of(int vm) {
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string comm = testutil::read_file("/proc/" + std::to_string(pid) + "/comm");
        std::vector<std::string> f = stat_fields(pid);
        if (f.size() > 1 && std::atoi(f[1].c_str()) == vm &&
            comm.compare(0, 11, "qemu-system") == 0)
            found = pid;
    }
    ::closedir(d);
    return found;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// QEMU's CPU use over a few seconds, as a share of one CPU.
double cpu_share(int pid, double seconds = 5) {
    long hz = ::sysconf(_SC_CLK_TCK);
    double t0 = now();
    double c0 = cpu_ticks(pid);
    ::usleep(static_cast<useconds_t>(seconds * 1e6));
    double c1 = cpu_ticks(pid);
    double t1 = now();
    if (c0 < 0 || c1 < 0) return -1;
    return (c1 - c0) / static_cast<double>(hz) / (t1 - t0);
}

// The control group of the pid in the v1 cpu hierarchy or in cgroup2.
std::string cpu_group_of(int pid) {
    std::string text = testutil::read_file("/proc/" + std::to_string(pid) + "/cgroup");
    size_t pos = 0;
    std::string v2;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(pos, e - pos);
        pos = e + 1;
        size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string ctl = "," + line.substr(a + 1, b - a - 1) + ",";
        if (has(ctl, ",cpu,")) return line.substr(b + 1);
        if (line.compare(0, 3, "0::") == 0) v2 = line.substr(b + 1);
    }
    return v2;
}

// `mode` is the sim.conf setting qemu-cap.
class QemuCapTest : public qemutest::QemuMachineTest {
  protected:
    explicit QemuCapTest(std::string mode = "cgroup") : mode_(std::move(mode)) {}
    std::string extra_conf() const override { return "qemu-cap " + mode_ + "\n"; }

    // A test of the control group is skipped where the host lets us have
    // none.
    bool no_group_here(const std::string& l) const {
        return mode_ == "cgroup" && has(l, "the CPU cap stops and continues QEMU");
    }

    std::string mode_;
};

class QemuCapByTest : public QemuCapTest, public ::testing::WithParamInterface<std::string> {
  protected:
    QemuCapByTest() : QemuCapTest(GetParam()) {}
};

TEST_P(QemuCapByTest, ALowCapHoldsAComputingGuestBackAndCap100SetsItFree) {
    create("q", "write up.txt x\ncompute 900\n");
    ok({"startvm", "q", "--type", "headless"});
    ASSERT_TRUE(wait_file("up.txt")) << log("q");
    int qemu = qemu_of(vm_pid("q"));
    ASSERT_GT(qemu, 0) << log("q");
    if (no_group_here(log("q"))) GTEST_SKIP() << log("q");
    std::string by = mode_ == "duty" ? "stopping and continuing QEMU" : "the control group";
    EXPECT_TRUE(has(log("q"), "QEMU: CPU cap 100 % by " + by)) << log("q");
    if (mode_ == "cgroup") {
        EXPECT_TRUE(has(cpu_group_of(qemu), "orvik-sim-" + uuid("q"))) << cpu_group_of(qemu);
    }

    double free_share = cpu_share(qemu);
    ok({"controlvm", "q", "cpuexecutioncap", "20"});
    EXPECT_TRUE(has(log("q"), "QEMU: CPU cap 20 % by " + by)) << log("q");
    double capped = cpu_share(qemu);
    std::printf("QEMU used %.2f of a CPU at cap 100, %.2f at cap 20\n", free_share, capped);
    EXPECT_GT(free_share, 0.2) << "the guest does not compute";
    EXPECT_LT(capped, free_share * 0.6) << log("q");

    // Paused under the cap: QEMU answers, and is not left stopped.
    ok({"controlvm", "q", "pause"});
    EXPECT_EQ(state("q"), "paused");
    int stopped = 0;
    for (int i = 0; i < 20; ++i) {
        ::usleep(50000);
        if (stat_fields(qemu).at(0) == "T") ++stopped;
    }
    EXPECT_EQ(stopped, 0) << "a paused machine's QEMU is stopped and continued";
    ok({"controlvm", "q", "resume"});
    EXPECT_EQ(state("q"), "running");

    ok({"controlvm", "q", "cpuexecutioncap", "100"});
    double again = cpu_share(qemu);
    std::printf("and %.2f at cap 100 again\n", again);
    EXPECT_GT(again, capped * 1.5) << log("q");

    // A power-off under the cap.
    ok({"controlvm", "q", "cpuexecutioncap", "10"});
    ok({"controlvm", "q", "poweroff"});
    EXPECT_TRUE(wait_state("q", "poweroff")) << log("q");
    EXPECT_TRUE(has(log("q"), " s of CPU time in ")) << log("q");
}

// A VM process that dies leaves its machine's group behind; the next start
// removes it and makes the machine's group afresh, and a normal end leaves
// none.
TEST_F(QemuCapTest, TheMachinesGroupGoesWithQemuAndAfterACrash) {
    create("q", "write up.txt x\nsleep 900\n");
    ok({"modifyvm", "q", "--cpuexecutioncap", "70"});
    ok({"startvm", "q", "--type", "headless"});
    ASSERT_TRUE(wait_file("up.txt")) << log("q");
    if (no_group_here(log("q"))) GTEST_SKIP() << log("q");
    std::string l = log("q");
    EXPECT_TRUE(has(l, "QEMU: CPU cap 70 % by the control group")) << l;
    size_t at = l.find("by the control group ");
    ASSERT_NE(at, std::string::npos) << l;
    at += 21;
    std::string dir = l.substr(at, l.find(' ', at) - at);
    ASSERT_TRUE(has(dir, "orvik-sim-" + uuid("q"))) << dir;
    struct stat st;
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;

    ASSERT_EQ(::kill(vm_pid("q"), SIGKILL), 0);
    ASSERT_TRUE(wait_state("q", "aborted")) << log("q");
    // QEMU follows its VM process; the group stays.
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;

    ::unlink((shared_ + "/up.txt").c_str());
    ASSERT_TRUE(testutil::wait_until(
        [&] {
            return home_.vbm({"startvm", "q", "--type", "headless"}).status == 0;
        },
        60));
    ASSERT_TRUE(wait_file("up.txt")) << log("q");
    int qemu = qemu_of(vm_pid("q"));
    ASSERT_GT(qemu, 0);
    EXPECT_EQ(testutil::read_file(dir + "/cgroup.procs"), std::to_string(qemu) + "\n");
    ok({"controlvm", "q", "poweroff"});
    EXPECT_TRUE(wait_state("q", "poweroff")) << log("q");
    EXPECT_TRUE(testutil::wait_until([&] { return ::stat(dir.c_str(), &st) != 0; }, 60)) << dir;
}

INSTANTIATE_TEST_SUITE_P(Qemu, QemuCapByTest, ::testing::Values("cgroup", "duty"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
