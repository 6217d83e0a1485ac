// Many tasks on one host: rounds of 32 and of 64 tasks at once, each task
// with its own substitute client, data folder, slot and VM, the tasks of a
// round sharing one VirtualBox user home (and so one registry, under its
// lock) as the tasks of one volunteer do; BENCH_SCALE_OWN_HOMES=1 gives each
// a home of its own. Every task's guest idles for a while and completes
// through the trigger. All must finish with status 0, their own message and
// their own result file, and leave no VM registered.
//
// The per-task supervision cost is the CPU time of drennik and of the
// VBoxManage commands it runs, per supervised second, over a window that
// starts 5 s after the task's VM started. Run as root it is exact: each
// task's drennik is moved into a control group of its own at the start of
// its window (after its VM process was started, so that stays out), and
// the group's counter holds drennik and every command it starts from then
// on. Otherwise it comes from /proc, where the commands' time is counted in
// 10 ms ticks once collected.
//
// The baseline is one task alone, run before the rounds, between them and
// after them, so that a machine whose speed drifts (other work on it, a
// clock that changes) moves the baseline with the rounds; it is the median
// of the three. Each round gives the median and the worst task's cost over
// the baseline. Goal: the median at most 1.3 times the single task.
//
// Windows are a whole number of 10 s, as drennik takes its heavier looks
// (the VM's CPU time, the guest's trickles and uploads) every tenth pass:
// each window then holds as many of them as every other. With
// BENCH_QUICK=1 they are 10 s instead of 40 s.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_info.h"
#include "overhead_util.h"
#include "scale_host.h"

namespace {

const char* const kJob =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "</vbox_job>\n";

// From the VM's start to the window: past drennik's own start-up.
constexpr double kSettle = 5;
// From the window's end to the guest's completion: room for a late look
// at a task while the sampler walks through 64 of them.
constexpr double kMargin = 6;
constexpr double kGoal = 1.3;

std::string guest(const std::string& name, double idle) {
    return "boot 1\nsleep " + std::to_string(idle) + "\nwrite result.txt result of " + name +
           "\\n\nwrite completion 0\\n1\\n" + name + " finished\\n\n";
}

struct Run {
    std::string name;
    std::string home;
    bench::Task task;
    double launched = -1;  // when its client was started
    double started = -1;   // when the VM's start was first seen
    double t0 = -1, t1 = -1;
    bench::ProcCpu proc0, proc1;
    std::unique_ptr<bench::CpuGroup> group;
    double g0 = -1, g1 = -1;
    std::string stray;  // a process in the group that is not drennik's
    int status = -1;
    bool correct = false;
    std::string why;

    bool measured() const { return t1 > 0; }
    bool exact() const { return g0 >= 0 && g1 >= g0 && stray.empty(); }
    double cpu() const { return exact() ? g1 - g0 : proc1.total() - proc0.total(); }
    double per_second() const { return cpu() / (t1 - t0); }
    double proc_per_second() const { return (proc1.total() - proc0.total()) / (t1 - t0); }
};

// Whether only drennik and its commands were in the group: a VM process
// there (one started by a command drennik ran inside the window) would
// count the guest's time as supervision.
std::string stray_member(const bench::CpuGroup& g) {
    for (pid_t p : g.members()) {
        std::string comm = bench::proc_comm(p);
        if (!comm.empty() && comm != "drennik" && comm != "VBoxManage")
            return comm + " (" + std::to_string(p) + ")";
    }
    return "";
}

// One look at a running task: notes its VM's start and the ends of its
// window.
void sample(Run& r, double window, bool use_groups) {
    if (r.measured()) return;
    if (r.task.drennik <= 0) {
        r.task.drennik = bench::find_child(r.task.client.pid(), "drennik");
        if (r.task.drennik <= 0) return;
    }
    double now = bench::wall_now();
    if (r.started < 0) {
        if (r.task.vm_started()) r.started = now;
        return;
    }
    if (r.t0 < 0) {
        if (now < r.started + kSettle) return;
        if (use_groups) {
            r.group = std::make_unique<bench::CpuGroup>("scale-" + r.name);
            if (r.group->add(r.task.drennik)) r.g0 = r.group->usage();
        }
        if (!bench::read_cpu(r.task.drennik, r.proc0)) return;
        r.t0 = bench::wall_now();
        return;
    }
    if (now < r.t0 + window) return;
    bench::ProcCpu c;
    if (r.group && r.group->ok()) {
        r.g1 = r.group->usage();
        r.stray = stray_member(*r.group);
    }
    if (!bench::read_cpu(r.task.drennik, c)) return;
    r.proc1 = c;
    r.t1 = bench::wall_now();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void check(Run& r) {
    std::string report = bench::read_file(r.task.report);
    std::string result = bench::read_file(r.task.slot + "/shared/result.txt");
    if (r.status != 0) {
        r.why = "client exit " + std::to_string(r.status);
    } else if (!contains(report, "\"outcome\": \"finished\"")) {
        r.why = "outcome not finished";
    } else if (!contains(report, r.name + " finished")) {
        r.why = "finish message not its own";
    } else if (result != "result of " + r.name + "\n") {
        r.why = "result file holds \"" + result + "\"";
    } else if (!r.measured()) {
        r.why = "ended before its window did";
    } else {
        r.correct = true;
    }
}

int registered_vms(const std::string& home) {
    std::string out;
    bench::vbm(home, {"list", "vms"}, &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// What one phase (one task alone, or a round) came to.
struct Outcome {
    std::string label;
    int tasks = 0;
    int correct = 0;
    int left = 0;  // VMs still registered in its homes
    bool exact = true;
    std::vector<double> per_task_ms;  // sorted
    std::vector<double> proc_ms;      // the same from /proc alone
    bool ok() const { return tasks > 0 && correct == tasks && left == 0; }
};

class Bench {
  public:
    Bench(const std::string& root, double window, bool own_homes, bool use_groups)
        : root_(root), window_(window), own_homes_(own_homes), use_groups_(use_groups) {}
    ~Bench() {
        for (const std::string& h : homes_)
            bench::vbm(h, {"simctl", "kill-all"});
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    Outcome phase(const std::string& label, int count);

  private:
    std::string new_home(const std::string& name) {
        std::string home = root_ + "/home-" + name;
        bench::make_dir(home);
        homes_.push_back(home);
        return home;
    }
    void run_all(std::vector<std::unique_ptr<Run>>& runs, const std::string& home, double deadline);

    std::string root_;
    double window_;
    bool own_homes_;
    bool use_groups_;
    std::vector<std::string> homes_;
};

// Starts the runs, samples them until every client has ended (or the
// deadline passes) and checks them. Once every window has begun, tells how
// much of the host the round takes.
void Bench::run_all(std::vector<std::unique_ptr<Run>>& runs, const std::string& home,
                    double deadline) {
    for (auto& r : runs) {
        r->launched = bench::wall_now();
        if (!r->task.start(r->home)) r->why = "client did not start";
        bench::sleep_for(0.05);
    }
    double until = bench::wall_now() + deadline;
    bool told = false;
    for (;;) {
        bool any = false, all_begun = true;
        for (auto& r : runs) {
            if (!r->task.client.running()) continue;
            any = true;
            sample(*r, window_, use_groups_);
            if (r->t0 < 0) all_begun = false;
        }
        if (any && all_begun && !told && !own_homes_) {
            told = true;
            bench::Footprint f = bench::footprint(bench::processes_of_home(home));
            fprintf(stderr,
                    "  while all %zu run: %d processes of theirs, %ld MiB resident in all, at "
                    "most %d descriptors open in one (%s)\n",
                    runs.size(), f.processes, f.rss_kib / 1024, f.most_fds,
                    f.most_fds_comm.c_str());
        }
        if (!any || bench::wall_now() > until) break;
        bench::sleep_for(0.25);
    }
    for (auto& r : runs) {
        if (r->task.client.running()) {
            r->task.client.signal(SIGTERM);
            r->task.client.wait(30);
        }
        r->status = r->task.client.wait(5);
        check(*r);
    }
}

Outcome Bench::phase(const std::string& label, int count) {
    const double idle = kSettle + window_ + kMargin;
    std::string shared = new_home(label);
    std::vector<std::unique_ptr<Run>> runs;
    for (int i = 1; i <= count; ++i) {
        auto r = std::make_unique<Run>();
        char name[32];
        snprintf(name, sizeof(name), "%s-%02d", label.c_str(), i);
        r->name = count == 1 ? label : name;
        r->home = own_homes_ && count > 1 ? new_home(r->name) : shared;
        if (!r->task.prepare(root_, r->name, kJob, guest(r->name, idle)))
            r->why = "cannot write the job";
        runs.push_back(std::move(r));
    }
    double t = bench::wall_now();
    run_all(runs, shared, idle + 120 + 3.0 * count);

    Outcome o;
    o.label = label;
    o.tasks = count;
    std::vector<double> startups;
    for (auto& r : runs) {
        if (r->correct) ++o.correct;
        if (r->measured()) {
            o.per_task_ms.push_back(1000 * r->per_second());
            o.proc_ms.push_back(1000 * r->proc_per_second());
            if (!r->exact()) o.exact = false;
        }
        if (r->started > 0) startups.push_back(r->started - r->launched);
        if (!r->stray.empty())
            fprintf(stderr, "  %s: %s was in its control group: its figure is from /proc\n",
                    r->name.c_str(), r->stray.c_str());
        if (!r->correct) {
            fprintf(stderr, "  %s: %s; client log:\n%s", r->name.c_str(), r->why.c_str(),
                    bench::read_file(r->task.log).c_str());
        }
    }
    std::sort(o.per_task_ms.begin(), o.per_task_ms.end());
    for (auto& r : runs)
        if (r->home != shared) o.left += registered_vms(r->home);
    o.left += registered_vms(shared);

    fprintf(stderr, "%s: %d task%s ran in %.0f s%s; %d finished correctly; VMs left registered: %d\n",
            label.c_str(), count, count == 1 ? "" : "s", bench::wall_now() - t,
            count == 1 ? "" : own_homes_ ? ", each with a user home of its own"
                                         : ", sharing one user home",
            o.correct, o.left);
    if (!startups.empty()) {
        std::sort(startups.begin(), startups.end());
        fprintf(stderr, "  client start to VM start: median %.1f s, slowest %.1f s\n",
                bench::median(startups), startups.back());
    }
    fprintf(stderr, "  CPU per supervised second (%s), sorted, ms/s:",
            o.exact ? "exact, control groups" : "from /proc");
    for (size_t i = 0; i < o.per_task_ms.size(); ++i)
        fprintf(stderr, "%s%.2f", i % 16 ? " " : "\n    ", o.per_task_ms[i]);
    fprintf(stderr, "\n");
    if (o.exact && !o.proc_ms.empty())
        fprintf(stderr, "  (from /proc the median would be %.2f ms/s: commands in 10 ms ticks)\n",
                bench::median(o.proc_ms));
    return o;
}

void print_failed_rows() {
    printf("| single task alone, the baseline (CPU per supervised s) | failed to run | - | no |\n");
    for (int n : {32, 64})
        printf("| %d tasks at once (per-task cost / single task, median; worst) | failed to run | "
               "<= %.1f, all finish | no |\n",
               n, kGoal);
}

int run() {
    const double window = bench::quick() ? 10 : 40;
    const char* own = getenv("BENCH_SCALE_OWN_HOMES");
    const bool own_homes = own && *own && std::string(own) != "0";
    bench::TempTree root("scale-bench");
    if (root.path().empty()) {
        print_failed_rows();
        return 1;
    }

    bench::HostLimits host = bench::host_limits();
    fprintf(stderr,
            "host: %ld cores, %ld MiB available, open files %ld a process, processes %ld a "
            "user, pid_max %ld\n",
            host.cores, host.mem_available_mib, host.open_files, host.processes, host.pid_max);

    // Control groups need root; without one every figure is from /proc.
    bool use_groups = bench::CpuGroup("scale-probe").ok();
    if (!use_groups)
        fprintf(stderr, "no control group could be made (needs root): figures from /proc, "
                        "where a short command is often charged nothing\n");
    Bench b(root.path(), window, own_homes, use_groups);

    std::vector<Outcome> singles;
    std::vector<Outcome> rounds;
    singles.push_back(b.phase("single1", 1));
    rounds.push_back(b.phase("many32", 32));
    singles.push_back(b.phase("single2", 1));
    rounds.push_back(b.phase("many64", 64));
    singles.push_back(b.phase("single3", 1));

    std::vector<double> base_figures;
    bool singles_ok = true;
    for (const Outcome& s : singles) {
        singles_ok = singles_ok && s.ok();
        if (!s.per_task_ms.empty()) base_figures.push_back(s.per_task_ms[0]);
    }
    const double base = bench::median(base_figures);
    std::string spread;
    for (double f : base_figures) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%s%.2f", spread.empty() ? "" : ", ", f);
        spread += buf;
    }
    double lo = base_figures.empty() ? 0 : *std::min_element(base_figures.begin(), base_figures.end());
    double hi = base_figures.empty() ? 0 : *std::max_element(base_figures.begin(), base_figures.end());
    fprintf(stderr,
            "baseline, one task alone before, between and after the rounds: %s ms/s; median "
            "%.2f, spread (largest - smallest) / median %.0f %%\n",
            spread.c_str(), base, base > 0 ? 100 * (hi - lo) / base : 0.0);

    printf("| single task alone, the baseline (CPU per supervised s, median of %zu: before, "
           "between, after the rounds) | %.2f ms/s (%s) | - | %s |\n",
           base_figures.size(), base, spread.c_str(), singles_ok ? "-" : "no (a run failed)");
    bool all_ok = singles_ok && base > 0;
    for (const Outcome& o : rounds) {
        const double med = bench::median(o.per_task_ms);
        const double worst = o.per_task_ms.empty() ? 0 : o.per_task_ms.back();
        const bool measured = base > 0 && !o.per_task_ms.empty();
        const double ratio = measured ? med / base : 0;
        const bool met = measured && o.ok() && ratio <= kGoal;
        all_ok = all_ok && o.ok();
        std::string verdict = met ? "yes" : "no";
        if (o.correct != o.tasks)
            verdict += " (" + std::to_string(o.correct) + "/" + std::to_string(o.tasks) +
                       " finished correctly)";
        if (o.left)
            verdict += " (" + std::to_string(o.left) + " VMs left registered)";
        if (measured) {
            printf("| %d tasks at once (per-task cost / single task, median; worst) | %.2f; worst "
                   "%.2f | <= %.1f, all finish | %s |\n",
                   o.tasks, ratio, worst / base, kGoal, verdict.c_str());
        } else {
            printf("| %d tasks at once (per-task cost / single task, median; worst) | not "
                   "measured | <= %.1f, all finish | %s |\n",
                   o.tasks, kGoal, verdict.c_str());
        }
    }
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "scale_bench",
        "32 and then 64 tasks at once on one host against one task alone, run before,\n"
        "between and after them: the per-task supervision cost. Goal: each round's median\n"
        "at most 1.3 times the single task's, all finish; the worst task is shown beside.")) {
        return 0;
    }
    return run();
}
