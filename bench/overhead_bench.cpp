// What supervising a VM costs beyond the unavoidable floor. drennik runs an
// idle job through the substitute client; beside it, at the same time,
// floor_state_poll queries the state of the same VM once a second. Over the same
// minute the CPU time of each is measured: its own and that of its
// VBoxManage children, exactly through a control group of its own where
// the host allows it (root), else from /proc (children in clock ticks).
// The VM processes run detached and were started before the window, so
// their CPU time is in neither figure; the run checks that.
// Goal: drennik at most 1.3 times the floor.
//
// With BENCH_QUICK=1 the window is 15 s instead of 60 s.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_info.h"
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

// The name of the one VM registered in `home`, or "".
std::string only_vm(const std::string& home) {
    std::string out;
    if (bench::vbm(home, {"list", "vms"}, &out) != 0) return "";
    size_t open = out.find('"');
    size_t close = open == std::string::npos ? open : out.find('"', open + 1);
    return close == std::string::npos ? "" : out.substr(open + 1, close - open - 1);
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
    bench::SimHome sim_home(root.file("home"));
    const std::string& home = sim_home.path();

    bench::Task task;
    task.argv_log = root.file("drennik-commands");
    if (!task.launch(root.path(), "idle", kJob, kIdleGuest, home)) return 1;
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
    // The floor asks about the very VM drennik supervises: the same query
    // of the same machine, which is all a supervisor cannot do without.
    const std::string vm = only_vm(home);
    if (vm.empty()) {
        fprintf(stderr, "no VM registered by drennik\n");
        return 1;
    }
    if (!floor.start({FLOOR_STATE_POLL_PROGRAM, vm, std::to_string(static_cast<int>(window + 10))},
                     bench::sim_env(home), floor_log))
        return 1;
    bench::sleep_for(2.5);

    // Exact figures where the host allows: each side in a control group of
    // its own from here on. Both VMs were started before, so they stay out.
    bench::CpuGroup d_group("drennik-bench"), f_group("floor-bench");
    const bool exact = d_group.add(task.drennik) && f_group.add(floor.pid());

    ProcCpu d0, d1, f0, f1;
    // The stand-in's record of drennik's commands, the once-a-second
    // queries too (drennik's own record leaves those out).
    const std::string before = bench::argv_record_lines(bench::read_file(task.argv_log));
    const int commands0 = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    double t0 = bench::wall_now();
    const double dg0 = d_group.usage(), fg0 = f_group.usage();
    bool ok = bench::read_cpu(task.drennik, d0) && bench::read_cpu(floor.pid(), f0);
    bench::sleep_until(t0 + window);
    ok = ok && bench::read_cpu(task.drennik, d1) && bench::read_cpu(floor.pid(), f1);
    const double dg1 = d_group.usage(), fg1 = f_group.usage();
    double t1 = bench::wall_now();
    // Nothing but the two and their commands may have been counted.
    bool groups_clean = true;
    for (const bench::CpuGroup* g : {&d_group, &f_group}) {
        if (!exact) break;
        for (pid_t p : g->members()) {
            std::string comm = bench::proc_comm(p);
            if (comm != "drennik" && comm != "floor_state_poll" && comm != "VBoxManage") {
                fprintf(stderr, "  process %d (%s) is in a measured group\n", p, comm.c_str());
                groups_clean = false;
            }
        }
    }
    std::string commands_text = bench::argv_record_lines(bench::read_file(task.argv_log));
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
    const bool exact_used = exact && dg0 >= 0 && dg1 >= 0 && fg0 >= 0 && fg1 >= 0;
    fprintf(stderr, "window %.1f s\n", span);
    fprintf(stderr, "drennik: %.3f s CPU (own %.3f, VBoxManage children %.3f)\n", d, d_self,
            d_children);
    fprintf(stderr, "floor:   %.3f s CPU (own %.3f, VBoxManage children %.3f)\n", f, f_self,
            f_children);
    int commands = 0;
    auto counts = bench::command_counts(commands_text, commands0);
    for (const auto& c : counts)
        commands += c.second;
    fprintf(stderr, "drennik ran %d commands in the window, %.2f a second:\n", commands,
            commands / span);
    for (const auto& c : counts)
        fprintf(stderr, "  %5d  %s\n", c.second, c.first.c_str());
    fprintf(stderr, "drennik's own CPU per second: %.2f ms; floor's: %.2f ms\n",
            1000 * d_self / span, 1000 * f_self / span);
    fprintf(stderr,
            "(from /proc: children's time comes in 10 ms ticks, and a command shorter "
            "than a tick is often charged none)\n");
    if (exact_used) {
        // The own time is exact in both methods; what the control groups add is
        // the children's, which ticks undercount.
        d = dg1 - dg0;
        f = fg1 - fg0;
        fprintf(stderr,
                "exact, from control groups: drennik %.3f s (VBoxManage children %.3f), "
                "floor %.3f s (children %.3f)\n",
                d, d - d_self, f, f - f_self);
    } else {
        fprintf(stderr, "no control group could be used (needs root): figures from /proc\n");
    }
    fprintf(stderr, "floor log: %s", bench::read_file(floor_log).c_str());

    double ratio = f > 0 ? d / f : 0;
    const bool counted_right = exact_used ? groups_clean : detached;
    bool met = counted_right && f > 0 && ratio <= 1.3;
    row_printed = true;
    printf(
        "| supervision overhead (drennik / floor, CPU over %.0f s) | %.2f (%.3f s / %.3f s) | "
        "<= 1.3 | %s |\n",
        window, ratio, d, f,
        met             ? "yes"
        : counted_right ? "no"
                        : "no (VM process counted)");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "overhead_bench",
        "drennik's CPU time over one supervised minute (with its VBoxManage children)\n"
        "against floor_state_poll, a bare state query of the same VM once a second.\n"
        "Goal: at most 1.3 times the floor. Run as root for exact figures.")) {
        return 0;
    }
    int rc = run();
    if (!row_printed)
        printf("%s\n",
               "| supervision overhead (drennik / floor, CPU over 60 s) | failed to run | <= 1.3 | "
               "no |");
    return rc;
}
