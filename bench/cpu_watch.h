// When a VM's processes really stop computing, and start again, seen from
// outside: the sum of their process CPU clocks (exact to the nanosecond and
// brought up to date at each read) sampled every couple of milliseconds.
// An interval in which they gained at least a quarter of its length is
// "busy"; the VM has stopped at the end of the last busy interval that is
// followed by a quiet stretch (no busy interval, and less than 5 % of a core
// in all) of `quiet` seconds. The moment is known to one sampling interval,
// which each answer carries.
#ifndef DRENNIK_BENCH_CPU_WATCH_H
#define DRENNIK_BENCH_CPU_WATCH_H

#include <sys/types.h>

#include <functional>
#include <vector>

namespace bench {

class CpuWatch {
  public:
    explicit CpuWatch(std::vector<pid_t> pids) : pids_(std::move(pids)) {}

    // The processes' CPU seconds together; -1 once one of them is gone.
    double read() const;

    // Samples from now until `done(not_before)` holds and the processes
    // have been quiet for `quiet` seconds since their last busy interval,
    // or until `timeout`; `done` may move `not_before` later when it learns
    // more. Then `stopped` is the end (monotonic clock) of the first busy
    // interval ending at or after `not_before` that a quiet stretch follows
    // (`not_before` itself when none does: they were quiet then), and
    // `resolution` that interval's length. False on timeout or when a
    // process is gone.
    bool wait_stopped(double not_before, double quiet, double timeout,
                      const std::function<bool(double& not_before)>& done, double& stopped,
                      double& resolution) const;

    // Samples until `done()` holds and the processes gained at least
    // `share` of a core over the last `span` seconds, or until `timeout`.
    // `started` is the start of the first busy interval (monotonic clock).
    bool wait_running(double share, double span, double timeout, const std::function<bool()>& done,
                      double& started) const;

    // How often a sample is taken.
    static constexpr double kPeriod = 0.002;

  private:
    struct Sample {
        double at;   // monotonic clock
        double cpu;  // CPU seconds
    };
    bool busy(const Sample& a, const Sample& b) const;
    std::vector<pid_t> pids_;
};

}  // namespace bench

#endif  // DRENNIK_BENCH_CPU_WATCH_H
