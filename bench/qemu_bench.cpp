// drennik around a real guest, beside the simulated one. Two tasks run at
// once through the substitute client, each in a VirtualBox user home of its
// own: one under the stand-in's QEMU engine (software emulation unless
// DRENNIK_QEMU_ACCEL says otherwise), one under its simulated engine. Both
// guests compute without a break. Then:
//
//  1. Over one supervised minute, once each guest has started computing
//     (creation and boot are outside it): drennik's own CPU time (user and
//     system, every thread, from its process CPU clock) against the VM's.
//     The VM is the QEMU process under QEMU, and VBoxHeadless with its
//     burner child under the simulated engine; the VM processes were
//     started before the window and are not drennik's children, so no
//     figure holds another. Beside drennik's own, drennik with the
//     VBoxManage commands it ran (exact through a control group as root,
//     else the ticks /proc charges for collected children).
//  2. Suspend requests written one at a time into the task's control
//     channel (the client's own channel in the shared block, as the client
//     writes them), each after a random pause so that they fall at every
//     point of the driver's pass, each followed by a resume once the VM has
//     stopped. The real stop is seen from outside: the VM's processes' CPU
//     clocks, sampled every 2 ms, stop growing (cpu_watch.h). The VM log's
//     "Machine state changed to 'Paused'" and the start of the driver's
//     pause command (VBoxSVC.log, to the millisecond) are shown beside it.
//
// Prints the rows of the benchmark table on standard output (no goal is
// set for any of them); the details go to standard error. Where QEMU or the
// guest kit is missing, it prints a row saying so and exits 0.
// BENCH_QUICK=1: a 15 s window and 15 requests.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_info.h"
#include "cpu_watch.h"
#include "overhead_util.h"
#include "shmem.h"
#include "vm_log.h"

namespace {

using bench::CpuWatch;

// Each request waits for the one before to take effect, then this long
// (uniform), so that its write falls anywhere in the driver's pass.
constexpr double kPauseMin = 0.2, kPauseMax = 1.2;
constexpr double kEffectTimeout = 20;
// A stopped VM has been quiet this long.
constexpr double kQuiet = 0.3;
// Booting, under software emulation, with other guests on the host.
constexpr double kOnlineTimeout = 240;

const char* const kJob =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "</vbox_job>\n";
// The log line tells when the computing starts, under either engine.
const char* const kGuest = "boot 1\nlog computing\ncompute 3600\n";

std::string accel() {
    const char* a = getenv("DRENNIK_QEMU_ACCEL");
    return a && *a ? a : "tcg";
}

std::string kit_dir() {
    return bench::sim_bin() + "/../qemu-kit";
}

bool on_path(const std::string& program) {
    std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
    std::string dir;
    while (std::getline(path, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Why the real guest cannot run here; "" when it can.
std::string qemu_missing() {
    for (const char* p : {"qemu-system-x86_64", "qemu-img"})
        if (!on_path(p)) return std::string(p) + " is not installed";
    for (const char* f : {"/vmlinuz", "/initramfs.cpio.gz"}) {
        struct stat st;
        if (stat((kit_dir() + f).c_str(), &st) != 0) return "the guest kit is not built";
    }
    return "";
}

// The live children of `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (pid_t pid : bench::all_processes()) {
        bench::ProcCpu c;
        if (bench::read_cpu(pid, c) && c.ppid == parent) found.push_back(pid);
    }
    return found;
}

// The start of each of the driver's `controlvm NAME pause` commands, on the
// wall clock, from the stand-in's VBoxSVC.log ("YYYY-MM-DD HH:MM:SS.mmm PID:
// VBoxManage: controlvm "NAME" pause", local time).
std::vector<double> pause_commands(const std::string& svc_log) {
    std::vector<double> at;
    std::istringstream in(svc_log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" controlvm ") == std::string::npos || line.size() < 6 ||
            line.compare(line.size() - 6, 6, " pause") != 0)
            continue;
        double when;
        if (bench::svc_log_time(line, when)) at.push_back(when);
    }
    return at;
}

struct Stats {
    double p50 = NAN, p99 = NAN, max = NAN;
};
Stats stats(const std::vector<double>& v) {
    Stats s;
    if (v.empty()) return s;
    s.p50 = bench::percentile(v, 50);
    s.p99 = bench::percentile(v, 99);
    s.max = bench::percentile(v, 100);
    return s;
}

// One task and what was measured of it.
struct Engine {
    bool qemu = false;
    std::string name;     // for the table
    std::string vm_what;  // what counts as the VM
    std::unique_ptr<bench::SimHome> home;
    bench::Task task;
    std::string vm_log;
    pid_t headless = -1;
    std::vector<pid_t> vm;  // the processes whose CPU is the VM's
    std::string failure;    // "" while it goes well
    std::string details;

    // The supervised minute.
    double window = 0, drennik_own = 0, drennik_all = 0, vm_cpu = 0, headless_cpu = NAN;
    bool exact = false;
    // Suspend requests: to the CPU stop, its resolution, to the log line,
    // and from the write to the driver's command; resumes to the CPU start.
    std::vector<double> stop, resolution, logged, to_command, resume;
    // The CPU stop after the log's line (negative: before it).
    std::vector<double> after_log;

    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void fail(const std::string& why) {
        if (failure.empty()) failure = why;
    }
};

void Engine::note(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    details += "  " + std::string(buf) + "\n";
}

bool start(Engine& e, const std::string& root) {
    std::string tag = e.qemu ? "qemu" : "simulated";
    e.home.reset(new bench::SimHome(root + "/home-" + tag));
    if (e.qemu &&
        !bench::write_file(e.home->path() + "/sim.conf", "engine qemu " + accel() + "\n")) {
        e.fail("sim.conf could not be written");
        return false;
    }
    if (!e.task.prepare(root, "bench_" + tag, kJob, kGuest)) {
        e.fail("the job folder could not be written");
        return false;
    }
    // No checkpoint in the way: one in progress holds requests back on
    // purpose. The client's own timeout only ends a benchmark gone wrong.
    if (!e.task.start(e.home->path(), {"--set", "checkpoint_period=86400", "--timeout", "1500"})) {
        e.fail("the substitute client could not be started");
        return false;
    }
    return true;
}

// Waits until the driver runs its loop and the guest computes, then finds
// the VM's processes.
void wait_online(Engine& e) {
    double until = bench::wall_now() + kOnlineTimeout;
    while (bench::wall_now() < until) {
        if (e.vm_log.empty()) e.vm_log = bench::find_vm_log(e.task.slot);
        std::string log = e.vm_log.empty() ? "" : bench::read_file(e.vm_log);
        if (log.find("VMMDev: Guest Log: computing") != std::string::npos &&
            bench::read_file(e.task.slot + "/stderr.txt").find("Successfully started VM.") !=
                std::string::npos) {
            e.headless = bench::vm_process_id(log);
            break;
        }
        if (!e.task.client.running()) return e.fail("the task ended before its guest computed");
        bench::sleep_for(0.2);
    }
    if (e.headless <= 0) return e.fail("the guest did not compute in time, or no VM process");
    if (!e.task.find_drennik(10)) return e.fail("drennik is not running");
    // The simulated engine's burner starts with the computing.
    for (double t = bench::wall_now() + 10; bench::wall_now() < t; bench::sleep_for(0.1)) {
        e.vm.clear();
        if (!e.qemu) e.vm.push_back(e.headless);
        for (pid_t c : children_of(e.headless)) {
            if (!e.qemu || bench::proc_comm(c).compare(0, 11, "qemu-system") == 0)
                e.vm.push_back(c);
        }
        if (e.vm.size() == 1 + (e.qemu ? 0u : 1u)) return;
    }
    e.fail("the VM's processes were not found below VBoxHeadless " + std::to_string(e.headless));
}

struct Reading {
    double at = 0, drennik = 0, vm = 0, headless = 0, group = -1;
    bench::ProcCpu proc;
    bool ok = false;
};

Reading reading(Engine& e, const bench::CpuGroup& group) {
    Reading r;
    r.group = group.usage();
    r.drennik = bench::process_cpu(e.task.drennik);
    r.vm = CpuWatch(e.vm).read();
    r.headless = bench::process_cpu(e.headless);
    r.at = bench::wall_now();
    r.ok =
        r.drennik >= 0 && r.vm >= 0 && r.headless >= 0 && bench::read_cpu(e.task.drennik, r.proc);
    return r;
}

// Both engines' minute at the same time.
void cpu_window(std::vector<Engine*> engines, double window) {
    std::vector<std::unique_ptr<bench::CpuGroup>> groups;
    std::vector<bool> exact;
    for (Engine* e : engines) {
        // drennik and every command it starts from here on; the VM
        // processes run already and stay out.
        groups.emplace_back(
            new bench::CpuGroup(std::string("qemu-bench-") + (e->qemu ? "qemu" : "sim")));
        exact.push_back(groups.back()->add(e->task.drennik));
    }
    std::vector<Reading> r0, r1;
    for (size_t i = 0; i < engines.size(); ++i)
        r0.push_back(reading(*engines[i], *groups[i]));
    bench::sleep_for(window);
    for (size_t i = 0; i < engines.size(); ++i)
        r1.push_back(reading(*engines[i], *groups[i]));
    for (size_t i = 0; i < engines.size(); ++i) {
        Engine& e = *engines[i];
        if (!r0[i].ok || !r1[i].ok) {
            e.fail("drennik or the VM ended inside the window");
            continue;
        }
        for (pid_t p : e.vm) {
            if (bench::has_ancestor(p, e.task.drennik))
                e.fail("a VM process is below drennik: its time would count twice");
        }
        bool clean = true;
        for (pid_t p : groups[i]->members()) {
            std::string comm = bench::proc_comm(p);
            if (comm != "drennik" && comm != "VBoxManage") {
                e.note("process %d (%s) is in drennik's measured group", p, comm.c_str());
                clean = false;
            }
        }
        e.window = r1[i].at - r0[i].at;
        e.drennik_own = r1[i].drennik - r0[i].drennik;
        e.vm_cpu = r1[i].vm - r0[i].vm;
        if (e.qemu) e.headless_cpu = r1[i].headless - r0[i].headless;
        e.exact = exact[i] && clean && r0[i].group >= 0 && r1[i].group >= 0;
        double ticks = r1[i].proc.children - r0[i].proc.children;
        e.drennik_all = e.exact ? r1[i].group - r0[i].group : e.drennik_own + ticks;
        e.note(
            "window %.1f s: drennik own %.4f s (%.2f ms a second), with its VBoxManage "
            "commands %.4f s (%s); %s %.2f s (%.2f of a core)",
            e.window, e.drennik_own, 1000 * e.drennik_own / e.window, e.drennik_all,
            e.exact ? "exact, control group" : "collected children in /proc ticks",
            e.vm_what.c_str(), e.vm_cpu, e.vm_cpu / e.window);
        if (e.qemu)
            e.note("VBoxHeadless around QEMU: %.3f s; drennik own / (QEMU + VBoxHeadless) %.4f %%",
                   e.headless_cpu, 100 * e.drennik_own / (e.vm_cpu + e.headless_cpu));
    }
}

bool send(SHARED_MEM* shm, const char* msg, Engine& e) {
    if (shm->process_control_request.send_msg(msg)) return true;
    // The client sends nothing on this channel: full means the driver did
    // not take the last request.
    e.fail(std::string("the control channel was still full for ") + msg);
    return false;
}

void suspend_series(Engine& e, int requests, unsigned seed) {
    void* block = nullptr;
    if (attach_shmem_mmap((e.task.slot + "/orvik_mmap_file").c_str(), &block) != 0)
        return e.fail("the shared block cannot be attached");
    SHARED_MEM* shm = static_cast<SHARED_MEM*>(block);
    CpuWatch watch(e.vm);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> pause(kPauseMin, kPauseMax);
    std::vector<bench::Change> changes;
    std::string svc_log = e.home->path() + "/VBoxSVC.log";
    for (int i = 0; i < requests && e.failure.empty(); ++i) {
        double started = 0;
        if (!watch.wait_running(
                0.3, 0.1, kEffectTimeout, [] { return true; }, started)) {
            e.fail("the guest did not compute before request " + std::to_string(i + 1));
            break;
        }
        bench::sleep_for(pause(random));
        double mono = bench::wall_now(), real = bench::real_now();
        if (!send(shm, "<suspend/>", e)) break;
        double logged = NAN;
        auto paused_logged = [&] {
            bench::read_changes(bench::read_file(e.vm_log), changes);
            logged = bench::first_after(changes, true, real);
            return !std::isnan(logged);
        };
        // Nothing stops before the driver's command has started: a lull of
        // the guest's CPU before it is not the stop.
        double command = NAN;
        auto confirmed = [&](double& not_before) {
            if (!paused_logged()) return false;
            for (double c : pause_commands(bench::read_file(svc_log))) {
                // Stamped to the millisecond: one up to 1 ms before the
                // write is the one the write caused.
                if (c >= real - 0.001) {
                    command = c;
                    not_before = std::max(not_before, mono + (c - real) - 0.001);
                    break;
                }
            }
            return true;
        };
        double stopped = 0, resolution = 0;
        if (!watch.wait_stopped(mono, kQuiet, kEffectTimeout, confirmed, stopped, resolution)) {
            e.fail("suspend request " + std::to_string(i + 1) + " never stopped the VM");
            break;
        }
        e.stop.push_back(stopped - mono);
        e.resolution.push_back(resolution);
        e.logged.push_back(logged - real);
        e.after_log.push_back((stopped - mono) - (logged - real));
        if (!std::isnan(command)) e.to_command.push_back(std::max(0.0, command - real));

        bench::sleep_for(pause(random));
        mono = bench::wall_now();
        real = bench::real_now();
        if (!send(shm, "<resume/>", e)) break;
        auto running_logged = [&] {
            bench::read_changes(bench::read_file(e.vm_log), changes);
            return !std::isnan(bench::first_after(changes, false, real));
        };
        if (!watch.wait_running(0.3, 0.05, kEffectTimeout, running_logged, started)) {
            e.fail("resume request " + std::to_string(i + 1) + " never ran the VM again");
            break;
        }
        e.resume.push_back(started - mono);
    }
    detach_shmem_mmap(block, APP_CLIENT_SHM_SIZE);
}

void stop_task(Engine& e) {
    void* block = nullptr;
    if (e.task.client.running() &&
        attach_shmem_mmap((e.task.slot + "/orvik_mmap_file").c_str(), &block) == 0) {
        static_cast<SHARED_MEM*>(block)->process_control_request.send_msg("<quit/>");
        detach_shmem_mmap(block, APP_CLIENT_SHM_SIZE);
    }
    if (e.task.client.wait(90) < 0) {
        e.note("the task did not end after quit; ended by SIGTERM");
        e.task.client.signal(SIGTERM);
        e.task.client.wait(30);
    }
}

void summary(Engine& e, const char* what, const std::vector<double>& v) {
    Stats s = stats(v);
    if (v.empty()) return;
    e.note("%-44s p50 %6.3f s  p99 %6.3f s  max %6.3f s", what, s.p50, s.p99, s.max);
}

void print_rows(const Engine& e, int requests, double window) {
    char figure[160];
    if (!e.failure.empty() && e.window <= 0) {
        snprintf(figure, sizeof(figure), "failed: %s", e.failure.c_str());
    } else {
        snprintf(figure, sizeof(figure), "%.3f %% (%.3f s / %.1f s); with its commands %.3f %%",
                 100 * e.drennik_own / e.vm_cpu, e.drennik_own, e.vm_cpu,
                 100 * e.drennik_all / e.vm_cpu);
    }
    printf("| %s: drennik's own CPU / %s, over %.0f s of a computing guest | %s | none set | - |\n",
           e.name.c_str(), e.vm_what.c_str(), window, figure);
    Stats s = stats(e.stop);
    if (!e.failure.empty() || e.stop.empty()) {
        snprintf(figure, sizeof(figure), "failed: %s", e.failure.c_str());
    } else {
        snprintf(figure, sizeof(figure), "%.3f s / %.3f s", s.p50, s.p99);
    }
    printf(
        "| %s: suspend request to %s stopped (its CPU clock, %.0f ms samples), p50 / p99 of "
        "%d | %s | none set | - |\n",
        e.name.c_str(), e.qemu ? "guest" : "VM", 1000 * CpuWatch::kPeriod, requests, figure);
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "qemu_bench",
        "drennik around a real guest under the stand-in's QEMU engine, beside the\n"
        "simulated engine: its CPU time against the VM's, and suspend requests to the\n"
        "guest really stopped. Skips, with a row saying why, without QEMU or the guest\n"
        "kit.")) {
        return 0;
    }
    const bool quick = bench::quick();
    const double window = quick ? 15 : 60;
    const int requests = quick ? 15 : 60;
    std::string why = qemu_missing();
    if (!why.empty()) {
        fprintf(stderr, "real guest: skipped, %s\n", why.c_str());
        printf("| real guest (QEMU) beside the simulated engine | skipped: %s | none set | - |\n",
               why.c_str());
        return 0;
    }
    bench::TempTree root("qemu-bench");
    if (root.path().empty()) {
        printf(
            "| real guest (QEMU) beside the simulated engine | failed: no temporary folder | "
            "none set | - |\n");
        return 1;
    }
    Engine q, s;
    q.qemu = true;
    q.name = "real guest, QEMU " + accel();
    q.vm_what = "QEMU process";
    s.name = "simulated engine";
    s.vm_what = "VBoxHeadless + its burner";
    std::vector<Engine*> both = {&q, &s};

    double t0 = bench::wall_now();
    for (Engine* e : both)
        start(*e, root.path());
    for (Engine* e : both) {
        if (e->failure.empty()) wait_online(*e);
    }
    fprintf(stderr, "guests computing after %.1f s\n", bench::wall_now() - t0);
    bench::sleep_for(2);
    std::vector<Engine*> running;
    for (Engine* e : both) {
        if (e->failure.empty()) running.push_back(e);
    }
    cpu_window(running, window);
    fprintf(stderr, "window over after %.1f s\n", bench::wall_now() - t0);
    std::vector<std::thread> series;
    for (size_t i = 0; i < running.size(); ++i) {
        if (running[i]->failure.empty())
            series.emplace_back(suspend_series, std::ref(*running[i]), requests,
                                20240601u + static_cast<unsigned>(i));
    }
    for (std::thread& t : series)
        t.join();
    fprintf(stderr, "requests over after %.1f s\n", bench::wall_now() - t0);
    for (Engine* e : both)
        stop_task(*e);

    bool ok = true;
    for (Engine* e : both) {
        summary(*e, "suspend: write to CPU stopped", e->stop);
        summary(*e, "suspend: sampling interval at the stop", e->resolution);
        summary(*e, "suspend: write to log's 'Paused'", e->logged);
        summary(*e, "suspend: write to the pause command's start", e->to_command);
        summary(*e, "suspend: log's 'Paused' to CPU stopped", e->after_log);
        summary(*e, "resume: write to CPU running again", e->resume);
        fprintf(stderr, "%s (%s counts as the VM)%s%s\n%s", e->name.c_str(), e->vm_what.c_str(),
                e->failure.empty() ? "" : ": FAILED, ", e->failure.c_str(), e->details.c_str());
        if (!e->failure.empty()) {
            ok = false;
            fprintf(stderr, "client log:\n%s\n", bench::read_file(e->task.log).c_str());
        }
    }
    fprintf(stderr, "the whole run took %.1f s\n", bench::wall_now() - t0);
    for (Engine* e : both)
        print_rows(*e, static_cast<int>(e->stop.size()), window);
    return ok ? 0 : 1;
}
