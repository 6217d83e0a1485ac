// What the client shows while it runs: on a terminal one live line (a
// progress bar, CPU times and the task's state) with the events printed
// above it; otherwise, or with --quiet, only the events, one line each.
#ifndef DRENNIK_SIM_CLIENT_DISPLAY_H
#define DRENNIK_SIM_CLIENT_DISPLAY_H

#include <cstdio>
#include <string>

class DISPLAY {
  public:
    // live: draw the live line (stdout is a terminal and not --quiet).
    DISPLAY(FILE* out, bool live) : out_(out), live_(live) {}
    ~DISPLAY() { finish(); }
    DISPLAY(const DISPLAY&) = delete;
    DISPLAY& operator=(const DISPLAY&) = delete;

    // "[  12.3] what"; line feeds inside what are shown as "\n".
    void event(double t, const std::string& what);
    // Redraws the live line (nothing when not live).
    void status(double fraction_done, double cpu_time, double checkpoint_cpu_time,
                const char* state);
    // Ends the live line, if one is drawn.
    void finish();

  private:
    void clear_line();

    FILE* out_;
    bool live_;
    bool drawn_ = false;
    std::string line_;  // the live line last drawn
};

// "[%6.1f] what" with line feeds escaped.
std::string event_line(double t, const std::string& what);

#endif  // DRENNIK_SIM_CLIENT_DISPLAY_H
