// The duty cycle of the QEMU engine's CPU cap, on a child that only waits
// and a clock of the test's own.
#include "qemu_cpu_cap.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// The state letter of /proc/PID/stat: 'T' stopped, 'S' sleeping.
char proc_state(int pid) {
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class DutyCycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            for (;;)
                ::pause();
        }
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Signals arrive a moment after they are sent.
    bool becomes(char state) const {
        return testutil::wait_until([&] { return proc_state(pid_) == state; }, 30);
    }
    bool stopped() const { return becomes('T'); }
    bool continued() const { return becomes('S'); }

    int pid_ = -1;
};

TEST_F(DutyCycleTest, StopsForTheCappedPartOfEachPeriod) {
    sim::DutyCycle d(0.1);
    d.set_cap(30);
    d.attach(pid_);
    d.tick(10.0);  // the first run phase starts
    EXPECT_DOUBLE_EQ(d.next_event(), 10.03);
    d.tick(10.02);
    EXPECT_TRUE(continued());
    d.tick(10.03);
    EXPECT_TRUE(stopped());
    EXPECT_DOUBLE_EQ(d.next_event(), 10.1);
    d.tick(10.1);
    EXPECT_TRUE(continued());
    EXPECT_DOUBLE_EQ(d.next_event(), 10.13);
    // A late tick times the next phase from when it really began.
    d.tick(10.2);
    EXPECT_TRUE(stopped());
    EXPECT_DOUBLE_EQ(d.next_event(), 10.27);
}

// Whatever the phase, these leave the process running: a QMP request must
// be answered, a paused machine and a lifted cap need no cycle, and a
// process we let go must not stay stopped.
TEST_F(DutyCycleTest, RunsAtOnceWhenAskedOrLetGo) {
    struct Case {
        const char* what;
        void (*act)(sim::DutyCycle&);
        bool cycles_after;  // the cycle goes on from there
    } cases[] = {
        {"run_now", [](sim::DutyCycle& d) { d.run_now(20.0); }, true},
        {"hold", [](sim::DutyCycle& d) { d.hold(true); }, false},
        {"cap 100", [](sim::DutyCycle& d) { d.set_cap(100); }, false},
        {"detach", [](sim::DutyCycle& d) { d.detach(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::DutyCycle d(0.1);
        d.set_cap(10);
        d.attach(pid_);
        d.tick(19.0);
        d.tick(19.01);
        ASSERT_TRUE(stopped());
        c.act(d);
        EXPECT_TRUE(continued());
        EXPECT_EQ(d.cycling(), c.cycles_after);
        // A tick later on stops it again only while it cycles.
        d.tick(30.0);
        EXPECT_TRUE(c.cycles_after ? stopped() : continued());
        if (!c.cycles_after) {
            EXPECT_GT(d.next_event(), 1e17);
        }
        d.detach();
        ASSERT_TRUE(continued());
    }
}

TEST_F(DutyCycleTest, AReleasedHoldCyclesAgain) {
    sim::DutyCycle d(0.1);
    d.set_cap(50);
    d.attach(pid_);
    d.hold(true);
    d.tick(1.0);
    d.tick(2.0);
    EXPECT_TRUE(continued());
    d.hold(false);
    d.tick(3.0);
    d.tick(3.05);
    EXPECT_TRUE(stopped());
}

TEST(ProcessCpuSeconds, CountsThisProcessAndRefusesWhatIsNone) {
    volatile unsigned long spin = 0;
    double start = sim::process_cpu_seconds(::getpid());
    ASSERT_GE(start, 0);
    testutil::wait_until(
        [&] {
            for (int i = 0; i < 1000000; ++i)
                spin = spin + 1;
            return sim::process_cpu_seconds(::getpid()) >= start + 0.05;
        },
        60);
    EXPECT_GE(sim::process_cpu_seconds(::getpid()), start + 0.05);
    EXPECT_EQ(sim::process_cpu_seconds(0), -1);
    EXPECT_EQ(sim::process_cpu_seconds(-1), -1);
}

}  // namespace
