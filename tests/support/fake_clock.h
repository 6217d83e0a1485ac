// A clock of the test's own. Time stands still until something moves it, so
// a wait of any length costs nothing and every pause is on record.
//
// By default a sleep moves the time on by its own length and returns at once
// (the code under test runs as if the time had passed). A clock that is
// held instead keeps each sleeper waiting until the test moves the time past
// its deadline with advance(): that is how a test steps a thread that paces
// itself by the clock, one tick at a time. Safe from any thread.
#ifndef DRENNIK_TESTS_SUPPORT_FAKE_CLOCK_H
#define DRENNIK_TESTS_SUPPORT_FAKE_CLOCK_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "clock.h"

class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1.7e9) : now_(start) {}

    double now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    void sleep(double seconds) override {
        if (!(seconds > 0)) seconds = 0;
        std::function<void(double)> hook;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            sleeps_.push_back(seconds);
            if (held_) {
                const double deadline = now_ + seconds;
                ++sleepers_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return now_ >= deadline || !held_; });
                --sleepers_;
            } else {
                now_ += seconds;
            }
            hook = on_sleep_;
        }
        // Outside the lock: a hook may read or move the clock.
        if (hook) hook(seconds);
    }

    // Moves the time on, waking the sleepers whose deadline it passes.
    void advance(double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += seconds;
        changed_.notify_all();
    }
    void set(double t) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ = t;
        changed_.notify_all();
    }

    // Held: sleepers wait for advance(). Releasing wakes them all.
    void hold(bool held) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    // Waits (real time, at most `seconds`) until `n` threads sleep on a held
    // clock; false on the deadline.
    bool wait_for_sleepers(int n, double seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return sleepers_ >= n; });
    }

    // Called after every sleep with its length, on the sleeping thread.
    void on_sleep(std::function<void(double)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        on_sleep_ = std::move(hook);
    }

    // The lengths of the sleeps so far, in order.
    std::vector<double> sleeps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sleeps_;
    }
    double slept() const {
        std::lock_guard<std::mutex> lock(mutex_);
        double total = 0;
        for (double s : sleeps_) total += s;
        return total;
    }
    void clear_sleeps() {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    double now_;
    bool held_ = false;
    int sleepers_ = 0;
    std::vector<double> sleeps_;
    std::function<void(double)> on_sleep_;
};

#endif  // DRENNIK_TESTS_SUPPORT_FAKE_CLOCK_H
