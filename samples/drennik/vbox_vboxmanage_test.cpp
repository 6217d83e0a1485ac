// The controller's base flow and the back end's host queries, run against
// the VirtualBox stand-in. The replay file is the witness of the commands
// asked; the captured log the witness of what was reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "floppyio.h"
#include "orvik_api.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "vbox_vboxmanage.h"

namespace {

using testutil::capture_stderr;
using testutil::log_messages;

const char kVm[] = "orvik_test_vm";

// Every test here runs in a task world with the controller's pauses made on
// a clock of the test's own, so that a retried failure costs nothing.
class VboxQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vm_.clock = &clock_;
        vm_.vm_task_name = kVm;
    }

    // Registers a machine of the task's name in the slot, as an earlier run
    // of the task would have left it.
    void register_machine() {
        int status = -1;
        std::string out = world_.vbm(
            {"createvm", "--name", kVm, "--basefolder", world_.slot(), "--register"}, &status);
        ASSERT_EQ(status, 0) << out;
    }

    backendtest::TaskWorld world_;
    FakeClock clock_;
    vboxmanage::VBOX_VM vm_;
};

// --- version comparisons -------------------------------------------------

TEST(VboxVersionCompare, VirtualBoxVersion) {
    struct Case {
        const char* version;
        int maj, min, rel;
        bool newer;
    } cases[] = {
        {"4.2.0", 4, 2, 0, false},   {"4.2.1", 4, 2, 0, true},   {"5.0.0", 4, 2, 0, true},
        {"Unknown", 4, 2, 0, false}, {"4.1.99", 4, 2, 0, false}, {"4.3.0", 4, 2, 9, true},
        {"3.9.9", 4, 2, 0, false},   {"", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        vboxmanage::VBOX_VM vm;
        vm.vbox_version = c.version;
        EXPECT_EQ(vm.is_virtualbox_version_newer(c.maj, c.min, c.rel), c.newer) << c.version;
    }
}

TEST(VboxVersionCompare, ClientVersion) {
    struct Case {
        int maj, min, rel;
        bool newer;
    } cases[] = {
        {7, 2, 16, false}, {7, 2, 17, true},  {7, 3, 0, true},    {8, 0, 0, true},
        {7, 2, 15, false}, {7, 1, 99, false}, {6, 99, 99, false}, {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA init;
        init.major_version = c.maj;
        init.minor_version = c.min;
        init.release = c.rel;
        EXPECT_EQ(is_orvik_client_version_newer(init, 7, 2, 16), c.newer)
            << c.maj << "." << c.min << "." << c.rel;
    }
}

// --- construction --------------------------------------------------------

TEST(VboxControllerDefaults, FieldsAndJobBase) {
    vboxmanage::VBOX_VM vm;
    EXPECT_EQ(vm.floppy, nullptr);
    EXPECT_TRUE(vm.headless);
    EXPECT_FALSE(vm.online || vm.suspended || vm.network_suspended || vm.saving || vm.restoring ||
                 vm.crashed || vm.vm_pid_valid || vm.register_only);
    EXPECT_EQ(vm.rd_host_port, 0);
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_EQ(vm.current_cpu_time, 0.0);
    EXPECT_FALSE(vm.guest_log_echo.mark().valid);
    EXPECT_TRUE(vm.vm_name.empty() && vm.vbox_version.empty());
    // The job base starts cleared, with its own defaults.
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600.0);
    EXPECT_EQ(vm.launch_vboxsvc(), ERR_EXEC);
    // The host's clock and the waits the program runs with.
    EXPECT_EQ(vm.clock, &Clock::system());
    EXPECT_EQ(vm.waits.start_pid_tries, 46);
    EXPECT_EQ(vm.waits.stop_seconds, 300.0);
    EXPECT_EQ(vm.waits.long_command_timeout, 300u);
}

// The controller learns about the VM's processes from the table it was
// given: the CPU time of the tree (kept from falling when processes of the
// tree end) and the priority of the VM's process, which is left alone while
// no process is known.
TEST(VboxProcessTable, ControllerAsksTheTableItWasGiven) {
    backendtest::FakeProcessTable table;
    table.cpu_times = {5.0, 3.0, 8.0};
    vboxmanage::VBOX_VM vm;
    vm.process_table = &table;
    vm.vm_pid = 4321;
    EXPECT_EQ(vm.get_vm_cpu_time(), 5.0);
    EXPECT_EQ(vm.get_vm_cpu_time(), 5.0);
    EXPECT_EQ(vm.get_vm_cpu_time(), 8.0);
    EXPECT_EQ(vm.current_cpu_time, 8.0);
    EXPECT_EQ(table.cpu_time_asked, (std::vector<int>{4321, 4321, 4321}));

    vm.lower_vm_process_priority();
    vm.reset_vm_process_priority();
    vm.vm_pid = 0;
    vm.lower_vm_process_priority();
    vm.reset_vm_process_priority();
    EXPECT_EQ(table.priorities_set, (std::vector<std::pair<int, int>>{{4321, 10}, {4321, 0}}));
    EXPECT_TRUE(table.killed.empty());
}

TEST(VboxFloppy, NotInUseReturnsOne) {
    vboxmanage::VBOX_VM vm;
    std::string data = "keep";
    vm.enable_floppyio = false;
    EXPECT_EQ(vm.write_floppy(data), 1);
    EXPECT_EQ(vm.read_floppy(data), 1);
    // Enabled, but no channel was made.
    vm.enable_floppyio = true;
    EXPECT_EQ(vm.write_floppy(data), 1);
    EXPECT_EQ(vm.read_floppy(data), 1);
    EXPECT_EQ(data, "keep");
}

TEST(VboxFloppy, ChannelCarriesBothWays) {
    testutil::TempDir dir;
    std::string image = dir.file("floppy.img");
    {
        vboxmanage::VBOX_VM vm;
        vm.enable_floppyio = true;
        vm.floppy = new FloppyIONS::FloppyIO(image.c_str(), 0);  // the controller owns it
        std::string data = "init data";
        EXPECT_EQ(vm.write_floppy(data), 0);
        std::string img = testutil::read_file(image);
        ASSERT_EQ(img.size(), 28672u);
        EXPECT_EQ(img.substr(0, 10), std::string("init data") + '\0');
        EXPECT_EQ(img[28670], 1);

        FloppyIONS::FloppyIO guest(image.c_str(), FloppyIONS::F_GUEST_SIDE |
                                                      FloppyIONS::F_NOCREATE |
                                                      FloppyIONS::F_NORESET);
        ASSERT_GT(guest.send("reply"), 0);
        std::string got;
        EXPECT_EQ(vm.read_floppy(got), 0);
        EXPECT_EQ(got, "reply");
    }  // the destructor deletes the channel (a leak shows in the sanitizer build)
}

// The slot path is read whole at any length: a cut one would name another
// directory, an empty one the root of the host.
TEST(VboxSlotDirectory, WorkingDirectoryOfAnyLength) {
    testutil::TempDir dir;
    for (size_t length : {dir.path().size(), size_t{255}, size_t{256}, size_t{4000}}) {
        SCOPED_TRACE(length);
        vboxmanage::VBOX_VM vm;  // each reads its slot once
        std::string deep = dir.path();
        while (deep.size() < length) {
            size_t name = std::min<size_t>(length - deep.size() - 1, 200);
            if (length - deep.size() - 1 - name == 1) --name;
            deep += "/" + std::string(name, 'd');
            ASSERT_TRUE(mkdir(deep.c_str(), 0755) == 0 || errno == EEXIST);
        }
        ASSERT_EQ(deep.size(), length);
        testutil::ScopedChdir cd(deep);
        std::string got = "x";
        EXPECT_EQ(vm.get_slot_directory(got), 1);
        EXPECT_EQ(got, deep);
    }
}

// A working directory that is gone gives 0, an empty path and errno.
TEST(VboxSlotDirectory, RemovedWorkingDirectoryGivesNothing) {
    testutil::TempDir dir;
    vboxmanage::VBOX_VM vm;
    const std::string gone = dir.path() + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    testutil::ScopedChdir cd(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    std::string got = "x";
    errno = 0;
    EXPECT_EQ(vm.get_slot_directory(got), 0);
    EXPECT_EQ(got, "");
    EXPECT_NE(errno, 0);
}

// The slot is read once, and the path read first stays the answer; a
// failure is no answer to keep: the next call reads again.
TEST(VboxSlotDirectory, ReadOnceButNeverAFailure) {
    testutil::TempDir dir;
    vboxmanage::VBOX_VM vm;
    const std::string gone = dir.path() + "/gone", slot = dir.path() + "/slot";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    std::string got;
    {
        testutil::ScopedChdir cd(gone);
        ASSERT_EQ(rmdir(gone.c_str()), 0);
        EXPECT_EQ(vm.get_slot_directory(got), 0);
    }
    {
        testutil::ScopedChdir cd(slot);
        EXPECT_EQ(vm.get_slot_directory(got), 1);
        EXPECT_EQ(got, slot);
    }
    got = "x";
    EXPECT_EQ(vm.get_slot_directory(got), 1);
    EXPECT_EQ(got, slot);
}

// --- version and initialisation ------------------------------------------

TEST_F(VboxQueryTest, VersionInformation) {
    struct Case {
        const char* text;
        const char* version;
    } cases[] = {
        {"7.0.14r161095", "7.0.14"}, {"6.1.4_RPMFusionr136177", "6.1.4"},
        {"4.3.28r100309", "4.3.28"}, {"4.2.0", "4.2.0"},
        {"beta", "Unknown"},         {"7.0", "Unknown"},
    };
    for (const Case& c : cases) {
        world_.sim_conf(std::string("version ") + c.text + "\n");
        std::string version, display;
        EXPECT_EQ(vm_.get_version_information(version, display), 0) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
        EXPECT_EQ(display,
                  std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")");
    }
    std::vector<std::string> replay = world_.replay();
    ASSERT_EQ(replay.size(), 6u);
    for (const std::string& line : replay)
        EXPECT_EQ(line, "VBoxManage -q --version ");
}

TEST_F(VboxQueryTest, FailingVersionQueryLeavesStringsAndReportsStatus) {
    world_.sim_conf("fault --version always code 80004005\n");
    std::string version = "old", display = "old banner";
    int rc = 0;
    std::string log = capture_stderr([&] { rc = vm_.get_version_information(version, display); });
    EXPECT_EQ(rc, static_cast<int>(0x80004005u));
    EXPECT_EQ(version, "old");
    EXPECT_EQ(display, "old banner");
    // Retried as any failure, then reported once under its label.
    EXPECT_EQ(world_.replay().size(), 6u);
    EXPECT_NE(log.find("Error in version check for VM: -2147467259"), std::string::npos) << log;

    // initialize passes the status on.
    vm_.vbox_version.clear();
    capture_stderr([&] { rc = vm_.initialize(); });
    EXPECT_EQ(rc, static_cast<int>(0x80004005u));
    EXPECT_TRUE(vm_.vbox_version.empty());
}

TEST_F(VboxQueryTest, InitializeWithUserHome) {
    std::string iso = world_.project() + "/additions.iso";
    testutil::write_file(iso, "iso");
    world_.sim_conf("version 6.1.4_RPMFusionr136177\nguest-additions " + iso + "\n");
    aid.using_sandbox = false;
    ASSERT_NE(getenv("HOME"), nullptr);

    vm_.vbox_install_directory = "stale";
    ASSERT_EQ(vm_.initialize(), 0);
    EXPECT_EQ(vm_.vbox_install_directory, "");
    EXPECT_EQ(vm_.scratch_directory, world_.project() + "/scratch");
    EXPECT_EQ(vm_.vbox_home_directory, world_.home());
    EXPECT_EQ(vm_.vbox_version, "6.1.4");
    EXPECT_EQ(vm_.vbox_version_display, "VirtualBox VboxManage Interface (Version: 6.1.4)");
    EXPECT_EQ(vm_.guest_additions_iso, iso);
    EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), world_.home());
    EXPECT_EQ(world_.replay(), (std::vector<std::string>{"VBoxManage -q --version ",
                                                         "VBoxManage -q list systemproperties"}));
}

TEST_F(VboxQueryTest, InitializeFindsTheUserHomeWhereVirtualBoxKeepsIt) {
    // Each case gets its own HOME, so that nothing of the real user is
    // touched (the stand-in then uses $HOME too).
    struct Case {
        bool user_home_set;  // VBOX_USER_HOME = HOME + "/custom"
        bool old_present;    // HOME + "/.VirtualBox"
        bool new_present;    // HOME + "/.config/VirtualBox"
        const char* expected;
    } cases[] = {
#ifdef __APPLE__
        {false, false, false, "/Library/VirtualBox"},
        {false, true, false, "/Library/VirtualBox"},
#else
        {false, false, false, "/.config/VirtualBox"},
        {false, false, true, "/.config/VirtualBox"},
        // A home made by an old version is still the one in use.
        {false, true, false, "/.VirtualBox"},
        {false, true, true, "/.VirtualBox"},
#endif
        {true, true, true, "/custom"},
    };
    const char* old_home = getenv("HOME");
    std::string saved = old_home ? old_home : "";
    aid.using_sandbox = false;

    for (const Case& c : cases) {
        testutil::TempDir home;
        if (c.old_present) {
            ASSERT_EQ(mkdir(home.file(".VirtualBox").c_str(), 0755), 0);
        }
        if (c.new_present) {
            ASSERT_EQ(mkdir(home.file(".config").c_str(), 0755), 0);
            ASSERT_EQ(mkdir(home.file(".config/VirtualBox").c_str(), 0755), 0);
        }
        setenv("HOME", home.path().c_str(), 1);
        if (c.user_home_set) {
            setenv("VBOX_USER_HOME", home.file("custom").c_str(), 1);
        } else {
            unsetenv("VBOX_USER_HOME");
        }

        vm_.vbox_home_directory.clear();
        EXPECT_EQ(vm_.initialize(), 0);
        EXPECT_EQ(vm_.vbox_home_directory, home.path() + c.expected) << c.expected;
        // Only a sandboxed task changes the environment.
        if (c.user_home_set) {
            EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), home.file("custom"));
        } else {
            EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
        }
    }

    setenv("VBOX_USER_HOME", world_.home().c_str(), 1);
    if (old_home) {
        setenv("HOME", saved.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

TEST_F(VboxQueryTest, InitializeInSandboxMakesItsOwnHome) {
    // The sandbox home lies beside the project directory; a project one level
    // down keeps it inside the world's folders.
    std::string project = world_.project() + "/project";
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", project.c_str());
    aid.using_sandbox = true;

    EXPECT_EQ(vm_.initialize(), 0);
    std::string expected = project + "/../virtualbox";
    EXPECT_EQ(vm_.vbox_home_directory, expected);
    EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), expected);
    EXPECT_EQ(access(expected.c_str(), F_OK), 0);
    EXPECT_EQ(vm_.vbox_version, "7.0.14");
    // End the stand-in's processes of that home before it is removed.
    world_.vbm({"simctl", "kill-all"});
    setenv("VBOX_USER_HOME", world_.home().c_str(), 1);
}

// --- host readiness ------------------------------------------------------

TEST_F(VboxQueryTest, SystemReadyForEachHostVariant) {
    struct Case {
        const char* variant;
        bool ready;
        const char* message;
        std::vector<std::string> logged;
    } cases[] = {
        {"ok", true, "untouched", {}},
        {"empty",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
          "WARNING: Communication with VM Hypervisor failed."}},
        {"no-processor-count",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed."}},
        {"no-kernel-module",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"old-library",
         false,
         "Please update/reinstall VirtualBox",
         {"WARNING: VirtualBox incompatible dependencies detected."}},
    };
    for (const Case& c : cases) {
        world_.sim_conf(std::string("hostinfo ") + c.variant + "\n");
        std::string message = "untouched";
        bool ready = false;
        std::string log = capture_stderr([&] { ready = vm_.is_system_ready(message); });
        EXPECT_EQ(ready, c.ready) << c.variant;
        EXPECT_EQ(message, c.message) << c.variant;
        EXPECT_EQ(log_messages(log), c.logged) << c.variant;
        EXPECT_EQ(world_.replay().back(), "VBoxManage -q list hostinfo ");
    }
}

// --- registration --------------------------------------------------------

TEST_F(VboxQueryTest, IsRegistered) {
    std::string log = capture_stderr([&] { EXPECT_EQ(vm_.is_registered(), ERR_NOT_FOUND); });
    EXPECT_TRUE(log.empty()) << log;
    register_machine();
    EXPECT_EQ(vm_.is_registered(), 0);
    // The task name is asked about, not vm_name (set only later by run).
    vm_.vm_name = "something_else";
    EXPECT_EQ(vm_.is_registered(), 0);
    std::string line = std::string("VBoxManage -q showvminfo \"") + kVm + "\" --machinereadable ";
    EXPECT_EQ(world_.replay(), (std::vector<std::string>{line, line, line}));
}

TEST_F(VboxQueryTest, IsRegisteredReportsOtherFailuresOnce) {
    register_machine();
    world_.sim_conf("fault showvminfo* always code 80004005\n");
    int rc = 0;
    std::string log = capture_stderr([&] { rc = vm_.is_registered(); });
    EXPECT_EQ(rc, static_cast<int>(0x80004005u));
    // No retries: failure is an expected answer of this query.
    EXPECT_EQ(world_.replay().size(), 1u);
    std::vector<std::string> msgs = log_messages(log);
    ASSERT_GE(msgs.size(), 3u) << log;
    EXPECT_EQ(msgs[0], "Error in registration for VM: -2147467259");
    EXPECT_EQ(msgs[1], "Arguments:");
    EXPECT_EQ(msgs[2], std::string("VBoxManage -q showvminfo \"") + kVm + "\" --machinereadable ");
}

// Each case gets a world of its own: the stand-in registers a medium the
// first time it is shown, so the registry must start empty.
TEST(VboxDiskQuery, DiskImageRegistration) {
    struct Case {
        bool disk, cache, iso_ctx, cache_enabled;
        bool registered;
        size_t queries;
    } cases[] = {
        {true, false, false, false, true, 1}, {false, false, false, false, false, 1},
        {false, true, true, true, true, 2},   {false, true, false, true, false, 1},
        {false, true, true, false, false, 1}, {false, false, true, true, false, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        backendtest::TaskWorld world;  // a fresh media registry for each case
        vboxmanage::VBOX_VM vm;
        vm.disk_image_file = "disk" + std::to_string(n) + ".vdi";
        vm.cache_disk_file = "cache" + std::to_string(n) + ".vdi";
        ++n;
        if (c.disk) world.guest_image(vm.disk_image_file, "boot\n");
        if (c.cache) world.guest_image(vm.cache_disk_file, "boot\n");
        vm.enable_isocontextualization = c.iso_ctx;
        vm.enable_cache_disk = c.cache_enabled;
        EXPECT_EQ(vm.is_disk_image_registered(), c.registered) << n;
        std::vector<std::string> replay = world.replay();
        ASSERT_EQ(replay.size(), c.queries) << n;
        EXPECT_EQ(replay[0],
                  "VBoxManage -q showhdinfo \"" + world.slot() + "/" + vm.disk_image_file + "\" ");
        if (c.queries == 2) {
            EXPECT_EQ(replay[1], "VBoxManage -q showhdinfo \"" + world.slot() + "/" +
                                     vm.cache_disk_file + "\" ");
        }
    }
}

// Names from outside reach the tool as one literal argument each; nothing
// of them is run.
TEST_F(VboxQueryTest, HostileNamesAreNotRun) {
    const std::string names[] = {"orvik_$(touch pwned)", "orvik_`touch pwned`",
                                 "orvik_x;touch pwned", "orvik_\" --x \"y"};
    for (const std::string& name : names) {
        vm_.vm_task_name = name;
        vm_.disk_image_file = name + ".vdi";
        EXPECT_EQ(vm_.is_registered(), ERR_NOT_FOUND) << name;
        EXPECT_FALSE(vm_.is_disk_image_registered()) << name;
        EXPECT_EQ(world_.replay().back(), "VBoxManage -q showhdinfo " +
                                              vbm_quote(world_.slot() + "/" + name + ".vdi") + " ");
    }
    // The stand-in's log names the machine it was asked about, verbatim.
    std::string svc = testutil::read_file(world_.home() + "/VBoxSVC.log");
    EXPECT_NE(svc.find("orvik_$(touch pwned)"), std::string::npos) << svc;
    EXPECT_NE(svc.find("orvik_`touch pwned`"), std::string::npos) << svc;
    EXPECT_NE(access((world_.slot() + "/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access("pwned", F_OK), 0);
}

// --- optional pieces -----------------------------------------------------

TEST_F(VboxQueryTest, ExtensionPack) {
    world_.sim_conf("extpack yes\n");
    EXPECT_TRUE(vm_.is_extpack_installed());
    world_.sim_conf("extpack no\n");
    EXPECT_FALSE(vm_.is_extpack_installed());
    EXPECT_EQ(world_.replay(), (std::vector<std::string>{"VBoxManage -q list extpacks",
                                                         "VBoxManage -q list extpacks"}));
    // The renamed pack of 7.1 carries the server; 7.2.6's pack no longer
    // does, whatever the version query said.
    world_.sim_conf("version 7.1.4r165100\nextpack yes\n");
    EXPECT_TRUE(vm_.is_extpack_installed());
    world_.sim_conf("version 7.2.6r171000\nextpack yes\n");
    EXPECT_FALSE(vm_.is_extpack_installed());
}

TEST_F(VboxQueryTest, GuestAdditions) {
    std::string iso = world_.project() + "/VBoxGuestAdditions.iso";
    testutil::write_file(iso, "iso");
    struct Case {
        std::string conf;
        int rc;
        std::string dir;
    } cases[] = {
        {"guest-additions " + iso + "\n", 0, iso},
        {"guest-additions none\n", ERR_NOT_FOUND, ""},
        // Named but absent: the caller must not attach it.
        {"guest-additions " + world_.project() + "/missing.iso\n", ERR_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        world_.sim_conf(c.conf);
        std::string dir = "untouched";
        EXPECT_EQ(vm_.get_guest_additions(dir), c.rc) << c.conf;
        EXPECT_EQ(dir, c.dir) << c.conf;
    }
    EXPECT_EQ(world_.replay().back(), "VBoxManage -q list systemproperties");
}

TEST_F(VboxQueryTest, DefaultNetworkInterface) {
    struct Case {
        const char* conf;
        int rc;
        const char* iface;
    } cases[] = {
        {"", ERR_NOT_FOUND, "untouched"},
        {"bridged eth0\n", 0, "eth0"},
        {"bridged enp3s0\nbridged wlan0\n", 0, "enp3s0"},
    };
    for (const Case& c : cases) {
        world_.sim_conf(c.conf);
        std::string iface = "untouched";
        EXPECT_EQ(vm_.get_default_network_interface(iface), c.rc) << c.conf;
        EXPECT_EQ(iface, c.iface) << c.conf;
    }
    EXPECT_EQ(world_.replay().back(), "VBoxManage -q list bridgedifs");
}

// --- the start-up flow ---------------------------------------------------

// The operations of the flow that are not under test here record their
// calls instead of acting; the registration questions go to the stand-in.
class RecordingVm : public vboxmanage::VBOX_VM {
  public:
    std::vector<std::string> calls;
    bool found_online = false;
    int poweroff_rc = 0;
    int registered_rc = 1;  // 1 = ask the stand-in

    int is_registered() override {
        return registered_rc == 1 ? vboxmanage::VBOX_VM::is_registered() : registered_rc;
    }
    int register_vm() override { return record("register_vm"); }
    int deregister_stale_vm() override { return record("deregister_stale_vm"); }
    int create_vm() override { return record("create_vm"); }
    int poll(bool) override {
        online = found_online;
        return record("poll");
    }
    int poweroff() override {
        record("poweroff");
        if (poweroff_rc == 0) online = false;
        return poweroff_rc;
    }
    int restore_snapshot() override { return record("restore_snapshot"); }
    int start() override { return record("start"); }

  private:
    int record(const char* what) {
        calls.push_back(what);
        return 0;
    }
};

class VboxRunTest : public VboxQueryTest {
  protected:
    void SetUp() override {
        VboxQueryTest::SetUp();
        rec_.clock = &clock_;
        rec_.vm_task_name = kVm;
        rec_.disk_image_file = "disk.vdi";
    }
    void TearDown() override { orvik_status = ORVIK_STATUS(); }
    // A settings file from an earlier run, not registered.
    void leave_settings_file() {
        std::string dir = world_.slot() + "/" + kVm;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        testutil::write_file(dir + "/" + kVm + ".vbox", "settings");
    }
    using Calls = std::vector<std::string>;
    RecordingVm rec_;
};

TEST_F(VboxRunTest, RegisteredAndPoweredOffOnlyStarts) {
    register_machine();
    EXPECT_EQ(rec_.run(false), 0);
    EXPECT_EQ(rec_.calls, (Calls{"poll", "start"}));
    EXPECT_EQ(rec_.vm_name, kVm);
}

TEST_F(VboxRunTest, RegisteredAndRunningIsPoweredOffFirst) {
    register_machine();
    rec_.found_online = true;
    EXPECT_EQ(rec_.run(true), 0);
    EXPECT_EQ(rec_.calls, (Calls{"poll", "poweroff", "restore_snapshot", "start"}));

    rec_.calls.clear();
    rec_.poweroff_rc = static_cast<int>(0x80004005u);
    EXPECT_EQ(rec_.run(true), ERR_NOT_EXITED);
    EXPECT_EQ(rec_.calls, (Calls{"poll", "poweroff"}));
}

TEST_F(VboxRunTest, SettingsFilePresentIsRegisteredNotCreated) {
    leave_settings_file();
    EXPECT_EQ(rec_.run(false), 0);
    EXPECT_EQ(rec_.calls, (Calls{"register_vm", "poll", "start"}));
}

TEST_F(VboxRunTest, NothingLeftIsCreated) {
    EXPECT_EQ(rec_.run(false), 0);
    EXPECT_EQ(rec_.calls, (Calls{"create_vm", "poll", "start"}));
}

TEST_F(VboxRunTest, StaleDiskRegistrationIsRemovedBeforeCreating) {
    world_.guest_image(rec_.disk_image_file, "boot\n");
    EXPECT_EQ(rec_.run(false), 0);
    EXPECT_EQ(rec_.calls, (Calls{"deregister_stale_vm", "create_vm", "poll", "start"}));
}

TEST_F(VboxRunTest, RegisterOnlyStopsAfterRegistration) {
    rec_.register_only = true;
    leave_settings_file();
    EXPECT_EQ(rec_.run(false), ERR_FOPEN);
    EXPECT_EQ(rec_.calls, (Calls{"register_vm"}));
}

TEST_F(VboxRunTest, QuitRequestReturnsRecoverableWithoutStarting) {
    struct Case {
        int no_heartbeat, quit_request;
    } cases[] = {{0, 1}, {1, 0}};
    register_machine();
    rec_.found_online = true;
    for (const Case& c : cases) {
        rec_.calls.clear();
        orvik_status.no_heartbeat = c.no_heartbeat;
        orvik_status.quit_request = c.quit_request;
        EXPECT_EQ(rec_.run(true), VBOX_RECOVERABLE_ERROR);
        EXPECT_EQ(rec_.calls, (Calls{"poll", "poweroff", "restore_snapshot"}));
    }
}

TEST_F(VboxRunTest, CleanupPowersOffAndRemovesWithMedia) {
    struct Cleaning : RecordingVm {
        int deregister_vm(bool delete_media) override {
            calls.push_back(delete_media ? "deregister_vm(true)" : "deregister_vm(false)");
            return 0;
        }
    } vm;
    vm.clock = &clock_;
    vm.cleanup();
    EXPECT_EQ(vm.calls, (Calls{"poweroff", "deregister_vm(true)"}));
    // Then VirtualBox is given its time to let go of the media.
    EXPECT_EQ(clock_.sleeps(), std::vector<double>{5.0});
}

// The front end is started directly; on this host its program does not
// exist, so the child reports the exec failure as its exit status.
TEST_F(VboxRunTest, LaunchVmStartsTheFrontEndAndTracesIt) {
    struct Case {
        bool headless;
        const char* line;
    } cases[] = {
        {true, "VboxHeadless.exe --startvm orvik_test_vm --vrde config"},
        {false, "VirtualBox.exe --startvm orvik_test_vm --no-startvm-errormsgbox"},
    };
    for (const Case& c : cases) {
        rec_.vm_name = kVm;
        rec_.headless = c.headless;
        rec_.vm_pid = 0;
        ASSERT_EQ(rec_.launch_vboxvm(), 0);
        ASSERT_GT(rec_.vm_pid, 0);
        EXPECT_EQ(testutil::wait_child(rec_.vm_pid), ENOENT);
        EXPECT_EQ(world_.replay().back(), c.line);
    }
    std::string trace = testutil::read_file(world_.slot() + "/vbox_trace.txt");
    EXPECT_NE(trace.find("\nCommand: VirtualBox.exe --startvm orvik_test_vm "
                         "--no-startvm-errormsgbox\nExit Code: 0\nOutput:\n\n"),
              std::string::npos)
        << trace;
}

// The runner's 45-second limit on the query cannot be waited for here; the
// mapping of its timeout code is what run adds.
TEST_F(VboxRunTest, RegistrationTimeoutIsRecoverable) {
    rec_.registered_rc = ERR_TIMEOUT;
    EXPECT_EQ(rec_.run(false), VBOX_RECOVERABLE_ERROR);
    EXPECT_TRUE(rec_.calls.empty());
}

}  // namespace

// A standalone run has no project directory; the scratch folder must stay
// inside the slot rather than become "/scratch" at the root of the host.
TEST_F(VboxQueryTest, ScratchWithoutProjectStaysInTheSlot) {
    aid.project_dir[0] = 0;
    std::string dir;
    ASSERT_TRUE(VBOX_BASE::get_scratch_directory(dir));
    EXPECT_EQ(dir, world_.slot() + "/scratch");
}
