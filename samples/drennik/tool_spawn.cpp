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

// Everything the child does before exec. It shares the driver's memory
// (vfork), so it makes system calls only and writes nothing but its own
// stack; a failure goes back through `report` as an errno value.
[[noreturn]] __attribute__((no_sanitize_address)) void child(pid_t parent, int out, int report,
                                                             char* const* files, size_t nfiles,
                                                             char* const* argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The driver died before the line above took effect.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);

    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        int e = errno;
        if (write(report, &e, sizeof(e)) < 0) {
        }
        _exit(127);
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
    int failure = ENOENT;
    for (size_t i = 0; i < nfiles; i++) {
        execve(files[i], argv, environ);
        int e = errno;
        if (e == EACCES) {
            failure = EACCES;
        } else if (e != ENOENT && e != ENOTDIR) {
            failure = e;
            break;
        }
    }
    if (write(report, &failure, sizeof(failure)) < 0) {
    }
    _exit(127);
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

    // The child's failure to start comes back through a pipe that exec
    // closes: no bytes means the tool runs.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    unique_fd report_read(fds[0]);
    unique_fd report_write(fds[1]);

    // No signal reaches the child before it has put its handlers back to
    // the defaults.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    pid_t pid = vfork();
    if (pid == 0) {
        child(parent, out, report_write.get(), file_ptrs.data(), file_ptrs.size(), argv.data());
    }
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        return -1;
    }
    report_write.reset();

    int failure = 0;
    ssize_t got;
    do {
        got = read(report_read.get(), &failure, sizeof(failure));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pid;

    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = failure;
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
