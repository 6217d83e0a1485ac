/*
 * Turns the record of a session into a verdict, one status number and a one-line meaning.
 * summarize_outcome picks the source: the finish file if the outcome is "finished" and the file
 * was read, else the last run's exit code with the signal, temporary exit and stop fields. Two
 * private functions hold the wording for these two cases, and outcome_line joins the parts into
 * the text shown.
 */
#include "outcome.h"

#include <cstdio>
#include <cstring>

namespace {

// Below this a negative status is no error code of the task's own table but
// a hypervisor result code (0x80BB0007 reads as -2135228409).
constexpr int kResultCodeFloor = -65536;

// The cast keeps the bit pattern of a negative status, which %X needs. Ten characters and the
// terminator fit the buffer.
std::string hex_code(int status) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(status));
    return buf;
}

// What a status in orvik_finish_called means (docs/exit-statuses.md has the
// whole story and what to do about each).
std::string finish_meaning(int status) {
    switch (status) {
        case 0:
            return "the job succeeded";
        case 1:
            return "the guest reported failure in its completion file";
        case 194:
            return "the task was aborted, or the VM stopped before its time or crashed";
        case 205:
            return "the guest ran out of memory";
        case -108:
            return "the job file could not be opened (or drennik ran with --register_only)";
        case -112:
            return "the job file is not a complete vbox_job document";
        case -148:
            return "the VirtualBox service crashed while restoring the snapshot, or hardware "
                   "virtualisation is disabled on this host";
        default:
            break;
    }
    // Must come before the test for negative values, which matches these codes too: -2135228409
    // becomes 0x80BB0007 here, while -182 falls through and stays decimal.
    if (status <= kResultCodeFloor) {
        return "VirtualBox result code " + hex_code(status) +
               ": the VM could not be created, registered, restored or started";
    }
    if (status < 0) {
        return "error code " + std::to_string(status) +
               ": the VM could not be created, registered, restored or started";
    }
    return "the VM process ended early with this exit status, or the VM failed with this code";
}

// What an end without a finish file means, from the exit code alone.
std::string exit_meaning(const SESSION_RESULT& r) {
    if (r.outcome == "signal") {
        // strsignal may return null on some systems, and appending null to a string is undefined.
        const char* name = strsignal(r.signal);
        std::string what = "the task was killed by signal " + std::to_string(r.signal);
        if (name) what += std::string(" (") + name + ")";
        return r.timed_out ? what + " at the client's --timeout" : what;
    }
    // The last temporary exit is the one that ended the session. The check for an empty list
    // guards back().
    if (r.outcome == "temporary_exit" && !r.temporary_exits.empty()) {
        const TEMPORARY_EXIT_INFO& t = r.temporary_exits.back();
        std::string what = "the task asked to be run again in " + std::to_string(t.delay) + " s";
        if (t.has_reason && !t.reason.empty()) what += " (" + t.reason + ")";
        if (r.timed_out) return what + ", and the client's --timeout came first";
        if (r.stopped) return what + ", and the client was stopped";
        return what + ", and no restart was left (--restarts)";
    }
    // Comes before the switch, so that the exit status of a task that never started is not read as
    // drennik's own.
    if (r.start_failed) return "the task could not be started";
    switch (r.exit_status) {
        case 193:
            return "drennik died of a fatal signal; its crash report is in stderr.txt";
        case 197:
            return "the job had already run its job_duration in an earlier run";
        case 1:
            return "drennik ended without a finish file: a temporary exit it could not write, "
                   "or a failure before it could finish";
        default:
            break;
    }
    return "the task ended without a finish file";
}

}  // namespace

OUTCOME_SUMMARY summarize_outcome(const SESSION_RESULT& r) {
    OUTCOME_SUMMARY o;
    if (r.outcome == "finished" && r.has_finish) {
        o.status = r.finish.status;
        o.meaning = finish_meaning(r.finish.status);
        // An exit code carries the low byte of a status: -108 & 0xff is 148, so that pair agrees
        // and adds no remark, while a file of 0 with exit code 3 does.
        if (r.exit_status != (r.finish.status & 0xff)) {
            o.meaning += "; yet the exit code was " + std::to_string(r.exit_status);
        }
    } else {
        o.status = r.exit_status;
        o.meaning = exit_meaning(r);
    }
    o.succeeded = r.outcome == "finished" && r.has_finish && r.finish.status == 0 &&
                  r.exit_status == 0 && !r.stopped;
    // exit_meaning already mentions the stop for a temporary exit, so it is added here for a
    // finished task.
    if (r.stopped && r.outcome == "finished") o.meaning += "; the client was stopped";
    return o;
}

std::string outcome_line(const OUTCOME_SUMMARY& o) {
    return std::string(o.succeeded ? "succeeded" : "failed") + " (status " +
           std::to_string(o.status) + ": " + o.meaning + ")";
}
