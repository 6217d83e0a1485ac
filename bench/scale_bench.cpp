// Many tasks on one host: first one task alone, then 32 at once, each with
// its own substitute client, data folder, slot and VM, the 32 sharing one
// VirtualBox user home (and so one registry, under its lock) as the tasks
// of one volunteer do; BENCH_SCALE_OWN_HOMES=1 gives each a home of its own.
// Every task's guest idles for a while and completes through the trigger.
// All must finish with status 0, their own message and their own result
// file, and leave no VM registered. The per-task supervision cost is the CPU
// time of drennik and its collected VBoxManage children per supervised
// second, read from /proc over a window that starts 5 s after the task's VM
// started; goal: the 32-task mean at most 1.3 times the single task's.
//
// With BENCH_QUICK=1 the guests idle 30 s instead of 75 s.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_info.h"
#include "overhead_util.h"

namespace {

// Set once the table row is out: a run that fails before still gets one.
bool row_printed = false;

const char* const kJob =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "</vbox_job>\n";

constexpr double kSettle = 5;

std::string guest(const std::string& name, double idle) {
    return "boot 1\nsleep " + std::to_string(idle) + "\nwrite result.txt result of " + name +
           "\\n\nwrite completion 0\\n1\\n" + name + " finished\\n\n";
}

struct Run {
    std::string name;
    std::string home;
    bench::Task task;
    double started = -1;  // when the VM's start was first seen
    double t0 = -1, t1 = -1;
    double cpu0 = 0, cpu1 = 0;
    int status = -1;
    bool correct = false;
    std::string why;

    bool measured() const { return t1 > 0; }
    double per_second() const { return (cpu1 - cpu0) / (t1 - t0); }
};

// One look at a running task: notes its VM's start and the ends of its
// window.
void sample(Run& r, double window) {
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
    bench::ProcCpu c;
    if (!bench::read_cpu(r.task.drennik, c)) return;
    if (r.t0 < 0 && now >= r.started + kSettle) {
        r.t0 = now;
        r.cpu0 = c.total();
    } else if (r.t0 > 0 && now >= r.t0 + window) {
        r.t1 = now;
        r.cpu1 = c.total();
    }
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

// Starts the runs, samples them until every client has ended (or the
// deadline passes) and checks them.
void run_all(std::vector<std::unique_ptr<Run>>& runs, double window, double deadline) {
    for (auto& r : runs) {
        if (!r->task.start(r->home)) r->why = "client did not start";
        bench::sleep_for(0.05);
    }
    double until = bench::wall_now() + deadline;
    for (;;) {
        bool any = false;
        for (auto& r : runs) {
            if (!r->task.client.running()) continue;
            any = true;
            sample(*r, window);
        }
        if (!any || bench::wall_now() > until) break;
        bench::sleep_for(0.5);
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

std::unique_ptr<Run> make_run(const std::string& root, const std::string& name,
                              const std::string& home, double idle) {
    auto r = std::make_unique<Run>();
    r->name = name;
    r->home = home;
    bench::make_dir(home);
    if (!r->task.prepare(root, name, kJob, guest(name, idle))) r->why = "cannot write the job";
    return r;
}

int registered_vms(const std::string& home) {
    std::string out;
    bench::vbm(home, {"list", "vms"}, &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

int run() {
    const bool quick = bench::quick();
    const double idle = quick ? 30 : 75;
    const double window = idle - kSettle - 15;
    const int count = 32;
    const char* own = getenv("BENCH_SCALE_OWN_HOMES");
    const bool own_homes = own && *own && std::string(own) != "0";
    bench::TempTree root("scale-bench");
    if (root.path().empty()) return 1;
    std::vector<std::string> homes = {root.file("home-single"), root.file("home-shared")};
    struct KillAll {
        std::vector<std::string>* homes;
        ~KillAll() {
            for (const std::string& h : *homes)
                bench::vbm(h, {"simctl", "kill-all"});
        }
    } kill_all{&homes};

    std::vector<std::unique_ptr<Run>> single;
    single.push_back(make_run(root.path(), "single", homes[0], idle));
    run_all(single, window, idle + 180);
    Run& one = *single[0];
    fprintf(stderr, "single task: %s, %.2f ms CPU per supervised second\n",
            one.correct ? "finished" : one.why.c_str(),
            one.measured() ? 1000 * one.per_second() : 0.0);
    if (!one.correct) fprintf(stderr, "%s", bench::read_file(one.task.log).c_str());

    std::vector<std::unique_ptr<Run>> many;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "task%02d", i);
        std::string home = own_homes ? root.file(std::string("home-") + name) : homes[1];
        if (own_homes) homes.push_back(home);
        many.push_back(make_run(root.path(), name, home, idle));
    }
    double t = bench::wall_now();
    run_all(many, window, idle + 300);
    fprintf(stderr, "%d tasks ran in %.0f s, %s\n", count, bench::wall_now() - t,
            own_homes ? "each with a user home of its own" : "sharing one user home");

    int correct = 0, measured = 0;
    double sum = 0, worst = 0;
    for (auto& r : many) {
        if (r->correct) ++correct;
        if (r->measured()) {
            ++measured;
            sum += r->per_second();
            worst = std::max(worst, r->per_second());
        }
        fprintf(stderr, "  %s: %s, %.2f ms/s\n", r->name.c_str(),
                r->correct ? "finished" : r->why.c_str(),
                r->measured() ? 1000 * r->per_second() : 0.0);
        if (!r->correct) fprintf(stderr, "%s", bench::read_file(r->task.log).c_str());
    }
    int left = 0;
    for (const std::string& h : homes)
        left += registered_vms(h);
    fprintf(stderr, "VMs left registered: %d\n", left);

    double single_ms = one.measured() ? 1000 * one.per_second() : 0;
    double mean_ms = measured ? 1000 * sum / measured : 0;
    double ratio = single_ms > 0 ? mean_ms / single_ms : 0;
    bool all_ok = one.correct && correct == count && left == 0;
    row_printed = true;
    printf("| supervision per task, one task alone (CPU per supervised s) | %.2f ms/s | - | - |\n",
           single_ms);
    printf(
        "| scale: %d tasks at once, per-task supervision / one task | %.2f (%.2f ms/s, worst "
        "%.2f; %d/%d finished correctly) | <= 1.3, all finish | %s |\n",
        count, ratio, mean_ms, 1000 * worst, correct, count, all_ok && ratio <= 1.3 ? "yes" : "no");
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "scale_bench",
        "32 tasks at once on one host against one task alone: the per-task supervision\n"
        "cost. Goal: the 32-task mean at most 1.3 times the single task's, all finish.")) {
        return 0;
    }
    int rc = run();
    if (!row_printed)
        printf("%s\n",
               "| scale: 32 tasks at once, per-task supervision / one task | failed to run | <= "
               "1.3, all finish | no |");
    return rc;
}
