// The command runner: every VBoxManage command of the back end, its retry
// policy, its error report and the two command logs of the slot. The tool
// is spawned directly with the command's argument vector (vbox_command.h),
// never through a shell; its text form goes to the trace, the replay list
// and the reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
// While the tool runs, the pipe is watched in steps of this length so that
// its exit is seen even when something else keeps the pipe open.
constexpr int kWatchStepMs = 100;

// A started tool, ended and reaped on every path out of the runner so that
// neither a zombie nor a hung process group outlives the command.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) kill_group();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool reaped() const { return reaped_; }

    // True once the tool has exited (it is then reaped).
    bool poll_exit() {
        if (reaped_) return true;
        int status;
        pid_t r;
        do {
            r = waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // ECHILD: someone else reaped it; either way it is gone.
        if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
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
        reaped_ = true;
    }

  private:
    pid_t pid_;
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

// Runs the tool, appending what it prints to `output`. 0 once it has
// exited (its status is not consulted: the text tells), ERR_FOPEN when it
// cannot be started (logged), ERR_TIMEOUT when `timeout` seconds (not 0)
// passed before it exited, ERR_ABORTED_ON_EXIT when the cancel check fired
// first (in both cases the group is then ended).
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

    char buf[4096];
    for (;;) {
        int wait_ms;
        if (!child.reaped()) {
            if (limited && Monotonic::now() >= deadline) {
                child.kill_group();
                return ERR_TIMEOUT;
            }
            if (cancelled()) {
                child.kill_group();
                return ERR_ABORTED_ON_EXIT;
            }
            wait_ms = limited ? std::min(kWatchStepMs, ms_until(deadline)) : kWatchStepMs;
        } else {
            if (Monotonic::now() >= drain_until) break;
            wait_ms = ms_until(drain_until);
        }

        pollfd p{read_end.get(), POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno != EINTR) break;
        if (n > 0) {
            ssize_t got = read(read_end.get(), buf, sizeof(buf));
            if (got > 0) {
                output.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;  // end of output
            }
        }
        if (!child.reaped() && child.poll_exit()) {
            Monotonic::time_point now = Monotonic::now();
            drain_until =
                limited ? std::max(deadline, now + kMinDrain) : now + kDrainWithoutDeadline;
        }
    }

    // The output has ended, but the tool may still be running (it closed
    // its streams, or is slow to exit): wait for it within the deadline.
    while (!child.poll_exit()) {
        if (limited && Monotonic::now() >= deadline) {
            child.kill_group();
            return ERR_TIMEOUT;
        }
        if (cancelled()) {
            child.kill_group();
            return ERR_ABORTED_ON_EXIT;
        }
        poll(nullptr, 0, limited ? std::min(10, ms_until(deadline)) : 10);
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
