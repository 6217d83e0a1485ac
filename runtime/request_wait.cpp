// The main thread's wait for the client's next request. The loop of a task
// that acts on requests itself paces its passes by sleeping; a suspend that
// came just after a pass looked would wait out that sleep, while the
// volunteer who asked wants the machine back now.
//
// The wake-up is a byte in a pipe, which the main thread waits for in
// poll(): one system call a wait, as the sleep it replaces was (the wait of
// a condition variable costs a second one to give its mutex back), and the
// timer thread writes only when there is a request.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

#include "runtime_state.h"
#include "util.h"

using orvik_runtime::rt;

namespace {

// Longer waits are cut to this, so that poll's milliseconds hold it.
constexpr double kLongestWait = 86400;

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Empties the pipe: bytes of requests already seen (or being answered)
// would end the next wait at once. A read that does not fill the buffer
// took them all; a new one written meanwhile only wakes a wait early.
void drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof(buf)) == static_cast<ssize_t>(sizeof(buf))) {
    }
}

}  // namespace

int open_request_wake() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    rt.request_wake_read = fds[0];
    rt.request_wake_write = fds[1];
    return 0;
}

void record_request() {
    rt.request_sequence.fetch_add(1);
    // A full pipe wakes the waiter as well as one more byte would.
    int fd = rt.request_wake_write;
    if (fd < 0) return;
    char byte = 1;
    ssize_t written = write(fd, &byte, 1);
    (void)written;
}

unsigned long orvik_request_sequence() {
    return rt.request_sequence.load();
}

unsigned long orvik_wait_for_request(double seconds, unsigned long seen) {
    unsigned long now = rt.request_sequence.load();
    if (now != seen || !(seconds > 0)) return now;
    if (seconds > kLongestWait) seconds = kLongestWait;
    const int fd = rt.request_wake_read;
    if (fd < 0) {
        // No pipe: a plain sleep, and the request waits for its end.
        orvik_sleep(seconds);
        return rt.request_sequence.load();
    }
    const double end = monotonic_now() + seconds;
    for (double left = seconds; left > 0; left = end - monotonic_now()) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
        if (r > 0) drain(fd);
        now = rt.request_sequence.load();
        if (now != seen || r == 0) return now;
        if (r < 0 && errno != EINTR) {
            orvik_sleep(end - monotonic_now());
            return rt.request_sequence.load();
        }
        // A byte of an older request, or a signal: wait on.
    }
    return rt.request_sequence.load();
}
