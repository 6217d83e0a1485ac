// Logs of every end, hand-written and taken from real runs, against the
// cause, end and failure class the triage finds in them.
#include <gtest/gtest.h>

#include <set>

#include "log_source.h"
#include "task_log.h"
#include "testutil.h"

namespace {

using namespace triage;
using namespace testutil;

// Feeds logs, from fixture files or built inside the tests, through the reader and the diagnosis,
// and compares the runs that come out with the expected ones. The order is fixed: read_task_log
// splits the text into runs and events, then diagnose_task fills in each run's end, cause and
// failures, so a cause may be looked at only after the second call. The last tests turn to the
// tables behind the diagnosis. They hold the exit causes against the administrators' doc, turn
// rows back into small logs that must lead to the same row, and check that the failure tables line
// up with their enum.
TASK diagnosed(const std::string& fixture) {
    const std::string path = std::string(TRIAGE_TESTDATA) + "/" + fixture;
    TASK task = read_task_log(path, read_file(path));
    diagnose_task(task);
    return task;
}

// What the last run of a fixture must show, with `runs` counting the runs of the whole log. The
// meaning of status_or_delay hangs on `end`: it is the delay for END_TEMPORARY, is not compared
// for END_NONE, and is the status for the other kinds.
struct CAUSE_CASE {
    const char* fixture;
    const char* cause;
    END_KIND end;
    int status_or_delay;
    size_t runs;
    std::vector<LOGGED_FAILURE> failures;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CAUSE_CASE. Without it a failing case would be printed as the raw bytes of the struct instead of
// its fixture's name.
void PrintTo(const CAUSE_CASE& c, std::ostream* os) {
    *os << c.fixture;
}

class TriageCauses : public ::testing::TestWithParam<CAUSE_CASE> {};

TEST_P(TriageCauses, LogEndsWithItsCause) {
    const CAUSE_CASE& c = GetParam();
    TASK task = diagnosed(c.fixture);
    // Stops the test on a wrong count, because back() on an empty vector is undefined.
    ASSERT_EQ(task.runs.size(), c.runs);
    const RUN& run = task.runs.back();
    // A run starts with a null cause, and the next check reads through the pointer.
    ASSERT_NE(run.cause, nullptr);
    EXPECT_STREQ(run.cause->key, c.cause);
    EXPECT_EQ(run.end.kind, c.end);
    // temporary_guest.txt has its 3600 compared with the delay and crash.txt its 193 with the
    // status, while the 0 of cut.txt is compared with nothing.
    if (c.end == END_TEMPORARY) {
        EXPECT_EQ(run.end.delay, c.status_or_delay);
    } else if (c.end != END_NONE) {
        EXPECT_EQ(run.end.status, c.status_or_delay);
    }
    // Vector equality also checks order, so a case with several classes has to list them in table
    // order.
    EXPECT_EQ(run.failures, c.failures);
}

// Each row becomes a test of its own, numbered by its position, so a row put in the middle
// renumbers those after it. A status or delay alone does not settle the cause: 0 goes with
// completed, duration_reached and vm_exited, and 86400 with both client_quit and lost_vbox.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, TriageCauses,
    ::testing::Values(
        CAUSE_CASE{"finish_completed.txt", "completed", END_FINAL, 0, 1, {}},
        CAUSE_CASE{"finish_guest_failed.txt", "guest_failed", END_FINAL, 1, 1, {}},
        CAUSE_CASE{"finish_duration_reached.txt", "duration_reached", END_FINAL, 0, 1, {}},
        CAUSE_CASE{"finish_vm_exited.txt", "vm_exited", END_FINAL, 0, 1, {}},
        CAUSE_CASE{"finish_vm_process_died.txt", "vm_process_died", END_FINAL, 1, 1, {}},
        CAUSE_CASE{"finish_guest_out_of_memory.txt", "guest_out_of_memory", END_FINAL, 205, 1,
                   {LOGGED_FAILURE_GUEST_JOB_OUT_OF_MEMORY}},
        CAUSE_CASE{"finish_extensions_disabled.txt", "vm_extensions_disabled", END_FINAL, -148, 1,
                   {LOGGED_FAILURE_VM_EXTENSIONS_DISABLED}},
        CAUSE_CASE{"finish_extensions_not_supported.txt", "vm_extensions_not_supported",
                   END_FINAL, -2135228412, 1, {LOGGED_FAILURE_VM_EXTENSIONS_NOT_SUPPORTED}},
        CAUSE_CASE{"finish_job_file_missing.txt", "job_file_missing", END_FINAL, -108, 1, {}},
        CAUSE_CASE{"finish_start_failed.txt", "vm_start_failed", END_FINAL, -2135228404, 1, {}},
        CAUSE_CASE{"temporary_client_quit.txt", "client_quit", END_TEMPORARY, 86400, 1, {}},
        CAUSE_CASE{"temporary_client_lost.txt", "client_lost", END_TEMPORARY, 86400, 1, {}},
        CAUSE_CASE{"temporary_session_lock.txt", "session_locked", END_TEMPORARY, 86400, 1, {}},
        CAUSE_CASE{"temporary_extensions_in_use.txt", "vm_extensions_in_use", END_TEMPORARY,
                   86400, 1, {LOGGED_FAILURE_VM_EXTENSIONS_IN_USE}},
        CAUSE_CASE{"temporary_host_out_of_memory_at_start.txt", "host_out_of_memory_at_start",
                   END_TEMPORARY, 86400, 1, {LOGGED_FAILURE_HOST_OUT_OF_MEMORY}},
        CAUSE_CASE{"temporary_host_out_of_memory.txt", "host_out_of_memory", END_TEMPORARY,
                   86400, 1, {LOGGED_FAILURE_HOST_OUT_OF_MEMORY}},
        CAUSE_CASE{"temporary_not_online.txt", "not_online_in_time", END_TEMPORARY, 86400, 1, {}},
        CAUSE_CASE{"temporary_hypervisor_not_detected.txt", "hypervisor_not_detected",
                   END_TEMPORARY, 86400, 1, {}},
        CAUSE_CASE{"temporary_lost_vbox.txt", "lost_vbox", END_TEMPORARY, 86400, 1, {}},
        CAUSE_CASE{"temporary_guest.txt", "guest_temporary_exit", END_TEMPORARY, 3600, 1, {}},
        CAUSE_CASE{"temporary_slot_locked.txt", "slot_locked", END_TEMPORARY, 600, 1, {}},
        CAUSE_CASE{"crash.txt", "drennik_crashed", END_CRASH, 193, 1, {}},
        CAUSE_CASE{"cut.txt", "no_end", END_NONE, 0, 1, {}},
        CAUSE_CASE{"two_runs.txt", "completed", END_FINAL, 0, 2, {}},
        CAUSE_CASE{"returned_197.txt", "duration_passed_before_start", END_RETURNED, 197, 1, {}},
        CAUSE_CASE{"returned_197_said.txt", "duration_passed_before_start", END_RETURNED, 197, 1,
                   {}},
        CAUSE_CASE{"real_restored_and_completed.txt", "completed", END_FINAL, 0, 2, {}},
        CAUSE_CASE{"real_premature_shutdown.txt", "premature_shutdown", END_FINAL, 194, 1, {}},
        CAUSE_CASE{"real_vt_x_disabled.txt", "vm_extensions_disabled", END_FINAL, -148, 1,
                   {LOGGED_FAILURE_VM_EXTENSIONS_DISABLED}},
        CAUSE_CASE{"real_guest_out_of_memory.txt", "guest_out_of_memory", END_FINAL, 205, 1,
                   {LOGGED_FAILURE_GUEST_JOB_OUT_OF_MEMORY}}));

TEST(TriageRuns, TimelineHoldsTheRunsEventsInOrderWithTheirTimes) {
    TASK task = diagnosed("two_runs.txt");
    ASSERT_EQ(task.runs.size(), 2u);
    // Turns the kinds into names, so that a mismatch prints words rather than enum numbers.
    auto kinds = [](const RUN& run) {
        std::vector<std::string> k;
        for (const EVENT& e : run.events) k.push_back(event_kind_name(e.kind));
        return k;
    };
    // The whole list is compared, so an extra, missing or swapped event fails as well.
    EXPECT_EQ(kinds(task.runs[0]), (std::vector<std::string>{"start", "vm_started", "online",
                                                             "checkpoint", "stop", "exit"}));
    // The restore comes before the VM process is up, which tells this run's start from the first
    // one's.
    EXPECT_EQ(kinds(task.runs[1]), (std::vector<std::string>{"start", "restore", "vm_started",
                                                             "online", "exit"}));
    EXPECT_EQ(task.runs[0].pid, 860);
    EXPECT_EQ(task.runs[1].version, "7.7.26169");
    EXPECT_STREQ(task.runs[0].cause->key, "client_quit");
    // The runtime's line, with no date of its own, is on the harness's day.
    EXPECT_DOUBLE_EQ(task.runs[0].last_time - task.runs[0].first_time, 16 * 60 + 17);
    // Both runs count seconds on the same clock, so times can be subtracted across them: the
    // second run begins two minutes after the last line of the first.
    EXPECT_DOUBLE_EQ(task.runs[1].first_time - task.runs[0].last_time, 120);
}

// Both fixtures give the same cause and status 197 in the table of cases above, so `assumed` is
// what tells a guard read from its line from one inferred without it.
TEST(TriageRuns, TheDurationGuardIsAssumedOnlyWhereItsLineIsMissing) {
    // at() throws when there is no run, which GoogleTest reports as a failure, where [] would be
    // undefined.
    EXPECT_TRUE(diagnosed("returned_197.txt").runs.at(0).end.assumed);
    EXPECT_FALSE(diagnosed("returned_197_said.txt").runs.at(0).end.assumed);
}

TEST(TriageRuns, SuspendAndResumeComeFromTheStateChanges) {
    TASK task = diagnosed("finish_completed.txt");
    std::vector<EVENT_KIND> kinds;
    for (const EVENT& e : task.runs[0].events) kinds.push_back(e.kind);
    // Gives the index of the first event of a kind, or kinds.size() when there is none. That is
    // larger than any real index, so a kind that is missing fails the comparison where it stands
    // on the left: without a suspend event, the check of suspend before resume would fail.
    auto at = [&](EVENT_KIND k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
    EXPECT_LT(at(EVENT_ONLINE), at(EVENT_SUSPEND));
    EXPECT_LT(at(EVENT_SUSPEND), at(EVENT_RESUME));
    EXPECT_LT(at(EVENT_RESUME), at(EVENT_CHECKPOINT));
    EXPECT_LT(at(EVENT_CHECKPOINT), at(EVENT_EXIT));
}

TEST(TriageRuns, LinesOfASecondCopyInTheSameSlotStayInTheirOwnRun) {
    // The second copy starts while the first runs and gives up on the lock.
    const std::string log =
        "2026-12-22 10:00:00 (10): drennik (7.7.26169): starting\n"
        "2026-12-22 10:00:05 (10): VM state change detected. (old = 'poweroff', new = 'running')\n"
        "10:01:00 (11): Can't acquire lockfile (-108) - waiting 35s\n"
        "2026-12-22 10:01:10 (10): Checkpoint completed.\n"
        "10:01:35 (11): Can't acquire lockfile (-108) - exiting\n"
        "10:01:35 (11): called orvik_temporary_exit(600): Waiting to acquire slot directory "
        "lock.  Another instance may be running.\n"
        "2026-12-22 10:02:00 (10): VM Completion File Detected.\n"
        "10:02:02 (10): called orvik_finish(0)\n";
    // The name is only a label here, since the text is passed in and no file is opened.
    TASK task = read_task_log("log", log);
    diagnose_task(task);
    // The log has a single start line, so the second run has to come from the other pid, 11, in
    // the prefix.
    ASSERT_EQ(task.runs.size(), 2u);
    // Process 10 writes its completion and orvik_finish(0) after process 11 has already exited. If
    // lines went to whichever run was opened last, this end would land in the wrong run.
    EXPECT_STREQ(task.runs[0].cause->key, "completed");
    EXPECT_STREQ(task.runs[1].cause->key, "slot_locked");
}

TEST(TriageRuns, TheDumpedLogsAreNeitherEventsNorEvidence) {
    // A dumped VM log holds words of drennik's own lines; the trace's
    // records carry the harness's prefix.
    const std::string log =
        "2026-12-22 10:00:00 (10): drennik (7.7.26169): starting\n"
        "2026-12-22 10:00:05 (10): VM Premature Shutdown Detected.\n"
        "\n    Hypervisor System Log:\n\n"
        "\n    VM Execution Log:\n\n"
        "00:00:01.000000 VERR_VMX_MSR_ALL_VMX_DISABLED\n"
        "00:00:02.000000 Checkpoint completed.\n"
        "\n    VM Startup Log:\n\n"
        "\n    VM Trace Log:\n\n"
        "2026-12-22 10:00:04 (10): \nCommand: VBoxManage -q showvminfo x\nExit Code: 0\n"
        "Output:\nVM Completion File Detected.\n\n"
        "10:00:06 (10): called orvik_finish(194)\n";
    // The trace record carries pid 10 and a time one second before the line above the dump. It
    // must neither open a second run nor count as a line of this one.
    TASK task = read_task_log("log", log);
    diagnose_task(task);
    ASSERT_EQ(task.runs.size(), 1u);
    // "Checkpoint completed." stands only in the dumped VM log, so an event of this kind would
    // mean that the dump was read as the task's own lines.
    for (const EVENT& e : task.runs[0].events) EXPECT_NE(e.kind, EVENT_CHECKPOINT);
    // The completion line in the trace would speak for another cause if it were taken as evidence.
    EXPECT_STREQ(task.runs[0].cause->key, "premature_shutdown");
    // The dumped VM log still counts for failure classes: its VERR_VMX_MSR_ALL_VMX_DISABLED line
    // is the only marker of this one in the text.
    EXPECT_EQ(task.runs[0].failures,
              std::vector<LOGGED_FAILURE>{LOGGED_FAILURE_VM_EXTENSIONS_DISABLED});
}

TEST(TriageRuns, TheSlotsEndFileDecidesALogThatStopsShort) {
    TASK task = read_task_log("slot", "2026-12-22 10:00:00 (10): drennik (7.7.26169): starting\n"
                                      "2026-12-22 10:00:05 (10): Starting VM. (x, slot#0)\n");
    // The end file is set by hand between the two calls, because read_task_log sees only the log's
    // text. It has to be in place before diagnose_task, which falls back on it when the last run
    // shows no end.
    task.has_temporary_exit_file = true;
    // The first line is the delay and the second the reason, from which the cause checked below is
    // found.
    task.temporary_exit_file = "86400\nVM job unmanageable, restarting later.\n";
    diagnose_task(task);
    EXPECT_EQ(task.runs[0].end.kind, END_TEMPORARY);
    EXPECT_STREQ(task.runs[0].cause->key, "unmanageable");
}

// Every status and reason the administrators' table of exits names is a
// row of the triage's table, so that no end of the doc goes unexplained.
TEST(TriageExitTable, AgreesWithTheExitStatusesDoc) {
    const std::string doc = read_file(source_path("docs/exit-statuses.md"));
    ASSERT_FALSE(doc.empty());
    // The offsets of the two headings sort the table rows further down: a row between them is a
    // final status, and one after the second a temporary exit.
    const size_t final_at = doc.find("## Final statuses");
    const size_t temporary_at = doc.find("## Temporary exits");
    ASSERT_NE(final_at, std::string::npos);
    ASSERT_NE(temporary_at, std::string::npos);

    std::set<int> statuses;
    bool any_status = false, guest_reason = false, no_reason = false;
    std::set<std::string> reasons;
    for (const EXIT_CAUSE& row : exit_cause_table()) {
        if (row.kind == END_TEMPORARY) {
            // A null reason marks a row for reasons of the guest's own, which counts only if the
            // row also names evidence. An empty reason stands for an exit that gave none. Other
            // reasons are collected word for word.
            if (!row.reason) guest_reason = guest_reason || !row.evidence.empty();
            else if (!*row.reason) no_reason = true;
            else reasons.insert(row.reason);
        } else if (row.status == kAnyStatus) {
            any_status = true;
        } else {
            statuses.insert(row.status);
        }
    }

    std::istringstream lines(doc);
    std::string line;
    size_t pos = 0;
    size_t final_rows = 0, temporary_rows = 0;
    while (std::getline(lines, line)) {
        const size_t here = pos;
        // The 1 stands for the newline that getline drops, which keeps `here` equal to the line's
        // offset in `doc` and so comparable with the headings.
        pos += line.size() + 1;
        // Passes over prose and the rule under a table's header; only lines that start with a bar
        // go on.
        if (line.size() < 2 || line[0] != '|' || line.compare(0, 4, "|---") == 0) continue;
        // Cuts out the first cell. In "| 194 | text |" the search finds " |" at 5, so 3 characters
        // are taken from position 2, giving "194".
        const std::string cell = line.substr(2, line.find(" |", 1) - 2);
        if (cell == "Status" || cell == "Reason") continue;
        if (here > final_at && here < temporary_at) {
            ++final_rows;
            char* end = nullptr;
            long v = strtol(cell.c_str(), &end, 10);
            // The cell is a status only if strtol used all of it. A cell in words needs the table
            // to have a row for any status instead.
            if (end && *end == '\0') {
                EXPECT_TRUE(statuses.count(static_cast<int>(v))) << "status " << cell;
            } else {
                EXPECT_TRUE(any_status) << cell;
            }
        } else if (here > temporary_at) {
            ++temporary_rows;
            if (cell == "none") {
                EXPECT_TRUE(no_reason);
                continue;
            }
            if (cell.find("the guest's") == 0) {
                EXPECT_TRUE(guest_reason);
                continue;
            }
            size_t q = 0;
            int quoted = 0;
            // One cell may quote several reasons, and each must be in the table. In `"a" or "b"`
            // the first pair is at 0 and 2, and the search goes on from 3, past the closing quote,
            // so that it is not taken for the next opening one.
            while ((q = cell.find('"', q)) != std::string::npos) {
                size_t close = cell.find('"', q + 1);
                ASSERT_NE(close, std::string::npos) << cell;
                const std::string reason = cell.substr(q + 1, close - q - 1);
                EXPECT_TRUE(reasons.count(reason)) << "reason \"" << reason << "\"";
                ++quoted;
                q = close + 1;
            }
            // A row that is neither "none" nor the guest's must quote at least one reason, or it
            // would pass without being checked.
            EXPECT_GT(quoted, 0) << cell;
        }
    }
    // If the doc's headings or table layout changed, the loop could match no row and pass with
    // nothing compared. At least 11 rows of each sort must have been seen.
    EXPECT_GT(final_rows, 10u);
    EXPECT_GT(temporary_rows, 10u);
}

// Each row can be reached: a log holding the row's own end and evidence
// line is given that row, not one before it that matches more loosely.
TEST(TriageExitTable, NoRowIsShadowedByAnEarlierOne) {
    for (const EXIT_CAUSE& row : exit_cause_table()) {
        // These two kinds have no end line to write. Without the skip they would fall into the
        // last branch below and be logged as temporary exits.
        if (row.kind == END_NONE || row.kind == END_RETURNED) continue;
        std::string log = "2026-12-22 10:00:00 (10): drennik (7.7.26169): starting\n";
        if (!row.evidence.empty()) {
            log += std::string("2026-12-22 10:00:01 (10): ") + row.evidence.front() + "\n";
        }
        // A row for any status needs a number that no other row names, or that row could rightly
        // win.
        const int status = row.status == kAnyStatus ? -12345 : row.status;
        if (row.kind == END_FINAL) {
            log += "10:00:02 (10): called orvik_finish(" + std::to_string(status) + ")\n";
        } else if (row.kind == END_CRASH) {
            log += "SIGBUS: bus error\n\nExiting...\n";
        } else {
            // A null reason gets free text, which stands for words of the guest's. An empty one
            // leaves out the colon too, so the line ends at "orvik_temporary_exit(60)".
            const std::string reason = row.reason ? row.reason : "a reason of the guest's own";
            log += "10:00:02 (10): called orvik_temporary_exit(60)" +
                   (reason.empty() ? std::string() : ": " + reason) + "\n";
        }
        TASK task = read_task_log("log", log);
        diagnose_task(task);
        ASSERT_EQ(task.runs.size(), 1u) << row.key;
        ASSERT_NE(task.runs[0].cause, nullptr) << row.key;
        // Prints the built log on failure, since one test covers all the rows and the line alone
        // would not show which log went wrong.
        EXPECT_STREQ(task.runs[0].cause->key, row.key) << log;
    }
}

TEST(TriageExitTable, FailureClassesFollowTheMarkerTable) {
    // The sizes are asserted first because the loop indexes both tables by enum value. Each
    // entry's kind must equal its index, so a new class has to be added at the same place in the
    // enum and in both tables.
    ASSERT_EQ(failure_class_table().size(), static_cast<size_t>(LOGGED_FAILURE_COUNT));
    ASSERT_EQ(logged_failure_table().size(), static_cast<size_t>(LOGGED_FAILURE_COUNT));
    for (int i = 0; i < LOGGED_FAILURE_COUNT; ++i) {
        EXPECT_EQ(failure_class_table()[i].kind, i);
        EXPECT_EQ(logged_failure_table()[i].kind, i);
        for (const char* marker : logged_failure_table()[i].markers) {
            // The marker is set between other words to show that it is found anywhere in the text,
            // not just as a whole line.
            EXPECT_TRUE(log_shows_failure(std::string("x ") + marker + " y",
                                          static_cast<LOGGED_FAILURE>(i)));
        }
    }
}

}  // namespace
