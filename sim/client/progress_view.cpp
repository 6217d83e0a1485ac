#include "progress_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void PROGRESS_VIEW::report(double fraction, double cpu_time, double checkpoint_cpu_time) {
    cpu_time_ = cpu_time;
    checkpoint_cpu_time_ = checkpoint_cpu_time;
    if (fraction < 0 || !std::isfinite(fraction)) return;
    if (holding_ && fraction <= 0) return;
    holding_ = false;
    fraction = std::min(fraction, 1.0);
    if (!fraction_known_ || fraction < fraction_) {
        // First sight, or the task went back to an earlier checkpoint: the
        // work it had done since is lost, and so is the rate measured on it.
        base_fraction_ = fraction;
        base_elapsed_ = elapsed_;
        reached_elapsed_ = elapsed_;
    } else if (fraction > fraction_) {
        reached_elapsed_ = elapsed_;
    }
    fraction_known_ = true;
    fraction_ = fraction;
}

void PROGRESS_VIEW::advance(double t, bool running) {
    if (ticked_ && last_running_ && t > last_t_) elapsed_ += t - last_t_;
    ticked_ = true;
    last_t_ = t;
    last_running_ = running;
}

double PROGRESS_VIEW::time_left() const {
    if (!fraction_known_) return -1;
    if (fraction_ >= 1) return 0;
    double gained = fraction_ - base_fraction_;
    double took = reached_elapsed_ - base_elapsed_;
    if (gained <= 0 || took <= 0) return -1;
    // Counted from when the fraction was reached, so that the estimate
    // runs down between two reports instead of standing still.
    double left = (1 - fraction_) * took / gained - (elapsed_ - reached_elapsed_);
    return std::max(0.0, left);
}

std::string format_duration(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds)) return "--";
    // A year of seconds is far past any estimate worth a number.
    if (seconds > 366 * 86400.0) return "--";
    long s = std::lround(seconds);
    char buf[32];
    if (s < 3600) {
        snprintf(buf, sizeof(buf), "%ld:%02ld", s / 60, s % 60);
    } else {
        snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    }
    return buf;
}
