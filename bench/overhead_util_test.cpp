#include "overhead_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

double thread_cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The kernel keeps 15 bytes of a command name: a program with a longer name
// must still be known by it.
TEST(RunsProgram, KnowsAProgramByItsCommandName) {
    bench::TempTree dir("runs-program", false);
    ASSERT_FALSE(dir.path().empty());
    struct Case {
        const char* file;
        const char* asked;
        bool runs;
    } const cases[] = {
        {"floor_state_poll", "floor_state_poll", true},
        {"floor_state_poll", "floor_state_pol", true},
        {"floor_state_poll", "sleep", false},
        {"sleep", "sleep", true},
        {"sleep", "slee", false},
        {"sleep", "sleeper", false},
    };
    for (const Case& c : cases) {
        const std::string link = dir.file(c.file);
        unlink(link.c_str());
        ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);
        bench::Child child;
        ASSERT_TRUE(child.start({link, "30"}, {}, ""));
        // The name is the new one once the exec is through.
        for (int i = 0;
             i < 500 && bench::proc_comm(child.pid()) != std::string(c.file).substr(0, 15); ++i)
            bench::sleep_for(0.01);
        EXPECT_EQ(bench::runs_program(child.pid(), c.asked), c.runs)
            << c.file << " asked as " << c.asked;
        child.signal(SIGKILL);
        child.wait(10);
    }
}

TEST(ReadThreadCpu, TellsTheMainThreadFromTheOthers) {
    std::atomic<bool> burnt{false}, done{false};
    std::thread worker([&] {
        const double start = thread_cpu_now();
        while (thread_cpu_now() - start < 0.05) {
        }
        burnt = true;
        while (!done)
            bench::sleep_for(0.001);
    });
    while (!burnt)
        bench::sleep_for(0.001);
    bench::ThreadCpu cpu;
    const bool ok = bench::read_thread_cpu(getpid(), cpu);
    const double main_now = thread_cpu_now();
    done = true;
    worker.join();
    ASSERT_TRUE(ok);
    EXPECT_GE(cpu.other_count, 1);
    EXPECT_GE(cpu.others, 0.05);
    // The main thread mostly slept meanwhile.
    EXPECT_LE(cpu.main, main_now + 0.001);
    EXPECT_GT(cpu.main, 0);
}

}  // namespace

// The three latency and overhead benchmarks tie the stand-in's service log
// to the wall clock by this one reading of its line stamps.
TEST(SvcLogTime, ReadsTheStampOfALineInLocalTime) {
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 26;
    tm.tm_hour = 15;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    const double expected = static_cast<double>(mktime(&tm)) + 0.25;
    double when = 0;
    ASSERT_TRUE(bench::svc_log_time("2026-12-26 15:04:05.250 123: VBoxManage: list vms", when));
    EXPECT_DOUBLE_EQ(when, expected);
    EXPECT_FALSE(bench::svc_log_time("Log opened 2026-12-26", when));
    EXPECT_FALSE(bench::svc_log_time("", when));
}
