// The main thread's wait for the client's next request. The loop of a task
// that acts on requests itself paces its passes by sleeping; a suspend that
// came just after a pass looked would wait out that sleep, while the
// volunteer who asked wants the machine back now.
#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "runtime_state.h"

using orvik_runtime::rt;

namespace {

// Longer waits are cut to this, so that the conversion to the steady
// clock's ticks cannot overflow.
constexpr double kLongestWait = 86400;

// While the runtime holds the main thread in its SIGALRM handler during a
// suspension, that thread must not keep request_mutex, which the timer
// thread takes to record the resume. Without act_on_control there is no
// interval timer, and nothing to block.
class AlarmBlockedWhenHeld {
  public:
    AlarmBlockedWhenHeld() : blocked_(rt.options.act_on_control != 0) {
        if (!blocked_) return;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
    }
    ~AlarmBlockedWhenHeld() {
        if (blocked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    AlarmBlockedWhenHeld(const AlarmBlockedWhenHeld&) = delete;
    AlarmBlockedWhenHeld& operator=(const AlarmBlockedWhenHeld&) = delete;

  private:
    const bool blocked_;
    sigset_t saved_;
};

}  // namespace

void record_request() {
    {
        std::lock_guard<std::mutex> lock(rt.request_mutex);
        rt.request_sequence.store(rt.request_sequence.load() + 1);
    }
    rt.request_recorded.notify_all();
}

unsigned long orvik_request_sequence() {
    return rt.request_sequence.load();
}

unsigned long orvik_wait_for_request(double seconds, unsigned long seen) {
    // A request already there is answered without a system call.
    unsigned long now = rt.request_sequence.load();
    if (now != seen || !(seconds > 0)) return now;
    if (seconds > kLongestWait) seconds = kLongestWait;
    AlarmBlockedWhenHeld blocked;
    std::unique_lock<std::mutex> lock(rt.request_mutex);
    rt.request_recorded.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return rt.request_sequence.load() != seen; });
    return rt.request_sequence.load();
}
