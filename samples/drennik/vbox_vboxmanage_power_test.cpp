// State polling and power control against the VirtualBox stand-in: the
// states a real VM process goes through, the log lines of a change, the
// waits of start and stop and the kill behind them, and the CPU time of the
// VM's process tree. States the stand-in passes through too quickly to be
// seen are given to poll by a one-line stand-in for the tool.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_test_util.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "orvik_api.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "util.h"
#include "vbox_vboxmanage.h"

namespace {

using testutil::capture_stderr;
using testutil::log_messages;
using Lines = std::vector<std::string>;

const char kVm[] = "orvik_power_vm";

bool has_line(const Lines& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// A task world with one machine whose first disk holds the guest program.
// The controller's pauses are made on the test's clock, where they cost
// nothing and are on record; a test that waits for the stand-in's own time
// (a save in progress) gives the controller the host's clock instead.
class VboxPowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vm_.clock = &clock_;
        vm_.vm_task_name = kVm;
        vm_.vm_name = kVm;
    }

    void make_machine(const std::string& program) {
        world_.guest_image("disk.vdi", program);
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
    }
    // Polls (without logging) until the flags show `state`; the state
    // itself, as the stand-in reports it, is checked too.
    bool wait_for_state(const std::string& state, double seconds = 30) {
        return testutil::wait_until(
            [&] {
                capture_stderr([&] { vm_.poll(false); });
                return state_of() == state;
            },
            seconds);
    }
    std::string state_of() {
        std::string out = world_.vbm({"showvminfo", kVm, "--machinereadable"});
        size_t at = out.find("VMState=\"");
        if (at == std::string::npos) return "";
        at += 9;
        return out.substr(at, out.find('"', at) - at);
    }

    backendtest::TaskWorld world_;
    FakeClock clock_;
    vboxmanage::VBOX_VM vm_;
};

struct Flags {
    bool online, suspended, saving, restoring, crashed;
};

void expect_flags(const vboxmanage::VBOX_VM& vm, const Flags& f) {
    EXPECT_EQ(vm.online, f.online);
    EXPECT_EQ(vm.suspended, f.suspended);
    EXPECT_EQ(vm.saving, f.saving);
    EXPECT_EQ(vm.restoring, f.restoring);
    EXPECT_EQ(vm.crashed, f.crashed);
}

// A tool that answers every command with one fixed text, first on PATH for
// the life of the object.
class FixedAnswerTool {
  public:
    FixedAnswerTool() {
        const char* p = getenv("PATH");
        old_path_ = p ? p : "";
        setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    }
    ~FixedAnswerTool() { setenv("PATH", old_path_.c_str(), 1); }
    FixedAnswerTool(const FixedAnswerTool&) = delete;
    FixedAnswerTool& operator=(const FixedAnswerTool&) = delete;

    void answer(const std::string& text) {
        testutil::write_file(dir_.file("answer.txt"), text);
        testutil::write_file(dir_.file("VBoxManage"),
                             "#!/bin/sh\ncat \"" + dir_.file("answer.txt") + "\"\n");
        chmod(dir_.file("VBoxManage").c_str(), 0755);
    }
    void state(const std::string& s) { answer("name=\"x\"\nVMState=\"" + s + "\"\n"); }

  private:
    testutil::TempDir dir_;
    std::string old_path_;
};

// Every row of the state table, and an answer without a state.
TEST_F(VboxPowerTest, PollStateTable) {
    FixedAnswerTool tool;
    const struct {
        const char* state;
        Flags flags;
    } cases[] = {
        {"running", {true, false, false, false, false}},
        {"starting", {true, false, false, false, false}},
        {"stopping", {true, false, false, false, false}},
        {"livesnapshotting", {true, false, false, false, false}},
        {"deletingsnapshotlive", {true, false, false, false, false}},
        {"deletingsnapshotlivepaused", {true, false, false, false, false}},
        {"paused", {true, true, false, false, false}},
        {"saving", {true, false, true, false, false}},
        {"restoring", {true, false, false, true, false}},
        {"aborted", {false, false, false, false, true}},
        {"aborted-saved", {false, false, false, false, true}},
        {"gurumeditation", {false, false, false, false, true}},
        {"poweroff", {false, false, false, false, false}},
        {"saved", {false, false, false, false, false}},
        {"teleported", {false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Start from the opposite of every flag, so that each one is seen set.
        vm_.online = !c.flags.online;
        vm_.suspended = !c.flags.suspended;
        vm_.saving = !c.flags.saving;
        vm_.restoring = !c.flags.restoring;
        vm_.crashed = !c.flags.crashed;
        tool.state(c.state);
        EXPECT_EQ(vm_.poll(false), 0);
        expect_flags(vm_, c.flags);
    }

    // No state in the answer: -148 and the flags as they were.
    vm_.online = true;
    vm_.suspended = true;
    vm_.saving = vm_.restoring = vm_.crashed = false;
    for (const char* answer : {"name=\"x\"\nVMStateChangeTime=\"2024\"\n", "VMState=running\n"}) {
        tool.answer(answer);
        EXPECT_EQ(vm_.poll(false), ERR_EXEC) << answer;
        expect_flags(vm_, {true, true, false, false, false});
    }
}

// A change is logged once, by whichever controller sees it; unlogged polls
// neither log nor move the state last logged.
TEST_F(VboxPowerTest, StateChangeLinesOnceOnly) {
    FixedAnswerTool tool;
    // Whatever an earlier test left as the last logged state: from here on
    // it is "poweroff".
    tool.state("poweroff");
    capture_stderr([&] { vm_.poll(true); });

    const std::string gone = "VM is no longer is a running state. It is in '";
    const struct {
        bool second_object;
        const char* state;
        bool log_state;
        Lines lines;
    } steps[] = {
        {false, "poweroff", true, {gone + "poweroff'."}},
        {false, "running", true, {"VM state change detected. (old = 'poweroff', new = 'running')"}},
        {false, "running", true, {}},
        {false, "saved", false, {}},
        {false, "paused", false, {}},
        {false,
         "saved",
         true,
         {gone + "saved'.", "VM state change detected. (old = 'running', new = 'saved')"}},
        {true, "saved", true, {gone + "saved'."}},
        {true, "aborted", true, {"VM state change detected. (old = 'saved', new = 'aborted')"}},
        {false, "aborted", true, {}},
    };
    vboxmanage::VBOX_VM other;
    other.vm_name = other.vm_task_name = kVm;
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        tool.state(s.state);
        vboxmanage::VBOX_VM& v = s.second_object ? other : vm_;
        int rc = -1;
        Lines lines = log_messages(capture_stderr([&] { rc = v.poll(s.log_state); }));
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lines, s.lines);
    }
}

// The states a VM goes through, as the stand-in produces them, and the VM
// log read again on the poll that finds the VM gone.
TEST_F(VboxPowerTest, PollFollowsTheMachine) {
    make_machine("boot 1\nsleep 600\n");
    world_.sim_conf("vm slow-restore 3\n");
    ASSERT_EQ(vm_.poll(false), 0);
    expect_flags(vm_, {false, false, false, false, false});
    EXPECT_EQ(state_of(), "poweroff");

    start_vm();
    ASSERT_TRUE(wait_for_state("running"));
    expect_flags(vm_, {true, false, false, false, false});
    EXPECT_NE(vm_.vm_log.find("Process ID: "), std::string::npos);

    ASSERT_EQ(vm_.pause(), 0);
    ASSERT_EQ(vm_.poll(false), 0);
    EXPECT_EQ(state_of(), "paused");
    expect_flags(vm_, {true, true, false, false, false});
    ASSERT_EQ(vm_.resume(), 0);
    ASSERT_EQ(vm_.poll(false), 0);
    expect_flags(vm_, {true, false, false, false, false});

    capture_stderr([&] { EXPECT_EQ(vm_.stop(), 0); });
    EXPECT_EQ(state_of(), "saved");
    expect_flags(vm_, {false, false, false, false, false});

    // Started from the saved state: restoring for the three seconds the
    // stand-in was told (startvm returns only after them), then running.
    std::thread starter([&] { world_.vbm({"startvm", kVm, "--type", "headless"}); });
    bool seen_restoring = testutil::wait_until([&] {
        capture_stderr([&] { vm_.poll(false); });
        return vm_.restoring;
    });
    starter.join();
    ASSERT_TRUE(seen_restoring);
    ASSERT_TRUE(wait_for_state("running"));
    expect_flags(vm_, {true, false, false, false, false});

    // Powered off behind the controller's back: the poll that finds it
    // off reads the log's last lines, later polls leave vm_log alone.
    vbm_ok({"controlvm", kVm, "poweroff"});
    vm_.vm_log = "stale";
    ASSERT_EQ(vm_.poll(false), 0);
    expect_flags(vm_, {false, false, false, false, false});
    EXPECT_NE(vm_.vm_log.find("Console: Machine state changed to 'PoweredOff'"), std::string::npos)
        << vm_.vm_log;
    vm_.vm_log = "stale";
    ASSERT_EQ(vm_.poll(false), 0);
    EXPECT_EQ(vm_.vm_log, "stale");

    // A VM process that dies leaves the machine aborted; poll says so and
    // reports the process gone.
    start_vm();
    ASSERT_TRUE(wait_for_state("running"));
    ASSERT_EQ(kill_program(vm_.vm_pid), 0);
    ASSERT_TRUE(testutil::wait_until([&] { return !process_exists(vm_.vm_pid); }));
    Lines lines;
    ASSERT_TRUE(testutil::wait_until([&] {
        lines = log_messages(capture_stderr([&] { vm_.poll(false); }));
        return vm_.crashed;
    }));
    expect_flags(vm_, {false, false, false, false, true});
    EXPECT_EQ(state_of(), "aborted");
    EXPECT_TRUE(has_line(lines, "Status Report: virtualbox/vboxheadless is no longer running."));
}

// start waits for the process id in the VM log, and gives up without one.
TEST_F(VboxPowerTest, StartWaitsForProcessId) {
    make_machine("boot 1\nsleep 600\n");
    aid.slot = 4;
    int rc = -1;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.start(); }));
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(vm_.vm_pid_valid);
    ASSERT_GT(vm_.vm_pid, 0);
    EXPECT_TRUE(process_exists(vm_.vm_pid));
    EXPECT_EQ(lines,
              (Lines{"Starting VM. (orvik_power_vm, slot#4)",
                     "Successfully started VM. (PID = '" + std::to_string(vm_.vm_pid) + "')"}));
    EXPECT_EQ(world_.replay().back(), "VBoxManage -q startvm \"orvik_power_vm\" --type headless");
    unsigned long status = 1;
    EXPECT_EQ(vm_.get_vm_exit_code(status), 0);
    EXPECT_EQ(status, 0u);

    // Stopped and started again without a "Process ID:" line: the earlier
    // run's id does not count, and the tries run out.
    ASSERT_EQ(vm_.poll(false), 0);
    capture_stderr([&] { EXPECT_EQ(vm_.poweroff(), 0); });
    ASSERT_EQ(state_of(), "poweroff");
    world_.sim_conf("vm no-pid\n");
    vm_.waits.start_pid_tries = 3;
    const int old_pid = vm_.vm_pid;
    vboxmanage::VBOX_VM fresh;
    fresh.clock = &clock_;
    fresh.waits.start_pid_tries = 3;
    fresh.vm_name = fresh.vm_task_name = kVm;
    for (vboxmanage::VBOX_VM* v : {&vm_, &fresh}) {
        v->vm_pid_valid = false;
        lines = log_messages(capture_stderr([&] { rc = v->start(); }));
        EXPECT_EQ(rc, ERR_TIMEOUT);
        EXPECT_FALSE(v->vm_pid_valid);
        EXPECT_TRUE(has_line(lines, "VM failed to start.")) << lines.size();
        EXPECT_FALSE(
            has_line(lines, "Successfully started VM. (PID = '" + std::to_string(old_pid) + "')"));
        // The failed start's log was read for the classifiers.
        EXPECT_NE(v->vm_log.find("GuestProgram"), std::string::npos);
        vbm_ok({"controlvm", kVm, "poweroff"});
    }
    EXPECT_EQ(fresh.get_vm_process_id(), ERR_NOT_FOUND);
    EXPECT_EQ(fresh.vm_pid, 0);
}

// A power-up that fails: the command's error, and the marker of the failure
// in vm_log though the VM was never online.
TEST_F(VboxPowerTest, FailedStartReadsTheLog) {
    vm_.waits.start_pid_tries = 3;
    make_machine("boot 1\n");
    world_.sim_conf("vm start-fail VERR_VMX_NO_VMX\n");
    int rc = 0;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.start(); }));
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(vm_.vm_pid_valid);
    EXPECT_TRUE(has_line(lines, "VM failed to start."));
    EXPECT_NE(vm_.vm_log.find("VERR_VMX_NO_VMX"), std::string::npos) << vm_.vm_log;
}

// stop and poweroff: the clean way, and the kill when the VM ignores them.
TEST_F(VboxPowerTest, StopAndPoweroffEndInKillWhenIgnored) {
    const struct {
        const char* conf;
        bool poweroff;
        const char* final_state;
        Lines lines;
    } cases[] = {
        {"", false, "saved", {"Stopping VM.", "Successfully stopped VM."}},
        {"", true, "poweroff", {"Powering off VM.", "Successfully stopped VM."}},
        {"vm ignore savestate\n",
         false,
         "aborted",
         {"Stopping VM.", "VM did not stop when requested.", "VM was successfully terminated."}},
        {"vm ignore poweroff\n",
         true,
         "aborted",
         {"Powering off VM.", "VM did not power off when requested.",
          "VM was successfully terminated."}},
    };
    vm_.waits.stop_seconds = 2;
    make_machine("boot 1\nsleep 600\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf + std::string(c.poweroff ? "poweroff" : "stop"));
        world_.sim_conf("");
        start_vm();
        ASSERT_TRUE(vm_.online);
        world_.sim_conf(c.conf);
        const int pid = vm_.vm_pid;
        const double started = clock_.now();
        int rc = -1;
        Lines lines =
            log_messages(capture_stderr([&] { rc = c.poweroff ? vm_.poweroff() : vm_.stop(); }));
        // The polls of the wait may find the process gone; that line is
        // theirs.
        lines.erase(std::remove(lines.begin(), lines.end(),
                                "Status Report: virtualbox/vboxheadless is no longer running."),
                    lines.end());
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(testutil::wait_until([&] { return !process_exists(pid); }));
        EXPECT_TRUE(testutil::wait_until([&] { return state_of() == c.final_state; }))
            << state_of();
        if (std::string(c.final_state) == "aborted") {
            // It waited its limit before the kill.
            EXPECT_GE(clock_.now() - started, 2.0);
        }
    }
}

// A savestate that fails goes to the kill at once, without the wait; a VM
// that is not online is left alone.
TEST_F(VboxPowerTest, FailedSavestateKillsWithoutWaiting) {
    make_machine("boot 1\nsleep 600\n");
    Lines lines = log_messages(capture_stderr([&] { EXPECT_EQ(vm_.stop(), 0); }));
    EXPECT_EQ(lines, Lines{"Stopping VM."});
    EXPECT_TRUE(world_.replay().empty());

    start_vm();
    world_.sim_conf("fault \"controlvm * savestate\" always code 80bb0003\n");
    const int pid = vm_.vm_pid;
    const double started = clock_.now();
    lines = log_messages(capture_stderr([&] { EXPECT_EQ(vm_.stop(), 0); }));
    EXPECT_LT(clock_.now() - started, 120.0);  // the full wait is 300 s
    EXPECT_TRUE(has_line(lines, "VM did not stop when requested."));
    EXPECT_TRUE(has_line(lines, "VM was successfully terminated."));
    EXPECT_TRUE(testutil::wait_until([&] { return !process_exists(pid); }));
}

// A child that stands for a VM process: it only waits to be killed.
testutil::ChildMode power_sleeper("power_sleeper", [](const std::vector<std::string>&) {
    sleep(120);
    return 0;
});

// A VM reported "saving" keeps stop waiting until the limit and is then
// killed; one reported "saved" ends the wait at once.
TEST_F(VboxPowerTest, SavingKeepsStopWaiting) {
    FixedAnswerTool tool;
    vm_.waits.stop_seconds = 2;
    const int child = testutil::spawn_child("power_sleeper");
    ASSERT_GT(child, 0);
    vm_.vm_pid = child;

    tool.state("saved");
    vm_.online = true;
    Lines lines = log_messages(capture_stderr([&] { EXPECT_EQ(vm_.stop(), 0); }));
    EXPECT_EQ(lines, (Lines{"Stopping VM.", "Successfully stopped VM."}));
    EXPECT_TRUE(process_exists(child));

    tool.state("saving");
    vm_.online = true;
    const double started = clock_.now();
    lines = log_messages(capture_stderr([&] { EXPECT_EQ(vm_.stop(), 0); }));
    EXPECT_GE(clock_.now() - started, 2.0);
    EXPECT_EQ(lines, (Lines{"Stopping VM.", "VM did not stop when requested.",
                            "VM was successfully terminated."}));
    EXPECT_EQ(testutil::wait_child(child), 128 + SIGKILL);
}

// A VM whose process cannot be killed: stop says so and returns the kill's
// code. A poll that finds the process gone reports it.
TEST_F(VboxPowerTest, KillThatFailsIsReported) {
    FixedAnswerTool tool;
    backendtest::FakeProcessTable table;
    vm_.process_table = &table;
    vm_.waits.stop_seconds = 2;
    vm_.vm_pid = 4321;
    tool.state("saving");
    vm_.online = true;
    table.kill_result = ERR_KILL;
    int rc = 0;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.stop(); }));
    EXPECT_EQ(rc, ERR_KILL);
    EXPECT_EQ(lines, (Lines{"Stopping VM.", "VM did not stop when requested.",
                            "VM was NOT successfully terminated."}));
    EXPECT_EQ(table.killed, std::vector<int>{4321});

    vm_.vm_pid_valid = true;
    table.processes_exist = false;
    lines = log_messages(capture_stderr([&] { vm_.poll(false); }));
    EXPECT_TRUE(has_line(lines, "Status Report: virtualbox/vboxheadless is no longer running."));
}

// A save that takes 50 s (a VM of 1000 MB written at 20 MB/s) with the
// deadlines the program uses: stop waits for it, the VM ends saved rather
// than killed, and its next start restores the saved state.
TEST_F(VboxPowerTest, SlowSaveEndsSavedNotKilled) {
    make_machine("boot 1\nsleep 600\n");
    vbm_ok({"modifyvm", kVm, "--memory", "1000"});
    start_vm();
    world_.sim_conf("vm save-rate 20\n");
    const int pid = vm_.vm_pid;
    const double started = dtime();
    int rc = -1;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.stop(); }));
    EXPECT_EQ(rc, 0);
    EXPECT_GE(dtime() - started, 50.0);
    // The poll after the save may find the process gone; that line is its.
    lines.erase(std::remove(lines.begin(), lines.end(),
                            "Status Report: virtualbox/vboxheadless is no longer running."),
                lines.end());
    EXPECT_EQ(lines, (Lines{"Stopping VM.", "Successfully stopped VM."}));
    EXPECT_EQ(state_of(), "saved");
    EXPECT_TRUE(testutil::wait_until([&] { return !process_exists(pid); }));

    world_.sim_conf("");
    start_vm();
    ASSERT_TRUE(wait_for_state("running"));
    EXPECT_NE(vm_.vm_log.find("Console: Machine state changed to 'Restoring'"), std::string::npos)
        << vm_.vm_log;
}

// A savestate command that runs out of its deadline leaves VirtualBox
// saving: stop goes on waiting within the time the VM is given, and kills
// only a VM that is still not saved when that time is up.
TEST_F(VboxPowerTest, TimedOutSavestateIsWaitedForWithinTheLimit) {
    const struct {
        const char* rate;  // of a 1000 MB VM
        double limit;      // waits.stop_seconds
        const char* final_state;
        const char* last_line;
    } cases[] = {
        {"200", 30, "saved", "Successfully stopped VM."},     // 5 s
        {"50", 6, "aborted", "VM was successfully terminated."},  // 20 s
    };
    make_machine("boot 1\nsleep 600\n");
    vbm_ok({"modifyvm", kVm, "--memory", "1000"});
    // The wait after the command is for the stand-in's save, which runs in
    // real time: so does the controller's clock here.
    vm_.clock = &Clock::system();
    vm_.waits.long_command_timeout = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        vm_.waits.stop_seconds = c.limit;
        world_.sim_conf("");
        start_vm();
        world_.sim_conf(std::string("vm save-rate ") + c.rate + "\n");
        const int pid = vm_.vm_pid;
        const double started = dtime();
        int rc = -1;
        Lines lines = log_messages(capture_stderr([&] { rc = vm_.stop(); }));
        const double took = dtime() - started;
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(has_line(lines, "Error in stop VM for VM: -182"));
        EXPECT_TRUE(
            has_line(lines, "NOTE: VM is still saving its state; waiting for it to finish."));
        EXPECT_EQ(lines.back(), c.last_line);
        EXPECT_TRUE(testutil::wait_until([&] { return !process_exists(pid); }));
        EXPECT_TRUE(testutil::wait_until([&] { return state_of() == c.final_state; }))
            << state_of();
        if (std::string(c.final_state) == "saved") {
            EXPECT_FALSE(has_line(lines, "VM did not stop when requested."));
            EXPECT_GE(took, 5.0);
        } else {
            // Killed once the limit was up, not at the command's deadline.
            EXPECT_TRUE(has_line(lines, "VM did not stop when requested."));
            EXPECT_GE(took, c.limit);
            EXPECT_LT(took, 20.0);
        }
    }
}

// A power-off that runs out of its deadline is not waited for: the VM is
// killed at once.
TEST_F(VboxPowerTest, TimedOutPoweroffKillsAtOnce) {
    make_machine("boot 1\nsleep 600\n");
    start_vm();
    world_.sim_conf("fault \"controlvm * poweroff\" always hang 120\n");
    const int pid = vm_.vm_pid;
    clock_.clear_sleeps();
    const double started = dtime();
    int rc = -1;
    Lines lines = log_messages(capture_stderr([&] { rc = vm_.poweroff(); }));
    EXPECT_EQ(rc, 0);
    EXPECT_LT(dtime() - started, 100.0);  // the command's 45 s, no wait after it
    EXPECT_TRUE(clock_.sleeps().empty()) << clock_.slept() << " s of pauses";
    EXPECT_TRUE(has_line(lines, "Error in poweroff VM for VM: -182"));
    EXPECT_FALSE(has_line(lines, "NOTE: VM is still saving its state; waiting for it to finish."));
    EXPECT_TRUE(has_line(lines, "VM did not power off when requested."));
    EXPECT_TRUE(testutil::wait_until([&] { return !process_exists(pid); }));
}

// pause and resume change the flag and the VM process's priority; a failing
// pause leaves the flag alone.
TEST_F(VboxPowerTest, PauseAndResume) {
    make_machine("boot 1\nsleep 600\n");
    start_vm();
    vm_.lower_vm_process_priority();
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm_.vm_pid)), 10);

    ASSERT_EQ(vm_.pause(), 0);
    EXPECT_TRUE(vm_.suspended);
    EXPECT_EQ(state_of(), "paused");
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm_.vm_pid)), 0);

    ASSERT_EQ(vm_.resume(), 0);
    EXPECT_FALSE(vm_.suspended);
    EXPECT_EQ(state_of(), "running");
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(vm_.vm_pid)), 10);

    world_.sim_conf("fault \"controlvm * pause\" always code 80bb0005\n");
    std::string log;
    int rc = 0;
    log = capture_stderr([&] { rc = vm_.pause(); });
    EXPECT_EQ(rc, static_cast<int>(0x80bb0005u)) << log;
    EXPECT_FALSE(vm_.suspended);
    EXPECT_EQ(state_of(), "running");
}

// A VM whose process died after the last poll: the tool answers pause,
// resume and savestate with a line that has no result code. None of them is
// a success, none is retried, and the next poll finds the VM aborted.
TEST_F(VboxPowerTest, VmKilledBetweenPollsIsNotControlled) {
    vm_.waits.stop_seconds = 2;
    make_machine("boot 1\nsleep 600\n");
    const struct {
        const char* what;
        bool pause_first;
    } cases[] = {{"pause", false}, {"resume", true}, {"stop", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_vm();
        ASSERT_TRUE(vm_.online);
        if (c.pause_first) {
            ASSERT_EQ(vm_.pause(), 0);
            ASSERT_EQ(vm_.poll(false), 0);
            ASSERT_TRUE(vm_.suspended);
        }
        const int pid = vm_.vm_pid;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(testutil::wait_until([&] { return state_of() == "aborted"; })) << state_of();
        ASSERT_TRUE(vm_.online);  // as last polled

        const double started = clock_.now();
        int rc = 0;
        std::string log;
        if (std::string(c.what) == "pause") {
            log = capture_stderr([&] { rc = vm_.pause(); });
            EXPECT_EQ(rc, VBOX_VM_NOT_RUNNING) << log;
            EXPECT_FALSE(vm_.suspended);
        } else if (std::string(c.what) == "resume") {
            log = capture_stderr([&] { rc = vm_.resume(); });
            EXPECT_EQ(rc, VBOX_VM_NOT_RUNNING) << log;
            EXPECT_TRUE(vm_.suspended);  // left for the next poll to correct
        } else {
            Lines lines = log_messages(log = capture_stderr([&] { rc = vm_.stop(); }));
            // The save never happened: the stop is not reported as one.
            EXPECT_EQ(rc, 0) << log;
            EXPECT_FALSE(has_line(lines, "Successfully stopped VM.")) << log;
            EXPECT_TRUE(has_line(lines, "VM did not stop when requested.")) << log;
            EXPECT_NE(state_of(), "saved");
        }
        EXPECT_NE(log.find("is not currently running"), std::string::npos) << log;
        // Asked once: the retries' pauses would show on the test's clock.
        EXPECT_LT(clock_.now() - started, 1.0) << log;

        capture_stderr([&] { EXPECT_EQ(vm_.poll(false), 0); });
        expect_flags(vm_, {false, false, false, false, true});
    }
}

// The nice value of every thread of process `pid` (field 19 of each
// /proc/PID/task/TID/stat), by thread id.
std::map<int, int> thread_nice_values(int pid) {
    std::map<int, int> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        std::string stat = testutil::read_file(dir + "/" + e->d_name + "/stat");
        size_t p = stat.rfind(") ");
        if (p == std::string::npos) continue;
        std::istringstream fields(stat.substr(p + 2));
        std::string f;
        // State is field 3; nice is field 19.
        for (int i = 3; i <= 19 && fields >> f; ++i) {
        }
        out[tid] = std::atoi(f.c_str());
    }
    closedir(d);
    return out;
}

// Lowering and resetting the VM's priority reach every thread of its
// process, not only the one whose id is the process id.
TEST_F(VboxPowerTest, PriorityReachesEveryThreadOfTheVmProcess) {
    make_machine("boot 1\nsleep 600\n");
    start_vm();
    std::map<int, int> before = thread_nice_values(vm_.vm_pid);
    ASSERT_GE(before.size(), 3u) << "the stand-in's VM process runs several threads";

    vm_.lower_vm_process_priority();
    std::map<int, int> lowered = thread_nice_values(vm_.vm_pid);
    EXPECT_EQ(lowered.size(), before.size());
    for (const auto& t : lowered)
        EXPECT_EQ(t.second, 10) << "thread " << t.first;

    vm_.reset_vm_process_priority();
    if (geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
    for (const auto& t : thread_nice_values(vm_.vm_pid))
        EXPECT_EQ(t.second, 0) << "thread " << t.first;
}

// The CPU time of a computing guest grows, and stays when the VM is gone.
TEST_F(VboxPowerTest, CpuTimeGrowsAndNeverFalls) {
    make_machine("boot 0.1\ncompute 600\n");
    start_vm();
    double seen = 0;
    ASSERT_TRUE(testutil::wait_until(
        [&] {
            double t = vm_.get_vm_cpu_time();
            EXPECT_GE(t, seen);
            seen = t;
            return t > 0.5;
        },
        60));
    ASSERT_EQ(kill_program(vm_.vm_pid), 0);
    ASSERT_TRUE(testutil::wait_until([&] { return !process_exists(vm_.vm_pid); }));
    EXPECT_GE(vm_.get_vm_cpu_time(), seen);
    EXPECT_EQ(vm_.get_vm_cpu_time(), vm_.current_cpu_time);
}

// An execution cap of 25 % visibly slows the guest's CPU use compared with
// no cap (100 %).
TEST_F(VboxPowerTest, ExecutionCapLimitsCpu) {
    make_machine("boot 0.1\ncompute 600\n");
    start_vm();
    auto rate = [&](int cap) {
        vbm_ok({"controlvm", kVm, "cpuexecutioncap", std::to_string(cap)});
        orvik_sleep(0.5);  // let the new share settle
        double t0 = vm_.get_vm_cpu_time(), w0 = dtime();
        orvik_sleep(3);
        return (vm_.get_vm_cpu_time() - t0) / (dtime() - w0);
    };
    double full = rate(100);
    double capped = rate(25);
    ASSERT_GT(full, 0.05);
    double ratio = capped / full;
    EXPECT_GT(ratio, 0.05) << capped << " / " << full;
    EXPECT_LT(ratio, 0.6) << capped << " / " << full;
}

// The process id comes from the "Process ID: " line, blanks stripped.
TEST_F(VboxPowerTest, ProcessIdFromLog) {
    const struct {
        const char* log;
        int result;
        int pid;
    } cases[] = {
        {"00:00:00.000001 Process ID: 812   \n00:00:00.1 next\n", 0, 812},
        {"00:00:00.000001 Process ID: 77", 0, 77},
        {"00:00:00.000001 Process ID:    \n", ERR_NOT_FOUND, 5},
        {"00:00:00.000001 Nothing here\n", ERR_NOT_FOUND, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // A new log each time, not one rewritten in place.
        unlink((world_.slot() + "/" + kVm + "/Logs/VBox.log").c_str());
        unlink((world_.slot() + "/VBox.log").c_str());
        mkdir((world_.slot() + "/" + kVm).c_str(), 0755);
        mkdir((world_.slot() + "/" + kVm + "/Logs").c_str(), 0755);
        testutil::write_file(world_.slot() + "/" + kVm + "/Logs/VBox.log", c.log);
        vm_.vm_pid = 5;
        EXPECT_EQ(vm_.get_vm_process_id(), c.result);
        EXPECT_EQ(vm_.vm_pid, c.pid);
    }
    // Without a process nothing is reaped and the priority calls do nothing.
    vm_.vm_pid = 0;
    unsigned long status = 3;
    EXPECT_EQ(vm_.get_vm_exit_code(status), 0);
    EXPECT_EQ(status, 0u);
    const int mine = getpriority(PRIO_PROCESS, 0);
    vm_.lower_vm_process_priority();
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), mine);
}

}  // namespace
