/*
 * Checks that machines, their runtime records and the registry come back from disk unchanged, and
 * that a machine's state is worked out rightly from its session pid and runtime file. A machine is
 * compared as text: the text() overloads flatten it into one string, so a single EXPECT_EQ covers
 * the whole of it and a failure prints where the two differ. The session tests need real
 * processes: spawn_child() starts a child by mode name, and the ChildMode objects below hold what
 * such a child runs. Files go into temporary directories, which the registry fixture also uses as
 * the user home.
 */
#include "machine.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "home.h"
#include "registry.h"
#include "testutil.h"
#include "util.h"

namespace sim {
namespace {

std::string text(const GuestPosition& g) {
    std::ostringstream o;
    // Seventeen significant digits tell any two doubles apart, so a value that loses its last bits
    // on the way through a file makes the texts differ.
    o.precision(17);
    o << g.line << "/" << g.done << "/" << g.cpu_time << "/" << g.tx_bytes << "/" << g.rx_bytes;
    return o.str();
}

// Every field, so that a field lost by save or load shows as a difference.
std::string text(const Machine& m) {
    std::ostringstream o;
    // At the default six digits a change time of 1700000000.123456 would print as 1.7e+09 and hide
    // a lost fraction.
    o.precision(17);
    o << m.uuid << "|" << m.name << "|" << m.settings_file << "|" << m.ostype << "|"
      << m.description << "|" << m.memory << "|" << m.cpus << "|" << m.vram << "|" << m.acpi
      << m.ioapic << "|" << m.boot[0] << m.boot[1] << m.boot[2] << m.boot[3] << "|" << m.nic1 << "|"
      << m.cableconnected1 << m.natdnsproxy1 << "|" << m.bridgeadapter1 << "|" << m.nicspeed1 << "|"
      << m.nicbandwidthgroup1 << "|"
      << m.usb << "|" << m.uart1 << m.uart2 << m.lpt1 << m.lpt2 << "|" << m.audio << "|"
      << m.clipboard << m.draganddrop << "|" << m.hwvirtex << m.vrde << "|" << m.vrdeextpack
      << m.vrdeauthlibrary << m.vrdeauthtype << m.vrdeport << m.vrdeaddress << "|"
      << m.cpuexecutioncap << "\n";
    // Lists are printed in their stored order, so a load that reorders the entries fails the
    // comparison as well as one that drops some.
    for (const auto& c : m.controllers) {
        o << "ctl " << c.name << "|" << c.bus << "|" << c.controller << "|" << c.hostiocache << "|"
          << c.portcount << "\n";
    }
    for (const auto& a : m.attachments) {
        o << "att " << a.controller << "|" << a.port << "|" << a.device << "|" << a.type << "|"
          << a.medium << "|" << a.medium_uuid << "\n";
    }
    for (const auto& b : m.bandwidth_groups) {
        o << "bwg " << b.name << "|" << b.type << "|" << b.bytes_per_sec << "|" << b.limit_text
          << "\n";
    }
    for (const auto& s : m.shared_folders)
        o << "sf " << s.name << "|" << s.hostpath << "\n";
    for (const auto& r : m.natpf1) {
        o << "nat " << r.name << "|" << r.proto << "|" << r.host_ip << "|" << r.host_port << "|"
          << r.guest_ip << "|" << r.guest_port << "\n";
    }
    for (const auto& s : m.snapshots) {
        o << "snap " << s.uuid << "|" << s.name << "|" << s.parent_uuid << "|" << s.online << "|"
          << text(s.position) << "|" << s.description;
        // The number of disks varies, so each one carries its own "hdd" mark and the tag follows
        // after the last.
        for (const std::string& d : s.hdds)
            o << "|hdd " << d;
        o << "|tag " << s.tag << "\n";
    }
    o << m.current_snapshot << "|" << m.state << "|" << m.state_change_time << "|"
      << text(m.saved_position) << "|" << m.saved_tag << "|" << m.session_pid;
    return o.str();
}

// A machine with no field at its default.
Machine populated(const std::string& folder) {
    // A field added to Machine needs a value here that differs from its default, and a place in
    // text(). Without both, a load that skips the field still compares equal and the round trip
    // test passes.
    Machine m;
    m.uuid = "0e520d8e-0207-401c-9d9d-72f83bbb5998";
    m.name = "vm one";
    m.settings_file = folder + "/vm one.vbox";
    m.ostype = "Linux26_64";
    // The settings file holds key=value lines, so a newline, a backslash and an equals sign inside
    // a value are what could break its parsing.
    m.description = "two\nlines \\ and = signs";
    m.memory = 2048;
    m.cpus = 4;
    m.vram = 16;
    m.acpi = false;
    m.ioapic = true;
    m.boot[0] = "disk";
    m.boot[1] = "none";
    m.boot[2] = "dvd";
    m.boot[3] = "floppy";
    m.nic1 = "bridged";
    m.cableconnected1 = false;
    m.natdnsproxy1 = true;
    m.bridgeadapter1 = "en5: USB 10/100/1000 LAN";
    m.nicspeed1 = 800;
    m.usb = true;
    m.uart1 = "0x3F8 4";
    m.uart2 = "0x2F8 3";
    m.lpt1 = "0x378 7";
    m.lpt2 = "0x278 5";
    m.audio = "pulse";
    m.clipboard = "bidirectional";
    m.draganddrop = "hosttoguest";
    m.hwvirtex = false;
    m.vrde = true;
    m.vrdeextpack = "VNC";
    m.vrdeauthlibrary = "VBoxAuthSimple";
    m.vrdeauthtype = "external";
    m.vrdeport = "5000-5010";
    m.vrdeaddress = "127.0.0.1";
    m.cpuexecutioncap = 40;
    m.controllers = {{"Hard Disk Controller", "sata", "IntelAHCI", false, 4},
                     {"Floppy", "floppy", "I82078", true, 1}};
    // Attachments refer to their controller by name. The middle one is a drive with no medium, so
    // empty fields at the end of an entry must survive too.
    m.attachments = {{"Hard Disk Controller", 0, 0, "hdd", "/b/disk.vdi", "uuid-disk"},
                     {"Hard Disk Controller", 1, 0, "dvddrive", "", ""},
                     {"Floppy", 0, 1, "fdd", "/b/f.img", "uuid-floppy"}};
    m.bandwidth_groups = {{"net", "network", 128e9, "1024G"}, {"disk", "disk", 800e3, "800K"}};
    // Refers by name to the first of the bandwidth groups above.
    m.nicbandwidthgroup1 = "net";
    m.shared_folders = {{"shared", "/b/shared dir"}};
    // The second rule has an empty name and host address, the first an empty guest address, so
    // empty fields are tried at the start and in the middle of an entry.
    m.natpf1 = {{"ssh", "tcp", "127.0.0.1", 2222, "", 22}, {"", "udp", "", 5353, "10.0.2.15", 53}};
    // A root snapshot and its child, linked by parent_uuid. The child has the harder values: a
    // position, a description of two lines, and a list within the list whose second path contains
    // a space.
    m.snapshots = {{"s1", "base", "", false, {}, "", {}},
                   {"s2", "live", "s1", true, {3, 1.25, 7.5, 1e6, 2e6}, "after\nupdate",
                    {"/b/disk.vdi", "/b/other dir/cache.vdi"}, "snap-s2"}};
    // Holds the uuid of a snapshot, not its name, which would be "live".
    m.current_snapshot = "s2";
    m.state = "saved";
    m.state_change_time = 1700000000.123456;
    m.saved_position = {5, 0.5, 12.25, 333, 444};
    m.saved_tag = "saved-1";
    m.session_pid = 99999;
    return m;
}

TEST(SimMachineTest, EveryFieldRoundTrips) {
    testutil::TempDir dir;
    Machine out = populated(dir.path());
    ASSERT_TRUE(out.save());
    Machine in;
    ASSERT_TRUE(in.load(out.settings_file));
    // The settings path is part of the text, so load() must also leave its own argument in
    // settings_file.
    EXPECT_EQ(text(in), text(out));
    EXPECT_EQ(in.folder(), dir.path());
    EXPECT_EQ(in.log_folder(), dir.path() + "/Logs");

    // Loading over a machine replaces it whole, lists included.
    Machine small;
    // At this point `in` still holds the populated machine. A load that only appended to lists, or
    // only set the keys it found, would leave old entries such as the two controllers behind.
    small.settings_file = dir.file("small.vbox");
    ASSERT_TRUE(small.save());
    ASSERT_TRUE(in.load(small.settings_file));
    EXPECT_EQ(text(in), text(small));
}

TEST(SimMachineTest, MissingKeysKeepDefaultsAndUnknownKeysAreIgnored) {
    testutil::TempDir dir;
    // The unknown key stands before memory, so the parser has to step over it and go on; if it
    // stopped there, memory would stay at its default instead of 512.
    testutil::write_file(dir.file("m.vbox"), "uuid=u\nname=m\nfuture.setting=1\nmemory=512\n");
    Machine in;
    ASSERT_TRUE(in.load(dir.file("m.vbox")));
    Machine want;
    want.uuid = "u";
    want.name = "m";
    // No key in the file gives this path, so it can only come from the argument of load().
    want.settings_file = dir.file("m.vbox");
    want.memory = 512;
    EXPECT_EQ(text(in), text(want));
    EXPECT_FALSE(in.load(dir.file("absent.vbox")));
}

TEST(SimMachineTest, FindSnapshotByNameOrUuid) {
    testutil::TempDir dir;
    Machine m = populated(dir.path());
    // The short uuid "s2" has neither the usual length nor letters worth folding, so a full one
    // takes its place for the lookup with braces and capitals.
    m.snapshots[1].uuid = "8c5b4d62-0000-4000-8000-00000000abcd";
    ASSERT_NE(m.find_snapshot("live"), nullptr);
    EXPECT_EQ(m.find_snapshot("live")->uuid, m.snapshots[1].uuid);
    // Braces and letter case do not matter. The result points into m.snapshots, so it is valid
    // only until that vector is changed.
    EXPECT_EQ(m.find_snapshot("{8C5B4D62-0000-4000-8000-00000000ABCD}"), &m.snapshots[1]);
    // This snapshot is named "base", so the match can only be by uuid.
    EXPECT_EQ(m.find_snapshot("s1"), &m.snapshots[0]);
    EXPECT_EQ(m.find_snapshot("none"), nullptr);
}

TEST(SimMachineTest, RuntimeRoundTrips) {
    testutil::TempDir dir;
    Machine m;
    m.name = "vm";
    m.settings_file = dir.file("vm.vbox");
    // The runtime file lies beside the settings file, which is how separate processes can find it
    // from the machine alone.
    EXPECT_EQ(Runtime::path(m), dir.file("vm.runtime"));
    Runtime out;
    out.pid = 4321;
    out.state = "livesnapshotting";
    out.state_change_time = 1700000001.5;
    out.position = {2, 0.75, 3.5, 10, 20};
    out.link_up = false;
    out.cpuexecutioncap = 25;
    ASSERT_TRUE(out.save(m));
    Runtime in;
    ASSERT_TRUE(in.load(m));
    // Runtime has no text() of its own, so its fields are compared one by one; a new field needs
    // its own line here.
    EXPECT_EQ(in.pid, out.pid);
    EXPECT_EQ(in.state, out.state);
    EXPECT_EQ(in.state_change_time, out.state_change_time);
    EXPECT_EQ(text(in.position), text(out.position));
    EXPECT_EQ(in.link_up, out.link_up);
    EXPECT_EQ(in.cpuexecutioncap, out.cpuexecutioncap);
}

// The id of a process that has ended (and been reaped).
int dead_pid() {
    int pid = testutil::spawn_child("machine_exit_at_once");
    // An ended child stays a zombie until it is waited for, and its pid still exists. Without this
    // wait a liveness check could take the process for a running one.
    testutil::wait_child(pid);
    return pid;
}
// The name must be the one that dead_pid() passes to spawn_child().
testutil::ChildMode exit_at_once("machine_exit_at_once", [](const auto&) { return 0; });

// A live process that names the machine "vm" after --startvm, as a VM
// process does; killed and reaped when the object goes.
class FakeVmProcess {
  public:
    FakeVmProcess() : pid(testutil::spawn_child("machine_sleep", {"--startvm", "vm"})) {
        // Until its exec the child still shows the test's own command line.
        EXPECT_TRUE(testutil::wait_until([&] {
            // The arguments in this file are separated by NUL bytes, which std::string::find()
            // passes over like other characters.
            std::string cmd = testutil::read_file("/proc/" + std::to_string(pid) + "/cmdline");
            return cmd.find("--startvm") != std::string::npos;
        }));
    }
    ~FakeVmProcess() {
        // The kill has to come first: the wait alone would block until the child's long sleep
        // ends. SIGKILL cannot be caught or ignored.
        kill(pid, SIGKILL);
        testutil::wait_child(pid);
    }
    // A copy would kill and wait for the same pid a second time, when it may already belong to
    // another process.
    FakeVmProcess(const FakeVmProcess&) = delete;
    FakeVmProcess& operator=(const FakeVmProcess&) = delete;
    const int pid;
};
testutil::ChildMode sleep_long("machine_sleep", [](const auto&) {
    // Six hundred sleeps of a second make about ten minutes, far longer than the tests need, yet a
    // child whose parent died before the destructor ran still ends by itself.
    for (int i = 0; i < 600; ++i)
        sleep(1);
    return 0;
});

TEST(SimMachineTest, EffectiveState) {
    struct Case {
        const char* what;
        int session_pid;     // 0, a live VM process, a dead one or another program
        int runtime_pid;     // 0 = no runtime file
        const char* state;   // expected
        double change_time;  // expected; 0 = about now
    };
    FakeVmProcess vm_process;
    // `other` is this test itself: alive, but without "--startvm vm" on its command line. It shows
    // that a live pid alone does not make a session.
    const int live = vm_process.pid, dead = dead_pid(), other = getpid();
    // The machine says "saved" since 100 and the runtime file says "paused" since 200, so the
    // expected state and time tell which source was used. A runtime file counts only when its pid
    // equals the session pid: with a live session, a matching file gives "paused" and 200, while
    // one from a dead process gives "starting" and 100.
    const Case cases[] = {
        {"no session", 0, 0, "saved", 100},
        {"no session, stale runtime", 0, live, "saved", 100},
        {"live session with its runtime", live, live, "paused", 200},
        {"live session, no runtime yet", live, 0, "starting", 100},
        {"live session, runtime of an older process", live, dead, "starting", 100},
        {"dead session", dead, dead, "aborted", 0},
        // Died before it reported anything: the saved state it was to
        // resume is kept.
        {"dead session, no runtime", dead, 0, "aborted-saved", 0},
        // A pid that has gone to another program, as after a host restart.
        {"session pid of another program", other, other, "aborted", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps the runtime file of one case from being found by the
        // next.
        testutil::TempDir dir;
        Machine m;
        // Must be the name that FakeVmProcess puts after --startvm, or the live process would not
        // count as this machine's.
        m.name = "vm";
        m.settings_file = dir.file("vm.vbox");
        m.state = "saved";
        m.state_change_time = 100;
        m.session_pid = c.session_pid;
        if (c.runtime_pid) {
            Runtime rt;
            rt.pid = c.runtime_pid;
            rt.state = "paused";
            rt.state_change_time = 200;
            ASSERT_TRUE(rt.save(m));
        }
        // No case expects -1, and it lies below any current time, so a call that leaves `when`
        // unset fails either check.
        double when = -1;
        // Taken before the call, so that a time of "now" set inside it cannot be smaller.
        double before = dtime();
        EXPECT_EQ(effective_state(m, &when), c.state);
        if (c.change_time) {
            EXPECT_EQ(when, c.change_time);
        } else {
            EXPECT_GE(when, before);
        }
        // The time argument may be left out, and asking again gives the same state.
        EXPECT_EQ(effective_state(m), c.state);
    }
}

TEST(SimMachineTest, ReapDeadSession) {
    testutil::TempDir dir;
    Machine m;
    m.settings_file = dir.file("vm.vbox");
    m.state = "saved";
    m.state_change_time = 100;
    m.saved_position = {4, 1, 2, 3, 4};
    m.saved_tag = "saved-1";

    m.name = "vm";
    m.session_pid = 0;
    // With no session, and below with a live one, there is nothing to reap: the call returns false
    // and the machine keeps its state and pid.
    EXPECT_FALSE(reap_dead_session(m));
    FakeVmProcess vm_process;
    m.session_pid = vm_process.pid;
    EXPECT_FALSE(reap_dead_session(m));
    EXPECT_EQ(m.state, "saved");
    EXPECT_EQ(m.session_pid, vm_process.pid);

    // Died while it was resuming the saved state: the state is kept.
    m.session_pid = dead_pid();
    Runtime rt;
    // The runtime file has to carry the pid of the dead session to count as its last report. Its
    // "restoring" is what leads to "aborted-saved" here.
    rt.pid = m.session_pid;
    rt.state = "restoring";
    ASSERT_TRUE(rt.save(m));
    double before = dtime();
    EXPECT_TRUE(reap_dead_session(m));
    EXPECT_EQ(m.state, "aborted-saved");
    EXPECT_EQ(m.session_pid, 0);
    EXPECT_GE(m.state_change_time, before);
    EXPECT_EQ(text(m.saved_position), "4/1/2/3/4");
    EXPECT_EQ(m.saved_tag, "saved-1");
    // The session pid is 0 by now, so the answer is the state stored in the machine.
    EXPECT_EQ(effective_state(m), "aborted-saved");

    // Died after the restore: nothing is kept.
    m.session_pid = dead_pid();
    rt.pid = m.session_pid;
    rt.state = "running";
    ASSERT_TRUE(rt.save(m));
    EXPECT_TRUE(reap_dead_session(m));
    EXPECT_EQ(m.state, "aborted");
    EXPECT_EQ(m.session_pid, 0);
    // Once the guest has run past the saved state, position and tag are dropped together: the
    // position returns to its default and the tag to empty.
    EXPECT_EQ(text(m.saved_position), text(GuestPosition()));
    EXPECT_EQ(m.saved_tag, "");
    EXPECT_EQ(effective_state(m), "aborted");
}

// The registry and the user home, with VBOX_USER_HOME set to a fresh
// directory for each test.
class SimRegistryTest : public ::testing::Test {
  protected:
    // The last argument replaces a value already in the environment, so the tests do not touch the
    // home of the user who runs them.
    void SetUp() override { setenv("VBOX_USER_HOME", home_.path().c_str(), 1); }
    void TearDown() override { unsetenv("VBOX_USER_HOME"); }
    testutil::TempDir home_;
};

TEST_F(SimRegistryTest, RoundTripAndLookUps) {
    Registry empty;
    // The new home has no registry file yet. Loading still succeeds and gives empty lists, so
    // first use is not an error.
    ASSERT_TRUE(empty.load());
    EXPECT_TRUE(empty.machines.empty());

    Registry out;
    out.machines = {{"0e520d8e-0207-401c-9d9d-72f83bbb5998", "vm", "/b/vm/vm.vbox"},
                    {"11111111-2222-4333-8444-555555555555", "other", "/b/o/o.vbox"}};
    out.media = {{"aaaaaaaa-0000-4000-8000-000000000001", "/b/disk.vdi", "hdd"},
                 {"aaaaaaaa-0000-4000-8000-000000000002", "/b/f.img", "floppy"}};
    // The second count is 0 and must come back as an entry with 0, not vanish from the list.
    out.fault_remaining = {{"3-0123456789ab", 1}, {"7-ba9876543210", 0}};
    ASSERT_TRUE(out.save());
    EXPECT_EQ(access(home_file("VirtualBox.xml").c_str(), F_OK), 0);

    Registry in;
    ASSERT_TRUE(in.load());
    // ASSERT rather than EXPECT, because the test must stop before it indexes past the end of a
    // short list.
    ASSERT_EQ(in.machines.size(), 2u);
    EXPECT_EQ(in.machines[1].settings_file, "/b/o/o.vbox");
    ASSERT_EQ(in.media.size(), 2u);
    EXPECT_EQ(in.media[1].kind, "floppy");
    EXPECT_EQ(in.fault_remaining, out.fault_remaining);

    EXPECT_EQ(in.find_machine("vm"), &in.machines[0]);
    EXPECT_EQ(in.find_machine("{11111111-2222-4333-8444-555555555555}"), &in.machines[1]);
    EXPECT_EQ(in.find_machine("0E520D8E-0207-401C-9D9D-72F83BBB5998"), &in.machines[0]);
    EXPECT_EQ(in.find_machine("nope"), nullptr);
    // The path is tidied before the comparison: "." goes, and "x/.." cancels out, which leaves
    // /b/disk.vdi.
    EXPECT_EQ(in.find_medium("/b/./x/../disk.vdi"), &in.media[0]);
    EXPECT_EQ(in.find_medium("aaaaaaaa-0000-4000-8000-000000000002"), &in.media[1]);
    {
        // A relative path is taken from the working directory, so under "/" the path b/f.img means
        // /b/f.img. The inner scope limits the change of directory to this one check.
        testutil::ScopedChdir cd("/");
        EXPECT_EQ(in.find_medium("b/f.img"), &in.media[1]);
    }
    // Removal takes the same spellings as lookup, braces and capitals included. It shifts the
    // later entries down, so pointers from earlier lookups must not be used after it.
    in.remove_machine("{0E520D8E-0207-401C-9D9D-72F83BBB5998}");
    in.remove_medium("aaaaaaaa-0000-4000-8000-000000000001");
    ASSERT_EQ(in.machines.size(), 1u);
    EXPECT_EQ(in.machines[0].name, "other");
    ASSERT_EQ(in.media.size(), 1u);
    EXPECT_EQ(in.media[0].path, "/b/f.img");
}

TEST_F(SimRegistryTest, HomeFilesAndLog) {
    EXPECT_EQ(user_home(), home_.path());
    // None of these three levels exists yet; the access() check below expects the whole path to
    // have been created.
    std::string nested = home_.file("a/b/home");
    setenv("VBOX_USER_HOME", nested.c_str(), 1);
    EXPECT_EQ(home_file("x"), nested + "/x");
    EXPECT_EQ(access(nested.c_str(), F_OK), 0);

    svc_log("first");
    // The newline is written as a space, so that one message stays one line of the log.
    svc_log("second\nline");
    std::string log = testutil::read_file(nested + "/VBoxSVC.log");
    std::string pid = std::to_string(getpid());
    // regex_match() has to match the whole file, so an extra line or a missing final newline fails
    // too. Date and time are checked by shape only.
    std::regex shape("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + pid +
                     ": first\n"
                     "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " +
                     pid + ": second line\n");
    EXPECT_TRUE(std::regex_match(log, shape)) << log;
    { RegistryLock lock; }  // creates the lock file, and does not stay held
    RegistryLock again;
    EXPECT_EQ(access((nested + "/VirtualBox.xml.lock").c_str(), F_OK), 0);
}

TEST(SimHomeTextTest, AbsolutePath) {
    // Relative paths start from /tmp, set below: "../tmp/./z" climbs to "/", goes back into /tmp
    // and ends as /tmp/z. Going above the root stays at the root, and an empty path gives the
    // working directory.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b", "/a/b"},         {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
        {"/../..", "/"},          {"/", "/"},         {"x/y", "/tmp/x/y"},
        {"../tmp/./z", "/tmp/z"}, {".", "/tmp"},      {"", "/tmp"},
    };
    testutil::ScopedChdir cd("/tmp");
    for (const auto& c : cases)
        EXPECT_EQ(absolute_path(c.first), c.second) << c.first;
}

TEST(SimHomeTextTest, UuidAndStateTime) {
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string a = new_uuid(), b = new_uuid();
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_NE(a, b);

    // Doubles of this size are about 0.24 microseconds apart, so .805 is not held exactly. The
    // zeros expected after it show that the fraction is rounded before it is padded to nine
    // digits.
    std::string t = state_time_text(1700000000.805);
    EXPECT_TRUE(
        std::regex_match(t, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.805000000")))
        << t;
    // Rounding up to a whole second carries into the seconds.
    std::string carry = state_time_text(1700000000.9999999);
    // The date and time take 19 characters and the dot one more, so the fraction starts at 20.
    EXPECT_EQ(carry.substr(20), "000000000") << carry;
    // The expected text comes from the same function given the next whole second, so the check
    // does not depend on the time zone.
    EXPECT_EQ(carry.substr(0, 19), state_time_text(1700000001).substr(0, 19));
}

}  // namespace
}  // namespace sim
