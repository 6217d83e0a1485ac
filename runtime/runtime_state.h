// The runtime's process-wide state, shared by its source files and by its
// two threads: the main (worker) thread and the timer thread. It is one
// record, `orvik_runtime::rt`; what the task itself may name (`aid`,
// `orvik_status`) stays outside it. What both threads touch is atomic (or
// under `mutex`); the rest belongs to one, as its comment says.
#ifndef DRENNIK_RUNTIME_RUNTIME_STATE_H
#define DRENNIK_RUNTIME_RUNTIME_STATE_H

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "filesys.h"
#include "init_data.h"
#include "orvik_api.h"
#include "shmem.h"

// The init data read at start-up; handed out by copy only. Main thread
// only: the timer thread reads the copies published in the record.
extern APP_INIT_DATA aid;

namespace orvik_runtime {

struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

struct RUNTIME_STATE {
    // What the runtime tells the time by and waits on: the slot-lock wait,
    // the timer thread's ticks, the waits of a finish, of a suspension at
    // the end of a critical section and of the fork monitor. The host's
    // clock unless a test gives its own before start-up; never changed
    // while the timer thread runs.
    Clock* clock = &Clock::system();

    ORVIK_OPTIONS options{};
    std::atomic<bool> standalone{false};
    // The client's shared block: null in standalone mode; set before the
    // timer starts.
    APP_CLIENT_SHM* app_client_shm = nullptr;
    // With the block mapped from the client's file: that file, kept open so
    // that its size can be watched, and the size mapped; -1 and 0 otherwise.
    // Set before the timer starts, then used under `mutex` only.
    int app_client_shm_fd = -1;
    size_t app_client_shm_size = 0;
    // True once the block's file was found cut short; under `mutex`.
    bool client_block_lost = false;
    FILE_LOCK file_lock;  // main thread, then the thread that ends the process
    // In fork mode, the task forked before the monitor has taken the slot
    // lock; 0 when there is none. The monitor's main thread only.
    pid_t task_without_lock = 0;

    // Timer ticks (0.1 s) since start, and those while not suspended.
    std::atomic<int> interrupt_count{0};
    std::atomic<int> running_interrupt_count{0};
    std::atomic<int> heartbeat_giveup_count{0};
    // The tick of the next look for a trickle file the client has not
    // taken; the first comes with the first second, so a file left by an
    // earlier run is announced at start-up. Timer thread only.
    int next_trickle_check = 0;

    std::atomic<double> fraction_done{-1};  // -1: none reported yet
    std::atomic<double> initial_wu_cpu_time{0};
    std::atomic<double> last_wu_cpu_time{0};
    std::atomic<double> last_checkpoint_cpu_time{0};
    std::atomic<int> time_until_checkpoint{0};  // seconds
    std::atomic<int> app_min_checkpoint_period{0};
    std::atomic<bool> ready_to_checkpoint{false};
    std::atomic<int> in_critical_section{0};   // nesting depth; changed by the main thread only
    std::atomic<bool> suspend_request{false};  // a suspend deferred by a critical section

    std::atomic<bool> finishing{false};
    std::atomic<bool> orvik_disable_timer_thread{false};
    pthread_t worker_thread_handle{};
    pthread_t timer_thread_handle{};
    // Set by the one thread that ends the process.
    std::atomic<bool> exit_claimed{false};
    // Set once an exit has begun on any thread; ends the suspend hold.
    std::atomic<bool> worker_thread_exit_flag{false};
    std::atomic<int> worker_thread_exit_status{0};

    std::atomic<bool> handle_trickle_downs{false};
    std::atomic<bool> have_trickle_down{false};
    std::atomic<bool> have_new_trickle_up{false};
    std::atomic<bool> have_new_upload_file{false};
    std::atomic<bool> want_network{false};
    std::atomic<bool> have_network{false};
    std::atomic<double> bytes_sent{0};
    std::atomic<double> bytes_received{0};
    std::atomic<void (*)()> timer_callback{nullptr};
    // The scan of orvik_receive_trickle_down, kept between calls so that
    // each call hands out the next name. Main thread only.
    std::unique_ptr<DirScanner> trickle_down_scan;

    // The addresses to show; the text is written before its flag is raised
    // and read by the timer thread only while the flag is up.
    char web_graphics_url[256] = {};
    char remote_desktop_addr[256] = {};
    std::atomic<bool> send_web_graphics_url{false};
    std::atomic<bool> send_remote_desktop_addr{false};

    // The number of the last request recorded (orvik_request_sequence),
    // counted by the timer thread. With each it writes a byte into the
    // pipe whose other end the main thread polls while it waits for one.
    // The pipe is opened before the timer starts (-1 when it could not be)
    // and never closed.
    std::atomic<unsigned long> request_sequence{0};
    int request_wake_read = -1;
    int request_wake_write = -1;

    // Appended to by the timer thread, searched by the main thread: both
    // under `mutex`.
    std::vector<UPLOAD_FILE_STATUS> upload_file_status;

    // Serialises a control request against the end of a critical section,
    // and guards upload_file_status and the block's file. Taken through
    // RuntimeLock (runtime_lock.h) only.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

    // What the timer thread needs of the init data. The main thread may read
    // `aid` anew at any moment (orvik_parse_init_data_file), so the timer
    // thread never reads the record itself: these copies are published after
    // every read.
    std::atomic<int> aid_client_pid{0};
    std::atomic<double> aid_fraction_done_start{0};
    std::atomic<double> aid_fraction_done_end{1};
    // True once a whole init data file has been read into `aid`; from then on
    // a read that fails leaves `aid` as it is. Main thread only.
    bool have_whole_init_data = false;
    // True once the task was told that it runs without a client for want of
    // the file: every later read that finds no file (the task's own start-up
    // reads it again) has nothing new to say. Main thread only.
    bool standalone_note_written = false;
};

// The one record. The runtime ends the process through _exit, which runs no
// destructors, so the timer thread never finds it destroyed.
extern RUNTIME_STATE rt;

}  // namespace orvik_runtime

// The trickle-up message the client takes (and removes); one at a time.
constexpr char kTrickleUpFile[] = "trickle_up.xml";

// The longest checkpoint period taken from the init data, in seconds (a
// year: longer means never, and the countdown's int must hold it).
constexpr double kMaxCheckpointPeriod = 365 * 86400.0;

// --- Steps shared between the runtime's files ---

// The timer thread's body and the SIGALRM handler of the main thread.
void* timer_thread(void*);
void worker_signal_handler(int);
// Steps of a tick, also used by the fork monitor.
void handle_heartbeat_msg();
bool client_dead();
// True once the client has cut the block's file short of the block. From
// then on the block is private zero pages: reads find no messages, writes
// go nowhere, and nothing faults. Call before each tick's reads of the
// block; client_death() then reports it.
bool client_block_lost();
// What client_dead() finds, without a log line: the line's text after the
// prefix when the client is gone, else null.
const char* client_death();
void update_app_progress(double cpu, double checkpoint_cpu);
// Makes the calling thread the one that ends the process with `status`:
// records it and lets the main thread out of a suspend hold. When another
// thread has begun the exit already, waits for good for that one to end
// the process. A second call on the same thread does nothing.
void claim_exit(int status);
// The timer thread's way out: claims the exit (when it has not yet) and
// carries it out on this thread, never in a signal handler. A caller with
// last lines to write claims first: while the main thread is held it may
// keep the very locks those lines take (stdio, time zone).
[[noreturn]] void exit_from_timer_thread(int status);
// The pipe that wakes a main thread waiting for a request; 0, or -1 when it
// cannot be had (the wait is then a plain sleep). Before the timer starts.
int open_request_wake();
// Numbers a request just recorded in orvik_status and wakes the main
// thread waiting for one (orvik_wait_for_request). Timer thread.
void record_request();
// Handles one control-request message (under `mutex`).
void handle_control_msg(const char* msg);
// Reads the client's "orvik_ufs_" files into upload_file_status.
void handle_upload_file_status();
// The checkpoint countdown's start value: the larger of the task's minimum
// and the init data's period in whole seconds, 300 when that is 0.
int checkpoint_period_seconds();
// Starts the timer thread, the SIGALRM handler and the interval timer.
int start_timer_thread();
// The monitor of fork mode; never returns.
[[noreturn]] void parallel_master(int child_pid);

#endif  // DRENNIK_RUNTIME_RUNTIME_STATE_H
