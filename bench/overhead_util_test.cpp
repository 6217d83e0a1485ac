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
