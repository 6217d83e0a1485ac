// A task's log read as runs and events: what happened when, and how each
// run ended. Built from the text of a stderr.txt alone; the slot's end files
// and VM log copy, where there are any, are added by the reader.
#ifndef DRENNIK_TRIAGE_TASK_LOG_H
#define DRENNIK_TRIAGE_TASK_LOG_H

#include <string>
#include <vector>

#include "exit_causes.h"

namespace triage {

enum EVENT_KIND {
    EVENT_START = 0,   // drennik's start line (or the run's first line)
    EVENT_VM_STARTED,  // the VM process is up
    EVENT_ONLINE,      // the VM runs
    EVENT_SUSPEND,     // the VM was paused
    EVENT_RESUME,      // ... and runs again
    EVENT_CHECKPOINT,  // a checkpoint completed
    EVENT_RESTORE,     // the VM was restored from its snapshot
    EVENT_STOP,        // the VM is being stopped, saved or powered off
    EVENT_OFFLINE,     // the VM is no longer running
    EVENT_CLIENT_LOST, // the client ended or stopped answering
    EVENT_ERROR,       // an "ERROR: " line, or a failed command's "Error in ..."
    EVENT_EXIT,        // the run's end (finish, temporary exit, crash)
    EVENT_KIND_COUNT
};

const char* event_kind_name(EVENT_KIND kind);

struct EVENT {
    EVENT_KIND kind;
    double time;       // seconds, on the run's clock (see RUN); < 0 when unknown
    size_t line;       // 1-based line number in the file
    std::string text;  // the log line's message
};

struct RUN_END {
    END_KIND kind = END_NONE;
    int status = 0;      // final status, 193 or 197
    int delay = 0;       // temporary exit
    std::string reason;  // temporary exit; empty for none
    bool notice = false;
    std::string signal;  // crash: the signal's line
    bool assumed = false;  // taken from the run's look, not from an end line
};

struct RUN {
    int pid = 0;
    std::string version;  // "7.7.26169", empty without a start line
    bool has_start_line = false;
    // Times count seconds from 1970-01-01 on the host's local clock as the
    // prefixes give it; the date of a runtime line, which has none, is that
    // of the harness line before it.
    double first_time = -1, last_time = -1;
    size_t first_line = 0, last_line = 0;
    std::vector<EVENT> events;
    std::vector<std::string> texts;  // every line's message outside the dumped logs
    std::string vm_log;              // the dumped "VM Execution Log" sections
    int vm_exit_code = 0;            // "VM Exit Code: N", 0 when none
    RUN_END end;
    const EXIT_CAUSE* cause = nullptr;
    std::vector<LOGGED_FAILURE> failures;  // classes found, in table order

    bool has_line(const char* text) const;
};

struct TASK {
    std::string name;   // the path it was read from
    std::vector<RUN> runs;
    bool cut_at_start = false;  // only the tail of a large file was read
    // The slot's end files, when the task was read from a slot directory.
    bool has_finish_file = false, has_temporary_exit_file = false;
    std::string finish_file, temporary_exit_file;
    std::string slot_vm_log;  // the slot's VBox.log tail, empty when none

    // The task's end: the last run's.
    const RUN* last_run() const { return runs.empty() ? nullptr : &runs.back(); }
};

// Splits `text` into runs and events. Lines longer than a bound are cut.
TASK read_task_log(const std::string& name, const std::string& text);

// Fills every run's end, cause and failure classes; the end files of a
// slot decide a last run whose log shows no end.
void diagnose_task(TASK& task);

}  // namespace triage

#endif  // DRENNIK_TRIAGE_TASK_LOG_H
