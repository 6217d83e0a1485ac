/*
 * Checks the host's clock against real time and the fake clock against exact figures, including a
 * sleeper on a second thread that only advance() may wake.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fake_clock.h"

TEST(ClockTest, SystemClockSleepsAtLeastTheTimeAndNotForNegativeOnes) {
    Clock& c = Clock::system();
    const double t0 = c.now();
    c.sleep(0.05);
    EXPECT_GE(c.now() - t0, 0.039);  // the sleep's 10 ms of slack
    const double t1 = c.now();
    c.sleep(-5);
    c.sleep(std::nan(""));
    // A sleep that took -5 for 5 would break this bound.
    EXPECT_LT(c.now() - t1, 5);
}

TEST(ClockTest, FakeClockMovesOnBySleepingAndRecordsEachPause) {
    FakeClock c(100);
    int hooked = 0;
    c.on_sleep([&](double) { ++hooked; });
    c.sleep(2);
    c.sleep(0.5);
    c.sleep(-1);
    EXPECT_DOUBLE_EQ(c.now(), 102.5);
    // The negative pause is recorded as 0 and still runs the hook.
    EXPECT_EQ(c.sleeps(), (std::vector<double>{2, 0.5, 0}));
    EXPECT_DOUBLE_EQ(c.slept(), 2.5);
    EXPECT_EQ(hooked, 3);
}

TEST(ClockTest, HeldFakeClockKeepsASleeperUntilTheTimePassesItsDeadline) {
    FakeClock c(0);
    c.hold(true);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        c.sleep(10);
        woke = true;
    });
    // Without this wait the sleeper might start after advance(9), and its deadline would be 19.
    ASSERT_TRUE(c.wait_for_sleepers(1));
    c.advance(9);
    // Still asleep: the deadline is 10.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke);
    c.advance(1);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_DOUBLE_EQ(c.now(), 10);
}
