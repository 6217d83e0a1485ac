// The driver: drennik's start-up, its once-a-second supervision of the VM,
// its exits, and its file exchange with the guest through "shared".
//
// Everything runs on the main thread over one DRIVER_STATE. All the driver
// asks of the client runtime (the client's requests, the ends of the job,
// reports, trickles, uploads, addresses) goes through its DRIVER_RUNTIME, and
// it tells time and waits by its Clock, so that one pass of the loop can be
// run in a test against a controller double, a runtime double and a clock of
// the test's own; the program uses client_runtime() and Clock::system(). The
// exit functions below return DRIVER_EXITED, which with the real runtime is
// never seen (the runtime ends the process first).
#ifndef DRENNIK_HARNESS_DRENNIK_H
#define DRENNIK_HARNESS_DRENNIK_H

#include <cstddef>
#include <string>

struct stat;

#include "clock.h"
#include "command_line.h"
#include "drennik_runtime.h"
#include "init_data.h"
#include "vbox_common.h"
#include "vboxcheckpoint.h"

// drennik's own version, logged at start. The build gives the project's one
// version (project() in the top CMakeLists.txt), so that the start line and
// every program's --version agree.
#if !defined(DRENNIK_BUILD_VERSION_MAJOR) || !defined(DRENNIK_BUILD_VERSION_MINOR) || \
    !defined(DRENNIK_BUILD_VERSION_PATCH)
#error "DRENNIK_BUILD_VERSION_* come from the build (samples/drennik/CMakeLists.txt)"
#endif
constexpr int DRENNIK_VERSION_MAJOR = DRENNIK_BUILD_VERSION_MAJOR;
constexpr int DRENNIK_VERSION_MINOR = DRENNIK_BUILD_VERSION_MINOR;
constexpr int DRENNIK_VERSION_RELEASE = DRENNIK_BUILD_VERSION_PATCH;

// What a step of the driver tells its caller.
enum DRIVER_RESULT {
    DRIVER_CONTINUE = 0,   // go on with the next step or pass
    DRIVER_EXITED = 1,     // an exit function was called (the job has ended)
    // The checkpoint shows the job already ran past its duration: main
    // returns 197.
    DRIVER_JOB_TOO_LONG = 2
};

// Delay of every temporary exit whose delay is not fixed.
constexpr int DRIVER_DEFAULT_DELAY = 86400;

// The driver's state: what main owns and the loop's variables. All times
// in seconds.
struct DRIVER_STATE {
    VBOX_VM* vm = nullptr;  // the controller, never released
    // What the driver asks of the client runtime; outlives the state.
    DRIVER_RUNTIME* runtime = nullptr;
    // The driver's time, and what it waits by.
    Clock* clock = &Clock::system();
    APP_INIT_DATA aid;           // main's copy of the init data
    VBOX_CHECKPOINT checkpoint;  // the harness's checkpoint record
    DRENNIK_OPTIONS cmdline;

    double elapsed_time = 0;       // run time of the job; stands still while suspended
    double starting_cpu_time = 0;  // CPU time of earlier runs
    double cpu_time = 0;           // VM process CPU time + starting_cpu_time
    double last_checkpoint_cpu_time = 0;
    double last_checkpoint_elapsed_time = 0;
    double checkpoint_interval = 0;  // set from the preferences in the first pass
    double checkpoint_offset = 0;    // delays the first checkpoint of a run only
    double fraction_done = 0;
    double trickle_period = 0;  // elapsed-time trickle-up period, 0 = none
    int temporary_exit_delay = DRIVER_DEFAULT_DELAY;
    unsigned long exit_code = 0;
    bool is_notice = false;
    std::string message;
    double last_status_report_time = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    // The VM's pid and the byte counts are still to reach the client.
    bool network_report_pending = false;
    int network_stats_countdown = 600;
    long loop_count = 1;
};

// --- Start-up ---

// The random offset of the first checkpoint, 0..599, seeded from the time
// and the modification time of "vm_image.vdi"; logged.
int driver_checkpoint_offset();
// Everything from the version line to the entry into the loop, the
// controller in st.vm not yet initialised. DRIVER_CONTINUE when the VM is
// online and the loop is to start; DRIVER_EXITED after a start-up exit;
// DRIVER_JOB_TOO_LONG from the job-duration guard.
int driver_startup(DRIVER_STATE& st, int argc, const char* const* argv);
// The exits for a failed run(), by the table of its results.
int driver_run_failed(DRIVER_STATE& st, int result);
// Names the VM and its files and sets its CPUs and memory, from the init
// data, the command line and whether the run is standalone, as the
// start-up does after reading the job (the job checker plans with it too).
void driver_name_vm_and_files(VBOX_VM& vm, const APP_INIT_DATA& aid, const DRENNIK_OPTIONS& cmdline,
                              bool standalone);

// --- The loop ---

// One pass: DRIVER_CONTINUE, or DRIVER_EXITED when the job ended in it.
int driver_pass(DRIVER_STATE& st);
// The periodic checkpoint of a running pass.
int driver_checkpoint(DRIVER_STATE& st);
// The network counters and their report. status_sent: this pass has sent
// a status message, which carried counts that were pending (they are not
// offered twice in one pass).
void driver_network_statistics(DRIVER_STATE& st, bool status_sent = false);
// Applies the re-read preferences: throttles and checkpoint interval.
void driver_apply_preferences(DRIVER_STATE& st);
// Passes until the job ends; returns DRIVER_EXITED.
int driver_loop(DRIVER_STATE& st);

// --- Exits and the two recurring sequences ---

int driver_finish(DRIVER_STATE& st, int status);
int driver_finish_message(DRIVER_STATE& st, int status, const std::string& message, bool is_notice);
// reason nullptr: no reason.
int driver_temporary_exit(DRIVER_STATE& st, int delay, const char* reason, bool is_notice);
// Snapshot, checkpoint file and the runtime told; 0, the snapshot's code or
// the checkpoint file's.
int driver_checkpoint_now(DRIVER_STATE& st);
// After a snapshot: writes the checkpoint file, then logs "Checkpoint
// completed." (when automatic checkpoints are on) and tells the runtime. A
// file that cannot be written is logged and not reported; returns 0 or the
// write's code.
int driver_record_checkpoint(DRIVER_STATE& st);
// Logs the line, powers the VM off and exits for a later restart.
int driver_unmanageable(DRIVER_STATE& st, const char* error_line);

// --- A lost client ---

// Installs driver_cancel_command as the command runner's cancel check
// (vbm_cancel_check), asking `runtime` whether the client is gone; nullptr
// removes it.
void driver_install_cancel_check(DRIVER_RUNTIME* runtime);
// The program's cancel check: true once, for the command that runs when the
// main thread first finds the client gone (no heartbeat), which is then
// logged; false before, after, without a runtime installed, and from the
// moment the driver is leaving. Main thread.
bool driver_cancel_command();
// The driver is on its way out: commands from now on run to their own ends.
void driver_leaving();
// Both marks cleared (tests).
void driver_reset_lost_client();
// The start-up's exit when the client was lost while the VM was being
// brought up (a command of run() failed with the client gone): powers off a
// VM that came up, then the loop's exit for a lost client (temporary, the
// default delay, no reason).
int driver_client_lost_at_startup(DRIVER_STATE& st);

// --- Guest exchange ---

// Whether a name from the job may be used below "shared" (or, for
// copy_to_shared, in the slot): not empty, not absolute, no ".." component.
// A refused name is logged once per name, with `what` saying which file it
// was meant for.
bool exchange_name_ok(const std::string& name, const char* what);
// The same test, silent: what the job checker asks.
bool exchange_name_allowed(const std::string& name);
// True when "shared/" + name exists as a regular file (not a link) and the
// name is allowed.
bool shared_file_exists(const std::string& name, const char* what);

// The size and modification time (nanoseconds since the epoch) of
// "shared/" + name, looked up as shared_file_exists does; false when that
// finds no regular file.
bool shared_file_status(const std::string& name, const char* what, long long& size,
                        long long& mtime_ns);

// The guest writes its files with no care for the moment the harness looks.
// A file is taken as written once its modification time is
// DRIVER_SETTLE_SECONDS in the past by the driver's clock, or once a look at
// least DRIVER_SETTLE_RECHECK_SECONDS earlier (about a pass ago) found the
// same size and time; one that keeps changing, or whose time lies in the
// future, is taken as it is DRIVER_SETTLE_LIMIT_SECONDS after it was first
// seen.
constexpr double DRIVER_SETTLE_SECONDS = 1;
constexpr double DRIVER_SETTLE_RECHECK_SECONDS = 0.5;
constexpr double DRIVER_SETTLE_LIMIT_SECONDS = 3;
// True while "shared/" + name is there as a regular file that may still be
// being written: the caller looks again later. False once it is taken as
// written (it is then watched afresh), and when it is absent or refused.
// Called right after completion_file_exists or temporary_exit_file_exists
// found that file, with no other look below "shared" between, it uses the
// look that check made.
bool shared_file_unsettled(const std::string& name, const char* what, Clock& clock);
// The same on a look the caller has made: `st` the file's lstat, nullptr
// when absent or refused.
bool shared_file_unsettled_as(const std::string& name, const char* what, const struct stat* st,
                              Clock& clock);
// The file is gone: one written there later is watched afresh.
void shared_file_forget(const std::string& name, const char* what);
// Forgets every file watched (tests).
void driver_reset_settle_watch();
// "shared" is held open from its first look on, and compared with the
// slot's "shared" now and then (drennik_shared_dir.h). Closes it, so that
// the next look opens "shared" of the working directory (tests, which
// change it).
void driver_reset_shared();

// Copies the file `name` of the slot to "shared/" + name, creating the
// target without following a link and never replacing an entry that is
// there (a regular file, a link or anything else). 0 when copied, 1 when
// the target was present, else an error code (a refused name, a missing
// directory, a failed read or write; a cut copy is removed).
int copy_to_shared_file(const std::string& name);

// Limits on what is read of the files the guest writes. No honest job comes
// near them; above them a file is refused (logged once per name) and, when
// it is a trigger, deleted, so that the guest cannot make a supervision pass
// long or the harness's memory and log large.
constexpr long DRIVER_MAX_TRIGGER_BYTES = 4096;        // completion, temporary exit
constexpr size_t DRIVER_MAX_MESSAGE_BYTES = 1024;      // their message, cut beyond
constexpr long DRIVER_MAX_TRICKLE_BYTES = 256 * 1024;  // one trickle body

// The last number in the last 32 bytes of the progress file, clamped to
// 0..1 (a value that is no number counts as 0); `frac` is left as it was
// when the file is absent or refused.
void read_fraction_done(double& frac, VBOX_VM& vm);
// True when the trigger is there as a regular file of at most
// DRIVER_MAX_TRIGGER_BYTES; a larger one is refused and deleted.
bool completion_file_exists(VBOX_VM& vm);
// The two read_*_info read at most DRIVER_MAX_TRIGGER_BYTES of the file (it
// may have grown since the check) and cut the message to
// DRIVER_MAX_MESSAGE_BYTES, which is logged; the message's trailing line
// ends are dropped.
void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_VM& vm);
bool temporary_exit_file_exists(VBOX_VM& vm);
// shared_file_unsettled for the two triggers.
bool completion_file_unsettled(VBOX_VM& vm, Clock& clock);
bool temporary_exit_file_unsettled(VBOX_VM& vm, Clock& clock);
void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message, VBOX_VM& vm);
int delete_temporary_exit_trigger_file(VBOX_VM& vm);
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);
void report_web_graphics_url(DRIVER_RUNTIME& runtime, VBOX_VM& vm);
void report_remote_desktop_info(DRIVER_RUNTIME& runtime, VBOX_VM& vm);
// Sends each trickle trigger of at most DRIVER_MAX_TRICKLE_BYTES and deletes
// it; a larger one is refused and deleted unsent. One still being written
// (shared_file_unsettled by `clock`) waits for a later look, as does an
// intermediate upload file not yet reported; clock nullptr: the VM is off,
// so what is there is final. A trigger that finds the
// previous trickle not yet taken by the client is kept for a later pass
// (logged once); without a client, which never takes one, it is deleted.
void check_trickle_triggers(DRIVER_RUNTIME& runtime, VBOX_VM& vm, Clock* clock);
void check_intermediate_uploads(DRIVER_RUNTIME& runtime, VBOX_VM& vm, Clock& clock);

// The pieces of check_trickle_triggers, for the end of the job. The text of
// the trickle trigger `name`: 1 when read; 0 when there is none (or it is
// refused; one too large is deleted); -1 when it could not be read (logged).
// "Reporting a trickle." is logged unless the trigger is already waiting.
int read_trickle_trigger(const std::string& name, std::string& text);
// Marks the trigger as waiting for the client to take the previous
// trickle; true when it was not yet.
bool keep_trickle_trigger(const std::string& name);
// The trigger has been acted on: deleted, and no longer waiting.
void drop_trickle_trigger(const std::string& name);

// How long the end of a job gives the guest's trickles to reach the client,
// in seconds of the driver's clock.
constexpr int DRIVER_TRICKLE_WAIT_SECONDS = 10;
// Just before the finish or temporary exit of a job that the guest ended
// (its completion or temporary-exit trigger, its power-off, the job's
// duration reached): the progress file and the trickle triggers are read
// once more, the progress is reported, and the trickles are handed to the
// runtime one at a time as the client takes them, for at most
// DRIVER_TRICKLE_WAIT_SECONDS ("NOTE: Waiting up to ..."). A trickle the
// client has not taken by then is logged and its trigger stays in "shared"
// (one the runtime holds is taken back), so that a later run sends it.
// Without a client: one hand-over as in the loop, and no wait.
void driver_last_exchange(DRIVER_STATE& st);
void check_trickle_period(DRIVER_RUNTIME& runtime, double& elapsed_time, double& trickle_period);

#endif  // DRENNIK_HARNESS_DRENNIK_H
