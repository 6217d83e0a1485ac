// A client that is lost while drennik waits for a VBoxManage command without
// a deadline: the stand-in's startvm hangs, and the client dies (its process
// is named in the init data) or stops sending heartbeats (it is not). The
// task must not wait for the command: it ends it and leaves with its
// temporary exit within the runtime's bound, and says so once.
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::job_xml;
using drennik_e2e::monotonic_seconds;
using drennik_e2e::World;

std::string proc_stat(int pid) {
    return testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
}

// Gone, or a zombie that its new parent has yet to reap: either way it has
// ended.
bool ended(int pid) {
    std::string s = proc_stat(pid);
    size_t p = s.rfind(')');
    return s.empty() || (p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z');
}

int parent_of(int pid) {
    std::string s = proc_stat(pid);
    size_t p = s.rfind(')');
    return p == std::string::npos || p + 4 >= s.size() ? 0 : atoi(s.c_str() + p + 4);
}

// A child of `parent` whose command line holds `word` as one argument; 0
// when there is none.
int child_running(int parent, const std::string& word) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0 || parent_of(pid) != parent) continue;
        std::string cmdline = testutil::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find(std::string(1, '\0') + word + std::string(1, '\0')) != std::string::npos) {
            found = pid;
            break;
        }
    }
    closedir(d);
    return found;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

struct LostClientCase {
    const char* name;
    bool client_pid;    // the init data names the client's process
    int signal;         // sent to the client once startvm hangs
    const char* line;   // what the runtime logs when it gives the client up
    double promised;    // seconds the runtime takes to notice
};

class LostClientDuringHungStart : public ::testing::TestWithParam<LostClientCase> {};

TEST_P(LostClientDuringHungStart, EndsTheCommandAndLeavesWithItsTemporaryExit) {
    const LostClientCase& c = GetParam();
    World w;
    w.job_description(job_xml());
    w.guest("boot 1\nsleep 100000\n");
    w.sim_conf("fault \"startvm *\" 1 hang 600\n");
    e2e::Strings opts;
    if (!c.client_pid) opts.push_back("--no-client-pid");
    e2e::ClientRun run(w.job(), w.setup(), w.client_opts(opts), {});
    ASSERT_TRUE(run.started());

    int task = 0, tool = 0;
    ASSERT_TRUE(testutil::wait_until(
        [&] {
            if (!task) task = w.first_task_pid();
            if (task) tool = child_running(task, "startvm");
            return tool != 0;
        },
        90))
        << "no hanging startvm; task " << task;
    int client = parent_of(task);
    ASSERT_GT(client, 1);
    ASSERT_EQ(kill(client, c.signal), 0);
    double lost_at = monotonic_seconds();
    ClientResult r;
    // A killed client is reaped at once, as its parent on a host would: a
    // zombie would still pass drennik's test for its existence.
    if (c.signal == SIGKILL) r = run.finish();

    bool task_ended = testutil::wait_until([&] { return ended(task); }, c.promised + 60);
    double took = monotonic_seconds() - lost_at;
    bool tool_ended = testutil::wait_until([&] { return ended(tool); }, 5);
    if (!task_ended) kill(task, SIGKILL);
    if (!tool_ended) kill(tool, SIGKILL);
    // Read before a stopped client runs on and takes it.
    std::string temporary = testutil::read_file(w.slot_file("orvik_temporary_exit"));
    if (c.signal == SIGSTOP) {
        kill(client, SIGCONT);
        r = run.finish();
    }
    r.task_stderr = testutil::read_file(w.slot_file("stderr.txt"));
    std::string info = describe(r, w.replay());

    ASSERT_TRUE(task_ended) << info;
    // What the runtime promises, and a grace for the way out.
    EXPECT_LT(took, c.promised + 10) << info;
    EXPECT_TRUE(tool_ended) << "VBoxManage " << tool << " still runs\n" << info;
    EXPECT_NE(temporary, "") << info;
    EXPECT_EQ(occurrences(r.task_stderr, c.line), 1u) << info;
    EXPECT_EQ(occurrences(r.task_stderr, " timer handler: client dead, exiting"), 1u) << info;
    EXPECT_TRUE(drennik_e2e::has_message(
        r, "NOTE: ORVIK client is gone: ending the VBoxManage command in progress."))
        << info;
    EXPECT_EQ(w.vbm({"list", "runningvms"}), "") << info;
    std::cout << "[ lost     ] drennik ended " << took << " s after its client was lost\n";
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, LostClientDuringHungStart,
    ::testing::Values(
        LostClientCase{"client_killed", true, SIGKILL, " ORVIK client no longer exists - exiting",
                       10},
        LostClientCase{"heartbeats_stop", false, SIGSTOP,
                       " No heartbeat from client for 30 sec - exiting", 31}),
    [](const ::testing::TestParamInfo<LostClientCase>& i) { return std::string(i.param.name); });

}  // namespace
