// Snapshots against the VirtualBox stand-in: the checkpoint taken on a
// running VM, the clean-up that keeps only the current snapshot (deleting
// from the bottom of the listing up), a failed take that leaves the VM
// paused, and a restore that the next start resumes from.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_test_util.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "util.h"
#include "vbox_vboxmanage.h"

namespace {

using testutil::capture_stderr;
using testutil::log_messages;
using Lines = std::vector<std::string>;

const char kVm[] = "orvik_snap_vm";
const std::string kPrefix = "VBoxManage -q snapshot \"orvik_snap_vm\" ";

bool has_line(const Lines& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

class VboxSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vm_.clock = &clock_;  // the runner's pauses cost nothing
        vm_.vm_task_name = kVm;
        vm_.vm_name = kVm;
        world_.guest_image("disk.vdi", "boot 1\nsleep 600\n");
        vbm_ok({"createvm", "--name", kVm, "--basefolder", world_.slot(), "--register"});
        vbm_ok({"storagectl", kVm, "--name", "Hard Disk Controller", "--add", "ide"});
        vbm_ok({"storageattach", kVm, "--storagectl", "Hard Disk Controller", "--port", "0",
                "--device", "0", "--type", "hdd", "--medium", world_.slot() + "/disk.vdi"});
    }
    void vbm_ok(const std::vector<std::string>& args) {
        int status = -1;
        std::string out = world_.vbm(args, &status);
        ASSERT_EQ(status, 0) << out;
    }
    void start_vm() {
        int rc = -1;
        std::string log = capture_stderr([&] { rc = vm_.start(); });
        ASSERT_EQ(rc, 0) << log;
        ASSERT_EQ(vm_.poll(false), 0);
        ASSERT_TRUE(vm_.online);
    }
    std::string state_of() {
        std::string out = world_.vbm({"showvminfo", kVm, "--machinereadable"});
        size_t at = out.find("VMState=\"");
        if (at == std::string::npos) return "";
        at += 9;
        return out.substr(at, out.find('"', at) - at);
    }
    // The snapshots as the listing shows them: name, identifier and the
    // mark of the current one, top to bottom.
    struct Listed {
        std::string name, uuid;
        bool current;
    };
    std::vector<Listed> listing() {
        std::istringstream in(world_.vbm({"snapshot", kVm, "list"}));
        std::vector<Listed> out;
        std::string line;
        while (std::getline(in, line)) {
            size_t n = line.find("Name: "), u = line.find("(UUID: ");
            if (n == std::string::npos || u == std::string::npos) continue;
            Listed l;
            l.name = line.substr(n + 6, u - n - 7);
            l.uuid = line.substr(u + 7, line.find(')', u) - u - 7);
            l.current = line.find('*', u) != std::string::npos;
            out.push_back(l);
        }
        return out;
    }
    // The replay lines from `from` on that ran a snapshot command, without
    // the common prefix.
    Lines snapshot_commands(size_t from) {
        Lines all = world_.replay(), out;
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].compare(0, kPrefix.size(), kPrefix) == 0) {
                out.push_back(all[i].substr(kPrefix.size()));
            }
        }
        return out;
    }

    backendtest::TaskWorld world_;
    FakeClock clock_;
    vboxmanage::VBOX_VM vm_;
};

// Three nested snapshots with the first one current: the two below it go,
// the lower line first, and the current one stays. With delete_active all
// go; then the listing is empty and nothing is deleted.
TEST_F(VboxSnapshotTest, CleanupDeletesFromTheLastLineUp) {
    for (const char* name : {"s1", "s2", "s3"})
        vbm_ok({"snapshot", kVm, "take", name});
    vbm_ok({"snapshot", kVm, "restore", "s1"});
    std::vector<Listed> before = listing();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_TRUE(before[0].current);

    size_t mark = world_.replay().size();
    int rc = -1;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.cleanup_snapshots(false); }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(snapshot_commands(mark), (Lines{"list", "delete \"" + before[2].uuid + "\"",
                                              "delete \"" + before[1].uuid + "\""}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleting stale snapshot."), 2);
    std::vector<Listed> after = listing();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].name, "s1");
    EXPECT_TRUE(after[0].current);

    mark = world_.replay().size();
    capture_stderr([&] { rc = vm_.cleanup_snapshots(true); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(snapshot_commands(mark), (Lines{"list", "delete \"" + before[0].uuid + "\""}));
    EXPECT_TRUE(listing().empty());

    mark = world_.replay().size();
    lines = log_messages(capture_stderr([&] { rc = vm_.cleanup_snapshots(false); }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(snapshot_commands(mark), Lines{"list"});
    EXPECT_TRUE(lines.empty());
}

// A checkpoint of a running VM: paused for the take, running again after,
// and only the new snapshot left.
TEST_F(VboxSnapshotTest, CreateSnapshotKeepsOnlyTheNewOne) {
    start_vm();
    int rc = -1;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.create_snapshot(359.9); }));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(lines.front(), "Creating new snapshot for VM.");
    // Completion is the driver's to log, once the checkpoint file is written.
    EXPECT_FALSE(has_line(lines, "Checkpoint completed."));

    size_t mark = world_.replay().size();
    lines = log_messages(capture_stderr([&] { rc = vm_.create_snapshot(3600.2); }));
    ASSERT_EQ(rc, 0);
    std::vector<Listed> left = listing();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "orvik_3600");
    EXPECT_TRUE(left[0].current);
    EXPECT_TRUE(has_line(lines, "Deleting stale snapshot."));
    Lines cmds = snapshot_commands(mark);
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "take orvik_3600");
    EXPECT_EQ(cmds[1], "list");
    EXPECT_EQ(cmds[2].compare(0, 8, "delete \""), 0);

    EXPECT_EQ(state_of(), "running");
    EXPECT_TRUE(vm_.online);
    EXPECT_FALSE(vm_.suspended);
}

// A take that fails returns its code and leaves the VM paused, with the
// earlier snapshot untouched.
// The commands that wait for VirtualBox to copy or merge disk images run
// with the long deadline: one that hangs past it ends with -182 and the
// runner's error line, instead of holding the task for ever.
TEST_F(VboxSnapshotTest, HangingSnapshotCommandsEndAtTheirDeadline) {
    vbm_ok({"snapshot", kVm, "take", "old"});
    vbm_ok({"snapshot", kVm, "take", "current"});
    vm_.waits.long_command_timeout = 1;
    const struct {
        const char* pattern;
        const char* item;
        std::function<int()> call;
    } cases[] = {
        {"snapshot * take *", "create new snapshot",
         [&] { return vm_.create_snapshot(60); }},
        {"snapshot * delete *", "delete stale snapshot",
         [&] { return vm_.cleanup_snapshots(false); }},
        {"snapshot * restorecurrent", "restore current snapshot",
         [&] { return vm_.restore_snapshot(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        world_.sim_conf(std::string("fault \"") + c.pattern + "\" always hang 600\n");
        const double started = dtime();
        int rc = 0;
        Lines lines = log_messages(capture_stderr([&] { rc = c.call(); }));
        EXPECT_EQ(rc, ERR_TIMEOUT);
        // A take is retried (five more tries of a second each); the others
        // are not.
        EXPECT_LT(dtime() - started, 60.0);
        EXPECT_TRUE(has_line(lines, std::string("Error in ") + c.item + " for VM: -182"));
    }
}

TEST_F(VboxSnapshotTest, FailedTakeLeavesVmPaused) {
    vbm_ok({"snapshot", kVm, "take", "earlier"});
    start_vm();
    world_.sim_conf("fault \"snapshot * take *\" always code 80bb0005\n");
    size_t mark = world_.replay().size();
    int rc = 0;
    std::string log = capture_stderr([&] { rc = vm_.create_snapshot(10); });
    EXPECT_EQ(rc, static_cast<int>(0x80bb0005u)) << log;
    EXPECT_EQ(state_of(), "paused");
    EXPECT_TRUE(vm_.suspended);
    for (const std::string& c : snapshot_commands(mark))
        EXPECT_EQ(c, "take orvik_10");
    std::vector<Listed> left = listing();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "earlier");
}

// With automatic checkpoints disabled neither operation runs a command, and
// the VM is not paused.
TEST_F(VboxSnapshotTest, DisabledCheckpointsDoNothing) {
    start_vm();
    vm_.disable_automatic_checkpoints = true;
    size_t mark = world_.replay().size();
    EXPECT_EQ(vm_.create_snapshot(100), 0);
    EXPECT_EQ(vm_.restore_snapshot(), 0);
    EXPECT_EQ(world_.replay().size(), mark);
    EXPECT_EQ(state_of(), "running");
    EXPECT_TRUE(listing().empty());
}

// The snapshot of a running VM restored: the machine is "saved", and the
// next start resumes it from there.
TEST_F(VboxSnapshotTest, RestoreThenStartResumes) {
    start_vm();
    capture_stderr([&] { ASSERT_EQ(vm_.create_snapshot(60), 0); });
    capture_stderr([&] { ASSERT_EQ(vm_.poweroff(), 0); });
    ASSERT_EQ(state_of(), "poweroff");

    int rc = -1;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.restore_snapshot(); }));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(lines, (Lines{"Restore from previously saved snapshot.", "Restore completed."}));
    EXPECT_EQ(world_.replay().back(), kPrefix + "restorecurrent");
    EXPECT_EQ(state_of(), "saved");

    start_vm();
    EXPECT_EQ(state_of(), "running");
    EXPECT_NE(vm_.vm_log.find("Machine state changed to 'Restoring'"), std::string::npos)
        << vm_.vm_log;

    // Restoring a running VM is refused; its code comes back.
    lines = log_messages(capture_stderr([&] { rc = vm_.restore_snapshot(); }));
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(has_line(lines, "Restore completed."));
}

// A VM process killed while it resumed a saved state leaves the VM
// aborted-saved, its saved state kept. poll takes that for a crash; the next
// run's paths work from there without discarding anything: a restore of the
// checkpoint and a start, or a start alone, which resumes the saved state;
// and the clean-up's power-off and removal.
enum AbortedSavedPath { kRestoreAndStart, kStartOnly, kCleanup };

class VboxAbortedSavedTest : public VboxSnapshotTest,
                             public ::testing::WithParamInterface<AbortedSavedPath> {};

TEST_P(VboxAbortedSavedTest, RestoresStartsAndCleansUp) {
    const AbortedSavedPath path = GetParam();
    start_vm();
    capture_stderr([&] { ASSERT_EQ(vm_.create_snapshot(60), 0); });
    capture_stderr([&] { ASSERT_EQ(vm_.stop(), 0); });
    ASSERT_EQ(state_of(), "saved");

    world_.sim_conf("vm slow-restore 600\n");
    std::thread starter([&] { world_.vbm({"startvm", kVm, "--type", "headless"}); });
    bool restoring = testutil::wait_until([&] { return state_of() == "restoring"; });
    vm_.vm_pid = 0;
    bool pid_known = testutil::wait_until([&] {
        return vm_.get_vm_process_id() == 0 && vm_.vm_pid != 0 &&
               kill(vm_.vm_pid, SIGKILL) == 0;
    });
    starter.join();
    ASSERT_TRUE(restoring);
    ASSERT_TRUE(pid_known);
    world_.sim_conf("");
    ASSERT_EQ(state_of(), "aborted-saved");

    ASSERT_EQ(vm_.poll(false), 0);
    EXPECT_TRUE(vm_.crashed);
    EXPECT_FALSE(vm_.online);

    const size_t from = world_.replay().size();
    int rc = -1;
    std::string log;
    if (path == kRestoreAndStart) {
        log = capture_stderr([&] { rc = vm_.restore_snapshot(); });
        ASSERT_EQ(rc, 0) << log;
        EXPECT_EQ(state_of(), "saved");
    }
    if (path == kCleanup) {
        log = capture_stderr([&] { vm_.cleanup(); });
        EXPECT_EQ(world_.vbm({"list", "vms"}), "") << log;
    } else {
        start_vm();
        EXPECT_EQ(state_of(), "running");
        EXPECT_NE(vm_.vm_log.find("Machine state changed to 'Restoring'"), std::string::npos)
            << vm_.vm_log;
        capture_stderr([&] { ASSERT_EQ(vm_.poweroff(), 0); });
    }
    const Lines replay = world_.replay();
    for (size_t i = from; i < replay.size(); ++i)
        EXPECT_EQ(replay[i].find("discardstate"), std::string::npos) << replay[i];
}

INSTANTIATE_TEST_SUITE_P(Paths, VboxAbortedSavedTest,
                         ::testing::Values(kRestoreAndStart, kStartOnly, kCleanup));

}  // namespace
