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

void DISPLAY::clear_line() {
    if (drawn_) fputs("\r\033[K", out_);
}

void DISPLAY::event(double t, const std::string& what) {
    clear_line();
    fprintf(out_, "%s\n", event_line(t, what).c_str());
    if (drawn_) fputs(line_.c_str(), out_);
    fflush(out_);
}

void DISPLAY::status(double fraction_done, double cpu_time, double checkpoint_cpu_time,
                     const char* state) {
    if (!live_) return;
    const int width = 30;
    double f = std::min(1.0, std::max(0.0, fraction_done));
    int full = static_cast<int>(f * width + 0.5);
    char buf[256];
    snprintf(buf, sizeof(buf), "[%s%s] %5.1f%%  cpu %8.1f s  checkpoint %8.1f s  %s",
             std::string(static_cast<size_t>(full), '#').c_str(),
             std::string(static_cast<size_t>(width - full), '-').c_str(), f * 100, cpu_time,
             checkpoint_cpu_time, state);
    if (drawn_ && line_ == buf) return;
    clear_line();
    line_ = buf;
    fputs(buf, out_);
    fflush(out_);
    drawn_ = true;
}

void DISPLAY::finish() {
    if (!drawn_) return;
    fputc('\n', out_);
    fflush(out_);
    drawn_ = false;
}
