// The command runner: every VBoxManage command of the back end, its retry
// policy, its error report and the two command logs of the slot. The tool
// is spawned directly with the command's argument vector (vbox_command.h),
// never through a shell; its text form goes to the trace, the replay list
// and the reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "tool_spawn.h"
#include "unique_fd.h"
#include "util.h"
#include "vbox_common.h"
#include "vbox_vboxmanage_answers.h"
#include "vboxlogging.h"

bool (*vbm_cancel_check)() = nullptr;

namespace {

// Command deadlines are a real child's real time, never the controller's clock.
using Monotonic = std::chrono::steady_clock;

const char kTool[] = "VBoxManage";

const char kLockedNoteKey[] = "Another VirtualBox management";
const char kLockedNote[] =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ORVIK cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char kUnreachableNoteKey[] = "Unable to communicate with VirtualBox";
const char kUnreachableNote[] =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

// How long output is still read after the tool itself has exited when the
// command has no deadline: a process the tool left behind may hold the pipe
// open for as long as it lives (a VM, say), and we must not wait on it.
constexpr std::chrono::seconds kDrainWithoutDeadline(5);
// With a deadline the drain lasts until the deadline, but never less than
// this after the exit, so that a tool ending just before its deadline still
// has what it printed read.
constexpr std::chrono::seconds kMinDrain(1);
// While the tool runs, the runner wakes at least this often: for the
// deadline and the cancel check, and, without an exit descriptor, to see
// the tool's exit while something else keeps the pipe open.
constexpr int kWatchStepMs = 100;
// Where the system gives no descriptor for the tool's exit, its exit after
// the end of its output is looked for this often.
constexpr int kExitStepMs = 10;
// What is read from the pipe at once. Most answers fit in one read, and a
// read shorter than this after the last writer went away means the pipe is
// empty: a pipe read returns all it holds, up to the size asked.
constexpr size_t kReadChunk = 16384;
// Reads of what is left in the pipe once the group has been ended, at most:
// something outside the group may still be writing to it.
constexpr int kMaxFinalReads = 64;

// A descriptor that becomes readable when `pid` exits, or -1 where the
// system has none to give (too old a kernel, or a sandbox that forbids it).
int open_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Close-on-exec by the system's own rule for these descriptors.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// A started tool, ended and reaped on every path out of the runner so that
// neither a zombie nor a hung process group outlives the command.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid), exit_fd_(open_exit_fd(pid)) {}
    ~Child() {
        if (!reaped_) kill_group();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool reaped() const { return reaped_; }
    // Readable once the tool has exited; -1 when its exit must be polled for.
    int exit_fd() const { return exit_fd_.get(); }
    void drop_exit_fd() { exit_fd_.reset(); }

    // Reaps the tool, which its exit descriptor said has exited.
    void reap() {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // ECHILD: someone else reaped it; either way it is gone.
        done();
    }

    // True once the tool has exited (it is then reaped).
    bool poll_exit() {
        if (reaped_) return true;
        int status;
        pid_t r;
        do {
            r = waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_ || (r < 0 && errno == ECHILD)) done();
        return reaped_;
    }

    // Ends the whole group: the tool may have started helpers of its own.
    // The tool is not reaped yet, so its id (and that of its group) cannot
    // have been reused.
    void kill_group() {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        done();
    }

  private:
    void done() {
        reaped_ = true;
        exit_fd_.reset();
    }

    pid_t pid_;
    unique_fd exit_fd_;
    bool reaped_ = false;
};

int ms_until(Monotonic::time_point when) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(when - Monotonic::now()).count();
    if (left <= 0) return 0;
    // Rounded up so that a wake-up never comes just before the moment.
    return static_cast<int>(std::min<long long>(left + 1, 24LL * 3600 * 1000));
}

// True when the installed cancel check asks for the running command to end.
bool cancelled() {
    bool (*check)() = vbm_cancel_check;
    return check && check();
}

// One read of the pipe after poll reported `revents` on it, appended to
// `output`. False once the end of the output has been seen.
bool read_pipe(int fd, short events, short revents, std::string& output) {
    // Hung up with nothing in it (poll reports data only when asked to).
    if ((events & POLLIN) && (revents & POLLHUP) && !(revents & POLLIN)) return false;
    char buf[kReadChunk];
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got > 0) {
        output.append(buf, static_cast<size_t>(got));
        // No writer was left when poll looked, and this read emptied the pipe.
        return !((revents & POLLHUP) && static_cast<size_t>(got) < sizeof(buf));
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// What is still in the pipe once the tool's group is gone, without waiting
// for more.
void read_rest(int fd, std::string& output) {
    for (int i = 0; i < kMaxFinalReads; i++) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !read_pipe(fd, p.events, p.revents, output)) return;
    }
}

// Runs the tool, appending what it prints to `output`. 0 once it has
// exited (its status is not consulted: the text tells), ERR_FOPEN when it
// cannot be started (logged), ERR_TIMEOUT when `timeout` seconds (not 0)
// passed before it exited, ERR_ABORTED_ON_EXIT when the cancel check fired
// first (in both cases the group is then ended, and what it printed is
// kept).
int run_tool(const std::vector<std::string>& args, std::string& output, unsigned int timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        vboxlog_msg("vbm_popen popen failed! (%d).", e);
        return ERR_FOPEN;
    }
    unique_fd read_end(fds[0]);
    unique_fd write_end(fds[1]);

    pid_t pid = spawn_tool(kTool, args, write_end.get());
    if (pid < 0) {
        int e = errno;
        vboxlog_msg("vbm_popen popen failed! (%d).", e);
        vboxlog_msg("ERROR: VBoxManage could not be started: %s",
                    tool_start_failure_reason(e).c_str());
        return ERR_FOPEN;
    }
    Child child(pid);
    // Only the tool may hold the write end, or the end of its output would
    // never be seen.
    write_end.reset();

    const bool limited = timeout != 0;
    const Monotonic::time_point deadline = Monotonic::now() + std::chrono::seconds(timeout);
    Monotonic::time_point drain_until{};
    bool pipe_open = true;
    // A short command's answer is read in one go once it is complete,
    // however many writes made it: at first the runner waits for the tool's
    // exit (or, without an exit descriptor, for the end of its output). A
    // tool still running after a step is followed as it prints, since one
    // with more to say than the pipe holds waits for us to read.
    bool follow = false;

    for (;;) {
        const bool running = !child.reaped();
        int wait_ms;
        if (running) {
            int ended = 0;
            if (limited && Monotonic::now() >= deadline) {
                ended = ERR_TIMEOUT;
            } else if (cancelled()) {
                ended = ERR_ABORTED_ON_EXIT;
            }
            if (ended) {
                child.kill_group();
                if (pipe_open) read_rest(read_end.get(), output);
                return ended;
            }
            wait_ms = pipe_open || child.exit_fd() >= 0 ? kWatchStepMs : kExitStepMs;
            if (limited) wait_ms = std::min(wait_ms, ms_until(deadline));
        } else {
            if (!pipe_open || Monotonic::now() >= drain_until) break;
            wait_ms = ms_until(drain_until);
        }

        const bool exit_watched = running && child.exit_fd() >= 0;
        const bool pipe_watched = pipe_open && (!running || follow || !exit_watched);
        pollfd p[2];
        nfds_t n = 0;
        // Without POLLIN asked, poll still reports the pipe's hang-up.
        if (pipe_watched) {
            const short events = running && !follow ? 0 : POLLIN;
            p[n++] = {read_end.get(), events, 0};
        }
        if (exit_watched) p[n++] = {child.exit_fd(), POLLIN, 0};
        int ready = poll(p, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Nothing can be watched: the exit is looked for in steps.
            pipe_open = false;
            child.drop_exit_fd();
            continue;
        }
        if (ready == 0) follow = true;

        if (pipe_watched && p[0].revents) {
            pipe_open = read_pipe(read_end.get(), p[0].events, p[0].revents, output);
        }
        if (exit_watched) {
            short exit_events = p[n - 1].revents;
            if (exit_events & POLLIN) {
                child.reap();
            } else if (exit_events) {
                // Not an exit, so not a reason to wait: its exit is polled for.
                child.drop_exit_fd();
            }
        } else if (running) {
            child.poll_exit();
        }
        if (running && child.reaped()) {
            Monotonic::time_point now = Monotonic::now();
            drain_until =
                limited ? std::max(deadline, now + kMinDrain) : now + kDrainWithoutDeadline;
        }
    }
    return 0;
}

}  // namespace

int VBOX_BASE::vbm_popen(const VBM_COMMAND& command, std::string& output, const char* item,
                         bool report_errors, bool retry_any, unsigned int timeout, bool trace) {
    std::string line = command.line();

    int retry_count = 0;
    double retry_interval = 1.0;
    std::string retry_notes;
    for (;;) {
        int retval = vbm_popen_raw(command, output, timeout);
        if (trace) vbm_trace(line, output, retval);
        if (retval == 0) return 0;

        // A locked session or an unreachable service usually clears by
        // itself, so these two are retried whatever the caller asked, with
        // growing pauses; the interval grows only after such an attempt.
        bool transient = false;
        if (retval == VBOX_E_INVALID_OBJECT_STATE_CODE) {
            transient = true;
            if (retry_notes.find(kLockedNoteKey) == std::string::npos) retry_notes += kLockedNote;
            if (retry_count) retry_interval *= 2;
        }
        if (retval == CO_E_SERVER_EXEC_FAILURE_CODE) {
            transient = true;
            if (retry_notes.find(kUnreachableNoteKey) == std::string::npos) {
                retry_notes += kUnreachableNote;
            }
            if (retry_count) retry_interval *= 2;
        }

        // A cancelled command is not tried again: whoever cancelled it is
        // on the way out. Nor is one on a VM whose process is gone.
        if ((!transient && !retry_any) || retry_count > 4 || retval == ERR_ABORTED_ON_EXIT ||
            retval == VBOX_VM_NOT_RUNNING) {
            if (report_errors) {
                if (!retry_notes.empty()) {
                    output += "\nNotes:\n\n";
                    output += retry_notes;
                }
                vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "",
                            retval, line.c_str(), output.c_str());
            }
            return retval;
        }

        clock->sleep(retry_interval);
        ++retry_count;
    }
}

int VBOX_BASE::vbm_popen_raw(const VBM_COMMAND& command, std::string& output,
                             unsigned int timeout) {
    output.clear();
    int retval = vbm_executor ? vbm_executor(command, output)
                              : run_tool(command.arguments(), output, timeout);
    if (retval != 0) return retval;
    // This answer has no result code of its own.
    if (vboxmanage::machine_not_running(output)) return VBOX_VM_NOT_RUNNING;
    return vboxmanage::status_from_output(output);
}

void VBOX_BASE::vbm_trace(std::string& command, std::string& output, int retval) {
    vbm_replay(command);

    time_t now = static_cast<time_t>(clock->now());
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

    FILE* f = fopen("vbox_trace.txt", "ae");
    if (!f) return;
    // The prefix is a log line's, alone on its line; the record proper
    // starts on the next one.
    fprintf(f, "%s (%d): ", stamp, static_cast<int>(getpid()));
    fprintf(f, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), retval,
            output.c_str());
    fclose(f);
}

void VBOX_BASE::vbm_replay(std::string& command) {
    FILE* f = fopen("vbox_replay.txt", "ae");
    if (!f) return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}
