// The VM lifecycle as a program sees it through the built VBoxManage: the
// state machine and its lock rules, the guest program and its position
// across pause, save and snapshot restore, the VM process's log, its
// detachment, its CPU use, its network, and the VM events of sim.conf.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "sim_test_util.h"
#include "testutil.h"
#include "unique_fd.h"
#include "util.h"

namespace {

using VbmRun = simtest::Run;

// The complete progress bar as commands write it to stderr. Tests compare all of stderr with it,
// so an extra warning next to the bar fails them too.
const char kBar[] = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";
// create() makes the controller under this name and the unregister test removes it by the same
// name, so both must use the constant.
const char kCtl[] = "Hard Disk Controller";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The value of `key="..."` in machine-readable output.
std::string mr_value(const std::string& out, const std::string& key) {
    // The newline put before both key and text ties the key to the start of a line, the first line
    // included: "VMState" does not match inside a longer key that ends the same way. Values
    // without quotes, such as memory=128, are not found.
    std::string needle = "\n" + key + "=\"";
    std::string text = "\n" + out;
    size_t p = text.find(needle);
    if (p == std::string::npos) return "";
    p += needle.size();
    return text.substr(p, text.find('"', p) - p);
}

// Sum of the `c="N"` counters of debugvm statistics output.
double counter_sum(const std::string& out) {
    // The result is 0 both when the counters stand at 0 and when the output has no counter at all,
    // so a failed command reads as "nothing yet" in a polling loop.
    double sum = 0;
    // Three characters are skipped to reach the digits, and atof stops at the closing quote.
    // Counters of 500 and 1000 bytes give 1500.
    for (size_t p = out.find("c=\""); p != std::string::npos; p = out.find("c=\"", p + 1))
        sum += std::atof(out.c_str() + p + 3);
    return sum;
}

// The second field of /proc/PID/stat is the program's name in parentheses, which may itself hold
// blanks and parentheses. Splitting therefore starts after the last ")".
std::vector<std::string> proc_stat_fields(int pid) {
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> f;
    size_t paren = stat.rfind(')');
    // A process that is gone leaves no text to split; callers check the size of the result before
    // they index it.
    if (paren == std::string::npos) return f;
    // Skips the parenthesis and the blank, so that f[0] is field 3 of the file. Field n is f[n -
    // 3]: utime, field 14, is f[11].
    size_t pos = paren + 2;
    while (pos < stat.size()) {
        size_t sp = stat.find(' ', pos);
        if (sp == std::string::npos) sp = stat.size();
        f.push_back(stat.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return f;  // f[0] = state, f[1] = ppid, f[3] = session, f[11..12] = utime, stime
}

// CPU seconds of `pid` and every live descendant.
double tree_cpu(int pid, int* descendants = nullptr) {
    // The parent links are collected once for the whole system and the tree is built from that
    // picture. A process that ends during the scan yields too few fields and is left out.
    std::vector<std::pair<int, int>> procs;  // pid, ppid
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        int p = std::atoi(e->d_name);
        // atoi gives 0 for entries of /proc that are not processes, such as "meminfo".
        if (p <= 0) continue;
        auto f = proc_stat_fields(p);
        if (f.size() > 1) procs.emplace_back(p, std::atoi(f[1].c_str()));
    }
    closedir(d);
    // The list grows while the loop walks it: children found for tree[0] are appended and later
    // searched for children of their own. Indexes are needed here, as push_back may move the
    // elements and would invalidate iterators.
    std::vector<int> tree{pid};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& p : procs)
            if (p.second == tree[i]) tree.push_back(p.first);
    // The root is in the list too, hence the minus one.
    if (descendants) *descendants = static_cast<int>(tree.size()) - 1;
    double ticks = 0;
    for (int p : tree) {
        auto f = proc_stat_fields(p);
        // These are the ticks of live processes; the time of children that have ended is not
        // added. The sum can therefore fall between two samples when a descendant exits.
        if (f.size() > 12) ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    }
    // At 100 ticks per second, 250 ticks are 2.5 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// sin_port stays 0, which asks the kernel for any unused port, and getsockname then tells which
// one it chose. The socket must not outlive the function, or the VM process could not bind the
// port. A result of 0 means failure, which callers assert against.
int free_port() {
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// What a TCP server on 127.0.0.1:port says before it closes ("" when it
// cannot be reached).
std::string fetch(int port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return "";
    // Bounds the wait for a server that accepts but neither sends nor closes: read then fails
    // after 5 seconds and what has arrived so far is returned. It is set after connect and so does
    // not limit that step.
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string got;
    char buf[256];
    ssize_t n;
    // One read may return part of the answer; the loop ends when the server closes, on an error or
    // on the timeout.
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Every test has its own home, in which each machine has a folder and a disk named after it, and
// one host folder shared with the guests. Tests drive the machines through VBoxManage commands and
// look at the guest's work through the files it writes into the shared folder.
class VmLifecycle : public ::testing::Test {
  protected:
    // The folder has to exist before create() registers it as the host path of a share.
    VmLifecycle() : shared_(home_.base() + "/shared") { mkdir(shared_.c_str(), 0755); }

    // A VM process writes its stderr into its log: a sanitizer's report of
    // a checked build shows up there.
    void TearDown() override {
        DIR* d = opendir(home_.base().c_str());
        if (!d) return;
        while (dirent* e = readdir(d)) {
            // Skips ".", ".." and hidden entries; the others are taken as possible machine names.
            if (e->d_name[0] == '.') continue;
            // A restart moves the previous run's log to ".1", so the older logs are searched as
            // well, or a report from an earlier run of the same machine would go unnoticed.
            for (const char* suffix : {"", ".1", ".2", ".3"}) {
                std::string l = log(e->d_name, suffix);
                for (const char* bad : {"Sanitizer", "runtime error:"})
                    EXPECT_FALSE(has(l, bad)) << e->d_name << "/Logs/VBox.log" << suffix << ":\n"
                                              << l;
            }
        }
        closedir(d);
    }

    VbmRun vbm(const std::vector<std::string>& args) const { return home_.vbm(args); }

    // A registered machine whose first hard disk holds `program` and which
    // shares shared_ as "shared" (unless `share` is false).
    void create(const std::string& name, const std::string& program, bool share = true) {
        // The program is plain text behind a marker line in the file that serves as the hard disk.
        // The file is written before storageattach names it, and the controller is made before the
        // disk is attached to it.
        std::string disk = home_.base() + "/" + name + ".vdi";
        testutil::write_file(disk, "#!sim-guest\n" + program);
        expect_ok({"createvm", "--name", name, "--basefolder", home_.base(), "--register"});
        expect_ok(
            {"storagectl", name, "--name", kCtl, "--add", "sata", "--controller", "IntelAHCI"});
        expect_ok({"storageattach", name, "--storagectl", kCtl, "--port", "0", "--device", "0",
                   "--type", "hdd", "--medium", disk});
        if (share) {
            expect_ok({"sharedfolder", "add", name, "--name", "shared", "--hostpath", shared_});
        }
    }

    // Uses EXPECT, so that a failed command is reported with its error text and the test still
    // goes on. The result is returned for checks of the output.
    VbmRun expect_ok(const std::vector<std::string>& args) const {
        VbmRun r = vbm(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": "
                               << r.err;
        return r;
    }

    void start(const std::string& name) { expect_ok({"startvm", name, "--type", "headless"}); }

    // Runs a showvminfo each time and gives "" when that fails, which matches no state.
    std::string state(const std::string& name) const {
        return mr_value(vbm({"showvminfo", name, "--machinereadable"}).out, "VMState");
    }
    // Each poll is a whole command, so a state that passes quickly can be missed. Tests that need
    // to see "restoring" or "saving" stretch it first with slow-restore or save-rate in sim.conf.
    bool wait_state(const std::string& name, const std::string& s, double secs = 60) const {
        return testutil::wait_until([&] { return state(name) == s; }, secs);
    }

    std::string folder(const std::string& name) const { return home_.base() + "/" + name; }
    std::string log(const std::string& name, const std::string& suffix = "") const {
        return testutil::read_file(folder(name) + "/Logs/VBox.log" + suffix);
    }
    // The VM process holding the session (0 = none).
    int vm_pid(const std::string& name) const {
        // Read straight from the settings file, because the tests need the process itself, to
        // signal it or to look it up in /proc. A file that does not load counts as no session.
        sim::Machine m;
        return m.load(folder(name) + "/" + name + ".vbox") ? m.session_pid : 0;
    }

    std::string file(const std::string& f) const { return testutil::read_file(shared_ + "/" + f); }
    // Compares the whole content, so a line written twice keeps the wait from succeeding just as a
    // missing one does. This is how tests tell a resumed guest from one that booted afresh.
    bool wait_file(const std::string& f, const std::string& content, double secs = 60) const {
        return testutil::wait_until([&] { return file(f) == content; }, secs);
    }
    // Unlike file(), this is a direct answer to whether the guest has created the file.
    bool exists(const std::string& f) const {
        struct stat st;
        return stat((shared_ + "/" + f).c_str(), &st) == 0;
    }

    // home_ must be declared before shared_: members are initialised in the order of declaration,
    // and shared_ is built from home_.base().
    simtest::SimHome home_;
    std::string shared_;
};

TEST_F(VmLifecycle, StateMachineWithTheToolsOutputs) {
    // The long sleep at the end keeps the guest from finishing its program while the test works
    // with it. Most programs below end the same way.
    create("sm", "boot 0.1\nsleep 600\n");
    VbmRun r = vbm({"startvm", "sm", "--type", "headless"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Waiting for VM \"sm\" to power on...\nVM \"sm\" has been successfully started.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state("sm"), "running");

    // Each command returns when its transition is done.
    struct Step {
        // The steps form one chain, each starting from the state the previous one left. A save is
        // tried from running and from paused, and both times the next start must end in "running".
        const char* action;
        const char* state;
    } steps[] = {
        {"pause", "paused"},    {"resume", "running"},    {"savestate", "saved"},
        {"startvm", "running"}, {"pause", "paused"},      {"savestate", "saved"},
        {"startvm", "running"}, {"poweroff", "poweroff"},
    };
    int last_pid = 0;
    for (const auto& s : steps) {
        std::string a = s.action;
        // Every start makes a new VM process, and a saved machine has none. Keeping the latest
        // value that is not 0 leaves last_pid, after the loop, at the process that the final
        // poweroff ended.
        if (vm_pid("sm") != 0) last_pid = vm_pid("sm");
        VbmRun step = a == "startvm" ? vbm({"startvm", "sm"}) : vbm({"controlvm", "sm", a});
        EXPECT_EQ(step.status, 0) << a << ": " << step.err;
        // Saving and powering off show a progress bar on stderr; pause and resume print nothing at
        // all.
        bool bar = a == "savestate" || a == "poweroff";
        if (a != "startvm") {
            EXPECT_EQ(step.out, "") << a;
            EXPECT_EQ(step.err, bar ? kBar : "") << a;
        }
        // Asked once and without waiting, as a command may return only after its transition is
        // complete.
        EXPECT_EQ(state("sm"), s.state) << "after " << a;
    }
    // The last run restored the saved state and was powered off.
    std::string l = log("sm");
    size_t restoring = l.find("Console: Machine state changed to 'Restoring'");
    size_t running = l.find("Console: Machine state changed to 'Running'");
    size_t stopping = l.find("Console: Machine state changed to 'Stopping'");
    size_t off = l.find("Console: Machine state changed to 'PoweredOff'");
    EXPECT_LT(restoring, running);
    EXPECT_LT(running, stopping);
    EXPECT_LT(stopping, off);
    // "Starting" belongs to a fresh boot. The last start came from a saved state, and the log
    // holds that run alone, so "Restoring" has to stand in its place.
    EXPECT_FALSE(has(l, "'Starting'"));
    ASSERT_GT(last_pid, 0);
    // The process may outlive the poweroff command by a moment, hence the wait.
    EXPECT_TRUE(testutil::wait_until([&] { return !process_exists(last_pid); }, 30));
}

TEST_F(VmLifecycle, StartFromSavedResumesTheGuestWherePoweroffBootsAfresh) {
    // The save has to fall into the 8 seconds between the two lines. A then shows where the guest
    // booted and B where it went on.
    create("rs", "append trace.txt A\\n\nsleep 8\nappend trace.txt B\\n\nsleep 600\n");
    start("rs");
    ASSERT_TRUE(wait_file("trace.txt", "A\n"));
    expect_ok({"controlvm", "rs", "savestate"});
    // Confirms that the save came before B; otherwise the check after the restart would prove
    // nothing.
    EXPECT_EQ(file("trace.txt"), "A\n");
    start("rs");
    // Resumed in the sleep: B follows, and A is not written again.
    EXPECT_TRUE(wait_file("trace.txt", "A\nB\n"));
    // Powering off drops the guest's position, so the next start writes A once more.
    expect_ok({"controlvm", "rs", "poweroff"});
    start("rs");
    EXPECT_TRUE(wait_file("trace.txt", "A\nB\nA\n"));
}

TEST_F(VmLifecycle, PausedGuestTimeStandsStill) {
    create("pz", "write start.txt s\nsleep 3\nwrite end.txt e\nsleep 600\n");
    start("pz");
    ASSERT_TRUE(wait_file("start.txt", "s"));
    expect_ok({"controlvm", "pz", "pause"});
    // The pause must hit the 3 second sleep. If the guest had already gone past it, the test could
    // not tell paused time from running time, so it stops here.
    ASSERT_FALSE(exists("end.txt")) << "the guest was not paused within its sleep";
    // 5 seconds is longer than the guest's whole sleep: if its clock went on while paused, end.txt
    // would exist by now.
    sleep_s(5);
    EXPECT_FALSE(exists("end.txt"));
    expect_ok({"controlvm", "pz", "resume"});
    EXPECT_TRUE(wait_file("end.txt", "e"));
}

TEST_F(VmLifecycle, ARunningMachineIsLocked) {
    create("lk", "sleep 600\n");
    start("lk");
    // The first two commands need the machine's lock and fail on it; both forms of unregistervm
    // are refused with another message. In all four cases the error carries the same result code.
    const std::vector<std::vector<std::string>> locked = {
        {"modifyvm", "lk", "--memory", "256"},
        {"storagectl", "lk", "--name", "IDE", "--add", "ide"},
        {"unregistervm", "lk"},
        {"unregistervm", "lk", "--delete"},
    };
    // The phase names are also the VMState values expected at the end of each round, which shows
    // that the refused commands left the state alone.
    for (const char* phase : {"running", "paused"}) {
        if (std::string(phase) == "paused") expect_ok({"controlvm", "lk", "pause"});
        for (const auto& args : locked) {
            VbmRun r = vbm(args);
            EXPECT_EQ(r.status, 1) << phase << " " << args[0];
            // unregistervm takes no lock: the machine itself refuses.
            const std::string first =
                args[0] == "unregistervm"
                    ? "VBoxManage: error: Cannot unregister the machine 'lk' while it is locked\n"
                    : "VBoxManage: error: The machine 'lk' is already locked for a "
                      "session (or being unlocked)\n";
            EXPECT_TRUE(has(r.err, first)) << phase << " " << args[0] << ": " << r.err;
            EXPECT_TRUE(has(r.err, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)")) << args[0];
        }
        // A second start fails with a wording of its own, "by a session" instead of "for a
        // session", so it is checked apart from the others.
        VbmRun again = vbm({"startvm", "lk"});
        EXPECT_EQ(again.status, 1);
        EXPECT_TRUE(has(again.err,
                        "VBoxManage: error: The machine 'lk' is already locked by a "
                        "session (or being locked or unlocked)\n"))
            << again.err;
        EXPECT_TRUE(has(again.err, "0x80bb0007"));
        EXPECT_TRUE(has(again.err, "LaunchVMProcess(") && has(again.err, "VBoxManageMisc.cpp"));
        EXPECT_EQ(state("lk"), phase);
    }
}

TEST_F(VmLifecycle, ControlvmErrors) {
    // The machine is registered but not started: the first half covers commands that need a
    // running machine, the second half what a running one refuses.
    create("nr", "sleep 600\n");
    EXPECT_EQ(vbm({"simctl", "kill-all"}).status, 0);  // nothing runs: nothing to do
    for (const char* action : {"pause", "resume", "poweroff", "savestate"}) {
        VbmRun r = vbm({"controlvm", "nr", action});
        EXPECT_EQ(r.status, 1) << action;
        EXPECT_EQ(r.err, "VBoxManage: error: Machine 'nr' is not currently running.\n")
            << action;
    }
    VbmRun stats = vbm({"debugvm", "nr", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_EQ(stats.status, 1);
    EXPECT_TRUE(has(stats.err, "is not currently running"));
    VbmRun missing = vbm({"controlvm", "nosuch", "pause"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has(missing.err, "Could not find a registered machine named 'nosuch'"));
    EXPECT_TRUE(has(missing.err, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));

    start("nr");
    // Status 2 stands for a command line the parser rejects, which carries no result code. Status
    // 1 stands for a well-formed request that the machine refuses. The caps 0 and 101 lie just
    // outside the range of 1 to 100, and resume fails because the machine is not paused.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"bogus"}, 2, "Invalid parameter 'bogus'"},
        {{"cpuexecutioncap"}, 2, "Missing argument"},
        {{"cpuexecutioncap", "0"}, 1, "E_INVALIDARG (0x80070057)"},
        {{"cpuexecutioncap", "101"}, 1, "must be in range [1, 100]"},
        {{"setlinkstate1", "maybe"}, 2, "Invalid link state 'maybe'"},
        {{"resume"}, 1, "VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"controlvm", "nr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        VbmRun r = vbm(args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_TRUE(has(r.err, c.err)) << c.args[0] << ": " << r.err;
        if (c.status == 2) {
            EXPECT_FALSE(has(r.err, "(0x")) << c.args[0];
        }
    }
    // None of the refused commands may have changed the machine.
    EXPECT_EQ(state("nr"), "running");
    // pause and cpuexecutioncap are silent.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"controlvm", "nr", "cpuexecutioncap", "40"}, {"controlvm", "nr", "pause"}}) {
        VbmRun r = expect_ok(args);
        EXPECT_EQ(r.out + r.err, "");
    }
}

TEST_F(VmLifecycle, SnapshotOfARunningMachineRestoresItsPosition) {
    // The snapshot has to be taken in the first sleep, after A and before B, for the restored run
    // to show B alone.
    create("sn", "append t.txt A\\n\nsleep 8\nappend t.txt B\\n\nsleep 600\n");
    start("sn");
    ASSERT_TRUE(wait_file("t.txt", "A\n"));
    VbmRun take = expect_ok({"snapshot", "sn", "take", "s1"});
    EXPECT_EQ(take.err, kBar);
    // "Snapshot taken. UUID: " has 22 characters and a UUID 36. The comparison of the whole line
    // that follows makes sure that nothing comes after the UUID.
    ASSERT_EQ(take.out.compare(0, 22, "Snapshot taken. UUID: "), 0) << take.out;
    std::string uuid = take.out.substr(22, 36);
    EXPECT_EQ(take.out, "Snapshot taken. UUID: " + uuid + "\n");
    EXPECT_EQ(file("t.txt"), "A\n") << "the snapshot came after the guest's sleep";
    EXPECT_TRUE(has(log("sn"), "Console: Machine state changed to 'LiveSnapshotting'"));
    EXPECT_EQ(state("sn"), "running");
    // The guest goes on by itself after the live snapshot and reaches B.
    ASSERT_TRUE(wait_file("t.txt", "A\nB\n"));

    // A second snapshot deleted while the machine runs.
    expect_ok({"snapshot", "sn", "take", "tmp"});
    VbmRun del = expect_ok({"snapshot", "sn", "delete", "tmp"});
    EXPECT_EQ(del.err, kBar);
    EXPECT_TRUE(has(log("sn"), "Console: Machine state changed to 'DeletingSnapshotOnline'"));
    // With "tmp" deleted its parent s1 is the current snapshot again, which the "*" marks.
    EXPECT_EQ(vbm({"snapshot", "sn", "list"}).out, "   Name: s1 (UUID: " + uuid + ") *\n");

    // The current state of a running machine cannot be replaced; the poweroff further down has to
    // come first.
    VbmRun busy = vbm({"snapshot", "sn", "restorecurrent"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_TRUE(has(busy.err,
                    "Cannot delete the current state of the running machine (machine "
                    "state: Running)"))
        << busy.err;
    EXPECT_TRUE(has(busy.err, "VBOX_E_INVALID_VM_STATE (0x80bb0002)"));

    expect_ok({"controlvm", "sn", "poweroff"});
    VbmRun restore = expect_ok({"snapshot", "sn", "restorecurrent"});
    EXPECT_EQ(restore.out, "Restoring snapshot 's1' (" + uuid + ")\n");
    EXPECT_EQ(restore.err, kBar);
    // The snapshot was taken of a running machine and holds its memory state, so the restored
    // machine is "saved" and the next start resumes it. A snapshot taken while powered off leaves
    // it "poweroff".
    EXPECT_EQ(state("sn"), "saved");
    start("sn");
    // Back in the first sleep: B once more, A not again.
    EXPECT_TRUE(wait_file("t.txt", "A\nB\nB\n"));
}

TEST_F(VmLifecycle, OfflineSnapshotsListDeleteAndRestore) {
    create("off", "sleep 600\n");
    VbmRun none = vbm({"snapshot", "off", "list"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "This machine does not have any snapshots\n");

    // The UUID starts at character 22 and has 36, so the output needs at least 58. The check keeps
    // substr from throwing when the command failed and printed less.
    auto take = [&](const std::string& name) {
        VbmRun r = expect_ok({"snapshot", "off", "take", name, "--description", "d " + name});
        return r.out.size() >= 58 ? r.out.substr(22, 36) : std::string();
    };
    std::string a = take("a"), b = take("b");
    // Each level of the tree is indented by three more blanks, and "*" marks the current snapshot.
    EXPECT_EQ(vbm({"snapshot", "off", "list"}).out,
              "   Name: a (UUID: " + a + ")\n      Name: b (UUID: " + b + ") *\n");
    // The suffix of a key gives the place in the tree: the root has none and its first child has
    // "-1".
    EXPECT_EQ(vbm({"snapshot", "off", "list", "--machinereadable"}).out,
              "SnapshotName=\"a\"\nSnapshotUUID=\"" + a +
                  "\"\nSnapshotDescription=\"d a\"\nSnapshotName-1=\"b\"\nSnapshotUUID-1=\"" + b +
                  "\"\nSnapshotDescription-1=\"d b\"\nCurrentSnapshotName=\"b\"\n"
                  "CurrentSnapshotUUID=\"" +
                  b + "\"\nCurrentSnapshotNode=\"SnapshotName-1\"\n");

    // Restoring makes "a" the current snapshot, so "c" becomes its second child, next to "b",
    // rather than a child of "b".
    VbmRun restore = expect_ok({"snapshot", "off", "restore", "a"});
    EXPECT_EQ(restore.out, "Restoring snapshot 'a' (" + a + ")\n");
    std::string c = take("c");
    EXPECT_EQ(vbm({"snapshot", "off", "list"}).out, "   Name: a (UUID: " + a +
                                                        ")\n      Name: b (UUID: " + b +
                                                        ")\n      Name: c (UUID: " + c + ") *\n");
    // "a" now has two children and cannot be deleted. Once "b" is gone it has a single child, and
    // the same command succeeds and leaves "c" as the root.
    VbmRun two = vbm({"snapshot", "off", "delete", "a"});
    EXPECT_EQ(two.status, 1);
    EXPECT_TRUE(has(two.err, "has more than one child snapshot")) << two.err;
    VbmRun nosuch = vbm({"snapshot", "off", "delete", "nosuch"});
    EXPECT_EQ(nosuch.status, 1);
    EXPECT_TRUE(has(nosuch.err, "Could not find a snapshot named 'nosuch'"));
    EXPECT_TRUE(has(nosuch.err, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));

    EXPECT_EQ(expect_ok({"snapshot", "off", "delete", b}).err, kBar);  // by UUID
    expect_ok({"snapshot", "off", "delete", "a"});
    EXPECT_EQ(vbm({"snapshot", "off", "list"}).out, "   Name: c (UUID: " + c + ") *\n");
    expect_ok({"snapshot", "off", "restorecurrent"});
    // The snapshots were taken while the machine was off, so there is no saved state to return to.
    EXPECT_EQ(state("off"), "poweroff");
    VbmRun bad = vbm({"snapshot", "off", "frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_FALSE(has(bad.err, "(0x"));
}

// "unregistervm --delete" deletes every hard disk the machine holds, in its
// current state and in its snapshots; without "--delete" the media only
// come loose, the files and the settings file stay.
TEST_F(VmLifecycle, UnregisterDeleteTakesTheDisksOfTheSnapshotsToo) {
    struct Case {
        const char* name;
        bool delete_files;
    } cases[] = {{"del", true}, {"keep", false}};
    // Both machines go through the same steps and differ in "--delete" alone, so what differs at
    // the end is due to that option.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create(c.name, "sleep 600\n", false);
        const std::string disk = home_.base() + "/" + c.name + ".vdi";
        // The snapshot is taken while the disk is still attached. The removal of the controller
        // then takes the disk out of the current state, which leaves the snapshot as its one
        // holder.
        expect_ok({"snapshot", c.name, "take", "s1"});
        // The current state no longer holds the disk; the snapshot does.
        expect_ok({"storagectl", c.name, "--name", kCtl, "--remove"});
        EXPECT_FALSE(has(vbm({"showvminfo", c.name, "--machinereadable"}).out, disk));
        std::vector<std::string> args = {"unregistervm", c.name};
        if (c.delete_files) args.push_back("--delete");
        expect_ok(args);
        EXPECT_NE(vbm({"showvminfo", c.name}).status, 0);
        struct stat st;
        // The file must exist exactly when deletion was not asked for; the settings file below
        // follows the same rule.
        EXPECT_EQ(stat(disk.c_str(), &st) == 0, !c.delete_files);
        EXPECT_EQ(stat((folder(c.name) + "/" + c.name + ".vbox").c_str(), &st) == 0,
                  !c.delete_files);
        if (c.delete_files) {
            EXPECT_FALSE(has(vbm({"list", "hdds"}).out, disk));
        }
    }
}

TEST_F(VmLifecycle, CrashedOrKilledVmProcessLeavesAborted) {
    // Two ways to lose the VM process: here the guest's own program brings it down, below a signal
    // from outside does. Both have to end in "aborted".
    create("cr", "boot 0.3\ncrash\n");
    start("cr");
    EXPECT_TRUE(wait_state("cr", "aborted"));

    create("kl", "append t.txt A\\n\nsleep 600\n");
    start("kl");
    // Waiting for A makes the result of the restart clear: a second A can then come from a fresh
    // boot alone.
    ASSERT_TRUE(wait_file("t.txt", "A\n"));
    int pid = vm_pid("kl");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(wait_state("kl", "aborted"));
    VbmRun r = vbm({"controlvm", "kl", "pause"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "is not currently running")) << r.err;
    // The dead session is gone: the machine starts again, from its first line.
    start("kl");
    EXPECT_TRUE(wait_file("t.txt", "A\nA\n"));
}

TEST_F(VmLifecycle, LogHeaderStateChangesGuestLinesAndRotation) {
    // Created without the share, so the write has nowhere to go: the guest must log that the
    // statement was skipped and carry on.
    create("lg", "log hello guest\nwrite x.txt y\nsleep 600\n", false);
    start("lg");
    int first = vm_pid("lg");
    // The skipped write comes after the log statement in the program, so its message shows that
    // the guest's own line is in the log too.
    ASSERT_TRUE(testutil::wait_until([&] { return has(log("lg"), "skipped"); }));
    std::string l = log("lg");
    EXPECT_TRUE(has(l, "Process ID: " + std::to_string(first) + "\n")) << l;
    EXPECT_TRUE(
        has(testutil::read_file("/proc/" + std::to_string(first) + "/cmdline"), "VBoxHeadless"));
    // Every line begins with hours, minutes, seconds and six decimals, for example
    // "00:00:01.234567 ".
    std::regex line_re("\\d{2}:\\d{2}:\\d{2}\\.\\d{6} .*");
    size_t pos = 0;
    while (pos < l.size()) {
        size_t nl = l.find('\n', pos);
        std::string one = l.substr(pos, nl - pos);
        EXPECT_TRUE(std::regex_match(one, line_re)) << one;
        pos = nl + 1;
    }
    EXPECT_TRUE(has(l.substr(0, l.find('\n')), " VirtualBox VM 7.0.14 r161095 "));
    EXPECT_LT(l.find("'Starting'"), l.find("'Running'"));
    EXPECT_TRUE(std::regex_search(
        l, std::regex("\n\\d{2}:\\d{2}:\\d{2}\\.\\d{6} VMMDev: Guest Log: hello guest\n")));
    EXPECT_TRUE(
        has(l, "write x.txt: the machine has no shared folder 'shared'; statement skipped"));
    expect_ok({"controlvm", "lg", "poweroff"});
    l = log("lg");
    EXPECT_TRUE(has(l, "Console: Machine state changed to 'PoweredOff'"));
    // The log written at power-off includes the network counters; the program sends nothing, so
    // the counter stands at 0.
    EXPECT_TRUE(std::regex_search(l, std::regex("/Devices/e1000#0/TransmitBytes +0 bytes\n")));

    // The second start must move the first log to ".1" and begin a new one. The process IDs tell
    // the two apart.
    start("lg");
    int second = vm_pid("lg");
    EXPECT_TRUE(has(log("lg", ".1"), "Process ID: " + std::to_string(first) + "\n"));
    EXPECT_TRUE(has(log("lg"), "Process ID: " + std::to_string(second) + "\n"));
}

TEST_F(VmLifecycle, VmProcessIsDetachedAndHoldsNoDescriptorOfItsCaller) {
    create("dt", "sleep 600\n");
    // A descriptor VBoxManage inherits from us; the VM process must not.
    std::string marker = home_.base() + "/inherited-marker";
    // Opened without O_CLOEXEC, so that the descriptor really passes to VBoxManage; otherwise the
    // check below would have nothing to catch.
    int inherited = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(inherited, 0);
    start("dt");
    close(inherited);
    int pid = vm_pid("dt");
    ASSERT_GT(pid, 0);
    auto f = proc_stat_fields(pid);
    ASSERT_GT(f.size(), 3u);
    // The VM process is not our child, and its session ID equals its own process ID, so signals to
    // our session or terminal do not reach it.
    EXPECT_NE(std::atoi(f[1].c_str()), getpid());
    EXPECT_EQ(std::atoi(f[3].c_str()), pid) << "not the leader of its own session";

    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fd_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        // readlink does not end the text with a zero byte, so one byte of the buffer is kept back
        // for it.
        ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        ASSERT_GT(n, 0);
        target[n] = '\0';
        std::string t = target;
        int fd = std::atoi(e->d_name);
        std::string own_log = folder("dt") + "/Logs/VBox.log";
        // Descriptors 0 and 1 have to be /dev/null, 2 may also be the machine's log, and the
        // others may be sockets or that log. The marker file fits none of these, and neither does
        // a pipe or terminal of the caller.
        if (fd <= 1) {
            EXPECT_EQ(t, "/dev/null") << "descriptor " << fd;
        } else if (fd == 2) {
            EXPECT_TRUE(t == "/dev/null" || t == own_log) << "descriptor 2 -> " << t;
        } else {
            EXPECT_TRUE(t.compare(0, 8, "socket:[") == 0 || t == own_log)
                << "descriptor " << fd << " -> " << t;
        }
    }
    closedir(d);
}

TEST_F(VmLifecycle, ExecutionCapLimitsTheProcessTreesCpu) {
    create("cap", "boot 0.2\ncompute 600\n");
    start("cap");
    expect_ok({"controlvm", "cap", "cpuexecutioncap", "50"});
    int pid = vm_pid("cap");
    int children = 0;
    // The measurement must not begin before the guest computes, which shows as a child of the VM
    // process. tree_cpu is called here for the number of descendants alone.
    ASSERT_TRUE(testutil::wait_until([&] {
        tree_cpu(pid, &children);
        return children >= 1;
    }));
    sleep_s(0.5);
    double c0 = tree_cpu(pid), w0 = dtime();
    sleep_s(4);
    // CPU seconds per second of wall time: 2 seconds used in 4 give 0.5, the cap of 50 percent.
    // The band from 0.3 to 0.7 leaves room for scheduling, yet excludes both an uncapped and a
    // stopped guest.
    double ratio = (tree_cpu(pid) - c0) / (dtime() - w0);
    EXPECT_GT(ratio, 0.3);
    EXPECT_LT(ratio, 0.7);

    // A paused guest burns nothing.
    expect_ok({"controlvm", "cap", "pause"});
    sleep_s(0.2);
    // A new baseline after the pause has settled. Less than 0.1 seconds in 2 is under 5 percent of
    // one CPU.
    c0 = tree_cpu(pid);
    sleep_s(2);
    EXPECT_LT(tree_cpu(pid) - c0, 0.1);
}

TEST_F(VmLifecycle, NetworkCountersMoveOnlyWithTheCableConnected) {
    create("net", "boot 0.2\nsend 1000\nreceive 500\nsleep 600\n");
    // Set before the start, so the guest meets an unplugged cable when it comes to its first send.
    expect_ok({"modifyvm", "net", "--cableconnected1", "off"});
    start("net");
    // The guest boots for 0.2 seconds; after a full second it has reached the send, so a count of
    // 0 means held back, not merely too early.
    sleep_s(1);
    VbmRun tx =
        expect_ok({"debugvm", "net", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_EQ(tx.out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Statistics>\n"
              "<Counter c=\"0\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
              "</Statistics>\n");
    expect_ok({"controlvm", "net", "setlinkstate1", "on"});
    auto sum = [&](const char* pattern) {
        return counter_sum(vbm({"debugvm", "net", "statistics", "--pattern", pattern}).out);
    };
    // The program receives after it has sent. Once the 500 bytes are in, all 1000 sent bytes must
    // be counted, and the next check needs no wait.
    EXPECT_TRUE(testutil::wait_until([&] { return sum("/Devices/*/ReceiveBytes") == 500; }));
    EXPECT_EQ(sum("/Devices/*/TransmitBytes"), 1000);
    VbmRun all = expect_ok({"debugvm", "net", "statistics"});
    EXPECT_LT(all.out.find("ReceiveBytes"), all.out.find("TransmitBytes"));
    // Without a pattern all counters are listed: 500 received and 1000 sent.
    EXPECT_EQ(counter_sum(all.out), 1500);
}

TEST_F(VmLifecycle, TrafficKeepsToTheBandwidthGroupsLimit) {
    // 40 s of traffic at 1 KB/s, unless the limit is lifted meanwhile.
    create("bw", "send 40960\nsleep 600\n");
    // The group has to exist before modifyvm can assign it to the NIC.
    expect_ok({"bandwidthctl", "bw", "add", "bw_net", "--type", "network", "--limit", "1K"});
    expect_ok({"modifyvm", "bw", "--nicbandwidthgroup1", "bw_net"});
    // Taken before the start, so the time measured is at least as long as the guest has been
    // sending, and the limit computed from it is not too low.
    double t0 = dtime();
    start("bw");
    auto sent = [&] {
        return counter_sum(
            vbm({"debugvm", "bw", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).out);
    };
    ASSERT_TRUE(testutil::wait_until([&] {
        double tx = sent();
        // The counter is read before the clock, so the check stays valid however long the command
        // takes. Three seconds after t0 at most 3 * 1024 + 1 = 3073 bytes may be out.
        EXPECT_LE(tx, 1024 * (dtime() - t0) + 1);
        return tx > 0;
    }));
    // At 1024 bytes per second the 40960 bytes take 40 seconds, so the transfer must still be
    // under way when the limit is changed.
    EXPECT_LT(sent(), 40960);
    // A running machine's group limit changes at once.
    expect_ok({"bandwidthctl", "bw", "set", "bw_net", "--limit", "1024G"});
    // The wait of 20 seconds is shorter than the 40 the old limit would need, so success shows
    // that the new one took effect in the running machine.
    EXPECT_TRUE(testutil::wait_until([&] { return sent() == 40960; }, 20));
}

// A group holds back only the NIC assigned to it: the same 1 KB/s group
// leaves an unassigned NIC's 40 KB to go at once.
TEST_F(VmLifecycle, UnassignedNicIgnoresTheBandwidthGroup) {
    create("free", "send 40960\nsleep 600\n");
    expect_ok({"bandwidthctl", "free", "add", "free_net", "--type", "network", "--limit", "1K"});
    // The group exists, but no modifyvm assigns it to the NIC. All 40960 bytes must then be out
    // within 20 seconds, half of what the limit would take.
    start("free");
    EXPECT_TRUE(testutil::wait_until(
        [&] {
            return counter_sum(vbm({"debugvm", "free", "statistics", "--pattern",
                                    "/Devices/*/TransmitBytes"})
                                   .out) == 40960;
        },
        20));
}

TEST_F(VmLifecycle, KillAllEndsEveryVmOfTheHome) {
    std::vector<int> pids;
    for (const char* name : {"ka1", "ka2"}) {
        create(name, "sleep 600\n");
        start(name);
        // Noted while the machines run, since the process IDs are needed after the sessions have
        // ended.
        pids.push_back(vm_pid(name));
    }
    VbmRun r = expect_ok({"simctl", "kill-all"});
    EXPECT_EQ(r.out + r.err, "");
    // Neither the states nor the processes are polled: kill-all has to return only when the
    // machines are down.
    for (const char* name : {"ka1", "ka2"})
        EXPECT_EQ(state(name), "aborted") << name;
    for (int pid : pids)
        EXPECT_FALSE(process_exists(pid));
}

TEST_F(VmLifecycle, ServeAnswersOnTheForwardedHostPort) {
    int port = free_port();
    ASSERT_GT(port, 0);
    create("srv", "boot 0.2\nserve 22 SSH-2.0-sim\\n\nsleep 600\n");
    // The fields of a rule are name, protocol, host IP, host port, guest IP and guest port. The
    // guest IP is left empty here, and guest port 22 is the one the program serves.
    expect_ok(
        {"modifyvm", "srv", "--natpf1", "ssh,tcp,127.0.0.1," + std::to_string(port) + ",,22"});
    start("srv");
    // The guest opens its port after booting, so the first attempts may find nothing and fetch
    // returns "" for them.
    EXPECT_TRUE(testutil::wait_until([&] { return fetch(port) == "SSH-2.0-sim\n"; }));
}

// A rule added to the running machine forwards at once to what the guest
// serves, and one removed stops forwarding; the rules' names and host sides
// stay unique.
TEST_F(VmLifecycle, NatRulesChangeWhileTheMachineRuns) {
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string rule = "web,tcp,127.0.0.1," + std::to_string(port) + ",,80";
    create("live", "boot 0.2\nserve 80 live text\nsleep 600\n");
    start("live");
    // The machine is already running, so the rule goes through controlvm; modifyvm would be
    // stopped by the lock.
    expect_ok({"controlvm", "live", "natpf1", rule});
    EXPECT_TRUE(testutil::wait_until([&] { return fetch(port) == "live text"; }));
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    };
    // The first rule repeats the name. The second has a new name and another guest port, but the
    // same host port and IP, which is enough for a conflict. The third has host port 0, which is
    // not a valid port to forward.
    const Refusal refusals[] = {
        {{"natpf1", rule}, "A NAT rule of this name already exists"},
        {{"natpf1", "other,tcp,127.0.0.1," + std::to_string(port) + ",,81"},
         "A NAT rule for this host port and this host IP already exists"},
        {{"natpf1", "bad,tcp,,0,,80"}, "Invalid NAT rule"},
        // The rule travels to the VM process as one line.
        {{"natpf1", "two\nlines,tcp,,8081,,80"}, "Invalid NAT rule"},
        {{"natpf1", "delete", "nosuch"}, "A NAT rule of this name does not exist"},
    };
    for (const auto& r : refusals) {
        std::vector<std::string> args = {"controlvm", "live"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        VbmRun run = vbm(args);
        EXPECT_EQ(run.status, 1) << r.message;
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        // All refusals come from the NAT engine's interface, which tells them apart from errors of
        // the parser.
        EXPECT_NE(run.err.find("INATEngine"), std::string::npos) << run.err;
    }
    expect_ok({"controlvm", "live", "natpf1", "delete", "web"});
    // Asked once, without waiting: the port must be closed by the time the delete command returns.
    // fetch gives "" when the connection is refused.
    EXPECT_EQ(fetch(port), "");
}

TEST_F(VmLifecycle, GuestReadsTheFloppyAndPowersOff) {
    // The image is zero apart from the text at its start and the control byte near its end, at
    // 28670 of 28672.
    std::string image(28672, '\0');
    const std::string message = "startup data";
    image.replace(0, message.size(), message);
    image[28670] = 1;  // area A holds a message not yet taken
    std::string img = home_.base() + "/floppy.img";
    testutil::write_file(img, image);
    create("fl", "floppy msg.txt\nsleep 0.2\npoweroff\n");
    expect_ok({"storagectl", "fl", "--name", "Floppy Controller", "--add", "floppy"});
    expect_ok({"storageattach", "fl", "--storagectl", "Floppy Controller", "--port", "0",
               "--device", "0", "--medium", img});
    // The guest powers itself off at the end of its program, so the test waits for that state and
    // sends no command.
    start("fl");
    EXPECT_TRUE(wait_state("fl", "poweroff"));
    // The file holds the 12 characters of the message and none of the zero bytes that follow it in
    // the image.
    EXPECT_EQ(file("msg.txt"), message);
    // Taking the message clears the control byte in the image on the host, so the host can see
    // that it was read.
    EXPECT_EQ(testutil::read_file(img)[28670], 0) << "the message was not taken";
}

// A guest finds only what the host left pending: a message whose control
// byte is clear (never sent, or taken already) is no message, and neither is
// an image too short for the channel.
TEST_F(VmLifecycle, GuestFindsNoMessageOnABadFloppy) {
    struct Case {
        const char* vm;
        std::string image;
        const char* error;
    };
    // The text is present but the control byte is 0, so it must not be taken for a message.
    std::string not_pending(28672, '\0');
    not_pending.replace(0, 5, "stale");
    // 672 bytes shorter than the full image, which puts the control byte's place beyond the end of
    // the file.
    std::string short_image(28000, '\0');
    short_image.replace(0, 5, "short");
    const Case cases[] = {
        {"np", not_pending, "no message is pending"},
        {"sh", short_image, "shorter than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vm);
        std::string img = home_.base() + "/" + c.vm + ".img";
        testutil::write_file(img, c.image);
        // More statements follow the floppy one. That the machine reaches its own poweroff shows
        // that a skipped statement does not end the program.
        create(c.vm, "floppy msg.txt\nlog after floppy\npoweroff\n");
        expect_ok({"storagectl", c.vm, "--name", "Floppy Controller", "--add", "floppy"});
        expect_ok({"storageattach", c.vm, "--storagectl", "Floppy Controller", "--port", "0",
                   "--device", "0", "--medium", img});
        start(c.vm);
        EXPECT_TRUE(wait_state(c.vm, "poweroff"));
        std::string l = log(c.vm);
        EXPECT_NE(l.find(c.error), std::string::npos) << l;
        EXPECT_NE(l.find("statement skipped"), std::string::npos) << l;
        // Both guests would write the same file in the shared folder, so its absence must hold
        // after each case.
        EXPECT_NE(access((shared_ + "/msg.txt").c_str(), F_OK), 0) << file("msg.txt");
        // A bare comparison in EXPECT_TRUE keeps a failure from printing the whole image.
        EXPECT_TRUE(testutil::read_file(img) == c.image) << "the image was changed";
    }
}

TEST_F(VmLifecycle, StartFailMarkersInTheLog) {
    // The same failure is worded by release: the summary in the log says "hrc=" from 7.0 on and
    // "rc=" before, which the 6.1.4 row covers.
    struct Case {
        const char* version;
        const char* marker;
        const char* text;
        const char* rc;
    } cases[] = {
        {"7.0.14r161095", "VERR_VMX_NO_VMX", "aText={VT-x is not available (VERR_VMX_NO_VMX)}",
         "hrc="},
        {"6.1.4r136177", "VERR_SVM_IN_USE", " (VERR_SVM_IN_USE)}", "rc="},
        {"7.0.14r161095", "VERR_EM_NO_MEMORY", " (VERR_EM_NO_MEMORY)}", "hrc="},
    };
    create("sf", "sleep 600\n");
    for (const auto& c : cases) {
        // Each case replaces the whole configuration, so the marker of the previous one does not
        // linger.
        home_.conf(std::string("version ") + c.version + "\nvm start-fail " + c.marker + "\n");
        VbmRun r = vbm({"startvm", "sf", "--type", "headless"});
        EXPECT_EQ(r.status, 1) << c.marker;
        // The line about waiting is printed before the attempt; the one about success must be
        // missing.
        EXPECT_EQ(r.out, "Waiting for VM \"sf\" to power on...\n");
        EXPECT_EQ(r.err,
                  "VBoxManage: error: The virtual machine 'sf' has terminated unexpectedly during "
                  "startup with exit code 1 (0x1)\n"
                  "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                  "MachineWrap, interface IMachine\n");
        std::string l = log("sf");
        EXPECT_TRUE(has(l, "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005)")) << l;
        EXPECT_TRUE(has(l, c.text)) << c.marker;
        EXPECT_TRUE(has(l, std::string("Power up failed (vrc=") + c.marker + ", " + c.rc +
                               "NS_ERROR_FAILURE (0X80004005))"))
            << l;
        // A power-up that fails leaves the machine off, not aborted, so the next case can start
        // the same machine again.
        EXPECT_EQ(state("sf"), "poweroff");
    }
}

TEST_F(VmLifecycle, NoPidLeavesTheProcessIdOutOfTheLog) {
    // The setting is in place before the start, because the header with the process ID is written
    // as the VM process begins its log.
    home_.conf("vm no-pid\n");
    create("np", "sleep 600\n");
    start("np");
    std::string l = log("np");
    EXPECT_TRUE(has(l, "Console: Machine state changed to 'Running'"));
    EXPECT_FALSE(has(l, "Process ID:"));
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port) {
    // A successful connection is enough; nothing is read, so a server that waits for the client to
    // speak first counts as well. fetch could not tell such a server from a closed port.
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

TEST_F(VmLifecycle, RemoteDesktopNeedsThePackUntilItIsInTheBasePackage) {
    // Up to 7.2.4 the server listens only with the pack installed; from 7.2.6 it listens either
    // way, and the pack then names no VRDE module.
    struct Case {
        const char* version;
        bool extpack;
        const char* packs_line;  // under "Installed Extension Packs:"
        bool listens;
    } cases[] = {
        {"6.1.50r161033", true,
         "  Oracle VM VirtualBox Extension Pack (Version: 6.1.50 r161033; VRDE Module: VBoxVRDP)",
         true},
        {"6.1.50r161033", false, "  None installed!", false},
        {"7.0.14r161095", false, "  None installed!", false},
        {"7.1.4r165100", true,
         "  Oracle VirtualBox Extension Pack (Version: 7.1.4 r165100; VRDE Module: VBoxVRDP)",
         true},
        {"7.2.4r170995", false, "  None installed!", false},
        {"7.2.6r172322", false, "  None installed!", true},
        {"7.2.6r172322", true,
         "  Oracle VirtualBox Extension Pack (Version: 7.2.6 r172322; VRDE Module: )", true},
    };
    create("rd", "sleep 600\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.extpack ? " with" : " without") + " the pack");
        // The machine is changed right after each power-off: no lock then.
        home_.conf(std::string("version ") + c.version + "\nextpack " +
                   (c.extpack ? "yes" : "no") + "\nvm unlock-delay 0\n");
        // A new port for each round, so a connection cannot reach a listener of the round before.
        int port = free_port();
        ASSERT_NE(port, 0);
        expect_ok({"-q", "modifyvm", "rd", "--vrde", "on", "--vrdeport", std::to_string(port),
                   "--vrdeaddress", "127.0.0.1"});
        start("rd");
        ASSERT_TRUE(testutil::wait_until([&] { return has(log("rd"), "'Running'"); }));
        std::string l = log("rd");
        EXPECT_TRUE(has(l, " Installed Extension Packs:\n")) << l;
        // The line under the heading has a time stamp of its own, so a plain search for both lines
        // would not do. The inner replacement puts a backslash before the characters special to a
        // regex: "(Version: 7.1.4" becomes "\(Version: 7\.1\.4".
        EXPECT_TRUE(std::regex_search(
            l, std::regex("Installed Extension Packs:\n\\d{2}:\\d{2}:\\d{2}\\.\\d{6} " +
                          std::regex_replace(std::string(c.packs_line),
                                             std::regex("[().;]"), "\\$&") +
                          "\n")))
            << l;
        EXPECT_EQ(accepts(port), c.listens);
        EXPECT_EQ(has(l, "VRDP: TCP server listening on port " + std::to_string(port) + "."),
                  c.listens)
            << l;
        // The log has either the line about listening or the one about the server that could not
        // be loaded, in step with whether the port accepts.
        EXPECT_EQ(has(l, "VRDE: the VRDE server could not be loaded"), !c.listens) << l;
        // The machine runs either way.
        EXPECT_EQ(state("rd"), "running");
        expect_ok({"controlvm", "rd", "poweroff"});
        ASSERT_TRUE(wait_state("rd", "poweroff"));
        // The port must be free again after the power-off; otherwise the VM process would have
        // outlived its machine.
        EXPECT_TRUE(testutil::wait_until([&] { return !accepts(port); }));
    }
    // With the server off nothing is said of it.
    home_.conf("");
    expect_ok({"-q", "modifyvm", "rd", "--vrde", "off"});
    start("rd");
    ASSERT_TRUE(testutil::wait_until([&] { return has(log("rd"), "'Running'"); }));
    EXPECT_FALSE(has(log("rd"), "VRDE: "));
    EXPECT_FALSE(has(log("rd"), "VRDP: "));
    expect_ok({"controlvm", "rd", "poweroff"});
}

TEST_F(VmLifecycle, SlowRestorePassesThroughRestoring) {
    create("slow", "sleep 600\n");
    start("slow");
    expect_ok({"controlvm", "slow", "savestate"});
    // Set between the save and the start, so the restore alone is slowed.
    home_.conf("vm slow-restore 3\n");
    VbmRun r;
    double t0 = dtime();
    // startvm returns after the restore is complete, so it runs in a thread of its own while this
    // one watches for the state in between.
    std::thread starter([&] { r = vbm({"startvm", "slow"}); });
    bool seen = wait_state("slow", "restoring");
    // r is written by the other thread and may be read only after the join.
    starter.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(r.status, 0) << r.err;
    // The command has to wait out the 3 seconds of the restore and not return early.
    EXPECT_GE(dtime() - t0, 3);
    EXPECT_EQ(state("slow"), "running");
}

// A child that runs the stand-in's VBoxManage in the user home args[0] with
// the other arguments, so that a test can end the command half-way.
testutil::ChildMode run_vbm("run_vbm", [](const std::vector<std::string>& args) {
    // Exit codes as a shell uses them: 126 when there is nothing to run, 127 when the program
    // could not be executed.
    if (args.empty()) return 126;
    // Set before execv, since the new program takes over the environment as it is at that moment.
    setenv("VBOX_USER_HOME", args[0].c_str(), 1);
    std::string program = simtest::sim_bin("VBoxManage");
    // execv wants pointers to char that are not const but does not change the strings. program and
    // args stay alive until the call, so the pointers hold.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (size_t i = 1; i < args.size(); ++i)
        argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    // execv returns on failure alone; on success the child has become VBoxManage and the test's
    // signal reaches the command itself.
    execv(program.c_str(), argv.data());
    return 127;
});

// A save writes the machine's memory at the rate sim.conf gives: "saving"
// meanwhile, refusing what cannot break into a save, and the command returns
// at its end. A command ended half-way does not end the save: the VM
// process finishes it, and the guest later goes on from where it was.
TEST_F(VmLifecycle, SaveTakesTimeByMemoryAndOutlivesItsCommand) {
    create("sv", "append trace.txt A\\n\nsleep 6\nappend trace.txt B\\n\nsleep 600\n");
    // Changed before the start, as a running machine is locked against modifyvm.
    expect_ok({"modifyvm", "sv", "--memory", "1024"});
    home_.conf("vm save-rate 256\n");  // 1024 MB at 256 MB/s: 4 s
    start("sv");
    ASSERT_TRUE(wait_file("trace.txt", "A\n"));

    VbmRun r;
    double t0 = dtime();
    // The command blocks for the 4 seconds of the save, so a thread runs it while the loop below
    // sends the commands that must be refused.
    std::thread saver([&] { r = vbm({"controlvm", "sv", "savestate"}); });
    bool seen = wait_state("sv", "saving");
    // All three have to arrive while the save is going on; its 4 seconds give them the time. A
    // second savestate is refused like the others.
    for (const char* refused : {"pause", "poweroff", "savestate"}) {
        VbmRun x = vbm({"controlvm", "sv", refused});
        EXPECT_EQ(x.status, 1) << refused;
        EXPECT_TRUE(has(x.err, "VBOX_E_INVALID_VM_STATE (0x80bb0002)")) << refused << ": " << x.err;
    }
    EXPECT_EQ(vbm({"snapshot", "sv", "take", "during"}).status, 1);
    // Joined before r is looked at, as the thread writes to it.
    saver.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kBar);
    // 1024 MB at 256 MB per second, measured from before the command was sent.
    EXPECT_GE(dtime() - t0, 4);
    EXPECT_EQ(state("sv"), "saved");
    std::string l = log("sv");
    EXPECT_LT(l.find("Console: Machine state changed to 'Saving'"),
              l.find("Console: Machine state changed to 'Saved'"));

    // Saved again, the command killed a second into the save.
    start("sv");
    ASSERT_TRUE(wait_state("sv", "running"));
    // Noted now, because the session and its process ID are gone once the save is complete.
    const int vm = vm_pid("sv");
    // The command runs as a child process, not a thread, so that it can be killed alone.
    int cmd = testutil::spawn_child("run_vbm", {home_.home(), "-q", "controlvm", "sv", "savestate"});
    ASSERT_GT(cmd, 0);
    // The kill must not come before the request has reached the VM process; "saving" proves that
    // it has.
    ASSERT_TRUE(wait_state("sv", "saving"));
    sleep_s(1);
    kill(cmd, SIGKILL);
    // A child ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(testutil::wait_child(cmd), 128 + SIGKILL);
    // Right after the command's death about 3 of the 4 seconds are still to go, so the machine
    // must be saving still. That it then becomes "saved" is the work of the VM process alone.
    EXPECT_EQ(state("sv"), "saving");
    EXPECT_TRUE(wait_state("sv", "saved"));
    EXPECT_TRUE(testutil::wait_until([&] { return !process_exists(vm); }, 30));

    // Both saves kept the guest's place: it goes on with B, not from A.
    home_.conf("");
    // Two saves and two restores lie within the guest's one sleep. A single A followed by B shows
    // that neither of them lost its place.
    start("sv");
    ASSERT_TRUE(wait_file("trace.txt", "A\nB\n"));
}

TEST_F(VmLifecycle, AbortAfterKillsTheVmWithItsMarker) {
    // The VM process ends itself one second after the start and leaves the given marker in its
    // log, so the cause can be read there.
    home_.conf("vm abort-after 1 VERR_EM_NO_MEMORY\n");
    create("ab", "sleep 600\n");
    start("ab");
    EXPECT_TRUE(wait_state("ab", "aborted"));
    EXPECT_TRUE(has(log("ab"), "VERR_EM_NO_MEMORY"));
}

TEST_F(VmLifecycle, IgnoredStopRequestsLeaveTheVmRunning) {
    for (const char* what : {"poweroff", "savestate"}) {
        // A machine for each request, since the first one is still running when the second is
        // tried.
        std::string name = std::string("ig") + what;
        create(name, "sleep 600\n");
        home_.conf(std::string("vm ignore ") + what + "\n");
        start(name);
        // The command reports success with a full progress bar although the machine goes on. A
        // caller can tell the difference only by asking for the state afterwards.
        VbmRun r = expect_ok({"controlvm", name, what});
        EXPECT_EQ(r.err, kBar);
        // One second rules out a stop that merely comes late.
        sleep_s(1);
        EXPECT_EQ(state(name), "running") << what;
    }
}

TEST_F(VmLifecycle, ServiceCrashOnRestorecurrent) {
    create("svc", "sleep 600\n");
    // Taken before the crash is configured, so there is a valid snapshot to restore and the crash
    // is the one reason for the failure.
    expect_ok({"snapshot", "svc", "take", "base"});
    home_.conf("vm svc-crash-on restorecurrent\n");
    VbmRun r = vbm({"snapshot", "svc", "restorecurrent"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "RPC_S_SERVER_UNAVAILABLE (0x800706ba)")) << r.err;
    // The restore did not take place, and the machine stays as it was.
    EXPECT_EQ(state("svc"), "poweroff");
}

// A bridged NIC is attached to its host interface at power-up: without one
// of that name the VM process fails and ends, and the machine stays off.
TEST_F(VmLifecycle, BridgedNicWithoutItsHostInterfaceFailsThePowerUp) {
    const struct {
        const char* name;
        const char* nic;
        const char* adapter;
        bool starts;
    } cases[] = {
        {"brempty", "bridged", "", false},
        {"brunknown", "bridged", "eth9", false},
        {"brknown", "bridged", "eth0", true},
        // Only a NIC attached bridged needs its interface.
        {"natempty", "nat", "", true},
    };
    // These are the host's interfaces for this test: "eth0" exists, "eth9" and the empty name do
    // not.
    home_.conf("bridged eth0\nbridged wlan0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        create(c.name, "sleep 600\n");
        // The NIC is set to bridged with its adapter in every case and then moved to NAT where the
        // row says so. The "natempty" machine thus keeps an empty adapter name that must not
        // matter.
        expect_ok({"modifyvm", c.name, "--nic1", "bridged", "--bridgeadapter1", c.adapter});
        if (std::string(c.nic) != "bridged") expect_ok({"modifyvm", c.name, "--nic1", c.nic});
        VbmRun r = vbm({"startvm", c.name, "--type", "headless"});
        if (c.starts) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(state(c.name), "running");
            // Stopped at once, because the failing cases expect the list of running machines to be
            // empty.
            expect_ok({"controlvm", c.name, "poweroff"});
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("Waiting for VM \"") + c.name + "\" to power on...\n");
        EXPECT_EQ(r.err, std::string("VBoxManage: error: Nonexistent host networking interface, "
                                     "name '") +
                             c.adapter +
                             "' (VERR_INTERNAL_ERROR)\n"
                             "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                             "component ConsoleWrap, interface IConsole\n");
        EXPECT_EQ(state(c.name), "poweroff");
        // A failed power-up must leave no session behind, or the machine would stay locked.
        EXPECT_EQ(vm_pid(c.name), 0);
        EXPECT_EQ(vbm({"list", "runningvms"}).out, "");
        EXPECT_TRUE(has(log(c.name), "Power up failed (vrc=VERR_INTERNAL_ERROR, hrc="))
            << log(c.name);
    }
}

// A VM process that dies while it resumes a saved state leaves the state
// kept ("aborted-saved", 7.0 and newer; "aborted" and the state lost
// before): the next start resumes it again. One that dies after the restore
// has nothing to keep.
TEST_F(VmLifecycle, DeathWhileRestoringKeepsTheSavedStateFrom70) {
    // Both rows go through the same steps. With 7.0 the state survives, so the guest goes on from
    // its sleep and writes B. With 6.1 the state is lost, so it boots afresh and writes A again.
    const struct {
        const char* name;
        const char* version;
        const char* dead;
        const char* after_restart;  // the guest's trace after the next start
    } cases[] = {
        {"as70", "7.0.14r161095", "aborted-saved", "A\nB\n"},
        {"as61", "6.1.4r136177", "aborted", "A\nA\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = std::string(c.name) + ".txt";
        home_.conf(std::string("version ") + c.version + "\n");
        create(c.name,
               "append " + trace + " A\\n\nsleep 4\nappend " + trace + " B\\n\nsleep 600\n");
        start(c.name);
        ASSERT_TRUE(wait_file(trace, "A\n"));
        expect_ok({"controlvm", c.name, "savestate"});

        // A restore of 600 seconds keeps the machine in "restoring" for as long as the test needs,
        // so the kill is sure to fall into it.
        home_.conf(std::string("version ") + c.version + "\nvm slow-restore 600\n");
        VbmRun r;
        std::thread starter([&] { r = vbm({"startvm", c.name}); });
        bool restoring = wait_state(c.name, "restoring");
        int pid = vm_pid(c.name);
        // The check matters: kill with process ID 0 would signal the test's own process group.
        if (pid > 0) kill(pid, SIGKILL);
        // Joined before the assertions: an ASSERT that left the test with the thread still
        // joinable would end the whole program through std::terminate.
        starter.join();
        ASSERT_TRUE(restoring);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "terminated unexpectedly during startup because of signal 9"))
            << r.err;
        EXPECT_EQ(state(c.name), c.dead);
        EXPECT_EQ(vm_pid(c.name), 0);

        // The slow restore is taken out again, or the next start would hang in it too.
        home_.conf(std::string("version ") + c.version + "\n");
        start(c.name);
        // The older release's trace is "A, A" for just the 4 seconds before the guest adds B, and
        // the polling has to see it in that time.
        EXPECT_TRUE(wait_file(trace, c.after_restart)) << file(trace);
        // Killed once the restore is done: aborted whatever the version.
        pid = vm_pid(c.name);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        EXPECT_TRUE(wait_state(c.name, "aborted"));
    }
}

// discardstate drops a saved state (saved becomes powered off,
// aborted-saved aborted); a machine without one, or one that runs, refuses.
TEST_F(VmLifecycle, DiscardstateDropsTheSavedState) {
    create("ds", "append ds.txt A\\n\nsleep 600\n");
    start("ds");
    ASSERT_TRUE(wait_file("ds.txt", "A\n"));
    // The running machine holds its lock, so the request fails there, before the question of a
    // saved state comes up.
    VbmRun r = vbm({"discardstate", "ds"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "is already locked for a session")) << r.err;
    EXPECT_TRUE(has(r.err, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)")) << r.err;
    EXPECT_EQ(state("ds"), "running");

    expect_ok({"controlvm", "ds", "savestate"});
    EXPECT_EQ(state("ds"), "saved");
    r = expect_ok({"discardstate", "ds"});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(state("ds"), "poweroff");
    // Nothing to resume: the guest boots afresh.
    start("ds");
    EXPECT_TRUE(wait_file("ds.txt", "A\nA\n"));
    expect_ok({"controlvm", "ds", "poweroff"});

    // Powered off and unlocked, so this time it is the missing saved state that is refused, with a
    // different message and code.
    r = vbm({"discardstate", "ds"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "VBoxManage: error: Cannot discard the saved state as the machine is not in the "
              "Saved or Aborted-Saved state (machine state: PoweredOff)\n"
              "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component "
              "SessionMachine, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"DiscardSavedState(true /* fDeleteFile */)\" at line "
              "423 of file VBoxManageMisc.cpp\n");
    // A missing name is an error of usage, status 2; a name that is not registered is a failure of
    // the request, status 1.
    EXPECT_EQ(vbm({"discardstate"}).status, 2);
    EXPECT_EQ(vbm({"discardstate", "nosuchvm"}).status, 1);

    // Aborted-saved: killed while restoring.
    expect_ok({"startvm", "ds"});
    expect_ok({"controlvm", "ds", "savestate"});
    // Configured after the save and before the start, to hold the restore open for the kill below.
    home_.conf("vm slow-restore 600\n");
    std::thread starter([&] { r = vbm({"startvm", "ds"}); });
    bool restoring = wait_state("ds", "restoring");
    int pid = vm_pid("ds");
    // 0 would address the test's own process group, so a missing session must not reach kill.
    if (pid > 0) kill(pid, SIGKILL);
    // The thread has to be joined before the assertion that may leave the test, and before r is
    // used again.
    starter.join();
    ASSERT_TRUE(restoring);
    ASSERT_EQ(state("ds"), "aborted-saved");
    home_.conf("");
    expect_ok({"discardstate", "ds"});
    // What remains after the state is dropped is the crash itself, so the machine is "aborted" and
    // not "poweroff".
    EXPECT_EQ(state("ds"), "aborted");
}

// A machine left aborted-saved is not locked: its current snapshot can be
// restored and it can be unregistered with its disks.
TEST_F(VmLifecycle, AbortedSavedMachineIsUnlocked) {
    // The lock a session leaves for a moment after it ends is not at issue.
    home_.conf("vm unlock-delay 0\n");
    create("au", "sleep 600\n");
    // Taken while the machine is off, which decides the state after the restore further down.
    expect_ok({"snapshot", "au", "take", "base"});
    start("au");
    expect_ok({"controlvm", "au", "savestate"});
    // The delay is repeated because each configuration replaces the one before it.
    home_.conf("vm slow-restore 600\nvm unlock-delay 0\n");
    VbmRun r;
    std::thread starter([&] { r = vbm({"startvm", "au"}); });
    bool restoring = wait_state("au", "restoring");
    int pid = vm_pid("au");
    if (pid > 0) kill(pid, SIGKILL);
    starter.join();
    ASSERT_TRUE(restoring);
    ASSERT_EQ(state("au"), "aborted-saved");
    home_.conf("vm unlock-delay 0\n");
    // Run straight after the crash: a lock left by the dead session would make the restore fail
    // here.
    expect_ok({"snapshot", "au", "restorecurrent"});
    EXPECT_EQ(state("au"), "poweroff");  // the snapshot was taken powered off
    // The delete must take the disk with it, which is checked at the end of the test.
    expect_ok({"unregistervm", "au", "--delete"});

    // A snapshot of an aborted-saved machine holds the saved state, as one
    // of a saved machine does.
    create("ak", "append ak.txt A\\n\nsleep 4\nappend ak.txt B\\n\nsleep 600\n");
    start("ak");
    ASSERT_TRUE(wait_file("ak.txt", "A\n"));
    expect_ok({"controlvm", "ak", "savestate"});
    home_.conf("vm slow-restore 600\nvm unlock-delay 0\n");
    // r is shared with the first thread, which was joined long before, so there is one writer at a
    // time.
    std::thread again([&] { r = vbm({"startvm", "ak"}); });
    restoring = wait_state("ak", "restoring");
    pid = vm_pid("ak");
    if (pid > 0) kill(pid, SIGKILL);
    again.join();
    ASSERT_TRUE(restoring);
    ASSERT_EQ(state("ak"), "aborted-saved");
    home_.conf("vm unlock-delay 0\n");
    expect_ok({"snapshot", "ak", "take", "kept"});
    // The restore has to bring back the saved state held by the snapshot, not just the settings:
    // the machine is "saved", and its guest goes on with B.
    expect_ok({"snapshot", "ak", "restorecurrent"});
    EXPECT_EQ(state("ak"), "saved");
    start("ak");
    EXPECT_TRUE(wait_file("ak.txt", "A\nB\n")) << file("ak.txt");
    EXPECT_NE(access((home_.base() + "/au.vdi").c_str(), F_OK), 0);
}

// The service notices a dead VM process only after `vm death-notice`
// seconds: until then the machine looks as its process left it and stays
// locked; sim.conf is read at every command, so a setting of 0 ends the wait.
TEST_F(VmLifecycle, DeadVmProcessIsNoticedAfterTheDeathNotice) {
    // 600 seconds is far longer than the test, so the death cannot be noticed by the mere passing
    // of time.
    home_.conf("vm death-notice 600\n");
    create("dn", "sleep 600\n");
    start("dn");
    int pid = vm_pid("dn");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The process that watched it records the death just after it.
    ASSERT_TRUE(testutil::wait_until([&] {
        // Both conditions are needed: the process must be gone, and the file that records its
        // death must exist. Without the record the checks below could run before the death is
        // known at all.
        return !sim::process_running(pid) &&
               access((folder("dn") + "/dn.death").c_str(), F_OK) == 0;
    }));
    EXPECT_EQ(state("dn"), "running");
    VbmRun r = vbm({"modifyvm", "dn", "--memory", "256"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)")) << r.err;
    // The session still names the dead process, which is why modifyvm met a lock.
    EXPECT_EQ(vm_pid("dn"), pid);

    // The next command reads the new setting and finds the wait over, so the state changes without
    // any other event.
    home_.conf("vm death-notice 0\n");
    EXPECT_EQ(state("dn"), "aborted");
    // With the death noticed the session is closed: the command refused above now succeeds, and no
    // process ID is left in the settings file.
    expect_ok({"modifyvm", "dn", "--memory", "256"});
    EXPECT_EQ(vm_pid("dn"), 0);
}

}  // namespace
