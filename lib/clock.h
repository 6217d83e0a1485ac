// The program's one source of time. Every layer that tells the time or
// waits takes a Clock, so that a test can run a thirty-second wait, a
// sequence of retries or a day of supervision in no time with a clock of its
// own (tests/support/fake_clock.h), and see exactly which pauses were made.
#ifndef DRENNIK_LIB_CLOCK_H
#define DRENNIK_LIB_CLOCK_H

class Clock {
public:
    virtual ~Clock() = default;

    // Seconds since the epoch, with a fraction.
    virtual double now() = 0;
    // Returns once `seconds` have passed (not earlier on a signal); a
    // negative or NaN time returns at once.
    virtual void sleep(double seconds) = 0;

    // The host's clock: now() is dtime(), sleep() is orvik_sleep(). Safe from
    // any thread; never destroyed.
    static Clock& system();
};

#endif  // DRENNIK_LIB_CLOCK_H
