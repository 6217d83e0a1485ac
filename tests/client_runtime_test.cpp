// End-to-end tests of the client runtime's side of the conversation with
// the client: requests, the client's death, the slot lock and fatal
// signals. The test task, linked with the runtime, runs through the
// substitute client; what the client reports, what the task logged and what
// reached the slot's stderr.txt are checked. Every wait is for a condition
// with a generous deadline; none of these tests measures speed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "unique_fd.h"

namespace {

using e2e::at_opts;
using e2e::ClientResult;
using e2e::expect_clean;
using e2e::expect_log_in_order;
using e2e::Job;
using e2e::run;
using e2e::Strings;
using e2e::task_args;

// Test cases print as their names in failure messages.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

// --- Control requests: recorded in harness mode, carried out in act mode ---

struct ControlCase {
    const char* name;
    const char* mode;
    Strings at;
    Strings steps;
    const char* outcome;
    int exit_status;
    Strings log_in_order;
    Strings not_logged;
    Strings stderr_has;
    Strings client_opts = {};
};

class ControlRequestTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlRequestTest, ReachesTheTask) {
    const ControlCase& c = GetParam();
    Job job;
    Strings opts = at_opts(c.at);
    opts.insert(opts.end(), c.client_opts.begin(), c.client_opts.end());
    ClientResult r = run(job, c.mode, opts, c.steps);
    EXPECT_EQ(r.report["outcome"].str(), c.outcome) << r.describe();
    EXPECT_EQ(r.report["exit_status"].num(), c.exit_status) << r.describe();
    EXPECT_EQ(r.report["runs"].num(), 1) << r.describe();
    expect_log_in_order(r, c.log_in_order);
    for (const std::string& l : c.not_logged)
        EXPECT_FALSE(r.logged(l)) << l << "\n" << r.describe();
    for (const std::string& s : c.stderr_has)
        EXPECT_NE(r.task_stderr.find(s), std::string::npos) << s << "\n" << r.describe();
    expect_clean(r);
}

// In harness mode the requests only show in orvik_status: the task sees
// them, keeps running (it sleeps after seeing quit or abort) and finishes
// itself. In act mode quit and abort end the process from the timer thread
// without a finish file.
INSTANTIATE_TEST_SUITE_P(
    E2E, ControlRequestTest,
    ::testing::Values(
        ControlCase{"harness_suspend_resume",
                    "harness",
                    {"2:suspend", "5:resume"},
                    {"wait:suspended", "wait:!suspended", "finish:0"},
                    "finished",
                    0,
                    {"flag suspended 1", "wait suspended ok", "flag suspended 0",
                     "wait !suspended ok", "finish 0"},
                    {},
                    {}},
        ControlCase{"harness_quit",
                    "harness",
                    {"2:quit"},
                    {"wait:quit_request", "sleep:2", "finish:0"},
                    "finished",
                    0,
                    {"flag quit_request 1", "wait quit_request ok", "sleep done", "finish 0"},
                    {"flag abort_request 1"},
                    {}},
        ControlCase{"harness_abort",
                    "harness",
                    {"2:abort"},
                    {"wait:abort_request", "sleep:2", "finish:0"},
                    "finished",
                    0,
                    {"flag abort_request 1", "wait abort_request ok", "sleep done", "finish 0"},
                    {"flag quit_request 1"},
                    {}},
        ControlCase{"harness_reread_app_info",
                    "harness",
                    {"2:reread_app_info"},
                    {"wait:reread_app_info", "finish:0"},
                    "finished",
                    0,
                    {"flag reread_app_info 1", "wait reread_app_info ok"},
                    {},
                    {}},
        // The flag rides on the heartbeats: set while they carry it, cleared
        // by the first one without it.
        ControlCase{"harness_network_suspend",
                    "harness",
                    {"2:suspend_network", "5:resume_network"},
                    {"wait:network_suspended", "wait:!network_suspended", "finish:0"},
                    "finished",
                    0,
                    {"flag network_suspended 1", "flag network_suspended 0", "finish 0"},
                    {},
                    {}},
        ControlCase{"act_quit",
                    "act",
                    {"2:quit"},
                    {"sleep:60", "finish:7"},
                    "no_exit_file",
                    0,
                    {},
                    {"sleep done", "finish 7"},
                    {}},
        ControlCase{"act_abort",
                    "act",
                    {"2:abort"},
                    {"sleep:60", "finish:7"},
                    "no_exit_file",
                    194,
                    {},
                    {"sleep done", "finish 7"},
                    {"built using ORVIK library version 7.7.0\n"}},
        // A checkpoint's critical section defers quit and abort: the task
        // sees the request inside it, and the end of the section ends the
        // process.
        ControlCase{"act_quit_deferred_by_checkpoint",
                    "act",
                    {"6:quit"},
                    {"checkpoint:quit_request", "sleep:60", "finish:7"},
                    "no_exit_file",
                    0,
                    {"flag quit_request 1", "section quit_request ok"},
                    {"checkpoint 0", "sleep done"},
                    {},
                    {"--set", "checkpoint_period=1"}},
        ControlCase{"act_abort_deferred_by_checkpoint",
                    "act",
                    {"6:abort"},
                    {"checkpoint:abort_request", "sleep:60", "finish:7"},
                    "no_exit_file",
                    194,
                    {"flag abort_request 1", "section abort_request ok"},
                    {"checkpoint 0", "sleep done"},
                    {},
                    {"--set", "checkpoint_period=1"}},
        // orvik_init() acts on requests as well.
        ControlCase{"init_quit",
                    "init",
                    {"2:quit"},
                    {"sleep:60", "finish:7"},
                    "no_exit_file",
                    0,
                    {},
                    {"sleep done", "finish 7"},
                    {}}),
    [](const ::testing::TestParamInfo<ControlCase>& i) { return std::string(i.param.name); });

// In act mode a suspended task's main thread is held until the resume.
TEST(ClientRuntimeE2E, ActModeSuspendHoldsTheMainThread) {
    Job job;
    ClientResult r = run(job, "act", at_opts({"2:suspend", "8:resume"}), {"held:12", "finish:0"});
    EXPECT_EQ(r.report["outcome"].str(), "finished") << r.describe();
    double gap = -1;
    for (const std::string& l : r.log_lines()) {
        if (l.compare(0, 13, "held max_gap=") == 0) gap = atof(l.c_str() + 13);
    }
    // Suspended for 6 s; a runtime that does not hold the thread shows
    // gaps of a tenth of a second.
    EXPECT_GE(gap, 3.0) << r.describe();
    expect_clean(r);
}

// --- The client's death ---

struct DeathCase {
    const char* name;
    const char* mode;
    bool dead_pid;  // else: no client pid and heartbeats stop after 1 s
    Strings steps;
    const char* outcome;
    Strings log_in_order;
    const char* message;
};

class ClientDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(ClientDeathTest, IsNoticed) {
    const DeathCase& c = GetParam();
    Job job;
    Strings opts = c.dead_pid
                       ? Strings{"--set", "client_pid=" + std::to_string(e2e::ended_process_id())}
                       : Strings{"--no-client-pid", "--at", "1:stop_heartbeat"};
    ClientResult r = run(job, c.mode, opts, c.steps);
    EXPECT_EQ(r.report["outcome"].str(), c.outcome) << r.describe();
    EXPECT_EQ(r.report["exit_status"].num(), 0) << r.describe();
    expect_log_in_order(r, c.log_in_order);
    EXPECT_TRUE(e2e::has_runtime_line(r.task_stderr, r.task_pid(), c.message)) << r.describe();
    EXPECT_TRUE(
        e2e::has_runtime_line(r.task_stderr, r.task_pid(), " timer handler: client dead, exiting"))
        << r.describe();
    expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ClientDeathTest,
    ::testing::Values(DeathCase{"harness_no_heartbeat",
                                "harness",
                                false,
                                {"wait:no_heartbeat:120", "finish:0"},
                                "finished",
                                {"flag no_heartbeat 1", "wait no_heartbeat ok", "finish 0"},
                                " No heartbeat from client for 30 sec - exiting"},
                      DeathCase{"harness_client_gone",
                                "harness",
                                true,
                                {"wait:no_heartbeat:120", "finish:0"},
                                "finished",
                                {"flag no_heartbeat 1", "wait no_heartbeat ok", "finish 0"},
                                " ORVIK client no longer exists - exiting"},
                      DeathCase{"act_client_gone",
                                "act",
                                true,
                                {"sleep:60", "finish:7"},
                                "no_exit_file",
                                {},
                                " ORVIK client no longer exists - exiting"}),
    [](const ::testing::TestParamInfo<DeathCase>& i) { return std::string(i.param.name); });

// --- A second instance in the slot of a running one ---

// The pid holding a write lock on the file, 0 when none does.
int lock_holder(const std::string& path) {
    unique_fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

TEST(ClientRuntimeE2E, SecondInstanceInTheSlotWaitsThenExitsTemporarily) {
    Job job;
    e2e::ClientRun first(job, {}, task_args("harness", {"waitfile:go:150", "finish:0"}));
    ASSERT_TRUE(first.started());
    std::string log_path = job.slot_file("task_log.txt");
    ASSERT_TRUE(testutil::wait_until(
        [&] { return testutil::read_file(log_path).find("start pid=") != std::string::npos; }, 60));
    int holder = lock_holder(job.slot_file("orvik_lockfile"));
    EXPECT_GT(holder, 0);

    auto t0 = std::chrono::steady_clock::now();
    int status = e2e::run_task_directly(job.slot_dir(), {"finish:5"}, 120);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, 34.0);  // it gave the other instance 35 s to let go
    EXPECT_EQ(testutil::read_file(job.slot_file("orvik_temporary_exit")),
              "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n");
    // The loser must leave the winner's lock alone.
    EXPECT_EQ(lock_holder(job.slot_file("orvik_lockfile")), holder);
    EXPECT_EQ(access(job.slot_file("orvik_finish_called").c_str(), F_OK), -1);

    // Out of the way before the first instance ends, or its client would
    // take the second's file for the first's.
    unlink(job.slot_file("orvik_temporary_exit").c_str());
    testutil::write_file(job.slot_file("go"), "");
    ClientResult r = first.finish();
    EXPECT_EQ(r.report["outcome"].str(), "finished") << r.describe();
    EXPECT_EQ(r.report["exit_status"].num(), 0) << r.describe();
    for (const char* s : {"Can't acquire lockfile (", ") - waiting 35s\n", ") - exiting\n"})
        EXPECT_NE(r.task_stderr.find(s), std::string::npos) << s << "\n" << r.describe();
    int starts = 0;
    for (const std::string& l : r.log_lines())
        starts += l.compare(0, 10, "start pid=") == 0;
    EXPECT_EQ(starts, 1) << r.describe();
    expect_clean(r);
}

// --- Signals ---

struct SignalCase {
    const char* name;
    Strings steps;
    const char* outcome;
    int exit_status;
    Strings stderr_in_order;
    Strings log_in_order;
};

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_P(SignalTest, IsReported) {
    const SignalCase& c = GetParam();
    // The crash report demangles the stack's names with the C++ runtime,
    // which allocates inside the handler; the thread sanitizer would write
    // its warning about that into the very log under test.
    const char* old_opts = getenv("TSAN_OPTIONS");
    std::string saved = old_opts ? old_opts : "";
    if (kThreadSanitizer) setenv("TSAN_OPTIONS", (saved + " report_signal_unsafe=0").c_str(), 1);
    Job job;
    ClientResult r = run(job, "harness", {}, c.steps);
    if (kThreadSanitizer) {
        if (old_opts) {
            setenv("TSAN_OPTIONS", saved.c_str(), 1);
        } else {
            unsetenv("TSAN_OPTIONS");
        }
    }
    EXPECT_EQ(r.report["outcome"].str(), c.outcome) << r.describe();
    EXPECT_EQ(r.report["exit_status"].num(), c.exit_status) << r.describe();
    size_t from = 0;
    for (const std::string& s : c.stderr_in_order) {
        size_t at = r.task_stderr.find(s, from);
        ASSERT_NE(at, std::string::npos) << "missing (in order): " << s << "\n" << r.describe();
        from = at + s.size();
    }
    expect_log_in_order(r, c.log_in_order);
    expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, SignalTest,
    ::testing::Values(SignalCase{"segv",
                                 {"segv", "finish:0"},
                                 "no_exit_file",
                                 193,
                                 {"SIGSEGV: segmentation violation\n",
                                  "\nCrashed executable name: orvik-test-task\n",
                                  "built using ORVIK library version 7.7.0\n", "\nExiting...\n"},
                                 {"segv"}},
                      // SIGPIPE is reported and the task goes on.
                      SignalCase{"sigpipe",
                                 {"sigpipe", "finish:0"},
                                 "finished",
                                 0,
                                 {"SIGPIPE: write on a pipe with no reader\n"},
                                 {"sigpipe rc=-1 errno=EPIPE", "finish 0"}}),
    [](const ::testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

}  // namespace
