// The timer thread in a real task process: requests recorded or acted on,
// the client's death, and what the thread sends to the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "runtime_test_util.h"
#include "testutil.h"

namespace {

using rtest::FakeClient;
using rtest::get;
using testutil::wait_until;

// With the harness's options the runtime only records what the client asks.
TEST(TimerThreadTest, HarnessOptionsRecordRequestsAndKeepRunning) {
    FakeClient c;
    int pid = c.start_task("harness");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
    ASSERT_EQ(get(c.probe().ready), 1);
    MSG_CHANNEL& control = c.shm()->process_control_request;

    using rtest::Probe;
    struct Step {
        const char* msg;
        int Probe::*field;
        int value;
    };
    const Step steps[] = {
        {"<suspend/>", &Probe::suspended, 1},
        {"<resume/>", &Probe::suspended, 0},
        {"<quit/>", &Probe::quit_request, 1},
        {"<abort/>", &Probe::abort_request, 1},
        {"<reread_app_info/>", &Probe::reread_app_info, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.msg);
        ASSERT_TRUE(c.send(control, s.msg));
        EXPECT_TRUE(wait_until([&] { return get(c.probe().*s.field) == s.value; }));
        // Neither suspend, quit nor abort stops the main thread.
        EXPECT_TRUE(c.main_loop_advances());
    }
    EXPECT_EQ(get(c.probe().no_heartbeat), 0);
    c.post(rtest::CMD_FINISH, 0);
    EXPECT_EQ(rtest::wait_exit(pid), 0);
    EXPECT_EQ(c.read("orvik_finish_called"), "0\n");
    EXPECT_FALSE(c.exists("orvik_lockfile"));
}

// With the harness's options the main thread may wait for the client's
// next request instead of sleeping: the timer thread wakes it as it records
// a suspend, resume, quit or abort, and a request recorded before the wait
// began ends it at once. Other messages are no request.
TEST(TimerThreadTest, ARecordedRequestWakesTheMainThreadWaitingForOne) {
    FakeClient c;
    int pid = c.start_task("harness");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
    MSG_CHANNEL& control = c.shm()->process_control_request;
    int seq = -1;
    ASSERT_TRUE(c.run(rtest::CMD_REQUEST_SEQUENCE, 0, &seq));
    EXPECT_EQ(seq, 0);

    ASSERT_TRUE(c.send(control, "<reread_app_info/><network_available/>"));
    ASSERT_TRUE(c.wait_taken(control));
    ASSERT_TRUE(wait_until([&] { return get(c.probe().reread_app_info) == 1; }));
    ASSERT_TRUE(c.run(rtest::CMD_REQUEST_SEQUENCE, 0, &seq));
    EXPECT_EQ(seq, 0);

    for (const char* msg : {"<suspend/>", "<resume/>", "<quit/>", "<abort/>"}) {
        SCOPED_TRACE(msg);
        int before = get(c.probe().done);
        c.post(rtest::CMD_WAIT_FOR_REQUEST, seq);
        ASSERT_TRUE(wait_until([&] { return get(c.probe().command) == rtest::CMD_NONE; }));
        ASSERT_TRUE(c.send(control, msg));
        // Well before the wait's two minutes.
        ASSERT_TRUE(wait_until([&] { return get(c.probe().done) > before; }, 60));
        EXPECT_EQ(get(c.probe().result), seq + 1);
        seq = get(c.probe().result);
    }

    // Recorded while the main thread was busy elsewhere: the wait that
    // comes after it does not wait.
    ASSERT_TRUE(c.send(control, "<suspend/>"));
    ASSERT_TRUE(c.wait_taken(control));
    ASSERT_TRUE(wait_until([&] { return get(c.probe().suspended) == 1; }));
    int woken = -1;
    ASSERT_TRUE(c.run(rtest::CMD_WAIT_FOR_REQUEST, seq, &woken));
    EXPECT_GT(woken, seq);

    c.post(rtest::CMD_FINISH, 0);
    EXPECT_EQ(rtest::wait_exit(pid), 0);
}

// A client found gone is a request too: a main thread waiting out its pass
// learns of it at once. The task's clock is stepped past the heartbeat's
// give-up while the main thread waits.
TEST(TimerThreadTest, ALostClientWakesTheMainThreadWaitingForARequest) {
    FakeClient c;
    int pid = c.start_task("harness", rtest::TaskClock::kStepped);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
    int before = get(c.probe().done);
    c.post(rtest::CMD_WAIT_FOR_REQUEST, 0);
    ASSERT_TRUE(wait_until([&] { return get(c.probe().command) == rtest::CMD_NONE; }));
    bool ticking = true;
    EXPECT_TRUE(wait_until(
        [&] {
            if (get(c.probe().done) > before) return true;
            if (ticking) ticking = c.step_clock(0.1);
            return false;
        },
        120));
    EXPECT_EQ(get(c.probe().result), 1);
    EXPECT_TRUE(wait_until([&] { return get(c.probe().no_heartbeat) == 1; }));
    kill(pid, SIGKILL);
    rtest::wait_exit(pid);
}

// With act_on_control (orvik_init's preset) the runtime carries requests
// out itself: the main thread is held while suspended, quit ends with 0,
// abort with 194, and a critical section defers all of them.
TEST(TimerThreadTest, ActOnControlCarriesOutRequests) {
    struct Case {
        const char* name;
        std::function<void(FakeClient&, MSG_CHANNEL&)> script;
        int exit_status;
    };
    auto send = [](FakeClient& c, MSG_CHANNEL& ch, const char* msg) {
        ASSERT_TRUE(c.wait_taken(ch));
        ASSERT_TRUE(c.send(ch, msg));
    };
    const Case cases[] = {
        {"quit", [&](FakeClient& c, MSG_CHANNEL& ch) { send(c, ch, "<quit/>"); }, 0},
        {"abort", [&](FakeClient& c, MSG_CHANNEL& ch) { send(c, ch, "<abort/>"); }, 194},
        {"suspend holds the main thread until resume",
         [&](FakeClient& c, MSG_CHANNEL& ch) {
             send(c, ch, "<suspend/>");
             EXPECT_TRUE(c.main_loop_held());
             send(c, ch, "<resume/>");
             EXPECT_TRUE(c.main_loop_advances());
             send(c, ch, "<quit/>");
         },
         0},
        // The handler that holds the main thread must still let an exit
        // through, or a suspended task could never be stopped.
        {"quit while suspended",
         [&](FakeClient& c, MSG_CHANNEL& ch) {
             send(c, ch, "<suspend/>");
             EXPECT_TRUE(c.main_loop_held());
             send(c, ch, "<quit/>");
         },
         0},
        {"quit deferred by a critical section",
         [&](FakeClient& c, MSG_CHANNEL& ch) {
             ASSERT_TRUE(c.run(rtest::CMD_BEGIN_CS));
             send(c, ch, "<quit/>");
             EXPECT_TRUE(wait_until([&] { return get(c.probe().quit_request) == 1; }));
             EXPECT_TRUE(c.main_loop_advances());
             c.post(rtest::CMD_END_CS);
         },
         0},
        {"suspend deferred by a critical section, then abort",
         [&](FakeClient& c, MSG_CHANNEL& ch) {
             ASSERT_TRUE(c.run(rtest::CMD_BEGIN_CS));
             send(c, ch, "<suspend/>");
             ASSERT_TRUE(c.wait_taken(ch));
             EXPECT_TRUE(c.main_loop_advances());
             EXPECT_EQ(get(c.probe().suspended), 0);
             // The end of the section suspends; the call returns on resume.
             int done = get(c.probe().done);
             c.post(rtest::CMD_END_CS);
             EXPECT_TRUE(c.main_loop_held());
             EXPECT_EQ(get(c.probe().done), done);
             send(c, ch, "<resume/>");
             EXPECT_TRUE(wait_until([&] { return get(c.probe().done) > done; }));
             send(c, ch, "<abort/>");
         },
         194},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A living client process, so that no heartbeats are needed.
        rtest::SlotSetup setup;
        setup.client_pid = getpid();
        FakeClient c(setup);
        int pid = c.start_task("init", rtest::TaskClock::kFast);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
        ASSERT_EQ(get(c.probe().ready), 1);
        k.script(c, c.shm()->process_control_request);
        EXPECT_EQ(rtest::wait_exit(pid), k.exit_status);
        EXPECT_FALSE(c.exists("orvik_lockfile"));
    }
}

// A stand-in for the client's process: alive until the test ends it.
testutil::ChildMode client_stand_in("runtime_client_stand_in", [](const std::vector<std::string>&) {
    for (;;)
        pause();
    return 0;
});

// Owns such a stand-in; a test that stops half-way still ends it.
class ClientProcess {
  public:
    ClientProcess() : pid_(testutil::spawn_child("runtime_client_stand_in")) {}
    ~ClientProcess() { end(); }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;
    int pid() const { return pid_; }
    // Kills and reaps it: a zombie would still count as alive.
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        testutil::wait_child(pid_);
        pid_ = -1;
    }

  private:
    int pid_;
};

// The suspend hold keeps the main thread wherever the signal found it, in a
// task that logs a lot most likely inside the C library with its time-zone
// or stdio lock taken. Every way out of the suspension must still work: a
// resume lets the thread go on, and nothing that ends the task may wait for
// a lock the held thread keeps (the crash report of an abort and the lines
// about a dead client take the time of day; the exit flushes the streams).
TEST(TimerThreadTest, ActOnControlEndsASuspendedTaskHeldInsideTheCLibrary) {
    struct Case {
        const char* name;
        std::vector<const char*> msgs;  // after the suspend; null: the client's process dies
        int exit_status;
        const char* log;  // a line the log must hold, or null
    };
    const Case cases[] = {
        {"quit", {"<quit/>"}, 0, nullptr},
        {"resume, then quit", {"<resume/>", "<quit/>"}, 0, nullptr},
        {"abort", {"<abort/>"}, 194, "built using ORVIK library version"},
        {"client dies", {nullptr}, 0, " timer handler: client dead, exiting\n"},
    };
    // Where the hold strikes is chance; a few rounds make a hold inside a
    // lock all but certain.
    for (int round = 0; round < 2; round++) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
            ClientProcess client;
            ASSERT_GT(client.pid(), 0);
            rtest::SlotSetup setup;
            setup.client_pid = client.pid();
            FakeClient c(setup);
            int pid = c.start_task("init", rtest::TaskClock::kFast);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
            ASSERT_EQ(get(c.probe().ready), 1);
            c.post(rtest::CMD_BUSY_IN_CLIB);
            ASSERT_TRUE(c.main_loop_advances());

            MSG_CHANNEL& control = c.shm()->process_control_request;
            ASSERT_TRUE(c.send(control, "<suspend/>"));
            EXPECT_TRUE(c.main_loop_held());
            for (const char* msg : k.msgs) {
                ASSERT_TRUE(c.wait_taken(control));
                if (!msg) {
                    client.end();
                    continue;
                }
                ASSERT_TRUE(c.send(control, msg));
                if (std::string(msg) == "<resume/>") {
                    EXPECT_TRUE(c.main_loop_advances());
                }
            }
            // A dead client is looked for every 10 seconds of the task's
            // clock.
            EXPECT_EQ(rtest::wait_exit(pid, 60), k.exit_status);
            EXPECT_FALSE(c.exists("orvik_lockfile"));
            if (k.log) {
                std::string log = rtest::slot_log(c);
                EXPECT_NE(log.find(k.log), std::string::npos) << log;
            }
        }
    }
}

// With control_descendants the task's own children are stopped, continued
// and ended along with it.
TEST(TimerThreadTest, ActOnControlTakesTheDescendantsAlong) {
    struct Case {
        const char* name;
        const char* msg;
        int exit_status;
    };
    const Case cases[] = {
        {"quit", "<quit/>", 0},
        {"abort", "<abort/>", 194},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        rtest::SlotSetup setup;
        setup.client_pid = getpid();
        FakeClient c(setup);
        int pid = c.start_task("init_descendants", rtest::TaskClock::kFast);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
        ASSERT_EQ(get(c.probe().ready), 1);
        int child = 0;
        ASSERT_TRUE(c.run(rtest::CMD_SPAWN_CHILD, 0, &child));
        ASSERT_GT(child, 0);
        // The child outlives a task that fails to end it.
        struct Reaper {
            int pid;
            ~Reaper() {
                if (!rtest::process_ended(pid)) kill(pid, SIGKILL);
            }
        } reaper{child};

        MSG_CHANNEL& control = c.shm()->process_control_request;
        ASSERT_TRUE(c.send(control, "<suspend/>"));
        EXPECT_TRUE(c.main_loop_held());
        EXPECT_TRUE(wait_until([&] { return rtest::process_stopped(child); }));
        ASSERT_TRUE(c.wait_taken(control));
        ASSERT_TRUE(c.send(control, "<resume/>"));
        EXPECT_TRUE(c.main_loop_advances());
        EXPECT_TRUE(wait_until([&] { return !rtest::process_stopped(child); }));
        ASSERT_TRUE(c.wait_taken(control));
        ASSERT_TRUE(c.send(control, k.msg));
        EXPECT_EQ(rtest::wait_exit(pid), k.exit_status);
        EXPECT_TRUE(wait_until([&] { return rtest::process_ended(child); }));
        EXPECT_FALSE(c.exists("orvik_lockfile"));
    }
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

// The once-a-second watch for a dead client, in several tasks at once, each
// stepped tick by tick on its clock.
TEST(TimerThreadTest, ClientDeathIsNoticedOnTheRightTick) {
    // A process that has ended (the fake task without a slot exits at
    // once); its id is not reused so soon.
    int ended_pid = testutil::spawn_child("runtime_task", {});
    ASSERT_GT(ended_pid, 0);
    testutil::wait_child(ended_pid);

    struct Case {
        const char* name;
        rtest::SlotSetup setup;
        const char* preset;
        bool heartbeats;
        int dead_tick;    // 0: never dead
        const char* log;  // a line the log holds
    };
    rtest::SlotSetup plain, ended, alive, none;
    ended.client_pid = ended_pid;
    alive.client_pid = getpid();
    none.init_data = false;
    const Case cases[] = {
        {"silent client without pid: 300 ticks must pass", plain, "harness", false, 310,
         " No heartbeat from client for 30 sec - exiting\n"},
        {"client pid of an ended process: next 100th tick", ended, "harness", false, 100,
         " ORVIK client no longer exists - exiting\n"},
        {"client pid alive: heartbeats not needed", alive, "harness", false, 0, nullptr},
        {"heartbeats keep a client without pid alive", plain, "harness", true, 0, nullptr},
        {"standalone never watches the heartbeat", none, "harness", false, 0, nullptr},
        {"act_on_control ends the task", plain, "init", false, -1,
         " timer handler: client dead, exiting\n"},
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::unique_ptr<FakeClient>> clients;
    std::vector<int> pids;
    for (const Case& k : cases) {
        clients.emplace_back(new FakeClient(k.setup));
        pids.push_back(clients.back()->start_task(k.preset, rtest::TaskClock::kStepped));
        ASSERT_GT(pids.back(), 0);
    }
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(wait_until([&] { return get(clients[i]->probe().ready) != 0; }));
    }
    // Step every task until it has passed tick 320 (or ended).
    auto past_320 = [&](int i) {
        return get(clients[i]->probe().ticks) >= 320 || cases[i].dead_tick < 0;
    };
    std::vector<bool> running(n, true);
    wait_until(
        [&] {
            bool all = true;
            for (int i = 0; i < n; i++) {
                if (cases[i].heartbeats && clients[i]->shm()) {
                    clients[i]->send(clients[i]->shm()->heartbeat, "<heartbeat/>");
                }
                bool ticking = running[i] && get(clients[i]->probe().ticks) < 320;
                if (ticking) running[i] = clients[i]->step_clock(0.1);
                all = all && !(running[i] && get(clients[i]->probe().ticks) < 320);
            }
            return all;
        },
        120);
    for (int i = 0; i < n; i++) {
        const Case& k = cases[i];
        FakeClient& c = *clients[i];
        SCOPED_TRACE(k.name);
        if (k.dead_tick < 0) {
            EXPECT_EQ(rtest::wait_exit(pids[i]), 0);
        } else {
            EXPECT_TRUE(past_320(i));
            EXPECT_EQ(get(c.probe().first_dead_tick), k.dead_tick);
            EXPECT_EQ(get(c.probe().no_heartbeat), k.dead_tick ? 1 : 0);
            kill(pids[i], SIGKILL);
            rtest::wait_exit(pids[i]);
        }
        if (k.log) {
            std::string log = rtest::slot_log(c);
            // Said once, though the task runs on past further checks.
            EXPECT_EQ(occurrences(log, k.log), 1u) << log;
            if (k.dead_tick > 0) {
                EXPECT_EQ(occurrences(log, " timer handler: client dead, exiting\n"), 1u) << log;
            }
        }
    }
    EXPECT_EQ(get(clients[4]->probe().standalone), 1);
    EXPECT_EQ(get(clients[4]->probe().watch_heartbeat), 0);
    EXPECT_EQ(get(clients[0]->probe().watch_heartbeat), 1);
}

// What the timer thread sends: trickle-up and upload notices (held while
// the channel is busy), upload results, addresses and status messages.
TEST(TimerThreadTest, SendsNoticesAddressesAndStatus) {
    rtest::SlotSetup setup;
    setup.wu_cpu_time = 12.5;
    setup.fraction_done_start = 0.2;
    setup.fraction_done_end = 0.6;
    FakeClient c(setup);
    SHARED_MEM& shm = *c.shm();
    // The client has not yet read an earlier notice.
    ASSERT_TRUE(shm.trickle_up.send_msg("unread"));
    int pid = c.start_task("harness_status");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
    ASSERT_EQ(get(c.probe().ready), 1);

    int result = 1;
    ASSERT_TRUE(c.run(rtest::CMD_TRICKLE_UP, 0, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.read("trickle_up.xml"), "<variety>progress</variety>\n<p>7</p>\n");
    ASSERT_TRUE(c.run(rtest::CMD_UPLOAD, 0, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(c.exists("orvik_ufr_result.dat"));
    // Both notices wait for the busy channel and then go in one message.
    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(shm.trickle_up.get_msg(buf));
    EXPECT_STREQ(buf, "unread");
    std::string msg;
    ASSERT_TRUE(c.wait_msg(shm.trickle_up, msg));
    EXPECT_EQ(msg, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");

    // The client's upload result.
    ASSERT_TRUE(c.run(rtest::CMD_UPLOAD_STATUS, 0, &result));
    EXPECT_EQ(result, -161);
    testutil::write_file(c.file("orvik_ufs_result.dat"), "<status>0</status>\n");
    ASSERT_TRUE(c.send(shm.trickle_down, "<upload_file_status/>"));
    EXPECT_TRUE(wait_until([&] { return c.run(rtest::CMD_UPLOAD_STATUS, 0, &result) && !result; }));

    // Addresses go one at a time while display_info is free.
    ASSERT_TRUE(c.run(rtest::CMD_ADDRESSES));
    ASSERT_TRUE(c.wait_msg(shm.display_info, msg));
    EXPECT_EQ(msg, "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    ASSERT_TRUE(c.wait_msg(shm.display_info, msg));
    EXPECT_EQ(msg, "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");

    // Status messages: CPU time with the earlier runs' 12.5 s, the fraction
    // scaled into this task's share 0.2..0.6 of the job.
    ASSERT_TRUE(c.run(rtest::CMD_NETWORK));
    const std::regex status(
        "<current_cpu_time>1\\.[0-9]{6}e\\+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1\\.250000e\\+01</checkpoint_cpu_time>\n"
        "<want_network>1</want_network>\n"
        "<fraction_done>4\\.000000e-01</fraction_done>\n"
        "<bytes_sent>100\\.000000</bytes_sent>\n"
        "<bytes_received>200\\.000000</bytes_received>\n");
    EXPECT_TRUE(wait_until([&] {
        return c.wait_msg(shm.app_status, msg) && std::regex_match(msg, status);
    })) << msg;

    ASSERT_TRUE(c.run(rtest::CMD_NETWORK_POLL, 0, &result));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(c.send(shm.process_control_request, "<network_available/>"));
    EXPECT_TRUE(
        wait_until([&] { return c.run(rtest::CMD_NETWORK_POLL, 0, &result) && result == 1; }));

    c.post(rtest::CMD_FINISH, 0);
    EXPECT_EQ(rtest::wait_exit(pid), 0);
}

// A client that cuts the block's file while the task runs is taken for a
// lost client (recorded, or the task ends with 0 under act_on_control),
// never a SIGBUS: the pages past the new end can no longer be read.
TEST(TimerThreadTest, CutBlockFileIsALostClient) {
    struct Case {
        const char* name;
        const char* preset;
        long size;  // the file's new size
        bool ends;  // the runtime ends the task itself
    } cases[] = {
        {"emptied, harness options", "harness", 0, false},
        {"cut to its first half, status messages on", "harness_status", 4096, false},
        {"emptied, act_on_control", "init", 0, true},
    };
    rtest::SlotSetup alive;  // the client's process is there all along
    alive.client_pid = getpid();
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::unique_ptr<FakeClient>> clients;
    std::vector<int> pids;
    for (const Case& k : cases) {
        clients.emplace_back(new FakeClient(alive));
        pids.push_back(clients.back()->start_task(k.preset, rtest::TaskClock::kFast));
        ASSERT_GT(pids.back(), 0);
    }
    for (int i = 0; i < n; i++) {
        FakeClient& c = *clients[i];
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
        ASSERT_EQ(get(c.probe().ready), 1);
        ASSERT_EQ(truncate(c.file("orvik_mmap_file").c_str(), cases[i].size), 0);
    }
    for (int i = 0; i < n; i++) {
        const Case& k = cases[i];
        FakeClient& c = *clients[i];
        SCOPED_TRACE(k.name);
        if (k.ends) {
            EXPECT_EQ(rtest::wait_exit(pids[i]), 0);
        } else {
            EXPECT_TRUE(wait_until([&] {
                return get(c.probe().no_heartbeat) == 1 || rtest::process_ended(pids[i]);
            }));
            EXPECT_EQ(get(c.probe().no_heartbeat), 1);
            // The task goes on until the harness ends it.
            EXPECT_TRUE(c.main_loop_advances());
            c.post(rtest::CMD_FINISH, 0);
            EXPECT_EQ(rtest::wait_exit(pids[i]), 0);
        }
        std::string log = rtest::slot_log(c);
        EXPECT_EQ(occurrences(log, " Shared memory file cut short of the block - client lost\n"),
                  1u)
            << log;
        EXPECT_EQ(occurrences(log, " timer handler: client dead, exiting\n"), 1u) << log;
    }
}

// A "trickle_up.xml" the client has not taken is announced again until it
// is, whether it was left by an earlier run of the task (the notice of a
// trickle written in its last second never went out) or its notice went
// unanswered. It is delivered, never a block: once the client has taken
// it, the next trickle goes out as usual.
TEST(TimerThreadTest, PendingTrickleUpIsAnnouncedUntilTaken) {
    struct Case {
        const char* name;
        bool left_by_earlier_run;
    } cases[] = {{"left by an earlier run", true}, {"notice not acted on", false}};
    const std::string notice = "<have_new_trickle_up/>\n";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeClient c;
        SHARED_MEM& shm = *c.shm();
        const std::string pending = k.left_by_earlier_run
                                        ? "<variety>earlier</variety>\n<p>3</p>\n"
                                        : "<variety>progress</variety>\n<p>7</p>\n";
        if (k.left_by_earlier_run) testutil::write_file(c.file("trickle_up.xml"), pending);
        // The file is looked for every 10 seconds of the task's clock.
        int pid = c.start_task("harness", rtest::TaskClock::kFast);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
        ASSERT_EQ(get(c.probe().ready), 1);
        int result = 1;
        if (!k.left_by_earlier_run) {
            ASSERT_TRUE(c.run(rtest::CMD_TRICKLE_UP, 0, &result));
            EXPECT_EQ(result, 0);
        }
        // The client reads the notice but leaves the file where it is.
        std::string msg;
        ASSERT_TRUE(c.wait_msg(shm.trickle_up, msg));
        EXPECT_EQ(msg, notice);
        ASSERT_TRUE(c.wait_msg(shm.trickle_up, msg)) << "announced again";
        EXPECT_EQ(msg, notice);
        // Until it is taken the file is not overwritten.
        ASSERT_TRUE(c.run(rtest::CMD_TRICKLE_UP, 0, &result));
        EXPECT_EQ(result, -204);
        EXPECT_EQ(c.read("trickle_up.xml"), pending);

        ASSERT_EQ(unlink(c.file("trickle_up.xml").c_str()), 0);  // taken
        ASSERT_TRUE(c.run(rtest::CMD_TRICKLE_UP, 0, &result));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(c.read("trickle_up.xml"), "<variety>progress</variety>\n<p>7</p>\n");
        ASSERT_TRUE(c.wait_msg(shm.trickle_up, msg));
        EXPECT_EQ(msg, notice);

        c.post(rtest::CMD_FINISH, 0);
        EXPECT_EQ(rtest::wait_exit(pid), 0);
    }
}

}  // namespace

namespace {

// Fork mode: a monitor process relays the client's requests to the task
// by signals and ends with the task's own exit status.
TEST(ForkMonitorTest, RelaysRequestsAndEndsWithTheTask) {
    struct Case {
        const char* name;
        bool quit;  // else the task finishes with 3
        int exit_status;
        const char* finish_file;
    };
    const Case cases[] = {
        // The monitor reports the task's exit status, not the raw wait
        // status (768), whose low byte would make the exit a success.
        {"task finishes", false, 3, "3\n"},
        {"client quits", true, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        rtest::SlotSetup setup;
        setup.client_pid = getpid();
        FakeClient c(setup);
        int monitor = c.start_task("parallel");
        ASSERT_GT(monitor, 0);
        ASSERT_TRUE(wait_until([&] { return get(c.probe().ready) != 0; }));
        ASSERT_EQ(get(c.probe().ready), 1);
        int task = get(c.probe().pid);
        EXPECT_NE(task, monitor);
        MSG_CHANNEL& control = c.shm()->process_control_request;

        // A suspended task is stopped whole, main thread and all.
        ASSERT_TRUE(c.send(control, "<suspend/>"));
        EXPECT_TRUE(c.main_loop_held());
        ASSERT_TRUE(c.wait_taken(control));
        ASSERT_TRUE(c.send(control, "<resume/>"));
        EXPECT_TRUE(c.main_loop_advances());

        if (k.quit) {
            ASSERT_TRUE(c.wait_taken(control));
            ASSERT_TRUE(c.send(control, "<quit/>"));
        } else {
            c.post(rtest::CMD_FINISH, 3);
        }
        EXPECT_EQ(rtest::wait_exit(monitor), k.exit_status);
        EXPECT_TRUE(wait_until([&] { return rtest::process_ended(task); }));
        EXPECT_EQ(c.exists("orvik_finish_called"), k.finish_file != nullptr);
        if (k.finish_file) {
            EXPECT_EQ(c.read("orvik_finish_called"), k.finish_file);
        }
        EXPECT_FALSE(c.exists("orvik_lockfile"));
    }
}

}  // namespace
