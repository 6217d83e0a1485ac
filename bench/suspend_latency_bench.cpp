// How long a suspend or resume of the client takes to reach the VM: from
// the moment the request is written into the control channel to the moment
// the stand-in's VM process is in the state asked for, for good. A volunteer
// who suspends the task because they came back to their computer wants it
// to let go at once; the goal is a 99th percentile of at most 0.15 s from
// the suspend to the VM paused.
//
// One task runs drennik through the substitute client against the stand-in,
// with an idle guest and a checkpoint every 15 s of the job's run time, so
// that several checkpoints fall inside the run: a checkpoint pauses and
// resumes the VM itself, and a request that comes while it runs waits for
// its end. The client itself is given no requests: this program writes 100
// suspends, each followed by a resume, into the shared block's control
// channel, one at a time, each after a random pause so that the requests
// fall at every point of the driver's one-second pass, and takes the time of
// each write.
//
// The other end is the VM's own log: the stand-in writes "Console: Machine
// state changed to 'Paused'" (or 'Running') at the change, stamped with the
// time since the VM process started, and its "Log opened" line ties those
// stamps to the wall clock. A resume is taken as carried out at the first
// change to running after it; a suspend at the last change to paused before
// the next request (a checkpoint that was running when it came paused the
// VM before it and resumed it after). The stand-in's VBoxSVC.log, stamped
// to the millisecond, shows when the driver's pause or resume command
// started, which splits each latency into the wait for the driver and the
// command, and when each checkpoint ran.
//
// Prints one row of the benchmark table on standard output; the details go
// to standard error.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
using bench::find_vm_log;
using bench::percentile;
using bench::read_changes;
using bench::real_now;

constexpr int kPairs = 100;
// Each request waits for the one before to take effect, then this long
// (uniform) so that its write falls anywhere in the driver's pass.
constexpr double kPauseMin = 0.2, kPauseMax = 1.2;
constexpr double kEffectTimeout = 15;
constexpr double kGoal = 0.15;
// Seconds of the job's run time between checkpoints.
constexpr int kCheckpointSeconds = 15;
// The driver puts the first checkpoint of a run off by a random 0..599 s.
// A run whose offset is larger than this is started again: its first
// checkpoint would come after the requests.
constexpr int kLargestOffset = 40;
constexpr int kStarts = 6;

// One VBoxManage command of the stand-in's VBoxSVC.log, "YYYY-MM-DD
// HH:MM:SS.mmm PID: VBoxManage: ARGS" (local time): when it started, on the
// wall clock, and its arguments.
struct Command {
    double at;
    std::string args;
};

std::vector<Command> read_commands(const std::string& svc_log) {
    std::vector<Command> commands;
    std::istringstream in(svc_log);
    std::string line;
    const std::string marker = "VBoxManage: ";
    while (std::getline(in, line)) {
        size_t args = line.find(marker);
        if (args == std::string::npos) continue;
        double when;
        if (!bench::svc_log_time(line, when)) continue;
        commands.push_back({when, line.substr(args + marker.size())});
    }
    return commands;
}

bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
bool starts_with(const std::string& s, const char* head) {
    return s.compare(0, strlen(head), head) == 0;
}

// The first pause (or resume) command started at or after `after`; NAN
// when none.
double first_command(const std::vector<Command>& commands, bool pause, double after) {
    for (const Command& c : commands) {
        if (starts_with(c.args, "controlvm ") && ends_with(c.args, pause ? " pause" : " resume") &&
            c.at >= after) {
            return c.at;
        }
    }
    return NAN;
}

// The checkpoints, from the pause before each "snapshot ... take" to the
// start of the first command after the snapshot commands that follow it
// (its resume, the state poll, the list and deletion of the old snapshot).
struct Window {
    double from, to;
};
std::vector<Window> checkpoints(const std::vector<Command>& commands) {
    std::vector<Window> out;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string& a = commands[i].args;
        if (!starts_with(a, "snapshot ") || a.find(" take ") == std::string::npos) continue;
        double from = commands[i].at;
        if (i > 0 && ends_with(commands[i - 1].args, " pause")) from = commands[i - 1].at;
        size_t j = i + 1;
        size_t last_snapshot = i;
        for (; j < commands.size() && j <= last_snapshot + 3; ++j) {
            if (starts_with(commands[j].args, "snapshot ")) last_snapshot = j;
        }
        double to = last_snapshot + 1 < commands.size() ? commands[last_snapshot + 1].at : INFINITY;
        out.push_back({from, to});
        i = last_snapshot;
    }
    return out;
}

// The offset the driver draws for a run started in second `t` of the epoch,
// as it does when the slot has no "vm_image.vdi" to mix into the seed (this
// job's disk is "vm_image_1.vdi"). Only a guess at the driver's start-up:
// the offset it logs is what counts.
int offset_for_second(time_t t) {
    srand(static_cast<unsigned int>(t));
    return static_cast<int>(rand() / 2147483647.0 * 100000.0) % 600;
}

// Sleeps until just after the start of the next second whose offset is
// small, so that the driver, which draws it within moments of its start,
// draws that one.
void wait_for_early_checkpoint_second() {
    time_t now = time(nullptr);
    for (time_t t = now + 1; t < now + 600; ++t) {
        if (offset_for_second(t) > kLargestOffset / 2) continue;
        bench::sleep_for(static_cast<double>(t) + 0.02 - real_now());
        return;
    }
}

// The driver's offset of the first checkpoint, from the line it logs; -1
// until it is there.
int logged_offset(const std::string& log) {
    const char* marker = "Feature: Checkpoint interval offset (";
    size_t at = log.find(marker);
    if (at == std::string::npos) return -1;
    return atoi(log.c_str() + at + strlen(marker));
}

void print_row(const char* figure, const char* met) {
    printf("| suspend latency: suspend to VM paused, of 100 suspends and resumes, checkpoints "
           "every 15 s | %s | p99 <= 0.15 s | %s |\n",
           figure, met);
    fflush(stdout);
}

int fail(const std::string& why, const bench::Task* task) {
    fprintf(stderr, "suspend latency: %s\n", why.c_str());
    if (task) {
        std::string client_log = bench::read_file(task->log);
        if (!client_log.empty()) fprintf(stderr, "client log:\n%s\n", client_log.c_str());
    }
    print_row("failed", "no");
    return 1;
}

struct Sample {
    bool suspend;
    double written;   // wall clock
    double command;   // the stand-in's command started, NAN when not seen
    double changed;   // the VM in the state asked for, for good; NAN when it never was
    bool checkpoint;  // written while a checkpoint ran
};

void summary(const char* what, const std::vector<double>& v) {
    if (v.empty()) return;
    fprintf(stderr, "  %-40s %3zu  median %6.3f s  p90 %6.3f s  p99 %6.3f s  max %6.3f s\n",
            what, v.size(), percentile(v, 50), percentile(v, 90), percentile(v, 99),
            percentile(v, 100));
}

// True when the VM's last change in the log is to the state asked for and
// came at or after `after`.
bool in_state(const std::vector<Change>& changes, bool paused, double after) {
    return !changes.empty() && changes.back().paused == paused && changes.back().at >= after;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "suspend_latency_bench",
        "Suspend and resume requests written into a task's control channel, to the\n"
        "VM's state change, with checkpoints every 15 s. Goal: a 99th percentile of\n"
        "at most 0.15 s from the suspend to the VM paused.")) {
        return 0;
    }
    bench::TempTree tree("drennik-suspend-bench");
    if (tree.path().empty()) return fail("no temporary folder", nullptr);
    const std::string job =
        "<vbox_job>\n"
        "    <os_name>Linux26</os_name>\n"
        "    <memory_size_mb>256</memory_size_mb>\n"
        "    <minimum_checkpoint_interval>" + std::to_string(kCheckpointSeconds) +
        "</minimum_checkpoint_interval>\n"
        "</vbox_job>\n";
    const bench::Strings options = {"--set",  "checkpoint_period=" +
                                    std::to_string(kCheckpointSeconds),
                                    "--arg", "--vmimage", "--arg", "1"};

    // Each start in a home and folder of its own, so that one given up
    // leaves nothing in the way of the next.
    std::vector<std::unique_ptr<bench::SimHome>> homes;
    std::unique_ptr<bench::Task> task;
    int offset = -1;
    for (int start = 0; start < kStarts; ++start) {
        const std::string root = tree.file("run" + std::to_string(start));
        homes.emplace_back(new bench::SimHome(root + "-home"));
        task.reset(new bench::Task);
        if (!bench::make_dir(root) ||
            !task->prepare(root, "suspend_bench", job, "boot 1\nsleep 86400\n")) {
            return fail("the job folder could not be written", task.get());
        }
        if (rename((task->job_dir + "/vm_image.vdi").c_str(),
                   (task->job_dir + "/vm_image_1.vdi").c_str()) != 0) {
            return fail("the disk image could not be renamed", task.get());
        }
        wait_for_early_checkpoint_second();
        if (!task->start(homes.back()->path(), options)) {
            return fail("the substitute client could not be started", task.get());
        }
        double until = bench::wall_now() + 60;
        while (bench::wall_now() < until && offset < 0 && task->client.running()) {
            offset = logged_offset(bench::read_file(task->slot + "/stderr.txt"));
            bench::sleep_for(0.05);
        }
        if (offset < 0) return fail("drennik logged no checkpoint offset", task.get());
        fprintf(stderr, "suspend latency: start %d: first checkpoint offset %d s\n", start + 1,
                offset);
        if (offset <= kLargestOffset) break;
        task->client.signal(SIGTERM);
        task->client.wait(60);
        offset = -1;
    }
    if (offset < 0) return fail("no start with an early first checkpoint", task.get());
    const std::string& home = homes.back()->path();

    // Requests are sent only once the driver runs its loop: the VM is
    // running and the driver has found its process in the log.
    std::string vm_log;
    std::vector<Change> changes;
    double until = bench::wall_now() + 120;
    while (bench::wall_now() < until) {
        if (vm_log.empty()) vm_log = find_vm_log(task->slot);
        if (!vm_log.empty() && read_changes(bench::read_file(vm_log), changes) &&
            !changes.empty() &&
            bench::read_file(task->slot + "/stderr.txt").find("Successfully started VM.") !=
                std::string::npos) {
            break;
        }
        if (!task->client.running()) return fail("the task ended before its VM ran", task.get());
        bench::sleep_for(0.1);
    }
    if (changes.empty() || changes.back().paused) return fail("the VM never ran", task.get());
    bench::sleep_for(2);

    void* block = nullptr;
    if (attach_shmem_mmap((task->slot + "/orvik_mmap_file").c_str(), &block) != 0) {
        return fail("the shared block cannot be attached", task.get());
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
            return fail("the control channel was still full", task.get());
        }
        samples.push_back({suspend, written, NAN, NAN, false});
        double deadline = bench::wall_now() + kEffectTimeout;
        bool reached = false;
        while (bench::wall_now() < deadline && !reached) {
            read_changes(bench::read_file(vm_log), changes);
            reached = in_state(changes, suspend, written);
            if (!reached) bench::sleep_for(0.01);
        }
        if (!reached) lost = true;
    }

    // The task is asked to end the way the client would ask it.
    double quit_written = real_now();
    shm->process_control_request.send_msg("<quit/>");
    int status = task->client.wait(90);
    detach_shmem_mmap(block, APP_CLIENT_SHM_SIZE);
    if (lost) return fail("a request never reached the VM", task.get());
    if (status < 0) fprintf(stderr, "suspend latency: the task did not end after quit\n");

    read_changes(bench::read_file(vm_log), changes);
    std::vector<Command> commands = read_commands(bench::read_file(home + "/VBoxSVC.log"));
    std::vector<Window> windows = checkpoints(commands);
    std::vector<double> suspends, resumes, quiet_suspends, quiet_resumes, waits, runs;
    int in_checkpoints = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        Sample& s = samples[i];
        double next = i + 1 < samples.size() ? samples[i + 1].written : quit_written;
        // A resume is in effect at the first change to running: a checkpoint
        // after it pauses the VM for a moment, but not for the client. A
        // suspend is in effect at the last change to paused before the next
        // request, when the VM is paused then: a checkpoint that was running
        // paused it before and resumed it after the write.
        for (const Change& c : changes) {
            if (c.at < s.written || c.at >= next) continue;
            if (!s.suspend) {
                if (!c.paused) {
                    s.changed = c.at;
                    break;
                }
                continue;
            }
            s.changed = c.paused ? c.at : NAN;
        }
        if (std::isnan(s.changed)) {
            fprintf(stderr, "suspend latency: request %zu was not in effect until the next\n",
                    i + 1);
            continue;
        }
        for (const Window& w : windows) {
            if (s.written >= w.from && s.written <= w.to) s.checkpoint = true;
        }
        if (s.checkpoint) ++in_checkpoints;
        double latency = s.changed - s.written;
        (s.suspend ? suspends : resumes).push_back(latency);
        if (!s.checkpoint) (s.suspend ? quiet_suspends : quiet_resumes).push_back(latency);
        // The log's stamps are to the millisecond: a command seen up to
        // 1 ms before the write is the one the write caused.
        s.command = first_command(commands, s.suspend, s.written - 0.001);
        if (!std::isnan(s.command) && s.command <= s.changed + 0.001) {
            waits.push_back(std::max(0.0, s.command - s.written));
            runs.push_back(std::max(0.0, s.changed - s.command));
        }
    }
    fprintf(stderr,
            "suspend latency: %zu requests written into the control channel, to the VM in the "
            "state asked for; %zu checkpoints, %d requests written during one\n",
            samples.size(), windows.size(), in_checkpoints);
    for (const Window& w : windows) {
        fprintf(stderr, "  checkpoint of %.3f s\n", w.to - w.from);
    }
    // What the driver ran around each suspend over the goal.
    for (const Sample& s : samples) {
        if (!s.suspend || std::isnan(s.changed) || s.changed - s.written <= kGoal) continue;
        fprintf(stderr, "  suspend of %.3f s%s; commands around it:\n", s.changed - s.written,
                s.checkpoint ? " (in a checkpoint)" : "");
        for (const Command& c : commands) {
            if (c.at < s.written - 1 || c.at > s.changed + 0.1) continue;
            fprintf(stderr, "    %+7.3f s  %s\n", c.at - s.written, c.args.c_str());
        }
    }
    summary("suspend (running -> paused)", suspends);
    summary("resume (paused -> running)", resumes);
    summary("suspend, outside checkpoints", quiet_suspends);
    summary("resume, outside checkpoints", quiet_resumes);
    summary("of which: write to command start", waits);
    summary("of which: command to state change", runs);
    if (suspends.empty() || resumes.empty()) return fail("no request took effect", task.get());

    double p99 = percentile(suspends, 99);
    char figure[200];
    snprintf(figure, sizeof(figure),
             "suspend %.3f s / %.3f s, resume %.3f s / %.3f s (median / p99); %d of %zu in a "
             "checkpoint",
             percentile(suspends, 50), p99, percentile(resumes, 50), percentile(resumes, 99),
             in_checkpoints, samples.size());
    print_row(figure, p99 <= kGoal ? "yes" : "no");
    return 0;
}
