// drennik under faults from outside: a hypervisor whose commands fail now
// and then with the transient errors (a locked session, an unreachable
// service), and a client that is lost, by its heartbeats stopping or by its
// process dying.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::job_xml;
using drennik_e2e::monotonic_seconds;
using drennik_e2e::Strings;
using drennik_e2e::World;

// The command runner's tries of one command: the first and five retries.
constexpr int kMaxTries = 6;

// One command as vbox_trace.txt records it.
struct Traced {
    std::string command;
    int exit_code = 0;
};

std::vector<Traced> read_trace(const std::string& path) {
    std::vector<Traced> out;
    std::istringstream in(testutil::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 9, "Command: ") == 0) {
            out.push_back({line.substr(9), 0});
        } else if (line.compare(0, 11, "Exit Code: ") == 0 && !out.empty()) {
            out.back().exit_code = atoi(line.c_str() + 11);
        }
    }
    return out;
}

// The longest run of tries of one command: the same text again right after
// it failed. A run that ends with a failure counts the same.
int most_tries(const std::vector<Traced>& trace, std::string* which) {
    int best = 0;
    for (size_t i = 0; i < trace.size();) {
        size_t j = i + 1;
        while (j < trace.size() && trace[j].command == trace[i].command &&
               trace[j - 1].exit_code != 0)
            ++j;
        if (static_cast<int>(j - i) > best) {
            best = static_cast<int>(j - i);
            if (which) *which = trace[i].command;
        }
        i = j;
    }
    return best;
}

int failures(const std::vector<Traced>& trace) {
    int n = 0;
    for (const Traced& t : trace)
        n += t.exit_code != 0;
    return n;
}

double event_time(const e2e::ClientResult& r, const std::string& prefix) {
    const testutil::JsonValue& ev = r.report["events"];
    for (size_t i = 0; i < ev.size(); ++i)
        if (ev[i]["what"].str().compare(0, prefix.size(), prefix) == 0) return ev[i]["t"].num();
    return -1;
}

// 5 % of all commands fail with a transient code: the job still completes,
// through a quit with its snapshot and saved state and the restore of the
// next run, and no command is tried more often than the runner allows.
TEST(Reliability, FlakyHypervisorStillCompletesTheJobWithinTheRetries) {
    World w;
    w.job_description(
        job_xml("  <job_duration>35</job_duration>\n  <enable_vm_savestate_usage/>\n"));
    // Some CPU time first: only a job with CPU time in its checkpoint
    // restores the snapshot (and drennik reads the CPU time every tenth
    // pass, so the quit comes well after the tenth).
    w.guest("boot 1\ncompute 2\nsleep 100000\n");
    w.sim_conf("fault \"*\" always flaky 5\n");
    ClientResult r = w.run({"--restarts", "2", "--at", "25:quit"});
    w.sim_conf("");
    Strings replay = w.replay();
    std::vector<Traced> trace = read_trace(w.slot_file("vbox_trace.txt"));
    std::string which;
    int tries = most_tries(trace, &which);
    int failed = failures(trace);
    std::string info = describe(r, replay);

    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    EXPECT_EQ(r.report["runs"].num(), 2) << info;
    EXPECT_GE(drennik_e2e::index_containing(replay, "restorecurrent"), 0) << info;
    EXPECT_LE(tries, kMaxTries) << which << "\n" << info;
    EXPECT_EQ(w.vbm({"list", "vms"}), "") << info;
    e2e::expect_clean(r);
    // How much the faults had to do (the stand-in draws them at random).
    std::cout << "[ flaky    ] " << trace.size() << " traced commands, " << failed
              << " failed tries, at most " << tries << " tries of one command (" << which << ")\n";
}

// Heartbeats stop and the init data names no client process: after 30 s
// without one the runtime declares the client dead, and drennik quits with
// its temporary exit.
TEST(Reliability, LostHeartbeatsEndTheTaskWithItsTemporaryExit) {
    World w;
    w.job_description(job_xml());
    w.guest("boot 1\nsleep 100000\n");
    ClientResult r = w.run({"--no-client-pid", "--at", "3:stop_heartbeat"});
    std::string info = describe(r, w.replay());

    EXPECT_EQ(r.report["outcome"].str(), "temporary_exit") << info;
    ASSERT_EQ(r.report["temporary_exits"].size(), 1u) << info;
    EXPECT_TRUE(
        drennik_e2e::has_message_containing(r, " No heartbeat from client for 30 sec - exiting"))
        << info;
    double stopped = event_time(r, "stop heartbeat");
    double ended = event_time(r, "exit run 1 ");
    ASSERT_GE(stopped, 0) << info;
    ASSERT_GE(ended, 0) << info;
    // Not before the 30 s are up (the last heartbeat came about a second
    // before they stopped, earlier from a client that lagged). Not much
    // after them either: the runtime looks once a second, and drennik then
    // powers the VM off and leaves; the grace covers that on a loaded
    // machine, but not a give-up count that had grown by half.
    EXPECT_GE(ended - stopped, 28) << info;
    EXPECT_LE(ended - stopped, 30 + 10) << info;
    std::cout << "[ lost     ] temporary exit " << ended - stopped
              << " s after the heartbeats stopped\n";
    EXPECT_EQ(w.vbm({"list", "runningvms"}), "") << info;
    e2e::expect_clean(r);
}

// The client's process dies (its pid is in the init data): the runtime
// notices on its next ten-second check, and drennik quits with its
// temporary exit, which the next client will find in the slot.
TEST(Reliability, DeadClientProcessEndsTheTaskWithItsTemporaryExit) {
    World w;
    w.job_description(job_xml());
    w.guest("boot 1\nsleep 100000\n");
    e2e::ClientRun run(w.job(), w.setup(), w.client_opts({}), {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(w.wait_in_loop());
    const int pid = w.first_task_pid();
    ASSERT_GT(pid, 0);
    // The client is the task's parent.
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    int client = atoi(stat.c_str() + stat.rfind(')') + 4);
    ASSERT_GT(client, 1) << stat;
    ASSERT_EQ(kill(client, SIGKILL), 0);
    double killed_at = monotonic_seconds();
    // Reaped at once, as its parent on a host would: a zombie would still
    // answer drennik's test for its existence.
    ClientResult killed = run.finish();

    // drennik, now an orphan, ends by itself (gone, or a zombie of its new
    // parent).
    auto ended = [&] {
        std::string s = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t p = s.rfind(')');
        return s.empty() || (p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z');
    };
    bool gone = testutil::wait_until(ended, 10 + 60);
    double took = monotonic_seconds() - killed_at;
    if (!gone) kill(pid, SIGKILL);
    killed.task_stderr = testutil::read_file(w.slot_file("stderr.txt"));
    const ClientResult& r = killed;
    std::string info = describe(r, w.replay());
    ASSERT_TRUE(gone) << info;
    EXPECT_LE(took, 10 + 30) << info;
    EXPECT_TRUE(drennik_e2e::has_message_containing(r, " ORVIK client no longer exists - exiting"))
        << info;
    std::string temporary = testutil::read_file(w.slot_file("orvik_temporary_exit"));
    EXPECT_NE(temporary, "") << info;
    EXPECT_EQ(w.vbm({"list", "runningvms"}), "") << info;
    std::cout << "[ lost     ] drennik ended " << took << " s after its client was killed\n";
}

}  // namespace
