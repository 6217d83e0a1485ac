#include "util.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "error_numbers.h"
#include "filesys.h"
#include "unique_file.h"

namespace {

struct free_deleter {
    void operator()(char* p) const { free(p); }
};

}  // namespace

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

void orvik_sleep(double seconds) {
    // The 10 ms of slack lets the loop stop after the pass that should end
    // it, instead of making one more pass for a leftover of timer jitter.
    double deadline = dtime() + seconds - 0.01;
    double remaining = seconds;
    do {
        // A negative or NaN time would wrap around in the cast to useconds_t
        // and sleep for over an hour.
        if (!(remaining > 0)) remaining = 0;
        if (remaining >= 1) {
            sleep(static_cast<unsigned>(remaining));
        } else {
            usleep(static_cast<useconds_t>(static_cast<long long>(remaining * 1000000) % 1000000));
        }
        // sleep and usleep return early on a signal; the deadline decides.
        remaining = deadline - dtime();
    } while (remaining > 0);
}

const char* time_to_string(double t) {
    static char buf[100];
    if (t == 0) return "---";
    time_t secs = static_cast<time_t>(t);
    struct tm tm = {};  // stays defined if the time is out of range
    localtime_r(&secs, &tm);
    strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm);
    return buf;
}

int read_file_malloc(const char* path, char*& buf, unsigned long max_len, bool tail) {
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;

    unique_file f(fopen(path, "rbe"));
    if (!f) return ERR_FOPEN;

    size_t count = static_cast<size_t>(size);
    if (max_len && count > max_len) {
        // A failed seek reads from the start: still at most max_len bytes.
        if (tail) fseeko(f.get(), static_cast<off_t>(count - max_len), SEEK_SET);
        count = max_len;
    }

    char* p = static_cast<char*>(malloc(count + 1));
    if (!p) return ERR_MALLOC;
    // The file may have shrunk since its size was taken.
    size_t n = fread(p, 1, count, f.get());
    p[n] = '\0';
    buf = p;
    return 0;
}

int read_file_string(const char* path, std::string& s, unsigned long max_len, bool tail) {
    s.clear();
    char* raw;
    int retval = read_file_malloc(path, raw, max_len, tail);
    if (retval) return retval;
    std::unique_ptr<char, free_deleter> buf(raw);
    s.assign(buf.get());
    return 0;
}

void strcpy_overlap(char* dst, const char* src) {
    // strcpy is undefined for overlapping buffers and may copy backwards.
    while ((*dst++ = *src++) != '\0') {
    }
}

// kill() with a pid of 0 or -1 addresses a process group or every process we
// may signal, never one process, so such ids are refused here.
bool process_exists(int pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

int kill_program(int pid) {
    if (pid <= 0) return ERR_KILL;
    if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
    return ERR_KILL;
}

bool orvik_is_finite(double x) {
    return std::isfinite(x);
}
