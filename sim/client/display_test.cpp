// What the client shows: the progress it keeps across runs, its estimate,
// and the lines it prints on a terminal, elsewhere and with --quiet. Times
// are given, not read: each case runs on a clock of its own.
#include "display.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step of a session as the display sees it, and the progress text
// expected after it (nullptr: not checked).
struct STEP {
    // The kind decides which fields count: the test loop reads state for a tick only, and a
    // new_run uses nothing but expect.
    enum KIND { tick, report, new_run } kind;
    double a = 0;  // tick: t; report: fraction (< 0: none)
    const char* state = "running";
    double cpu = 0, checkpoint = 0;
    const char* expect = nullptr;
};

// The braces fill STEP by position, so a change to the order of its fields must be carried into
// all three helpers.
STEP at(double t, const char* state, const char* expect = nullptr) {
    return {STEP::tick, t, state, 0, 0, expect};
}
STEP reported(double fraction, double cpu, double checkpoint, const char* expect = nullptr) {
    return {STEP::report, fraction, "", cpu, checkpoint, expect};
}
STEP restarted(const char* expect = nullptr) {
    return {STEP::new_run, 0, "", 0, 0, expect};
}

// The steps of a case run in order on one view, so an expectation depends on every step before it.
struct VIEW_CASE {
    const char* name;
    std::vector<STEP> steps;
};

// The expected times can be checked by hand. In the second case 25 % took 20 s, so the other 75 %
// needs 60 s ("left 1:00"), and 10 s later 50 s remain. In the case that goes back to 0.3, the old
// rate is dropped: the next 0.1 takes 10 s, so the remaining 0.6 needs 60 s.
TEST(ClientDisplay, ProgressAcrossRunsAndItsEstimate) {
    // Time between two ticks counts by the state of the earlier one. In the suspended case the
    // tick at 60 still shows 0:15, since the task stood still from 15 on; the tick at 62 adds the
    // 2 s since 60 although it says "restarting", which gives the 0:17 seen at 3663.
    const VIEW_CASE cases[] = {
        {"nothing reported yet",
         {at(0, "running"), at(3, "running",
                               "--%  elapsed 0:03  left --  cpu 0.0 s  checkpoint "
                               "0.0 s  running")}},
        {"the estimate comes from the rate since the first report and runs down",
         {at(0, "running"),
          reported(0, 1, 0,
                   "0.0%  elapsed 0:00  left --  cpu 1.0 s  "
                   "checkpoint 0.0 s  running"),
          at(20, "running"),
          reported(0.25, 10, 5,
                   "25.0%  elapsed 0:20  left 1:00  cpu 10.0 s  checkpoint 5.0 s  "
                   "running"),
          at(30, "running",
             "25.0%  elapsed 0:30  left 0:50  cpu 10.0 s  checkpoint 5.0 s  "
             "running"),
          // An overdue report leaves 0, not a negative time.
          at(100, "running",
             "25.0%  elapsed 1:40  left 0:00  cpu 10.0 s  checkpoint 5.0 s  "
             "running")}},
        {"suspended and between runs the task's elapsed time stands still",
         {at(0, "running"), reported(0, 0, 0), at(10, "running"), reported(0.5, 8, 8),
          at(15, "suspended",
             "50.0%  elapsed 0:15  left 0:05  cpu 8.0 s  checkpoint 8.0 s  "
             "suspended"),
          at(60, "running",
             "50.0%  elapsed 0:15  left 0:05  cpu 8.0 s  checkpoint 8.0 s  "
             "running"),
          at(62, "restarting"), at(3662, "restarting"),
          at(3663, "running",
             "50.0%  elapsed 0:17  left 0:03  cpu 8.0 s  checkpoint 8.0 s  "
             "running")}},
        {"a restart keeps the progress until the new run reports some above 0",
         {at(0, "running"), reported(0, 0, 0), at(40, "running"), reported(0.4, 30, 30),
          at(41, "restarting"), at(43, "restarting"), restarted(),
          at(43.5, "running",
             "40.0%  elapsed 0:41  left 0:59  cpu 30.0 s  checkpoint 30.0 s  "
             "running"),
          // The new run's first reports: no fraction yet, then the 0 of a
          // task that has not read its progress back.
          reported(-1, 30, 30), reported(0, 30, 30),
          at(44, "running",
             "40.0%  elapsed 0:42  left 0:59  cpu 30.0 s  checkpoint 30.0 s  "
             "running"),
          reported(0.45, 35, 30,
                   "45.0%  elapsed 0:42  left 0:51  cpu 35.0 s  checkpoint 30.0 s  "
                   "running"),
          // Once the run has reported, 0 means 0 again.
          reported(0, 36, 30,
                   "0.0%  elapsed 0:42  left --  cpu 36.0 s  checkpoint 30.0 s  "
                   "running")}},
        {"a run that went back to an earlier checkpoint measures its rate afresh",
         {at(0, "running"), reported(0.1, 0, 0), at(10, "running"), reported(0.6, 0, 0),
          restarted(),
          reported(0.3, 0, 0,
                   "30.0%  elapsed 0:10  left --  cpu 0.0 s  checkpoint "
                   "0.0 s  running"),
          at(20, "running"),
          reported(0.4, 0, 0,
                   "40.0%  elapsed 0:20  left 1:00  cpu 0.0 s  checkpoint 0.0 s  "
                   "running")}},
        {"a first run's 0 is shown, and a finished task has nothing left",
         {restarted(), at(0, "running"),
          reported(0, 1, 0, "0.0%  elapsed 0:00  left --  cpu 1.0 s  checkpoint 0.0 s  running"),
          at(4000, "running"),
          reported(1.5, 2, 0,
                   "100.0%  elapsed 1:06:40  left 0:00  cpu 2.0 s  checkpoint 0.0 s  "
                   "running")}},
    };
    for (const VIEW_CASE& c : cases) {
        PROGRESS_VIEW v;
        // Kept across steps because a report carries no state: the text after it is checked with
        // the state of the last tick, or "running" before the first.
        const char* state = "running";
        for (size_t i = 0; i < c.steps.size(); i++) {
            const STEP& s = c.steps[i];
            if (s.kind == STEP::tick) {
                v.advance(s.a, std::string(s.state) == "running");
                state = s.state;
            } else if (s.kind == STEP::report) {
                v.report(s.a, s.cpu, s.checkpoint);
            } else {
                v.new_run();
            }
            // Steps without an expectation only prepare the view for later ones.
            if (s.expect) {
                EXPECT_EQ(progress_text(v, state), s.expect) << c.name << ", step " << i;
            }
        }
    }
}

TEST(ClientDisplay, Durations) {
    EXPECT_EQ(format_duration(-1), "--");
    EXPECT_EQ(format_duration(0), "0:00");
    // Rounding has to come before the split into minutes and seconds, or this would read "0:60".
    EXPECT_EQ(format_duration(59.6), "1:00");
    EXPECT_EQ(format_duration(3599), "59:59");
    EXPECT_EQ(format_duration(3600), "1:00:00");
    // 25 * 3600 + 60 + 1: hours go on past 24 and are not turned into days.
    EXPECT_EQ(format_duration(90061), "25:01:01");
    // A time too long to be useful is shown like an unknown one.
    EXPECT_EQ(format_duration(1e12), "--");
}

// A display writing into memory.
struct CAPTURE {
    // buf and size must be declared before f: members are initialised in that order, and
    // open_memstream takes the addresses of both.
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    ~CAPTURE() {
        // The stream has to be closed first, as closing still updates buf; the buffer then belongs
        // to the caller, who frees it.
        fclose(f);
        free(buf);
    }
    std::string text() {
        // buf and size are only brought up to date by a flush or a close. The text is returned as
        // a copy because later writes may move the buffer.
        fflush(f);
        return std::string(buf, size);
    }
};

// The inner block destroys the display before the text is read, so whatever its destructor writes
// is part of the comparison.
TEST(ClientDisplay, PlainLinesAtTheIntervalAndAtEachChangeOfState) {
    CAPTURE out;
    {
        DISPLAY d(out.f, DISPLAY_MODE::lines, 0, 5);
        // Ticks come every 0.5 s from 0 to 15. Halves are exact in binary, so the ticks at 5 and
        // 13 fall precisely on the interval.
        for (int i = 0; i <= 30; i++) {
            double t = i * 0.5;
            // Goes out at once and does not shift the next progress line, which still comes at 5.
            if (i == 4) d.event(t, "start run 1 pid 7");
            // A report alone prints nothing: the 50 % given at 3 first shows at 5.
            if (i == 6) d.report(0.5, 3, 1);
            d.tick(t, t >= 7 && t < 8 ? "suspended" : "running");
        }
    }
    // The lines at 7 and 8 come from changes of state, and each starts the interval anew, so the
    // next is due at 8 + 5 = 13 and the one after that, at 18, is never reached. Elapsed is 0:07
    // at both 7 and 8 because the second between them was suspended.
    EXPECT_EQ(out.text(),
              "[   0.0] progress --%  elapsed 0:00  left --  cpu 0.0 s  checkpoint 0.0 s  running\n"
              "[   2.0] start run 1 pid 7\n"
              "[   5.0] progress 50.0%  elapsed 0:05  left --  cpu 3.0 s  checkpoint 1.0 s  "
              "running\n"
              "[   7.0] progress 50.0%  elapsed 0:07  left --  cpu 3.0 s  checkpoint 1.0 s  "
              "suspended\n"
              "[   8.0] progress 50.0%  elapsed 0:07  left --  cpu 3.0 s  checkpoint 1.0 s  "
              "running\n"
              "[  13.0] progress 50.0%  elapsed 0:12  left --  cpu 3.0 s  checkpoint 1.0 s  "
              "running\n");
}

TEST(ClientDisplay, LiveLineIsRedrawnInPlaceBelowTheEventsAndFitsTheTerminal) {
    CAPTURE out;
    {
        DISPLAY d(out.f, DISPLAY_MODE::live, 40);
        d.tick(0, "running");
        d.tick(0.1, "running");  // the same line: not drawn again
        d.event(0.1, "send control: <suspend/>");
        d.report(0.5, 0, 0);
        d.tick(0.2, "suspended");
        // Ends the live line, so the event after it is printed without a clearing sequence or a
        // redraw, and the destructor's own finish adds nothing.
        d.finish();
        d.event(0.3, "result: succeeded");
    }
    // Both strings are 39 characters long, one less than the 40 columns given.
    const std::string first = "[--------------------] --%  elapsed 0:0";
    const std::string second = "[##########----------] 50.0%  elapsed 0";
    // The first line appears twice: once drawn by the tick at 0 and once put back after the event.
    // The second replaces it in place, with no newline between them.
    EXPECT_EQ(out.text(), first + "\r\033[K[   0.1] send control: <suspend/>\n" + first +
                              "\r\033[K" + second + "\n[   0.3] result: succeeded\n");
}

TEST(ClientDisplay, QuietShowsTheEventsAlone) {
    CAPTURE out;
    {
        DISPLAY d(out.f, DISPLAY_MODE::quiet);
        d.tick(0, "running");
        // The line feed must come out as a backslash and an n, so that one event stays one line.
        d.event(1, "a\nb");
        d.tick(10, "suspended");
    }
    EXPECT_EQ(out.text(), "[   1.0] a\\nb\n");
}

TEST(ClientDisplay, BarIsFullOnlyWhenDone) {
    PROGRESS_VIEW v;
    // 0.999 * 20 is 19.98, cut down to 19 marks; rounding would fill the bar too early.
    v.report(0.999, 0, 0);
    // 22 characters are the 20 cells and their two brackets.
    EXPECT_EQ(live_line(v, "running").substr(0, 22), "[###################-]");
    v.report(1, 0, 0);
    EXPECT_EQ(live_line(v, "running").substr(0, 22), "[####################]");
}

}  // namespace
