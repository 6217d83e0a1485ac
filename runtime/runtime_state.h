// The runtime's process-wide state, shared by its source files and by its
// two threads: the main (worker) thread and the timer thread. What both
// threads touch is atomic (or under `mutex`); the rest belongs to one.
#ifndef DRENNIK_RUNTIME_RUNTIME_STATE_H
#define DRENNIK_RUNTIME_RUNTIME_STATE_H

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "filesys.h"
#include "init_data.h"
#include "orvik_api.h"
#include "shmem.h"

// The init data read at start-up; handed out by copy only.
extern APP_INIT_DATA aid;

extern ORVIK_OPTIONS options;
extern std::atomic<bool> standalone;
extern APP_CLIENT_SHM* app_client_shm;  // null in standalone mode; set before the timer starts
// With the block mapped from the client's file: that file, kept open so
// that its size can be watched, and the size mapped; -1 and 0 otherwise.
// Set before the timer starts, then used by the timer thread (or the fork
// monitor) only.
extern int app_client_shm_fd;
extern size_t app_client_shm_size;
extern FILE_LOCK file_lock;

// Timer ticks (0.1 s) since start, and those while not suspended.
extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;

extern std::atomic<double> fraction_done;  // -1: none reported yet
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<int> time_until_checkpoint;  // seconds
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;  // nesting depth
extern std::atomic<bool> suspend_request;     // a suspend deferred by a critical section

extern std::atomic<bool> finishing;
extern std::atomic<bool> orvik_disable_timer_thread;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
// Set once an exit has begun on any thread; ends the suspend hold.
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;

extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<void (*)()> timer_callback;

// The trickle-up message the client takes (and removes); one at a time.
constexpr char kTrickleUpFile[] = "trickle_up.xml";

// The addresses to show; the text is written before its flag is raised
// and read by the timer thread only while the flag is up.
extern char web_graphics_url[256];
extern char remote_desktop_addr[256];
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;

struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};
// Appended to by the timer thread, searched by the main thread: both under
// `mutex`.
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// Serialises a control request against the end of a critical section, and
// guards upload_file_status.
extern pthread_mutex_t mutex;

// What the timer thread needs of the init data. The main thread may read
// `aid` anew at any moment (orvik_parse_init_data_file), so the timer
// thread never reads the record itself: these copies are published after
// every read.
extern std::atomic<int> aid_client_pid;
extern std::atomic<double> aid_fraction_done_start;
extern std::atomic<double> aid_fraction_done_end;
// True once a whole init data file has been read into `aid`; from then on
// a read that fails leaves `aid` as it is. Main thread only.
extern bool have_whole_init_data;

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
