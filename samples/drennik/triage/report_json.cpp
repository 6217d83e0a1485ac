/*
 * Turns the tasks into one JSON document by appending to a string. tasks_json writes each task
 * with its runs, which run_json renders with their events, end, cause and failure classes, and
 * closes with the groups from count_causes in the order that function gives them. Text taken from
 * a log passes through json_quote. Commas are part of the literals, so a field added in the middle
 * has to bring its own.
 */
#include <cmath>
#include <cstdio>

#include "json_text.h"
#include "report.h"

namespace triage {

namespace {

// JSON has no form for NaN or infinity, so these become null. Other values are rounded to whole
// numbers: 12.6 gives 13.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    snprintf(buf, sizeof(buf), "%.0f", v);
    return buf;
}

// The value indexes the table without a range check, so the names have to stand in the order of
// END_KIND. severity_name depends on SEVERITY in the same way.
const char* kind_name(END_KIND k) {
    static const char* const names[] = {"final", "temporary", "crash", "returned", "none"};
    return names[k];
}

const char* severity_name(SEVERITY s) {
    static const char* const names[] = {"failure", "unknown", "postponed", "success"};
    return names[s];
}

std::string run_json(const RUN& run) {
    std::string j = "{\"pid\":" + std::to_string(run.pid) +
                    ",\"version\":" + json_quote(run.version) +
                    ",\"first_line\":" + std::to_string(run.first_line) +
                    ",\"last_line\":" + std::to_string(run.last_line) +
                    ",\"start\":" + json_quote(format_time(run.first_time)) +
                    ",\"end_time\":" + json_quote(format_time(run.last_time)) +
                    ",\"seconds\":" +
                    (run.first_time >= 0 ? number(run.last_time - run.first_time) : "null") +
                    ",\"events\":[";
    for (size_t i = 0; i < run.events.size(); ++i) {
        const EVENT& e = run.events[i];
        if (i) j += ",";
        j += "{\"kind\":" + json_quote(event_kind_name(e.kind)) + ",\"time\":" +
             json_quote(format_time(e.time)) + ",\"line\":" + std::to_string(e.line) +
             ",\"text\":" + json_quote(e.text) + "}";
    }
    j += "],\"end\":{\"kind\":" + json_quote(kind_name(run.end.kind));
    // A temporary exit has a delay where the other ends have a status, and END_NONE has neither,
    // so a reader should look at the kind first.
    if (run.end.kind == END_TEMPORARY) {
        j += ",\"delay\":" + std::to_string(run.end.delay) + ",\"reason\":" + json_quote(run.end.reason) +
             ",\"notice\":" + (run.end.notice ? "true" : "false");
    } else if (run.end.kind != END_NONE) {
        j += ",\"status\":" + std::to_string(run.end.status);
    }
    if (!run.end.signal.empty()) j += ",\"signal\":" + json_quote(run.end.signal);
    // The std::string is needed because two plain character pointers cannot be added.
    j += std::string(",\"assumed\":") + (run.end.assumed ? "true" : "false") + "}";
    if (run.vm_exit_code) j += ",\"vm_exit_code\":" + std::to_string(run.vm_exit_code);
    if (run.cause) {
        j += ",\"cause\":" + json_quote(run.cause->key) + ",\"outcome\":" +
             json_quote(severity_name(run.cause->severity)) + ",\"meaning\":" + json_quote(run.cause->meaning) +
             ",\"advice\":" + json_quote(run.cause->advice);
    }
    j += ",\"failure_classes\":[";
    for (size_t i = 0; i < run.failures.size(); ++i) {
        if (i) j += ",";
        // One value indexes both tables, so their entries have to stand in the same order.
        const LOGGED_FAILURE f = run.failures[i];
        j += "{\"class\":" + json_quote(logged_failure_table()[f].name) +
             ",\"label\":" + json_quote(failure_class_table()[f].label) +
             ",\"advice\":" + json_quote(failure_class_table()[f].advice) + "}";
    }
    return j + "]}";
}

}  // namespace

std::string tasks_json(const std::vector<TASK>& tasks) {
    std::string j = "{\"tasks\":[";
    for (size_t t = 0; t < tasks.size(); ++t) {
        const TASK& task = tasks[t];
        if (t) j += ",";
        j += "{\"name\":" + json_quote(task.name) +
             ",\"cut_at_start\":" + (task.cut_at_start ? "true" : "false");
        const RUN* last = task.last_run();
        if (last && last->cause) j += ",\"cause\":" + json_quote(last->cause->key);
        j += ",\"runs\":[";
        for (size_t r = 0; r < task.runs.size(); ++r) {
            if (r) j += ",";
            j += run_json(task.runs[r]);
        }
        j += "]}";
    }
    j += "],\"causes\":[";
    // The groups point into tasks and hold no copies. A task whose last run has no cause is listed
    // above but counted in no group.
    const std::vector<CAUSE_COUNT> counts = count_causes(tasks);
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i) j += ",";
        j += "{\"cause\":" + json_quote(counts[i].cause->key) +
             ",\"outcome\":" + json_quote(severity_name(counts[i].cause->severity)) +
             ",\"count\":" + std::to_string(counts[i].tasks.size()) + "}";
    }
    return j + "]}\n";
}

}  // namespace triage
