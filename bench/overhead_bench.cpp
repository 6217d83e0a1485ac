// What supervising a VM costs beyond the unavoidable floor, for an idle and
// for a busy job, side by side over the same minute. Each job is a task of
// the substitute client in a VirtualBox user home of its own; beside each
// drennik runs its floor, floor_state_poll, doing the least any supervisor
// of that job must:
// - idle job (no progress file, a VM log that never grows, no checkpoint):
//   the state query of the same VM once a second;
// - busy job (the guest writes its progress file and a guest log line every
//   second and a trickle trigger file every minute; one checkpoint falls in
//   the window): the state query, the same progress file read and the new
//   bytes of the same VM log appended to a copy of its own every second,
//   and at about the moment of drennik's checkpoint a snapshot take and the
//   delete of the previous one, on a VM of its own (an idle VM of the same
//   memory size in the same home, so that the take costs the same).
// drennik's other checkpoint commands (pause, resume, the poll after them,
// the listing) are its overhead. Over the window the CPU time of each side
// is measured: its own and that of its VBoxManage children, exactly through
// a control group of its own where the host allows it (root), else from
// /proc (children in clock ticks). The VM processes run detached and were
// started before the window, so their CPU time is in no figure; the run
// checks that. Both sides of a job record their commands alike (the
// stand-in's SIM_ARGV_LOG), so that neither pays for a record the other
// does not keep. The CPU of drennik's timer thread, which wakes ten times a
// second by the client's contract, is told as its share of the overhead.
// Goals: busy at most 1.15 times its floor, idle at most 1.2.
//
// With BENCH_QUICK=1 the window is 15 s instead of 60 s.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_info.h"
#include "overhead_util.h"
#include "vm_log.h"

namespace {

using bench::ProcCpu;

const char* const kIdleJob =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <fraction_done_filename>fraction_done</fraction_done_filename>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "  <job_duration>0</job_duration>\n"
    "</vbox_job>\n";

const char* const kIdleGuest = "boot 1\nsleep 900\n";

// Every checkpoint after the first deletes the one before, as in a long
// job; the window is placed around the second, half an interval away from
// the first and the third.
double checkpoint_interval(double window) {
    return std::floor(window / 2) + 20;
}

std::string busy_job(double interval) {
    return "<vbox_job>\n"
           "  <os_name>Linux26</os_name>\n"
           "  <memory_size_mb>64</memory_size_mb>\n"
           "  <enable_shared_directory/>\n"
           "  <fraction_done_filename>fraction_done</fraction_done_filename>\n"
           "  <trickle_trigger_file>trickle_progress</trickle_trigger_file>\n"
           "  <completion_trigger_file>completion</completion_trigger_file>\n"
           "  <minimum_checkpoint_interval>" +
           std::to_string(static_cast<int>(interval)) +
           "</minimum_checkpoint_interval>\n"
           "  <job_duration>0</job_duration>\n"
           "</vbox_job>\n";
}

// Progress and a guest log line every second, a trickle every minute, for
// a quarter of an hour; then it idles.
std::string busy_guest() {
    std::string g = "boot 1\n";
    for (int i = 1; i <= 900; ++i) {
        char line[160];
        snprintf(line, sizeof(line), "progress fraction_done %.4f\nlog step %d of 900 done\n",
                 i / 900.0, i);
        g += line;
        if (i % 60 == 0) g += "write trickle_progress <step>" + std::to_string(i) + "</step>\n";
        g += "sleep 1\n";
    }
    return g + "sleep 900\n";
}

// The guest of the floor's own VM: idle.
const char* const kFloorGuest = "boot 1\nsleep 1800\n";

// One reading of a side at an edge of the window.
struct Reading {
    ProcCpu d, f;
    double d_group = -1, f_group = -1;
    bench::ThreadCpu threads;
    int d_commands = 0, f_commands = 0;
    bool ok = false;
};

// One job, its drennik and its floor, each side in a control group of its
// own once they run.
struct Side {
    Side(const char* n, double g) : name(n), goal(g) {}
    const char* name;  // "busy" or "idle"
    double goal;
    std::unique_ptr<bench::SimHome> home;
    bench::Task task;
    bench::Child floor;
    std::string floor_log;
    std::string floor_argv;  // the stand-in's record of the floor's commands
    std::unique_ptr<bench::CpuGroup> d_group, f_group;
    bool exact = false;
    Reading r0, r1;
    double real_start = 0;  // the window's, on the wall clock
    bool row_printed = false;
};

// The name of the VM registered by the task's drennik (named "orvik_…") in
// `home`, or "".
std::string task_vm(const std::string& home) {
    std::string out;
    if (bench::vbm(home, {"list", "vms"}, &out) != 0) return "";
    for (size_t open = out.find("\"orvik_"); open != std::string::npos;) {
        size_t close = out.find('"', open + 1);
        if (close == std::string::npos) break;
        return out.substr(open + 1, close - open - 1);
    }
    return "";
}

int record_count(const std::string& argv_log) {
    const std::string lines = bench::argv_record_lines(bench::read_file(argv_log));
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
}

void read_side(Side& s, Reading& r) {
    r.d_group = s.d_group->usage();
    r.f_group = s.f_group->usage();
    r.ok = bench::read_cpu(s.task.drennik, r.d) && bench::read_cpu(s.floor.pid(), r.f) &&
           bench::read_thread_cpu(s.task.drennik, r.threads);
    r.d_commands = record_count(s.task.argv_log);
    r.f_commands = record_count(s.floor_argv);
}

// Whether every VM process of the host is outside `pid`'s tree (a VM
// process below it would be counted in its children's time once collected).
bool vm_processes_detached(pid_t pid) {
    bool detached = true;
    for (pid_t vm : bench::find_by_comm("VBoxHeadless")) {
        if (!bench::has_ancestor(vm, pid)) continue;
        ProcCpu c;
        bench::read_cpu(vm, c);
        fprintf(stderr, "  VM process %d is below %d (parent %d)\n", vm, pid, c.ppid);
        detached = false;
    }
    return detached;
}

// Nothing but the side's two programs and their commands may have been
// counted.
bool groups_clean(const Side& s) {
    bool clean = true;
    for (const bench::CpuGroup* g : {s.d_group.get(), s.f_group.get()}) {
        for (pid_t p : g->members()) {
            if (bench::runs_program(p, "drennik") || bench::runs_program(p, "floor_state_poll") ||
                bench::runs_program(p, "VBoxManage"))
                continue;
            fprintf(stderr, "  process %d (%s) is in a measured group\n", p,
                    bench::proc_comm(p).c_str());
            clean = false;
        }
    }
    return clean;
}

// The commands of an argv record from the `from`th to before the `to`th,
// with how often each was run; their number in `total`.
std::vector<std::pair<std::string, int>> commands_between(const std::string& argv_log, int from,
                                                          int to, int& total) {
    std::string lines = bench::argv_record_lines(bench::read_file(argv_log));
    size_t end = 0;
    for (int n = 0; n < to && end != std::string::npos; ++n) {
        end = lines.find('\n', end);
        if (end != std::string::npos) ++end;
    }
    if (end != std::string::npos) lines.resize(end);
    auto counts = bench::command_counts(lines, from);
    total = 0;
    for (const auto& c : counts)
        total += c.second;
    return counts;
}

int count_of(const std::vector<std::pair<std::string, int>>& counts, const std::string& key) {
    for (const auto& c : counts)
        if (c.first == key) return c.second;
    return 0;
}

std::string row_label(const Side& s, double window) {
    char label[128];
    snprintf(label, sizeof(label),
             "| supervision overhead, %s job (drennik / floor, CPU over %.0f s) |", s.name, window);
    return label;
}

// When each snapshot of the home was taken, in seconds from `start` (the
// wall clock), from the stand-in's service log, stamped to the
// millisecond: "VM +12.34 s" each.
std::string snapshot_times(const std::string& home, double start) {
    const std::string log = bench::read_file(home + "/VBoxSVC.log");
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t eol = log.find('\n', at);
        if (eol == std::string::npos) eol = log.size();
        const std::string line = log.substr(at, eol - at);
        at = eol + 1;
        const std::string marker = ": VBoxManage: snapshot ";
        size_t m = line.find(marker);
        if (m == std::string::npos) continue;
        std::string vm = line.substr(m + marker.size());
        size_t blank = vm.find(' ');
        if (blank == std::string::npos || vm.compare(blank, 6, " take ") != 0) continue;
        vm.resize(blank);
        double when;
        if (!bench::svc_log_time(line, when)) continue;
        char item[160];
        snprintf(item, sizeof(item), "%s%s %+.2f s", out.empty() ? "" : ", ", vm.c_str(),
                 when - start);
        out += item;
    }
    return out;
}

// The details of the side to standard error and its row to standard
// output.
void report(Side& s, double span, double window, bool counted_right) {
    const Reading &a = s.r0, &b = s.r1;
    double d_self = b.d.self - a.d.self, d_children = b.d.children - a.d.children;
    double f_self = b.f.self - a.f.self, f_children = b.f.children - a.f.children;
    double d = d_self + d_children, f = f_self + f_children;
    const bool exact_used =
        s.exact && a.d_group >= 0 && b.d_group >= 0 && a.f_group >= 0 && b.f_group >= 0;
    if (exact_used) {
        d = b.d_group - a.d_group;
        f = b.f_group - a.f_group;
    }
    const double timer = b.threads.others - a.threads.others;
    const double main_thread = b.threads.main - a.threads.main;

    fprintf(stderr, "-- %s job, window %.1f s\n", s.name, span);
    fprintf(stderr, "drennik: %.3f s CPU (own %.3f: main thread %.3f, %d other thread(s) %.3f)\n",
            d, d_self, main_thread, b.threads.other_count, timer);
    fprintf(stderr, "floor:   %.3f s CPU (own %.3f)\n", f, f_self);
    if (exact_used) {
        fprintf(stderr,
                "exact, from control groups: VBoxManage children drennik %.3f s, floor %.3f s\n",
                d - d_self, f - f_self);
    } else {
        fprintf(stderr,
                "no control group could be used (needs root): figures from /proc, children "
                "in 10 ms ticks (drennik %.3f s, floor %.3f s), a short command often charged "
                "none\n",
                d_children, f_children);
    }
    fprintf(stderr, "own CPU per second: drennik %.2f ms (timer thread %.2f ms), floor %.2f ms\n",
            1000 * d_self / span, 1000 * timer / span, 1000 * f_self / span);
    int d_total = 0, f_total = 0;
    auto d_counts = commands_between(s.task.argv_log, a.d_commands, b.d_commands, d_total);
    auto f_counts = commands_between(s.floor_argv, a.f_commands, b.f_commands, f_total);
    fprintf(stderr, "drennik ran %d commands in the window, %.2f a second:\n", d_total,
            d_total / span);
    for (const auto& c : d_counts)
        fprintf(stderr, "  %5d  %s\n", c.second, c.first.c_str());
    fprintf(stderr, "the floor ran %d:\n", f_total);
    for (const auto& c : f_counts)
        fprintf(stderr, "  %5d  %s\n", c.second, c.first.c_str());
    fprintf(stderr, "floor log:\n%s", bench::read_file(s.floor_log).c_str());

    // The busy job's window holds one checkpoint on each side, the idle
    // job's none.
    const int d_takes = count_of(d_counts, "snapshot take");
    const int f_takes = count_of(f_counts, "snapshot take");
    const bool busy = std::string(s.name) == "busy";
    bool checkpoints_right = busy ? d_takes == 1 && f_takes == 1 : d_takes == 0;
    if (!checkpoints_right) {
        fprintf(stderr, "snapshots taken in the window: drennik %d, floor %d (expected %d)\n",
                d_takes, f_takes, busy ? 1 : 0);
    }
    if (busy) {
        fprintf(stderr, "snapshots taken, from the window's start: %s\n",
                snapshot_times(s.home->path(), s.real_start).c_str());
    }

    const double ratio = f > 0 ? d / f : 0;
    const double overhead = d - f;
    // The timer thread's ten wake-ups a second are the client's contract,
    // not the pass's; the rest of drennik against the floor is what the
    // pass itself costs beyond it.
    const double rest = f > 0 ? (d - timer) / f : 0;
    char share[128];
    if (overhead > 0) {
        snprintf(share, sizeof(share), "%.3f s = %.0f %% of the overhead; without it %.2f",
                 timer, 100 * timer / overhead, rest);
    } else {
        snprintf(share, sizeof(share), "%.3f s, no overhead; without it %.2f", timer, rest);
    }
    const bool met = counted_right && checkpoints_right && f > 0 && ratio <= s.goal;
    const char* verdict = met                  ? "yes"
                          : !counted_right     ? "no (VM process counted)"
                          : !checkpoints_right ? "no (checkpoints not as planned)"
                                               : "no";
    printf("%s %.2f (%.3f s / %.3f s; timer thread %s) | <= %g | %s |\n",
           row_label(s, window).c_str(), ratio, d, f, share, s.goal, verdict);
    fflush(stdout);
    s.row_printed = true;
}

// A registered, running, idle VM of the same memory size as the job's in
// `home`, with one snapshot named `snapshot` for the floor to delete.
bool start_floor_vm(const std::string& home, const std::string& folder, const std::string& name,
                    const std::string& snapshot) {
    std::string disk = folder + "/floor-disk.vdi";
    if (!bench::make_dir(folder) || !bench::write_file(disk, bench::guest_image(kFloorGuest)))
        return false;
    const bench::Strings steps[] = {
        {"createvm", "--name", name, "--basefolder", folder, "--register"},
        {"modifyvm", name, "--memory", "64"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--medium", disk},
        {"startvm", name, "--type", "headless"},
    };
    for (const bench::Strings& step : steps) {
        std::string out;
        if (bench::vbm(home, step, &out) != 0) {
            fprintf(stderr, "floor VM: %s failed:\n%s", step[0].c_str(), out.c_str());
            return false;
        }
    }
    double until = bench::wall_now() + 60;
    for (;;) {
        std::string out;
        bench::vbm(home, {"showvminfo", name, "--machinereadable"}, &out);
        if (out.find("VMState=\"running\"") != std::string::npos) break;
        if (bench::wall_now() > until) {
            fprintf(stderr, "floor VM did not come to run\n");
            return false;
        }
        bench::sleep_for(0.2);
    }
    std::string out;
    if (bench::vbm(home, {"snapshot", name, "take", snapshot}, &out) != 0) {
        fprintf(stderr, "floor VM: snapshot take failed:\n%s", out.c_str());
        return false;
    }
    return true;
}

// The wall time (monotonic) at which drennik's log first shows `text`,
// looked for every 0.2 s until `timeout`; -1 when it does not.
double wait_for_log(const bench::Task& t, const std::string& text, double timeout) {
    double until = bench::wall_now() + timeout;
    for (;;) {
        if (bench::read_file(t.slot + "/stderr.txt").find(text) != std::string::npos)
            return bench::wall_now();
        if (bench::wall_now() > until) return -1;
        bench::sleep_for(0.2);
    }
}

// The checkpoint offset drennik logged, or -1.
int logged_offset(const bench::Task& t) {
    const std::string log = bench::read_file(t.slot + "/stderr.txt");
    const std::string marker = "Checkpoint interval offset (";
    size_t at = log.find(marker);
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + marker.size());
}

bool start_floor(Side& s, const std::string& root, double seconds, const bench::Strings& extra,
                 const std::string& vm) {
    s.floor_log = root + "/" + s.name + "/floor.log";
    s.floor_argv = root + "/" + s.name + "/floor-commands";
    bench::Strings argv = {FLOOR_STATE_POLL_PROGRAM};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(vm);
    argv.push_back(std::to_string(static_cast<int>(seconds)));
    bench::Strings env = bench::sim_env(s.home->path());
    env.push_back("SIM_ARGV_LOG=" + s.floor_argv);
    return s.floor.start(argv, env, s.floor_log);
}

int run(const bench::TempTree& root, Side& idle, Side& busy) {
    const double window = bench::quick() ? 15 : 60;
    const double interval = checkpoint_interval(window);
    if (root.path().empty()) return 1;
    idle.home.reset(new bench::SimHome(root.file("home-idle")));
    busy.home.reset(new bench::SimHome(root.file("home-busy")));
    for (Side* s : {&idle, &busy})
        s->task.argv_log = root.file(std::string(s->name) + "-drennik-commands");

    if (!idle.task.launch(root.path(), idle.name, kIdleJob, kIdleGuest, idle.home->path()))
        return 1;
    // The random offset of the first checkpoint is seeded with the start
    // time times the modification time of the slot's vm_image.vdi: dated
    // to the epoch, it makes the seed one constant and the first checkpoint
    // come at a known time. The guest's image goes by --vmimage, so that
    // the client's fresh copy of it does not replace the dated file.
    if (!busy.task.prepare(root.path(), busy.name, busy_job(interval), busy_guest(),
                           "vm_image_1.vdi"))
        return 1;
    const std::string dated = busy.task.slot + "/vm_image.vdi";
    const timeval epoch[2] = {{0, 0}, {0, 0}};
    if (!bench::write_file(dated, "") || utimes(dated.c_str(), epoch) != 0) {
        fprintf(stderr, "cannot date %s\n", dated.c_str());
        return 1;
    }
    if (!busy.task.start(busy.home->path(),
                         {"--arg=--vmimage", "--arg=1", "--set",
                          "checkpoint_period=" + std::to_string(static_cast<int>(interval))}) ||
        !busy.task.find_drennik(60)) {
        fprintf(stderr, "busy drennik did not start; client log:\n%s",
                bench::read_file(busy.task.log).c_str());
        return 1;
    }
    // The floor's VM, meanwhile: its snapshot commands are the floor's.
    const std::string floor_vm = "floor-vm", floor_snapshot = "floor_0";
    if (!start_floor_vm(busy.home->path(), root.file("floor-vm"), floor_vm, floor_snapshot))
        return 1;

    double until = bench::wall_now() + 120;
    for (Side* s : {&idle, &busy}) {
        while (!s->task.vm_started() && bench::wall_now() < until)
            bench::sleep_for(0.2);
        if (!s->task.vm_started()) {
            fprintf(stderr, "the %s job's VM did not start; client log:\n%s", s->name,
                    bench::read_file(s->task.log).c_str());
            return 1;
        }
    }
    const int offset = logged_offset(busy.task);
    fprintf(stderr, "busy job: checkpoint interval %.0f s, first one %d s later\n", interval,
            offset);
    const double first = wait_for_log(busy.task, "Checkpoint completed.",
                                      interval + (offset < 0 ? 600 : offset) + 60);
    if (first < 0) {
        fprintf(stderr, "the busy job took no first checkpoint; its log:\n%s",
                bench::read_file(busy.task.slot + "/stderr.txt").c_str());
        return 1;
    }
    // The second checkpoint an interval after the first, in the middle of
    // the window.
    const double second = first + interval;
    const double t_start = second - window / 2;
    const double floor_start = t_start - 3;
    bench::sleep_until(floor_start);

    const std::string busy_vm = task_vm(busy.home->path());
    const std::string idle_vm = task_vm(idle.home->path());
    const std::string vm_log = bench::find_vm_log(busy.task.slot);
    if (busy_vm.empty() || idle_vm.empty() || vm_log.empty()) {
        fprintf(stderr, "no VM (or VM log) of drennik's found\n");
        return 1;
    }
    // Long enough to outlast the window.
    const double floor_seconds = window + 15;
    const std::string at = std::to_string(static_cast<int>(second - bench::wall_now() + 0.5));
    if (!start_floor(idle, root.path(), floor_seconds, {}, idle_vm) ||
        !start_floor(busy, root.path(), floor_seconds,
                     {"--progress", busy.task.slot + "/shared/fraction_done", "--log", vm_log,
                      root.file("busy/floor-VBox.log"), "--snapshot", floor_vm, at, floor_snapshot},
                     busy_vm))
        return 1;
    bench::sleep_until(t_start - 0.5);

    // Exact figures where the host allows: each side in a control group of
    // its own from here on. The VMs were started before, so they stay out.
    for (Side* s : {&idle, &busy}) {
        s->d_group.reset(new bench::CpuGroup(std::string("drennik-") + s->name));
        s->f_group.reset(new bench::CpuGroup(std::string("floor-") + s->name));
        s->exact = s->d_group->add(s->task.drennik) && s->f_group->add(s->floor.pid());
    }
    bench::sleep_until(t_start);
    const double t0 = bench::wall_now();
    idle.real_start = busy.real_start = bench::real_now();
    read_side(idle, idle.r0);
    read_side(busy, busy.r0);
    bench::sleep_until(t0 + window);
    read_side(idle, idle.r1);
    read_side(busy, busy.r1);
    const double span = bench::wall_now() - t0;

    bool counted_right[2];
    int k = 0;
    for (Side* s : {&idle, &busy}) {
        bool detached = vm_processes_detached(s->task.drennik);
        counted_right[k++] = s->exact ? groups_clean(*s) : detached;
    }
    for (Side* s : {&idle, &busy}) {
        s->floor.signal(SIGTERM);
        s->floor.wait(15);
        s->task.client.signal(SIGTERM);
    }
    for (Side* s : {&idle, &busy})
        s->task.client.wait(60);

    bool all_ok = true;
    for (Side* s : {&idle, &busy}) {
        bool ok = s->r0.ok && s->r1.ok;
        if (!ok) {
            fprintf(stderr,
                    "drennik or the floor of the %s job ended inside the window; client log:\n%s",
                    s->name, bench::read_file(s->task.log).c_str());
        }
        all_ok = all_ok && ok;
    }
    if (!all_ok) return 1;
    report(busy, span, window, counted_right[1]);
    report(idle, span, window, counted_right[0]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(
            argc, argv, "overhead_bench",
            "drennik's CPU time over one supervised minute (with its VBoxManage children)\n"
            "against floor_state_poll, the least any supervisor of the same job must do,\n"
            "for a busy job (progress, guest log lines and a trickle from the guest, one\n"
            "checkpoint) and an idle one, side by side. Goals: busy at most 1.15 times\n"
            "its floor, idle at most 1.2. About 3 minutes. Run as root for exact figures.")) {
        return 0;
    }
    // The tree outlives the sides: their homes' VMs are ended before it goes.
    bench::TempTree root("overhead-bench");
    Side busy("busy", 1.15), idle("idle", 1.2);
    int rc = run(root, idle, busy);
    const double window = bench::quick() ? 15 : 60;
    for (Side* s : {&busy, &idle}) {
        if (!s->row_printed)
            printf("%s failed to run | <= %g | no |\n", row_label(*s, window).c_str(), s->goal);
    }
    return rc;
}
