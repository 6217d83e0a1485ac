// The ways out of a task: a final status, a temporary exit, and the one
// exit routine both end in.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "procinfo.h"
#include "runtime_state.h"
#include "util.h"

using orvik_runtime::rt;

namespace {

// The client reads these files line by line, the message on line 2 and the
// notice mark on line 3; a message of several lines would push the mark
// out of place. So trailing line ends are dropped and inner ones become
// blanks.
std::string one_line(const char* msg) {
    std::string s(msg);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

void set_text(char* buf, int size, const char* text) {
    snprintf(buf, size, "%s", text);
}

// Writes one of the files the client reads after the task has ended, whole
// or not at all: a cut file is worse than none (a temporary exit cut to
// "864" or to nothing asks for a restart in minutes or at once, where the
// task meant a day). A failure is logged with its cause; 0 or the error.
int write_end_file(const char* name, const std::string& text) {
    int retval = orvik_write_file_atomically(name, text);
    if (retval) {
        const int saved_errno = errno;
        char buf[256];
        fprintf(stderr, "%s Can't write %s (%d): %s\n", orvik_msg_prefix(buf, sizeof(buf)), name,
                retval, strerror(saved_errno));
    }
    return retval;
}

}  // namespace

const char* orvik_msg_prefix(char* buf, int size) {
    if (size <= 0) return buf;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        set_text(buf, size, "time() failed");
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        set_text(buf, size, "localtime() failed");
        return buf;
    }
    char hms[64];
    if (strftime(hms, sizeof(hms), "%H:%M:%S", &tm) == 0) {
        set_text(buf, size, "strftime() failed");
        return buf;
    }
    if (snprintf(buf, size, "%s (%d):", hms, static_cast<int>(getpid())) < 0) {
        set_text(buf, size, "sprintf() failed");
    }
    return buf;
}

namespace {

// True on the thread that ends the process. Of that thread alone, so not in
// the runtime's record.
thread_local bool exit_is_ours = false;

}  // namespace

void claim_exit(int status) {
    if (exit_is_ours) return;
    if (rt.exit_claimed.exchange(true)) {
        // Another thread is ending the process with its own status; a
        // second run of the exit steps would unlock and flush twice.
        for (;;)
            pause();
    }
    exit_is_ours = true;
    rt.worker_thread_exit_status = status;
    // Lets the main thread out of a suspend hold.
    rt.worker_thread_exit_flag = true;
}

void orvik_exit(int status) {
    claim_exit(status);
    char buf[256];
    if (rt.options.owns_slot && rt.file_lock.locked) {
        int retval = rt.file_lock.unlock("orvik_lockfile");
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", orvik_msg_prefix(buf, sizeof(buf)),
                    retval);
            perror("file unlock failed");
        }
    }
    if (rt.options.control_descendants) kill_descendants(0);
    orvik_finish_diag();
    orvik_info("Exit Status: %d", status);
    // No exit handlers and no static destructors: the timer thread may
    // still be running and reads the runtime's globals.
    fflush(nullptr);
    _exit(status);
}

void orvik_finish_message(int status, const char* msg, bool is_notice) {
    char buf[256];
    rt.fraction_done = 1.0;
    fprintf(stderr, "%s called orvik_finish(%d)\n", orvik_msg_prefix(buf, sizeof(buf)), status);
    // Gives the timer thread the time to send its last status message.
    rt.finishing = true;
    rt.clock->sleep(2.0);
    rt.orvik_disable_timer_thread = true;

    if (rt.options.owns_slot) {
        std::string text = std::to_string(status) + "\n";
        if (msg) text += one_line(msg) + "\n" + (is_notice ? "notice" : "") + "\n";
        // Without the file the client still has the exit status.
        write_end_file("orvik_finish_called", text);
    }
    orvik_exit(status);
}

void orvik_finish(int status) {
    orvik_finish_message(status, nullptr, false);
}

int orvik_temporary_exit(int delay, const char* reason, bool is_notice) {
    char buf[256];
    fprintf(stderr, "%s called orvik_temporary_exit(%d%s)%s%s\n", orvik_msg_prefix(buf, sizeof(buf)),
            delay, reason && is_notice ? ", notice" : "", reason ? ": " : "",
            reason ? one_line(reason).c_str() : "");
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += one_line(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    int retval = write_end_file("orvik_temporary_exit", text);
    if (retval) return retval;
    orvik_exit(0);
}
