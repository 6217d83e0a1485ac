// One pass of the supervision loop against the controller double, the
// runtime double and a clock of the test's own: pacing and elapsed time,
// suspension, every exit of the loop, progress, status reports, preferences,
// checkpoints and the network.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drennik.h"
#include "driver_test_util.h"
#include "error_numbers.h"
#include "filesys.h"
#include "orvik_api.h"
#include "testutil.h"
#include "vboxcheckpoint.h"

namespace {

using drivertest::expect_exit;
using drivertest::FakeRuntime;
using drivertest::FakeVM;
using drivertest::read_checkpoint;
using drivertest::WantedExit;
using Lines = std::vector<std::string>;

const char kUnmanageable[] = "VM job unmanageable, restarting later.";

// One slot directory with a fresh controller double, runtime double, clock
// and state.
template <class VM = FakeVM>
struct LoopBenchOf {
    testutil::TempDir dir;
    testutil::ScopedChdir cd{dir.path()};
    FakeRuntime rt;
    FakeClock clock{1000.0};  // near 0, so that fractions of a second keep their digits
    VM vm;
    DRIVER_STATE st;
    Lines log;

    LoopBenchOf() {
        drivertest::clear_client_status();
        drivertest::prepare_state(st, vm, rt, clock);
    }
    ~LoopBenchOf() { drivertest::clear_client_status(); }

    // Runs up to n passes, stopping at the first that ends the job; the log
    // of all of them goes to `log`. Returns the result of the last pass.
    int run(int n = 1) {
        int r = DRIVER_CONTINUE;
        log = testutil::log_messages(testutil::capture_stderr([&] {
            for (int i = 0; i < n && r == DRIVER_CONTINUE; i++)
                r = driver_pass(st);
        }));
        return r;
    }

    // Passes while `more` holds (and the job has not ended).
    int run_while(const std::function<bool()>& more) {
        int r = DRIVER_CONTINUE;
        log = testutil::log_messages(testutil::capture_stderr([&] {
            while (r == DRIVER_CONTINUE && more())
                r = driver_pass(st);
        }));
        return r;
    }

    // The status reports with the given prefix ("status" or "aux").
    Lines reports(const std::string& kind) const {
        Lines out;
        for (const auto& r : rt.reports) {
            if (r.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(r);
        }
        return out;
    }

    // The latest of them; "" when there is none.
    std::string last_report(const std::string& kind) const {
        Lines all = reports(kind);
        return all.empty() ? "" : all.back();
    }

    // The elapsed times of the snapshots asked for.
    std::vector<double> snapshots() const {
        std::vector<double> out;
        const std::string prefix = "create_snapshot ";
        for (const auto& c : vm.calls) {
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(atof(c.c_str() + prefix.size()));
        }
        return out;
    }
};

using LoopBench = LoopBenchOf<>;

bool has_prefix(const Lines& lines, const std::string& prefix) {
    for (const auto& l : lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// --- Pacing and elapsed time ---

TEST(DriverLoopPacing, SleepsTheRestOfTheSecondAndCountsElapsedTime) {
    struct Case {
        double pass_seconds;
        std::vector<double> slept;
        double added;
    } cases[] = {
        {0.3, {0.7}, 1},                // paced to one second, counted as exactly one
        {0, {1}, 1},     {1, {}, 1},    // no time left to sleep: the pass itself counts
        {5, {}, 5},      {60, {}, 60},  // the longest pass still taken at its word
        {90, {1}, 1},                   // implausibly long: counts as none
        {-5, {1}, 1},                   // the clock went backwards
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass_seconds);
        LoopBench b;
        b.st.elapsed_time = 100;
        // The pass's work takes its time while the VM is polled.
        b.vm.on_poll = [&](FakeVM&) { b.clock.advance(c.pass_seconds); };
        ASSERT_EQ(b.run(), DRIVER_CONTINUE);
        const std::vector<double> slept = b.clock.sleeps();
        ASSERT_EQ(slept.size(), c.slept.size());
        for (size_t i = 0; i < c.slept.size(); i++)
            EXPECT_NEAR(slept[i], c.slept[i], 1e-9);
        EXPECT_NEAR(b.st.elapsed_time, 100 + c.added, 1e-9);
        EXPECT_EQ(b.st.loop_count, 2);
        EXPECT_TRUE(b.rt.exits.empty());
    }
}

// --- Suspension ---

TEST(DriverLoopSuspended, TenMinutesStandStillAndAQuitIsStillActedOn) {
    LoopBench b;
    b.st.elapsed_time = 7000;  // a status report and a checkpoint would be due
    b.st.checkpoint_interval = 600;
    b.rt.checkpoint_allowed = true;
    b.vm.job_duration = 7001;
    b.rt.client.suspended = true;
    b.rt.client.reread_app_info = true;
    // The VM shows as paused from the poll after the pause.
    b.vm.on_poll = [](FakeVM& v) {
        if (v.called("pause")) v.suspended = true;
    };

    ASSERT_EQ(b.run(600), DRIVER_CONTINUE);
    EXPECT_EQ(b.vm.count("pause"), 1);
    EXPECT_FALSE(b.vm.called("resume"));
    EXPECT_EQ(b.st.elapsed_time, 7000);
    EXPECT_TRUE(b.rt.reports.empty());
    EXPECT_FALSE(b.vm.called("create_snapshot"));
    EXPECT_FALSE(b.vm.called("dump_hypervisor_status_reports"));
    EXPECT_FALSE(b.vm.called("get_vm_cpu_time"));
    EXPECT_EQ(b.rt.checkpoints_completed, 0);
    EXPECT_FALSE(has_prefix(b.log, "Status Report:"));
    EXPECT_TRUE(b.rt.client.reread_app_info);  // preferences wait for the job to run
    EXPECT_EQ(b.clock.sleeps().size(), 600u);
    EXPECT_TRUE(b.rt.exits.empty());

    b.rt.client.quit_request = true;
    b.vm.calls.clear();
    EXPECT_EQ(b.run(), DRIVER_EXITED);
    EXPECT_EQ(b.vm.calls, (Lines{"poll 1", "reset_vm_process_priority", "poweroff"}));
    expect_exit(b.rt, {"temporary_exit", 86400, nullptr, false});
}

TEST(DriverLoopSuspended, APausedVmIsResumedAndCountsFromThePassAfter) {
    LoopBench b;
    b.st.elapsed_time = 50;
    b.vm.suspended = true;
    b.vm.on_poll = [](FakeVM& v) {
        if (v.called("resume")) v.suspended = false;
    };
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_EQ(b.vm.count("resume"), 1);
    EXPECT_FALSE(b.vm.called("pause"));
    EXPECT_EQ(b.st.elapsed_time, 50);  // the controller still saw the VM paused
    EXPECT_EQ(b.reports("status").size(), 1u);

    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_EQ(b.vm.count("resume"), 1);
    EXPECT_EQ(b.st.elapsed_time, 51);
}

TEST(DriverLoopSuspended, PauseOrResumeInTheWrongStateIsUnmanageable) {
    struct Case {
        bool client_suspended;
        const char* op;
        int result;
        const char* error_line;  // nullptr: the result is ignored
    } cases[] = {
        {true, "pause", VBOX_E_INVALID_OBJECT_STATE_CODE,
         "ERROR: VM task failed to pause, rescheduling task for a later time."},
        {true, "pause", -1, nullptr},
        {true, "pause", CO_E_SERVER_EXEC_FAILURE_CODE, nullptr},
        {false, "resume", VBOX_E_INVALID_OBJECT_STATE_CODE,
         "ERROR: VM task failed to resume, rescheduling task for a later time."},
        {false, "resume", -182, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.result));
        LoopBench b;
        b.rt.client.suspended = c.client_suspended;
        b.vm.suspended = !c.client_suspended;
        b.vm.results[c.op] = c.result;
        int r = b.run();
        if (c.error_line) {
            EXPECT_EQ(r, DRIVER_EXITED);
            EXPECT_EQ(b.log, Lines{c.error_line});
            EXPECT_EQ(b.vm.calls, (Lines{"poll 1", c.op, "poweroff"}));
            expect_exit(b.rt, {"temporary_exit", 86400, kUnmanageable, false});
        } else {
            EXPECT_EQ(r, DRIVER_CONTINUE);
            EXPECT_EQ(b.vm.count(c.op), 1);
            EXPECT_FALSE(b.vm.called("poweroff"));
            EXPECT_TRUE(b.rt.exits.empty());
        }
    }
}

// --- Requests acted on while the pass waits ---

using Change = FakeRuntime::CHANGE;
const Change kSuspend = [](DRIVER_CLIENT_STATUS& c) { c.suspended = true; };
const Change kResume = [](DRIVER_CLIENT_STATUS& c) { c.suspended = false; };
const Change kQuit = [](DRIVER_CLIENT_STATUS& c) { c.quit_request = true; };

void expect_sleeps(const FakeClock& clock, const std::vector<double>& want) {
    const std::vector<double> slept = clock.sleeps();
    ASSERT_EQ(slept.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(slept[i], want[i], 1e-9) << i;
}

// A request that comes 0.4 s into the wait of a pass that took no time is
// acted on then, and nothing else of a pass is done; the wait goes on to the
// pass's second, or the job ends.
TEST(DriverLoopWake, ARequestInTheWaitIsActedOnAtOnceAndAloneUntilThePassesSecond) {
    struct Case {
        const char* name;
        bool suspended_before;  // the client's flag and the VM, as the pass began
        Change change;
        std::map<std::string, int> results;
        Lines wake_calls;  // what the controller was asked after the pass's poll
        std::vector<double> sleeps;
        const char* exit_kind;  // nullptr: none
        int exit_value;
        double elapsed_added;
    } cases[] = {
        {"suspend", false, kSuspend, {}, {"pause"}, {0.4, 0.6}, nullptr, 0, 0},
        // The job counts its second again, as the pass sees it at its end.
        {"resume", true, kResume, {}, {"resume"}, {0.4, 0.6}, nullptr, 0, 1},
        {"quit", false, kQuit, {}, {"reset_vm_process_priority", "poweroff"}, {0.4},
         "temporary_exit", 86400, 0},
        {"lost client", true, [](DRIVER_CLIENT_STATUS& c) { c.no_heartbeat = true; }, {},
         {"reset_vm_process_priority", "poweroff"}, {0.4}, "temporary_exit", 86400, 0},
        {"abort", false, [](DRIVER_CLIENT_STATUS& c) { c.abort_request = true; }, {},
         {"reset_vm_process_priority", "cleanup", "dump_hypervisor_logs 1"}, {0.4}, "finish",
         194, 0},
        {"pause in the wrong state", false, kSuspend,
         {{"pause", VBOX_E_INVALID_OBJECT_STATE_CODE}}, {"pause", "poweroff"}, {0.4},
         "temporary_exit", 86400, 0},
        {"pause failing otherwise", false, kSuspend, {{"pause", -1}}, {"pause"}, {0.4, 0.6},
         nullptr, 0, 0},
        // Not a request the wait is for: the next pass follows it.
        {"network suspended", false, [](DRIVER_CLIENT_STATUS& c) { c.network_suspended = true; },
         {}, {}, {0.4, 0.6}, nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBench b;
        b.vm.power_sets_state = true;
        b.vm.enable_network = true;
        b.vm.results = c.results;
        b.st.elapsed_time = 100;
        b.rt.client.suspended = c.suspended_before;
        b.vm.suspended = c.suspended_before;
        const double start = b.clock.now();
        b.rt.request_at(start + 0.4, c.change);
        int r = b.run();
        Lines want = {"poll 1"};
        want.insert(want.end(), c.wake_calls.begin(), c.wake_calls.end());
        EXPECT_EQ(b.vm.calls, want);
        expect_sleeps(b.clock, c.sleeps);
        EXPECT_EQ(b.rt.reports.size(), c.suspended_before ? 0u : 1u);
        EXPECT_EQ(b.st.elapsed_time, 100 + c.elapsed_added);
        if (c.exit_kind) {
            EXPECT_EQ(r, DRIVER_EXITED);
            ASSERT_EQ(b.rt.exits.size(), 1u);
            EXPECT_EQ(b.rt.exits[0].kind, c.exit_kind);
            EXPECT_EQ(b.rt.exits[0].value, c.exit_value);
        } else {
            EXPECT_EQ(r, DRIVER_CONTINUE);
            EXPECT_TRUE(b.rt.exits.empty());
            // The next pass comes at the pass's second.
            EXPECT_NEAR(b.clock.now(), start + 1, 1e-9);
        }
    }
}

// A request is acted on once, wherever it falls: in the pass (which acts on
// it, so the wait that follows finds nothing left to do), in a command that
// is retried (whose pauses are never cut short), or twice in one wait.
TEST(DriverLoopWake, ARequestIsActedOnOnce) {
    struct Case {
        const char* name;
        std::function<void(LoopBench&)> script;
        Lines calls;  // of the first pass
        std::vector<double> sleeps;
    } cases[] = {
        {"suspend while the VM is polled",
         [](LoopBench& b) {
             b.vm.on_poll = [&b](FakeVM& v) {
                 if (v.count("poll") == 0) b.rt.request(kSuspend);
             };
         },
         {"poll 1", "pause"}, {1}},
        {"suspend between the retries of the poll",
         [](LoopBench& b) {
             b.vm.on_poll = [&b](FakeVM& v) {
                 if (v.count("poll")) return;
                 b.clock.sleep(0.2);
                 b.rt.request(kSuspend);
                 b.clock.sleep(0.3);
             };
         },
         {"poll 1", "pause"}, {0.2, 0.3, 0.5}},
        {"suspend and resume in one wait",
         [](LoopBench& b) {
             b.rt.request_at(b.clock.now() + 0.3, kSuspend);
             b.rt.request_at(b.clock.now() + 0.6, kResume);
         },
         {"poll 1", "pause", "resume"}, {0.3, 0.3, 0.4}},
        {"suspend and resume before the wait",
         [](LoopBench& b) {
             b.vm.on_poll = [&b](FakeVM& v) {
                 if (v.count("poll")) return;
                 b.rt.request(kSuspend);
                 b.rt.request(kResume);
             };
         },
         {"poll 1"}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBench b;
        b.vm.power_sets_state = true;
        c.script(b);
        ASSERT_EQ(b.run(), DRIVER_CONTINUE);
        EXPECT_EQ(b.vm.calls, c.calls);
        expect_sleeps(b.clock, c.sleeps);
        b.vm.calls.clear();
        ASSERT_EQ(b.run(2), DRIVER_CONTINUE);
        EXPECT_FALSE(b.vm.called("pause"));
        EXPECT_FALSE(b.vm.called("resume"));
        EXPECT_EQ(b.vm.count("poll"), 2);
        EXPECT_TRUE(b.rt.exits.empty());
    }
}

// The checkpoint pauses and resumes the VM itself; a request made while it
// runs is acted on once the checkpoint is complete, without waiting for the
// next pass.
struct CheckpointingVM : FakeVM {
    std::function<void()> during_snapshot;
    int create_snapshot(double elapsed_time) override {
        int r = FakeVM::create_snapshot(elapsed_time);
        pause();
        if (during_snapshot) during_snapshot();
        resume();
        return r;
    }
};

TEST(DriverLoopWake, ARequestDuringACheckpointIsActedOnOnceItIsComplete) {
    struct Case {
        const char* name;
        Change change;
        Lines calls_after_checkpoint;
        bool exited;
    } cases[] = {
        {"suspend", kSuspend, {"pause"}, false},
        {"quit", kQuit, {"reset_vm_process_priority", "poweroff"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBenchOf<CheckpointingVM> b;
        b.vm.power_sets_state = true;
        b.vm.during_snapshot = [&] { b.rt.request(c.change); };
        b.st.elapsed_time = 1234;
        b.st.checkpoint_interval = 600;
        b.rt.checkpoint_allowed = true;
        EXPECT_EQ(b.run(), c.exited ? DRIVER_EXITED : DRIVER_CONTINUE);
        EXPECT_EQ(b.log, Lines{"Checkpoint completed."});
        EXPECT_EQ(b.rt.checkpoints_completed, 1);
        Lines want = {"poll 1", "create_snapshot 1234", "pause", "resume"};
        want.insert(want.end(), c.calls_after_checkpoint.begin(), c.calls_after_checkpoint.end());
        EXPECT_EQ(b.vm.calls, want);
        if (c.exited) {
            expect_exit(b.rt, {"temporary_exit", 86400, nullptr, false});
            EXPECT_TRUE(b.clock.sleeps().empty());
        } else {
            EXPECT_TRUE(b.rt.exits.empty());
            expect_sleeps(b.clock, {1});
            EXPECT_EQ(b.st.elapsed_time, 1234);
        }
    }
}

// --- The exits of the loop ---

TEST(DriverLoopExits, EveryCauseHasItsLinesCallsAndExit) {
    auto offline = [](FakeVM& v) { v.online = false; };
    struct Case {
        const char* name;
        std::function<void(LoopBench&)> setup;
        Lines lines;  // the whole log of the pass
        Lines calls;  // every controller call of the pass
        WantedExit exit;
    } cases[] = {
        {"poll fails",
         [](LoopBench& b) { b.vm.results["poll"] = -182; },
         {"ERROR: Drennik lost communication with VirtualBox, rescheduling task for a later "
          "time."},
         {"poll 1", "reset_vm_process_priority", "poweroff"},
         {"temporary_exit", 86400, kUnmanageable, false}},
        {"poll ended for a lost client",
         [](LoopBench& b) {
             b.rt.client.no_heartbeat = true;
             b.vm.results["poll"] = ERR_ABORTED_ON_EXIT;
         },
         {},
         {"poll 1", "reset_vm_process_priority", "poweroff"},
         {"temporary_exit", 86400, nullptr, false}},
        {"quit request",
         [](LoopBench& b) { b.rt.client.quit_request = true; },
         {},
         {"poll 1", "reset_vm_process_priority", "poweroff"},
         {"temporary_exit", 86400, nullptr, false}},
        {"lost heartbeat",
         [](LoopBench& b) { b.rt.client.no_heartbeat = true; },
         {},
         {"poll 1", "reset_vm_process_priority", "poweroff"},
         {"temporary_exit", 86400, nullptr, false}},
        {"quit request, saved state",
         [](LoopBench& b) {
             b.rt.client.quit_request = true;
             b.vm.enable_vm_savestate_usage = true;
         },
         {"Checkpoint completed."},
         {"poll 1", "reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot 1234", "stop"},
         {"temporary_exit", 86400, nullptr, false}},
        {"lost heartbeat, saved state, snapshot fails",
         [](LoopBench& b) {
             b.rt.client.no_heartbeat = true;
             b.vm.enable_vm_savestate_usage = true;
             b.vm.results["create_snapshot"] = -1;
         },
         {},
         {"poll 1", "reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot 1234", "stop"},
         {"temporary_exit", 86400, nullptr, false}},
        {"abort request",
         [](LoopBench& b) { b.rt.client.abort_request = true; },
         {},
         {"poll 1", "reset_vm_process_priority", "cleanup", "dump_hypervisor_logs 1"},
         {"finish", 194, nullptr, false}},
        {"VM off, host out of memory",
         [&](LoopBench& b) {
             b.vm.on_poll = offline;
             b.vm.logged["host_out_of_memory"] = true;
             b.vm.crashed = true;
         },
         {"NOTE: VirtualBox has failed to allocate enough memory to continue.",
          "  This might be a temporary problem and so this job will be rescheduled for another "
          "time."},
         {"poll 1", "reset_vm_process_priority", "poweroff"},
         {"temporary_exit", 86400, "VM Hypervisor was unable to allocate enough memory.", false}},
        {"VM crashed",
         [&](LoopBench& b) {
             b.vm.on_poll = offline;
             b.vm.crashed = true;
             b.vm.vm_exit_code = 3;
         },
         {"VM Premature Shutdown Detected."},
         {"poll 1", "cleanup", "dump_hypervisor_logs 1", "get_vm_exit_code"},
         {"finish", 3, nullptr, false}},
        {"VM off before its time, exit status 0",
         [&](LoopBench& b) {
             b.vm.on_poll = offline;
             b.vm.job_duration = 3600;
             b.st.elapsed_time = 1200;
         },
         {"VM Premature Shutdown Detected."},
         {"poll 1", "cleanup", "dump_hypervisor_logs 1", "get_vm_exit_code"},
         {"finish", 194, nullptr, false}},
        {"VM off, no duration",
         [&](LoopBench& b) { b.vm.on_poll = offline; },
         {"Virtual machine exited."},
         {"poll 1", "cleanup", "dump_hypervisor_logs 0"},
         {"finish", 0, nullptr, false}},
        {"VM off exactly at its time",
         [&](LoopBench& b) {
             b.vm.on_poll = offline;
             b.vm.job_duration = 1234;
         },
         {"Virtual machine exited."},
         {"poll 1", "cleanup", "dump_hypervisor_logs 0"},
         {"finish", 0, nullptr, false}},
        {"guest out of memory",
         [](LoopBench& b) { b.vm.logged["guest_job_out_of_memory"] = true; },
         {"ERROR: VM reports there is not enough memory to finish the task."},
         {"poll 1", "reset_vm_process_priority", "dump_hypervisor_logs 1", "poweroff"},
         {"finish", 205, nullptr, false}},
        {"checkpoint snapshot fails",
         [](LoopBench& b) {
             b.rt.checkpoint_allowed = true;
             b.st.checkpoint_interval = 600;
             b.vm.results["create_snapshot"] = -108;
         },
         {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-108)"},
         {"poll 1", "create_snapshot 1234", "poweroff"},
         {"temporary_exit", 86400, kUnmanageable, false}},
        {"job duration passed",
         [](LoopBench& b) { b.vm.job_duration = 1233.5; },
         {"Status Report: Job duration of 1233.5 seconds reached; the job is done."},
         {"poll 1", "cleanup"},
         {"finish", 0, nullptr, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBench b;
        b.st.elapsed_time = 1234;
        b.st.cpu_time = 56;
        c.setup(b);
        EXPECT_EQ(b.run(), DRIVER_EXITED);
        EXPECT_EQ(b.log, c.lines);
        EXPECT_EQ(b.vm.calls, c.calls);
        expect_exit(b.rt, c.exit);
        EXPECT_TRUE(b.clock.sleeps().empty());
    }
}

TEST(DriverLoopExits, SavedStateOnQuitWritesTheCheckpointOnlyAfterASnapshot) {
    for (int snapshot_result : {0, -1}) {
        SCOPED_TRACE(snapshot_result);
        LoopBench b;
        b.rt.client.quit_request = true;
        b.vm.enable_vm_savestate_usage = true;
        b.vm.results["create_snapshot"] = snapshot_result;
        b.st.elapsed_time = 1234;
        // The checkpoint records the VM's CPU time as it is now, not the
        // figure of the last tenth pass.
        b.st.cpu_time = 7;
        b.st.starting_cpu_time = 6;
        b.vm.vm_cpu_time = 50;
        EXPECT_EQ(b.run(), DRIVER_EXITED);
        if (snapshot_result == 0) {
            VBOX_CHECKPOINT cp = read_checkpoint();
            EXPECT_EQ(cp.elapsed_time, 1234);
            EXPECT_EQ(cp.cpu_time, 56);
            EXPECT_EQ(b.rt.checkpoints_completed, 1);
        } else {
            EXPECT_FALSE(orvik_file_exists(VBOX_CHECKPOINT_FILENAME));
            EXPECT_EQ(b.rt.checkpoints_completed, 0);
        }
        EXPECT_TRUE(b.vm.called("stop"));
        EXPECT_FALSE(b.vm.called("poweroff"));
    }
}

TEST(DriverLoopExits, GuestTriggerFilesEndTheJobAsTheyAsk) {
    struct Case {
        const char* file;  // "done" (completion) or "pause" (temporary exit)
        const char* content;
        bool client_suspended;
        Lines lines;
        Lines calls;
        WantedExit exit;
    } cases[] = {
        {"done",
         "3\n0\ntext",
         false,
         {"VM Completion File Detected.", "VM Completion Message: text."},
         {"poll 1", "reset_vm_process_priority", "cleanup"},
         {"finish", 1, nullptr, false}},
        {"done",
         "0\n1\ntext",
         false,
         {"VM Completion File Detected.", "VM Completion Message: text."},
         {"poll 1", "reset_vm_process_priority", "cleanup"},
         {"finish_message", 0, "text", true}},
        {"done",
         "0\n0\n",
         true,  // also while suspended
         {"VM Completion File Detected."},
         {"poll 1", "reset_vm_process_priority", "cleanup"},
         {"finish", 0, nullptr, false}},
        {"pause",
         "600\n1\ntext",
         false,
         {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: text.",
          "Checkpoint completed."},
         {"poll 1", "reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot 321",
          "poweroff"},
         {"temporary_exit", 600, "text", true}},
        {"pause",
         "120\n0\ntext",
         true,
         {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: text.",
          "Checkpoint completed."},
         {"poll 1", "reset_vm_process_priority", "get_vm_cpu_time", "create_snapshot 321",
          "poweroff"},
         {"temporary_exit", 120, nullptr, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        LoopBench b;
        b.vm.completion_trigger_file = "done";
        b.vm.temporary_exit_trigger_file = "pause";
        b.st.elapsed_time = 321;
        b.st.cpu_time = 3;  // stale: the VM has used 12 s by now
        b.vm.vm_cpu_time = 12;
        b.rt.client.suspended = c.client_suspended;
        ASSERT_EQ(mkdir("shared", 0755), 0);
        std::string path = std::string("shared/") + c.file;
        drivertest::write_guest_file(path, c.content);

        EXPECT_EQ(b.run(), DRIVER_EXITED);
        EXPECT_EQ(b.log, c.lines);
        EXPECT_EQ(b.vm.calls, c.calls);
        expect_exit(b.rt, c.exit);
        bool temporary = std::string(c.file) == "pause";
        // The temporary-exit trigger is used up; the completion file stays.
        EXPECT_EQ(orvik_file_exists(path.c_str()), !temporary);
        if (temporary) {
            VBOX_CHECKPOINT cp = read_checkpoint();
            EXPECT_EQ(cp.elapsed_time, 321);
            EXPECT_EQ(cp.cpu_time, 12);
            EXPECT_EQ(b.rt.checkpoints_completed, 1);
        }
    }
}

// The guest writes a trigger with a plain create and write, and the host may
// see it before the text arrives: the trigger counts once it has stopped
// changing, and what it holds then is what counts.
TEST(DriverLoopExits, TriggerCountsOnceTheGuestHasWrittenIt) {
    struct Write {
        int before_pass;  // 1 = before the first pass
        const char* content;
        double age;  // seconds the modification time lies before the clock's now
    };
    struct Case {
        const char* label;
        const char* file;
        std::vector<Write> writes;
        bool vm_off;
        int exit_pass;  // the pass that ends the job
        WantedExit exit;
        const char* message_line;  // nullptr: none logged
    } cases[] = {
        {"seen empty, filled a pass later",
         "done",
         {{1, "", 0}, {2, "1\n0\nfailed\n", 0}},
         false,
         3,
         {"finish", 1, nullptr, false},
         "VM Completion Message: failed."},
        {"written a while ago", "done", {{1, "1\n0\nfailed\n", 5}}, false, 1,
         {"finish", 1, nullptr, false}, "VM Completion Message: failed."},
        {"a bare empty signal", "done", {{1, "", 0}}, false, 2, {"finish", 0, nullptr, false},
         nullptr},
        {"dated in the future, unchanged", "done", {{1, "0\n1\nok\n", -3600}}, false, 2,
         {"finish_message", 0, "ok", true}, "VM Completion Message: ok."},
        {"dated in the future and rewritten every pass",
         "done",
         {{1, "0\n", -3600}, {2, "0\n0\n", -3600}, {3, "0\n0\n\n", -3600}, {4, "1\n0\nlast\n", -3600}},
         false,
         4,
         {"finish", 1, nullptr, false},
         "VM Completion Message: last."},
        {"the VM already off", "done", {{1, "1\n0\nfailed\n", 0}}, true, 1,
         {"finish", 1, nullptr, false}, "VM Completion Message: failed."},
        {"temporary exit seen half written",
         "pause",
         {{1, "600\n", 0}, {2, "600\n1\nBack soon.\r\n", 0}},
         false,
         3,
         {"temporary_exit", 600, "Back soon.", true},
         "VM Temporary Exit Message: Back soon.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopBench b;
        b.vm.completion_trigger_file = "done";
        b.vm.temporary_exit_trigger_file = "pause";
        b.vm.job_duration = 0;
        if (c.vm_off) b.vm.on_poll = [](FakeVM& v) { v.online = false; };
        ASSERT_EQ(mkdir("shared", 0755), 0);
        const std::string path = std::string("shared/") + c.file;
        int pass = 1;
        int r = DRIVER_CONTINUE;
        for (; pass <= 6 && r == DRIVER_CONTINUE; ++pass) {
            for (const Write& w : c.writes) {
                if (w.before_pass == pass) {
                    drivertest::write_guest_file(path, w.content, b.clock.now() - w.age);
                }
            }
            r = b.run();
            if (pass < c.exit_pass) {
                EXPECT_EQ(r, DRIVER_CONTINUE) << "pass " << pass;
                EXPECT_TRUE(b.rt.exits.empty()) << "pass " << pass;
            }
        }
        EXPECT_EQ(pass - 1, c.exit_pass);
        ASSERT_EQ(r, DRIVER_EXITED);
        expect_exit(b.rt, c.exit);
        bool logged = false;
        for (const std::string& line : b.log)
            logged = logged || line.rfind("VM Completion Message", 0) == 0 ||
                     line.rfind("VM Temporary Exit Message", 0) == 0;
        if (c.message_line) {
            EXPECT_NE(std::find(b.log.begin(), b.log.end(), c.message_line), b.log.end())
                << testing::PrintToString(b.log);
        } else {
            EXPECT_FALSE(logged) << testing::PrintToString(b.log);
        }
    }
}

// --- Progress ---

TEST(DriverLoopProgress, FixedDurationGivesTheFractionAndEndsAfterIt) {
    for (bool cern : {false, true}) {
        SCOPED_TRACE(cern);
        LoopBench b;
        b.vm.job_duration = 1000;
        b.vm.enable_cern_dataformat = cern;
        b.st.elapsed_time = 998;
        ASSERT_EQ(b.run(3), DRIVER_CONTINUE);
        EXPECT_EQ(b.reports("status"),
                  (Lines{"status 0 0 0.998", "status 0 0 0.999", "status 0 0 1"}));
        EXPECT_EQ(b.st.elapsed_time, 1001);
        EXPECT_TRUE(b.rt.exits.empty());

        EXPECT_EQ(b.run(), DRIVER_EXITED);  // the first pass beyond 1000 s
        EXPECT_EQ(b.last_report("status"), "status 0 0 1");
        expect_exit(b.rt, {"finish", 0, nullptr, false});
        EXPECT_TRUE(b.vm.called("cleanup"));
        if (cern) {
            EXPECT_EQ(testutil::read_file("output"), "Work Unit completed!\n");
        } else {
            EXPECT_FALSE(orvik_file_exists("output"));
        }
    }
}

TEST(DriverLoopProgress, FractionComesFromTheDurationOrTheGuestsFile) {
    struct Case {
        double job_duration;
        const char* fraction_file;  // name in the job; nullptr: none
        const char* content;        // of shared/<name>; nullptr: absent
        const char* report;
    } cases[] = {
        {0, nullptr, nullptr, "status 0 0 0"},
        {0, "frac", nullptr, "status 0 0 0"},  // a missing file leaves it
        {0, "frac", "0.1\n0.2\n0.35\n", "status 0 0 0.35"},
        {1000, "frac", "0.9\n", "status 0 0 0.25"},  // the duration decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        LoopBench b;
        b.vm.job_duration = c.job_duration;
        b.st.elapsed_time = 250;
        if (c.fraction_file) b.vm.fraction_done_filename = c.fraction_file;
        ASSERT_EQ(mkdir("shared", 0755), 0);
        if (c.content) testutil::write_file(std::string("shared/") + c.fraction_file, c.content);
        ASSERT_EQ(b.run(), DRIVER_CONTINUE);
        EXPECT_EQ(b.last_report("status"), c.report);
    }
}

TEST(DriverLoopProgress, CpuTimeIsReadEveryTenthPassOnTopOfEarlierRuns) {
    LoopBench b;
    b.st.starting_cpu_time = 100;
    b.st.cpu_time = 100;
    b.st.last_checkpoint_cpu_time = 100;
    b.vm.vm_cpu_time = 50;

    ASSERT_EQ(b.run(9), DRIVER_CONTINUE);
    EXPECT_FALSE(b.vm.called("get_vm_cpu_time"));
    EXPECT_EQ(b.last_report("status"), "status 100 100 0");

    ASSERT_EQ(b.run(), DRIVER_CONTINUE);  // loop_count 10
    EXPECT_EQ(b.vm.count("get_vm_cpu_time"), 1);
    EXPECT_EQ(b.last_report("status"), "status 150 100 0");

    b.vm.vm_cpu_time = 70;
    ASSERT_EQ(b.run(9), DRIVER_CONTINUE);
    EXPECT_EQ(b.vm.count("get_vm_cpu_time"), 1);
    EXPECT_EQ(b.last_report("status"), "status 150 100 0");
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);  // loop_count 20
    EXPECT_EQ(b.vm.count("get_vm_cpu_time"), 2);
    EXPECT_EQ(b.last_report("status"), "status 170 100 0");
}

TEST(DriverLoopProgress, GraphicsStatusIsWrittenEveryPassWhenEnabled) {
    for (bool enabled : {false, true}) {
        LoopBench b;
        b.vm.enable_graphics_support = enabled;
        ASSERT_EQ(b.run(3), DRIVER_CONTINUE);
        EXPECT_EQ(b.rt.graphics_writes, enabled ? 3 : 0);
    }
}

// --- Status reports ---

TEST(DriverLoopStatusReport, IsLoggedEvery6000SecondsOfElapsedTime) {
    LoopBench b;
    b.st.elapsed_time = 5999;
    b.st.cpu_time = 12.5;
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_FALSE(has_prefix(b.log, "Status Report:"));

    ASSERT_EQ(b.run(), DRIVER_CONTINUE);  // elapsed 6000
    EXPECT_EQ(b.log, (Lines{"Status Report: Elapsed Time: '6000.000000'",
                            "Status Report: CPU Time: '12.500000'"}));
    EXPECT_EQ(b.vm.count("dump_hypervisor_status_reports"), 1);
    EXPECT_EQ(b.st.last_status_report_time, 6000);

    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_FALSE(has_prefix(b.log, "Status Report:"));
    EXPECT_EQ(b.vm.count("dump_hypervisor_status_reports"), 1);
}

TEST(DriverLoopStatusReport, RestartedJobReportsInItsFirstRunningPass) {
    LoopBench b;
    b.st.elapsed_time = 7000;  // from the checkpoint
    b.st.cpu_time = 40;
    b.st.last_checkpoint_cpu_time = 30;
    b.st.bytes_sent = 1.5e6;
    b.st.bytes_received = 2.5e6;
    b.vm.job_duration = 20000;
    b.st.aid.global_prefs.daily_xfer_limit_mb = 100;
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_EQ(b.log, (Lines{"Status Report: Job Duration: '20000.000000'",
                            "Status Report: Elapsed Time: '7000.000000'",
                            "Status Report: CPU Time: '40.000000'",
                            "Status Report: Network Bytes Sent (Total): '1500000.000000'",
                            "Status Report: Network Bytes Received (Total): '2500000.000000'"}));
    EXPECT_EQ(b.vm.count("dump_hypervisor_status_reports"), 1);
    EXPECT_EQ(b.reports("status"), Lines{"status 40 30 0.35"});
}

// --- Preferences ---

TEST(DriverLoopPreferences, RereadSetsThrottlesAndTheCheckpointInterval) {
    struct Case {
        double checkpoint_period;
        double job_minimum;
        double interval;
        const char* line;
    } cases[] = {
        {60, 600, 600,
         "Setting checkpoint interval to 600 seconds. (Higher value of (Preference: 60 seconds) "
         "or (Vbox_job.xml: 600 seconds))"},
        {900.7, 600, 900.7,
         "Setting checkpoint interval to 900 seconds. (Higher value of (Preference: 900 seconds) "
         "or (Vbox_job.xml: 600 seconds))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkpoint_period);
        LoopBench b;
        b.vm.minimum_checkpoint_interval = c.job_minimum;
        b.rt.next_aid.checkpoint_period = c.checkpoint_period;
        b.rt.next_aid.global_prefs.cpu_usage_limit = 75;
        b.rt.next_aid.global_prefs.max_bytes_sec_down = 102400;
        b.rt.client.reread_app_info = true;
        ASSERT_EQ(b.run(), DRIVER_CONTINUE);
        EXPECT_FALSE(b.rt.client.reread_app_info);
        EXPECT_EQ(b.rt.parses, 1);
        EXPECT_EQ(b.st.aid.checkpoint_period, c.checkpoint_period);  // the local copy is new
        EXPECT_TRUE(b.vm.called("set_cpu_usage 75"));
        EXPECT_TRUE(b.vm.called("set_network_usage 100"));
        EXPECT_EQ(b.st.checkpoint_interval, c.interval);
        EXPECT_EQ(b.log, (Lines{"Preference change detected", c.line}));

        ASSERT_EQ(b.run(), DRIVER_CONTINUE);  // once per request
        EXPECT_EQ(b.rt.parses, 1);
        EXPECT_EQ(b.vm.count("set_cpu_usage"), 1);
    }
}

// --- Checkpoints ---

TEST(DriverLoopCheckpoint, ComesWhenBothTheClientAndTheIntervalAllow) {
    struct Case {
        const char* name;
        int allowed_every;  // elapsed seconds between the client's permissions; 1 = always
        bool disable_automatic;
        std::vector<double> snapshots;
    } cases[] = {
        // Run starts at 100 with an offset of 30: first at 730, then every 600.
        {"client always allows", 1, false, {730, 1330, 1930}},
        {"client allows every 500 s", 500, false, {1000, 2000}},
        {"no automatic checkpoints", 500, true, {500, 1000, 1500, 2000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBench b;
        b.st.elapsed_time = 100;
        b.st.last_checkpoint_elapsed_time = 100;
        b.st.checkpoint_offset = 30;
        b.st.checkpoint_interval = 600;
        b.vm.vm_cpu_time = 5;
        b.vm.disable_automatic_checkpoints = c.disable_automatic;
        b.vm.on_poll = [&b, &c](FakeVM&) {
            b.rt.checkpoint_allowed = std::fmod(b.st.elapsed_time, c.allowed_every) == 0;
        };
        ASSERT_EQ(b.run_while([&] { return b.st.elapsed_time <= 2000; }), DRIVER_CONTINUE);

        EXPECT_EQ(b.snapshots(), c.snapshots);
        EXPECT_EQ(b.rt.checkpoints_completed, static_cast<int>(c.snapshots.size()));
        EXPECT_EQ(b.st.checkpoint_offset, 0);
        ASSERT_FALSE(c.snapshots.empty());
        EXPECT_EQ(b.st.last_checkpoint_elapsed_time, c.snapshots.back());
        VBOX_CHECKPOINT cp = read_checkpoint();
        EXPECT_EQ(cp.elapsed_time, c.snapshots.back());
        EXPECT_EQ(cp.cpu_time, 5);
        // The checkpoint's CPU time goes into the reports from then on.
        EXPECT_EQ(b.st.last_checkpoint_cpu_time, 5);
        EXPECT_EQ(b.last_report("status"), "status 5 5 0");
        EXPECT_TRUE(b.rt.exits.empty());
    }
}

// The three checkpoints of a pass on a disk that is full: the periodic one,
// the one of a quit with a saved state, the one of the guest's temporary
// exit.
enum FullDiskCheckpoint { PERIODIC, QUIT, GUEST_TEMPORARY_EXIT };

// In the directory args[0], one pass whose checkpoint args[1] meets writes
// failing with EFBIG once a file would grow past args[2] bytes. The log of
// the pass waits in a pipe meanwhile (stderr files cannot grow either) and
// goes to "log.txt" after; what the driver did goes to "result.txt".
testutil::ChildMode full_disk_pass("loop_full_disk", [](const std::vector<std::string>& args) {
    if (args.size() != 3 || chdir(args[0].c_str()) != 0) return 120;
    FakeRuntime rt;
    FakeClock clock;
    FakeVM vm;
    DRIVER_STATE st;
    drivertest::clear_client_status();
    drivertest::prepare_state(st, vm, rt, clock);
    st.elapsed_time = 1234;
    st.cpu_time = 56;
    st.last_checkpoint_cpu_time = 20;
    vm.vm_cpu_time = 56;
    vm.temporary_exit_trigger_file = "pause";
    switch (atoi(args[1].c_str())) {
        case PERIODIC:
            rt.checkpoint_allowed = true;
            st.checkpoint_interval = 600;
            break;
        case QUIT:
            rt.client.quit_request = true;
            vm.enable_vm_savestate_usage = true;
            break;
        default:
            break;  // the trigger file is in place
    }

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 121;
    fcntl(p[1], F_SETFL, O_NONBLOCK);  // a lost line rather than a hang
    fflush(stderr);
    int saved_err = dup(2);
    dup2(p[1], 2);
    close(p[1]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    const rlim_t old_limit = rl.rlim_cur;
    rl.rlim_cur = strtoul(args[2].c_str(), nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 122;
    int r = driver_pass(st);
    rl.rlim_cur = old_limit;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 123;
    fflush(stderr);
    dup2(saved_err, 2);

    std::string log;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        log.append(buf, static_cast<size_t>(n));
    testutil::write_file("log.txt", log);
    std::string result = "pass " + std::to_string(r) + "\ncompleted " +
                         std::to_string(rt.checkpoints_completed) + "\nexits " +
                         std::to_string(rt.exits.size()) + "\nlast_checkpoint_cpu_time " +
                         std::to_string(static_cast<int>(st.last_checkpoint_cpu_time)) + "\n";
    for (const auto& c : vm.calls)
        result += "call " + c + "\n";
    testutil::write_file("result.txt", result);
    return 0;
});

// A checkpoint whose file cannot be written on a full disk is not reported
// as completed, the log says why, and the earlier checkpoint file stays
// whole. The VM is still stopped or powered off as the exit asks; the
// periodic checkpoint lets the job run on.
TEST(DriverLoopCheckpoint, FullDiskIsNotReportedAsCompleted) {
    const struct {
        FullDiskCheckpoint where;
        const char* name;
        const char* pass;  // DRIVER_CONTINUE or DRIVER_EXITED
        const char* exits;
        const char* then;  // the controller call after the snapshot ("" = none)
    } cases[] = {
        {PERIODIC, "periodic", "pass 0\n", "exits 0\n", ""},
        {QUIT, "quit with a saved state", "pass 1\n", "exits 1\n", "call stop\n"},
        {GUEST_TEMPORARY_EXIT, "guest's temporary exit", "pass 1\n", "exits 1\n",
         "call poweroff\n"},
    };
    for (const auto& c : cases) {
        for (int limit : {0, 40}) {
            SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
            testutil::TempDir dir;
            VBOX_CHECKPOINT old;
            {
                testutil::ScopedChdir cd(dir.path());
                testutil::capture_stderr([&] { ASSERT_EQ(old.update(100, 20), 0); });
                ASSERT_EQ(mkdir("shared", 0755), 0);
                if (c.where == GUEST_TEMPORARY_EXIT) drivertest::write_guest_file("shared/pause", "600\n0\n");
            }
            const std::string old_text = testutil::read_file(dir.file("vbox_checkpoint.xml"));
            ASSERT_EQ(testutil::run_child("loop_full_disk", {dir.path(), std::to_string(c.where),
                                                             std::to_string(limit)}),
                      0);
            const std::string result = testutil::read_file(dir.file("result.txt"));
            const std::string log = testutil::read_file(dir.file("log.txt"));
            EXPECT_NE(result.find(c.pass), std::string::npos) << result;
            EXPECT_NE(result.find("completed 0\n"), std::string::npos) << result;
            EXPECT_NE(result.find(c.exits), std::string::npos) << result;
            EXPECT_NE(result.find("call create_snapshot 1234\n" + std::string(c.then)),
                      std::string::npos)
                << result;
            EXPECT_NE(result.find("last_checkpoint_cpu_time 20\n"), std::string::npos) << result;
            EXPECT_EQ(testutil::read_file(dir.file("vbox_checkpoint.xml")), old_text);
            EXPECT_FALSE(orvik_file_exists(dir.file("vbox_checkpoint.xml.tmp").c_str()));
            EXPECT_NE(log.find("VBOX_CHECKPOINT::write(): can't write vbox_checkpoint.xml.tmp: "
                               "File too large\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("ERROR: Checkpoint could not be recorded and is not reported as "
                               "completed. (-105)\n"),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;
        }
    }
}

TEST(DriverLoopCheckpoint, NothingHappensWithoutTheClientsPermission) {
    LoopBench b;
    b.st.elapsed_time = 5000;
    b.st.checkpoint_interval = 600;
    b.vm.disable_automatic_checkpoints = true;
    b.rt.checkpoint_allowed = false;
    ASSERT_EQ(b.run(5), DRIVER_CONTINUE);
    EXPECT_FALSE(b.vm.called("create_snapshot"));
    EXPECT_EQ(b.rt.checkpoints_completed, 0);
    EXPECT_FALSE(orvik_file_exists(VBOX_CHECKPOINT_FILENAME));
}

// --- Network ---

TEST(DriverLoopNetwork, AccessFollowsTheClientOnlyWhenTheJobUsesTheNetwork) {
    struct Case {
        bool enable_network;
        bool client_suspended_network;
        bool vm_network_suspended;
        const char* call;  // nullptr: none
    } cases[] = {
        {true, true, false, "set_network_access 0"},
        {true, false, true, "set_network_access 1"},
        {true, true, true, nullptr},
        {true, false, false, nullptr},
        {false, true, false, nullptr},
        {false, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.enable_network << c.client_suspended_network << c.vm_network_suspended);
        LoopBench b;
        b.vm.enable_network = c.enable_network;
        b.vm.network_suspended = c.vm_network_suspended;
        b.rt.client.network_suspended = c.client_suspended_network;
        ASSERT_EQ(b.run(), DRIVER_CONTINUE);
        if (c.call) {
            EXPECT_EQ(b.vm.count("set_network_access"), 1);
            EXPECT_TRUE(b.vm.called(c.call));
        } else {
            EXPECT_FALSE(b.vm.called("set_network_access"));
        }
    }
}

TEST(DriverLoopNetwork, CountersAreReadEvery600PassesAndChangesReported) {
    LoopBench b;
    b.vm.enable_network = true;
    b.vm.vm_pid = 4321;
    b.st.aid.global_prefs.daily_xfer_limit_mb = 100;
    b.vm.net_sent = 1000;
    b.vm.net_received = 2000;

    ASSERT_EQ(b.run(599), DRIVER_CONTINUE);
    EXPECT_FALSE(b.vm.called("get_vm_network_bytes_sent"));
    EXPECT_TRUE(b.reports("aux").empty());

    ASSERT_EQ(b.run(), DRIVER_CONTINUE);  // the 600th pass
    EXPECT_EQ(b.vm.count("get_vm_network_bytes_sent"), 1);
    EXPECT_EQ(b.vm.count("get_vm_network_bytes_received"), 1);
    EXPECT_EQ(b.reports("aux"), Lines{"aux 0 0 0 4321 1000 2000"});
    EXPECT_EQ(b.st.network_stats_countdown, 600);

    // Unchanged counters: read again 600 passes later, nothing to report.
    ASSERT_EQ(b.run(599), DRIVER_CONTINUE);
    EXPECT_EQ(b.vm.count("get_vm_network_bytes_sent"), 1);
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_EQ(b.vm.count("get_vm_network_bytes_sent"), 2);
    EXPECT_EQ(b.reports("aux").size(), 1u);

    // Only the bytes sent change: reported in the same pass.
    b.vm.net_sent = 1500;
    ASSERT_EQ(b.run(600), DRIVER_CONTINUE);
    EXPECT_EQ(b.reports("aux").size(), 2u);
    EXPECT_EQ(b.last_report("aux"), "aux 0 0 0 4321 1500 2000");

    // Only the bytes received change: the report is forced.
    b.vm.net_received = 2600;
    ASSERT_EQ(b.run(600), DRIVER_CONTINUE);
    EXPECT_EQ(b.reports("aux").size(), 3u);
    EXPECT_EQ(b.last_report("aux"), "aux 0 0 0 4321 1500 2600");
    EXPECT_EQ(b.st.bytes_sent, 1500);
    EXPECT_EQ(b.st.bytes_received, 2600);
}

TEST(DriverLoopNetwork, ARefusedReportIsRepeatedEveryPassUntilAccepted) {
    LoopBench b;
    b.vm.enable_network = true;
    b.st.aid.global_prefs.daily_xfer_limit_mb = 100;
    b.st.network_stats_countdown = 1;  // the counters are read in this pass
    b.vm.net_received = 2000;
    b.rt.report_result = -1;
    ASSERT_EQ(b.run(3), DRIVER_CONTINUE);
    EXPECT_EQ(b.reports("aux").size(), 3u);
    EXPECT_EQ(b.vm.count("get_vm_network_bytes_received"), 1);
    EXPECT_TRUE(b.st.network_report_pending);

    b.rt.report_result = 0;
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_EQ(b.reports("aux").size(), 4u);
    EXPECT_FALSE(b.st.network_report_pending);
    ASSERT_EQ(b.run(3), DRIVER_CONTINUE);
    EXPECT_EQ(b.reports("aux").size(), 4u);
}

// The client's status mailbox: one message at a time, refused while full,
// emptied by a client that reads it once a second. What the client read is
// kept in `read`, as the runtime double writes reports.
struct MAILBOX {
    bool full = false;
    std::string held;
    Lines read;
    void client_reads() {
        if (full) read.push_back(held);
        full = false;
    }
    int send(const std::string& report) {
        if (full) return -103;
        held = report;
        full = true;
        return 0;
    }
};

// A runtime whose status reports go through the client's one mailbox.
struct MailboxRuntime : FakeRuntime {
    MAILBOX* box = nullptr;
    int report_app_status(double cpu, double ckpt, double frac) override {
        FakeRuntime::report_app_status(cpu, ckpt, frac);
        return box->send("status");
    }
    int report_app_status_aux(double cpu, double ckpt, double frac, int pid, double sent,
                              double recv) override {
        FakeRuntime::report_app_status_aux(cpu, ckpt, frac, pid, sent, recv);
        return box->send("aux " + std::to_string(static_cast<int>(sent)) + " " +
                         std::to_string(static_cast<int>(recv)));
    }
};

// A status message is sent in every running pass, and the counts go into
// the same mailbox: they must still reach a client that reads once a
// second, whether it reads at the end of a pass or at its start, and
// whether the job runs or is suspended.
TEST(DriverLoopNetwork, CountsReachAClientThatReadsOnceASecond) {
    struct Case {
        const char* name;
        bool reads_at_poll;  // else while the pass sleeps
        bool client_suspended;
    } cases[] = {
        {"reads while the driver sleeps", false, false},
        {"reads when the pass begins", true, false},
        {"job suspended", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBench b;
        MAILBOX box;
        MailboxRuntime runtime;
        runtime.box = &box;
        b.st.runtime = &runtime;
        if (c.reads_at_poll) {
            b.vm.on_poll = [&box](FakeVM&) { box.client_reads(); };
        } else {
            b.clock.on_sleep([&box](double) { box.client_reads(); });
        }
        runtime.client.suspended = c.client_suspended;
        b.vm.suspended = c.client_suspended;  // paused already: no pause call
        b.vm.enable_network = true;
        b.st.aid.global_prefs.daily_xfer_limit_mb = 100;
        b.st.network_stats_countdown = 1;  // the counters are read in the first pass
        b.vm.net_sent = 1000;
        b.vm.net_received = 2000;
        if (c.client_suspended) {
            // Counters are not read from a paused VM: they were read before.
            b.st.bytes_sent = 1000;
            b.st.bytes_received = 2000;
            b.st.network_report_pending = true;
        }
        // A status message from before the first pass is still unread.
        box.send("status");
        ASSERT_EQ(b.run(5), DRIVER_CONTINUE);
        box.client_reads();
        EXPECT_TRUE(std::find(box.read.begin(), box.read.end(), "aux 1000 2000") != box.read.end())
            << testing::PrintToString(box.read);
        EXPECT_FALSE(b.st.network_report_pending);
        // Delivered once; the plain status messages go on.
        EXPECT_EQ(std::count(box.read.begin(), box.read.end(), "aux 1000 2000"), 1);
    }
}

TEST(DriverLoopNetwork, NoCountersWithoutALimitOrWhileTheVmIsPaused) {
    struct Case {
        double limit_mb;
        bool enable_network;
        bool vm_suspended;
    } cases[] = {{0, true, false}, {100, false, false}, {100, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit_mb << c.enable_network << c.vm_suspended);
        LoopBench b;
        b.vm.enable_network = c.enable_network;
        b.vm.suspended = c.vm_suspended;
        b.st.aid.global_prefs.daily_xfer_limit_mb = c.limit_mb;
        b.st.network_stats_countdown = 1;
        b.vm.net_sent = 1000;
        ASSERT_EQ(b.run(2), DRIVER_CONTINUE);
        EXPECT_FALSE(b.vm.called("get_vm_network_bytes_sent"));
        EXPECT_TRUE(b.reports("aux").empty());
        EXPECT_EQ(b.st.network_stats_countdown, 1);
    }
}

// --- The guest's trickles and uploads ---

// Every tenth pass hands the guest's trickles and intermediate files to the
// runtime the driver was given, as does the periodic trickle when it is due.
TEST(DriverLoopExchange, TricklesAndUploadsGoToTheDriversRuntime) {
    LoopBench b;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    drivertest::write_guest_file("shared/progress", "<step>1</step>");
    drivertest::write_guest_file("shared/result.dat", "partial");
    b.vm.trickle_trigger_files = {"progress"};
    VBOX_INTERMEDIATE_UPLOAD iu;
    iu.filename = "result.dat";
    b.vm.intermediate_upload_files.push_back(iu);
    // The period's memory lives for the process: a period of minus infinity
    // brings it back to 0.
    double zero = 0, any = -INFINITY;
    testutil::capture_stderr([&] { check_trickle_period(b.rt, zero, any); });
    b.rt.trickles.clear();
    b.st.trickle_period = 30;
    b.st.elapsed_time = 1000;

    ASSERT_EQ(b.run(9), DRIVER_CONTINUE);
    EXPECT_EQ(b.rt.trickles, Lines{"cpu_time\n<cpu_time>1000.000000</cpu_time>"});
    EXPECT_TRUE(b.rt.uploads.empty());
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_EQ(b.rt.trickles,
              (Lines{"cpu_time\n<cpu_time>1000.000000</cpu_time>", "progress\n<step>1</step>"}));
    EXPECT_EQ(b.rt.uploads, Lines{"result.dat"});
    EXPECT_TRUE(has_prefix(b.log, "Reporting an intermediate file. (result.dat)"));
    struct stat sb;
    EXPECT_NE(lstat("shared/progress", &sb), 0) << "the trigger is acted on once";
    EXPECT_NE(lstat("trickle_up.xml", &sb), 0) << "nothing went to the process's runtime";

    b.rt.upload_status_result = 0;  // the client has uploaded it
    ASSERT_EQ(b.run(10), DRIVER_CONTINUE);
    EXPECT_TRUE(has_prefix(b.log, "Intermediate file uploaded. (result.dat)"));
    EXPECT_TRUE(b.vm.intermediate_upload_files[0].ignore);
    EXPECT_EQ(b.rt.uploads, Lines{"result.dat"});
}

// A trickle is sent, and an intermediate file handed to the client, only
// once the guest has finished writing it: either would go out cut.
TEST(DriverLoopExchange, FilesStillBeingWrittenWaitForTheNextLook) {
    LoopBench b;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    b.vm.trickle_trigger_files = {"progress"};
    VBOX_INTERMEDIATE_UPLOAD iu;
    iu.filename = "result.dat";
    b.vm.intermediate_upload_files.push_back(iu);
    b.st.loop_count = 10;
    drivertest::write_guest_file("shared/progress", "<st", b.clock.now());
    drivertest::write_guest_file("shared/result.dat", "par", b.clock.now());
    ASSERT_EQ(b.run(), DRIVER_CONTINUE);
    EXPECT_TRUE(b.rt.trickles.empty());
    EXPECT_TRUE(b.rt.uploads.empty());

    drivertest::write_guest_file("shared/progress", "<step>1</step>", b.clock.now() - 0.5);
    drivertest::write_guest_file("shared/result.dat", "partial", b.clock.now() - 0.5);
    ASSERT_EQ(b.run(10), DRIVER_CONTINUE);
    EXPECT_EQ(b.rt.trickles, Lines{"progress\n<step>1</step>"});
    EXPECT_EQ(b.rt.uploads, Lines{"result.dat"});
}

// --- The guest's last trickles and progress at the end of the job ---

// A client that takes one trickle at a time: the runtime holds a trickle
// until the client takes it, `take_after` sleeps of the driver after it was
// handed over, and refuses another meanwhile. `takes` trickles are taken,
// then no more. Everything the client gets, and the end of the job, goes
// into `events` in order.
struct TakingClientRuntime : FakeRuntime {
    int take_after = 3;
    int takes = 100;
    bool holding = false;
    int sleeps_held = 0;
    int status_refusals = 0;  // status messages refused before one is accepted
    Lines events;

    void client_looks() {
        if (!holding || takes == 0) return;
        if (++sleeps_held < take_after) return;
        holding = false;
        takes--;
        events.push_back("took " + trickles.back().substr(0, trickles.back().find('\n')));
    }
    int send_trickle_up(const char* variety, const char* text) override {
        if (holding) return ERR_IN_PROGRESS;
        FakeRuntime::send_trickle_up(variety, text);
        holding = true;
        sleeps_held = 0;
        return 0;
    }
    bool trickle_up_pending() override { return holding; }
    int withdraw_trickle_up() override {
        if (!holding) return ERR_NOT_FOUND;
        holding = false;
        trickles_withdrawn++;
        return 0;
    }
    int report_app_status(double cpu, double ckpt, double frac) override {
        FakeRuntime::report_app_status(cpu, ckpt, frac);
        if (status_refusals > 0) {
            status_refusals--;
            return -103;
        }
        events.push_back("status " + std::to_string(frac).substr(0, 4));
        return 0;
    }
    void finish(int status) override {
        FakeRuntime::finish(status);
        events.push_back("finish");
    }
    void temporary_exit(int delay, const char* reason, bool is_notice) override {
        FakeRuntime::temporary_exit(delay, reason, is_notice);
        events.push_back("temporary_exit");
    }
};

struct EndBench : LoopBench {
    TakingClientRuntime client;
    EndBench() {
        st.runtime = &client;
        clock.on_sleep([this](double) { client.client_looks(); });
        EXPECT_EQ(mkdir("shared", 0755), 0);
        vm.trickle_trigger_files = {"tr1", "tr2"};
        vm.fraction_done_filename = "prog";
        vm.completion_trigger_file = "done";
        vm.temporary_exit_trigger_file = "pause";
    }
    static bool in_shared(const std::string& name) {
        return orvik_file_exists(("shared/" + name).c_str());
    }
};

const char kWaitNote[] =
    "NOTE: Waiting up to 10 seconds for 2 trickle message(s) to reach the client.";

std::string unsent_line(const std::string& name) {
    return "ERROR: Trickle '" + name +
           "' could not be sent before the job ended; its trigger file stays in 'shared'.";
}

// The guest writes its trickles, its last progress and its end together:
// the job ends in that very pass, yet every trickle and the progress reach
// the client first, whichever way the guest ends it.
TEST(DriverLoopEnd, TricklesAndLastProgressReachTheClientBeforeTheEnd) {
    struct Case {
        const char* name;
        std::function<void(EndBench&)> end;
        const char* exit_event;
    } cases[] = {
        {"completion trigger",
         [](EndBench&) { drivertest::write_guest_file("shared/done", "0\n0\n"); }, "finish"},
        {"temporary-exit trigger",
         [](EndBench&) { drivertest::write_guest_file("shared/pause", "600\n0\n"); }, "temporary_exit"},
        {"guest powered off",
         [](EndBench& b) { b.vm.on_poll = [](FakeVM& v) { v.online = false; }; }, "finish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndBench b;
        b.st.loop_count = 3;  // not a tenth pass: the loop itself reads no trigger
        drivertest::write_guest_file("shared/prog", "0.2\n0.85\n");
        drivertest::write_guest_file("shared/tr1", "<a>1</a>");
        drivertest::write_guest_file("shared/tr2", "<b>2</b>");
        c.end(b);
        EXPECT_EQ(b.run(), DRIVER_EXITED);
        EXPECT_EQ(b.client.events,
                  (Lines{"status 0.85", "took tr1", "took tr2", c.exit_event}));
        EXPECT_EQ(b.client.trickles, (Lines{"tr1\n<a>1</a>", "tr2\n<b>2</b>"}));
        EXPECT_TRUE(has_prefix(b.log, kWaitNote)) << testing::PrintToString(b.log);
        EXPECT_FALSE(has_prefix(b.log, "ERROR: Trickle")) << testing::PrintToString(b.log);
        EXPECT_FALSE(EndBench::in_shared("tr1"));
        EXPECT_FALSE(EndBench::in_shared("tr2"));
        // Waited only as long as the client took.
        EXPECT_LE(b.clock.slept(), 1.0);
    }
}

// A client that stops taking trickles: the wait ends after its bound, each
// trickle not taken is logged and its trigger stays for a later run, and
// the runtime keeps no copy of one whose trigger stays.
TEST(DriverLoopEnd, TricklesTheClientDoesNotTakeStayInShared) {
    struct Case {
        const char* name;
        int takes;
        bool runtime_holds_one;  // handed over by the loop before, not yet taken
        Lines unsent;
        int withdrawn;
        const char* note;
    } cases[] = {
        {"takes none", 0, false, {"tr1", "tr2"}, 1, kWaitNote},
        {"takes the first only", 1, false, {"tr2"}, 1, kWaitNote},
        {"never takes the loop's", 0, true, {"tr1", "tr2"}, 0,
         "NOTE: Waiting up to 10 seconds for 3 trickle message(s) to reach the client."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndBench b;
        b.client.takes = c.takes;
        if (c.runtime_holds_one) {
            b.client.trickles.push_back("earlier\n<e/>");
            b.client.holding = true;
        }
        drivertest::write_guest_file("shared/tr1", "<a>1</a>");
        drivertest::write_guest_file("shared/tr2", "<b>2</b>");
        drivertest::write_guest_file("shared/done", "0\n0\n");
        EXPECT_EQ(b.run(), DRIVER_EXITED);
        expect_exit(b.client, {"finish", 0, nullptr, false});
        EXPECT_TRUE(has_prefix(b.log, c.note)) << testing::PrintToString(b.log);
        Lines errors;
        for (const auto& l : b.log)
            if (l.compare(0, 15, "ERROR: Trickle ") == 0) errors.push_back(l);
        Lines want;
        for (const auto& n : c.unsent)
            want.push_back(unsent_line(n));
        EXPECT_EQ(errors, want);
        for (const auto& n : c.unsent)
            EXPECT_TRUE(EndBench::in_shared(n)) << n;
        EXPECT_EQ(b.client.trickles_withdrawn, c.withdrawn);
        EXPECT_NEAR(b.clock.slept(), DRIVER_TRICKLE_WAIT_SECONDS, 0.2);
    }
}

// The last progress is sent again until the client's mailbox takes it;
// without a trickle that is no wait worth a line. Without a client nothing
// waits at all.
TEST(DriverLoopEnd, ProgressIsRetriedAndAStandaloneRunDoesNotWait) {
    {
        EndBench b;
        b.client.status_refusals = 3;
        drivertest::write_guest_file("shared/prog", "0.5\n");
        drivertest::write_guest_file("shared/done", "0\n0\n");
        EXPECT_EQ(b.run(), DRIVER_EXITED);
        EXPECT_EQ(b.client.events, (Lines{"status 0.50", "finish"}));
        EXPECT_FALSE(has_prefix(b.log, "NOTE: Waiting")) << testing::PrintToString(b.log);
        EXPECT_NEAR(b.clock.slept(), 0.2, 1e-9);  // four tries, three refused
    }
    {
        EndBench b;
        b.client.standalone = true;
        b.client.takes = 0;
        drivertest::write_guest_file("shared/tr1", "<a>1</a>");
        drivertest::write_guest_file("shared/done", "0\n0\n");
        EXPECT_EQ(b.run(), DRIVER_EXITED);
        EXPECT_EQ(b.client.trickles, Lines{"tr1\n<a>1</a>"});
        EXPECT_FALSE(has_prefix(b.log, "NOTE: Waiting")) << testing::PrintToString(b.log);
        EXPECT_TRUE(b.clock.sleeps().empty());
    }
}

// --- A client lost while a command runs ---

// The runner's check fires once, for the command running when the client is
// first found gone, and never once the driver is leaving.
TEST(DriverLostClient, CancelCheckFiresOnceAndNotOnTheWayOut) {
    FakeRuntime rt;
    drivertest::clear_client_status();
    driver_install_cancel_check(&rt);
    Lines log = testutil::log_messages(testutil::capture_stderr([&] {
        EXPECT_FALSE(driver_cancel_command());
        rt.client.no_heartbeat = true;
        EXPECT_TRUE(driver_cancel_command());
        EXPECT_FALSE(driver_cancel_command());
        EXPECT_FALSE(driver_cancel_command());
    }));
    EXPECT_EQ(log, Lines{"NOTE: ORVIK client is gone: ending the VBoxManage command in progress."});

    // A quit under way saves the VM whatever happens to the client.
    drivertest::clear_client_status();
    driver_install_cancel_check(&rt);
    driver_leaving();
    rt.client.no_heartbeat = true;
    EXPECT_FALSE(driver_cancel_command());
    drivertest::clear_client_status();
}

// The checkpoint's snapshot was the command ended for a lost client: the
// loop leaves as for a lost client, with the VM's state saved, not as for a
// VM it cannot manage.
struct SnapshotEndedByLostClient : FakeVM {
    FakeRuntime* runtime = nullptr;
    int ended = 0;
    int create_snapshot(double elapsed_time) override {
        int r = FakeVM::create_snapshot(elapsed_time);
        if (ended++) return r;
        runtime->client.no_heartbeat = true;
        return ERR_ABORTED_ON_EXIT;
    }
};

TEST(DriverLostClient, CheckpointEndedByALostClientLeavesAsForALostClient) {
    LoopBenchOf<SnapshotEndedByLostClient> b;
    b.vm.runtime = &b.rt;
    b.st.elapsed_time = 1234;
    b.st.checkpoint_interval = 600;
    b.rt.checkpoint_allowed = true;
    b.vm.enable_vm_savestate_usage = true;
    EXPECT_EQ(b.run(), DRIVER_EXITED);
    // The quit's own snapshot is a checkpoint like any other.
    EXPECT_EQ(b.log, Lines{"Checkpoint completed."});
    EXPECT_EQ(b.vm.calls, (Lines{"poll 1", "create_snapshot 1234", "reset_vm_process_priority",
                                 "get_vm_cpu_time", "create_snapshot 1234", "stop"}));
    expect_exit(b.rt, {"temporary_exit", 86400, nullptr, false});
}

}  // namespace
