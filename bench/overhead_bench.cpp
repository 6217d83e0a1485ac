// What supervising a VM costs beyond the unavoidable floor. drennik runs an
// idle job through the substitute client; beside it, at the same time,
// floor_poll queries the state of a second stand-in VM of its own once a
// second. Over the same minute the CPU time of each is read from /proc:
// its own and that of the VBoxManage children it has collected. The VM
// processes run detached (a watcher in a session of its own is their
// parent), so their CPU time is in neither figure; the run checks that.
// Goal: drennik at most 1.3 times the floor.
//
// With BENCH_QUICK=1 the window is 15 s instead of 60 s.
#include <signal.h>

#include <cstdio>
#include <string>

#include "overhead_util.h"

namespace {

// Set once the table row is out: a run that fails before still gets one.
bool row_printed = false;

using bench::ProcCpu;

const char* const kJob =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <fraction_done_filename>fraction_done</fraction_done_filename>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <job_duration>0</job_duration>\n"
    "</vbox_job>\n";

const char* const kIdleGuest = "boot 1\nsleep 900\n";

// The floor's own VM, made and started as any user of the tool would.
bool start_floor_vm(const std::string& home, const std::string& folder, const std::string& name) {
    std::string disk = folder + "/vm_image.vdi";
    if (!bench::make_dir(folder) || !bench::write_file(disk, bench::guest_image(kIdleGuest)))
        return false;
    const bench::Strings steps[] = {
        {"createvm", "--name", name, "--basefolder", folder, "--ostype", "Linux26", "--register"},
        {"modifyvm", name, "--memory", "64", "--cpus", "1"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--medium", disk},
        {"startvm", name, "--type", "headless"},
    };
    for (const bench::Strings& s : steps) {
        std::string out;
        if (bench::vbm(home, s, &out) != 0) {
            fprintf(stderr, "floor VM: %s failed:\n%s", s[0].c_str(), out.c_str());
            return false;
        }
    }
    return true;
}

// Whether every VM process of the host is outside `pid`'s tree (a VM
// process below it would be counted in its children's time once collected).
bool vm_processes_detached(pid_t pid) {
    bool detached = true;
    int count = 0;
    for (pid_t vm : bench::find_by_comm("VBoxHeadless")) {
        ++count;
        if (!bench::has_ancestor(vm, pid)) continue;
        ProcCpu c;
        bench::read_cpu(vm, c);
        fprintf(stderr, "  VM process %d is below drennik (parent %d)\n", vm, c.ppid);
        detached = false;
    }
    fprintf(stderr, "VM processes on the host: %d, %s\n", count,
            detached ? "none of them below drennik" : "SOME BELOW drennik");
    return detached;
}

int run() {
    const double window = bench::quick() ? 15 : 60;
    bench::TempTree root("overhead-bench");
    if (root.path().empty()) return 1;
    std::string drennik_home = root.file("home-drennik"), floor_home = root.file("home-floor");
    bench::make_dir(drennik_home);
    bench::make_dir(floor_home);
    struct KillAll {
        std::string a, b;
        ~KillAll() {
            bench::vbm(a, {"simctl", "kill-all"});
            bench::vbm(b, {"simctl", "kill-all"});
        }
    } kill_all{drennik_home, floor_home};

    const std::string floor_vm = "floor_vm";
    if (!start_floor_vm(floor_home, root.file("floor"), floor_vm)) return 1;

    bench::Task task;
    if (!task.prepare(root.path(), "idle", kJob, kIdleGuest) || !task.start(drennik_home)) return 1;
    if (!task.find_drennik(60)) {
        fprintf(stderr, "drennik did not start; client log:\n%s",
                bench::read_file(task.log).c_str());
        return 1;
    }
    double until = bench::wall_now() + 120;
    while (!task.vm_started() && bench::wall_now() < until)
        bench::sleep_for(0.2);
    if (!task.vm_started()) {
        fprintf(stderr, "drennik's VM did not start; client log:\n%s",
                bench::read_file(task.log).c_str());
        return 1;
    }
    // Past the start-up: the window sees passes only.
    bench::sleep_for(5);

    bench::Child floor;
    std::string floor_log = root.file("floor.log");
    if (!floor.start({FLOOR_POLL_PROGRAM, floor_vm, std::to_string(static_cast<int>(window + 10))},
                     bench::sim_env(floor_home), floor_log))
        return 1;
    bench::sleep_for(2.5);

    ProcCpu d0, d1, f0, f1;
    // The stand-in notes every command run against a home, drennik's
    // queries too (its own record leaves out the once-a-second ones).
    std::string svc_log = drennik_home + "/VBoxSVC.log";
    int commands0 = bench::count_lines(svc_log);
    double t0 = bench::wall_now();
    bool ok = bench::read_cpu(task.drennik, d0) && bench::read_cpu(floor.pid(), f0);
    bench::sleep_until(t0 + window);
    ok = ok && bench::read_cpu(task.drennik, d1) && bench::read_cpu(floor.pid(), f1);
    double t1 = bench::wall_now();
    std::string svc = bench::read_file(svc_log);
    bool detached = vm_processes_detached(task.drennik);

    floor.signal(SIGTERM);
    floor.wait(15);
    task.client.signal(SIGTERM);
    task.client.wait(60);
    if (!ok) {
        fprintf(stderr, "drennik or the floor ended inside the window; client log:\n%s",
                bench::read_file(task.log).c_str());
        return 1;
    }

    double span = t1 - t0;
    double d_self = d1.self - d0.self, d_children = d1.children - d0.children;
    double f_self = f1.self - f0.self, f_children = f1.children - f0.children;
    double d = d_self + d_children, f = f_self + f_children;
    fprintf(stderr, "window %.1f s\n", span);
    fprintf(stderr, "drennik: %.3f s CPU (own %.3f, VBoxManage children %.3f)\n", d, d_self,
            d_children);
    fprintf(stderr, "floor:   %.3f s CPU (own %.3f, VBoxManage children %.3f)\n", f, f_self,
            f_children);
    int commands = 0;
    auto counts = bench::command_counts(svc, commands0);
    for (const auto& c : counts)
        commands += c.second;
    fprintf(stderr, "drennik ran %d commands in the window, %.2f a second:\n", commands,
            commands / span);
    for (const auto& c : counts)
        fprintf(stderr, "  %5d  %s\n", c.second, c.first.c_str());
    fprintf(stderr, "drennik's own CPU per second: %.2f ms; floor's: %.2f ms\n",
            1000 * d_self / span, 1000 * f_self / span);
    fprintf(stderr,
            "(children's time comes in 10 ms ticks: each children figure is within "
            "0.01 s)\n");
    fprintf(stderr, "floor log: %s", bench::read_file(floor_log).c_str());

    double ratio = f > 0 ? d / f : 0;
    bool met = detached && f > 0 && ratio <= 1.3;
    row_printed = true;
    printf(
        "| supervision overhead (drennik / floor, CPU over %.0f s) | %.2f (%.3f s / %.3f s) | "
        "<= 1.3 | %s |\n",
        window, ratio, d, f,
        met        ? "yes"
        : detached ? "no"
                   : "no (VM process counted)");
    return 0;
}

}  // namespace

int main() {
    int rc = run();
    if (!row_printed)
        printf("%s\n",
               "| supervision overhead (drennik / floor, CPU over 60 s) | failed to run | <= 1.3 | "
               "no |");
    return rc;
}
