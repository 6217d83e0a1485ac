// What the client shows while it runs. On a terminal one live line (a
// progress bar, the fraction done, the task's elapsed time, an estimate of
// the time left, CPU times and the state) with the events printed above
// it; elsewhere the events and, between them, a plain progress line every
// few seconds and at each change of state; with --quiet the events alone.
#ifndef DRENNIK_SIM_CLIENT_DISPLAY_H
#define DRENNIK_SIM_CLIENT_DISPLAY_H

#include <cstdio>
#include <string>

#include "progress_view.h"

enum class DISPLAY_MODE {
    live,   // stdout is a terminal
    lines,  // stdout is a file or a pipe: a log a reader scrolls back in
    quiet,  // --quiet
};

// Seconds between two progress lines in DISPLAY_MODE::lines.
constexpr double kProgressLineInterval = 5;

class DISPLAY {
  public:
    // width: the terminal's columns, 0 when unknown; a live line longer
    // than the terminal would wrap, and the next redraw could no longer
    // overwrite it, so it is cut to fit.
    DISPLAY(FILE* out, DISPLAY_MODE mode, int width = 0,
            double line_interval = kProgressLineInterval)
        : out_(out), mode_(mode), width_(width), line_interval_(line_interval) {}
    ~DISPLAY() { finish(); }
    DISPLAY(const DISPLAY&) = delete;
    DISPLAY& operator=(const DISPLAY&) = delete;

    // "[  12.3] what"; line feeds inside what are shown as "\n".
    void event(double t, const std::string& what);

    // The session's news for the progress shown (see PROGRESS_VIEW).
    void new_run() { view_.new_run(); }
    void report(double fraction, double cpu_time, double checkpoint_cpu_time) {
        view_.report(fraction, cpu_time, checkpoint_cpu_time);
    }
    // `t` seconds from the first start, the task in `state` ("running",
    // "suspended", "restarting"): redraws the live line, or prints a
    // progress line when one is due.
    void tick(double t, const char* state);

    // Ends the live line, if one is drawn.
    void finish();

    const PROGRESS_VIEW& view() const { return view_; }

  private:
    void clear_line();

    FILE* out_;
    DISPLAY_MODE mode_;
    int width_;
    double line_interval_;
    PROGRESS_VIEW view_;
    bool drawn_ = false;
    std::string line_;  // the live line last drawn
    bool printed_ = false;
    double last_line_t_ = 0;  // the last progress line's time and state
    std::string last_line_state_;
};

// "[%6.1f] what" with line feeds escaped.
std::string event_line(double t, const std::string& what);

// "42.0%  elapsed 1:05  left 1:30  cpu 60.2 s  checkpoint 55.0 s  running".
std::string progress_text(const PROGRESS_VIEW& v, const char* state);

// The live line: a bar of the fraction done, then progress_text.
std::string live_line(const PROGRESS_VIEW& v, const char* state);

#endif  // DRENNIK_SIM_CLIENT_DISPLAY_H
