// Behaviour contract of the stand-in VBoxManage's configuration commands:
// the output shapes the program parses, usage errors, value checks, the
// session-lock rules, media identifiers and the faults of sim.conf. Every
// case runs the built executable.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "home.h"
#include "machine.h"
#include "registry.h"
#include "sim_test_util.h"
#include "testutil.h"

namespace {

using simtest::SimHome;
using Args = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The value of "key=" in machine-readable output, as printed (strings keep
// their quotes); "<missing>" when there is no such line.
std::string mr(const std::string& out, const std::string& key) {
    std::string needle = key + "=";
    size_t at = 0;
    while (out.compare(at, needle.size(), needle) != 0) {
        at = out.find('\n', at);
        if (at == std::string::npos) return "<missing>";
        ++at;
    }
    size_t start = at + needle.size();
    return out.substr(start, out.find('\n', start) - start);
}

std::string q(const std::string& s) {
    return "\"" + s + "\"";
}

std::string describe(const Args& args) {
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A process that stays alive until killed: a stand-in for a VM process that
// holds a machine's session.
testutil::ChildMode sleeper("cli_sleeper", [](const std::vector<std::string>&) {
    for (int i = 0; i < 600; ++i)
        sleep(1);
    return 0;
});
testutil::ChildMode quick_exit("cli_exit", [](const std::vector<std::string>&) { return 0; });

class CliTest : public ::testing::Test {
  protected:
    SimHome h;

    simtest::Run vbm(const Args& args) const { return h.vbm(args); }

    // createvm ... --register in the base folder; the machine's UUID.
    std::string create(const std::string& name) const {
        simtest::Run r = vbm({"createvm", "--name", name, "--basefolder", h.base(), "--ostype",
                              "Linux26_64", "--register"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        std::regex uuid_line("UUID: ([0-9a-f-]{36})");
        return std::regex_search(r.out, m, uuid_line) ? m[1].str() : "";
    }

    // A machine with an IDE controller, ready for attachments.
    std::string create_with_ide(const std::string& name) const {
        std::string uuid = create(name);
        simtest::Run r = vbm({"storagectl", name, "--name", "IDE", "--add", "ide"});
        EXPECT_EQ(r.status, 0) << r.err;
        return uuid;
    }

    std::string image(const std::string& file, const std::string& body = "sleep 5\n") const {
        std::string path = h.base() + "/" + file;
        testutil::write_file(path, "#!sim-guest\n" + body);
        return path;
    }

    simtest::Run attach_hdd(const std::string& vm, const std::string& path, int port = 0,
                            const char* setuuid = nullptr) const {
        Args a{"storageattach", vm,  "--storagectl", "IDE", "--port",   std::to_string(port),
               "--device",      "0", "--type",       "hdd", "--medium", path};
        if (setuuid) {
            a.push_back("--setuuid");
            a.push_back(setuuid);
        }
        return vbm(a);
    }

    std::string info(const std::string& vm) const {
        return vbm({"showvminfo", vm, "--machinereadable"}).out;
    }
};

// Changes a machine through the machine API under the registry lock, as
// another process of the stand-in (a VM process) would.
void edit_machine(const SimHome& h, const std::string& vm,
                  const std::function<void(sim::Machine&)>& change) {
    setenv("VBOX_USER_HOME", h.home().c_str(), 1);
    sim::RegistryLock lock;
    sim::Registry reg;
    ASSERT_TRUE(reg.load());
    sim::MachineEntry* e = reg.find_machine(vm);
    ASSERT_NE(e, nullptr);
    sim::Machine m;
    ASSERT_TRUE(m.load(e->settings_file));
    change(m);
    ASSERT_TRUE(m.save());
}

// Gives a machine's session to a process of ours, as a VM process holds it;
// the process is ended when the object goes. A session of a process that
// has already ended is what a killed VM process leaves.
class FakeSession {
  public:
    FakeSession(const SimHome& h, const std::string& vm, bool live = true) : live_(live) {
        // The machine's name after --startvm, as on a VM process's command
        // line: the stand-in checks it, so that a reused pid holds no session.
        pid_ = testutil::spawn_child(live ? "cli_sleeper" : "cli_exit", {"--startvm", vm});
        if (!live) testutil::wait_child(pid_);
        if (live) {
            // Until its exec the child still shows the test's own command line.
            int p = pid_;
            EXPECT_TRUE(testutil::wait_until([p] {
                std::string cmd = testutil::read_file("/proc/" + std::to_string(p) + "/cmdline");
                return cmd.find("--startvm") != std::string::npos;
            }));
        }
        int pid = pid_;
        edit_machine(h, vm, [pid](sim::Machine& m) { m.session_pid = pid; });
    }
    ~FakeSession() {
        if (live_) {
            kill(pid_, SIGKILL);
            testutil::wait_child(pid_);
        }
    }
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

  private:
    int pid_ = -1;
    bool live_;
};

// --- global options and host queries -------------------------------------

struct VersionCase {
    const char* conf;
    Args args;
    const char* out_prefix;  // what stdout starts with
    const char* out_suffix;  // ...and ends with
};

TEST_F(CliTest, VersionIsOneLineAfterAnyKernelWarning) {
    const VersionCase cases[] = {
        {"", {"--version"}, "7.0.14r161095\n", "7.0.14r161095\n"},
        {"", {"-q", "--version"}, "7.0.14r161095\n", "7.0.14r161095\n"},
        {"", {"-v"}, "7.0.14r161095\n", "7.0.14r161095\n"},
        {"", {"--nologo", "-V"}, "7.0.14r161095\n", "7.0.14r161095\n"},
        {"version 6.1.4_RPMFusionr136177\n",
         {"-q", "--version"},
         "6.1.4_RPMFusionr136177\n",
         "6.1.4_RPMFusionr136177\n"},
        {"hostinfo no-kernel-module\n",
         {"-q", "--version"},
         "WARNING: The vboxdrv kernel module is not loaded.",
         "fixed.\n7.0.14r161095\n"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(describe(c.args) + " with " + c.conf);
        h.conf(c.conf);
        simtest::Run r = vbm(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.compare(0, std::string(c.out_prefix).size(), c.out_prefix), 0) << r.out;
        std::string suffix = c.out_suffix;
        ASSERT_GE(r.out.size(), suffix.size());
        EXPECT_EQ(r.out.substr(r.out.size() - suffix.size()), suffix);
        EXPECT_EQ(r.err, "");
    }
}

// As the real tool: usage on standard output, after the logo unless -q.
TEST_F(CliTest, HelpIsTheUsageOnStandardOutput) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"-?"}, Args{"-q", "--help"}}) {
        SCOPED_TRACE(describe(args));
        simtest::Run r = vbm(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Usage:\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("VBoxManage [-V|--version]"), std::string::npos) << r.out;
        const bool logo = args.front() != "-q";
        EXPECT_EQ(r.out.find("Command Line Management Interface") != std::string::npos, logo)
            << r.out;
    }
}

TEST_F(CliTest, HostinfoVariantsGiveWhatTheProgramTellsApart) {
    struct Case {
        const char* variant;
        bool empty, processor_count, kernel_warning, old_library;
    };
    const Case cases[] = {
        {"ok", false, true, false, false},
        {"empty", true, false, false, false},
        {"no-processor-count", false, false, false, false},
        {"no-kernel-module", false, true, true, false},
        {"old-library", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        h.conf(std::string("hostinfo ") + c.variant + "\n");
        simtest::Run r = vbm({"-q", "list", "hostinfo"});
        std::string all = r.out + r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(all.empty(), c.empty) << all;
        EXPECT_EQ(has(r.out, "\nProcessor count: "), c.processor_count) << r.out;
        EXPECT_EQ(has(r.out, "WARNING: The vboxdrv kernel module is not loaded."),
                  c.kernel_warning);
        if (c.kernel_warning) {
            EXPECT_EQ(r.out.rfind("WARNING: ", 0), 0u);
        }
        EXPECT_EQ(has(all, "Warning: program compiled against ") && has(all, " using older "),
                  c.old_library);
        if (!c.empty) {
            EXPECT_TRUE(has(r.out, "Host Information:\n\nHost time: ")) << r.out;
        }
    }
}

TEST_F(CliTest, ExtpacksSystempropertiesAndBridgedInterfaces) {
    struct Case {
        const char* conf;
        Args args;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {"",
         {"list", "extpacks"},
         {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n",
          "\nVersion:      7.0.14\nRevision:     161095\n", "\nVRDE Module:  VBoxVRDP\n",
          "\nUsable:       true \n"},
         {}},
        {"extpack no\n", {"list", "extpacks"}, {"Extension Packs: 0\n"}, {"VBoxVRDP", "Oracle"}},
        {"version 7.1.4r165100\n",
         {"list", "extpacks"},
         {"Pack no. 0:     Oracle VirtualBox Extension Pack\n", "VRDE Module:    VBoxVRDP\n"},
         {"Oracle VM"}},
        {"",
         {"list", "systemproperties"},
         {"API version:                     7_0\n",
          "\nDefault Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"},
         {}},
        {"guest-additions none\n",
         {"list", "systemproperties"},
         {"\nDefault Guest Additions ISO:     \n"},
         {"VBoxGuestAdditions.iso"}},
        {"bridged eth0\nbridged en5: USB LAN\n",
         {"list", "bridgedifs"},
         {"Name:            eth0\nGUID:            ", "\nName:            en5: USB LAN\n",
          "\nIPV6NetworkMaskPrefixLength: 0\n",
          "\nVBoxNetworkName: HostInterfaceNetworking-eth0\n\n"},
         {}},
        {"", {"list", "bridgedifs"}, {}, {"Name:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args) + " with " + c.conf);
        h.conf(c.conf);
        simtest::Run r = vbm(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& p : c.present)
            EXPECT_TRUE(has(r.out, p)) << p << "\n" << r.out;
        for (const std::string& a : c.absent)
            EXPECT_FALSE(has(r.out, a)) << a << "\n" << r.out;
    }
    // The program takes the first interface's name up to the line feed.
    h.conf("bridged eth0\nbridged wlan0\n");
    EXPECT_EQ(vbm({"list", "bridgedifs"}).out.rfind("Name:            eth0\n", 0), 0u);
}

// --- showvminfo ----------------------------------------------------------

TEST_F(CliTest, ShowvminfoMachineReadableKeysAndQuoting) {
    std::string name = "q\"uo\\te";
    std::string uuid = create_with_ide(name);
    ASSERT_FALSE(uuid.empty());
    std::string disk = image("d.img");
    ASSERT_EQ(attach_hdd(name, disk).status, 0);
    simtest::Run r = vbm({"showvminfo", name, "--machinereadable"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string folder = h.base() + "/q_uo_te";
    const std::pair<std::string, std::string> expected[] = {
        {"name", q("q\\\"uo\\\\te")},
        {"UUID", q(uuid)},
        {"ostype", q("Linux 2.6 / 3.x / 4.x / 5.x (64-bit)")},
        {"CfgFile", q(folder + "/q_uo_te.vbox")},
        {"LogFldr", q(folder + "/Logs")},
        {"SnapFldr", q(folder + "/Snapshots")},
        {"memory", "128"},
        {"cpus", "1"},
        {"vram", "8"},
        {"cpuexecutioncap", "100"},
        {"hwvirtex", q("on")},
        {"VMState", q("poweroff")},
        {"nic1", q("nat")},
        {"natnet1", q("nat")},
        {"cableconnected1", q("on")},
        {"vrde", q("off")},
        {"storagecontrollername0", q("IDE")},
        {"storagecontrollertype0", q("PIIX4")},
        {q("IDE-0-0"), q(disk)},
        {q("IDE-0-1"), q("none")},
        {q("IDE-1-0"), q("none")},
    };
    for (const auto& e : expected)
        EXPECT_EQ(mr(r.out, e.first), e.second) << e.first;
    EXPECT_TRUE(std::regex_match(mr(r.out, q("IDE-ImageUUID-0-0")),
                                 std::regex("\"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            "[0-9a-f]{12}\"")));
    EXPECT_TRUE(
        std::regex_match(mr(r.out, "VMStateChangeTime"),
                         std::regex("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}\"")))
        << mr(r.out, "VMStateChangeTime");
    EXPECT_EQ(mr(r.out, "CurrentSnapshotName"), "<missing>");

    // The human-readable form, by UUID.
    simtest::Run human = vbm({"showvminfo", uuid});
    EXPECT_EQ(human.status, 0);
    EXPECT_TRUE(has(human.out, "\nState:           powered off (since ")) << human.out;
    EXPECT_TRUE(human.out.rfind("Name:            q\"uo\\te\n", 0) == 0) << human.out;
}

TEST_F(CliTest, SettingsOfEverySpellingShowInShowvminfo) {
    create("vm");
    struct Case {
        Args args;
        const char* key;
        const char* value;
    };
    // In order, on one machine: some rows rely on earlier ones.
    const Case cases[] = {
        {{"modifyvm", "vm", "--memory=512"}, "memory", "512"},
        {{"modifyvm", "vm", "--cpu-execution-cap", "50"}, "cpuexecutioncap", "50"},
        {{"modifyvm", "vm", "--ostype", "windows10_64"}, "ostype", "\"Windows 10 (64-bit)\""},
        {{"modifyvm", "vm", "--hwvirtex", "off"}, "hwvirtex", "\"off\""},
        {{"modifyvm", "vm", "--nat-dns-proxy1", "on"}, "natdnsproxy1", "\"on\""},
        {{"modifyvm", "vm", "--nic-speed1", "1000"}, "nicspeed1", "\"1000\""},
        {{"modifyvm", "vm", "--cable-connected1", "off"}, "cableconnected1", "\"off\""},
        {{"modifyvm", "vm", "--vrde", "on", "--vrde-port", "5000-5010"},
         "vrdeports",
         "\"5000-5010\""},
        {{"modifyvm", "vm", "--vrde-address", "127.0.0.1"}, "vrdeaddress", "\"127.0.0.1\""},
        {{"modifyvm", "vm", "--vrde-auth-type", "external"}, "vrdeauthtype", "\"external\""},
        {{"modifyvm", "vm", "--vrde-extpack", "VNC"}, "vrdeextpack", "\"VNC\""},
        {{"modifyvm", "vm", "--audio-driver", "pulse"}, "audio", "\"pulse\""},
        {{"modifyvm", "vm", "--audio-enabled", "off"}, "audio", "\"none\""},
        {{"modifyvm", "vm", "--usb-ohci", "on"}, "usb", "\"on\""},
        {{"modifyvm", "vm", "--clipboard-mode", "bidirectional"}, "clipboard", "\"bidirectional\""},
        {{"modifyvm", "vm", "--drag-and-drop", "hosttoguest"}, "draganddrop", "\"hosttoguest\""},
        {{"modifyvm", "vm", "--uart1", "0x3f8", "4"}, "uart1", "\"0x03f8,4\""},
        {{"modifyvm", "vm", "--nic1", "bridged", "--bridge-adapter1", "eth0"},
         "bridgeadapter1",
         "\"eth0\""},
        {{"storagectl", "vm", "--name", "S", "--add", "sata", "--sataportcount", "5"},
         "storagecontrollerportcount0",
         "\"5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        simtest::Run r = vbm(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mr(info("vm"), c.key), c.value);
    }
}

TEST_F(CliTest, SnapshotKeysFollowTheTree) {
    create("vm");
    edit_machine(h, "vm", [](sim::Machine& m) {
        m.snapshots.push_back({"11111111-1111-4111-8111-111111111111", "first", "", false, {}, "", {}});
        m.snapshots.push_back({"22222222-2222-4222-8222-222222222222",
                               "second",
                               "11111111-1111-4111-8111-111111111111",
                               true,
                               {},
                               "note",
                               {}});
        m.current_snapshot = "22222222-2222-4222-8222-222222222222";
    });
    std::string out = info("vm");
    EXPECT_EQ(mr(out, "SnapshotName"), q("first"));
    EXPECT_EQ(mr(out, "SnapshotUUID"), q("11111111-1111-4111-8111-111111111111"));
    EXPECT_EQ(mr(out, "SnapshotName-1"), q("second"));
    EXPECT_EQ(mr(out, "SnapshotDescription-1"), q("note"));
    EXPECT_EQ(mr(out, "CurrentSnapshotName"), q("second"));
    EXPECT_EQ(mr(out, "CurrentSnapshotUUID"), q("22222222-2222-4222-8222-222222222222"));
    EXPECT_EQ(mr(out, "CurrentSnapshotNode"), q("SnapshotName-1"));
}

TEST_F(CliTest, UnknownMachineGivesTheNotFoundBlock) {
    simtest::Run r = vbm({"-q", "showvminfo", "nosuch", "--machinereadable"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "VBoxManage: error: Could not find a registered machine named 'nosuch'\n"
              "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
              "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
              "VBoxManage: error: Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), "
              "machine.asOutParam())\" at line 2719 of file VBoxManageInfo.cpp\n");
    for (const Args& a :
         {Args{"modifyvm", "nosuch", "--memory", "64"},
          Args{"storagectl", "nosuch", "--name", "x", "--add", "ide"},
          Args{"unregistervm", "nosuch", "--delete"}, Args{"bandwidthctl", "nosuch", "list"}}) {
        simtest::Run e = vbm(a);
        EXPECT_EQ(e.status, 1) << describe(a);
        EXPECT_TRUE(has(e.err, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << describe(a) << e.err;
    }
}

// --- usage errors and values ---------------------------------------------

TEST_F(CliTest, UsageErrorsExitTwoWithoutResultCode) {
    create("vm");
    struct Case {
        Args args;
        const char* message;
    };
    const Case cases[] = {
        {{"frobnicate"}, "Invalid command 'frobnicate'"},
        {{}, "No subcommand specified"},
        {{"--frob", "list", "vms"}, "Unknown option: --frob"},
        {{"list", "nosuch"}, "nosuch"},
        {{"list"}, "list"},
        {{"showvminfo", "vm", "--bogus"}, "Unknown option: --bogus"},
        {{"modifyvm", "vm", "--x", "1"}, "Unknown option: --x"},
        {{"modifyvm", "vm", "--synthcpu", "on"}, "Unknown option: --synthcpu"},
        {{"modifyvm", "vm", "--memory"}, "--memory"},
        {{"modifyvm", "vm", "--memory", "lots"}, "lots"},
        {{"createvm", "--name", "x", "--bogus"}, "Unknown option: --bogus"},
        {{"createvm", "--basefolder", "/tmp"}, "--name"},
        {{"storagectl", "vm", "--name", "c", "--bogus"}, "Unknown option: --bogus"},
        {{"storageattach", "vm", "--storagectl", "c", "--bogus", "1"}, "Unknown option: --bogus"},
        {{"bandwidthctl", "vm", "frob"}, "frob"},
        {{"bandwidthctl", "vm", "add", "g", "--type", "network", "--bogus", "1"},
         "Unknown option: --bogus"},
        {{"sharedfolder", "add", "vm", "--name", "n", "--hostpath", "/tmp", "--bogus"},
         "Unknown option: --bogus"},
        {{"sharedfolder", "add", "vm", "--name", "n"}, "mandatory"},
        {{"closemedium", "disk"}, "required"},
        {{"showhdinfo", "a", "b"}, "b"},
        {{"unregistervm", "vm", "--bogus"}, "Unknown option: --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        simtest::Run r = vbm(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(has(r.out + r.err, "(0x")) << r.err;
        EXPECT_TRUE(has(r.err, "VBoxManage: error: ")) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(mr(info("vm"), "memory"), "128");
}

TEST_F(CliTest, BadValuesGiveTheInvalidArgBlockAndChangeNothing) {
    create("vm");
    struct Case {
        Args args;
        const char* message;
    };
    const Case cases[] = {
        {{"modifyvm", "vm", "--memory", "3"},
         "Invalid RAM size: 3 (must be in range [4, 2097152] MB)"},
        {{"modifyvm", "vm", "--memory", "2097153"}, "Invalid RAM size: 2097153"},
        {{"modifyvm", "vm", "--cpus", "65"},
         "Invalid virtual CPU count: 65 (must be in range [1, 64])"},
        {{"modifyvm", "vm", "--cpus", "0"}, "Invalid virtual CPU count: 0"},
        {{"modifyvm", "vm", "--memory", "256", "--acpi", "maybe"},
         "Invalid --acpi argument 'maybe'"},
        {{"modifyvm", "vm", "--cable-connected1", "yes"}, "'yes'"},
        {{"modifyvm", "vm", "--boot1", "tape"}, "tape"},
        {{"modifyvm", "vm", "--nic1", "wifi"}, "wifi"},
        {{"modifyvm", "vm", "--clipboard-mode", "sideways"}, "sideways"},
        {{"modifyvm", "vm", "--vrdeport", "port"}, "port"},
        {{"modifyvm", "vm", "--ostype", "Plan9"}, "Plan9"},
        {{"modifyvm", "vm", "--natpf1", "ssh,icmp,,2222,,22"}, "icmp"},
        {{"modifyvm", "vm", "--natpf1", "ssh,tcp,,70000,,22"}, "Invalid NAT rule"},
        {{"modifyvm", "vm", "--natpf1", "delete", "nosuch"}, "does not exist"},
        {{"createvm", "--name", "w", "--ostype", "Plan9"}, "Plan9"},
        {{"storagectl", "vm", "--name", "X", "--add", "tape"}, "tape"},
        {{"storagectl", "vm", "--name", "Y", "--add", "ide", "--controller", "IntelAHCI"},
         "IntelAHCI"},
        {{"storagectl", "vm", "--name", "Z", "--add", "sata", "--portcount", "31"},
         "Invalid port count: 31"},
        {{"bandwidthctl", "vm", "add", "g", "--type", "network", "--limit", "10x"},
         "Invalid unit suffix"},
        {{"bandwidthctl", "vm", "add", "g", "--type", "radio", "--limit", "10"}, "radio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        simtest::Run r = vbm(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "E_INVALIDARG (0x80070057)")) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
    std::string after = info("vm");
    EXPECT_EQ(mr(after, "memory"), "128");
    EXPECT_EQ(mr(after, "storagecontrollername0"), "<missing>");
    EXPECT_EQ(vbm({"bandwidthctl", "vm", "list"}).out, "");
    EXPECT_FALSE(exists(h.base() + "/w"));
}

TEST_F(CliTest, BandwidthLimitsAndNatRules) {
    create("vm");
    const std::pair<const char*, const char*> limits[] = {
        {"1024G", "1099511627776"}, {"512K", "524288"},  {"8m", "1000000"}, {"8k", "1000"},
        {"3", "3145728"},           {"2g", "250000000"},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.first);
        simtest::Run r =
            vbm({"bandwidthctl", "vm", "add", "g", "--type", "network", "--limit", l.first});
        ASSERT_EQ(r.status, 0) << r.err;
        simtest::Run list = vbm({"bandwidthctl", "vm", "list", "--machinereadable"});
        EXPECT_TRUE(has(list.out, std::string("MaxBytesPerSec=") + l.second + "\n")) << list.out;
        ASSERT_EQ(vbm({"bandwidthctl", "vm", "remove", "g"}).status, 0);
    }
    ASSERT_EQ(vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1024G"})
                  .status,
              0);
    simtest::Run dup =
        vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1"});
    EXPECT_TRUE(has(dup.err, "(0x80bb000c)")) << dup.err;
    EXPECT_EQ(vbm({"bandwidthctl", "vm", "set", "vm_net", "--limit", "800K"}).status, 0);
    EXPECT_TRUE(has(vbm({"bandwidthctl", "vm", "list", "--machinereadable"}).out,
                    "MaxBytesPerSec=819200\n"));
    EXPECT_TRUE(has(vbm({"bandwidthctl", "vm", "remove", "nosuch"}).err, "(0x80bb0001)"));

    // NAT rules: as the program adds them (no name), named, and deleted.
    ASSERT_EQ(vbm({"modifyvm", "vm", "--natpf1", ",tcp,127.0.0.1,2222,,22"}).status, 0);
    ASSERT_EQ(vbm({"modifyvm", "vm", "--nat-pf1", "web,tcp,,8080,,80"}).status, 0);
    std::string out = info("vm");
    EXPECT_EQ(mr(out, "Forwarding(0)"), q("tcp_2222_22,tcp,127.0.0.1,2222,,22"));
    EXPECT_EQ(mr(out, "Forwarding(1)"), q("web,tcp,,8080,,80"));
    simtest::Run same_port = vbm({"modifyvm", "vm", "--natpf1", "other,tcp,127.0.0.1,2222,,23"});
    EXPECT_TRUE(has(same_port.err, "(0x80070057)")) << same_port.err;
    ASSERT_EQ(vbm({"modifyvm", "vm", "--natpf1", "delete", "web"}).status, 0);
    out = info("vm");
    EXPECT_EQ(mr(out, "Forwarding(1)"), "<missing>");
    EXPECT_EQ(mr(out, "Forwarding(0)"), q("tcp_2222_22,tcp,127.0.0.1,2222,,22"));
}

// A group limits only the NIC assigned to it; the NIC line of showvminfo
// says which, and a group in use cannot be removed.
TEST_F(CliTest, NicJoinsAndLeavesABandwidthGroup) {
    create("vm");
    auto nic_line = [&] {
        std::string out = vbm({"showvminfo", "vm"}).out;
        size_t at = out.find("NIC 1:");
        return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_TRUE(has(nic_line(), ", Bandwidth group: none")) << nic_line();

    simtest::Run unknown = vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(has(unknown.err, "The bandwidth group 'vm_net' does not exist")) << unknown.err;
    EXPECT_TRUE(has(unknown.err, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << unknown.err;

    ASSERT_EQ(vbm({"bandwidthctl", "vm", "add", "vm_disk", "--type", "disk", "--limit", "1M"})
                  .status,
              0);
    simtest::Run disk = vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "vm_disk"});
    EXPECT_TRUE(has(disk.err, "(0x80070057)")) << disk.err;

    ASSERT_EQ(vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1M"})
                  .status,
              0);
    ASSERT_EQ(vbm({"modifyvm", "vm", "--nicbandwidthgroup1", "vm_net"}).status, 0);
    EXPECT_TRUE(has(nic_line(), ", Bandwidth group: vm_net")) << nic_line();

    simtest::Run in_use = vbm({"bandwidthctl", "vm", "remove", "vm_net"});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_TRUE(has(in_use.err, "The bandwidth group 'vm_net' is still in use")) << in_use.err;
    EXPECT_TRUE(has(in_use.err, "VBOX_E_OBJECT_IN_USE (0x80bb000c)")) << in_use.err;

    // 7.0's dashed spelling names the same setting.
    ASSERT_EQ(vbm({"modifyvm", "vm", "--nic-bandwidth-group1", "none"}).status, 0);
    EXPECT_TRUE(has(nic_line(), ", Bandwidth group: none")) << nic_line();
    EXPECT_EQ(vbm({"bandwidthctl", "vm", "remove", "vm_net"}).status, 0);
}

// --- the session lock ----------------------------------------------------

TEST_F(CliTest, MachineHeldByAVmProcessRefusesChanges) {
    create_with_ide("vm");
    std::string disk = image("d.img");
    std::string iso = h.base() + "/x.iso";
    testutil::write_file(iso, "iso");
    ASSERT_EQ(vbm({"storageattach", "vm", "--storagectl", "IDE", "--port", "1", "--device", "0",
                   "--type", "dvddrive", "--medium", "emptydrive"})
                  .status,
              0);
    ASSERT_EQ(vbm({"bandwidthctl", "vm", "add", "g", "--type", "network", "--limit", "1M"}).status,
              0);
    FakeSession session(h, "vm");

    const Args refused[] = {
        {"modifyvm", "vm", "--memory", "256"},
        {"modifyvm", "vm", "--cableconnected1", "off"},
        {"modifyvm", "vm", "--bogus-option"},
        {"storagectl", "vm", "--name", "SATA", "--add", "sata"},
        {"storagectl", "vm", "--name", "IDE", "--remove"},
        {"storageattach", "vm", "--storagectl", "IDE", "--port", "0", "--device", "0", "--type",
         "hdd", "--medium", disk},
        {"sharedfolder", "add", "vm", "--name", "s", "--hostpath", h.base()},
        {"bandwidthctl", "vm", "add", "g2", "--type", "network", "--limit", "1M"},
        {"bandwidthctl", "vm", "remove", "g"},
        {"unregistervm", "vm", "--delete"},
    };
    for (const Args& a : refused) {
        SCOPED_TRACE(describe(a));
        simtest::Run r = vbm(a);
        EXPECT_EQ(r.status, 1);
        // unregistervm takes no lock: the machine itself refuses.
        EXPECT_TRUE(has(r.err,
                        a[0] == "unregistervm"
                            ? "VBoxManage: error: Cannot unregister the machine 'vm' while it "
                              "is locked\n"
                            : "VBoxManage: error: The machine 'vm' is already locked for a "
                              "session (or being unlocked)\n"))
            << r.err;
        EXPECT_TRUE(has(r.err, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)")) << r.err;
    }
    // What still works: reading, and changing the medium of an existing drive.
    EXPECT_EQ(vbm({"showvminfo", "vm", "--machinereadable"}).status, 0);
    EXPECT_EQ(vbm({"bandwidthctl", "vm", "list"}).status, 0);
    EXPECT_TRUE(has(vbm({"list", "runningvms"}).out, "\"vm\" {"));
    simtest::Run dvd = vbm({"storageattach", "vm", "--storagectl", "IDE", "--port", "1", "--device",
                            "0", "--type", "dvddrive", "--medium", iso});
    EXPECT_EQ(dvd.status, 0) << dvd.err;
    std::string out = info("vm");
    EXPECT_EQ(mr(out, "memory"), "128");
    EXPECT_EQ(mr(out, q("IDE-1-0")), q(iso));
    EXPECT_TRUE(exists(h.base() + "/vm/vm.vbox"));
}

TEST_F(CliTest, SessionOfADeadProcessIsReapedAsAborted) {
    create("vm");
    FakeSession dead(h, "vm", false);
    EXPECT_EQ(mr(info("vm"), "VMState"), q("aborted"));
    simtest::Run r = vbm({"modifyvm", "vm", "--memory", "256"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = info("vm");
    EXPECT_EQ(mr(out, "VMState"), q("aborted"));
    EXPECT_EQ(mr(out, "memory"), "256");
    EXPECT_EQ(vbm({"list", "runningvms"}).out, "");
}

// controlvm and debugvm reach a machine only through its VM process: with
// none running (never started, or killed) every subcommand gets the one line
// without a result code, whatever follows it.
TEST_F(CliTest, ControlOfAMachineWithoutVmProcessIsOneLineWithoutCode) {
    create("off");
    create("dead");
    FakeSession dead(h, "dead", false);
    const Args subcommands[] = {
        {"pause"},
        {"resume"},
        {"poweroff"},
        {"savestate"},
        {"setlinkstate1", "on"},
        {"setlinkstate1", "off"},
        {"cpuexecutioncap", "50"},
        {"statistics", "--pattern", "/Devices/*/TransmitBytes"},
        {"statistics", "--reset"},
    };
    for (const char* vm : {"off", "dead"}) {
        for (const Args& sub : subcommands) {
            Args a{sub[0] == "statistics" ? "debugvm" : "controlvm", vm};
            a.insert(a.end(), sub.begin(), sub.end());
            SCOPED_TRACE(describe(a));
            simtest::Run r = vbm(a);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "VBoxManage: error: Machine '" + std::string(vm) +
                          "' is not currently running.\n");
        }
    }
    // An unknown machine is still the not-found block, with its code.
    simtest::Run missing = vbm({"controlvm", "nosuch", "pause"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has(missing.err, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << missing.err;
}

TEST_F(CliTest, ConcurrentCommandsLoseNoChange) {
    const int kMachines = 8;
    std::vector<std::thread> threads;
    std::vector<int> failures(kMachines, 0);
    for (int i = 0; i < kMachines; ++i) {
        threads.emplace_back([this, i, &failures] {
            std::string vm = "vm" + std::to_string(i);
            const Args steps[] = {
                {"createvm", "--name", vm, "--basefolder", h.base(), "--register"},
                {"modifyvm", vm, "--memory", std::to_string(256 + i)},
                {"storagectl", vm, "--name", "IDE", "--add", "ide"},
                {"showvminfo", vm, "--machinereadable"},
            };
            for (const Args& a : steps)
                failures[i] += vbm(a).status != 0;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(kMachines, 0));
    std::string list = vbm({"list", "vms"}).out;
    for (int i = 0; i < kMachines; ++i) {
        std::string vm = "vm" + std::to_string(i);
        EXPECT_TRUE(has(list, q(vm) + " {")) << list;
        std::string out = info(vm);
        EXPECT_EQ(mr(out, "memory"), std::to_string(256 + i));
        EXPECT_EQ(mr(out, "storagecontrollername0"), q("IDE"));
    }
}

// --- media ---------------------------------------------------------------

TEST_F(CliTest, AttachingRegistersTheImageAndWritesItsIdentifier) {
    std::string vm_uuid = create_with_ide("vm");
    std::string disk = image("d.img", "# a program\nsleep 5\n");
    ASSERT_EQ(attach_hdd("vm", disk).status, 0);
    std::string text = testutil::read_file(disk);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("^#!sim-guest\n#uuid: ([0-9a-f-]{36})\n")))
        << text;
    std::string id = m[1];
    EXPECT_TRUE(has(text, "\n# a program\nsleep 5\n"));
    EXPECT_EQ(mr(info("vm"), q("IDE-ImageUUID-0-0")), q(id));

    simtest::Run hd = vbm({"showhdinfo", disk});
    ASSERT_EQ(hd.status, 0) << hd.err;
    EXPECT_EQ(hd.out.rfind("UUID:           " + id + "\n", 0), 0u) << hd.out;
    EXPECT_TRUE(has(hd.out, "\nLocation:       " + disk + "\n"));
    EXPECT_TRUE(has(hd.out, "\nIn use by VMs:  vm (UUID: " + vm_uuid + ")\n")) << hd.out;
    EXPECT_EQ(vbm({"showmediuminfo", "disk", id}).out, hd.out);

    // --setuuid "" gives the image a new identifier, in the file and the registry.
    ASSERT_EQ(vbm({"storagectl", "vm", "--name", "IDE", "--remove"}).status, 0);
    ASSERT_EQ(vbm({"storagectl", "vm", "--name", "IDE", "--add", "ide"}).status, 0);
    ASSERT_EQ(attach_hdd("vm", disk, 0, "").status, 0);
    std::string text2 = testutil::read_file(disk);
    ASSERT_TRUE(std::regex_search(text2, m, std::regex("^#!sim-guest\n#uuid: ([0-9a-f-]{36})\n")));
    std::string id2 = m[1];
    EXPECT_NE(id2, id);
    EXPECT_EQ(text2.substr(text2.find('\n', 12)), text.substr(text.find('\n', 12)));
    EXPECT_EQ(mr(info("vm"), q("IDE-ImageUUID-0-0")), q(id2));
    EXPECT_TRUE(has(vbm({"showhdinfo", disk}).out, "UUID:           " + id2 + "\n"));

    // An image whose identifier was changed behind the registry's back.
    std::string other = "0b0e1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
    testutil::write_file(disk, "#!sim-guest\n#uuid: " + other + "\nsleep 5\n");
    std::string expected = "UUID {" + other + "} of the medium '" + disk +
                           "' does not match the value {" + id2 +
                           "} stored in the media registry ('" + h.home() + "/VirtualBox.xml')";
    for (const Args& a : {Args{"showhdinfo", disk},
                          Args{"storageattach", "vm", "--storagectl", "IDE", "--port", "1",
                               "--device", "0", "--type", "hdd", "--medium", disk}}) {
        SCOPED_TRACE(describe(a));
        simtest::Run r = vbm(a);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, expected)) << r.err;
        EXPECT_TRUE(has(r.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
    }
}

TEST_F(CliTest, ImagesOpenedMissingOrCopied) {
    create_with_ide("vm");
    // An unregistered file is opened and registered on a query; a file that
    // is no sim-guest image is left as it is.
    std::string vdi = h.base() + "/data.vdi";
    testutil::write_file(vdi, std::string(3000, 'x'));
    simtest::Run first = vbm({"showhdinfo", vdi});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has(first.out, "\nStorage format: VDI\n"));
    EXPECT_FALSE(has(first.out, "In use by VMs:"));
    EXPECT_FALSE(has(first.out, "(UUID: "));
    EXPECT_EQ(vbm({"showhdinfo", vdi}).out, first.out);
    EXPECT_EQ(testutil::read_file(vdi), std::string(3000, 'x'));

    // Missing files.
    std::string gone = h.base() + "/gone.img";
    std::string missing = "Could not find file for the medium '" + gone + "' (VERR_FILE_NOT_FOUND)";
    for (const Args& a : {Args{"showhdinfo", gone}, Args{"closemedium", "disk", gone},
                          Args{"storageattach", "vm", "--storagectl", "IDE", "--port", "0",
                               "--device", "0", "--type", "hdd", "--medium", gone}}) {
        SCOPED_TRACE(describe(a));
        simtest::Run r = vbm(a);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, missing)) << r.err;
        EXPECT_TRUE(has(r.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));
    }

    // A copy of a registered image carries its identifier.
    std::string disk = image("d.img");
    ASSERT_EQ(attach_hdd("vm", disk).status, 0);
    std::string copy = h.base() + "/copy.img";
    testutil::write_file(copy, testutil::read_file(disk));
    simtest::Run r = vbm({"showhdinfo", copy});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Cannot register the hard disk '" + copy + "'")) << r.err;
    EXPECT_TRUE(has(r.err, "(0x80070057)"));
}

TEST_F(CliTest, HardDisksBelongToOneMachineAndCannotBeClosedWhileAttached) {
    create_with_ide("a");
    std::string b_uuid = create_with_ide("b");
    std::string disk = image("d.img");
    ASSERT_EQ(attach_hdd("b", disk).status, 0);

    simtest::Run other = attach_hdd("a", disk);
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(has(other.err, "machine uuid {" + b_uuid + "}")) << other.err;
    EXPECT_TRUE(has(other.err, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"));
    simtest::Run twice = attach_hdd("b", disk, 1);
    EXPECT_TRUE(has(twice.err, "(0x80bb000c)")) << twice.err;

    simtest::Run close = vbm({"closemedium", "disk", disk, "--delete"});
    EXPECT_EQ(close.status, 1);
    EXPECT_TRUE(has(close.err, "Cannot close medium '" + disk + "' because it has 1 referrers"))
        << close.err;
    EXPECT_TRUE(has(close.err, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"));
    EXPECT_TRUE(exists(disk));

    // Detached, it closes; --delete removes the file with a progress bar.
    ASSERT_EQ(vbm({"storagectl", "b", "--name", "IDE", "--remove"}).status, 0);
    simtest::Run closed = vbm({"closemedium", "disk", disk, "--delete"});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_TRUE(
        has(closed.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"));
    EXPECT_FALSE(exists(disk));
    EXPECT_TRUE(has(vbm({"closemedium", "disk", disk}).err, "(0x80bb0004)"));
}

TEST_F(CliTest, UnregisterWithDeleteRemovesSettingsLogsAndAttachedDisks) {
    create_with_ide("vm");
    std::string disk = image("d.img");
    std::string iso = h.base() + "/x.iso";
    testutil::write_file(iso, "iso");
    ASSERT_EQ(attach_hdd("vm", disk).status, 0);
    ASSERT_EQ(vbm({"storageattach", "vm", "--storagectl", "IDE", "--port", "1", "--device", "0",
                   "--type", "dvddrive", "--medium", iso})
                  .status,
              0);
    std::string folder = h.base() + "/vm";
    testutil::write_file(folder + "/Logs/VBox.log", "log\n");
    testutil::write_file(folder + "/Logs/VBox.log.1", "old log\n");

    // Without --delete the files stay and the machine can come back.
    ASSERT_EQ(vbm({"unregistervm", "vm"}).status, 0);
    EXPECT_TRUE(has(vbm({"showvminfo", "vm"}).err, "VBOX_E_OBJECT_NOT_FOUND"));
    ASSERT_EQ(vbm({"registervm", folder + "/vm.vbox"}).status, 0);
    simtest::Run again = vbm({"registervm", folder + "/vm.vbox"});
    EXPECT_TRUE(has(again.err, "(0x80bb000c)")) << again.err;
    EXPECT_EQ(mr(info("vm"), q("IDE-0-0")), q(disk));

    simtest::Run r = vbm({"unregistervm", "vm", "--delete"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "100%\n"));
    EXPECT_FALSE(exists(folder + "/vm.vbox"));
    EXPECT_FALSE(exists(folder + "/Logs"));
    EXPECT_FALSE(exists(folder));
    EXPECT_FALSE(exists(disk));
    EXPECT_TRUE(exists(iso));
    EXPECT_EQ(vbm({"list", "vms"}).out, "");
    EXPECT_TRUE(has(vbm({"showhdinfo", disk}).err, "VERR_FILE_NOT_FOUND"));
    EXPECT_EQ(vbm({"closemedium", "dvd", iso}).status, 0);
    simtest::Run missing = vbm({"registervm", folder + "/vm.vbox"});
    EXPECT_TRUE(has(missing.err, "(0x80bb0004)")) << missing.err;
}

// --- faults of sim.conf --------------------------------------------------

TEST_F(CliTest, EachFaultKind) {
    create("vm");
    struct Case {
        const char* conf;
        int status;
        std::vector<std::string> any_of;  // stderr holds one of these ("" = nothing printed)
    };
    const Case cases[] = {
        {"fault * always locked\n",
         1,
         {"The machine 'vm' is already locked for a session (or being unlocked)\n"
          "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"}},
        {"fault * always unreachable\n",
         1,
         {"VBoxManage: error: Failed to create the VirtualBox object!\nVBoxManage: error: Code "
          "CO_E_SERVER_EXEC_FAILURE (0x80080005)"}},
        {"fault * always rpc\n", 1, {"RPC_S_SERVER_UNAVAILABLE (0x800706ba)"}},
        {"fault * always code 0x80bb0005\n", 1, {"VBOX_E_IPRT_ERROR (0x80bb0005)"}},
        {"fault * always code 80bb0099\n", 1, {"(0x80bb0099)"}},
        {"fault * always code 0x80080005\n", 1, {"Failed to create the VirtualBox object!"}},
        {"fault * always silent\n", 1, {""}},
        {"fault * always flaky 100\n", 1, {"(0x80bb0007)", "(0x80080005)"}},
        {"fault * always flaky 0\n", 0, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        h.conf(c.conf);
        simtest::Run r = vbm({"-q", "showvminfo", "vm", "--machinereadable"});
        EXPECT_EQ(r.status, c.status) << r.err;
        bool matched = false;
        for (const std::string& s : c.any_of) {
            matched = matched || (s.empty() ? r.err.empty() : has(r.err, s));
        }
        EXPECT_TRUE(matched) << r.err;
        EXPECT_EQ(r.out.empty(), c.status != 0) << r.out;
    }

    h.conf("fault \"showvminfo *\" always hang 1\n");
    auto start = std::chrono::steady_clock::now();
    simtest::Run hung = vbm({"showvminfo", "vm", "--machinereadable"});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(hung.status, 0);
    EXPECT_EQ(mr(hung.out, "name"), q("vm"));
    EXPECT_GE(waited, 0.95);
    // The lock was not held while it slept: another command got through.
    EXPECT_EQ(vbm({"list", "vms"}).status, 0);
}

TEST_F(CliTest, FaultCountsSpanProcesses) {
    create("vm");
    h.conf("# two failures, then normal service\nfault \"list vms\" 2 code 0x80004005\n");
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i)
        statuses.push_back(vbm({"-q", "list", "vms"}).status);
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 0, 0}));
}

TEST_F(CliTest, FaultPatternsAreGlobsOverTheArguments) {
    create("vm");
    h.conf(
        "fault \"showvminfo * --machinereadable\" always code 0x80bb0005\n"
        "fault \"list ?ms\" 1 silent\n"
        "fault --version 1 unreachable\n");
    struct Case {
        Args args;
        bool fails;
    };
    const Case cases[] = {
        {{"-q", "showvminfo", "vm", "--machinereadable"}, true},
        {{"showvminfo", "vm", "--machinereadable"}, true},
        {{"showvminfo", "vm"}, false},
        {{"list", "vms"}, true},
        {{"list", "vms"}, false},
        {{"list", "runningvms"}, false},
        {{"-q", "--version"}, true},
        {{"-q", "--version"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        EXPECT_EQ(vbm(c.args).status != 0, c.fails);
    }
}

// --- the program's own sequences ------------------------------------------

// The commands VM creation issues, in order (NAT variant, with floppy,
// guest additions, bandwidth group, port forward, remote desktop, shared and
// scratch folders), then those of deregistration with media deletion.
TEST_F(CliTest, CreationSequenceGivesAConfiguredMachineAndDeregistrationRemovesIt) {
    std::string slot = h.base() + "/slot";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    std::string ga = h.base() + "/VBoxGuestAdditions.iso";
    testutil::write_file(ga, "iso");
    h.conf("guest-additions " + ga + "\n");
    std::string disk = slot + "/vm_image.vdi";
    testutil::write_file(disk, "#!sim-guest\nsleep 100\n");
    std::string floppy = slot + "/floppy.img";
    testutil::write_file(floppy, std::string(1474560, '\0'));
    const std::string vm = "orvik_123";

    const Args sequence[] = {
        {"createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26_64", "--register"},
        {"modifyvm", vm, "--description", "Task \"x\" of app"},
        {"modifyvm", vm, "--memory", "2048"},
        {"modifyvm", vm, "--cpus", "2"},
        {"modifyvm", vm, "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", vm, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
        {"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", vm, "--cableconnected1", "on"},
        {"modifyvm", vm, "--usb", "off"},
        {"modifyvm", vm, "--uart1", "off", "--uart2", "off"},
        {"modifyvm", vm, "--lpt1", "off", "--lpt2", "off"},
        {"modifyvm", vm, "--audio", "none"},
        {"modifyvm", vm, "--clipboard-mode", "disabled"},
        // The old drag-and-drop name is gone from 6.1.0 on.
        {"modifyvm", vm, "--drag-and-drop", "disabled"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--portcount", "3"},
        {"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"},
        {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
        {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
         "0", "--type", "dvddrive", "--medium", ga},
        {"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
         "--medium", floppy},
        {"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
        {"modifyvm", vm, "--nicbandwidthgroup1", vm + "_net"},
        {"modifyvm", vm, "--natpf1", ",tcp,127.0.0.1,35001,,80"},
        {"modifyvm", vm, "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
         "--vrdeauthtype", "null", "--vrdeport", "35002"},
        {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"},
        {"sharedfolder", "add", vm, "--name", "scratch", "--hostpath", h.base() + "/scratch"},
    };
    for (const Args& a : sequence) {
        simtest::Run r = vbm(a);
        ASSERT_EQ(r.status, 0) << describe(a) << "\n" << r.err;
        EXPECT_FALSE(has(r.out + r.err, "(0x")) << describe(a);
    }

    simtest::Run r = vbm({"-q", "showvminfo", vm, "--machinereadable"});
    ASSERT_EQ(r.status, 0);
    std::string folder = slot + "/" + vm;
    const std::pair<std::string, std::string> expected[] = {
        {"name", q(vm)},
        {"ostype", q("Linux 2.6 / 3.x / 4.x / 5.x (64-bit)")},
        {"CfgFile", q(folder + "/" + vm + ".vbox")},
        {"LogFldr", q(folder + "/Logs")},
        {"description", q("Task \\\"x\\\" of app")},
        {"memory", "2048"},
        {"cpus", "2"},
        {"acpi", q("on")},
        {"ioapic", q("on")},
        {"boot1", q("disk")},
        {"boot2", q("dvd")},
        {"boot3", q("none")},
        {"boot4", q("none")},
        {"VMState", q("poweroff")},
        {"nic1", q("nat")},
        {"natnet1", q("nat")},
        {"natdnsproxy1", q("on")},
        {"cableconnected1", q("on")},
        {"usb", q("off")},
        {"uart1", q("off")},
        {"uart2", q("off")},
        {"lpt1", q("off")},
        {"lpt2", q("off")},
        {"audio", q("none")},
        {"clipboard", q("disabled")},
        {"draganddrop", q("disabled")},
        {"storagecontrollername0", q("Hard Disk Controller")},
        {"storagecontrollertype0", q("IntelAhci")},
        {"storagecontrollerportcount0", q("3")},
        {"storagecontrollername1", q("Floppy Controller")},
        {"storagecontrollertype1", q("I82078")},
        {q("Hard Disk Controller-0-0"), q(disk)},
        {q("Hard Disk Controller-1-0"), q(ga)},
        {q("Hard Disk Controller-2-0"), q("none")},
        {q("Floppy Controller-0-0"), q(floppy)},
        {"Forwarding(0)", q("tcp_35001_80,tcp,127.0.0.1,35001,,80")},
        {"vrde", q("on")},
        {"vrdeport", "35002"},
        {"vrdeauthtype", q("null")},
        {"SharedFolderNameMachineMapping1", q("shared")},
        {"SharedFolderPathMachineMapping1", q(slot + "/shared")},
        {"SharedFolderNameMachineMapping2", q("scratch")},
        {"SharedFolderPathMachineMapping2", q(h.base() + "/scratch")},
        {"BandwidthGroupName0", q(vm + "_net")},
        {"BandwidthGroupLimit0", "1099511627776"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(mr(r.out, e.first), e.second) << e.first;
    EXPECT_TRUE(has(vbm({"showvminfo", vm}).out, "Storage Controller Host I/O Caching (0): off"));
    EXPECT_TRUE(has(vbm({"showvminfo", vm}).out, ", Bandwidth group: " + vm + "_net"));
    EXPECT_TRUE(has(vbm({"showhdinfo", disk}).out, "In use by VMs:  " + vm + " (UUID: "));
    EXPECT_TRUE(exists(folder + "/Logs"));

    const Args deregistration[] = {
        {"modifyvm", vm, "--nicbandwidthgroup1", "none"},
        {"bandwidthctl", vm, "remove", vm + "_net"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--remove"},
        {"storagectl", vm, "--name", "Floppy Controller", "--remove"},
        {"unregistervm", vm, "--delete"},
        {"closemedium", "disk", disk, "--delete"},
        {"closemedium", "floppy", floppy, "--delete"},
    };
    for (const Args& a : deregistration) {
        simtest::Run d = vbm(a);
        EXPECT_EQ(d.status, 0) << describe(a) << "\n" << d.err;
    }
    EXPECT_FALSE(exists(disk));
    EXPECT_FALSE(exists(floppy));
    EXPECT_FALSE(exists(folder));
    EXPECT_TRUE(exists(ga));
    EXPECT_TRUE(has(vbm({"showvminfo", vm, "--machinereadable"}).err, "VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_EQ(vbm({"list", "vms"}).out, "");
    // The guest additions stay registered until closed, like any DVD image.
    EXPECT_EQ(vbm({"closemedium", "dvd", ga}).status, 0);
}

TEST_F(CliTest, BridgedModeAndCreateErrors) {
    h.conf("bridged eth7\n");
    create("vm");
    ASSERT_EQ(vbm({"modifyvm", "vm", "--nic1", "bridged", "--cableconnected1", "off"}).status, 0);
    ASSERT_EQ(vbm({"modifyvm", "vm", "--bridgeadapter1", "eth7"}).status, 0);
    std::string out = info("vm");
    EXPECT_EQ(mr(out, "nic1"), q("bridged"));
    EXPECT_EQ(mr(out, "bridgeadapter1"), q("eth7"));
    EXPECT_EQ(mr(out, "cableconnected1"), q("off"));
    EXPECT_EQ(mr(out, "natnet1"), "<missing>");

    simtest::Run dup = vbm({"createvm", "--name", "vm", "--basefolder", h.base(), "--register"});
    EXPECT_EQ(dup.status, 1);
    EXPECT_TRUE(has(dup.err, "Machine settings file '" + h.base() + "/vm/vm.vbox' already exists"))
        << dup.err;
    EXPECT_TRUE(has(dup.err, "VBOX_E_FILE_ERROR (0x80bb0004)"));

    simtest::Run plain = vbm({"createvm", "--name", "loose", "--basefolder", h.base()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.rfind("Virtual machine 'loose' is created.\nUUID: ", 0), 0u) << plain.out;
    EXPECT_TRUE(has(plain.out, "\nSettings file: '" + h.base() + "/loose/loose.vbox'\n"));
    EXPECT_TRUE(has(vbm({"showvminfo", "loose"}).err, "VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_EQ(vbm({"registervm", h.base() + "/loose/loose.vbox"}).status, 0);
    EXPECT_EQ(mr(info("loose"), "ostype"), q("Other/Unknown"));
}

}  // namespace
