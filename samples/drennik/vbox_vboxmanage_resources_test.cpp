// Resource controls and network counters against the VirtualBox stand-in:
// the commands asked (the replay file), what the stand-in made of them
// (showvminfo, the bandwidth groups, the counters of a guest that sends and
// receives), and the runner's retry pauses, recorded instead of slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "fake_clock.h"
#include "orvik_api.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vbox_vboxmanage_answers.h"

namespace {

using Lines = std::vector<std::string>;

const char kVm[] = "orvik_test_vm";

// One task on a host of its own, its VM made (network off, so the cable
// starts unplugged) from a guest program, not started. The controller's
// pauses are made on the task's clock, which keeps them on record.
struct Task {
    FakeClock clock;
    backendtest::TaskWorld world;
    vboxmanage::VBOX_VM vm;

    explicit Task(const std::string& conf, const std::string& program = "boot 1\n") {
        vm.clock = &clock;
        world.guest_image("disk.vdi", program);
        aid.slot = 3;
        aid.major_version = 7;
        aid.minor_version = 4;
        aid.release = 0;
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s",
                 "fpu vme sse2 vmx lm");
        vm.vm_task_name = kVm;
        vm.os_name = "Linux26";
        vm.memory_size_mb = 256;
        vm.vm_cpus = "1";
        vm.disk_image_file = "disk.vdi";
        world.sim_conf("guest-additions none\n" + conf);
        made = vm.initialize() == 0;
        std::string log = testutil::capture_stderr([&] { made = made && vm.create_vm() == 0; });
        EXPECT_TRUE(made) << log;
        clock.clear_sleeps();
    }

    // The VM's process started by the stand-in directly, and the controller
    // told it is online as a poll would.
    bool start() {
        int status = -1;
        std::string out = world.vbm({"startvm", kVm, "--type", "headless"}, &status);
        EXPECT_EQ(status, 0) << out;
        if (status != 0) return false;
        bool running = testutil::wait_until([&] { return info("VMState") == "running"; }, 60);
        EXPECT_TRUE(running);
        vm.online = running;
        return running;
    }

    std::string last_command() const {
        Lines all = world.replay();
        const std::string prefix = "VBoxManage -q ";
        return all.empty() ? "" : all.back().substr(std::min(prefix.size(), all.back().size()));
    }
    // The "KEY=" value of showvminfo --machinereadable, quotes taken off.
    std::string info(const std::string& key) const {
        std::istringstream in(world.vbm({"showvminfo", kVm, "--machinereadable"}));
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
            std::string v = line.substr(key.size() + 1);
            if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        return "";
    }
    double sent() {
        double b = -1;
        EXPECT_EQ(vm.get_vm_network_bytes_sent(b), 0);
        return b;
    }
    double received() {
        double b = -1;
        EXPECT_EQ(vm.get_vm_network_bytes_received(b), 0);
        return b;
    }

    bool made = false;
};

bool logged(const std::string& log, const std::string& message) {
    Lines m = testutil::log_messages(log);
    return std::find(m.begin(), m.end(), message) != m.end();
}

// The cable of a running VM is switched through its console: at once, with
// no retry pause, and the guest's traffic stops and goes on with it.
TEST(VboxResources, NetworkSwitchedOffAndOnWhileRunning) {
    Task t("", "send 5000\nreceive 2000\nsend 1000000000000\n");
    ASSERT_TRUE(t.made);
    ASSERT_TRUE(t.start());
    // A limit keeps the endless send going at a pace the counters can
    // follow.
    ASSERT_EQ(t.vm.set_network_usage(100), 0);
    EXPECT_EQ(t.sent(), 0);  // unplugged since creation

    std::string log =
        testutil::capture_stderr([&] { EXPECT_EQ(t.vm.set_network_access(true), 0); });
    EXPECT_TRUE(logged(log, "Enabling network access for VM.")) << log;
    EXPECT_FALSE(t.vm.network_suspended);
    EXPECT_EQ(t.last_command(), "controlvm \"orvik_test_vm\" setlinkstate1 on");
    EXPECT_EQ(t.info("cableconnected1"), "on");
    EXPECT_TRUE(testutil::wait_until([&] { return t.received() == 2000 && t.sent() > 5000; }, 60))
        << "sent " << t.sent() << " received " << t.received();

    log = testutil::capture_stderr([&] { EXPECT_EQ(t.vm.set_network_access(false), 0); });
    EXPECT_TRUE(logged(log, "Disabling network access for VM.")) << log;
    EXPECT_TRUE(t.vm.network_suspended);
    EXPECT_EQ(t.last_command(), "controlvm \"orvik_test_vm\" setlinkstate1 off");
    EXPECT_EQ(t.info("cableconnected1"), "off");
    const double stopped = t.sent();
    orvik_sleep(1.0);
    EXPECT_EQ(t.sent(), stopped);

    testutil::capture_stderr([&] { EXPECT_EQ(t.vm.set_network_access(true), 0); });
    EXPECT_TRUE(testutil::wait_until([&] { return t.sent() > stopped; }, 60));
    EXPECT_TRUE(t.clock.sleeps().empty()) << t.clock.sleeps().size() << " retry pauses";
}

// A VM that is not running has its settings changed; and the wish is kept
// even when the switch fails.
TEST(VboxResources, NetworkSwitchedInTheSettingsWhenNotRunning) {
    Task t("");
    ASSERT_TRUE(t.made);
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        int rc = -1;
        std::string log = testutil::capture_stderr([&] { rc = t.vm.set_network_access(enabled); });
        EXPECT_EQ(rc, 0) << log;
        EXPECT_TRUE(logged(
            log, enabled ? "Enabling network access for VM." : "Disabling network access for VM."))
            << log;
        EXPECT_EQ(t.vm.network_suspended, !enabled);
        EXPECT_EQ(t.last_command(), std::string("modifyvm \"orvik_test_vm\" --cableconnected1 ") +
                                        (enabled ? "on" : "off"));
        EXPECT_EQ(t.info("cableconnected1"), enabled ? "on" : "off");
    }
    EXPECT_TRUE(t.clock.sleeps().empty());

    // Believed online, but no VM process answers.
    t.vm.online = true;
    t.vm.network_suspended = true;
    int rc = 0;
    std::string log = testutil::capture_stderr([&] { rc = t.vm.set_network_access(true); });
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(t.vm.network_suspended);
    EXPECT_NE(log.find("Error in enable network for VM"), std::string::npos) << log;
}

TEST(VboxResources, CpuCapPassedToTheRunningVm) {
    Task t("");
    ASSERT_TRUE(t.made);
    ASSERT_TRUE(t.start());
    std::string log = testutil::capture_stderr([&] { EXPECT_EQ(t.vm.set_cpu_usage(40), 0); });
    EXPECT_TRUE(logged(log, "Setting CPU throttle for VM. (40%)")) << log;
    EXPECT_EQ(t.last_command(), "controlvm \"orvik_test_vm\" cpuexecutioncap 40");
    EXPECT_EQ(t.info("cpuexecutioncap"), "40");

    // Passed unchanged: what VirtualBox refuses comes back as its error.
    int rc = 0;
    log = testutil::capture_stderr([&] { rc = t.vm.set_cpu_usage(0); });
    EXPECT_NE(rc, 0);
    EXPECT_EQ(t.last_command(), "controlvm \"orvik_test_vm\" cpuexecutioncap 0");
    EXPECT_NE(log.find("Error in CPU throttle for VM"), std::string::npos) << log;
    EXPECT_EQ(t.info("cpuexecutioncap"), "40");
}

// The bandwidth group on releases that have one, the adapter speed on
// older ones; 0 means no limit.
TEST(VboxResources, NetworkThrottleByRelease) {
    const struct {
        const char* version;
        int kilobytes;
        const char* command;
        const char* message;
        const char* key;  // where the stand-in shows the result
        const char* value;
    } cases[] = {
        {"7.0.14r161095", 512,
         "bandwidthctl \"orvik_test_vm\" set \"orvik_test_vm_net\" --limit 512K",
         "Setting network throttle for VM. (512KB)", "MaxBytesPerSec", "524288"},
        {"5.0.40r115130", 0,
         "bandwidthctl \"orvik_test_vm\" set \"orvik_test_vm_net\" --limit 1024G",
         "Setting network throttle for VM. (1024GB)", "MaxBytesPerSec", "1099511627776"},
        {"4.2.0r80737", 512, "modifyvm \"orvik_test_vm\" --nicspeed1 512",
         "Setting network throttle for VM. (512KB)", "nicspeed1", "512"},
        {"4.1.44r104028", 0, "modifyvm \"orvik_test_vm\" --nicspeed1 0",
         "Setting network throttle for VM. (1024GB)", "nicspeed1", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Task t(std::string("version ") + c.version + "\n");
        ASSERT_TRUE(t.made);
        int rc = -1;
        std::string log =
            testutil::capture_stderr([&] { rc = t.vm.set_network_usage(c.kilobytes); });
        EXPECT_EQ(rc, 0) << log;
        EXPECT_TRUE(logged(log, c.message)) << log;
        EXPECT_EQ(t.last_command(), c.command);
        std::string shown = t.info(c.key);
        if (shown.empty()) {
            std::string groups = t.world.vbm({"bandwidthctl", kVm, "list", "--machinereadable"});
            EXPECT_NE(groups.find(std::string(c.key) + "=" + c.value + "\n"), std::string::npos)
                << groups;
        } else {
            EXPECT_EQ(shown, c.value);
        }
    }
}

// The counters of every device are added up; text that is no number adds
// nothing.
TEST(VboxResources, StatisticsCountersSummed) {
    const struct {
        const char* text;
        double sum;
    } cases[] = {
        {"<Statistics>\n"
         "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
         "<Counter c=\"250\" unit=\"bytes\" name=\"/Devices/pcnet#1/TransmitBytes\"/>\n"
         "</Statistics>\n",
         350},
        {"<Statistics>\n</Statistics>\n", 0},
        {"", 0},
        {"<Counter c=\"many\"/><Counter c=\"12.5\"/>", 12.5},
        {"<Counter c=\"7", 7},  // cut short: the rest is the number
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vboxmanage::sum_statistics_counters(c.text), c.sum) << c.text;
    }
}

// A guest that sends and receives, read through the statistics command;
// a VM that does not run leaves the caller's numbers alone.
TEST(VboxResources, NetworkCountersOfARunningGuest) {
    Task t("", "send 3000\nreceive 1234\n");
    ASSERT_TRUE(t.made);
    double before = 42;
    int rc = 0;
    std::string log =
        testutil::capture_stderr([&] { rc = t.vm.get_vm_network_bytes_sent(before); });
    EXPECT_NE(rc, 0);
    EXPECT_EQ(before, 42);
    EXPECT_NE(log.find("Error in get bytes sent for VM"), std::string::npos) << log;
    log = testutil::capture_stderr([&] { rc = t.vm.get_vm_network_bytes_received(before); });
    EXPECT_NE(rc, 0);
    EXPECT_EQ(before, 42);

    ASSERT_TRUE(t.start());
    testutil::capture_stderr([&] { EXPECT_EQ(t.vm.set_network_access(true), 0); });
    EXPECT_TRUE(testutil::wait_until([&] { return t.received() == 1234; }, 60));
    EXPECT_EQ(t.sent(), 3000);
    EXPECT_EQ(t.last_command(),
              "debugvm \"orvik_test_vm\" statistics --pattern \"/Devices/*/TransmitBytes\"");
    EXPECT_EQ(t.received(), 1234);
    EXPECT_EQ(t.last_command(),
              "debugvm \"orvik_test_vm\" statistics --pattern \"/Devices/*/ReceiveBytes\"");
}

}  // namespace
