// drennik killed with SIGKILL again and again over one job, at moments
// spread over its life: while it starts, while it supervises, while a
// snapshot is being taken, after the snapshot but before the checkpoint file
// is rewritten, and while the VM's state is saved. The substitute client
// restarts it each time. The job must complete; the checkpoint file must
// read after every kill and never go back in time; and at the end no VM may
// be left registered or running.
//
// The CTest run kills five times (every kind of moment once); set
// DRENNIK_CRASH_KILLS (e.g. 30) for the long run.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "vboxcheckpoint.h"

namespace {

using drennik_e2e::describe;
using drennik_e2e::job_xml;
using drennik_e2e::Strings;
using drennik_e2e::World;

// Long enough for the stand-in's commands to be caught in the act. The
// stand-in holds a command before it acts, so a killed drennik's command
// still acts up to this long after the kill; the client's pause before a
// restart (kRestartPause) is longer, so that it has acted before the next
// run starts, as a slow command of the real tool would have got under way.
constexpr double kHold = 1;
constexpr double kRestartPause = 3;

struct Process {
    int pid = 0;
    int ppid = 0;
    char state = '?';
    std::string comm;
    std::string cmdline;  // arguments joined by blanks
};

std::vector<Process> processes() {
    std::vector<Process> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string stat = testutil::read_file(base + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        Process p;
        p.pid = pid;
        p.comm = stat.substr(open + 1, close - open - 1);
        p.state = stat[close + 2];
        p.ppid = atoi(stat.c_str() + close + 4);
        p.cmdline = testutil::read_file(base + "/cmdline");
        std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
        out.push_back(p);
    }
    closedir(d);
    return out;
}

// The parent of `pid`, 0 when it is gone.
int parent_of(int pid) {
    for (const Process& p : processes())
        if (p.pid == pid) return p.ppid;
    return 0;
}

bool alive(int pid) {
    for (const Process& p : processes())
        if (p.pid == pid) return p.state != 'Z';
    return false;
}

// A child of `parent` whose command line holds every one of `words`.
bool has_child_running(int parent, const Strings& words) {
    for (const Process& p : processes()) {
        if (p.ppid != parent || p.state == 'Z') continue;
        bool all = true;
        for (const std::string& w : words)
            all = all && p.cmdline.find(w) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// VM processes started for this user home (their environment names it).
std::vector<int> vm_processes(const std::string& home) {
    std::vector<int> pids;
    for (const Process& p : processes()) {
        if (p.comm != "VBoxHeadless" || p.state == 'Z') continue;
        std::string env = testutil::read_file("/proc/" + std::to_string(p.pid) + "/environ");
        if (env.find("VBOX_USER_HOME=" + home + '\0') != std::string::npos) pids.push_back(p.pid);
    }
    return pids;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The pid of the client's run `n` (1-based), 0 while it has not started.
int run_pid(const std::string& client_stdout, int n) {
    std::string key = "start run " + std::to_string(n) + " pid ";
    size_t at = client_stdout.find(key);
    return at == std::string::npos ? 0 : atoi(client_stdout.c_str() + at + key.size());
}

// The checkpoint file read with drennik's own reader, in the slot (the
// reader takes the working directory's file).
struct CheckpointRead {
    bool present = false;
    int status = 0;
    double elapsed = 0;
    double cpu = 0;
    std::string text;
};

CheckpointRead read_checkpoint(const std::string& slot) {
    CheckpointRead r;
    r.text = testutil::read_file(slot + "/" + VBOX_CHECKPOINT_FILENAME);
    r.present = access((slot + "/" + VBOX_CHECKPOINT_FILENAME).c_str(), F_OK) == 0;
    if (!r.present) return r;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)) || chdir(slot.c_str()) != 0) {
        r.status = -1;
        return r;
    }
    VBOX_CHECKPOINT c;
    r.status = c.parse();
    r.elapsed = c.elapsed_time;
    r.cpu = c.cpu_time;
    if (chdir(cwd) != 0) r.status = -1;
    return r;
}

enum class Moment { InLoop, DuringSnapshot, StartUp, BeforeCheckpointWrite, DuringSaveState };

const char* moment_name(Moment m) {
    switch (m) {
        case Moment::InLoop:
            return "in the loop, after a clean quit and restore";
        case Moment::DuringSnapshot:
            return "during the snapshot";
        case Moment::StartUp:
            return "during start-up";
        case Moment::BeforeCheckpointWrite:
            return "after the snapshot, before the checkpoint write";
        case Moment::DuringSaveState:
            return "during the save of the VM's state";
    }
    return "?";
}

int kills_wanted() {
    const char* n = getenv("DRENNIK_CRASH_KILLS");
    int k = n ? atoi(n) : 0;
    return k > 0 ? k : 5;
}

TEST(Reliability, DrennikKilledAtAnyMomentLosesNoCheckpointAndLeavesNoVm) {
    const int kills = kills_wanted();
    World w;
    // Elapsed time is the job's clock: the job completes only when the runs
    // together, counted from their checkpoints, reach its duration, which
    // is beyond what the checkpoints of the killing rounds reach.
    const int duration = 20 + 4 * kills;
    w.job_description(job_xml("  <job_duration>" + std::to_string(duration) +
                              "</job_duration>\n  <enable_vm_savestate_usage/>\n"));
    // Some CPU time, so that a run after a checkpoint restores its snapshot.
    w.guest("boot 1\ncompute 2\nsleep 100000\n");
    std::string hold = std::to_string(static_cast<int>(kHold));
    w.sim_conf("fault \"snapshot * take *\" always hang " + hold +
               "\n"
               "fault \"snapshot * list\" always hang " +
               hold +
               "\n"
               "fault \"controlvm * savestate\" always hang " +
               hold + "\n");
    e2e::ClientSetup setup = w.setup();
    setup.timeout = 180 + 40.0 * kills + duration;
    e2e::ClientRun run(
        w.job(), setup,
        w.client_opts({"--restarts", "1000", "--crash-restarts", std::to_string(kills + 5),
                       "--max-delay", std::to_string(static_cast<int>(kRestartPause))}),
        {});
    ASSERT_TRUE(run.started());

    const std::string out_path = w.job().dir() + "/client_stdout.txt";
    const std::string err_path = w.slot_file("stderr.txt");
    auto out = [&] { return testutil::read_file(out_path); };
    auto in_loop_count = [&] {
        return count_of(testutil::read_file(err_path), "Setting checkpoint interval");
    };
    std::mt19937 rng(std::random_device{}());
    auto pause = [&](double lo, double hi) {
        usleep(static_cast<useconds_t>(std::uniform_real_distribution<double>(lo, hi)(rng) * 1e6));
    };

    const Moment plan[] = {Moment::InLoop, Moment::DuringSnapshot, Moment::StartUp,
                           Moment::BeforeCheckpointWrite, Moment::DuringSaveState};
    int done = 0, attempts = 0, run_no = 1;
    double last_elapsed = 0, last_cpu = 0;
    std::string log;  // what happened, for failure messages
    while (done < kills && attempts < kills * 3) {
        Moment m = plan[attempts++ % 5];
        // The next run of drennik, and how often drennik has reached its
        // loop before it.
        int pid = 0;
        ASSERT_TRUE(testutil::wait_until([&] { return (pid = run_pid(out(), run_no)) > 0; }, 120))
            << log << describe(run.finish(), w.replay());
        // The client is the task's parent: a SIGUSR1 makes it send <quit/>.
        int client = parent_of(pid);
        ASSERT_GT(client, 1) << log;
        int loops_before = in_loop_count();
        auto reach_loop = [&] {
            return testutil::wait_until(
                       [&] { return in_loop_count() > loops_before || !alive(pid); }, 120) &&
                   alive(pid);
        };
        auto wait_for_child = [&](const Strings& words) {
            return testutil::wait_until(
                       [&] { return has_child_running(pid, words) || !alive(pid); }, 120) &&
                   alive(pid);
        };

        bool caught = true;
        switch (m) {
            case Moment::InLoop:
                // A clean quit first: the next run restores the snapshot and
                // counts on from the checkpoint it wrote.
                if (!reach_loop()) break;
                // Time for some CPU time to come into the checkpoint (drennik
                // reads it every tenth pass).
                pause(11, 13);
                kill(client, SIGUSR1);
                ASSERT_TRUE(
                    testutil::wait_until([&] { return run_pid(out(), run_no + 1) > 0; }, 120))
                    << log << describe(run.finish(), w.replay());
                ++run_no;
                pid = run_pid(out(), run_no);
                loops_before = in_loop_count();
                caught = reach_loop();
                pause(0, 4);
                break;
            case Moment::StartUp:
                pause(0.2, 3);
                break;
            case Moment::DuringSnapshot:
                caught = reach_loop();
                if (caught) kill(client, SIGUSR1);
                caught = caught && wait_for_child({"snapshot", " take "});
                break;
            case Moment::BeforeCheckpointWrite:
                caught = reach_loop();
                if (caught) kill(client, SIGUSR1);
                caught = caught && wait_for_child({"snapshot", " take "}) &&
                         wait_for_child({"snapshot", " list"});
                break;
            case Moment::DuringSaveState:
                caught = reach_loop();
                if (caught) kill(client, SIGUSR1);
                caught = caught && wait_for_child({"controlvm", " savestate"});
                break;
        }
        if (caught && kill(pid, SIGKILL) == 0) {
            ++done;
            ASSERT_TRUE(run.wait_stdout("exit run " + std::to_string(run_no) + " signal 9", 60))
                << log << describe(run.finish(), w.replay());
        } else {
            // drennik ended by itself before the moment came (a quit that
            // was quicker than the watch); the next run is tried instead.
            ASSERT_TRUE(run.wait_stdout("exit run " + std::to_string(run_no) + " ", 120))
                << log << describe(run.finish(), w.replay());
        }
        CheckpointRead c = read_checkpoint(w.job().slot_dir());
        log += "run " + std::to_string(run_no) + " (" + moment_name(m) +
               "): " + (caught ? "killed" : "not caught") + ", checkpoint " +
               (c.present ? "elapsed " + std::to_string(c.elapsed) + " cpu " + std::to_string(c.cpu)
                          : std::string("absent")) +
               "\n";
        if (c.present) {
            EXPECT_EQ(c.status, 0) << "checkpoint after run " << run_no << ":\n"
                                   << c.text << "\n"
                                   << log;
            EXPECT_GE(c.elapsed, last_elapsed) << c.text << "\n" << log;
            EXPECT_GE(c.cpu, last_cpu) << c.text << "\n" << log;
            last_elapsed = std::max(last_elapsed, c.elapsed);
            last_cpu = std::max(last_cpu, c.cpu);
        }
        ++run_no;
    }
    e2e::ClientResult r = run.finish();
    Strings replay = w.replay();
    std::string info = log + describe(r, replay);
    EXPECT_EQ(done, kills) << info;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    CheckpointRead last = read_checkpoint(w.job().slot_dir());
    if (last.present) {
        EXPECT_EQ(last.status, 0) << last.text << info;
        EXPECT_GE(last.elapsed, last_elapsed) << last.text << info;
        EXPECT_GE(last.cpu, last_cpu) << last.text << info;
    }
    // Checkpoints came through the kills, and later runs went on from
    // their snapshots.
    EXPECT_GT(last_elapsed, 0) << info;
    EXPECT_GT(last_cpu, 0) << info;
    EXPECT_TRUE(drennik_e2e::has_message_containing(r, "Restore from previously saved snapshot."))
        << info;

    // The stand-in without faults from here on: the checks must not be
    // failed by it.
    w.sim_conf("");
    std::string vms = w.vbm({"list", "vms"});
    EXPECT_EQ(vms, "") << vms << "\n" << info;
    std::string running = w.vbm({"list", "runningvms"});
    EXPECT_EQ(running, "") << running << "\n" << info;
    EXPECT_TRUE(vm_processes(w.home()).empty()) << info;
    e2e::expect_clean(r);
    std::cout << "[ kills    ] " << log;
}

}  // namespace
