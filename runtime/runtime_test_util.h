// Test fixtures of the runtime: a fake client that prepares a slot and
// plays the client's side of the shared block, and a fake task that runs
// the runtime in a child process and reports what it sees through a small
// shared page.
#ifndef DRENNIK_RUNTIME_RUNTIME_TEST_UTIL_H
#define DRENNIK_RUNTIME_RUNTIME_TEST_UTIL_H

#include <string>

#include "shmem.h"
#include "testutil.h"

namespace rtest {

// What the client puts into the slot.
struct SlotSetup {
    bool init_data = true;  // write "init_data.xml"
    int client_pid = 0;
    double checkpoint_period = 0;
    double wu_cpu_time = 0;
    double fraction_done_start = 0;
    double fraction_done_end = 1;
    long mmap_size = APP_CLIENT_SHM_SIZE;  // size of "orvik_mmap_file"; 0: none
};

// Shared between a test and its fake task through the file "probe" in the
// slot. Access the fields with get() and set() only: two processes use it.
struct Probe {
    int ready;            // 1 once orvik_init_options returned 0, else its error
    int main_loops;       // bumped by every pass of the task's main loop
    int pid;              // the task's process id
    int standalone;       // orvik_is_standalone() after start-up
    int watch_heartbeat;  // the option in effect after start-up
    int suspended;        // orvik_status as the main loop last saw it
    int quit_request;
    int abort_request;
    int no_heartbeat;
    int reread_app_info;
    int ticks;            // interrupt_count at the timer callback's last call
    int first_dead_tick;  // interrupt_count when the callback first saw no_heartbeat
    int command;          // a Command for the task; the task clears it
    int arg;              // its argument
    int done;             // bumped when a command has been carried out
    int result;           // the command's result
    // The task's clock (a fake one only): the milliseconds slept on it so
    // far; a step the test asks for, in milliseconds, cleared when taken;
    // and the count of steps carried out.
    int clock_slept_ms;
    int clock_step_ms;
    int clock_steps;
};

int get(const int& field);
void set(int& field, int value);

// Commands the fake task carries out on its main thread.
enum Command {
    CMD_NONE,
    CMD_FINISH,         // orvik_finish(arg)
    CMD_BEGIN_CS,       // orvik_begin_critical_section()
    CMD_END_CS,         // orvik_end_critical_section()
    CMD_TRICKLE_UP,     // result = orvik_send_trickle_up("progress", "<p>7</p>\n")
    CMD_UPLOAD,         // result = orvik_upload_file("result.dat")
    CMD_UPLOAD_STATUS,  // result = orvik_upload_status("result.dat")
    CMD_ADDRESSES,      // the web graphics url and the remote desktop address
    CMD_NETWORK,        // need network, fraction 0.5, usage 100/200 bytes
    CMD_NETWORK_POLL,   // result = orvik_network_poll()
    CMD_SPAWN_CHILD,    // result = the pid of a new child process that sleeps until signalled
    // From now on the main loop only takes time stamps and holds standard
    // error as if writing to it, for good: the C library's stdio lock is
    // held most of the time, as in a task that logs a lot. The loop still
    // bumps main_loops; the command never completes.
    CMD_BUSY_IN_CLIB,
    CMD_REQUEST_SEQUENCE,  // result = orvik_request_sequence()
    // result = orvik_wait_for_request(120, arg): the number of the last
    // request, once one newer than `arg` is recorded (or after two minutes)
    CMD_WAIT_FOR_REQUEST,
};

// What the fake task's runtime tells the time by and waits on.
enum class TaskClock {
    kHost,  // the host's clock: every wait is real
    // A fake clock on which every wait returns at once, as if its time had
    // passed: for a task that ends in start-up, before its timer thread
    // runs (that thread would tick without pause).
    kInstant,
    // A fake clock the task itself moves on by 0.1 s every 10 ms of real
    // time: the timer thread ticks ten times as fast, and every other wait
    // on the clock is as much shorter.
    kFast,
    // A fake clock that only the test moves (FakeClient::step_clock): the
    // timer thread makes one tick for each step of 0.1 s.
    kStepped,
};
// The fake clocks are not for fork mode ("parallel"): the task forked
// there has no one to move its clock.

// A slot directory prepared as the client prepares it, with the shared
// block (when there is one) mapped into the test process as well.
class FakeClient {
  public:
    explicit FakeClient(const SlotSetup& setup = SlotSetup());
    ~FakeClient();
    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;

    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // The block; null when the slot has none of full size.
    SHARED_MEM* shm() const { return shm_; }
    Probe& probe() const { return *probe_; }

    // Sends on a client-to-task channel; false while the last one waits.
    bool send(MSG_CHANNEL& ch, const std::string& text);
    // Waits (generously) for a message on a task-to-client channel.
    bool wait_msg(MSG_CHANNEL& ch, std::string& text, double seconds = 60);
    // Waits until the task has read what was last sent on `ch`.
    bool wait_taken(MSG_CHANNEL& ch, double seconds = 60);

    // Starts the fake task in this slot with the given start-up preset
    // ("harness", "harness_status", "init", "init_descendants" = "init" with
    // control_descendants, "parallel"); -1 on failure. A
    // task still running when the client goes away (a test that failed
    // half-way) is killed.
    int start_task(const std::string& preset, TaskClock clock = TaskClock::kHost);
    // Seconds slept so far on the task's fake clock, to the millisecond.
    double clock_slept() const;
    // Moves the task's stepped clock on by `seconds` and, when a thread was
    // sleeping on it (the timer thread, between ticks), waits until one
    // sleeps again: a step of 0.1 s is one whole tick. False when the task
    // ended or did not answer in time.
    bool step_clock(double seconds);
    // Hands the task a command and waits until it has been carried out;
    // false when that does not happen in time. Returns the result in
    // *result when given.
    bool run(Command cmd, int arg = 0, int* result = nullptr);
    // Hands over a command without waiting (for one that ends the task or
    // blocks its main thread).
    void post(Command cmd, int arg = 0);
    // True once the task's main loop has made `n` more passes than now.
    bool main_loop_advances(int n = 5, double seconds = 60);
    // True once the main loop has stood still for half a second.
    bool main_loop_held(double seconds = 60);

  private:
    testutil::TempDir dir_;
    SHARED_MEM* shm_ = nullptr;
    size_t shm_size_ = 0;
    Probe* probe_ = nullptr;
    int task_pid_ = -1;
};

// The slot's stderr.txt, where the task's diagnostics send standard error.
std::string slot_log(const FakeClient& c);

// Waits (generously) for a child to end and returns its status as
// testutil::wait_child does; a child still running after `seconds` is
// killed and -2 returned, so a hung task fails its test instead of
// hanging it.
int wait_exit(int pid, double seconds = 120);

// True when a process with this id has ended (gone, or a zombie).
bool process_ended(int pid);
// True when the process is stopped by a signal.
bool process_stopped(int pid);

}  // namespace rtest

#endif  // DRENNIK_RUNTIME_RUNTIME_TEST_UTIL_H
