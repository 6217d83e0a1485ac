// Start-up and the ends of a task: the slot lock, standalone fallbacks,
// the init data, and the finish and temporary-exit files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "filesys.h"
#include "orvik_api.h"
#include "procinfo.h"
#include "runtime_state.h"
#include "runtime_test_util.h"
#include "testutil.h"

using orvik_runtime::rt;

namespace {

using rtest::FakeClient;
using rtest::get;
using testutil::wait_until;

// The ends of a task, each in a child started with the harness's options.
struct ExitCase {
    const char* name;
    int owns_slot;
    void (*end)();
    int exit_status;
    const char* finish_file;     // null: must not exist
    const char* temporary_file;  // null: must not exist
};

const ExitCase kExitCases[] = {
    {"finish(0)", 1, [] { orvik_finish(0); }, 0, "0\n", nullptr},
    {"finish with a notice", 1, [] { orvik_finish_message(1, "disk full", true); }, 1,
     "1\ndisk full\nnotice\n", nullptr},
    // The message stays on line 2, so line 3 is still the notice mark.
    {"finish with a message of several lines", 1,
     [] { orvik_finish_message(3, "line one\nline two\r\n", false); }, 3,
     "3\nline one line two\n\n", nullptr},
    {"finish without owning the slot", 0, [] { orvik_finish(5); }, 5, nullptr, nullptr},
    {"temporary exit without a reason: no notice", 1,
     [] { orvik_temporary_exit(86400, nullptr, true); }, 0, nullptr, "86400\n"},
    {"temporary exit with a notice", 1, [] { orvik_temporary_exit(300, "VM busy\n", true); }, 0,
     nullptr, "300\nVM busy\nnotice\n"},
    {"temporary exit with a reason of two lines", 1,
     [] { orvik_temporary_exit(60, "first\nsecond", false); }, 0, nullptr, "60\nfirst second\n"},
    // The file cannot be put in place (a directory is there; the
    // temporary file it was written to cannot be renamed over it): the
    // call returns and the task goes on.
    {"temporary exit that cannot write its file", 1,
     [] {
         mkdir("orvik_temporary_exit", 0755);
         int retval = orvik_temporary_exit(60, "x", false);
         orvik_finish(retval == -109 ? 77 : 78);
     },
     77, "77\n", nullptr},
};

// args: slot directory. Tries the slot lock once; exits with -result.
testutil::ChildMode try_slot_lock("runtime_try_slot_lock", [](const std::vector<std::string>& args) {
    FILE_LOCK fl;
    return -fl.lock((args.at(0) + "/orvik_lockfile").c_str());
});

int exit_case_main(const std::vector<std::string>& args) {
    if (args.size() != 2 || chdir(args[0].c_str()) != 0) return 120;
    const ExitCase& k = kExitCases[atoi(args[1].c_str())];
    ORVIK_OPTIONS o{0, k.owns_slot, 1, 1, 0, 0, 0, 0};
    if (orvik_init_options(&o)) return 121;
    k.end();
    return 122;
}
testutil::ChildMode exit_mode("runtime_exit", exit_case_main);

TEST(RuntimeExitTest, FinishAndTemporaryExitFiles) {
    const int n = sizeof(kExitCases) / sizeof(kExitCases[0]);
    std::vector<std::unique_ptr<FakeClient>> clients;
    std::vector<int> pids;
    // All at once: each finish waits 2 s for the timer thread.
    for (int i = 0; i < n; i++) {
        clients.emplace_back(new FakeClient);
        pids.push_back(
            testutil::spawn_child("runtime_exit", {clients[i]->dir(), std::to_string(i)}));
        ASSERT_GT(pids.back(), 0);
    }
    for (int i = 0; i < n; i++) {
        const ExitCase& k = kExitCases[i];
        FakeClient& c = *clients[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(rtest::wait_exit(pids[i]), k.exit_status);
        EXPECT_EQ(c.exists("orvik_finish_called"), k.finish_file != nullptr);
        if (k.finish_file) {
            EXPECT_EQ(c.read("orvik_finish_called"), k.finish_file);
        }
        if (k.temporary_file) {
            EXPECT_EQ(c.read("orvik_temporary_exit"), k.temporary_file);
        } else {
            EXPECT_FALSE(c.exists("orvik_temporary_exit") &&
                         !is_dir(c.file("orvik_temporary_exit").c_str()));
        }
        // The slot lock is given up on every way out.
        EXPECT_FALSE(c.exists("orvik_lockfile"));
    }
    EXPECT_NE(rtest::slot_log(*clients[1]).find(" called orvik_finish(1)\n"), std::string::npos);
}

// The ends of a task on a full disk: writes fail (EFBIG) once a file would
// grow past the limit. Standard error goes through a pipe to a helper that
// copies it into stderr.txt, whose own growth the limit would stop too.
struct FullDiskCase {
    const char* name;
    int (*end)();  // returns only when the exit did not happen
    const char* file;
    const char* text;  // what the file holds when it is written
    int exit_status;
};

const FullDiskCase kFullDiskCases[] = {
    {"finish", []() -> int { orvik_finish(3); }, "orvik_finish_called", "3\n", 3},
    {"finish with a message",
     []() -> int { orvik_finish_message(1, "the result is in", true); }, "orvik_finish_called",
     "1\nthe result is in\nnotice\n", 1},
    {"temporary exit with a reason",
     [] { return orvik_temporary_exit(86400, "VM job unmanageable, restarting later.", false); },
     "orvik_temporary_exit", "86400\nVM job unmanageable, restarting later.\n", 77},
    {"temporary exit with a notice", [] { return orvik_temporary_exit(3600, "later", true); },
     "orvik_temporary_exit", "3600\nlater\nnotice\n", 77},
};

int full_disk_main(const std::vector<std::string>& args) {
    if (args.size() != 3 || chdir(args[0].c_str()) != 0) return 120;
    const FullDiskCase& k = kFullDiskCases[atoi(args[1].c_str())];
    ORVIK_OPTIONS o{0, 1, 1, 1, 0, 0, 0, 0};
    if (orvik_init_options(&o)) return 121;
    int p[2];
    if (pipe(p) != 0) return 123;
    pid_t copier = fork();
    if (copier < 0) return 124;
    if (copier == 0) {
        close(p[1]);
        char buf[512];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0) {
            if (write(2, buf, static_cast<size_t>(n)) != n) break;
        }
        _exit(0);
    }
    close(p[0]);
    dup2(p[1], 2);
    close(p[1]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = strtoul(args[2].c_str(), nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 125;
    int rc = k.end();
    // The temporary exit could not be asked for: say how it failed.
    orvik_exit(rc == -105 ? 77 : 78);
}
testutil::ChildMode full_disk_mode("runtime_full_disk", full_disk_main);

// Each file is whole or absent, never cut (the client would read a cut
// "86400" as a delay of 864, an empty one as 0), and the log says why.
TEST(RuntimeExitTest, FullDiskLeavesNoCutFile) {
    struct Run {
        size_t kase, limit;
        std::unique_ptr<FakeClient> client;
        int pid;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < std::size(kFullDiskCases); ++i) {
        const size_t size = strlen(kFullDiskCases[i].text);
        for (size_t limit : {size_t(0), size / 2, size - 1}) {
            runs.push_back({i, limit, std::unique_ptr<FakeClient>(new FakeClient), -1});
            Run& r = runs.back();
            r.pid = testutil::spawn_child(
                "runtime_full_disk", {r.client->dir(), std::to_string(i), std::to_string(limit)});
            ASSERT_GT(r.pid, 0);
        }
    }
    for (const Run& r : runs) {
        const FullDiskCase& k = kFullDiskCases[r.kase];
        SCOPED_TRACE(std::string(k.name) + ", limit " + std::to_string(r.limit));
        FakeClient& c = *r.client;
        EXPECT_EQ(rtest::wait_exit(r.pid), k.exit_status);
        if (c.exists(k.file)) {
            EXPECT_EQ(c.read(k.file), k.text);
        }
        EXPECT_FALSE(c.exists(std::string(k.file) + ".tmp"));
        const std::string want = std::string(" Can't write ") + k.file + " (-105): File too large\n";
        std::string log;
        EXPECT_TRUE(wait_until([&] {
            log = rtest::slot_log(c);
            return log.find(want) != std::string::npos;
        })) << log;
        EXPECT_FALSE(c.exists("orvik_lockfile"));
    }
}

// A second instance in a slot whose lock is held waits 35 s, tries once
// more and then asks the client to start it again in 10 minutes.
TEST(RuntimeInitTest, SecondInstanceInSlotWaitsThenExitsTemporarily) {
    FakeClient c;
    FILE_LOCK first;
    ASSERT_EQ(first.lock(c.file("orvik_lockfile").c_str()), 0);
    // The wait is on the runtime's clock, which here lets it pass at once.
    int pid = c.start_task("harness", rtest::TaskClock::kInstant);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(rtest::wait_exit(pid), 0);
    double waited = c.clock_slept();
    EXPECT_GE(waited, 34.0);
    EXPECT_EQ(get(c.probe().ready), 0);  // never started
    EXPECT_EQ(c.read("orvik_temporary_exit"),
              "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n");
    std::string log = rtest::slot_log(c);
    EXPECT_NE(log.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << log;
    // The first instance's lock file stays.
    EXPECT_TRUE(c.exists("orvik_lockfile"));
}

// Preferences on one line whose end tag the reader's 255-byte pieces cut.
std::string init_data_with_long_preferences() {
    std::string prefs(240, 'p');
    return "<app_init_data>\n<slot>3</slot>\n<project_preferences>" + prefs +
           "</project_preferences>\n<shm_key>-1</shm_key>\n</app_init_data>\n";
}

// A second instance whose temporary-exit file cannot be put in place (a
// directory stands at its name) must still end: it has no lock, so it must
// never start the task in the slot.
TEST(RuntimeInitTest, SecondInstanceEndsWhenItsTemporaryExitCannotBeWritten) {
    FakeClient c;
    FILE_LOCK first;
    ASSERT_EQ(first.lock(c.file("orvik_lockfile").c_str()), 0);
    ASSERT_EQ(mkdir(c.file("orvik_temporary_exit").c_str(), 0755), 0);
    int pid = c.start_task("harness", rtest::TaskClock::kInstant);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(rtest::wait_exit(pid), 1);
    EXPECT_EQ(get(c.probe().ready), 0);  // orvik_init_options never returned
    EXPECT_TRUE(is_dir(c.file("orvik_temporary_exit").c_str()));
    std::string log = rtest::slot_log(c);
    EXPECT_NE(log.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << log;
    // The log tells the exit asked for, also when its file cannot tell it.
    EXPECT_NE(log.find(" called orvik_temporary_exit(600): Waiting to acquire slot directory lock."
                       "  Another instance may be running.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" Can't write orvik_temporary_exit ("), std::string::npos) << log;
    // The first instance's lock is untouched.
    EXPECT_TRUE(c.exists("orvik_lockfile"));
    EXPECT_EQ(testutil::run_child("runtime_try_slot_lock", {c.dir()}), 154);
}

// Fork mode with the slot held by another instance: the monitor cannot
// take the lock, and the task it forked must neither start in that slot
// nor outlive the monitor.
TEST(RuntimeInitTest, ForkModeLeavesNoTaskWhenTheSlotIsHeld) {
    FakeClient c;
    FILE_LOCK first;
    ASSERT_EQ(first.lock(c.file("orvik_lockfile").c_str()), 0);
    int pid = c.start_task("parallel", rtest::TaskClock::kStepped);
    ASSERT_GT(pid, 0);
    // The monitor waits for the lock for a while; its task is forked
    // before that.
    std::vector<int> task;
    ASSERT_TRUE(wait_until([&] {
        get_descendants(pid, task);
        return !task.empty();
    }));
    // The wait runs out (it may not have begun at the first step).
    EXPECT_TRUE(wait_until([&] {
        c.step_clock(35);
        return rtest::process_ended(pid);
    }));
    EXPECT_EQ(rtest::wait_exit(pid), 0);
    for (int t : task) EXPECT_TRUE(rtest::process_ended(t)) << t;
    EXPECT_EQ(get(c.probe().ready), 0);  // the task never started
    EXPECT_EQ(c.read("orvik_temporary_exit"),
              "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n");
    EXPECT_TRUE(c.exists("orvik_lockfile"));
}

// Without an init data file or a usable shared block the task runs alone.
TEST(RuntimeInitTest, StandaloneFallbacks) {
    struct Case {
        const char* name;
        rtest::SlotSetup setup;
        std::string init_data;  // empty: as the fake client writes it
        int standalone;
        const char* log;
    };
    rtest::SlotSetup normal, no_init, short_mmap, no_mmap;
    no_init.init_data = false;
    short_mmap.mmap_size = 4096;
    no_mmap.mmap_size = 0;
    const Case cases[] = {
        {"client block", normal, "", 0, nullptr},
        {"client block, preferences on one long line", normal,
         init_data_with_long_preferences(), 0, nullptr},
        {"no init data", no_init, "", 1,
         " Can't open init data file - running in standalone mode\n"},
        {"block file shorter than 8192 bytes", short_mmap, "", 1,
         " Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"no block file", no_mmap, "", 1,
         " Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeClient c(k.setup);
        if (!k.init_data.empty()) testutil::write_file(c.file("init_data.xml"), k.init_data);
        int pid = c.start_task("harness", rtest::TaskClock::kFast);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
        EXPECT_EQ(get(c.probe().ready), 1);
        EXPECT_EQ(get(c.probe().standalone), k.standalone);
        EXPECT_EQ(get(c.probe().watch_heartbeat), k.standalone ? 0 : 1);
        c.post(rtest::CMD_FINISH, 0);
        EXPECT_EQ(rtest::wait_exit(pid), 0);
        std::string log = rtest::slot_log(c);
        if (k.log) {
            EXPECT_NE(log.find(k.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("standalone"), std::string::npos) << log;
        }
    }
}

// An init data file that is there but does not read means a client that
// started the task and could not reach it: the task asks to be started
// again rather than run out of the client's control, and says why.
TEST(RuntimeInitTest, UnusableInitDataEndsInATemporaryExit) {
    struct Case {
        const char* name;
        std::string init_data;
        int error;
    };
    std::string cut = init_data_with_long_preferences();
    cut.resize(cut.find("</project_preferences>") + 10);
    const Case cases[] = {
        {"no end tag", "<app_init_data>\n<slot>1</slot>\n", -112},
        {"not the init data", "<something_else/>\n", -112},
        {"cut inside the preferences", cut, -112},
        {"empty", "", -112},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeClient c;
        testutil::write_file(c.file("init_data.xml"), k.init_data);
        int pid = c.start_task("harness");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(rtest::wait_exit(pid), 0);
        EXPECT_EQ(get(c.probe().ready), 0);  // never started
        EXPECT_EQ(c.read("orvik_temporary_exit"), "300\nCan't read the init data file.\n");
        EXPECT_FALSE(c.exists("orvik_lockfile"));
        std::string log = rtest::slot_log(c);
        std::string code = "(" + std::to_string(k.error) + ")";
        EXPECT_NE(log.find(" Can't parse init data file " + code + "\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find(" Init data file there but unusable " + code +
                           " - not running in standalone mode, where the client could not "
                           "control the task; temporary exit (300s)\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("- running in standalone mode"), std::string::npos) << log;
    }
}

TEST(RuntimeInitTest, ParseInitDataFile) {
    testutil::TempDir dir;
    testutil::ScopedChdir cd(dir.path());
    rt.have_whole_init_data = false;  // as at start-up
    rt.standalone_note_written = false;
    std::string log =
        testutil::capture_stderr([] { EXPECT_EQ(orvik_parse_init_data_file(), -108); });
    EXPECT_NE(log.find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    // The task reads the file again at its own start and at every change of
    // preferences: the note said all there is to say.
    log = testutil::capture_stderr([] {
        EXPECT_EQ(orvik_parse_init_data_file(), -108);
        EXPECT_EQ(orvik_parse_init_data_file(), -108);
    });
    EXPECT_EQ(log, "");
    // Without a file the record keeps the runtime's own default period.
    EXPECT_EQ(aid.checkpoint_period, 300);

    testutil::write_file("init_data.xml",
                         "<app_init_data>\n<slot>2</slot>\n<client_pid>4242</client_pid>\n"
                         "<fraction_done_start>0.25</fraction_done_start>\n</app_init_data>\n");
    EXPECT_EQ(orvik_parse_init_data_file(), 0);
    EXPECT_EQ(aid.slot, 2);
    EXPECT_EQ(aid.checkpoint_period, 0);
    // What the timer thread reads of the record is published with it.
    EXPECT_EQ(rt.aid_client_pid, 4242);
    EXPECT_EQ(rt.aid_fraction_done_start, 0.25);
    EXPECT_EQ(rt.aid_fraction_done_end, 1.0);

    // A re-read that fails keeps what was read.
    testutil::write_file("init_data.xml", "<app_init_data>\n<slot>5</slot>\n");
    log = testutil::capture_stderr([] { EXPECT_EQ(orvik_parse_init_data_file(), -112); });
    EXPECT_NE(log.find(" Can't parse init data file - keeping the init data read before\n"),
              std::string::npos);
    EXPECT_EQ(aid.slot, 2);

    // At start-up the same file leaves the task alone.
    rt.have_whole_init_data = false;
    log = testutil::capture_stderr([] { EXPECT_EQ(orvik_parse_init_data_file(), -112); });
    EXPECT_NE(log.find(" Can't parse init data file (-112)\n"), std::string::npos) << log;
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    rt.aid_client_pid = 0;
    rt.standalone_note_written = false;
}

// A re-read that fails keeps the record read before, whole: the harness
// applies its throttles from it and the timer thread watches its client.
TEST(RuntimeInitTest, FailedRereadKeepsThePreviousRecord) {
    struct Case {
        const char* name;
        const char* content;  // null: the file is gone
        int result;
        const char* log;
    } cases[] = {
        {"file gone", nullptr, -108, " Can't open init data file - keeping the init data read before\n"},
        {"no end tag", "<app_init_data>\n<slot>9</slot>\n<client_pid>1</client_pid>\n", -112,
         " Can't parse init data file - keeping the init data read before\n"},
        {"not init data", "<something_else/>\n", -112,
         " Can't parse init data file - keeping the init data read before\n"},
        {"cut in the preferences",
         "<app_init_data>\n<slot>9</slot>\n<global_preferences>\n<max_ncpus_pct>50", -112,
         " Can't parse init data file - keeping the init data read before\n"},
    };
    const char good[] =
        "<app_init_data>\n<slot>2</slot>\n<client_pid>4242</client_pid>\n"
        "<wu_cpu_time>77.5</wu_cpu_time>\n<checkpoint_period>600</checkpoint_period>\n"
        "<fraction_done_start>0.25</fraction_done_start>\n"
        "<fraction_done_end>0.75</fraction_done_end>\n"
        "<project_preferences>\n<x>1</x>\n</project_preferences>\n"
        "<global_preferences>\n<cpu_usage_limit>40</cpu_usage_limit>\n"
        "<max_bytes_sec_down>1000</max_bytes_sec_down>\n</global_preferences>\n"
        "</app_init_data>\n";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testutil::TempDir dir;
        testutil::ScopedChdir cd(dir.path());
        testutil::write_file("init_data.xml", good);
        ASSERT_EQ(orvik_parse_init_data_file(), 0);
        if (k.content) {
            testutil::write_file("init_data.xml", k.content);
        } else {
            ASSERT_EQ(unlink("init_data.xml"), 0);
        }
        std::string log =
            testutil::capture_stderr([&] { EXPECT_EQ(orvik_parse_init_data_file(), k.result); });
        EXPECT_NE(log.find(k.log), std::string::npos) << log;
        EXPECT_EQ(aid.slot, 2);
        EXPECT_EQ(aid.client_pid, 4242);
        EXPECT_EQ(aid.wu_cpu_time, 77.5);
        EXPECT_EQ(aid.checkpoint_period, 600);
        EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 40);
        EXPECT_EQ(aid.global_prefs.max_bytes_sec_down, 1000);
        ASSERT_NE(aid.project_preferences, nullptr);
        EXPECT_NE(strstr(aid.project_preferences, "<x>1</x>"), nullptr) << aid.project_preferences;
        // What the timer thread reads stays that of the same record.
        EXPECT_EQ(rt.aid_client_pid, 4242);
        EXPECT_EQ(rt.aid_fraction_done_start, 0.25);
        EXPECT_EQ(rt.aid_fraction_done_end, 0.75);
        // Copies handed out are the kept record.
        APP_INIT_DATA copy;
        orvik_get_init_data(copy);
        EXPECT_EQ(copy.global_prefs.cpu_usage_limit, 40);
    }
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    rt.aid_client_pid = 0;
    rt.aid_fraction_done_start = 0;
    rt.aid_fraction_done_end = 1;
}

// Values the reader takes for a number but no period can be are brought
// into range (and said so), so that the countdown's whole seconds are
// always defined.
TEST(RuntimeInitTest, CheckpointPeriodOutOfRangeIsClamped) {
    const double max = kMaxCheckpointPeriod;
    struct Case {
        const char* text;
        double period;  // as the record keeps it
        int seconds;    // checkpoint_period_seconds()
        bool logged;
    } cases[] = {
        {"inf", max, static_cast<int>(max), true},
        {"-inf", 0, 300, true},
        {"nan", 0, 300, true},
        {"1e10", max, static_cast<int>(max), true},
        {"-5", 0, 300, true},
        {"600", 600, 600, false},
        {"0", 0, 300, false},
    };
    testutil::TempDir dir;
    testutil::ScopedChdir cd(dir.path());
    rt.app_min_checkpoint_period = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        testutil::write_file("init_data.xml", std::string("<app_init_data>\n<checkpoint_period>") +
                                                  k.text + "</checkpoint_period>\n</app_init_data>\n");
        std::string log =
            testutil::capture_stderr([] { EXPECT_EQ(orvik_parse_init_data_file(), 0); });
        EXPECT_EQ(aid.checkpoint_period, k.period);
        EXPECT_EQ(checkpoint_period_seconds(), k.seconds);
        EXPECT_EQ(log.find("checkpoint_period") != std::string::npos, k.logged) << log;
        // Set behind the reader's back, the value still gives defined seconds.
        aid.checkpoint_period = strtod(k.text, nullptr);
        EXPECT_EQ(checkpoint_period_seconds(), k.seconds);
    }
    aid.checkpoint_period = 0;
}

TEST(RuntimeInitTest, CheckpointPeriodSeconds) {
    struct Case {
        double init_data_period;
        int app_min;
        int seconds;
    } cases[] = {{0, 0, 300}, {7.9, 0, 7}, {60, 20, 60}, {10, 20, 20}, {0.5, 0, 300}};
    for (const Case& k : cases) {
        aid.checkpoint_period = k.init_data_period;
        rt.app_min_checkpoint_period = k.app_min;
        EXPECT_EQ(checkpoint_period_seconds(), k.seconds) << k.init_data_period << " " << k.app_min;
    }
    aid.checkpoint_period = 0;
    rt.app_min_checkpoint_period = 0;
}

TEST(RuntimeInitTest, MessagePrefix) {
    char buf[64];
    EXPECT_EQ(orvik_msg_prefix(buf, sizeof(buf)), buf);
    std::string want = " \\(" + std::to_string(getpid()) + "\\):";
    EXPECT_TRUE(std::regex_match(buf, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}" + want))) << buf;
    char small[6];
    memset(small, 'x', sizeof(small));
    orvik_msg_prefix(small, sizeof(small));
    EXPECT_EQ(strlen(small), 5u);
}

}  // namespace
