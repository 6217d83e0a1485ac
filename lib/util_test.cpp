#include "util.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

#include "testutil.h"
#include "unique_fd.h"

namespace {

// --- time ---

TEST(UtilTime, DtimeIsTheWallClockWithFractions) {
    double t = dtime();
    // time() drops the fraction, so two readings of the same instant can differ by almost a
    // second.
    EXPECT_NEAR(t, static_cast<double>(time(nullptr)), 2.0);
    bool saw_fraction = false;
    // One reading may fall exactly on a whole second, so up to 100 are tried and the first with a
    // fraction ends the loop.
    for (int i = 0; i < 100 && !saw_fraction; i++) {
        double x = dtime();
        saw_fraction = x != std::floor(x);
    }
    EXPECT_TRUE(saw_fraction);
}

// Uses the steady clock, so a step of the wall clock during a test does not distort the measured
// time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Empty on purpose: an ignored signal would not interrupt a sleep, and the default action of
// SIGUSR1 ends the process.
void on_usr1(int) {}

// Sends SIGUSR1 to one thread every 50 ms while it lives. The handler is
// installed without SA_RESTART, so each signal cuts the sleep it lands in.
class SignalStorm {
  public:
    // The handler goes in before the sender thread starts, since a signal arriving first would end
    // the process.
    explicit SignalStorm(pthread_t target) {
        struct sigaction sa = {};
        sa.sa_handler = on_usr1;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        sender_ = std::thread([this, target] {
            while (!stop_) {
                pthread_kill(target, SIGUSR1);
                sent_++;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // The order matters: the old handler returns only after the join, when no further signal can
    // be sent. The join may wait out the sender's current 50 ms pause.
    ~SignalStorm() {
        stop_ = true;
        sender_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }
    int sent() const { return sent_; }

  private:
    struct sigaction old_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread sender_;
};

TEST(UtilSleep, LastsTheFullTimeUnderAStreamOfSignals) {
    double elapsed;
    int sent;
    {
        SignalStorm storm(pthread_self());
        auto start = std::chrono::steady_clock::now();
        // Takes both branches of orvik_sleep: whole-second sleep() calls while at least 1 s
        // remains, then usleep(). Without the loop, the first signal would end it after roughly 50
        // ms.
        orvik_sleep(2.5);
        // Taken before the block ends, so the storm's join is not counted.
        elapsed = seconds_since(start);
        sent = storm.sent();
    }
    // The deadline is 10 ms early, at 2.49 s; the other 10 ms allow for differences between the
    // two clocks.
    EXPECT_GE(elapsed, 2.48);
    EXPECT_LT(elapsed, 10.0);
    EXPECT_GT(sent, 5);  // the sleep really was interrupted
}

TEST(UtilSleep, ShortZeroAndNegativeTimesReturn) {
    // Unclamped, -0.5 would become -500000 and wrap in a 32-bit unsigned type to 4294467296
    // microseconds, about 71 minutes. NaN fails every comparison, so it also ends the loop after
    // one pass.
    for (double s : {0.001, 0.0, -0.5, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto start = std::chrono::steady_clock::now();
        orvik_sleep(s);
        EXPECT_LT(seconds_since(start), 5.0) << s;
    }
}

TEST(UtilSleep, FractionBelowOneSecond) {
    auto start = std::chrono::steady_clock::now();
    orvik_sleep(0.3);
    double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.29);
    EXPECT_LT(elapsed, 5.0);
}

// Sets TZ for the life of the object and restores the old value.
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied, because the setenv() below may invalidate the pointer from getenv().
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        // localtime_r() need not reread TZ by itself, so tzset() follows each change.
        tzset();
    }
    ~ScopedTz() {
        // An unset TZ means the system's default zone, which differs from an empty value, so the
        // two are restored differently.
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};

TEST(UtilTimeToString, ZeroIsDashes) {
    EXPECT_STREQ(time_to_string(0), "---");
}

// 0.5 is not equal to 0, so it passes the "---" test and is then truncated to second 0. The
// expected text is computed because the local zone is not fixed here.
TEST(UtilTimeToString, HalfASecondIsTheEpochSecondInLocalTime) {
    time_t zero = 0;
    struct tm tm;
    localtime_r(&zero, &tm);
    char want[100];
    strftime(want, sizeof(want), "%d-%b-%Y %H:%M:%S", &tm);
    EXPECT_STREQ(time_to_string(0.5), want);
}

TEST(UtilTimeToString, KnownTimesInUtc) {
    ScopedTz utc("UTC");
    struct Case {
        double t;
        const char* text;
    };
    // 365 days plus 3661.999 s gives 1 January 1971, 01:01:01: the fraction is cut, not rounded.
    const Case cases[] = {
        {0.5, "01-Jan-1970 00:00:00"},           {86400.0 * 365 + 3661.999, "01-Jan-1971 01:01:01"},
        {1700000000.75, "14-Nov-2023 22:13:20"}, {951782400.0, "29-Feb-2000 00:00:00"},
        {-1.0, "31-Dec-1969 23:59:59"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(time_to_string(c.t), c.text) << c.t;
}

TEST(UtilTimeToString, FollowsTheTimeZone) {
    // POSIX offsets count westward, so -3 lies east: 22:13:20 UTC becomes 01:13:20 the next day.
    ScopedTz tz("XYZ-3");  // three hours east of UTC
    EXPECT_STREQ(time_to_string(1700000000), "15-Nov-2023 01:13:20");
}

// --- files ---

class UtilReadFile : public testing::Test {
  protected:
    // Must stay declared before path, whose initializer uses it.
    testutil::TempDir dir;
    std::string path = dir.file("data");
    const std::string content = "abcdefghijklmnopqrstuvwxy";  // 25 bytes
    void SetUp() override { testutil::write_file(path, content); }
};

TEST_F(UtilReadFile, LimitsAndTail) {
    struct Case {
        unsigned long max_len;
        bool tail;
        const char* want;
    };
    // A tail of 10 seeks to offset 25 - 10 = 15, the letter p. A limit of 0 means none, and 25 or
    // 100 is not below the size, so nothing is cut.
    const Case cases[] = {
        {10, true, "pqrstuvwxy"},
        {10, false, "abcdefghij"},
        {1, true, "y"},
        {0, false, "abcdefghijklmnopqrstuvwxy"},
        {0, true, "abcdefghijklmnopqrstuvwxy"},
        {25, true, "abcdefghijklmnopqrstuvwxy"},
        {100, true, "abcdefghijklmnopqrstuvwxy"},
    };
    for (const Case& c : cases) {
        std::string s = "stale";
        EXPECT_EQ(read_file_string(path.c_str(), s, c.max_len, c.tail), 0);
        EXPECT_EQ(s, c.want) << "max_len " << c.max_len << " tail " << c.tail;
    }
}

TEST_F(UtilReadFile, MissingFile) {
    std::string s = "stale";
    EXPECT_EQ(read_file_string(dir.file("nope").c_str(), s), -161);
    EXPECT_EQ(s, "");

    // A recognisable address shows that a failed read leaves the caller's pointer alone.
    char sentinel = 0;
    char* buf = &sentinel;
    EXPECT_EQ(read_file_malloc(dir.file("nope").c_str(), buf), -161);
    EXPECT_EQ(buf, &sentinel);
}

// A socket file has a size but cannot be opened, whoever asks (a mode of
// 0 would stop everyone but root).
TEST_F(UtilReadFile, UnopenableFileIsFopenFailure) {
    std::string sock_path = dir.file("sock");
    unique_fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock.valid());
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that strcpy() has room for the NUL.
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, sock_path.c_str());
    // bind() creates the socket file that the read then tries to open.
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string s = "stale";
    EXPECT_EQ(read_file_string(sock_path.c_str(), s), -108);
    EXPECT_EQ(s, "");
}

TEST_F(UtilReadFile, StringStopsAtEmbeddedNul) {
    // The explicit length keeps the bytes after the NUL, where the constructor would otherwise
    // stop.
    testutil::write_file(path, std::string("abc\0def", 7));
    std::string s;
    EXPECT_EQ(read_file_string(path.c_str(), s), 0);
    EXPECT_EQ(s, "abc");
}

TEST_F(UtilReadFile, MallocGivesEveryByteAndATerminator) {
    const std::string bytes("abc\0def\n", 8);
    testutil::write_file(path, bytes);
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(path.c_str(), buf), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(memcmp(buf, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(buf[bytes.size()], '\0');
    free(buf);

    // An empty file still yields a one-byte buffer holding the NUL, which must be freed too.
    testutil::write_file(path, "");
    buf = nullptr;
    ASSERT_EQ(read_file_malloc(path.c_str(), buf), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], '\0');
    free(buf);
}

// --- strings ---

TEST(UtilStrcpyOverlap, ShiftsLeftInsideOneBuffer) {
    for (size_t shift = 0; shift <= 7; shift++) {
        char buf[] = "0123456789";
        strcpy_overlap(buf, buf + shift);
        EXPECT_STREQ(buf, std::string("0123456789").substr(shift).c_str()) << shift;
    }
    // Ten bytes with the closing NUL. Six are copied to the front, so the old "o", NUL, "Z" and
    // NUL from index 6 on must remain.
    char buf[] = "xxhello\0Z";
    strcpy_overlap(buf, buf + 2);
    // The NUL is copied and nothing after it.
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string("hello\0o\0Z", sizeof(buf)));
}

// --- processes ---

static testutil::ChildMode exit_at_once("util_exit",
                                        [](const std::vector<std::string>&) { return 0; });
static testutil::ChildMode sleep_long("util_sleep", [](const std::vector<std::string>&) {
    // Far longer than the test needs, yet finite, so a child that is never killed still ends.
    sleep(60);
    return 0;
});

TEST(UtilProcess, ExistsForLiveProcesses) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1));  // may belong to another user
}

TEST(UtilProcess, ReapedChildIsGone) {
    int pid = testutil::spawn_child("util_exit");
    ASSERT_GT(pid, 0);
    // The wait must come first: an unreaped child keeps its process id and would still count as
    // existing.
    ASSERT_EQ(testutil::wait_child(pid), 0);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);  // already gone is success
}

TEST(UtilProcess, KillProgramKillsAChild) {
    int pid = testutil::spawn_child("util_sleep");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    // Death by signal is expected as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(testutil::wait_child(pid), 128 + SIGKILL);
}

// 0 and -1 would address our process group or every process we may signal.
TEST(UtilProcess, GroupIdsAreRefused) {
    for (int pid : {0, -1, -12345}) {
        EXPECT_FALSE(process_exists(pid)) << pid;
        EXPECT_EQ(kill_program(pid), -164) << pid;
    }
    EXPECT_TRUE(process_exists(getpid()));  // and we are still here
}

// --- numbers ---

TEST(UtilIsFinite, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        bool finite;
    };
    // Includes values near both ends of the finite range: 1e308 lies just below the largest
    // double, and denorm_min is the smallest positive one.
    const Case cases[] = {
        {inf, false},
        {-inf, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {0.0, true},
        {-0.0, true},
        {1e308, true},
        {-1e308, true},
        {std::numeric_limits<double>::denorm_min(), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvik_is_finite(c.x), c.finite) << c.x;
}

}  // namespace
