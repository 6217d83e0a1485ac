/*
 * Prints one task for a reader at a terminal. write_task_text prints the heading, passes each run
 * to write_run, numbered from 1, and repeats the last run's end with its advice at the bottom.
 * Names, event texts and ends taken from a log go through printable first.
 */
#include <cstdio>

#include "report.h"

namespace triage {

namespace {

// Messages come from the hosts: control characters are not passed to the
// terminal.
std::string printable(const std::string& s) {
    std::string out;
    // Bytes from 0x80 up pass, so UTF-8 text stays readable. A line feed or tab becomes a question
    // mark, which keeps each message on one line.
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

void write_run(FILE* out, const RUN& run, size_t number) {
    fprintf(out, "Run %zu (pid %d%s%s), lines %zu-%zu", number, run.pid,
            run.version.empty() ? "" : ", drennik ", printable(run.version).c_str(),
            run.first_line, run.last_line);
    if (run.first_time >= 0) {
        fprintf(out, ", %s to %s (%.0f s)", format_time(run.first_time).c_str(),
                format_time(run.last_time).c_str(), run.last_time - run.first_time);
    }
    fprintf(out, "\n");
    // Two passes: the course of the run first, then its errors together with their line numbers,
    // so that many errors do not hide the other events.
    for (const EVENT& e : run.events) {
        if (e.kind == EVENT_ERROR) continue;
        fprintf(out, "  %-19s  %-11s %s\n", format_time(e.time).c_str(), event_kind_name(e.kind),
                printable(e.text).c_str());
    }
    for (const EVENT& e : run.events) {
        if (e.kind == EVENT_ERROR) fprintf(out, "  line %zu: %s\n", e.line, printable(e.text).c_str());
    }
    fprintf(out, "  Ended: %s%s\n", printable(describe_end(run.end)).c_str(),
            run.end.assumed ? " (assumed from the log's look)" : "");
    if (run.vm_exit_code) fprintf(out, "  VM exit code: %d\n", run.vm_exit_code);
    if (run.cause) {
        fprintf(out, "  Cause: %s: %s\n", run.cause->key, run.cause->meaning);
    }
    for (LOGGED_FAILURE f : run.failures) {
        const FAILURE_CLASS& c = failure_class_table()[f];
        fprintf(out, "  Failure class: %s (%s)\n    Advice: %s\n", logged_failure_table()[f].name,
                c.label, c.advice);
    }
}

}  // namespace

void write_task_text(FILE* out, const TASK& task) {
    fprintf(out, "Task: %s\n", printable(task.name).c_str());
    if (task.cut_at_start) fprintf(out, "(large file: only its end was read)\n");
    if (task.runs.empty()) {
        fprintf(out, "No run of drennik found.\n");
        return;
    }
    for (size_t i = 0; i < task.runs.size(); ++i) write_run(out, task.runs[i], i + 1);
    // back() needs at least one run, which the return above ensures.
    const RUN& last = task.runs.back();
    fprintf(out, "\nWhy it ended: %s\n", printable(describe_end(last.end)).c_str());
    if (last.cause) {
        fprintf(out, "  %s\n  What to do: %s\n", last.cause->meaning, last.cause->advice);
    }
}

}  // namespace triage
