#include "tool_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unique_fd.h"

extern char** environ;

// The thread sanitizer turns vfork into fork: the child then has memory of
// its own, and its failure to start has to come back through a pipe.
#if defined(__SANITIZE_THREAD__)
#define DRENNIK_SPAWN_COPIES_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DRENNIK_SPAWN_COPIES_MEMORY 1
#endif
#endif
#ifndef DRENNIK_SPAWN_COPIES_MEMORY
#define DRENNIK_SPAWN_COPIES_MEMORY 0
#endif

namespace {

// The files execvp would try for `program`, in its order.
std::vector<std::string> candidates(const char* program) {
    std::vector<std::string> out;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t at = 0;;) {
        size_t end = dirs.find(':', at);
        std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Tells the driver why the child did not become the tool, then ends it. With
// vfork the driver is held until the child execs or exits, so by the time
// it runs again `failure` holds the last word.
[[noreturn]] __attribute__((no_sanitize_address)) void give_up(volatile int* failure, int report,
                                                               int err) {
    *failure = err;
    if (report >= 0 && write(report, &err, sizeof(err)) < 0) {
    }
    _exit(127);
}

// Everything the child does before exec. It shares the driver's memory
// (vfork), so it makes system calls only and writes nothing but its own
// stack and `failure`.
[[noreturn]] __attribute__((no_sanitize_address)) void child(pid_t parent, int out,
                                                             volatile int* failure, int report,
                                                             char* const* files, size_t nfiles,
                                                             char* const* argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The driver died before the line above took effect.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);

    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        give_up(failure, report, errno);
    }

    // Default dispositions first (a handler of the driver must never run
    // here), then nothing blocked: the tool gets a clean signal state
    // whatever the driver handles, ignores or blocks (an ignored SIGPIPE
    // would be inherited through exec).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // As execvp: a missing or forbidden file lets the next one be tried;
    // any other failure ends the search.
    int err = ENOENT;
    for (size_t i = 0; i < nfiles; i++) {
        execve(files[i], argv, environ);
        int e = errno;
        if (e == EACCES) {
            err = EACCES;
        } else if (e != ENOENT && e != ENOTDIR) {
            err = e;
            break;
        }
    }
    give_up(failure, report, err);
}

}  // namespace

pid_t spawn_tool(const char* program, const std::vector<std::string>& args, int out) {
    // All memory the child needs is made here, before the fork.
    std::vector<std::string> files = candidates(program);
    std::vector<char*> file_ptrs;
    for (std::string& f : files)
        file_ptrs.push_back(&f[0]);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Where the child's memory is a copy, its failure to start comes back
    // through a pipe that exec closes: no bytes means the tool runs.
    unique_fd report_read;
    unique_fd report_write;
    if (DRENNIK_SPAWN_COPIES_MEMORY) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        report_read.reset(fds[0]);
        report_write.reset(fds[1]);
    }

    // No signal reaches the child before it has put its handlers back to
    // the defaults.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    volatile int failure = 0;
    pid_t pid = vfork();
    if (pid == 0) {
        child(parent, out, &failure, report_write.get(), file_ptrs.data(), file_ptrs.size(),
              argv.data());
    }
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        return -1;
    }

    int err = failure;
    if (DRENNIK_SPAWN_COPIES_MEMORY) {
        report_write.reset();
        ssize_t got;
        do {
            got = read(report_read.get(), &err, sizeof(err));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) err = 0;
    }
    if (err == 0) return pid;

    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return -1;
}

std::string tool_start_failure_reason(int err) {
    switch (err) {
        case ENOENT:
            return "it was not found on the search path (PATH)";
        case EACCES:
            return "it is not executable (permission denied)";
        default:
            return strerror(err);
    }
}
