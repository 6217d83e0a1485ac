/*
 * Starts a program in its own process group, tells the caller whether the exec worked, and later
 * reaps it without blocking. pid_ carries the state: it is positive from a successful start until
 * poll or the destructor has reaped the child, and signals are sent only in that time.
 */
#include "task_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simsup/errors.h"
#include "simsup/unique_fd.h"

using namespace simsup;

TASK_EXIT decode_wait_status(int wstatus) {
    TASK_EXIT e;
    if (WIFSIGNALED(wstatus)) {
        e.signaled = true;
        e.signal = WTERMSIG(wstatus);
        // A task killed by signal 9 gets status 137, as a shell would report it. An exit code can
        // also be 137; signaled tells the two apart.
        e.status = 128 + e.signal;
    } else if (WIFEXITED(wstatus)) {
        e.status = WEXITSTATUS(wstatus);
    }
    return e;
}

TASK_PROCESS::~TASK_PROCESS() {
    if (pid_ <= 0) return;
    kill_group(SIGKILL);
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
}

int TASK_PROCESS::start(const std::string& program, const std::vector<std::string>& args,
                        const std::string& dir, std::string& err) {
    // Everything the child needs is made before fork, so that the child
    // only makes system calls.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once argv_s is complete, as adding strings could move them.
    for (auto& a : argv_s)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string out = dir + "/stdout.txt", errf = dir + "/stderr.txt";
    bool search = program.find('/') == std::string::npos;

    // The child reports a failed exec through this pipe; a successful exec
    // closes it unwritten.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err = std::string("pipe: ") + strerror(errno);
        return ERR_FORK;
    }
    unique_fd rd(fds[0]), wr(fds[1]);

    pid_t pid = fork();
    if (pid < 0) {
        err = std::string("fork: ") + strerror(errno);
        return ERR_FORK;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int e = 0;
        int in = open("/dev/null", O_RDONLY);
        int o1 = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int o2 = open(errf.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The output files are opened before chdir, so a relative dir is still resolved from the
        // parent's directory. A relative program path is resolved after it, from dir.
        if (in < 0 || o1 < 0 || o2 < 0 || dup2(in, 0) < 0 || dup2(o1, 1) < 0 || dup2(o2, 2) < 0 ||
            chdir(dir.c_str()) != 0) {
            e = errno;
        }
        if (!e) {
            // Ignored signals and the blocked mask survive exec, so the task would otherwise
            // inherit the client's settings.
            struct sigaction sa;
            memset(&sa, 0, sizeof(sa));
            sa.sa_handler = SIG_DFL;
            for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT})
                sigaction(sig, &sa, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (search) {
                execvp(argv[0], argv.data());
            } else {
                execv(argv[0], argv.data());
            }
            e = errno;
        }
        ssize_t n = write(wr.get(), &e, sizeof(e));
        (void)n;
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // Also here, so that a group signal right after start cannot miss it.
    setpgid(pid, pid);
    // While the parent holds a write end, the read below would never see end of file after a
    // successful exec.
    wr.reset();
    int child_errno = 0;
    ssize_t n;
    while ((n = read(rd.get(), &child_errno, sizeof(child_errno))) < 0 && errno == EINTR) {
    }
    // A full int is the child's errno; end of file (0 bytes) means that exec closed the pipe.
    if (n == static_cast<ssize_t>(sizeof(child_errno))) {
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        err = "cannot run " + program + ": " + strerror(child_errno);
        return ERR_EXEC;
    }
    pid_ = pid;
    return 0;
}

bool TASK_PROCESS::poll(TASK_EXIT& e) {
    if (pid_ <= 0) return false;
    int ws = 0;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r != pid_) return false;
    e = decode_wait_status(ws);
    // Once reaped, the pid may be reused, so it is forgotten at once.
    pid_ = -1;
    return true;
}

void TASK_PROCESS::kill_group(int sig) const {
    // The guard matters: with pid_ at -1 the call would signal process 1.
    if (pid_ > 0) kill(-pid_, sig);
}
