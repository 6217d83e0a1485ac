#include "diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crash_report.h"
#include "error_numbers.h"
#include "filesys.h"
#include "shmem.h"

namespace {

// Set once by diagnostics_init and read by the runtime's start-up; the
// runtime's exit routine may clear it from another thread.
std::atomic<bool> diagnostics_initialized{false};
// Written only by diagnostics_init, before any other thread exists.
int flags = 0;
char stdout_log[1024];
char stdout_archive[1024];
char stderr_log[1024];
char stderr_archive[1024];
const int signal_exit_code = DIAG_SIGNAL_EXIT_CODE;
// Set by the timer thread when the client aborts the task, before the abort
// report; nothing in this program reads it back.
std::atomic<bool> aborted_via_gui{false};

// out receives dir (empty, or ending in "/"), prefix and extension, cut to
// 1023 characters.
void build_name(char (&out)[1024], const std::string& dir, const char* prefix, const char* ext) {
    std::string name = dir + prefix + ext;
    size_t n = std::min(name.size(), sizeof(out) - 1);
    memcpy(out, name.data(), n);
    out[n] = '\0';
}

// Points descriptor `target` at `path`, leaving the stream on it in place.
// Opening first and then dup2-ing means a file that cannot be opened leaves
// the old stream and descriptor untouched: a failed freopen would close
// them, and the next file opened by the program would take descriptor 2
// and receive every later log line.
int redirect(int target, FILE* stream, const char* path, bool append) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return ERR_FOPEN;
    fflush(stream);
    if (fd == target) {
        // The descriptor was closed and open() reused it: keep it, but
        // children must still inherit it.
        if (fcntl(fd, F_SETFD, 0) != 0) return ERR_FOPEN;
    } else {
        // dup2 clears close-on-exec on the target, so children still
        // inherit their standard streams.
        int rc = dup2(fd, target);
        close(fd);
        if (rc < 0) return ERR_FOPEN;
    }
    clearerr(stream);
    return 0;
}

// Writes a whole text to standard error from a signal handler.
void write_text(const char* text) {
    crash_write(text, strlen(text));
}

// The text of a signal, when it has one of its own.
const char* signal_text(int sig) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP: terminal line hangup\n";
        case SIGINT:
            return "SIGINT: interrupt program\n";
        case SIGILL:
            return "SIGILL: illegal instruction\n";
        case SIGABRT:
            return "SIGABRT: abort called\n";
        case SIGBUS:
            return "SIGBUS: bus error\n";
        case SIGSEGV:
            return "SIGSEGV: segmentation violation\n";
        case SIGSYS:
            return "SIGSYS: system call given invalid argument\n";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no reader\n";
        default:
            return nullptr;
    }
}

}  // namespace

int orvik_init_diagnostics(int f) {
    return diagnostics_init(f | DIAG_APP, "stdout", "stderr");
}

int diagnostics_init(int f, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized.exchange(true)) return ERR_INVALID_PARAM;
    flags = f;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = '\0';

    if ((flags & DIAG_STDERR_APPEND) && (flags & DIAG_STDERR_OVERWRITE)) return ERR_INVALID_PARAM;
    if ((flags & DIAG_STDOUT_APPEND) && (flags & DIAG_STDOUT_OVERWRITE)) return ERR_INVALID_PARAM;

    std::string dir;
    if (flags & DIAG_USER_DIR) {
        const char* home = getenv("HOME");
        dir = std::string(home ? home : "") + "/Library/Application Support/ORVIK";
        dir.resize(std::min<size_t>(dir.size(), 1023));
        if (!is_dir(dir.c_str())) orvik_mkdir(dir.c_str());
        dir += "/";
    }
    build_name(stdout_log, dir, stdout_prefix, ".txt");
    build_name(stdout_archive, dir, stdout_prefix, ".old");
    build_name(stderr_log, dir, stderr_prefix, ".txt");
    build_name(stderr_archive, dir, stderr_prefix, ".old");

    // A missing log simply has nothing to archive, so copy errors are
    // not reported.
    if (flags & DIAG_SAVE_STDERR) orvik_copy(stderr_log, stderr_archive);
    if (flags & DIAG_SAVE_STDOUT) orvik_copy(stdout_log, stdout_archive);

    if (flags & (DIAG_STDERR_APPEND | DIAG_STDERR_OVERWRITE)) {
        int rc = redirect(STDERR_FILENO, stderr, stderr_log, flags & DIAG_STDERR_APPEND);
        if (rc) return rc;
        // Every line reaches the file at once, even when the process dies
        // right after writing it.
        setbuf(stderr, nullptr);
    }
    if (flags & (DIAG_STDOUT_APPEND | DIAG_STDOUT_OVERWRITE)) {
        int rc = redirect(STDOUT_FILENO, stdout, stdout_log, flags & DIAG_STDOUT_APPEND);
        if (rc) return rc;
    }

    return orvik_install_signal_handlers();
}

bool diagnostics_is_initialized() {
    return diagnostics_initialized.load();
}

int orvik_finish_diag() {
    diagnostics_initialized.store(false);
    return 0;
}

int orvik_install_signal_handlers() {
    // Whatever the stack walk loads or allocates on first use happens
    // now, not inside a handler.
    crash_report_prepare();
    const int sigs[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int sig : sigs)
        orvik_set_signal_handler(sig, orvik_catch_signal);
    return 0;
}

int orvik_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return ERR_SIGNAL_CATCH;
    // A signal ignored by whoever started us stays ignored.
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return 0;
    sa.sa_handler = handler;
    // The new handler takes the signal number only; SA_SIGINFO describes
    // the old handler's calling form, not how the signal is delivered.
    sa.sa_flags &= ~SA_SIGINFO;
    if (sigaction(sig, &sa, nullptr) != 0) return ERR_SIGNAL_CATCH;
    return 0;
}

void orvik_catch_signal(int sig) {
    int saved_errno = errno;
    // A client block cut under an access is the client's loss, not a
    // crash: the access runs again on zero pages and the block is taken
    // as lost at the next look.
    if (sig == SIGBUS && shmem_rescue_cut_block()) {
        errno = saved_errno;
        return;
    }
    const char* text = signal_text(sig);
    if (text) {
        write_text(text);
    } else {
        char line[64];
        crash_format_unknown_signal(sig, line, sizeof(line));
        write_text(line);
    }
    // A hang-up or a reader that went away is not fatal: the interrupted
    // call fails (a write with EPIPE) and the caller sees it.
    if (sig == SIGHUP || sig == SIGPIPE) {
        errno = saved_errno;
        return;
    }
    PrintBacktrace();
    write_text("\nExiting...\n");
    _exit(signal_exit_code);
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui.store(true);
    return 0;
}

void orvik_info(const char*, ...) {}
