// The refusals of the real tool that a program must live with, one row
// each: the command, the state its machine is brought to first, and what
// the tool answers (exit status, the first line on stderr, the result code
// a caller reads out of the first "(0x"). A new refusal is a new row.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "testutil.h"

namespace {

using Args = std::vector<std::string>;

const char kVm[] = "t";
const char kCtl[] = "Hard Disk Controller";
const char kBar[] = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%";

// How the row's machine is prepared before its command.
enum class Setup {
    PoweredOff,      // created, never started
    Running,         // started, its guest sleeping, a snapshot taken
    Paused,          // started, then paused
    Saved,           // started, then savestate
    RestoredOnline,  // a snapshot taken while running, powered off, restored
    JustPoweredOff,  // started, powered off, the command sent at once
    WithSnapshots,   // two offline snapshots, then a second disk attached
    BridgedNowhere,  // powered off, its NIC bridged to an empty interface name
};

const char* setup_name(Setup s) {
    switch (s) {
        case Setup::PoweredOff:
            return "powered off";
        case Setup::Running:
            return "running";
        case Setup::Paused:
            return "paused";
        case Setup::Saved:
            return "saved";
        case Setup::RestoredOnline:
            return "restored from an online snapshot";
        case Setup::JustPoweredOff:
            return "just powered off";
        case Setup::WithSnapshots:
            return "with snapshots";
        case Setup::BridgedNowhere:
            return "bridged to no interface";
    }
    return "?";
}

struct World;

struct Row {
    Args command;  // the machine is kVm
    Setup setup;
    int status;
    std::string first_err;  // the first line of stderr ("" = stderr empty)
    std::string code;       // "0x80bb0002"; "" = no "(0x" anywhere in the output
    // What must hold afterwards (nothing changed, files gone, ...).
    std::function<void(const World&)> after = nullptr;
};

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The code a caller takes as the result: the text after the first "(0x" up
// to the next ")".
std::string first_code(const std::string& text) {
    size_t p = text.find("(0x");
    if (p == std::string::npos) return "";
    size_t end = text.find(')', p);
    return text.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
}

std::string mr_value(const std::string& out, const std::string& key) {
    std::string text = "\n" + out;
    for (const std::string& needle : {"\n" + key + "=\"", "\n" + key + "="}) {
        size_t p = text.find(needle);
        if (p == std::string::npos) continue;
        p += needle.size();
        size_t end = text.find_first_of("\"\n", p);
        return text.substr(p, end - p);
    }
    return "";
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One user home per row, so that a row's sim.conf and machine are its own.
struct World {
    simtest::SimHome home;

    simtest::Run vbm(const Args& a) const { return home.vbm(a); }
    void ok(const Args& a) const {
        simtest::Run r = vbm(a);
        ASSERT_EQ(r.status, 0) << a[0] << " " << (a.size() > 1 ? a[1] : "") << ": " << r.err;
    }
    std::string disk(const std::string& n) const { return home.base() + "/" + n + ".vdi"; }
    std::string info(const std::string& key) const {
        return mr_value(vbm({"showvminfo", kVm, "--machinereadable"}).out, key);
    }
    bool wait_state(const std::string& s) const {
        return testutil::wait_until([&] { return info("VMState") == s; }, 60);
    }
    void attach(const std::string& n, int port) const {
        testutil::write_file(disk(n), "#!sim-guest\nboot 0.1\nsleep 600\n");
        ok({"storageattach", kVm, "--storagectl", kCtl, "--port", std::to_string(port), "--device",
            "0", "--type", "hdd", "--medium", disk(n)});
    }

    // `conf`: sim.conf lines of the caller's own, which win over the
    // row's (the first setting of a name counts).
    void prepare(Setup s, const std::string& conf = "") const {
        // The moment after a power-off is made long enough that the
        // command surely falls into it; the other rows do without it, so
        // that they meet only the refusal they are about.
        home.conf(conf +
                  (s == Setup::JustPoweredOff ? "vm unlock-delay 60\n" : "vm unlock-delay 0\n"));
        ok({"createvm", "--name", kVm, "--basefolder", home.base(), "--register"});
        ok({"storagectl", kVm, "--name", kCtl, "--add", "sata"});
        attach("disk0", 0);
        switch (s) {
            case Setup::PoweredOff:
                return;
            case Setup::WithSnapshots:
                ok({"snapshot", kVm, "take", "s1"});
                ok({"snapshot", kVm, "take", "s2"});
                // Only the snapshots hold the first disk now.
                ok({"storageattach", kVm, "--storagectl", kCtl, "--port", "0", "--device", "0",
                    "--type", "hdd", "--medium", "none"});
                attach("disk1", 1);
                return;
            case Setup::BridgedNowhere:
                // Taken without a word: only the power-up finds it wrong.
                ok({"modifyvm", kVm, "--nic1", "bridged", "--bridgeadapter1", ""});
                return;
            default:
                break;
        }
        ok({"startvm", kVm, "--type", "headless"});
        ASSERT_TRUE(wait_state("running"));
        switch (s) {
            case Setup::Running:
                ok({"snapshot", kVm, "take", "live"});
                break;
            case Setup::Paused:
                ok({"controlvm", kVm, "pause"});
                break;
            case Setup::Saved:
                ok({"controlvm", kVm, "savestate"});
                break;
            case Setup::RestoredOnline:
                ok({"snapshot", kVm, "take", "live"});
                ok({"controlvm", kVm, "poweroff"});
                ASSERT_TRUE(wait_state("poweroff"));
                ok({"snapshot", kVm, "restorecurrent"});
                ASSERT_EQ(info("VMState"), "saved");
                break;
            case Setup::JustPoweredOff:
                ok({"controlvm", kVm, "poweroff"});
                break;
            default:
                break;
        }
    }
};

// The settings a refused command must have left alone.
void memory_unchanged(const World& w) {
    EXPECT_EQ(w.info("memory"), "128");
    EXPECT_EQ(w.info("cpus"), "1");
}

void controllers_unchanged(const World& w) {
    EXPECT_EQ(w.info("storagecontrollername0"), kCtl);
    EXPECT_EQ(w.info("storagecontrollername1"), "");
}

void still_registered(const World& w) {
    EXPECT_EQ(w.vbm({"showvminfo", kVm}).status, 0);
}

const std::string kNotRunning = "VBoxManage: error: Machine 't' is not currently running.";
const std::string kNotMutable = "VBoxManage: error: The machine is not mutable (state is Saved)";
const std::string kLocked =
    "VBoxManage: error: The machine 't' is already locked for a session (or being unlocked)";
const std::string kUnregisterLocked =
    "VBoxManage: error: Cannot unregister the machine 't' while it is locked";
const char kInvalidVmState[] = "0x80bb0002";
const char kObjectState[] = "0x80bb0007";

const Args kMemory = {"modifyvm", kVm, "--memory", "256"};
const Args kCpus = {"modifyvm", kVm, "--cpus", "2"};
const Args kAddIde = {"storagectl", kVm, "--name", "IDE", "--add", "ide"};
const Args kStats = {"debugvm", kVm, "statistics", "--pattern", "/Devices/*/TransmitBytes"};

std::vector<Row> rows() {
    const Args attach_hdd = {"storageattach", kVm,   "--storagectl", kCtl,
                             "--port",        "1",   "--device",     "0",
                             "--type",        "hdd", "--medium",     "disk-new.vdi"};
    return {
        // A machine without a VM process: the console's commands give one
        // line and no result code.
        {{"controlvm", kVm, "pause"}, Setup::PoweredOff, 1, kNotRunning, ""},
        {{"controlvm", kVm, "poweroff"}, Setup::Saved, 1, kNotRunning, ""},
        {kStats, Setup::PoweredOff, 1, kNotRunning, ""},
        {kStats, Setup::Saved, 1, kNotRunning, ""},

        // A saved machine keeps the hardware its saved memory was made for.
        {kMemory, Setup::Saved, 1, kNotMutable, kInvalidVmState, memory_unchanged},
        {kCpus, Setup::Saved, 1, kNotMutable, kInvalidVmState, memory_unchanged},
        {kMemory, Setup::RestoredOnline, 1, kNotMutable, kInvalidVmState, memory_unchanged},
        {{"modifyvm", kVm, "--description", "x", "--memory", "256"},
         Setup::Saved,
         1,
         kNotMutable,
         kInvalidVmState,
         [](const World& w) {
             memory_unchanged(w);
             EXPECT_EQ(w.info("description"), "");
         }},
        {{"modifyvm", kVm, "--nic1", "bridged"}, Setup::Saved, 1, kNotMutable, kInvalidVmState},
        {{"modifyvm", kVm, "--boot1", "disk"}, Setup::Saved, 1, kNotMutable, kInvalidVmState},
        {kAddIde, Setup::Saved, 1, kNotMutable, kInvalidVmState, controllers_unchanged},
        {attach_hdd, Setup::RestoredOnline, 1, kNotMutable, kInvalidVmState},
        {{"bandwidthctl", kVm, "add", "t_net", "--type", "network", "--limit", "1024G"},
         Setup::Saved,
         1,
         kNotMutable,
         kInvalidVmState},
        // What it still takes: what a running machine could change too.
        {{"modifyvm", kVm, "--description", "x", "--cpuexecutioncap", "50", "--cableconnected1",
          "off"},
         Setup::Saved,
         0,
         "",
         "",
         [](const World& w) {
             EXPECT_EQ(w.info("description"), "x");
             EXPECT_EQ(w.info("cpuexecutioncap"), "50");
         }},
        {{"sharedfolder", "add", kVm, "--name", "s", "--hostpath", "/tmp"},
         Setup::Saved,
         0,
         "",
         ""},

        // A running or paused machine is locked by its VM process.
        {kMemory, Setup::Running, 1, kLocked, kObjectState, memory_unchanged},
        {kAddIde, Setup::Paused, 1, kLocked, kObjectState, controllers_unchanged},
        {attach_hdd, Setup::Running, 1, kLocked, kObjectState},
        {{"sharedfolder", "add", kVm, "--name", "s", "--hostpath", "/tmp"},
         Setup::Running,
         1,
         kLocked,
         kObjectState},
        {{"bandwidthctl", kVm, "add", "t_net", "--type", "network", "--limit", "1024G"},
         Setup::Running,
         1,
         kLocked,
         kObjectState},
        {{"unregistervm", kVm, "--delete"},
         Setup::Running,
         1,
         kUnregisterLocked,
         kObjectState,
         still_registered},
        {{"startvm", kVm, "--type", "headless"},
         Setup::Paused,
         1,
         "VBoxManage: error: The machine 't' is already locked by a session (or being locked or "
         "unlocked)",
         kObjectState},
        {{"snapshot", kVm, "restorecurrent"},
         Setup::Running,
         1,
         "VBoxManage: error: Cannot delete the current state of the running machine (machine "
         "state: Running)",
         kInvalidVmState},

        // The service gives the session up a moment after the power-off has
        // returned: the machine shows powered off but is still locked.
        {kMemory, Setup::JustPoweredOff, 1, kLocked, kObjectState,
         [](const World& w) {
             memory_unchanged(w);
             EXPECT_EQ(w.info("VMState"), "poweroff");
         }},
        {kAddIde, Setup::JustPoweredOff, 1, kLocked, kObjectState, controllers_unchanged},
        {{"unregistervm", kVm, "--delete"},
         Setup::JustPoweredOff,
         1,
         kUnregisterLocked,
         kObjectState,
         still_registered},

        // A bridged NIC needs its host interface at power-up; the machine
        // stays powered off.
        {{"startvm", kVm, "--type", "headless"},
         Setup::BridgedNowhere,
         1,
         "VBoxManage: error: Nonexistent host networking interface, name '' (VERR_INTERNAL_ERROR)",
         "0x80004005",
         [](const World& w) { EXPECT_EQ(w.info("VMState"), "poweroff"); }},

        // Only a saved state can be discarded, and only without a VM process.
        {{"discardstate", kVm}, Setup::Saved, 0, "", "",
         [](const World& w) { EXPECT_EQ(w.info("VMState"), "poweroff"); }},
        {{"discardstate", kVm}, Setup::PoweredOff, 1,
         "VBoxManage: error: Cannot discard the saved state as the machine is not in the Saved or "
         "Aborted-Saved state (machine state: PoweredOff)",
         kInvalidVmState},
        {{"discardstate", kVm}, Setup::Running, 1, kLocked, kObjectState},

        // Every hard disk goes, attached now or only in a snapshot.
        {{"unregistervm", kVm, "--delete"},
         Setup::WithSnapshots,
         0,
         kBar,
         "",
         [](const World& w) {
             EXPECT_FALSE(exists(w.disk("disk0")));
             EXPECT_FALSE(exists(w.disk("disk1")));
             EXPECT_EQ(w.vbm({"list", "hdds"}).out, "");
         }},
    };
}

std::string describe(const Row& r) {
    std::string s;
    for (const auto& a : r.command)
        s += a + " ";
    return s + "[" + setup_name(r.setup) + "]";
}

TEST(StrictAnswers, EachRefusalAsTheRealTool) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(describe(row));
        World w;
        w.prepare(row.setup);
        if (::testing::Test::HasFatalFailure()) return;
        Args cmd = row.command;
        for (auto& a : cmd)
            if (a == "disk-new.vdi") a = w.disk("disk-new");
        if (cmd[0] == "storageattach") testutil::write_file(w.disk("disk-new"), "#!sim-guest\n");
        simtest::Run r = w.vbm(cmd);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(first_line(r.err), row.first_err) << r.err;
        EXPECT_EQ(first_code(r.out + r.err), row.code) << r.err;
        // startvm says it waits for the power-up before it learns that it
        // failed; every other refusal leaves stdout empty.
        if (row.status != 0 && cmd[0] != "startvm") {
            EXPECT_EQ(r.out, "");
        }
        if (row.after) row.after(w);
    }
}

// The lock of the moment after a power-off goes by itself, and the retry
// of a caller then goes through.
TEST(StrictAnswers, LockAfterPoweroffLapses) {
    World w;
    w.prepare(Setup::Running, "vm unlock-delay 1\n");
    w.ok({"controlvm", kVm, "poweroff"});
    simtest::Run r = w.vbm(kMemory);
    // A slow machine may have let the moment pass already.
    if (r.status != 0) {
        EXPECT_EQ(first_code(r.err), kObjectState) << r.err;
    }
    EXPECT_EQ(w.info("VMState"), "poweroff");
    EXPECT_TRUE(testutil::wait_until([&] { return w.vbm(kMemory).status == 0; }, 60));
    EXPECT_EQ(w.info("memory"), "256");
}

// A save of a set length holds its command until the state is written,
// whatever the machine's memory.
TEST(StrictAnswers, SaveSecondsHoldsSavestateUntilWritten) {
    World w;
    w.prepare(Setup::Running, "vm save-seconds 2\n");
    auto t0 = std::chrono::steady_clock::now();
    simtest::Run r = w.vbm({"controlvm", kVm, "savestate"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(took, 2);
    EXPECT_EQ(w.info("VMState"), "saved");
}

}  // namespace
