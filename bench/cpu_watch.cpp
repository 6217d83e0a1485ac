#include "cpu_watch.h"

#include <cmath>

#include "overhead_util.h"

namespace bench {
namespace {

// A busy interval: at least this share of its length in CPU time.
constexpr double kBusyShare = 0.25;
// A quiet stretch may hold this share of its length in CPU time at most:
// a stopped VM process still answers its control channel now and then.
constexpr double kQuietShare = 0.05;
// Every this many samples `done()` is asked (it may read a file).
constexpr int kAskEvery = 10;

}  // namespace

double CpuWatch::read() const {
    double sum = 0;
    for (pid_t p : pids_) {
        double c = process_cpu(p);
        if (c < 0) return -1;
        sum += c;
    }
    return sum;
}

bool CpuWatch::busy(const Sample& a, const Sample& b) const {
    return b.cpu - a.cpu >= kBusyShare * (b.at - a.at);
}

bool CpuWatch::wait_stopped(double not_before, double quiet, double timeout,
                            const std::function<bool(double&)>& done, double& stopped,
                            double& resolution) const {
    std::vector<Sample> s;
    double until = wall_now() + timeout;
    double last_busy_end = -1;
    bool is_done = false;
    for (int n = 0;; ++n) {
        double cpu = read();
        double at = wall_now();
        if (cpu < 0) return false;
        s.push_back({at, cpu});
        if (s.size() >= 2 && busy(s[s.size() - 2], s.back())) last_busy_end = at;
        if (!is_done && n % kAskEvery == 0) is_done = done(not_before);
        if (is_done && at - std::max(last_busy_end, not_before) >= quiet) break;
        if (at > until) return false;
        sleep_for(kPeriod);
    }
    // The first busy interval at or after `not_before` with a quiet stretch
    // after it; a stretch that holds no busy interval but too much CPU in
    // all is not quiet, and the search goes on past it.
    auto quiet_after = [&](size_t from) {
        size_t k = from;
        while (k + 1 < s.size() && s[k + 1].at - s[from].at <= quiet) {
            if (busy(s[k], s[k + 1])) return false;
            ++k;
        }
        double span = s[k].at - s[from].at;
        return span >= quiet * 0.9 && s[k].cpu - s[from].cpu <= kQuietShare * span;
    };
    size_t first = 0;
    while (first + 1 < s.size() && s[first].at < not_before)
        ++first;
    if (first < s.size() && quiet_after(first) && (first == 0 || !busy(s[first - 1], s[first]))) {
        stopped = not_before;
        resolution = first > 0 ? s[first].at - s[first - 1].at : kPeriod;
        return true;
    }
    for (size_t k = first > 0 ? first : 1; k < s.size(); ++k) {
        if (busy(s[k - 1], s[k]) && quiet_after(k)) {
            stopped = s[k].at;
            resolution = s[k].at - s[k - 1].at;
            return true;
        }
    }
    return false;
}

bool CpuWatch::wait_running(double share, double span, double timeout,
                            const std::function<bool()>& done, double& started) const {
    std::vector<Sample> s;
    double until = wall_now() + timeout;
    started = NAN;
    bool is_done = false;
    for (int n = 0;; ++n) {
        double cpu = read();
        double at = wall_now();
        if (cpu < 0) return false;
        s.push_back({at, cpu});
        size_t k = s.size() - 1;
        if (k >= 1 && std::isnan(started) && busy(s[k - 1], s[k])) started = s[k - 1].at;
        if (!is_done && n % kAskEvery == 0) is_done = done();
        if (is_done && !std::isnan(started)) {
            size_t j = k;
            while (j > 0 && at - s[j].at < span)
                --j;
            if (at - s[j].at >= span && cpu - s[j].cpu >= share * (at - s[j].at)) return true;
        }
        if (at > until) return false;
        sleep_for(kPeriod);
    }
}

}  // namespace bench
