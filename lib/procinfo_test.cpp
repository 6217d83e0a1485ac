#include "procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "testutil.h"

namespace {

// --- helpers shared by the test processes ---

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Spins until this process has used `seconds` of CPU time.
void burn(double seconds) {
    volatile unsigned long sink = 0;
    while (cpu_seconds() < seconds) {
        for (int i = 0; i < 100000; i++)
            sink = sink + static_cast<unsigned long>(i);
    }
}

// Writes a file so that readers see it whole or not at all.
void publish(const std::string& path, const std::string& content) {
    testutil::write_file(path + ".tmp", content);
    rename((path + ".tmp").c_str(), path.c_str());
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

int read_pid(const std::string& path) {
    return atoi(testutil::read_file(path).c_str());
}

// Forks a process that runs fn and exits with its result.
pid_t fork_node(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

// Idles until `dir`/release appears, for at most a minute so that nothing
// outlives a failed test for long.
void idle_until_release(const std::string& dir) {
    testutil::wait_until([&] { return exists(dir + "/release"); }, 60.0);
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The state letter of /proc/<pid>/stat ("T" when stopped), or '?' when gone.
char proc_state(int pid) {
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '?';
    return stat[close + 2];
}

// A SIGTERM handler that appends one byte to a file per signal, so a test
// can see who was sent SIGTERM. Only async-signal-safe calls.
char g_term_log[4096];
bool g_exit_on_term = false;

void record_term(int) {
    int fd = open(g_term_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, "T", 1);
        (void)ignored;
        close(fd);
    }
    if (g_exit_on_term) _exit(0);
}

void record_sigterm_in(const std::string& path, bool exit_after) {
    snprintf(g_term_log, sizeof g_term_log, "%s", path.c_str());
    g_exit_on_term = exit_after;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = record_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

size_t terms_of(const std::string& path) {
    return testutil::read_file(path).size();
}

// Ends a spawned child mode even when an assertion leaves the test early.
class ChildGuard {
  public:
    ChildGuard(int pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
    ~ChildGuard() {
        if (pid_ > 0) release();
    }
    // Lets the tree end and returns the child's exit status.
    int release() {
        testutil::write_file(dir_ + "/release", "");
        int rc = testutil::wait_child(pid_);
        pid_ = -1;
        return rc;
    }

  private:
    int pid_;
    std::string dir_;
};

// --- the CPU-burning tree ---
//
//   child (burns args[1] s) -+- g1 (burns args[2] s) --- g2 (idle)
//                            +- g3 (idle)
// Each writes <dir>/<name>.pid; g1.ready and child.ready once burnt.
testutil::ChildMode burn_tree("ProcinfoBurnTree", [](const std::vector<std::string>& args) {
    const std::string dir = args.at(0);
    const double child_burn = atof(args.at(1).c_str());
    const double g1_burn = atof(args.at(2).c_str());
    pid_t g1 = fork_node([&] {
        burn(g1_burn);
        pid_t g2 = fork_node([&] {
            publish(dir + "/g2.pid", std::to_string(getpid()));
            idle_until_release(dir);
            return 0;
        });
        publish(dir + "/g1.pid", std::to_string(getpid()));
        testutil::wait_until([&] { return exists(dir + "/g2.pid"); }, 60.0);
        publish(dir + "/g1.ready", "");
        reap(g2);
        return 0;
    });
    pid_t g3 = fork_node([&] {
        publish(dir + "/g3.pid", std::to_string(getpid()));
        idle_until_release(dir);
        return 0;
    });
    burn(child_burn);
    publish(dir + "/child.ready", "");
    reap(g1);
    reap(g3);
    return 0;
});

TEST(ProcinfoTree, CpuTimeAndDescendantsOfARealTree) {
    testutil::TempDir dir;
    const double child_burn = 0.6, g1_burn = 0.6;
    int pid = testutil::spawn_child(
        "ProcinfoBurnTree", {dir.path(), std::to_string(child_burn), std::to_string(g1_burn)});
    ASSERT_GT(pid, 0);
    ChildGuard guard(pid, dir.path());
    ASSERT_TRUE(testutil::wait_until(
        [&] {
            return exists(dir.file("child.ready")) && exists(dir.file("g1.ready")) &&
                   exists(dir.file("g3.pid"));
        },
        120.0));
    int g1 = read_pid(dir.file("g1.pid"));
    int g2 = read_pid(dir.file("g2.pid"));
    int g3 = read_pid(dir.file("g3.pid"));

    const double total = child_burn + g1_burn;
    double t = process_tree_cpu_time(pid);
    EXPECT_GE(t, 0.9 * total);
    EXPECT_LE(t, total + 5.0);
    double t1 = process_tree_cpu_time(g1);
    EXPECT_GE(t1, 0.9 * g1_burn);
    EXPECT_LT(t1, t);

    // The walk of the tree alone counts what a whole snapshot counts (the
    // burners are done, so the figures stand still).
    double walked = 0;
    ASSERT_TRUE(procinfo_tree_cpu_time(pid, walked));
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    PROCINFO whole;
    whole.id = pid;
    procinfo_app(whole, nullptr, pm, nullptr);
    EXPECT_NEAR(walked, whole.user_time + whole.kernel_time, 0.05);
    EXPECT_GE(walked, 0.9 * total);

    // Siblings in ascending id order, each before its own descendants.
    std::vector<int> expected =
        g1 < g3 ? std::vector<int>{g1, g2, g3} : std::vector<int>{g3, g1, g2};
    std::vector<int> got;
    get_descendants(pid, got);
    EXPECT_EQ(got, expected);
    get_descendants(g2, got);
    EXPECT_TRUE(got.empty());

    EXPECT_EQ(guard.release(), 0);
}

TEST(ProcinfoTree, MissingProcessGivesNothing) {
    // Above any pid_max Linux allows.
    EXPECT_EQ(process_tree_cpu_time(INT_MAX), 0.0);
    std::vector<int> got{1, 2};
    get_descendants(INT_MAX, got);
    EXPECT_TRUE(got.empty());
}

TEST(ProcinfoSetup, SnapshotHoldsThisProcessAsItsParentsChild) {
    burn(0.2);
    PROC_MAP pm{{-5, PROCINFO()}};
    ASSERT_EQ(procinfo_setup(pm), 0);
    EXPECT_EQ(pm.count(-5), 0u) << "the map is built afresh";
    ASSERT_EQ(pm.count(getpid()), 1u);
    const PROCINFO& self = pm[getpid()];
    EXPECT_EQ(self.id, getpid());
    EXPECT_EQ(self.parentid, getppid());
    std::string comm = testutil::read_file("/proc/self/comm");
    comm.erase(comm.find_last_not_of('\n') + 1);
    EXPECT_EQ(std::string(self.command), comm);
    EXPECT_GE(self.user_time, 0.18);
    EXPECT_LT(self.user_time, cpu_seconds() + 1.0);
    EXPECT_EQ(self.kernel_time, 0.0);
    EXPECT_EQ(self.page_fault_count, 0u);
    EXPECT_GT(self.working_set_size, 0.0);
    EXPECT_GE(self.swap_size, self.working_set_size);
    if (pm.count(getppid())) {
        const std::vector<int>& siblings = pm[getppid()].children;
        EXPECT_NE(std::find(siblings.begin(), siblings.end(), getpid()), siblings.end());
        EXPECT_TRUE(std::is_sorted(siblings.begin(), siblings.end()));
    }
}

// --- signals, each inside a child mode so that only that child's own
// descendants are touched, never the test runner's ---

// Exit codes of the signal child modes say which check failed.
constexpr int kOk = 0, kSetup = 10, kSleeps = 11, kChildNotKilled = 12, kOthersNotKilled = 13,
              kNotStopped = 14, kNotResumed = 15, kSignalledTooEarly = 16, kNotReaped = 17,
              kNoFallback = 18, kSigkilled = 19;

// kill_descendants(0): every descendant gets SIGTERM at once, without a
// wait. Tree: c1 -> g1, c2; all end on SIGTERM (g1 after noting it).
testutil::ChildMode kill_all_mode("ProcinfoKillAll", [](const std::vector<std::string>& args) {
    const std::string dir = args.at(0);
    FakeClock clock;
    pid_t c1 = fork_node([&] {
        fork_node([&] {
            record_sigterm_in(dir + "/g1.term", true);
            publish(dir + "/g1.pid", std::to_string(getpid()));
            idle_until_release(dir);
            return 0;
        });
        testutil::wait_until([&] { return exists(dir + "/g1.pid"); }, 60.0);
        publish(dir + "/c1.ready", "");
        idle_until_release(dir);
        return 0;
    });
    pid_t c2 = fork_node([&] {
        idle_until_release(dir);
        return 0;
    });
    if (!testutil::wait_until([&] { return exists(dir + "/c1.ready"); }, 60.0)) return kSetup;
    kill_descendants(0, clock);
    if (!clock.sleeps().empty()) return kSleeps;
    int s1 = reap(c1), s2 = reap(c2);
    if (!WIFSIGNALED(s1) || WTERMSIG(s1) != SIGTERM) return kChildNotKilled;
    if (!WIFSIGNALED(s2) || WTERMSIG(s2) != SIGTERM) return kChildNotKilled;
    if (!testutil::wait_until([&] { return terms_of(dir + "/g1.term") == 1; }, 60.0)) {
        return kOthersNotKilled;
    }
    return kOk;
});

TEST(ProcinfoSignals, KillDescendantsOfZeroSignalsAllWithoutWaiting) {
    testutil::TempDir dir;
    EXPECT_EQ(testutil::run_child("ProcinfoKillAll", {dir.path()}), kOk);
    testutil::write_file(dir.file("release"), "");
}

// kill_descendants(c1) where c1 ends on SIGTERM: the call returns once c1
// is gone, having reaped it, and nobody else is signalled. Tree: c1 -> g1.
testutil::ChildMode kill_child_mode("ProcinfoKillChild", [](const std::vector<std::string>& args) {
    const std::string dir = args.at(0);
    pid_t c1 = fork_node([&] {
        fork_node([&] {
            record_sigterm_in(dir + "/g1.term", true);
            publish(dir + "/g1.pid", std::to_string(getpid()));
            idle_until_release(dir);
            return 0;
        });
        testutil::wait_until([&] { return exists(dir + "/g1.pid"); }, 60.0);
        publish(dir + "/c1.ready", "");
        idle_until_release(dir);
        return 0;
    });
    if (!testutil::wait_until([&] { return exists(dir + "/c1.ready"); }, 60.0)) return kSetup;
    int g1 = read_pid(dir + "/g1.pid");
    // The first pause lasts until c1 has ended on its SIGTERM and can be
    // reaped (a zombie whose every thread is gone; it is not reaped here),
    // however long the host takes; the others cost nothing.
    FakeClock clock;
    bool waited = false;
    clock.on_sleep([&](double) {
        if (waited) return;
        waited = true;
        testutil::wait_until(
            [&] {
                siginfo_t info{};
                return waitid(P_PID, static_cast<id_t>(c1), &info,
                              WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == c1;
            },
            60.0);
    });
    kill_descendants(c1, clock);
    int status;
    int rc = kOk;
    if (waitpid(c1, &status, WNOHANG) != -1 || errno != ECHILD) rc = kNotReaped;
    if (rc == kOk && terms_of(dir + "/g1.term") != 0) rc = kSignalledTooEarly;
    if (rc == kOk && kill(g1, 0) != 0) rc = kSignalledTooEarly;
    kill(g1, SIGKILL);
    return rc;
});

TEST(ProcinfoSignals, KillDescendantsReturnsOnceTheChildHasEnded) {
    testutil::TempDir dir;
    EXPECT_EQ(testutil::run_child("ProcinfoKillChild", {dir.path()}), kOk);
    testutil::write_file(dir.file("release"), "");
}

// kill_descendants(c1) where c1 and its child g1 ignore SIGTERM: after ten
// one-second pauses everyone found at the start is sent SIGTERM again, and
// so is a process (late) started during the wait; nobody is sent SIGKILL.
testutil::ChildMode kill_stubborn_mode("ProcinfoKillStubborn", [](const std::vector<std::string>&
                                                                      args) {
    static std::string dir;
    dir = args.at(0);
    static pid_t late = -1;
    pid_t c1 = fork_node([&] {
        record_sigterm_in(dir + "/c1.term", false);
        fork_node([&] {
            record_sigterm_in(dir + "/g1.term", false);
            publish(dir + "/g1.pid", std::to_string(getpid()));
            idle_until_release(dir);
            return 0;
        });
        testutil::wait_until([&] { return exists(dir + "/g1.pid"); }, 60.0);
        publish(dir + "/c1.ready", "");
        idle_until_release(dir);
        return 0;
    });
    if (!testutil::wait_until([&] { return exists(dir + "/c1.ready"); }, 60.0)) {
        return kSetup;
    }
    int g1 = read_pid(dir + "/g1.pid");
    FakeClock clock;
    clock.on_sleep([&clock](double) {
        if (clock.sleeps().size() == 5) {
            late = fork_node([] {
                record_sigterm_in(dir + "/late.term", false);
                publish(dir + "/late.ready", "");
                idle_until_release(dir);
                return 0;
            });
            testutil::wait_until([] { return exists(dir + "/late.ready"); }, 60.0);
        }
    });
    kill_descendants(c1, clock);
    int rc = kOk;
    if (clock.sleeps() != std::vector<double>(10, 1.0)) rc = kSleeps;
    // c1: the first SIGTERM and at least one of the two rounds (signals
    // sent back to back may merge while pending).
    if (rc == kOk && !testutil::wait_until([&] { return terms_of(dir + "/c1.term") >= 2; }, 60.0)) {
        rc = kChildNotKilled;
    }
    if (rc == kOk &&
        !testutil::wait_until(
            [&] { return terms_of(dir + "/g1.term") >= 1 && terms_of(dir + "/late.term") == 1; },
            60.0)) {
        rc = kNoFallback;
    }
    int status;
    if (rc == kOk && (waitpid(c1, &status, WNOHANG) != 0 || kill(g1, 0) != 0)) rc = kSigkilled;
    kill(g1, SIGKILL);
    kill(c1, SIGKILL);
    if (late > 0) kill(late, SIGKILL);
    reap(c1);
    if (late > 0) reap(late);
    return rc;
});

TEST(ProcinfoSignals, KillDescendantsFallsBackAfterTenSecondsWithSigtermOnly) {
    testutil::TempDir dir;
    EXPECT_EQ(testutil::run_child("ProcinfoKillStubborn", {dir.path()}), kOk);
    testutil::write_file(dir.file("release"), "");
}

// suspend/resume: c1 -> g1, each counting in shared memory while it runs.
testutil::ChildMode suspend_mode("ProcinfoSuspend", [](const std::vector<std::string>& args) {
    const std::string dir = args.at(0);
    void* mem = mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return kSetup;
    auto* counters = static_cast<std::atomic<long>*>(mem);
    new (&counters[0]) std::atomic<long>(0);
    new (&counters[1]) std::atomic<long>(0);
    auto count = [&](int slot) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        while (!exists(dir + "/release")) {
            counters[slot]++;
            usleep(1000);
        }
        return 0;
    };
    pid_t c1 = fork_node([&] {
        pid_t g1 = fork_node([&] {
            publish(dir + "/g1.pid", std::to_string(getpid()));
            return count(1);
        });
        int rc = count(0);
        reap(g1);
        return rc;
    });
    if (!testutil::wait_until([&] { return exists(dir + "/g1.pid"); }, 60.0)) return kSetup;
    int g1 = read_pid(dir + "/g1.pid");

    int rc = kOk;
    suspend_or_resume_descendants(false);
    if (!testutil::wait_until([&] { return proc_state(c1) == 'T' && proc_state(g1) == 'T'; },
                              60.0)) {
        rc = kNotStopped;
    }
    long before0 = counters[0], before1 = counters[1];
    usleep(100000);
    if (rc == kOk && (counters[0] != before0 || counters[1] != before1)) rc = kNotStopped;

    suspend_or_resume_descendants(true);
    if (rc == kOk &&
        !testutil::wait_until(
            [&] { return counters[0] > before0 + 5 && counters[1] > before1 + 5; }, 60.0)) {
        rc = kNotResumed;
    }
    publish(dir + "/release", "");
    kill(c1, SIGCONT);
    kill(g1, SIGCONT);
    reap(c1);
    return rc;
});

TEST(ProcinfoSignals, SuspendAndResumeStopAndContinueTheWholeTree) {
    testutil::TempDir dir;
    EXPECT_EQ(testutil::run_child("ProcinfoSuspend", {dir.path()}), kOk);
}

// --- the tree walks over a made-up table ---

PROCINFO proc(int id, int parentid, double cpu, double vsz = 0, double rss = 0,
              const char* command = "") {
    PROCINFO p;
    p.id = id;
    p.parentid = parentid;
    p.user_time = cpu;
    p.swap_size = vsz;
    p.working_set_size = rss;
    snprintf(p.command, sizeof p.command, "%s", command);
    return p;
}

PROC_MAP table(std::initializer_list<PROCINFO> procs) {
    PROC_MAP pm;
    for (const PROCINFO& p : procs)
        pm.emplace(p.id, p);
    find_children(pm);
    return pm;
}

TEST(ProcinfoWalk, FindChildrenListsChildrenAscendingAndSkipsMissingParents) {
    PROC_MAP pm =
        table({proc(0, 0, 0), proc(30, 10, 0), proc(10, 0, 0), proc(20, 10, 0), proc(40, 99, 0)});
    EXPECT_EQ(pm[0].children, (std::vector<int>{0, 10}));  // its own child, too
    EXPECT_EQ(pm[10].children, (std::vector<int>{20, 30}));
    EXPECT_TRUE(pm[40].children.empty());
}

TEST(ProcinfoWalk, AppSumsCpuOfTheTreeAndTakesTheLargestMemoryOfDescendants) {
    // A VM process of 5 s with children of 10 and 20 s, one with a child of
    // its own; an unrelated process must not count.
    PROC_MAP pm = table({proc(100, 1, 5, 1000, 100), proc(110, 100, 10, 3000, 50),
                         proc(120, 100, 20, 2000, 300), proc(121, 120, 0.5, 500, 10),
                         proc(200, 1, 99, 9000, 900, "gfx")});
    PROCINFO pi;
    pi.id = 100;
    procinfo_app(pi, nullptr, pm, "gfx");
    EXPECT_DOUBLE_EQ(pi.user_time, 35.5);
    EXPECT_EQ(pi.kernel_time, 0.0);
    EXPECT_EQ(pi.swap_size, 3000.0);
    EXPECT_EQ(pi.working_set_size, 300.0);
    for (int id : {100, 110, 120, 121}) {
        EXPECT_TRUE(pm[id].scanned && pm[id].is_client) << id;
    }
    EXPECT_FALSE(pm[200].scanned);
    EXPECT_TRUE(pm[200].is_client) << "named like the graphics program";

    // Listed processes add their memory; their descendants still take the
    // largest value.
    PROC_MAP pm2 =
        table({proc(100, 1, 5, 1000, 100), proc(110, 100, 10, 3000, 50), proc(200, 1, 7, 400, 40)});
    PROCINFO listed;
    listed.id = -1;
    std::vector<int> pids{200, 100};
    procinfo_app(listed, &pids, pm2, nullptr);
    EXPECT_DOUBLE_EQ(listed.user_time, 22);
    EXPECT_EQ(listed.swap_size, 3400.0);
    EXPECT_EQ(listed.working_set_size, 140.0);
}

TEST(ProcinfoWalk, AppOfAProcessThatIsItsOwnParentEnds) {
    PROC_MAP pm = table({proc(0, 0, 1), proc(1, 0, 2)});
    PROCINFO pi;
    pi.id = 0;
    procinfo_app(pi, nullptr, pm, nullptr);
    // The walk stops at the first child already taken in, which is 0 itself.
    EXPECT_DOUBLE_EQ(pi.user_time, 1);
}

TEST(ProcinfoWalk, DescendantsAreDepthFirstEachBeforeItsOwn) {
    PROC_MAP pm = table({proc(10, 1, 0), proc(30, 10, 0), proc(20, 10, 0), proc(25, 20, 0),
                         proc(26, 25, 0), proc(40, 1, 0)});
    std::vector<int> got{7};
    get_descendants(pm, 10, got);
    EXPECT_EQ(got, (std::vector<int>{20, 25, 26, 30}));
    get_descendants(pm, 10, got);
    EXPECT_TRUE(got.empty()) << "already scanned";
}

// --- the host readers' line parsers ---

struct PsCase {
    const char* line;
    int id, parentid;
    double rss_bytes, vsz_bytes;
    unsigned long pageins;
    double cpu;
    const char* command;
};

TEST(ProcinfoPs, ParsesALineOfTheTable) {
    const PsCase cases[] = {
        {"  123     1   4096  819200     7   12:03.50 launchd\n", 123, 1, 4096.0 * 1024,
         819200.0 * 1024, 7, 723.5, "launchd"},
        {"1 0 8 16 0 0:00.01 kernel_task", 1, 0, 8192, 16384, 0, 0.01, "kernel_task"},
        {"77 1 10 20 3 1:02.25 Web Content Helper (Renderer)\n", 77, 1, 10240, 20480, 3, 62.25,
         "Web Content Helper (Renderer)"},
        // Sizes beyond an int, as 64-bit hosts report them.
        {"9 1 3000000000 8589934592 4294967296 100000:00.00 big\n", 9, 1, 3e9 * 1024,
         8589934592.0 * 1024, 4294967296UL, 6e6, "big"},
    };
    for (const PsCase& c : cases) {
        SCOPED_TRACE(c.line);
        PROCINFO p;
        p.scanned = true;
        ASSERT_TRUE(parse_ps_line(c.line, p));
        EXPECT_EQ(p.id, c.id);
        EXPECT_EQ(p.parentid, c.parentid);
        EXPECT_DOUBLE_EQ(p.working_set_size, c.rss_bytes);
        EXPECT_DOUBLE_EQ(p.swap_size, c.vsz_bytes);
        EXPECT_EQ(p.page_fault_count, c.pageins);
        EXPECT_DOUBLE_EQ(p.user_time, c.cpu);
        EXPECT_EQ(p.kernel_time, 0.0);
        EXPECT_STREQ(p.command, c.command);
        EXPECT_FALSE(p.scanned) << "cleared first";
    }

    const std::string long_command(300, 'x');
    const std::string long_line = "5 1 1 1 0 0:00.00 " + long_command + "\n";
    PROCINFO p;
    ASSERT_TRUE(parse_ps_line(long_line.c_str(), p));
    EXPECT_EQ(std::string(p.command), long_command.substr(0, 255));
}

TEST(ProcinfoPs, RefusesLinesThatEndTheTable) {
    const char* bad[] = {
        "123 1 4096\n",
        "",
        "123 1 4 8 0 0:01.00\n",     // no command
        "123 1 4 8 0 0:01.00   \n",  // blanks only
        "abc 1 4 8 0 0:00.00 cmd\n",
        "12 1 4 8 x 0:00.00 cmd\n",
        "12 1 4 8 0 12.03 cmd\n",  // no minutes
        "12 1 4 8 0 0:xx cmd\n",
        "12 1 4 8 -1 0:00.00 cmd\n",          // a negative count
        "99999999999 1 4 8 0 0:00.00 cmd\n",  // id beyond an int
        "12 1 4 8 99999999999999999999999 0:00.00 cmd\n",
    };
    for (const char* line : bad) {
        PROCINFO p;
        EXPECT_FALSE(parse_ps_line(line, p)) << line;
    }
}

TEST(ProcinfoProcStat, ParsesTheStatFileOfAProcess) {
    // Fields from the state on: state ppid pgrp session tty tpgid flags
    // minflt cminflt majflt cmajflt utime stime cutime cstime prio nice
    // threads itreal start vsize rss ...
    const char* tail =
        " S 17 42 42 0 -1 4194560 100 0 2 0 250 50 7 7 20 0 1 0 999 8192000 300 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    struct {
        std::string text;
        bool ok;
        const char* command;
    } cases[] = {
        {std::string("4242 (VBoxHeadless)") + tail, true, "VBoxHeadless"},
        {std::string("4242 (a (b) c)") + tail, true, "a (b) c"},
        {std::string("4242 ()") + tail, true, ""},
        {"4242 (cut) S 17 42", false, nullptr},
        {std::string("4242 cut") + tail, false, nullptr},
        {std::string("x (cmd)") + tail, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PROCINFO p;
        ASSERT_EQ(parse_proc_stat(c.text.c_str(), 100, 4096, p), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(p.id, 4242);
        EXPECT_EQ(p.parentid, 17);
        EXPECT_STREQ(p.command, c.command);
        EXPECT_DOUBLE_EQ(p.user_time, 3.0);  // (250 + 50) ticks at 100 a second
        EXPECT_EQ(p.kernel_time, 0.0);
        EXPECT_EQ(p.swap_size, 8192000.0);
        EXPECT_EQ(p.working_set_size, 300.0 * 4096);
        EXPECT_EQ(p.page_fault_count, 0u);
    }
}

// --- Priority of a whole process ---

// Nice values of the threads of `pid`, from /proc/PID/task/*/stat.
std::vector<int> thread_nice_values(int pid) {
    std::vector<int> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (atoi(e->d_name) <= 0) continue;
        std::string stat = testutil::read_file(dir + "/" + e->d_name + "/stat");
        size_t p = stat.rfind(") ");
        if (p == std::string::npos) continue;
        const char* f = stat.c_str() + p + 2;
        // From the state (field 3) on to the nice value (field 19).
        for (int field = 3; field < 19 && *f; ++field) {
            f = strchr(f, ' ');
            if (!f) break;
            ++f;
        }
        if (f) out.push_back(atoi(f));
    }
    closedir(d);
    return out;
}

void* sleeper(void*) {
    for (;;)
        pause();
    return nullptr;
}

constexpr int kStartedThreads = 200;

// A process that starts threads one by one, then waits to be killed.
testutil::ChildMode starts_threads("ProcinfoStartsThreads", [](const std::vector<std::string>&) {
    for (int i = 0; i < kStartedThreads; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, sleeper, nullptr) != 0) return 2;
        usleep(1000);
    }
    for (;;)
        pause();
    return 0;
});

// A child whose main thread keeps starting threads while the priority is
// set: once the call has returned, every thread has the value, those started
// during the walk included (they inherit it from a thread already set).
TEST(ProcinfoPriority, ReachesEveryThreadOfAProcessThatStartsThreads) {
    constexpr int kThreads = kStartedThreads;
    int child = testutil::spawn_child("ProcinfoStartsThreads");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(testutil::wait_until([&] { return thread_nice_values(child).size() >= 20; }));
    EXPECT_EQ(set_process_priority(child, 10), 0);
    ASSERT_TRUE(testutil::wait_until(
        [&] { return thread_nice_values(child).size() >= kThreads + 1u; }));
    std::vector<int> nice = thread_nice_values(child);
    EXPECT_EQ(std::count(nice.begin(), nice.end(), 10), static_cast<long>(nice.size()));
    if (geteuid() == 0) {
        EXPECT_EQ(set_process_priority(child, 0), 0);
        nice = thread_nice_values(child);
        EXPECT_EQ(std::count(nice.begin(), nice.end(), 0), static_cast<long>(nice.size()));
    } else {
        // Raising it back needs a privilege: refused, the others still tried.
        errno = 0;
        EXPECT_EQ(set_process_priority(child, 0), -201);
        EXPECT_TRUE(errno == EACCES || errno == EPERM) << errno;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A process that is gone.
    EXPECT_EQ(set_process_priority(child, 10), -161);
}

}  // namespace
