// End-to-end tests of drennik across runs of one job: a checkpoint taken at
// a quit and restored by the next run, a killed drennik whose VM is still
// running, a VM registered again from the settings file an earlier run left
// in the slot, a stale VM that still holds the job's disk image, and the
// standalone mode without a client.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "program_info.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::expect_replay_in_order;
using drennik_e2e::has_message;
using drennik_e2e::index_containing;
using drennik_e2e::job_xml;
using drennik_e2e::Strings;
using drennik_e2e::World;
using drennik_e2e::xml_value;

double xml_number(const std::string& text, const std::string& tag) {
    return atof(xml_value(text, tag).c_str());
}

// How many lines of `text` end with `tail`.
long count_lines_ending(const std::string& text, const std::string& tail) {
    long n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end - start >= tail.size() && text.compare(end - tail.size(), tail.size(), tail) == 0)
            ++n;
        start = end + 1;
    }
    return n;
}

// The replay lines from the start of the `n`-th run (1-based): each run
// begins with the version query.
Strings replay_of_run(const Strings& replay, int n) {
    int at = -1;
    for (int i = 0; i < n; ++i) {
        at = index_containing(replay, " --version", at + 1);
        if (at < 0) return {};
    }
    int next = index_containing(replay, " --version", at + 1);
    return Strings(replay.begin() + at, next < 0 ? replay.end() : replay.begin() + next);
}

// A quit with saved state: the VM is snapshotted and saved, the checkpoint
// file records elapsed and CPU time, and the next run restores the
// snapshot; the guest goes on where it was (it does not boot again) and the
// times count on from the checkpoint.
TEST(DrennikE2E, QuitWithSavedStateIsRestoredByTheNextRun) {
    World w;
    w.job_description(job_xml("  <enable_vm_savestate_usage/>\n"));
    // A guest log line a second across the quit: the second run's VM log
    // begins its times again, below those the first run echoed.
    std::string ticks;
    for (int i = 1; i <= 16; ++i)
        ticks += "log tick " + std::to_string(i) + "\nsleep 1\n";
    // The pause before the end leaves the test time to read the VM's logs,
    // which the clean-up at the end removes.
    w.guest("boot 1\nappend marks started\\n\ncompute 3\n" + ticks +
            "sleep 5\nappend marks resumed\\n\nwrite done 0\\n0\\n\nsleep 600\n");
    e2e::ClientRun run(w.job(), w.setup(), w.client_opts({"--restarts", "1", "--at", "14:quit"}),
                       {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_stdout("restart in", 90));
    std::string first_checkpoint = testutil::read_file(w.slot_file("vbox_checkpoint.xml"));
    // What the guest logged, once the last tick reached the task's log.
    bool last_tick = testutil::wait_until(
        [&] {
            return testutil::read_file(w.slot_file("stderr.txt")).find("Guest Log: tick 16\n") !=
                   std::string::npos;
        },
        90);
    // The VM's own logs, not drennik's copy of the current one at the slot's
    // top.
    std::string vm_logs;
    for (const std::string& dir : e2e::machine_dirs(w.job().slot_dir()))
        vm_logs += e2e::vm_logs(dir);
    ClientResult r = run.finish();
    Strings replay = w.replay();
    std::string info = describe(r, replay) + "\n--- first checkpoint:\n" + first_checkpoint;

    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    EXPECT_EQ(r.report["runs"].num(), 2) << info;
    ASSERT_EQ(r.report["temporary_exits"].size(), 1u) << info;
    EXPECT_EQ(r.report["temporary_exits"][0]["delay"].num(), 86400) << info;

    double elapsed = xml_number(first_checkpoint, "elapsed_time");
    double cpu = xml_number(first_checkpoint, "cpu_time");
    EXPECT_GT(elapsed, 0) << info;
    EXPECT_GT(cpu, 0) << info;

    Strings first = replay_of_run(replay, 1);
    Strings second = replay_of_run(replay, 2);
    expect_replay_in_order(
        first, {"startvm", "take orvik_" + std::to_string(static_cast<int>(elapsed)), "savestate"},
        info);
    EXPECT_LT(index_containing(first, "controlvm \"orvik_"), index_containing(first, "savestate"))
        << info;
    expect_replay_in_order(second, {"restorecurrent", "startvm", "unregistervm"}, info);
    EXPECT_LT(index_containing(second, "createvm"), 0) << info;
    EXPECT_TRUE(has_message(r, "Restore from previously saved snapshot.")) << info;
    EXPECT_TRUE(has_message(r, "Restore completed.")) << info;

    // The guest did not start over.
    EXPECT_EQ(testutil::read_file(w.slot_file("shared/marks")), "started\nresumed\n") << info;
    // Every guest log line reached the task's log as often as the guest
    // logged it: those of the second run too, and those of the first not
    // again when the second run looks at the VM's old log before it starts
    // the VM. A tick the guest logged between the quit's snapshot and the
    // save is logged again by the restored guest, and so twice.
    Strings logged = drennik_e2e::messages(r);
    EXPECT_TRUE(last_tick) << info;
    for (int i = 1; i <= 16; ++i) {
        std::string line = "Guest Log: tick " + std::to_string(i);
        long in_vm = count_lines_ending(vm_logs, line);
        EXPECT_GE(in_vm, 1) << line << info;
        EXPECT_EQ(std::count(logged.begin(), logged.end(), line), in_vm) << line << info;
    }

    // The second run counted on from the checkpoint file's times (the
    // quit's checkpoint reaches the client in no status message, so the
    // times come from drennik's own file, not from wu_cpu_time).
    std::string last_checkpoint = testutil::read_file(w.slot_file("vbox_checkpoint.xml"));
    EXPECT_GE(xml_number(last_checkpoint, "elapsed_time"), elapsed) << last_checkpoint << info;
    EXPECT_GE(xml_number(last_checkpoint, "cpu_time"), cpu) << last_checkpoint << info;
    EXPECT_GE(r.report["last_status"]["current_cpu_time"].num(), cpu) << info;
    e2e::expect_clean(r);
}

// drennik is killed while its VM runs: the next run finds the VM registered
// and running, powers it off and starts it again.
TEST(DrennikE2E, KilledDrennikIsRestartedOverItsRunningVm) {
    World w;
    w.job_description(job_xml());
    w.guest("boot 1\nsleep 600\n");
    ClientResult killed;
    {
        e2e::ClientRun run(w.job(), w.setup(), w.client_opts({}), {});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(w.wait_in_loop());
        int pid = w.first_task_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        killed = run.finish();
    }
    EXPECT_EQ(killed.report["outcome"].str(), "signal") << killed.describe();
    EXPECT_TRUE(killed.report["finish"].is_null()) << killed.describe();

    w.guest("boot 1\nsleep 2\nwrite done 0\\n0\\n\nsleep 600\n");
    ClientResult r = w.run({});
    Strings replay = w.replay();
    std::string info = describe(r, replay);
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    Strings second = replay_of_run(replay, 2);
    expect_replay_in_order(second, {"showvminfo", " poweroff", "startvm"}, info);
    EXPECT_LT(index_containing(second, "createvm"), 0) << info;
    EXPECT_LT(index_containing(second, "restorecurrent"), 0) << info;
    e2e::expect_clean(r);
}

// As above, but the running VM will not power off: run() gives -149 and the
// job is rescheduled with a note that the environment needs cleaning up.
TEST(DrennikE2E, RunningVmThatWillNotPowerOffReschedulesTheJob) {
    World w;
    w.job_description(job_xml());
    w.guest("boot 1\nsleep 600\n");
    {
        e2e::ClientRun run(w.job(), w.setup(), w.client_opts({}), {});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(w.wait_in_loop());
        int pid = w.first_task_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        run.finish();
    }
    w.sim_conf("fault \"controlvm * poweroff\" always code 80004005\n");
    ClientResult r = w.run({});
    Strings replay = w.replay();
    std::string info = describe(r, replay);
    EXPECT_EQ(r.report["outcome"].str(), "temporary_exit") << info;
    ASSERT_EQ(r.report["temporary_exits"].size(), 1u) << info;
    EXPECT_EQ(r.report["temporary_exits"][0]["delay"].num(), 86400) << info;
    EXPECT_EQ(r.report["temporary_exits"][0]["reason"].str(),
              "VM environment needed to be cleaned up.")
        << info;
    EXPECT_TRUE(has_message(r, "   NOTE: VM was already running.")) << info;
    EXPECT_TRUE(has_message(r, "VM did not power off when requested.")) << info;
    Strings second = replay_of_run(replay, 2);
    EXPECT_LT(index_containing(second, "startvm"), 0) << info;
    e2e::expect_clean(r);
}

// The registry forgot the VM (a new user home) but its settings file is
// still in the slot: the VM is registered again from it, not created.
TEST(DrennikE2E, VmIsRegisteredAgainFromItsSettingsFile) {
    World w;
    w.job_description(job_xml());
    w.guest("boot 1\nsleep 600\n");
    ClientResult first = w.run({"--at", "5:quit"});
    ASSERT_EQ(first.report["outcome"].str(), "temporary_exit") << first.describe();

    w.new_home();
    w.guest("boot 1\nsleep 2\nwrite done 0\\n0\\n\nsleep 600\n");
    ClientResult r = w.run({});
    Strings replay = w.replay();
    std::string info = describe(r, replay);
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    Strings second = replay_of_run(replay, 2);
    expect_replay_in_order(second, {"registervm", "startvm"}, info);
    int reg = index_containing(second, "registervm");
    ASSERT_GE(reg, 0) << info;
    // The settings file is the slot's <name>/<name>.vbox.
    EXPECT_NE(second[reg].find("/slot/orvik_"), std::string::npos) << info;
    EXPECT_NE(second[reg].find(".vbox\""), std::string::npos) << info;
    EXPECT_LT(index_containing(second, "createvm"), 0) << info;
    bool registered = false;
    for (const std::string& m : drennik_e2e::messages(r))
        registered = registered || (m.compare(0, 13, "Register VM. ") == 0 &&
                                    m.find("slot#0)") != std::string::npos);
    EXPECT_TRUE(registered) << info;
    e2e::expect_clean(r);
}

// An earlier job in the slot (another result, so another VM name) left its
// VM registered with the disk image attached: that VM is deregistered
// without deleting the image, and the job's own VM is created on it.
TEST(DrennikE2E, StaleVmHoldingTheImageIsRemovedWithoutDeletingIt) {
    World w;
    w.job_description(job_xml());
    w.guest("boot 1\nsleep 600\n");
    ClientResult first = w.run({"--set", "result_name=earlier_result", "--at", "5:quit"});
    ASSERT_EQ(first.report["outcome"].str(), "temporary_exit") << first.describe();
    std::string vms_before = w.vbm({"list", "vms"});

    w.guest("boot 1\nsleep 2\nwrite done 0\\n0\\n\nsleep 600\n");
    ClientResult r = w.run({});
    Strings replay = w.replay();
    std::string info = describe(r, replay) + "\n--- vms before:\n" + vms_before;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;

    Strings second = replay_of_run(replay, 2);
    int unregister = index_containing(second, "unregistervm");
    int create = index_containing(second, "createvm");
    ASSERT_GE(unregister, 0) << info;
    ASSERT_GT(create, unregister) << info;
    int close = index_containing(second, "closemedium disk", unregister);
    ASSERT_GE(close, 0) << info;
    EXPECT_LT(close, create) << info;
    EXPECT_EQ(second[close].find("--delete", second[close].find("vm_image.vdi")), std::string::npos)
        << second[close] << "\n"
        << info;
    // The earlier VM is gone from the registry.
    std::string vms_after = w.vbm({"list", "vms"});
    EXPECT_NE(vms_before.find("orvik_"), std::string::npos) << info;
    EXPECT_EQ(vms_after.find("orvik_"), std::string::npos) << vms_after << "\n" << info;
    e2e::expect_clean(r);
}

// Without the client: no init data, so the VM is orvik_standalone and the
// scratch directory lies inside the slot.
TEST(DrennikE2E, StandaloneRunUsesItsOwnVmNameAndScratchInTheSlot) {
    World w;
    std::string slot = w.job().slot_dir();
    testutil::write_file(slot + "/vbox_job.xml", job_xml());
    testutil::write_file(
        slot + "/vm_image.vdi",
        drennik_e2e::guest_image("boot 1\nsleep 2\nwrite done 0\\n0\\n\nsleep 600\n"));
    int status = e2e::run_task_directly(slot, {}, 120, w.setup());
    Strings replay = w.replay();
    std::string log = testutil::read_file(slot + "/stderr.txt");
    std::string info = log + "\n--- replay:\n";
    for (const std::string& l : replay)
        info += l + "\n";
    EXPECT_EQ(status, 0) << info;
    EXPECT_GE(index_containing(replay, "createvm --name \"orvik_standalone\""), 0) << info;
    struct stat st;
    EXPECT_TRUE(stat((slot + "/scratch").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << info;
    EXPECT_NE(log.find("Detected: Headless Mode Disabled"), std::string::npos) << info;
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << info;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// An administrator tries a job by hand in its directory: the VM goes at
// the end, but the job's disk image stays for the next try, and the log
// says once that no client is there.
TEST(DrennikE2E, StandaloneRunKeepsTheDiskImageAndSaysOnceThatItRunsAlone) {
    World w;
    std::string slot = w.job().slot_dir();
    testutil::write_file(slot + "/vbox_job.xml", job_xml());
    const std::string image =
        drennik_e2e::guest_image("boot 1\nsleep 2\nwrite done 0\\n0\\n\nsleep 600\n");
    testutil::write_file(slot + "/vm_image.vdi", image);
    int status = e2e::run_task_directly(slot, {}, 120, w.setup());
    Strings replay = w.replay();
    std::string log = testutil::read_file(slot + "/stderr.txt");
    std::string info = log + "\n--- replay:\n";
    for (const std::string& l : replay)
        info += l + "\n";
    ASSERT_EQ(status, 0) << info;

    // Whole, with the identifier VirtualBox gave it when it was first opened.
    const std::string kept = testutil::read_file(slot + "/vm_image.vdi");
    EXPECT_NE(kept.find("boot 1\nsleep 2\nwrite done"), std::string::npos) << kept << "\n" << info;
    int close = index_containing(replay, "closemedium disk");
    ASSERT_GE(close, 0) << info;
    EXPECT_EQ(replay[close].find("--delete"), std::string::npos) << info;
    std::string hdds = w.vbm({"list", "hdds"});
    EXPECT_EQ(hdds.find("vm_image.vdi"), std::string::npos) << hdds << "\n" << info;
    EXPECT_EQ(occurrences(log, "NOTE: No client (standalone run): the disk image is kept; "
                               "closing medium '" +
                                   slot + "/vm_image.vdi' without deleting it.\n"),
              1u)
        << info;
    EXPECT_EQ(occurrences(log, "Can't open init data file - running in standalone mode"), 1u)
        << info;
    EXPECT_EQ(occurrences(log, std::string("drennik (") + kProjectVersion + "): starting\n"), 1u)
        << info;
}

// Without a job description the job ends at once with -108.
TEST(DrennikE2E, StandaloneRunWithoutJobFileFinishesWithMinus108) {
    World w;
    std::string slot = w.job().slot_dir();
    int status = e2e::run_task_directly(slot, {}, 120, w.setup());
    std::string log = testutil::read_file(slot + "/stderr.txt");
    EXPECT_NE(log.find("ERROR: Cannot parse job file: -108"), std::string::npos) << log;
    EXPECT_EQ(status, (-108) & 0xff) << log;
    EXPECT_EQ(index_containing(w.replay(), "createvm"), -1) << log;
}

}  // namespace
