/*
 * Builds the text of events and progress and writes it to one stream. The free functions only make
 * strings; DISPLAY's methods decide when one is printed. A tick moves the view's clock on, then
 * prints nothing, a plain line or a redrawn live line, depending on the mode. While drawn_ is set,
 * line_ stands on the current terminal row without a newline, so event clears it and puts it back,
 * and finish ends it.
 */
#include "display.h"

#include <algorithm>

std::string event_line(double t, const std::string& what) {
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "[%6.1f] ", t);
    std::string line = stamp;
    for (char c : what) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    return line;
}

std::string progress_text(const PROGRESS_VIEW& v, const char* state) {
    char fraction[32] = "--%";
    if (v.fraction_known()) snprintf(fraction, sizeof(fraction), "%.1f%%", v.fraction() * 100);
    char buf[256];
    snprintf(buf, sizeof(buf), "%s  elapsed %s  left %s  cpu %.1f s  checkpoint %.1f s  %s",
             fraction, format_duration(v.elapsed()).c_str(), format_duration(v.time_left()).c_str(),
             v.cpu_time(), v.checkpoint_cpu_time(), state);
    return buf;
}

std::string live_line(const PROGRESS_VIEW& v, const char* state) {
    const int width = 20;
    // Clamped because a fraction outside 0 to 1 could make a count below negative, which the cast
    // to size_t would turn into a huge length.
    double f = v.fraction_known() ? std::min(1.0, std::max(0.0, v.fraction())) : 0;
    // Full only when done: 99.9 % is not a full bar.
    int full = std::min(static_cast<int>(f * width), width);
    return "[" + std::string(static_cast<size_t>(full), '#') +
           std::string(static_cast<size_t>(width - full), '-') + "] " + progress_text(v, state);
}

void DISPLAY::clear_line() {
    if (drawn_) fputs("\r\033[K", out_);
}

void DISPLAY::event(double t, const std::string& what) {
    clear_line();
    fprintf(out_, "%s\n", event_line(t, what).c_str());
    if (drawn_) fputs(line_.c_str(), out_);
    fflush(out_);
}

void DISPLAY::tick(double t, const char* state) {
    // Comes before the mode checks so that the view's clock also runs on ticks that print nothing.
    view_.advance(t, std::string(state) == "running");
    if (mode_ == DISPLAY_MODE::quiet) return;
    if (mode_ == DISPLAY_MODE::lines) {
        if (printed_ && state == last_line_state_ && t < last_line_t_ + line_interval_) return;
        printed_ = true;
        last_line_t_ = t;
        last_line_state_ = state;
        fprintf(out_, "%s\n", event_line(t, "progress " + progress_text(view_, state)).c_str());
        fflush(out_);
        return;
    }
    std::string line = live_line(view_, state);
    // Stops one column short of the width: of 40 columns, 39 are used.
    if (width_ > 1 && line.size() > static_cast<size_t>(width_ - 1)) {
        line.resize(static_cast<size_t>(width_ - 1));
    }
    if (drawn_ && line_ == line) return;
    clear_line();
    line_ = line;
    fputs(line_.c_str(), out_);
    fflush(out_);
    drawn_ = true;
}

void DISPLAY::finish() {
    if (!drawn_) return;
    fputc('\n', out_);
    fflush(out_);
    drawn_ = false;
}
