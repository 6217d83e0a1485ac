#include <cmath>
#include <cstdio>

#include "report.h"

namespace triage {

namespace {

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else if (c >= 0x80) {
                    // Bytes from the hosts need not be UTF-8: each one is
                    // passed on as the character of its value.
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    snprintf(buf, sizeof(buf), "%.0f", v);
    return buf;
}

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
                    ",\"version\":" + quote(run.version) +
                    ",\"first_line\":" + std::to_string(run.first_line) +
                    ",\"last_line\":" + std::to_string(run.last_line) +
                    ",\"start\":" + quote(format_time(run.first_time)) +
                    ",\"end_time\":" + quote(format_time(run.last_time)) +
                    ",\"seconds\":" +
                    (run.first_time >= 0 ? number(run.last_time - run.first_time) : "null") +
                    ",\"events\":[";
    for (size_t i = 0; i < run.events.size(); ++i) {
        const EVENT& e = run.events[i];
        if (i) j += ",";
        j += "{\"kind\":" + quote(event_kind_name(e.kind)) + ",\"time\":" +
             quote(format_time(e.time)) + ",\"line\":" + std::to_string(e.line) +
             ",\"text\":" + quote(e.text) + "}";
    }
    j += "],\"end\":{\"kind\":" + quote(kind_name(run.end.kind));
    if (run.end.kind == END_TEMPORARY) {
        j += ",\"delay\":" + std::to_string(run.end.delay) + ",\"reason\":" + quote(run.end.reason) +
             ",\"notice\":" + (run.end.notice ? "true" : "false");
    } else if (run.end.kind != END_NONE) {
        j += ",\"status\":" + std::to_string(run.end.status);
    }
    if (!run.end.signal.empty()) j += ",\"signal\":" + quote(run.end.signal);
    j += std::string(",\"assumed\":") + (run.end.assumed ? "true" : "false") + "}";
    if (run.vm_exit_code) j += ",\"vm_exit_code\":" + std::to_string(run.vm_exit_code);
    if (run.cause) {
        j += ",\"cause\":" + quote(run.cause->key) + ",\"outcome\":" +
             quote(severity_name(run.cause->severity)) + ",\"meaning\":" + quote(run.cause->meaning) +
             ",\"advice\":" + quote(run.cause->advice);
    }
    j += ",\"failure_classes\":[";
    for (size_t i = 0; i < run.failures.size(); ++i) {
        if (i) j += ",";
        const LOGGED_FAILURE f = run.failures[i];
        j += "{\"class\":" + quote(logged_failure_table()[f].name) +
             ",\"label\":" + quote(failure_class_table()[f].label) +
             ",\"advice\":" + quote(failure_class_table()[f].advice) + "}";
    }
    return j + "]}";
}

}  // namespace

std::string tasks_json(const std::vector<TASK>& tasks) {
    std::string j = "{\"tasks\":[";
    for (size_t t = 0; t < tasks.size(); ++t) {
        const TASK& task = tasks[t];
        if (t) j += ",";
        j += "{\"name\":" + quote(task.name) +
             ",\"cut_at_start\":" + (task.cut_at_start ? "true" : "false");
        const RUN* last = task.last_run();
        if (last && last->cause) j += ",\"cause\":" + quote(last->cause->key);
        j += ",\"runs\":[";
        for (size_t r = 0; r < task.runs.size(); ++r) {
            if (r) j += ",";
            j += run_json(task.runs[r]);
        }
        j += "]}";
    }
    j += "],\"causes\":[";
    const std::vector<CAUSE_COUNT> counts = count_causes(tasks);
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i) j += ",";
        j += "{\"cause\":" + quote(counts[i].cause->key) +
             ",\"outcome\":" + quote(severity_name(counts[i].cause->severity)) +
             ",\"count\":" + std::to_string(counts[i].tasks.size()) + "}";
    }
    return j + "]}\n";
}

}  // namespace triage
