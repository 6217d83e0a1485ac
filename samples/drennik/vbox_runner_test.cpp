// The command runner against the VirtualBox stand-in (faults from sim.conf)
// and, where the stand-in cannot produce a case, against a small fake
// VBoxManage put first on PATH.
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "gtest/gtest.h"
#include "testutil.h"
#include "tool_spawn.h"
#include "util.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

namespace {

// Command deadlines are a real child's real time, never the controller's clock.
using Monotonic = std::chrono::steady_clock;

const char kLockedNote[] =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ORVIK cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char kUnreachableNote[] =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

// The captured log with the line prefix of its first line taken off: the
// runner's report is one message over many lines.
std::string first_message(const std::string& log) {
    size_t p = log.find("): ");
    return p == std::string::npos ? log : log.substr(p + 3);
}

// Alive and not a zombie: a process ended by the runner may linger as a
// zombie of whoever adopted it, which is as gone as it gets.
bool running(int pid) {
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    size_t p = stat.rfind(") ");
    return p == std::string::npos || (stat[p + 2] != 'Z' && stat[p + 2] != 'X');
}

std::vector<int> read_pids(const std::string& path) {
    std::vector<int> pids;
    std::string text = testutil::read_file(path);
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) pids.push_back(std::atoi(text.substr(pos, end - pos).c_str()));
        pos = end + 1;
    }
    return pids;
}

// Every entry under `dir` with exactly this name.
void find_named(const std::string& dir, const std::string& name, std::vector<std::string>& found) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string path = dir + "/" + n;
        if (n == name) found.push_back(path);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) find_named(path, name, found);
    }
    closedir(d);
}

// Puts `dir` in front of PATH (or makes it the whole PATH) for the life of
// the object.
class ScopedPath {
  public:
    ScopedPath(const std::string& dir, bool alone) {
        const char* p = getenv("PATH");
        old_ = p ? p : "";
        std::string path = alone || old_.empty() ? dir : dir + ":" + old_;
        setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    std::string old_;
};

// A VBoxManage that runs `body` as a shell script: the fake itself is a
// test device, the runner still starts it without a shell of its own.
class FakeTool {
  public:
    explicit FakeTool(const std::string& body) {
        std::string path = dir_.file("VBoxManage");
        testutil::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        path_.reset(new ScopedPath(dir_.path(), false));
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    testutil::TempDir dir_;
    std::unique_ptr<ScopedPath> path_;
};

// Runs `fn` in a child process in which the system refuses descriptors for
// a process's exit, as some sandboxes do, and returns what `fn` returned
// ("" when the refusal could not be set up).
std::string without_exit_descriptors(const std::function<std::string()>& fn) {
    testutil::TempDir dir;
    const std::string result = dir.file("result");
    pid_t pid = fork();
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0 ||
            syscall(SYS_pidfd_open, getpid(), 0) >= 0 || errno != ENOSYS) {
            _exit(1);
        }
        testutil::write_file(result, fn());
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "";
    }
    return testutil::read_file(result);
}

class RunnerTest : public ::testing::Test {
  protected:
    // The runner's pauses are made on the test's clock: free, and on record.
    void SetUp() override { vm.clock = &clock; }

    // One execution without retries, the way vbm_popen makes it.
    int raw(const std::string& args, std::string& output, unsigned int timeout = 45) {
        return vm.vbm_popen_raw(VBM_COMMAND(args), output, timeout);
    }

    backendtest::TaskWorld world;
    FakeClock clock;
    vboxmanage::VBOX_VM vm;
};

// The words arrive as the callers quoted them, and nothing in them is
// interpreted.
TEST_F(RunnerTest, SplitsTheLineIntoWordsWithoutAShell) {
    FakeTool fake("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
    struct Case {
        const char* args;
        const char* words;
    } cases[] = {
        {"showvminfo \"my vm\" --machinereadable ",
         "[-q]\n[showvminfo]\n[my vm]\n[--machinereadable]\n"},
        {"modifyvm \"x\" --description \"\" ", "[-q]\n[modifyvm]\n[x]\n[--description]\n[]\n"},
        {"a  \"b c\"d\te ", "[-q]\n[a]\n[b cd]\n[e]\n"},
        {"\"$(touch pwned) `touch pwned` ; x\" ", "[-q]\n[$(touch pwned) `touch pwned` ; x]\n"},
        {"a;touch pwned $(touch pwned) ", "[-q]\n[a;touch]\n[pwned]\n[$(touch]\n[pwned)]\n"},
        {"\"unterminated 'x' ", "[-q]\n[unterminated 'x' ]\n"},
        // Inside quotes a backslash escapes " \\ $ and ` (and nothing else).
        {"\"a\\\"b\\\\c\\$d\\`e\\nf\" ", "[-q]\n[a\"b\\c$d`e\\nf]\n"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(0, raw(c.args, output)) << c.args;
        EXPECT_EQ(c.words, output) << c.args;
    }
    // Whatever a value holds, vbm_quote makes it exactly one argument.
    for (const std::string& value :
         {std::string("x\" --memory \"4"), std::string("back\\slash\\"), std::string("$(id) `id`"),
          std::string("\"\""), std::string("")}) {
        std::string output;
        EXPECT_EQ(0, raw("a " + vbm_quote(value) + " b ", output)) << value;
        EXPECT_EQ("[-q]\n[a]\n[" + value + "]\n[b]\n", output) << value;
    }
    std::vector<std::string> pwned;
    find_named(world.slot(), "pwned", pwned);
    EXPECT_TRUE(pwned.empty());
}

TEST_F(RunnerTest, StatusComesFromTheFirstCodeInTheText) {
    FakeTool fake("cat \"$(dirname \"$0\")/out.txt\"\n");
    struct Case {
        const char* text;
        int status;
    } cases[] = {
        {"", 0},
        {"VBoxManage: error: failed without a code\n", 0},
        {"error (0x80bb0007) then (0x80004005)\n", static_cast<int>(0x80BB0007u)},
        {"Details: code E_FAIL (0x80004005), component\n", static_cast<int>(0x80004005u)},
        // The service's disappearance wins over whatever code came first.
        {"code (0x80004005)\nVBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n",
         RPC_S_SERVER_UNAVAILABLE_CODE},
        {"RPC_S_SERVER_UNAVAILABLE and nothing else", RPC_S_SERVER_UNAVAILABLE_CODE},
        // Without its closing parenthesis the code is read to the end.
        {"truncated (0x80bb0009", static_cast<int>(0x80BB0009u)},
        {"(0x1f", 0x1f},
    };
    for (const Case& c : cases) {
        testutil::write_file(fake.file("out.txt"), c.text);
        std::string output = "left over from before";
        EXPECT_EQ(c.status, raw("x ", output)) << c.text;
        EXPECT_EQ(c.text, output);
    }
}

// The retry policy, the notes and the report, with the stand-in's faults
// on "list vms" (which succeeds without them).
TEST_F(RunnerTest, RetriesPausesNotesAndReport) {
    const int kLocked = VBOX_E_INVALID_OBJECT_STATE_CODE;
    const int kFail = static_cast<int>(0x80004005u);
    struct Case {
        const char* name;
        const char* conf;
        bool report, retry_any;
        int status;
        std::vector<double> pauses;
        std::string notes;  // "" = no notes appended
    } cases[] = {
        {"locked",
         "fault \"list vms\" always locked\n",
         true,
         false,
         kLocked,
         {1, 2, 4, 8, 16},
         kLockedNote},
        {"locked, unreported",
         "fault \"list vms\" always locked\n",
         false,
         false,
         kLocked,
         {1, 2, 4, 8, 16},
         ""},
        {"unreachable",
         "fault \"list vms\" always unreachable\n",
         true,
         false,
         CO_E_SERVER_EXEC_FAILURE_CODE,
         {1, 2, 4, 8, 16},
         kUnreachableNote},
        {"ordinary failure",
         "fault \"list vms\" always code 80004005\n",
         true,
         false,
         kFail,
         {},
         ""},
        {"ordinary failure, retry any",
         "fault \"list vms\" always code 80004005\n",
         true,
         true,
         kFail,
         {1, 1, 1, 1, 1},
         ""},
        {"unreachable then locked then failure",
         "fault \"list vms\" 1 unreachable\nfault \"list vms\" 1 locked\n"
         "fault \"list vms\" always code 80004005\n",
         true,
         false,
         kFail,
         {1, 2},
         std::string(kUnreachableNote) + kLockedNote},
        {"locked twice then success", "fault \"list vms\" 2 locked\n", true, false, 0, {1, 2}, ""},
        // The interval grows only after an attempt with a transient code.
        {"failures then locked, retry any",
         "fault \"list vms\" 2 code 80004005\nfault \"list vms\" always locked\n",
         true,
         true,
         kLocked,
         {1, 1, 2, 4, 8},
         kLockedNote},
        {"locked then failures, retry any",
         "fault \"list vms\" 1 locked\nfault \"list vms\" always code 80004005\n",
         true,
         true,
         kFail,
         {1, 1, 1, 1, 1},
         kLockedNote},
        {"rpc",
         "fault \"list vms\" always rpc\n",
         true,
         false,
         RPC_S_SERVER_UNAVAILABLE_CODE,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir slot;
        testutil::ScopedChdir cd(slot.path());
        world.sim_conf(c.conf);
        clock.clear_sleeps();

        const VBM_COMMAND command("list vms ");
        std::string output;
        int status = 0;
        std::string log = testutil::capture_stderr([&] {
            status = vm.vbm_popen(command, output, "probe", c.report, c.retry_any, 45, true);
        });
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.pauses, clock.sleeps());
        EXPECT_EQ("VBoxManage -q list vms ", command.line());

        // One execution per pause, plus the first.
        std::vector<std::string> replay(c.pauses.size() + 1, "VBoxManage -q list vms ");
        EXPECT_EQ(replay, testutil::log_messages(testutil::read_file("vbox_replay.txt")));

        if (c.status == 0 || !c.report) {
            EXPECT_EQ("", log);
            EXPECT_EQ(0u, count_of(output, "Notes:"));
            continue;
        }
        EXPECT_EQ(1u, count_of(log, "Error in "));
        char head[128];
        snprintf(head, sizeof(head), "Error in probe for VM: %d\nCommand:\n", c.status);
        EXPECT_EQ(std::string(head) + command.line() + "\nOutput:\n" + output + "\n",
                  first_message(log));
        if (c.notes.empty()) {
            EXPECT_EQ(0u, count_of(output, "Notes:"));
        } else {
            const std::string tail = "\nNotes:\n\n" + c.notes;
            ASSERT_GE(output.size(), tail.size());
            EXPECT_EQ(tail, output.substr(output.size() - tail.size()));
            EXPECT_EQ(1u, count_of(output, "Notes:"));
            EXPECT_NE(std::string::npos, output.find("(0x"));
        }
    }
}

TEST_F(RunnerTest, TraceAndReplayOfTracedExecutionsOnly) {
    const VBM_COMMAND command("list vms ");
    std::string output;
    ASSERT_EQ(0, vm.vbm_popen(command, output, "probe", true, false, 45, false));
    EXPECT_EQ("", testutil::read_file("vbox_replay.txt"));
    EXPECT_EQ("", testutil::read_file("vbox_trace.txt"));

    world.sim_conf("fault \"list hostinfo\" 1 code 80004005\n");
    const VBM_COMMAND traced("list hostinfo ");
    testutil::capture_stderr(
        [&] { EXPECT_NE(0, vm.vbm_popen(traced, output, "probe", false, false, 45, true)); });
    EXPECT_EQ("VBoxManage -q list hostinfo \n", testutil::read_file("vbox_replay.txt"));
    std::regex record("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + std::to_string(getpid()) +
                      "\\): \nCommand: VBoxManage -q list hostinfo \nExit Code: -2147467259\n"
                      "Output:\n([\\s\\S]*)\n");
    std::smatch m;
    std::string trace = testutil::read_file("vbox_trace.txt");
    ASSERT_TRUE(std::regex_match(trace, m, record)) << trace;
    EXPECT_EQ(output, m[1].str());
}

TEST_F(RunnerTest, TimeoutEndsTheToolAndItsGroup) {
    // The stand-in itself hanging.
    world.sim_conf("fault \"list vms\" 1 hang 600\n");
    const VBM_COMMAND command("list vms ");
    std::string output;
    int status = 0;
    Monotonic::time_point start = Monotonic::now();
    std::string log = testutil::capture_stderr(
        [&] { status = vm.vbm_popen(command, output, "probe", true, false, 2, false); });
    double took = std::chrono::duration<double>(Monotonic::now() - start).count();
    EXPECT_EQ(ERR_TIMEOUT, status);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 2 + 30.0);
    EXPECT_EQ("Error in probe for VM: -182", testutil::log_messages(log).at(0));
    EXPECT_TRUE(clock.sleeps().empty());
    // The stand-in logs each command with its process id.
    std::string svc = testutil::read_file(world.home() + "/VBoxSVC.log");
    size_t at = svc.rfind(": VBoxManage: list vms");
    ASSERT_NE(std::string::npos, at) << svc;
    int tool = std::atoi(svc.substr(svc.rfind(' ', at - 1) + 1).c_str());
    ASSERT_GT(tool, 0);
    EXPECT_TRUE(testutil::wait_until([&] { return !running(tool); })) << tool;

    // A tool that started a helper of its own, and one that closed its
    // streams but runs on.
    for (const char* body : {"echo $$ > \"$(dirname \"$0\")/pids\"\n"
                             "sleep 600 & echo $! >> \"$(dirname \"$0\")/pids\"\nwait\n",
                             "echo $$ > \"$(dirname \"$0\")/pids\"\n"
                             "exec >/dev/null 2>&1\nsleep 600\n"}) {
        SCOPED_TRACE(body);
        FakeTool fake(body);
        start = Monotonic::now();
        EXPECT_EQ(ERR_TIMEOUT, raw("x ", output, 2));
        took = std::chrono::duration<double>(Monotonic::now() - start).count();
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 2 + 30.0);
        std::vector<int> pids = read_pids(fake.file("pids"));
        ASSERT_FALSE(pids.empty());
        for (int pid : pids) {
            EXPECT_TRUE(testutil::wait_until([&] { return !running(pid); })) << pid;
            if (running(pid)) kill(pid, SIGKILL);
        }
    }
}

// The cancel check ends a command that has no deadline, with its group, and
// the command is not tried again whatever the caller allowed.
Monotonic::time_point g_cancel_at;
bool cancel_when_due() {
    return Monotonic::now() >= g_cancel_at;
}
std::string g_cancel_flag;
bool cancel_when_flagged() {
    struct stat st;
    return stat(g_cancel_flag.c_str(), &st) == 0;
}

TEST_F(RunnerTest, CancelCheckEndsACommandWithoutDeadline) {
    // A tool that hangs, with a helper of its own.
    FakeTool fake(
        "echo $$ > \"$(dirname \"$0\")/pids\"\n"
        "sleep 600 & echo $! >> \"$(dirname \"$0\")/pids\"\nwait\n");
    struct Restore {
        ~Restore() { vbm_cancel_check = nullptr; }
    } restore;
    vbm_cancel_check = cancel_when_due;
    const VBM_COMMAND command("startvm vm ");
    std::string output;
    int status = 0;
    g_cancel_at = Monotonic::now() + std::chrono::seconds(1);
    Monotonic::time_point start = Monotonic::now();
    std::string log = testutil::capture_stderr(
        [&] { status = vm.vbm_popen(command, output, "start VM", true, true, 0, false); });
    double took = std::chrono::duration<double>(Monotonic::now() - start).count();
    EXPECT_EQ(ERR_ABORTED_ON_EXIT, status);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1 + 30.0);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ("Error in start VM for VM: -232", testutil::log_messages(log).at(0));
    std::vector<int> pids = read_pids(fake.file("pids"));
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids) {
        EXPECT_TRUE(testutil::wait_until([&] { return !running(pid); })) << pid;
        if (running(pid)) kill(pid, SIGKILL);
    }

    // A check that does not fire changes nothing.
    g_cancel_at = Monotonic::now() + std::chrono::hours(1);
    FakeTool quick("echo 'done (0x80bb0009)'\n");
    EXPECT_EQ(static_cast<int>(0x80BB0009u), raw("x ", output, 0));
    EXPECT_EQ("done (0x80bb0009)\n", output);

    // What the tool printed before the cancel is kept for the report.
    FakeTool printed(
        "echo $$ > \"$(dirname \"$0\")/pids\"\necho 'started (0x80bb0009)'\n"
        "touch \"$(dirname \"$0\")/printed\"\nsleep 600\n");
    g_cancel_flag = printed.file("printed");
    vbm_cancel_check = cancel_when_flagged;
    EXPECT_EQ(ERR_ABORTED_ON_EXIT, raw("x ", output, 0));
    EXPECT_EQ("started (0x80bb0009)\n", output);
    pids = read_pids(printed.file("pids"));
    ASSERT_EQ(1u, pids.size());
    EXPECT_TRUE(testutil::wait_until([&] { return !running(pids[0]); })) << pids[0];
    if (running(pids[0])) kill(pids[0], SIGKILL);
}

// A process the tool leaves behind holding the pipe must not keep the
// runner reading for ever: the tool's own exit and text decide.
TEST_F(RunnerTest, LeftoverProcessHoldingThePipeDoesNotStall) {
    FakeTool fake(
        "sleep 600 & echo $! > \"$(dirname \"$0\")/pids\"\n"
        "echo 'done (0x80bb0009)'\n");
    for (unsigned int timeout : {3u, 0u}) {
        SCOPED_TRACE(timeout);
        std::string output;
        Monotonic::time_point start = Monotonic::now();
        EXPECT_EQ(static_cast<int>(0x80BB0009u), raw("x ", output, timeout));
        double took = std::chrono::duration<double>(Monotonic::now() - start).count();
        EXPECT_EQ("done (0x80bb0009)\n", output);
        EXPECT_LT(took, 3 + 30.0);
        for (int pid : read_pids(fake.file("pids")))
            kill(pid, SIGKILL);
    }
}

// However the tool prints its answer, all of it arrives, with or without a
// descriptor for the tool's exit: more than the pipe holds, a little at a
// time over many of the runner's steps, on both streams, or before the tool
// closes its streams and exits a while later.
TEST_F(RunnerTest, AnswersArriveWholeHoweverPrinted) {
    const std::string done = "done (0x80bb0009)\n";
    struct Case {
        const char* name;
        std::string body;
        std::string output;
    } cases[] = {
        {"more than the pipe holds",
         "head -c 300000 /dev/zero | tr '\\0' x\necho\necho 'done (0x80bb0009)'\n",
         std::string(300000, 'x') + "\n" + done},
        {"a little at a time",
         "for p in 0 10 20; do printf '%s%%...' $p; sleep 0.15; done\necho 'done (0x80bb0009)'\n",
         "0%...10%...20%..." + done},
        {"both streams", "echo out\necho 'done (0x80bb0009)' >&2\n", "out\n" + done},
        {"streams closed before the exit",
         "echo 'done (0x80bb0009)'\nexec >/dev/null 2>&1\nsleep 0.3\n", done},
    };
    auto run_all = [&] {
        std::string report;
        for (const Case& c : cases) {
            FakeTool fake(c.body);
            for (unsigned int timeout : {45u, 0u}) {
                std::string output;
                int status = raw("x ", output, timeout);
                report += std::string(c.name) + " " + std::to_string(timeout) + ": " +
                          std::to_string(status) +
                          (output == c.output ? " whole\n"
                                              : " got " + std::to_string(output.size()) + "\n");
            }
        }
        return report;
    };
    std::string expected;
    for (const Case& c : cases) {
        for (const char* timeout : {"45", "0"}) {
            expected += std::string(c.name) + " " + timeout + ": " +
                        std::to_string(static_cast<int>(0x80BB0009u)) + " whole\n";
        }
    }
    EXPECT_EQ(expected, run_all());
    EXPECT_EQ(expected, without_exit_descriptors(run_all));
}

// Without a descriptor for the tool's exit, a process left behind holding
// the pipe and a tool that runs on after closing its streams are still
// seen to: the command ends by the tool's exit or by its deadline.
TEST_F(RunnerTest, WithoutExitDescriptorsDeadlinesAndLeftoversStillHold) {
    FakeTool leftover(
        "sleep 600 & echo $! > \"$(dirname \"$0\")/pids\"\n"
        "echo 'done (0x80bb0009)'\n");
    std::string report = without_exit_descriptors([&] {
        std::string output;
        Monotonic::time_point start = Monotonic::now();
        int status = raw("x ", output, 3);
        double took = std::chrono::duration<double>(Monotonic::now() - start).count();
        return std::to_string(status) + " " + output + (took < 3 + 30.0 ? "in time\n" : "late\n");
    });
    for (int pid : read_pids(leftover.file("pids")))
        kill(pid, SIGKILL);
    EXPECT_EQ(std::to_string(static_cast<int>(0x80BB0009u)) + " done (0x80bb0009)\nin time\n",
              report);

    FakeTool runs_on(
        "echo $$ > \"$(dirname \"$0\")/pids\"\necho started\n"
        "exec >/dev/null 2>&1\nsleep 600\n");
    report = without_exit_descriptors([&] {
        std::string output;
        int status = raw("x ", output, 2);
        return std::to_string(status) + " " + output;
    });
    EXPECT_EQ(std::to_string(ERR_TIMEOUT) + " started\n", report);
    std::vector<int> pids = read_pids(runs_on.file("pids"));
    ASSERT_EQ(1u, pids.size());
    EXPECT_TRUE(testutil::wait_until([&] { return !running(pids[0]); })) << pids[0];
    if (running(pids[0])) kill(pids[0], SIGKILL);
}

void do_nothing(int) {}

// The tool starts as its own process group's leader, with nothing blocked
// or ignored whatever the driver blocks, ignores or handles, with standard
// input from /dev/null and both output streams on the runner's pipe.

TEST_F(RunnerTest, ToolStartsInACleanState) {
    // The signal state is read last, by a program the shell becomes: the
    // shell blocks signals of its own while it starts a command.
    FakeTool fake(
        "set -- $(cut -d' ' -f1,5 /proc/$$/stat)\n"
        "[ \"$1\" = \"$2\" ] && echo 'leads its group'\n"
        "readlink /proc/$$/fd/0\n"
        "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo 'one pipe'\n"
        "exec grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
    struct sigaction ignore, handle, old_pipe, old_usr1;
    memset(&ignore, 0, sizeof(ignore));
    memset(&handle, 0, sizeof(handle));
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = do_nothing;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGUSR1, &handle, &old_usr1);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    std::string output;
    int status = raw("x ", output);

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    EXPECT_EQ(0, status);
    EXPECT_EQ(
        "leads its group\n/dev/null\none pipe\nSigBlk:\t0000000000000000\n"
        "SigIgn:\t0000000000000000\n",
        output);
}

// The tool is looked for along PATH as execvp looks: an entry that is not a
// directory, or holds a file that may not be run, passes to the next one;
// a file that is there but cannot be run for another reason ends the
// search with that reason.
TEST_F(RunnerTest, SearchesThePathLikeExecvp) {
    testutil::TempDir root;
    const std::string runnable = root.file("runnable");
    const std::string forbidden = root.file("forbidden");
    const std::string garbage = root.file("garbage");
    const std::string not_dir = root.file("plain-file");
    for (const std::string& d : {runnable, forbidden, garbage})
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    testutil::write_file(runnable + "/VBoxManage", "#!/bin/sh\necho ran\n");
    chmod((runnable + "/VBoxManage").c_str(), 0755);
    testutil::write_file(forbidden + "/VBoxManage", "#!/bin/sh\necho forbidden\n");
    chmod((forbidden + "/VBoxManage").c_str(), 0644);
    testutil::write_file(garbage + "/VBoxManage", std::string("\x01\x02 not a program\n"));
    chmod((garbage + "/VBoxManage").c_str(), 0755);
    testutil::write_file(not_dir, "");

    struct Case {
        std::string path;
        int status;
        std::string output;
    } cases[] = {
        {forbidden + ":" + runnable, 0, "ran\n"},
        {not_dir + ":" + root.file("absent") + ":" + runnable, 0, "ran\n"},
        {garbage + ":" + runnable, ERR_FOPEN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedPath path(c.path, true);
        std::string output;
        int status = 0;
        std::string log = testutil::capture_stderr([&] { status = raw("x ", output); });
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.output, output);
        if (c.status == ERR_FOPEN) {
            EXPECT_EQ((std::vector<std::string>{"vbm_popen popen failed! (8).",
                                                std::string("ERROR: VBoxManage could not be "
                                                            "started: ") +
                                                    strerror(ENOEXEC)}),
                      testutil::log_messages(log));
        }
    }
}

// A driver killed in the middle of a command takes the command with it:
// left running, it would act on the VM of the driver's next run.
TEST_F(RunnerTest, ToolDiesWithTheDriver) {
    FakeTool fake(
        "echo $$ > \"$(dirname \"$0\")/pids.tmp\"\n"
        "mv \"$(dirname \"$0\")/pids.tmp\" \"$(dirname \"$0\")/pids\"\n"
        "exec sleep 600\n");
    pid_t driver = fork();
    ASSERT_GE(driver, 0);
    if (driver == 0) {
        std::string output;
        raw("controlvm vm savestate ", output, 0);
        _exit(0);
    }
    ASSERT_TRUE(testutil::wait_until([&] { return !read_pids(fake.file("pids")).empty(); }));
    int tool = read_pids(fake.file("pids")).at(0);
    EXPECT_TRUE(running(tool));
    kill(driver, SIGKILL);
    int status;
    waitpid(driver, &status, 0);
    EXPECT_TRUE(testutil::wait_until([&] { return !running(tool); })) << tool;
    if (running(tool)) kill(tool, SIGKILL);
}

// A tool that cannot be started says why, in words a volunteer can act on,
// after the number.
TEST_F(RunnerTest, MissingToolIsFopenFailure) {
    struct Case {
        const char* name;
        mode_t mode;  // of a VBoxManage on PATH; 0: none there
        std::vector<std::string> lines;
    } cases[] = {
        {"not on PATH",
         0,
         {"vbm_popen popen failed! (2).",
          "ERROR: VBoxManage could not be started: it was not found on the search path (PATH)"}},
        {"not executable",
         0644,
         {"vbm_popen popen failed! (13).",
          "ERROR: VBoxManage could not be started: it is not executable (permission denied)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        if (c.mode) {
            testutil::write_file(dir.file("VBoxManage"), "#!/bin/sh\necho never\n");
            chmod(dir.file("VBoxManage").c_str(), c.mode);
        }
        ScopedPath path(dir.path(), true);
        std::string output = "stale";
        int status = 0;
        std::string log = testutil::capture_stderr([&] { status = raw("list vms ", output); });
        EXPECT_EQ(ERR_FOPEN, status);
        EXPECT_EQ("", output);
        EXPECT_EQ(c.lines, testutil::log_messages(log));
    }

    // Through the front end: retried only when asked, then reported.
    testutil::TempDir empty;
    ScopedPath path(empty.path(), true);
    std::string output;
    int status = 0;
    const VBM_COMMAND command("list vms ");
    std::string log = testutil::capture_stderr(
        [&] { status = vm.vbm_popen(command, output, "probe", true, true, 45, false); });
    EXPECT_EQ(ERR_FOPEN, status);
    EXPECT_EQ((std::vector<double>{1, 1, 1, 1, 1}), clock.sleeps());
    std::vector<std::string> expected;
    for (int i = 0; i < 6; i++) {
        expected.insert(expected.end(),
                        {"vbm_popen popen failed! (2).",
                         "ERROR: VBoxManage could not be started: it was not found on the search "
                         "path (PATH)"});
    }
    expected.insert(expected.end(), {"Error in probe for VM: -108",
                                     "Command:", "VBoxManage -q list vms ", "Output:", ""});
    EXPECT_EQ(expected, testutil::log_messages(log));
}

TEST(ToolStartFailure, OtherCausesGiveTheSystemsText) {
    EXPECT_EQ(tool_start_failure_reason(ENOEXEC), strerror(ENOEXEC));
    EXPECT_EQ(tool_start_failure_reason(ENOMEM), strerror(ENOMEM));
}

// Values that a shell would have run arrive at the tool as plain text.
TEST_F(RunnerTest, HostileValuesArriveLiterally) {
    const std::string name = "vm $(touch pwned) `touch pwned`;touch pwned";
    const std::string desc = "result $(touch pwned) `touch pwned` ; touch pwned | touch pwned";
    std::string output;
    VBM_COMMAND command("createvm --name \"" + name + "\" --basefolder \"" + world.slot() +
                        "\" --register ");
    ASSERT_EQ(0, vm.vbm_popen(command, output, "create", true, false, 45, true)) << output;
    command = VBM_COMMAND("modifyvm \"" + name + "\" --description \"" + desc + "\" ");
    ASSERT_EQ(0, vm.vbm_popen(command, output, "modifydescription", true, false, 45, true))
        << output;
    command = VBM_COMMAND("showvminfo \"" + name + "\" --machinereadable ");
    ASSERT_EQ(0, vm.vbm_popen(command, output, "VM state", true, false, 45, false)) << output;
    EXPECT_NE(std::string::npos, output.find("name=\"" + name + "\"\n")) << output;
    EXPECT_NE(std::string::npos, output.find("description=\"" + desc + "\"\n")) << output;

    // The replay list keeps the lines as built.
    ASSERT_EQ(2u, world.replay().size());
    EXPECT_EQ("VBoxManage -q modifyvm \"" + name + "\" --description \"" + desc + "\" ",
              world.replay()[1]);

    std::vector<std::string> pwned;
    find_named(world.slot(), "pwned", pwned);
    find_named(world.home(), "pwned", pwned);
    find_named(world.project(), "pwned", pwned);
    EXPECT_EQ(std::vector<std::string>{}, pwned);
}

}  // namespace
