// The client runtime's interface for a task program: start-up and exit,
// the client's requests, and the services through which a task reports to
// the client and exchanges files with it.
#ifndef DRENNIK_RUNTIME_ORVIK_API_H
#define DRENNIK_RUNTIME_ORVIK_API_H

#include <atomic>
#include <string>

#include "init_data.h"

// The switches a task starts the runtime with; each field is a yes/no.
struct ORVIK_OPTIONS {
    int main_program;         // not read by the runtime; callers set 0
    int owns_slot;            // take the slot lock, release it at exit, write the finish file
    int watch_heartbeat;      // read heartbeats and watch for the client's death
    int handle_control;       // read the control-request channel
    int report_status;        // the timer thread sends a status message every second
    int act_on_control;       // the runtime itself suspends, resumes, quits and aborts
    int fork_monitor;         // a parent process relays control, a child runs the task
    int control_descendants;  // suspend, resume and kill descendants with the task
};

// What the client currently asks of the task. The global orvik_status is
// written by the timer thread and read by the main thread at any moment;
// the fields are atomic so that every read sees a whole value some writer
// stored. Copies (orvik_get_status, orvik_parse_graphics_status) are plain
// snapshots.
struct ORVIK_STATUS {
    std::atomic<int> no_heartbeat{0};     // the client died or stopped sending heartbeats
    std::atomic<int> suspended{0};        // the client wants the task paused
    std::atomic<int> quit_request{0};     // stop now, resume later
    std::atomic<int> reread_app_info{0};  // read the init data again; the reader clears it
    std::atomic<int> abort_request{0};    // end the task for good
    std::atomic<double> wss{0};           // working-set size, bytes, as the client reports it
    std::atomic<double> max_wss{0};
    std::atomic<int> network_suspended{0};  // the task should not use the network

    ORVIK_STATUS() = default;
    ORVIK_STATUS(const ORVIK_STATUS& s) { *this = s; }
    ORVIK_STATUS& operator=(const ORVIK_STATUS& s);
};

extern ORVIK_STATUS orvik_status;

// --- Start-up and exit ---

// Starts the runtime: the slot lock, the init data, the shared block (or
// standalone mode: no "init_data.xml" or no block), the timer thread and,
// when the runtime acts on control requests itself, the 0.1-second interval
// timer. An "init_data.xml" that is there but does not read ends the
// process with a temporary exit.
// 0 on success. Call once, on the main thread, before any other call.
int orvik_init_options(ORVIK_OPTIONS* opt);
// Everything of orvik_init_options but the thread and the timer.
int orvik_init_options_general(ORVIK_OPTIONS& opt);
// Presets for tasks that let the runtime act on requests itself.
int orvik_init();
int orvik_init_parallel();
// (Re)reads "init_data.xml" into the runtime's record. 0, -108 (no file)
// or the parser's error.
int orvik_parse_init_data_file();
int orvik_is_standalone();

// The ends of a task. None of them returns, except orvik_temporary_exit
// when its file cannot be written: -108 (cannot be created), -105 (a write
// failed, as on a full disk) or -109 (cannot be renamed into place). The
// files "orvik_finish_called" and "orvik_temporary_exit" are written whole
// or not at all (a temporary ".tmp" sibling renamed over them); a failure is
// logged ("Can't write NAME (CODE): CAUSE"), and a finish goes on without
// its file.
[[noreturn]] void orvik_finish(int status);
[[noreturn]] void orvik_finish_message(int status, const char* msg, bool is_notice);
int orvik_temporary_exit(int delay, const char* reason, bool is_notice);
// The one exit routine the others end in; never called from a signal
// handler. The first thread to call it ends the process; any other that
// calls it meanwhile waits for that.
[[noreturn]] void orvik_exit(int status);

// "HH:MM:SS (pid):" into buf, NUL-terminated within size; returns buf.
const char* orvik_msg_prefix(char* buf, int size);

// --- The client's requests ---

int orvik_get_status(ORVIK_STATUS* s);

// The requests the main thread acts on at once: a suspend, resume, quit or
// abort message, or the client found gone (no_heartbeat). The timer thread
// numbers each as it records it in orvik_status, from 1 on; 0 before the
// first. Any thread.
unsigned long orvik_request_sequence();
// Waits until a request numbered above `seen` has been recorded, or for
// `seconds` of the host's steady clock (also where the runtime tells the
// time by a clock of its own), and returns the number of the last request
// recorded: above `seen` when one came, also before the call, which then
// does not wait. A caller takes the number before it looks at orvik_status,
// so that a request recorded while it was busy is not missed. Main thread.
unsigned long orvik_wait_for_request(double seconds, unsigned long seen);

// Copy the runtime's init data record into the caller's. Both return 0.
// Main thread only: the record is re-read there when the preferences change.
int orvik_get_init_data(APP_INIT_DATA& a);
int orvik_get_init_data_p(APP_INIT_DATA* a);

// --- Services ---

// A status message on the app_status channel: 0 when sent (or standalone),
// -103 when the channel is still full (the message is dropped).
int orvik_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int orvik_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// True once the checkpoint countdown has run out; it then opens a critical
// section that orvik_checkpoint_completed closes.
bool orvik_time_to_checkpoint();
int orvik_checkpoint_completed();
int orvik_begin_critical_section();
int orvik_end_critical_section();
int orvik_set_min_checkpoint_period(int seconds);

int orvik_fraction_done(double fraction);
double orvik_get_fraction_done();
// Elapsed time in seconds while not suspended, counted in timer ticks.
double orvik_elapsed_time();
int orvik_wu_cpu_time(double& cpu);
// User plus system time of the process, seconds.
double orvik_worker_thread_cpu_time();

int orvik_need_network();
int orvik_network_poll();
int orvik_network_done();
int orvik_network_usage(double sent, double received);
int orvik_register_timer_callback(void (*fn)());

// Writes "trickle_up.xml" for the client to take. 0, -108, -103, or -204
// while the client has not yet taken the previous one (nothing written).
int orvik_send_trickle_up(const char* variety, const char* text);
// True while the trickle-up message last written has not been taken by the
// client ("trickle_up.xml" is still in the slot): until then no other can
// be sent. Without a client nobody takes it. Any thread.
bool orvik_trickle_up_pending();
// Takes back the trickle-up message the client has not taken, so that its
// sender may keep it for a later run: 0 when it was withdrawn, -161 when
// there was none (the client had taken it). Main thread.
int orvik_withdraw_trickle_up();
// Asks the client to upload the file. 0, -108 or the name resolver's error.
int orvik_upload_file(std::string& name);
// The client's result for an upload, or -161 when none has come.
int orvik_upload_status(std::string& name);
// The next trickle-down file name in buf (at most len characters).
bool orvik_receive_trickle_down(char* buf, int len);

// Addresses for the client to show; sent by the timer thread. Nothing in
// standalone mode.
void orvik_web_graphics_url(const char* url);
void orvik_remote_desktop_addr(const char* addr);

// "graphics_status.xml" for a graphics program, and reading it back.
int orvik_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
int orvik_parse_graphics_status(double& update_time, double& cpu_time, double& elapsed_time,
                                double& fraction_done, ORVIK_STATUS& status);

// A memory-mapped file "orvik_<prog_name>_<slot>" shared with a graphics
// program: created by the task, attached by the graphics program.
void* orvik_graphics_make_shmem(const char* prog_name, int size);
void* orvik_graphics_get_shmem(const char* prog_name);

#endif  // DRENNIK_RUNTIME_ORVIK_API_H
