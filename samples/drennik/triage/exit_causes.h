// How a task can end and what each end means, as data: the statuses and
// temporary-exit reasons of the administrators' table of exits, each with
// the log line that tells it from its look-alikes and the advice that goes
// with it; and the failures the VM log can report, with what the volunteer
// or the project can do about them.
#ifndef DRENNIK_TRIAGE_EXIT_CAUSES_H
#define DRENNIK_TRIAGE_EXIT_CAUSES_H

#include <climits>
#include <string>
#include <vector>

#include "vbox_failure_markers.h"

namespace triage {

enum END_KIND {
    END_FINAL = 0,   // orvik_finish: the job is over
    END_TEMPORARY,   // orvik_temporary_exit: to be started again
    END_CRASH,       // a fatal signal in drennik: status 193, no file
    END_RETURNED,    // the job-duration guard: status 197, no file
    END_NONE         // the log shows no end: cut, or drennik was killed
};

// Worst first: this is the order of the many-task table.
enum SEVERITY {
    SEVERITY_FAILURE = 0,  // the job is lost
    SEVERITY_UNKNOWN,      // no end to be read
    SEVERITY_POSTPONED,    // it goes on later
    SEVERITY_SUCCESS
};

constexpr int kAnyStatus = INT_MIN;

struct EXIT_CAUSE {
    const char* key;       // stable name, used in --json and the table
    END_KIND kind;
    int status;            // END_FINAL/CRASH/RETURNED: the status, or kAnyStatus
    const char* reason;    // END_TEMPORARY: the exact reason ("" none); nullptr any
    std::vector<const char*> evidence;  // one of these in a line of the run; empty: none needed
    SEVERITY severity;
    const char* meaning;
    const char* advice;
};

// In matching order: the first row whose kind, status, reason and evidence
// fit is the cause. Rows with evidence come before the plain row of the
// same end.
const std::vector<EXIT_CAUSE>& exit_cause_table();

// The cause of an end; never null (the table ends in catch-all rows).
// `has_line(text)` tells whether a line of the run holds `text`.
template <typename HasLine>
const EXIT_CAUSE* find_exit_cause(END_KIND kind, int status, const std::string& reason,
                                  HasLine has_line);

const EXIT_CAUSE* exit_cause_by_key(const std::string& key);

struct FAILURE_CLASS {
    LOGGED_FAILURE kind;
    const char* label;
    // Lines drennik writes when it has acted on the failure; they show the
    // class also where the VM log was not dumped into stderr.txt.
    std::vector<const char*> note_evidence;
    const char* advice;
};

// One row per LOGGED_FAILURE, indexed by it.
const std::vector<FAILURE_CLASS>& failure_class_table();

template <typename HasLine>
const EXIT_CAUSE* find_exit_cause(END_KIND kind, int status, const std::string& reason,
                                  HasLine has_line) {
    const std::vector<EXIT_CAUSE>& table = exit_cause_table();
    for (const EXIT_CAUSE& row : table) {
        if (row.kind != kind) continue;
        if (kind != END_TEMPORARY && kind != END_NONE && row.status != kAnyStatus &&
            row.status != status) {
            continue;
        }
        if (kind == END_TEMPORARY && row.reason && reason != row.reason) continue;
        bool seen = row.evidence.empty();
        for (const char* e : row.evidence) {
            if (has_line(e)) {
                seen = true;
                break;
            }
        }
        if (seen) return &row;
    }
    return &table.back();
}

}  // namespace triage

#endif  // DRENNIK_TRIAGE_EXIT_CAUSES_H
