/*
 * Reads the wall clock and sleeps, both in fractional seconds.
 */
#include "simsup/clock.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cmath>

namespace simsup {

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void orvik_sleep(double seconds) {
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0)) return;
    if (seconds > 1e9) seconds = 1e9;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(std::floor(seconds));
    ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // nanosleep puts the unslept remainder back into ts, so a retry after a signal sleeps just the
    // rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace simsup
