// The whole client run on small tasks: child modes of this test binary that
// attach to the block the way the runtime does and answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "init_data.h"
#include "json.h"
#include "shmem.h"
#include "testutil.h"
#include "util.h"

namespace {

using testutil::read_file;
using testutil::write_file;

const std::string kClient = std::string(DRENNIK_SIM_BIN_DIR) + "/orvik-client";

// Seconds on the monotonic clock, so a change of the system time cannot distort the measured gaps.
double mono() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// For less than a second only: the whole time goes into the nanosecond field, which nanosleep
// accepts up to 999999999. Longer sleeps are loops of short naps.
void nap(double s) {
    struct timespec ts {
        0, static_cast<long>(s * 1e9)
    };
    nanosleep(&ts, nullptr);
}

// Written to the current directory, which for a task is the slot. The file is opened and closed
// for each line, so what was logged survives however the task ends.
void task_log(const std::string& line) {
    std::ofstream out("task_log.txt", std::ios::app);
    out << line << "\n";
}

// The task's side: the init data and the block it names, as the runtime
// attaches them.
struct TaskSide {
    APP_INIT_DATA aid;
    SHARED_MEM* shm = nullptr;

    // Reads the init data first, since it tells which kind of block to attach. shm may be used
    // only after this has returned true.
    bool attach() {
        FILE* f = fopen("init_data.xml", "r");
        if (!f) return false;
        int rc = parse_init_data_file(f, aid);
        fclose(f);
        if (rc) return false;
        void* p = nullptr;
        // A key of -1 means the block is a mapped file in the slot; another key names a System V
        // segment.
        rc = aid.shm_key == -1 ? attach_shmem_mmap("orvik_mmap_file", &p)
                               : attach_shmem(aid.shm_key, &p);
        shm = static_cast<SHARED_MEM*>(p);
        return rc == 0 && shm;
    }
};

// A cooperative task: announces a trickle, an upload and its web address,
// reports status, logs what the client sends, and finishes on <quit/> once
// it has seen everything the test schedules.
const testutil::ChildMode echo_task("client_echo_task", [](const std::vector<std::string>&) {
    TaskSide t;
    // Status 3 means the block could not be attached, 4 that the wait ran out, so the report shows
    // which step failed.
    if (!t.attach()) return 3;
    // Both files are in place before the message that announces them, since the client may look
    // for them as soon as it has read it.
    write_file("trickle_up.xml", "<variety>v1</variety>\nbody\n");
    write_file("orvik_ufr_out.dat", "");
    // One message carries both announcements, so the client has to look for each tag and not
    // compare the whole text.
    t.shm->trickle_up.send_msg("<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    t.shm->display_info.send_msg("<web_graphics_url>http://localhost:1234/</web_graphics_url>");
    double start = mono(), last_hb = 0, last_status = 0;
    int heartbeats = 0;
    // What the task must have seen before it finishes: the quit request, a heartbeat without the
    // network flag after one with it, the answer to the upload, and a pause in the heartbeats.
    bool quit = false, flagged = false, unflagged_after = false, upload = false, gap = false;
    char buf[MSG_CHANNEL_SIZE];
    while (mono() - start < 60) {
        double now = mono();
        if (t.shm->heartbeat.get_msg(buf)) {
            task_log("hb " + std::to_string(now - start) + " " + buf);
            // The test stops heartbeats from 3.2 s to 5.2 s. A gap of 1.9 s is longer than the
            // normal spacing of about a second and leaves some slack below the 2 s pause.
            if (heartbeats > 0 && now - last_hb >= 1.9) gap = true;
            heartbeats++;
            last_hb = now;
            // The flag comes with the heartbeat, so its end shows only as a later heartbeat
            // without it.
            bool f = strstr(buf, "<suspend_network/>") != nullptr;
            if (flagged && !f) unflagged_after = true;
            flagged = flagged || f;
        }
        if (t.shm->process_control_request.get_msg(buf)) {
            task_log(std::string("ctl ") + buf);
            if (strstr(buf, "<quit/>")) quit = true;
        }
        if (t.shm->trickle_down.get_msg(buf)) {
            // Reads the status file at the moment the message arrives, so the log line proves that
            // the file was written before the message was sent.
            task_log(std::string("td ") + buf + " " + read_file("orvik_ufs_out.dat"));
            upload = true;
        }
        // Sends at most one status a second, and only once the client has taken the one before.
        if (now - last_status >= 1 && !t.shm->app_status.has_msg()) {
            t.shm->app_status.send_msg(
                "<current_cpu_time>3.5e+00</current_cpu_time>\n"
                "<checkpoint_cpu_time>2.0e+00</checkpoint_cpu_time>\n"
                "<fraction_done>5.0e-01</fraction_done>\n<other_pid>77</other_pid>\n");
            last_status = now;
        }
        // The quit request alone is not enough. If anything the test schedules never arrives, the
        // task does not finish and the run fails.
        if (quit && heartbeats >= 3 && unflagged_after && upload && gap) {
            // The three lines come back in the report as status 0, message "bye" and a notice.
            write_file("orvik_finish_called", "0\nbye\nnotice\n");
            return 0;
        }
        nap(0.02);
    }
    return 4;
});

// Reports a checkpoint 10 s past the CPU time it was started with, and
// asks to be restarted.
const testutil::ChildMode temp_exit_task("client_temp_exit_task", [](const std::vector<
                                                                      std::string>&) {
    TaskSide t;
    if (!t.attach()) return 3;
    // Leaves one line per run with the CPU time it was started from; the test reads these to see
    // where each restart took up.
    std::ofstream("runs.txt", std::ios::app) << t.aid.wu_cpu_time << "\n";
    char msg[256];
    snprintf(
        msg, sizeof(msg),
        "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
        t.aid.wu_cpu_time + 11, t.aid.wu_cpu_time + 10);
    t.shm->app_status.send_msg(msg);
    // Waits until the client has taken the status, so that the checkpoint time is known to it
    // before the task exits and the next run is prepared.
    testutil::wait_until([&] { return !t.shm->app_status.has_msg(); }, 60);
    // Asks for a restart in 100 s, with a reason and marked as a notice.
    write_file("orvik_temporary_exit", "100\nwait\nnotice\n");
    return 0;
});

// Leaves a grandchild in its process group and sleeps.
const testutil::ChildMode sleeper_task("client_sleeper_task", [](const std::vector<std::string>&) {
    pid_t pid = fork();
    // The grandchild outlasts the test's 1 s timeout by far, about 108 s of naps, so it can be
    // gone in time only if it was killed. _exit keeps it from running the exit handlers it
    // inherited from its parent.
    if (pid == 0) {
        nap(0.9);
        for (int i = 0; i < 120; i++)
            nap(0.9);
        _exit(0);
    }
    write_file("grandchild.pid", std::to_string(pid));
    for (int i = 0; i < 120; i++)
        nap(0.9);
    return 0;
});

// Dies of SIGKILL in its first two runs and exits 1 without any exit file
// in the third; the fourth run finishes.
const testutil::ChildMode crash_task("client_crash_task", [](const std::vector<std::string>&) {
    std::string runs = read_file("runs.txt");
    // Each run is a new process, so the number of earlier runs is kept as lines in a file: 0 and 1
    // die by signal, 2 exits with 1, 3 finishes.
    long n = std::count(runs.begin(), runs.end(), '\n');
    // Must come before the signal, or each run would count as the first.
    std::ofstream("runs.txt", std::ios::app) << n << "\n";
    if (n < 2) raise(SIGKILL);
    if (n == 2) return 1;
    write_file("orvik_finish_called", "0\n");
    return 0;
});

// Asks to be restarted when told to quit.
const testutil::ChildMode quit_task("client_quit_task", [](const std::vector<std::string>&) {
    TaskSide t;
    if (!t.attach()) return 3;
    // Tells the test that the task is attached, so a signal sent to the client now finds a task to
    // pass the request to.
    write_file("ready", "");
    char buf[MSG_CHANNEL_SIZE];
    for (double start = mono(); mono() - start < 60; nap(0.02)) {
        if (t.shm->process_control_request.get_msg(buf) && strstr(buf, "<quit/>")) {
            // A temporary exit and not a finish, so the outcome depends on whether the client
            // starts the task again.
            write_file("orvik_temporary_exit", "0\n");
            return 0;
        }
    }
    return 4;
});

class ClientRun : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(tmp.file("job").c_str(), 0755);
        write_file(tmp.file("job/vbox_job.xml"), "<vbox_job/>\n");
    }

    // The client with the slot, data and report in the temporary directory
    // and the child mode `task` as its program.
    std::vector<std::string> args(const std::string& task, std::vector<std::string> extra) {
        // The common options come first and the test's own after them, so that a repeated option
        // such as --timeout takes the test's value. The job directory goes last.
        std::vector<std::string> a{"run",       "--quiet",
                                   "--timeout", "60",
                                   "--data",    tmp.file("data"),
                                   "--slot",    slot(),
                                   "--report",  tmp.file("report.json")};
        // With an empty task name the test passes --program itself.
        if (!task.empty()) {
            std::vector<std::string> child = testutil::child_argv(task);
            a.insert(a.end(), {"--program", child[0], "--arg", child[1]});
        }
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(tmp.file("job"));
        return a;
    }

    // Returns the process id without waiting, for tests that send signals to the running client.
    // The caller has to reap it with wait_child.
    int start(const std::vector<std::string>& a, const std::string& cwd = "") {
        std::vector<std::string> argv{kClient};
        argv.insert(argv.end(), a.begin(), a.end());
        // Points into the strings of argv, which therefore must not change until execv. The list
        // is built before the fork and ends in a null pointer, as execv requires.
        std::vector<char*> cargv;
        for (auto& s : argv)
            cargv.push_back(&s[0]);
        cargv.push_back(nullptr);
        std::string out = tmp.file("client.out");
        pid_t pid = fork();
        if (pid == 0) {
            // Appends, so a second run in the same test keeps the output of the first for
            // describe().
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            // Changes the directory in the child alone. 126 and 127 set a failed start apart from
            // the client's own 0, 1 and 2.
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        return pid;
    }

    int run(const std::vector<std::string>& a) { return testutil::wait_child(start(a)); }

    testutil::JsonValue report() {
        return testutil::parse_json(read_file(tmp.file("report.json")));
    }
    std::string slot() { return tmp.file("slot"); }

    // The texts of the report's events in order, for checks of presence, count and sequence.
    std::vector<std::string> events() {
        std::vector<std::string> e;
        testutil::JsonValue r = report();
        for (size_t i = 0; i < r["events"].size(); i++)
            e.push_back(r["events"][i]["what"].str());
        return e;
    }

    // Report and client output together, added to failed checks because the directory belongs to
    // the test.
    std::string describe() {
        return read_file(tmp.file("report.json")) + read_file(tmp.file("client.out"));
    }

    testutil::TempDir tmp;
};

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Position of the first match, or -1. Comparing two positions shows the order of events, but a
// missing one has to be ruled out first, as -1 sorts before all others.
int index_of(const std::vector<std::string>& v, const std::string& s) {
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == s) return static_cast<int>(i);
    return -1;
}

// Runs the same test with both kinds of shared block, a mapped file and a System V segment.
class ClientServes : public ClientRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClientServes, ACooperativeTask) {
    // Suspend and resume are both due at 0.5 s, so they test that requests for the same moment
    // keep their order. Network and heartbeat are each switched off and on again before the quit
    // at 5.5 s.
    int rc =
        run(args("client_echo_task",
                 {"--shm", GetParam(), "--upload-status", "-161", "--at", "0.5:suspend", "--at",
                  "0.5:resume", "--at", "1.5:suspend_network", "--at", "2.5:resume_network", "--at",
                  "3.2:stop_heartbeat", "--at", "5.2:start_heartbeat", "--at", "5.5:quit"}));
    ASSERT_EQ(rc, 0) << describe();
    testutil::JsonValue r = report();
    EXPECT_EQ(r["outcome"].str(), "finished");
    EXPECT_EQ(r["finish"]["status"].num(), 0);
    EXPECT_EQ(r["finish"]["message"].str(), "bye");
    EXPECT_TRUE(r["finish"]["notice"].boolean());
    EXPECT_EQ(r["runs"].num(), 1);
    ASSERT_EQ(r["trickles"].size(), 1u);
    EXPECT_EQ(r["trickles"][0]["variety"].str(), "v1");
    EXPECT_EQ(r["trickles"][0]["body"].str(), "body\n");
    EXPECT_EQ(read_file(tmp.file("data/trickles/job_0_0.xml")), "<variety>v1</variety>\nbody\n");
    ASSERT_EQ(r["uploads"].size(), 1u);
    EXPECT_EQ(r["uploads"][0].str(), "out.dat");
    // The status given with --upload-status reaches the task through this file, and the request
    // file is gone once it has been answered.
    EXPECT_EQ(read_file(slot() + "/orvik_ufs_out.dat"), "<status>-161</status>\n");
    EXPECT_FALSE(exists(slot() + "/orvik_ufr_out.dat"));
    EXPECT_EQ(r["display"]["web_graphics_url"].str(), "http://localhost:1234/");
    EXPECT_EQ(r["last_status"]["current_cpu_time"].num(), 3.5);
    EXPECT_EQ(r["last_status"]["checkpoint_cpu_time"].num(), 2);
    EXPECT_EQ(r["last_status"]["fraction_done"].num(), 0.5);
    EXPECT_EQ(r["last_status"]["other_pid"].num(), 77);
    EXPECT_GE(r["status_messages"].num(), 1);
    EXPECT_EQ(r["slot"].str(), slot());
    // The finish file is removed after it has been read, so it cannot be taken for the result of a
    // later run.
    EXPECT_FALSE(exists(slot() + "/orvik_finish_called"));

    std::vector<std::string> e = events();
    int suspend = index_of(e, "send control: <suspend/>"),
        resume = index_of(e, "send control: <resume/>"),
        quit = index_of(e, "send control: <quit/>");
    // suspend >= 0 is enough to rule out missing events, since the other two must be larger.
    EXPECT_TRUE(suspend >= 0 && suspend < resume && resume < quit) << describe();
    for (const char* what :
         {"recv trickle_up: <have_new_trickle_up/>\n<have_new_upload_file/>", "trickle v1",
          "upload out.dat", "send trickle_down: <upload_file_status/>",
          "recv display_info: <web_graphics_url>http://localhost:1234/</web_graphics_url>",
          "suspend network", "resume network", "stop heartbeat", "start heartbeat",
          "exit run 1 status 0", "finish 0"}) {
        EXPECT_GE(index_of(e, what), 0) << what << "\n" << describe();
    }
    EXPECT_EQ(e.back(), "finish 0");

    // What the task saw: requests in order, upload status after the
    // result file, heartbeats never closer than a second.
    std::istringstream log(read_file(slot() + "/task_log.txt"));
    std::vector<std::string> ctl;
    std::vector<double> hb;
    std::string line;
    while (std::getline(log, line)) {
        if (line.compare(0, 4, "ctl ") == 0) ctl.push_back(line.substr(4));
        if (line.compare(0, 3, "hb ") == 0) {
            // stod stops at the blank after the number, so only the time in "hb 1.02 <heartbeat/>"
            // is read.
            hb.push_back(std::stod(line.substr(3)));
            EXPECT_NE(line.find("<heartbeat/><wss>"), std::string::npos) << line;
        }
        if (line.compare(0, 3, "td ") == 0) {
            // The logged status text ends in a line break of its own, so an empty line follows
            // this one in the log; it matches none of the prefixes.
            EXPECT_EQ(line, "td <upload_file_status/> <status>-161</status>");
        }
    }
    EXPECT_EQ(ctl, (std::vector<std::string>{"<suspend/>", "<resume/>", "<quit/>"}));
    // The task sees a heartbeat only when it polls, so two that were sent a second apart can
    // appear slightly closer; 0.9 allows for that.
    for (size_t i = 1; i < hb.size(); i++)
        EXPECT_GE(hb[i] - hb[i - 1], 0.9) << i;

    if (std::string(GetParam()) == "sysv") {
        // The segment goes with the client.
        FILE* f = fopen((slot() + "/init_data.xml").c_str(), "r");
        ASSERT_TRUE(f);
        APP_INIT_DATA aid;
        ASSERT_EQ(parse_init_data_file(f, aid), 0);
        fclose(f);
        EXPECT_NE(aid.shm_key, -1);
        void* p = nullptr;
        // The client has ended, so attaching by the key it had published must fail. The capture
        // keeps any message about it out of the test output.
        testutil::capture_stderr([&] { EXPECT_NE(attach_shmem(aid.shm_key, &p), 0); });
    }
}

INSTANTIATE_TEST_SUITE_P(Shm, ClientServes, ::testing::Values("mmap", "sysv"));

TEST_F(ClientRun, RestartsAfterTemporaryExitsFromTheLastCheckpoint) {
    // Two restarts make three runs. The task asks for 100 s each time, and --max-delay 0 spares
    // the test that wait.
    int rc = run(args("client_temp_exit_task", {"--restarts", "2", "--max-delay", "0"}));
    EXPECT_EQ(rc, 1) << describe();
    testutil::JsonValue r = report();
    EXPECT_EQ(r["outcome"].str(), "temporary_exit");
    EXPECT_EQ(r["runs"].num(), 3);
    ASSERT_EQ(r["temporary_exits"].size(), 3u) << describe();
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(r["temporary_exits"][i]["delay"].num(), 100);
        EXPECT_EQ(r["temporary_exits"][i]["reason"].str(), "wait");
        EXPECT_TRUE(r["temporary_exits"][i]["notice"].boolean());
    }
    // Each run reports a checkpoint 10 s past its start and the next begins there: 0, then 10,
    // then 20. The third run's checkpoint gives the 30 checked at the end.
    EXPECT_EQ(read_file(slot() + "/runs.txt"), "0\n10\n20\n");
    std::vector<std::string> e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(),
                         "temporary exit 100 s, restart in 0 s (shortened by --max-delay)"),
              2)
        << describe();
    EXPECT_GE(index_of(e, "temporary exit 100 s, no restart left (--restarts 2)"), 0) << describe();
    EXPECT_EQ(r["result"].str(), "failed");
    EXPECT_EQ(r["meaning"].str(),
              "the task asked to be run again in 100 s (wait), and no restart was left "
              "(--restarts)");
    EXPECT_EQ(r["last_status"]["checkpoint_cpu_time"].num(), 30);
}

TEST_F(ClientRun, TaskThatDiedWithoutExitFileIsRestarted) {
    // Two signals and one exit without an exit file use up all three restarts, and the fourth run
    // finishes.
    int rc = run(args("client_crash_task", {"--crash-restarts", "3", "--max-delay", "0"}));
    EXPECT_EQ(rc, 0) << describe();
    testutil::JsonValue r = report();
    EXPECT_EQ(r["outcome"].str(), "finished") << describe();
    EXPECT_EQ(r["runs"].num(), 4);
    std::vector<std::string> e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(), "restart after crash in 0 s"), 3) << describe();
    EXPECT_GE(index_of(e, "exit run 1 signal 9"), 0) << describe();
    EXPECT_GE(index_of(e, "exit run 3 status 1"), 0) << describe();

    // Without the option, or once its restarts are used up, a crash ends
    // the session.
    unlink((slot() + "/runs.txt").c_str());
    // With runs.txt removed the task counts from 0 again. One restart gives two runs, both killed
    // by the signal, so the session ends as "signal".
    EXPECT_EQ(run(args("client_crash_task", {"--crash-restarts", "1", "--max-delay", "0"})), 1)
        << describe();
    EXPECT_EQ(report()["outcome"].str(), "signal") << describe();
    EXPECT_EQ(report()["runs"].num(), 2);
    unlink((slot() + "/runs.txt").c_str());
    EXPECT_EQ(run(args("client_crash_task", {})), 1) << describe();
    EXPECT_EQ(report()["runs"].num(), 1);
}

TEST_F(ClientRun, TimeoutKillsTheTasksWholeGroup) {
    // The naps last far longer than the 1 s limit, so only the client's kill can end this task.
    int rc = run(args("client_sleeper_task", {"--timeout", "1"}));
    EXPECT_EQ(rc, 1) << describe();
    testutil::JsonValue r = report();
    EXPECT_EQ(r["outcome"].str(), "signal");
    EXPECT_EQ(r["signal"].num(), 9);
    // 137 is 128 + 9, the shell's way of giving death by signal 9 as a status.
    EXPECT_EQ(r["exit_status"].num(), 137);
    EXPECT_GE(index_of(events(), "exit run 1 signal 9"), 0);
    std::string pid = read_file(slot() + "/grandchild.pid");
    ASSERT_FALSE(pid.empty());
    // Killed: gone, or a zombie waiting for its new parent.
    EXPECT_TRUE(testutil::wait_until([&] {
        std::string stat;
        std::ifstream in("/proc/" + pid + "/stat");
        std::getline(in, stat);
        // The state letter stands two characters after the bracket that closes the program's name,
        // as in "12 (x) Z". The name may hold brackets itself, so the last one is searched for. An
        // empty line means that the process is gone.
        size_t p = stat.rfind(')');
        return stat.empty() ||
               (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z');
    }));
}

TEST_F(ClientRun, StopSignalAsksTheTaskToQuitAndDoesNotRestart) {
    // Started without waiting, since the client must still be running when the signal is sent.
    int pid = start(args("client_quit_task", {}));
    ASSERT_TRUE(testutil::wait_until([&] { return exists(slot() + "/ready"); }, 60)) << describe();
    kill(pid, SIGTERM);
    EXPECT_EQ(testutil::wait_child(pid), 1) << describe();
    testutil::JsonValue r = report();
    EXPECT_EQ(r["outcome"].str(), "temporary_exit") << describe();
    EXPECT_EQ(r["runs"].num(), 1);
    EXPECT_GE(index_of(events(), "send control: <quit/>"), 0);
}

TEST_F(ClientRun, QuitSignalAsksTheTaskToQuitAndTheClientGoesOn) {
    int pid = start(args("client_quit_task", {"--restarts", "1", "--max-delay", "0"}));
    std::string ready = slot() + "/ready";
    ASSERT_TRUE(testutil::wait_until([&] { return exists(ready); }, 60)) << describe();
    // Removed before the signal, so that the file can appear again only through the restarted
    // task. After the kill it could delete the new task's mark, and the wait below would run out.
    unlink(ready.c_str());
    kill(pid, SIGUSR1);
    // The restarted task is asked again by the next signal.
    ASSERT_TRUE(testutil::wait_until([&] { return exists(ready); }, 60)) << describe();
    kill(pid, SIGUSR1);
    // The single restart is used up by now, so the second temporary exit ends the session with 1.
    EXPECT_EQ(testutil::wait_child(pid), 1) << describe();
    testutil::JsonValue r = report();
    EXPECT_EQ(r["outcome"].str(), "temporary_exit") << describe();
    EXPECT_EQ(r["runs"].num(), 2);
    std::vector<std::string> e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(), "send control: <quit/>"), 2) << describe();
}

TEST_F(ClientRun, TaskWithoutExitFile) {
    // A relative program path is the caller's, although the task starts in
    // the slot.
    mkdir(tmp.file("bin").c_str(), 0755);
    // "bin/true" exists only below the test's directory, so the run succeeds only if the name is
    // resolved from there and not from the slot.
    ASSERT_EQ(symlink("/bin/true", tmp.file("bin/true").c_str()), 0);
    EXPECT_EQ(testutil::wait_child(start(args("", {"--program", "bin/true"}), tmp.path())), 1)
        << describe();
    testutil::JsonValue r = report();
    EXPECT_EQ(r["outcome"].str(), "no_exit_file");
    EXPECT_EQ(r["exit_status"].num(), 0);
    EXPECT_TRUE(r["finish"].is_null());
    EXPECT_EQ(r["runs"].num(), 1);

    // A program that cannot be run ends the session with the shell's 127.
    EXPECT_EQ(run(args("", {"--program", tmp.file("missing")})), 1);
    // The client itself still ends normally and writes a report; 127 is the status of the child
    // that could not run the program.
    EXPECT_EQ(report()["exit_status"].num(), 127);
    EXPECT_NE(read_file(tmp.file("client.out")).find("cannot run"), std::string::npos);
}

TEST_F(ClientRun, UsageErrorsAndHelp) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(read_file(tmp.file("client.out")).find("usage: orvik-client run"), std::string::npos);
    EXPECT_EQ(run({"run", "--bogus", tmp.file("job")}), 2);
    EXPECT_EQ(run({"run"}), 2);
    unlink(tmp.file("job/vbox_job.xml").c_str());
    // A job directory without vbox_job.xml counts as wrong usage and ends the client before a
    // session starts, so no report is written.
    EXPECT_EQ(run(args("", {"--program", "/bin/true"})), 2);
    EXPECT_FALSE(exists(tmp.file("report.json")));
}

}  // namespace
