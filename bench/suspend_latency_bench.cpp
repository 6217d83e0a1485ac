// How long a suspend or resume of the client takes to reach the VM: from
// the moment the request is written into the control channel to the moment
// the stand-in's VM process changes its state. A volunteer who needs the
// machine back expects the VM to stop within about a second; the goal is a
// 99th percentile of at most 1.2 s.
//
// One task runs drennik through the substitute client against the stand-in,
// with an idle guest and checkpoints out of the way (a checkpoint in
// progress holds requests back on purpose; that is not the latency of the
// pass). The client itself is given no requests: this program writes 50
// suspends and 50 resumes into the shared block's control channel, one at a
// time, each after a random pause so that the requests fall at every point
// of the driver's one-second pass, and takes the time of each write.
//
// The other end is the VM's own log: the stand-in writes "Console: Machine
// state changed to 'Paused'" (or 'Running') at the change, stamped with the
// time since the VM process started, and its "Log opened" line ties those
// stamps to the wall clock. The stand-in's VBoxSVC.log, stamped to the
// millisecond, shows when the driver's pause or resume command started,
// which splits each latency into the wait for the pass and the command.
//
// Prints one row of the benchmark table on standard output; the details go
// to standard error.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_info.h"
#include "overhead_util.h"
#include "shmem.h"
#include "vm_log.h"

namespace {

using bench::Change;
using bench::first_after;
using bench::find_vm_log;
using bench::percentile;
using bench::read_changes;
using bench::real_now;

constexpr int kPairs = 50;
// Each request waits for the one before to take effect, then this long
// (uniform) so that its write falls anywhere in the driver's pass.
constexpr double kPauseMin = 0.2, kPauseMax = 1.2;
constexpr double kEffectTimeout = 15;

// When the stand-in was asked to pause (or resume) the VM, on the wall
// clock, from VBoxSVC.log lines "YYYY-MM-DD HH:MM:SS.mmm PID: VBoxManage:
// controlvm "NAME" pause" (local time).
std::vector<Change> read_commands(const std::string& svc_log) {
    std::vector<Change> commands;
    std::istringstream in(svc_log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" controlvm ") == std::string::npos) continue;
        bool pause = line.size() > 6 && line.compare(line.size() - 6, 6, " pause") == 0;
        bool resume = line.size() > 7 && line.compare(line.size() - 7, 7, " resume") == 0;
        if (!pause && !resume) continue;
        struct tm tm {};
        int ms;
        if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
            continue;
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_isdst = -1;
        commands.push_back({static_cast<double>(mktime(&tm)) + ms / 1e3, pause});
    }
    return commands;
}

void print_row(const char* figure, const char* met) {
    printf("| suspend latency: median / p99 of 100 requests | %s | p99 <= 1.2 s | %s |\n", figure,
           met);
    fflush(stdout);
}

int fail(const std::string& why, const bench::Task& task) {
    fprintf(stderr, "suspend latency: %s\n", why.c_str());
    std::string client_log = bench::read_file(task.log);
    if (!client_log.empty()) fprintf(stderr, "client log:\n%s\n", client_log.c_str());
    print_row("failed", "no");
    return 1;
}

struct Sample {
    bool suspend;
    double written;  // wall clock
    double command;  // the stand-in's command started, NAN when not seen
    double changed;  // the VM's state changed, NAN when it never did
};

void summary(const char* what, const std::vector<double>& v) {
    if (v.empty()) return;
    fprintf(stderr, "  %-34s median %6.3f s  p90 %6.3f s  p99 %6.3f s  max %6.3f s\n", what,
            percentile(v, 50), percentile(v, 90), percentile(v, 99), percentile(v, 100));
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "suspend_latency_bench",
        "Suspend and resume requests written into a task's control channel, to the\n"
        "VM's state change. Goal: a 99th percentile of at most 1.2 s.")) {
        return 0;
    }
    bench::TempTree tree("drennik-suspend-bench");
    if (tree.path().empty()) {
        fprintf(stderr, "suspend latency: no temporary folder\n");
        print_row("failed", "no");
        return 1;
    }
    bench::SimHome sim_home(tree.file("home"));
    const std::string& home = sim_home.path();
    bench::Task task;
    const std::string job =
        "<vbox_job>\n"
        "    <os_name>Linux26</os_name>\n"
        "    <memory_size_mb>256</memory_size_mb>\n"
        "</vbox_job>\n";
    if (!task.prepare(tree.path(), "suspend_bench", job, "boot 1\nsleep 86400\n")) {
        return fail("the job folder could not be written", task);
    }
    if (!task.start(home, {"--set", "checkpoint_period=86400"})) {
        return fail("the substitute client could not be started", task);
    }

    // Requests are sent only once the driver runs its loop: the VM is
    // running and the driver has found its process in the log.
    std::string vm_log;
    std::vector<Change> changes;
    double until = bench::wall_now() + 120;
    while (bench::wall_now() < until) {
        if (vm_log.empty()) vm_log = find_vm_log(task.slot);
        if (!vm_log.empty() && read_changes(bench::read_file(vm_log), changes) &&
            !changes.empty() &&
            bench::read_file(task.slot + "/stderr.txt").find("Successfully started VM.") !=
                std::string::npos) {
            break;
        }
        if (!task.client.running()) return fail("the task ended before its VM ran", task);
        bench::sleep_for(0.1);
    }
    if (changes.empty() || changes.back().paused) return fail("the VM never ran", task);
    bench::sleep_for(2);

    void* block = nullptr;
    if (attach_shmem_mmap((task.slot + "/orvik_mmap_file").c_str(), &block) != 0) {
        return fail("the shared block cannot be attached", task);
    }
    SHARED_MEM* shm = static_cast<SHARED_MEM*>(block);

    std::mt19937 random(20240601);
    std::uniform_real_distribution<double> pause(kPauseMin, kPauseMax);
    std::vector<Sample> samples;
    bool lost = false;
    for (int i = 0; i < 2 * kPairs && !lost; ++i) {
        bool suspend = i % 2 == 0;
        bench::sleep_for(pause(random));
        // The client sends nothing on this channel, so it is free unless
        // the driver failed to take the last request.
        double written = real_now();
        if (!shm->process_control_request.send_msg(suspend ? "<suspend/>" : "<resume/>")) {
            detach_shmem_mmap(block, APP_CLIENT_SHM_SIZE);
            return fail("the control channel was still full", task);
        }
        samples.push_back({suspend, written, NAN, NAN});
        double deadline = bench::wall_now() + kEffectTimeout;
        while (bench::wall_now() < deadline) {
            read_changes(bench::read_file(vm_log), changes);
            double at = first_after(changes, suspend, written);
            if (!std::isnan(at)) {
                samples.back().changed = at;
                break;
            }
            bench::sleep_for(0.01);
        }
        if (std::isnan(samples.back().changed)) lost = true;
    }

    // The task is asked to end the way the client would ask it.
    shm->process_control_request.send_msg("<quit/>");
    int status = task.client.wait(90);
    detach_shmem_mmap(block, APP_CLIENT_SHM_SIZE);
    if (lost) return fail("a request never reached the VM", task);
    if (status < 0) fprintf(stderr, "suspend latency: the task did not end after quit\n");

    std::vector<Change> commands = read_commands(bench::read_file(home + "/VBoxSVC.log"));
    std::vector<double> all, suspends, resumes, waits, runs;
    for (Sample& s : samples) {
        double latency = s.changed - s.written;
        all.push_back(latency);
        (s.suspend ? suspends : resumes).push_back(latency);
        // The log's stamps are to the millisecond: a command seen up to
        // 1 ms before the write is the one the write caused.
        s.command = first_after(commands, s.suspend, s.written - 0.001);
        if (!std::isnan(s.command) && s.command <= s.changed + 0.001) {
            waits.push_back(std::max(0.0, s.command - s.written));
            runs.push_back(std::max(0.0, s.changed - s.command));
        }
    }
    fprintf(stderr,
            "suspend latency: %zu requests written into the control channel, to the VM's state "
            "change\n",
            all.size());
    summary("suspend and resume", all);
    summary("suspend (running -> paused)", suspends);
    summary("resume (paused -> running)", resumes);
    summary("of which: write to command start", waits);
    summary("of which: command to state change", runs);

    double p50 = percentile(all, 50), p99 = percentile(all, 99);
    char figure[96];
    snprintf(figure, sizeof(figure), "%.3f s / %.3f s", p50, p99);
    print_row(figure, p99 <= 1.2 ? "yes" : "no");
    return 0;
}
