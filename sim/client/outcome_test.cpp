// The client's verdict and the meaning it gives each way a task can end.
#include "outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "session.h"

namespace {

// A session that left a finish file. The two numbers are separate so that a row can make them
// agree, as -108 and 148 do, or contradict each other, as 0 and 3 do.
SESSION_RESULT finished(int status, int exit_status) {
    SESSION_RESULT r;
    r.outcome = "finished";
    r.has_finish = true;
    r.finish.status = status;
    r.exit_status = exit_status;
    r.runs = 1;
    return r;
}

// A session without a finish file: has_finish keeps its default of false, so summarize_outcome
// takes the status from exit_status. For a signal the caller passes both numbers, 137 being 128 +
// 9.
SESSION_RESULT ended(const char* outcome, int exit_status, int signal = 0) {
    SESSION_RESULT r;
    r.outcome = outcome;
    r.exit_status = exit_status;
    r.signal = signal;
    r.runs = 1;
    return r;
}

// A null reason stands for a file without a reason line, which is not the same as an empty reason.
SESSION_RESULT temporary(int delay, const char* reason) {
    SESSION_RESULT r = ended("temporary_exit", 0);
    // The conditional keeps a null pointer away from the std::string member, which must not be
    // built from one.
    r.temporary_exits.push_back({delay, reason != nullptr, reason ? reason : "", false});
    return r;
}

// Takes the result by value and returns the changed copy, so that a table row can set one more
// flag within a single expression.
template <typename F>
SESSION_RESULT with(SESSION_RESULT r, F f) {
    f(r);
    return r;
}

// Each row pairs a session with the whole line expected for it, so a change to any wording in
// outcome.cpp that a row covers has to be made here as well. The rows for signal 9 also rely on
// strsignal calling it "Killed", which depends on the C library and locale.
TEST(ClientOutcome, VerdictStatusAndMeaning) {
    struct CASE {
        const char* name;
        SESSION_RESULT r;
        const char* line;
    } cases[] = {
        {"success", finished(0, 0), "succeeded (status 0: the job succeeded)"},
        {"the guest's failure", finished(1, 1),
         "failed (status 1: the guest reported failure in its completion file)"},
        {"a finish file of 0 with another exit code", finished(0, 3),
         "failed (status 0: the job succeeded; yet the exit code was 3)"},
        {"a negative status reaches the exit code as its low byte", finished(-108, 148),
         "failed (status -108: the job file could not be opened (or drennik ran with "
         "--register_only))"},
        {"premature shutdown", finished(194, 194),
         "failed (status 194: the task was aborted, or the VM stopped before its time or "
         "crashed)"},
        {"out of memory", finished(205, 205), "failed (status 205: the guest ran out of memory)"},
        {"a job file that is no document", finished(-112, 144),
         "failed (status -112: the job file is not a complete vbox_job document)"},
        {"a hypervisor result code", finished(-2135228409, 7),
         "failed (status -2135228409: VirtualBox result code 0x80BB0007: the VM could not be "
         "created, registered, restored or started)"},
        {"another error code", finished(-182, 74),
         "failed (status -182: error code -182: the VM could not be created, registered, "
         "restored or started)"},
        {"the VM process's exit status", finished(3, 3),
         "failed (status 3: the VM process ended early with this exit status, or the VM failed "
         "with this code)"},
        {"success, but the client was stopped",
         with(finished(0, 0), [](SESSION_RESULT& r) { r.stopped = true; }),
         "failed (status 0: the job succeeded; the client was stopped)"},
        {"a crash of drennik", ended("no_exit_file", 193),
         "failed (status 193: drennik died of a fatal signal; its crash report is in "
         "stderr.txt)"},
        {"the job's time already run", ended("no_exit_file", 197),
         "failed (status 197: the job had already run its job_duration in an earlier run)"},
        {"status 1 and no file", ended("no_exit_file", 1),
         "failed (status 1: drennik ended without a finish file: a temporary exit it could not "
         "write, or a failure before it could finish)"},
        {"another status and no file", ended("no_exit_file", 0),
         "failed (status 0: the task ended without a finish file)"},
        {"killed", ended("signal", 137, 9),
         "failed (status 137: the task was killed by signal 9 (Killed))"},
        {"killed at the timeout",
         with(ended("signal", 137, 9), [](SESSION_RESULT& r) { r.timed_out = true; }),
         "failed (status 137: the task was killed by signal 9 (Killed) at the client's "
         "--timeout)"},
        {"not started",
         with(ended("no_exit_file", 127), [](SESSION_RESULT& r) { r.start_failed = true; }),
         "failed (status 127: the task could not be started)"},
        {"a temporary exit no restart followed", temporary(86400, "VM job unmanageable"),
         "failed (status 0: the task asked to be run again in 86400 s (VM job unmanageable), "
         "and no restart was left (--restarts))"},
        {"a temporary exit without a reason, the client stopped",
         with(temporary(600, nullptr), [](SESSION_RESULT& r) { r.stopped = true; }),
         "failed (status 0: the task asked to be run again in 600 s, and the client was "
         "stopped)"},
    };
    // The rows are independent. EXPECT rather than ASSERT lets the loop go on after a mismatch,
    // and the row's name tells which one failed.
    for (const CASE& c : cases) {
        OUTCOME_SUMMARY o = summarize_outcome(c.r);
        EXPECT_EQ(outcome_line(o), c.line) << c.name;
        // Checks the flag itself against the first nine characters of the expected line, the
        // length of "succeeded", so that rows need no separate column for the verdict.
        EXPECT_EQ(o.succeeded, std::string(c.line).compare(0, 9, "succeeded") == 0) << c.name;
    }
}

// The arguments, as the expected texts show them, are the delay asked for, the wait before the
// restart (negative when none follows) and the restart limit to name (negative for none).
TEST(ClientOutcome, TemporaryExitEventSaysWhatTheClientDoes) {
    // The wait of 2 s is below the 86400 s asked for, and that difference is what brings in the
    // remark on --max-delay.
    EXPECT_EQ(temporary_exit_event(86400, 2, -1),
              "temporary exit 86400 s, restart in 2 s (shortened by --max-delay)");
    EXPECT_EQ(temporary_exit_event(3, 3, -1), "temporary exit 3 s, restart in 3 s");
    // A wait of 0 is still a restart; it must not be taken for the negative value that means none.
    EXPECT_EQ(temporary_exit_event(0, 0, -1), "temporary exit 0 s, restart in 0 s");
    // No restart follows and a limit is given, so the text names that limit.
    EXPECT_EQ(temporary_exit_event(600, -1, 1),
              "temporary exit 600 s, no restart left (--restarts 1)");
    // Stopped or timed out: nothing follows, and the stop says why.
    EXPECT_EQ(temporary_exit_event(600, -1, -1), "temporary exit 600 s");
}

}  // namespace
