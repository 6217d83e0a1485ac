/*
 * Builds the JSON report of a session as text and puts it on disk in one step. report_json asks
 * summarize_outcome for the verdict, then appends the keys in a fixed order, passing strings
 * through json_string and the status values through json_number. write_report writes that text to
 * a temporary file and renames it over the target. The JSON is assembled by hand, so commas,
 * brackets and escapes are this code's own responsibility.
 */
#include "report.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "outcome.h"
#include "simsup/errors.h"

using namespace simsup;

namespace {

// JSON has no NaN or infinity; a status value is parsed as finite, but a
// report must stay readable whatever happened.
std::string json_number(double x) {
    // Zero keeps the value a number for readers that expect one; printf would write "inf" or
    // "nan", which no JSON parser has to accept.
    if (!std::isfinite(x)) return "0";
    char buf[64];
    // 17 significant digits are enough to read the same double back.
    snprintf(buf, sizeof(buf), "%.17g", x);
    return buf;
}

std::string json_bool(bool b) {
    return b ? "true" : "false";
}

std::string json_int(long x) {
    return std::to_string(x);
}

}  // namespace

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the test for
        // control characters below; as unsigned it is 195 and is copied unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string report_json(const SESSION_RESULT& r) {
    std::string j = "{\n";
    j += "  \"outcome\": " + json_string(r.outcome) + ",\n";
    // The verdict is computed once, so result, status and meaning agree with each other. "status"
    // may differ from "exit_status" below: a finish file's -108 goes with an exit code of 148.
    const OUTCOME_SUMMARY o = summarize_outcome(r);
    j += "  \"result\": " + json_string(o.succeeded ? "succeeded" : "failed") + ",\n";
    j += "  \"status\": " + json_int(o.status) + ",\n";
    j += "  \"meaning\": " + json_string(o.meaning) + ",\n";
    j += "  \"exit_status\": " + json_int(r.exit_status) + ",\n";
    j += "  \"signal\": " + json_int(r.signal) + ",\n";
    if (r.has_finish) {
        // null tells a file without a message line from one whose message is empty, which gives
        // "".
        j += "  \"finish\": {\"status\": " + json_int(r.finish.status) +
             ", \"message\": " + (r.finish.has_message ? json_string(r.finish.message) : "null") +
             ", \"notice\": " + json_bool(r.finish.notice) + "},\n";
    } else {
        j += "  \"finish\": null,\n";
    }
    j += "  \"temporary_exits\": [";
    for (size_t i = 0; i < r.temporary_exits.size(); i++) {
        const auto& t = r.temporary_exits[i];
        // The separator goes before each element but the first, so no comma trails the last one,
        // which JSON forbids.
        j += std::string(i ? ",\n    " : "\n    ") + "{\"delay\": " + json_int(t.delay) +
             ", \"reason\": " + (t.has_reason ? json_string(t.reason) : "null") +
             ", \"notice\": " + json_bool(t.notice) + "}";
    }
    // An empty list closes on the same line as "[]"; otherwise the bracket gets a line of its own.
    j += r.temporary_exits.empty() ? "],\n" : "\n  ],\n";
    j += "  \"runs\": " + json_int(r.runs) + ",\n";
    j += "  \"trickles\": [";
    for (size_t i = 0; i < r.trickles.size(); i++) {
        j += std::string(i ? ",\n    " : "\n    ") +
             "{\"variety\": " + json_string(r.trickles[i].variety) +
             ", \"body\": " + json_string(r.trickles[i].body) + "}";
    }
    j += r.trickles.empty() ? "],\n" : "\n  ],\n";
    j += "  \"uploads\": [";
    for (size_t i = 0; i < r.uploads.size(); i++)
        j += (i ? ", " : "") + json_string(r.uploads[i]);
    j += "],\n";
    j += "  \"display\": {\"web_graphics_url\": " + json_string(r.web_graphics_url) +
         ", \"remote_desktop_addr\": " + json_string(r.remote_desktop_addr) + "},\n";
    const STATUS_VALUES& s = r.last_status;
    j += "  \"last_status\": {\"current_cpu_time\": " + json_number(s.current_cpu_time) +
         ", \"checkpoint_cpu_time\": " + json_number(s.checkpoint_cpu_time) +
         ", \"fraction_done\": " + json_number(s.fraction_done) +
         ", \"other_pid\": " + json_number(s.other_pid) +
         ", \"bytes_sent\": " + json_number(s.bytes_sent) +
         ", \"bytes_received\": " + json_number(s.bytes_received) +
         ", \"text\": " + json_string(s.text) + "},\n";
    j += "  \"status_messages\": " + json_int(r.status_messages) + ",\n";
    j += "  \"events\": [";
    for (size_t i = 0; i < r.events.size(); i++) {
        char t[32];
        // Tenths of a second: 0.04 is written as 0.0.
        snprintf(t, sizeof(t), "%.1f", r.events[i].t);
        j += std::string(i ? ",\n    " : "\n    ") + "{\"t\": " + t +
             ", \"what\": " + json_string(r.events[i].what) + "}";
    }
    j += r.events.empty() ? "],\n" : "\n  ],\n";
    j += "  \"slot\": " + json_string(r.slot) + ",\n";
    // The last key, hence no comma. A key added after it needs one here.
    j += "  \"project\": " + json_string(r.project) + "\n";
    j += "}\n";
    return j;
}

int write_report(const std::string& path, const SESSION_RESULT& r) {
    // The process id keeps two clients that write to the same path from sharing a temporary file.
    // Being in the target's directory, it is on the same file system in the usual case, which
    // rename needs.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    std::string text = report_json(r);
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return ERR_FOPEN;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // A full disk may show only at close.
    if (fclose(f) != 0) ok = false;
    // The target has not been touched yet, so an earlier report there survives a failed write. The
    // same holds if the rename fails.
    if (!ok) {
        unlink(tmp.c_str());
        return ERR_FWRITE;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return ERR_RENAME;
    }
    return 0;
}
