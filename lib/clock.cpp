#include "clock.h"

#include "util.h"

namespace {

class SystemClock final : public Clock {
public:
    double now() override { return dtime(); }
    void sleep(double seconds) override { orvik_sleep(seconds); }
};

}  // namespace

Clock& Clock::system() {
    // Never destroyed: a thread still sleeping on it at exit must not find
    // it gone.
    static SystemClock* clock = new SystemClock;
    return *clock;
}
