// End-to-end tests of what a task hands the client through the runtime:
// finish and temporary-exit files and the restarts they lead to, trickles,
// uploads, status messages and display addresses. The test task runs
// through the substitute client, whose report is checked. Every wait is for
// a condition with a generous deadline; none of these tests measures speed.
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_util.h"

namespace {

using e2e::ClientResult;
using e2e::expect_clean;
using e2e::expect_log_in_order;
using e2e::Job;
using e2e::run;
using e2e::Strings;
using e2e::task_args;
using e2e::wu_cpu_times;

// Test cases print as their names in failure messages.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

// --- Finish and temporary-exit files ---

struct ExitCase {
    const char* name;
    Strings steps;
    const char* outcome;
    int exit_status;
    bool finish;       // else one temporary exit
    int value;         // finish status or delay
    const char* text;  // message or reason; null: none
    bool notice;
};

class ExitFileTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitFileTest, ReachesTheClient) {
    const ExitCase& c = GetParam();
    Job job;
    ClientResult r = run(job, "harness", {"--restarts", "0"}, c.steps);
    const testutil::JsonValue& rep = r.report;
    EXPECT_EQ(rep["outcome"].str(), c.outcome) << r.describe();
    EXPECT_EQ(rep["exit_status"].num(), c.exit_status) << r.describe();
    EXPECT_EQ(rep["runs"].num(), 1) << r.describe();
    const testutil::JsonValue& v = c.finish ? rep["finish"] : rep["temporary_exits"][0];
    if (c.finish) {
        EXPECT_EQ(rep["temporary_exits"].size(), 0u) << r.describe();
    } else {
        EXPECT_TRUE(rep["finish"].is_null()) << r.describe();
        EXPECT_EQ(rep["temporary_exits"].size(), 1u) << r.describe();
    }
    EXPECT_EQ(v[c.finish ? "status" : "delay"].num(), c.value) << r.describe();
    if (c.text) {
        EXPECT_EQ(v[c.finish ? "message" : "reason"].str(), c.text) << r.describe();
    } else {
        EXPECT_TRUE(v[c.finish ? "message" : "reason"].is_null()) << r.describe();
    }
    EXPECT_TRUE(v["notice"].is_bool()) << r.describe();
    EXPECT_EQ(v["notice"].boolean(), c.notice) << r.describe();
    if (c.finish) {
        EXPECT_TRUE(e2e::has_runtime_line(r.task_stderr, r.task_pid(),
                                          " called orvik_finish(" + std::to_string(c.value) + ")"))
            << r.describe();
    }
    // The runtime's lock goes with the process.
    EXPECT_EQ(access(job.slot_file("orvik_lockfile").c_str(), F_OK), -1);
    expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ExitFileTest,
    ::testing::Values(
        ExitCase{"finish_plain", {"finish:0"}, "finished", 0, true, 0, nullptr, false},
        ExitCase{"finish_message_notice",
                 {"finish:3:all done:notice"},
                 "finished",
                 3,
                 true,
                 3,
                 "all done",
                 true},
        ExitCase{"finish_message_only",
                 {"finish:1:bad input"},
                 "finished",
                 1,
                 true,
                 1,
                 "bad input",
                 false},
        // The file keeps its line format: line feeds inside the message
        // become blanks, a trailing one goes, and "notice" stays on line 3.
        ExitCase{"finish_multiline_message",
                 {"finish:1:first line\\nsecond line\\n:notice"},
                 "finished",
                 1,
                 true,
                 1,
                 "first line second line",
                 true},
        ExitCase{"temp_exit_reason_notice",
                 {"temp_exit:5:try later:notice"},
                 "temporary_exit",
                 0,
                 false,
                 5,
                 "try later",
                 true},
        ExitCase{"temp_exit_reason_only",
                 {"temp_exit:60:no work"},
                 "temporary_exit",
                 0,
                 false,
                 60,
                 "no work",
                 false},
        ExitCase{"temp_exit_multiline_reason",
                 {"temp_exit:5:disk\\nfull\\n:notice"},
                 "temporary_exit",
                 0,
                 false,
                 5,
                 "disk full",
                 true},
        // No notice line without a reason.
        ExitCase{"temp_exit_notice_without_reason",
                 {"temp_exit:86400::notice"},
                 "temporary_exit",
                 0,
                 false,
                 86400,
                 nullptr,
                 false}),
    [](const ::testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

// --- Restarts after temporary exits ---

struct RestartCase {
    const char* name;
    Strings steps;
    const char* restarts;
    const char* outcome;
    size_t temporary_exits;
    Strings wu_cpu_times;  // as each run found it in its init data
};

class RestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartTest, RunsTheTaskAgain) {
    const RestartCase& c = GetParam();
    Job job;
    ClientResult r = run(job, "harness", {"--restarts", c.restarts, "--max-delay", "1"}, c.steps);
    EXPECT_EQ(r.report["outcome"].str(), c.outcome) << r.describe();
    EXPECT_EQ(r.report["runs"].num(), static_cast<double>(c.wu_cpu_times.size())) << r.describe();
    EXPECT_EQ(r.report["temporary_exits"].size(), c.temporary_exits) << r.describe();
    EXPECT_EQ(wu_cpu_times(r), c.wu_cpu_times) << r.describe();
    expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, RestartTest,
    ::testing::Values(
        // The second run starts from the CPU time of the last checkpoint
        // the first one reported.
        RestartCase{"restart_then_finish",
                    {"status:5:3.25:0.5", "once:temp_exit:1:again", "finish:0"},
                    "2",
                    "finished",
                    1,
                    {"0.000000", "3.250000"}},
        RestartCase{"restarts_run_out",
                    {"temp_exit:1:later"},
                    "1",
                    "temporary_exit",
                    2,
                    {"0.000000", "0.000000"}}),
    [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

// In act mode the timer thread reports the CPU time of the task's last
// checkpoint, and the restarted task starts its count from it.
TEST(ClientRuntimeE2E, ActModeRestartStartsFromTheCheckpointCpuTime) {
    Job job;
    ClientResult r =
        run(job, "act", {"--set", "checkpoint_period=1", "--restarts", "1", "--max-delay", "1"},
            {"once:busy:1", "once:checkpoint", "once:sleep:4", "once:temp_exit:1", "finish:0"});
    EXPECT_EQ(r.report["outcome"].str(), "finished") << r.describe();
    EXPECT_EQ(r.report["runs"].num(), 2) << r.describe();
    expect_log_in_order(r, {"busy done", "checkpoint 0", "temp_exit 1", "finish 0"});
    Strings wu = wu_cpu_times(r);
    ASSERT_EQ(wu.size(), 2u) << r.describe();
    EXPECT_EQ(wu[0], "0.000000");
    double second = atof(wu[1].c_str());
    EXPECT_GT(second, 0.0) << r.describe();
    // The second run made no checkpoint: its messages carry the first's.
    EXPECT_NEAR(r.report["last_status"]["checkpoint_cpu_time"].num(), second, 1e-5) << r.describe();
    EXPECT_GE(r.report["last_status"]["current_cpu_time"].num(), second) << r.describe();
    expect_clean(r);
}

// --- Trickle-up messages and uploads ---

TEST(ClientRuntimeE2E, TricklesAndUploadsMakeTheRoundTrip) {
    Job job;
    job.add_file("result.dat", "data\n");
    ClientResult r =
        run(job, "harness", {"--upload-status", "7"},
            {"trickle:progress:<a>1</a>", "trickle:second:two\\nlines", "upload:result.dat",
             "upload_status:result.dat", "upload_status:never.dat:1", "finish:0"});
    const testutil::JsonValue& t = r.report["trickles"];
    ASSERT_EQ(t.size(), 2u) << r.describe();
    EXPECT_EQ(t[0]["variety"].str(), "progress");
    EXPECT_EQ(t[0]["body"].str(), "<a>1</a>");
    EXPECT_EQ(t[1]["variety"].str(), "second");
    EXPECT_EQ(t[1]["body"].str(), "two\nlines");
    // Sent right behind the first, the second finds the first not yet
    // taken and is refused until the client has it.
    expect_log_in_order(
        r, {"trickle progress 0", "trickle second -204", "trickle second 0", "upload result.dat 0",
            "upload_status result.dat 7", "upload_status never.dat -161"});
    ASSERT_EQ(r.report["uploads"].size(), 1u) << r.describe();
    EXPECT_EQ(r.report["uploads"][0].str(), "result.dat");
    EXPECT_EQ(r.report["outcome"].str(), "finished") << r.describe();
    expect_clean(r);
}

// --- Status messages ---

struct StatusCase {
    const char* name;
    Strings client_opts;
    const char* step;
    const char* text;
    double other_pid, bytes_sent, bytes_received;
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, ArrivesWithTheExactText) {
    const StatusCase& c = GetParam();
    Job job;
    ClientResult r = run(job, "harness", c.client_opts, {c.step, "finish:0"});
    const testutil::JsonValue& s = r.report["last_status"];
    EXPECT_EQ(s["text"].str(), c.text) << r.describe();
    EXPECT_EQ(s["current_cpu_time"].num(), 1.5) << r.describe();
    EXPECT_EQ(s["checkpoint_cpu_time"].num(), 1.0) << r.describe();
    EXPECT_EQ(s["fraction_done"].num(), 0.25) << r.describe();
    EXPECT_EQ(s["other_pid"].num(), c.other_pid) << r.describe();
    EXPECT_EQ(s["bytes_sent"].num(), c.bytes_sent) << r.describe();
    EXPECT_EQ(s["bytes_received"].num(), c.bytes_received) << r.describe();
    EXPECT_TRUE(r.logged("status 0")) << r.describe();
    EXPECT_TRUE(r.logged_prefix("start pid=")) << r.describe();
    EXPECT_EQ(r.task_log.find("standalone=1"), std::string::npos) << r.describe();
    EXPECT_EQ(r.report["outcome"].str(), "finished") << r.describe();
    expect_clean(r);
}

const char kPlainStatus[] =
    "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
    "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
    "<fraction_done>2.500000e-01</fraction_done>\n";

INSTANTIATE_TEST_SUITE_P(
    E2E, StatusTest,
    ::testing::Values(
        StatusCase{"plain", {}, "status:1.5:1:0.25", kPlainStatus, 0, 0, 0},
        StatusCase{"with_pid_and_bytes",
                   {},
                   "status:1.5:1:0.25:4321:100:200",
                   "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
                   "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
                   "<fraction_done>2.500000e-01</fraction_done>\n"
                   "<other_pid>4321</other_pid>\n"
                   "<bytes_sent>100.000000</bytes_sent>\n"
                   "<bytes_received>200.000000</bytes_received>\n",
                   4321,
                   100,
                   200},
        StatusCase{"sysv_block", {"--shm", "sysv"}, "status:1.5:1:0.25", kPlainStatus, 0, 0, 0}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// With report_status on, the timer thread's own message carries the
// fraction scaled into the task's range: 0.5 + 0.5 * (0.9 - 0.5) = 0.7.
TEST(ClientRuntimeE2E, TimerThreadStatusScalesTheFraction) {
    Job job;
    // A few seconds of once-a-second messages; the task then ends without
    // the finish call, whose last message would carry the fraction 1.
    ClientResult r =
        run(job, "act", {"--set", "fraction_done_start=0.5", "--set", "fraction_done_end=0.9"},
            {"fraction:0.5", "sleep:5", "exit:0"});
    const testutil::JsonValue& s = r.report["last_status"];
    const std::string text = s["text"].str();
    EXPECT_NEAR(s["fraction_done"].num(), 0.7, 1e-9) << r.describe();
    EXPECT_EQ(text.compare(0, 18, "<current_cpu_time>"), 0) << r.describe();
    EXPECT_NE(text.find("</current_cpu_time>\n<checkpoint_cpu_time>"), std::string::npos)
        << r.describe();
    EXPECT_NE(text.find("</checkpoint_cpu_time>\n<fraction_done>7.000000e-01</fraction_done>\n"),
              std::string::npos)
        << r.describe();
    EXPECT_GE(r.report["status_messages"].num(), 1) << r.describe();
    expect_clean(r);
}

// --- Web graphics and remote desktop ---

TEST(ClientRuntimeE2E, DisplayAddressesReachTheClient) {
    Job job;
    e2e::ClientRun client(job, {},
                          task_args("harness", {"url:http://localhost:8080/gfx",
                                                "rdp:localhost:3390", "waitfile:go", "finish:0"}));
    ASSERT_TRUE(client.started());
    // The timer thread sends one address per free channel; the task waits
    // until the client has shown both.
    bool url = client.wait_stdout("http://localhost:8080/gfx");
    bool rdp = client.wait_stdout("localhost:3390</remote_desktop_addr>");
    testutil::write_file(job.slot_file("go"), "");
    ClientResult r = client.finish();
    EXPECT_TRUE(url && rdp) << r.describe();
    EXPECT_EQ(r.report["display"]["web_graphics_url"].str(), "http://localhost:8080/gfx")
        << r.describe();
    EXPECT_EQ(r.report["display"]["remote_desktop_addr"].str(), "localhost:3390") << r.describe();
    EXPECT_EQ(r.report["outcome"].str(), "finished") << r.describe();
    expect_clean(r);
}

}  // namespace
