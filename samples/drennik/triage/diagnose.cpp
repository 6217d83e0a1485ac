// Why a run ended: its end (from its own lines, or the slot's end files for
// a last run whose log stops short), the row of the table of exits that
// fits it, and the failure classes its VM log and drennik's notes show.
#include <cstdlib>
#include <cstring>

#include "task_log.h"

namespace triage {

namespace {

// "N\n[message\n[notice]\n]" as the runtime writes both end files.
void parse_end_file(const std::string& text, END_KIND kind, RUN_END& end) {
    end = RUN_END();
    end.kind = kind;
    size_t eol = text.find('\n');
    const int value = atoi(text.substr(0, eol).c_str());
    if (kind == END_FINAL) {
        end.status = value;
    } else {
        end.delay = value;
    }
    if (eol == std::string::npos) return;
    size_t eol2 = text.find('\n', eol + 1);
    if (kind == END_TEMPORARY) {
        end.reason = text.substr(eol + 1, eol2 == std::string::npos ? std::string::npos
                                                                     : eol2 - eol - 1);
        end.notice = eol2 != std::string::npos && text.compare(eol2 + 1, 6, "notice") == 0;
    }
}

// The start-up's lines up to the job-duration guard, and nothing after:
// the guard returns without a line of its own.
// The start-up guard's line: the checkpoint shows the job past its duration.
const char kDurationGuardLine[] = "ERROR: The job has already run ";

bool looks_like_duration_guard(const RUN& run) {
    if (run.texts.empty()) return false;
    bool seen = false;
    for (const std::string& t : run.texts) {
        static const char kLine[] = "Detected: Minimum checkpoint interval (";
        if (t.compare(0, sizeof(kLine) - 1, kLine) == 0) seen = true;
    }
    if (!seen) return false;
    for (const EVENT& e : run.events) {
        if (e.kind != EVENT_START) return false;
    }
    // Nothing of bringing the VM up came after it.
    for (const std::string& t : run.texts) {
        if (t.find(" VM. (") != std::string::npos || t.find("Restore from") == 0) return false;
    }
    return true;
}

void find_failures(const TASK& task, RUN& run, bool last) {
    run.failures.clear();
    const std::string* logs[] = {&run.vm_log, last ? &task.slot_vm_log : nullptr};
    for (const FAILURE_CLASS& c : failure_class_table()) {
        bool found = false;
        for (const std::string* log : logs) {
            if (log && log_shows_failure(*log, c.kind)) found = true;
        }
        for (const char* e : c.note_evidence) {
            if (run.has_line(e)) found = true;
        }
        if (found) run.failures.push_back(c.kind);
    }
}

}  // namespace

void diagnose_task(TASK& task) {
    if (task.runs.empty() && (task.has_finish_file || task.has_temporary_exit_file)) {
        task.runs.emplace_back();
    }
    for (size_t i = 0; i < task.runs.size(); ++i) {
        RUN& run = task.runs[i];
        const bool last = i + 1 == task.runs.size();
        if (last && run.end.kind == END_NONE) {
            // The client reads these files after the process ended; they
            // hold what the log could not show.
            if (task.has_finish_file) {
                parse_end_file(task.finish_file, END_FINAL, run.end);
            } else if (task.has_temporary_exit_file) {
                parse_end_file(task.temporary_exit_file, END_TEMPORARY, run.end);
            }
        }
        if (run.end.kind == END_NONE && run.has_line(kDurationGuardLine)) {
            run.end.kind = END_RETURNED;
            run.end.status = 197;
        } else if (run.end.kind == END_NONE && looks_like_duration_guard(run)) {
            // Logs of a drennik from before the guard said why it returned.
            run.end.kind = END_RETURNED;
            run.end.status = 197;
            run.end.assumed = true;
        }
        find_failures(task, run, last);
        run.cause = find_exit_cause(run.end.kind, run.end.status, run.end.reason,
                                    [&run](const char* text) { return run.has_line(text); });
    }
}

}  // namespace triage
