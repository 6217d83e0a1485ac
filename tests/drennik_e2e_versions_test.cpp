// End-to-end tests of drennik across the VirtualBox releases the stand-in
// can pretend to be. Every row runs the same job, one that touches what
// changed between releases: NAT networking under a bandwidth limit from the
// client's preferences, the remote desktop (which needs the extension pack
// until the base package brought its own server), periodic checkpoints and
// a quit whose next run restores the VM from its snapshot. What the
// stand-in got is read from its argument record, the VM's settings while it
// runs, and drennik's log.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::has_message;
using drennik_e2e::has_message_containing;
using drennik_e2e::job_xml;
using drennik_e2e::Strings;
using drennik_e2e::World;

// The client's download limit, 100 KiB a second: drennik turns it into the
// group limit "100K".
constexpr int kDownloadLimit = 102400;
const char kLimitArgument[] = "100K";

struct Row {
    std::string version;  // sim.conf `version`
    bool extpack;         // sim.conf `extpack`
    bool remote_desktop;  // whether a remote desktop is to be reported
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.version << (r.extpack ? " with" : " without") << " the extension pack";
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    std::string name = "v" + info.param.version;
    for (char& c : name)
        if (c == '.') c = '_';
    return name + (info.param.extpack ? "_pack" : "_no_pack");
}

// Every supported release with its pack; 7.2.4 and 7.2.6 also without it,
// since 7.2.6 is the first release whose base package serves the remote
// desktop.
std::vector<Row> rows() {
    return {
        {"5.2.44r139111", true, true},  {"6.1.0r135406", true, true}, {"6.1.50r161033", true, true},
        {"7.0.14r161095", true, true},  {"7.1.4r165100", true, true}, {"7.2.4r170995", true, true},
        {"7.2.4r170995", false, false}, {"7.2.6r172322", true, true}, {"7.2.6r172322", false, true},
    };
}

// A command's arguments from its sub-command on: the program and the
// global options before it are left out.
Strings sub_command(const Strings& argv) {
    size_t i = 1;
    while (i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-' && argv[i] != "--version")
        ++i;
    return i < argv.size() ? Strings(argv.begin() + static_cast<long>(i), argv.end()) : Strings{};
}

// The stand-in's record split into runs of drennik: each run begins with the
// version query.
std::vector<std::vector<Strings>> commands_by_run(const std::vector<Strings>& record) {
    std::vector<std::vector<Strings>> runs;
    for (const Strings& argv : record) {
        Strings cmd = sub_command(argv);
        if (cmd.empty()) continue;
        if (cmd[0] == "--version" || runs.empty()) runs.emplace_back();
        runs.back().push_back(cmd);
    }
    return runs;
}

std::string joined(const Strings& cmd) {
    std::string s;
    for (const std::string& a : cmd)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

std::string listing(const std::vector<Strings>& cmds) {
    std::string s;
    for (const Strings& c : cmds)
        s += "  " + joined(c) + "\n";
    return s;
}

bool starts_with(const Strings& cmd, const Strings& head) {
    if (cmd.size() < head.size()) return false;
    for (size_t i = 0; i < head.size(); ++i)
        if (cmd[i] != head[i]) return false;
    return true;
}

bool any_starts_with(const std::vector<Strings>& cmds, const Strings& head) {
    for (const Strings& c : cmds)
        if (starts_with(c, head)) return true;
    return false;
}

bool any_holds(const std::vector<Strings>& cmds, const std::string& arg) {
    for (const Strings& c : cmds)
        for (const std::string& a : c)
            if (a == arg) return true;
    return false;
}

// The VM's name, from the createvm command of the record; "" when there is
// none.
std::string vm_name_of(const std::vector<Strings>& record) {
    for (const Strings& argv : record) {
        Strings cmd = sub_command(argv);
        if (cmd.empty() || cmd[0] != "createvm") continue;
        for (size_t i = 1; i + 1 < cmd.size(); ++i)
            if (cmd[i] == "--name") return cmd[i + 1];
    }
    return "";
}

// The first line of `text` that starts with `prefix`, "" when none does.
std::string line_starting(const std::string& text, const std::string& prefix) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The value of KEY="..." (or KEY=number) in a machine-readable listing.
std::string machine_value(const std::string& text, const std::string& key) {
    std::string line = line_starting(text, key + "=");
    if (line.empty()) return "";
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// The limit in bytes a second of the bandwidth group `group`, from the
// machine-readable listing; "" when the VM has no such group.
std::string group_limit(const std::string& listing_text, const std::string& group) {
    for (int i = 0; i < 16; ++i) {
        std::string n = std::to_string(i);
        std::string name = machine_value(listing_text, "BandwidthGroupName" + n);
        if (name.empty()) break;
        if (name == group) return machine_value(listing_text, "BandwidthGroupLimit" + n);
    }
    return "";
}

// What drennik and the stand-in said about a refused option: drennik's log
// carries the output of a command that failed, its trace that of every
// command it traced.
std::string unknown_option_lines(const World& w, const ClientResult& r) {
    std::string found;
    for (const std::string& text :
         {r.task_stderr, testutil::read_file(w.slot_file("vbox_trace.txt"))}) {
        size_t at = 0;
        while ((at = text.find("Unknown option", at)) != std::string::npos) {
            size_t b = text.rfind('\n', at);
            b = b == std::string::npos ? 0 : b + 1;
            size_t e = text.find('\n', at);
            found += text.substr(b, e == std::string::npos ? std::string::npos : e - b) + "\n";
            at = e == std::string::npos ? text.size() : e;
        }
    }
    return found;
}

// The VM's settings while it runs: the human-readable and the
// machine-readable listing, read once drennik has applied the preferences.
struct RunningVm {
    std::string name;
    std::string human;
    std::string machine;
};

RunningVm read_running_vm(const World& w, const std::string& argv_log) {
    RunningVm vm;
    if (!w.wait_in_loop()) return vm;
    vm.name = vm_name_of(drennik_e2e::read_argv_log(argv_log));
    if (vm.name.empty()) return vm;
    vm.human = w.vbm({"showvminfo", vm.name});
    vm.machine = w.vbm({"showvminfo", vm.name, "--machinereadable"});
    return vm;
}

// The attachment of the first NIC that the last --nic1 before the first
// startvm set; "" when there was no startvm, "(unset)" when no --nic1 came
// before it.
std::string nic1_at_start(const std::vector<Strings>& cmds) {
    std::string nic1 = "(unset)";
    for (const Strings& c : cmds) {
        if (!c.empty() && c[0] == "startvm") return nic1;
        for (size_t i = 0; i + 1 < c.size(); ++i)
            if (c[i] == "--nic1") nic1 = c[i + 1];
    }
    return "";
}

class VersionTest : public ::testing::TestWithParam<Row> {};

// A guest that computes and then sleeps, quit at 10 s with the saved state
// in use: the quit's checkpoint is a snapshot, the second run restores it and
// the guest ends the job from there. The short checkpoint interval is the
// one the preferences are applied with; the first periodic checkpoint waits
// for a random offset of up to ten minutes, so none comes in this run.
TEST_P(VersionTest, RunsTheJobAsTheReleaseAllows) {
    const Row& row = GetParam();
    World w;
    w.sim_conf("version " + row.version + "\nextpack " + (row.extpack ? "yes" : "no") + "\n");
    w.job_description(
        job_xml("  <enable_network/>\n  <enable_remotedesktop/>\n  <enable_vm_savestate_usage/>\n"
                "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"));
    w.guest("boot 1\ncompute 2\nsleep 14\nwrite done 0\\n0\\n\nsleep 600\n");
    std::string argv_log = w.job().dir() + "/argv.log";
    e2e::ClientSetup setup = w.setup();
    setup.env.push_back("SIM_ARGV_LOG=" + argv_log);

    RunningVm vm;
    ClientResult r;
    {
        e2e::ClientRun run(
            w.job(), setup,
            w.client_opts(
                {"--restarts", "1", "--at", "10:quit", "--set", "checkpoint_period=2", "--set",
                 "global_preferences.max_bytes_sec_down=" + std::to_string(kDownloadLimit)}),
            {});
        ASSERT_TRUE(run.started());
        vm = read_running_vm(w, argv_log);
        r = run.finish();
    }
    std::vector<Strings> record = drennik_e2e::read_argv_log(argv_log);
    std::vector<std::vector<Strings>> runs = commands_by_run(record);
    std::string all;
    for (size_t i = 0; i < runs.size(); ++i)
        all += "--- commands of run " + std::to_string(i + 1) + ":\n" + listing(runs[i]);
    std::string what = ::testing::PrintToString(row);
    std::string info = what + "\n" + describe(r, w.replay()) + "\n" + all +
                       "--- showvminfo while running:\n" + vm.human;

    // The job ends through its guest, in the second run.
    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << what << ": outcome\n" << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << what << ": finish status\n" << info;
    EXPECT_EQ(r.report["runs"].num(), 2) << what << ": runs\n" << info;
    ASSERT_EQ(runs.size(), 2u) << what << ": runs in the stand-in's record\n" << info;
    ASSERT_FALSE(vm.name.empty()) << what << ": no VM created before the loop\n" << info;

    // The remote desktop: reported where the release serves it, and then
    // as the address of the port drennik gave the VM.
    const testutil::JsonValue& addr = r.report["display"]["remote_desktop_addr"];
    if (row.remote_desktop) {
        ASSERT_TRUE(addr.is_string()) << what << ": no remote desktop reported\n" << info;
        EXPECT_EQ(addr.str().compare(0, 10, "localhost:"), 0)
            << what << ": remote desktop address '" << addr.str() << "'\n"
            << info;
        EXPECT_TRUE(has_message(r, "Detected: Remote Desktop Enabled (" + addr.str() + ")"))
            << what << ": no detection line for " << addr.str() << "\n"
            << info;
        EXPECT_TRUE(any_holds(runs[0], "--vrde")) << what << ": the VM got no --vrde\n" << info;
    } else {
        EXPECT_TRUE(addr.is_null() || !addr.valid() || (addr.is_string() && addr.str().empty()))
            << what << ": remote desktop reported as '" << (addr.is_string() ? addr.str() : "?")
            << "'\n"
            << info;
        EXPECT_TRUE(
            has_message(r, "Required extension pack not installed, remote desktop not enabled."))
            << what << ": no note of the missing pack\n"
            << info;
        EXPECT_FALSE(has_message_containing(r, "Detected: Remote Desktop Enabled")) << what << "\n"
                                                                                    << info;
        EXPECT_FALSE(any_holds(runs[0], "--vrde")) << what << ": the VM got --vrde\n" << info;
    }

    // The NIC is in the VM's network group, and the client's limit is that
    // group's.
    std::string group = vm.name + "_net";
    std::string nic = line_starting(vm.human, "NIC 1:");
    EXPECT_TRUE(ends_with(nic, ", Bandwidth group: " + group))
        << what << ": NIC 1 line '" << nic << "' does not end in its group " << group << "\n"
        << info;
    EXPECT_NE(nic.find("Attachment: NAT"), std::string::npos)
        << what << ": NIC 1 line '" << nic << "'\n"
        << info;
    EXPECT_TRUE(any_starts_with(runs[0],
                                {"bandwidthctl", vm.name, "set", group, "--limit", kLimitArgument}))
        << what << ": no 'bandwidthctl " << vm.name << " set " << group << " --limit "
        << kLimitArgument << "'\n"
        << info;
    EXPECT_EQ(group_limit(vm.machine, group), std::to_string(kDownloadLimit))
        << what << ": limit of group " << group << " in\n"
        << vm.machine << "\n"
        << info;

    // The quit's snapshot in the first run, restored by the second.
    EXPECT_TRUE(any_starts_with(runs[0], {"snapshot", vm.name, "take"}))
        << what << ": no snapshot taken in the first run\n"
        << info;
    EXPECT_TRUE(any_starts_with(runs[1], {"snapshot", vm.name, "restorecurrent"}) ||
                any_starts_with(runs[1], {"snapshot", vm.name, "restore"}))
        << what << ": no snapshot restored in the second run\n"
        << info;
    EXPECT_TRUE(has_message(r, "Restore from previously saved snapshot."))
        << what << ": no restore line\n"
        << info;
    EXPECT_TRUE(has_message(r,
                            "Setting checkpoint interval to 2 seconds. (Higher value of "
                            "(Preference: 2 seconds) or (Vbox_job.xml: 2 seconds))"))
        << what << ": checkpoint interval\n"
        << info;
    EXPECT_FALSE(any_starts_with(runs[1], {"createvm"}))
        << what << ": the second run created the VM anew\n"
        << info;

    // No command was refused for an option this release does not know.
    std::string refused = unknown_option_lines(w, r);
    EXPECT_EQ(refused, "") << what << ": options refused:\n" << refused << info;
    e2e::expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(E2E, VersionTest, ::testing::ValuesIn(rows()), row_name);

// Bridged networking asked for on a host without a bridgeable interface:
// the VM gets NAT instead, and the job runs to its end.
TEST(DrennikE2EVersions, BridgedModeWithoutInterfaceFallsBackToNat) {
    World w;
    w.job_description(job_xml("  <enable_network/>\n  <network_bridged_mode/>\n"));
    w.guest("boot 1\nsleep 3\nwrite done 0\\n0\\n\nsleep 600\n");
    std::string argv_log = w.job().dir() + "/argv.log";
    e2e::ClientSetup setup = w.setup();
    setup.env.push_back("SIM_ARGV_LOG=" + argv_log);
    ClientResult r;
    {
        e2e::ClientRun run(w.job(), setup, w.client_opts({}), {});
        ASSERT_TRUE(run.started());
        r = run.finish();
    }
    std::vector<Strings> record = drennik_e2e::read_argv_log(argv_log);
    std::vector<Strings> cmds;
    for (const Strings& argv : record)
        cmds.push_back(sub_command(argv));
    std::string info = describe(r, w.replay()) + "\n--- commands:\n" + listing(cmds);

    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    bool nat_noted = false;
    for (const std::string& m : drennik_e2e::messages(r))
        nat_noted = nat_noted || m.find("NAT") != std::string::npos;
    EXPECT_TRUE(nat_noted) << "no log line tells of the fall-back to NAT\n" << info;
    EXPECT_EQ(nic1_at_start(cmds), "nat") << "the adapter the VM was started with\n" << info;
    e2e::expect_clean(r);
}

}  // namespace
