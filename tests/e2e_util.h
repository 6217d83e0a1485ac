// Helpers of the end-to-end tests: a job folder in a temporary directory,
// the substitute client run on it with the test task as the job's program,
// and what the run leaves behind (the client's JSON report, the task's log
// and the slot's stderr.txt). Children are started with fork/exec and an
// argument vector, never through a shell.
#ifndef DRENNIK_TESTS_E2E_UTIL_H
#define DRENNIK_TESTS_E2E_UTIL_H

#include <string>
#include <vector>

#include "json.h"
#include "testutil.h"

namespace e2e {

using Strings = std::vector<std::string>;

// The client's own deadline (--timeout) and how long a test waits for the
// client beyond it before killing it.
constexpr double kClientTimeout = 120;
constexpr double kClientGrace = 60;

// How the client (and so the task, which inherits its environment) is
// started: the task program and variables set in its environment.
struct ClientSetup {
    std::string program;  // "" = the test task
    // "NAME=VALUE" entries that replace or add to the test's own environment.
    std::vector<std::string> env;
    // The client's own deadline (--timeout), seconds.
    double timeout = kClientTimeout;
};

// What one client run left behind.
struct ClientResult {
    int exit_status = -1;        // the client's, as testutil::wait_child gives it
    testutil::JsonValue report;  // invalid when the client wrote none
    std::string client_stdout;   // its event lines
    std::string client_stderr;
    std::string task_log;     // the slot's "task_log.txt"
    std::string task_stderr;  // the slot's "stderr.txt"

    // The task log's lines.
    std::vector<std::string> log_lines() const;
    // True when some log line equals `line` / begins with `prefix`.
    bool logged(const std::string& line) const;
    bool logged_prefix(const std::string& prefix) const;
    // Index of the first log line equal to `line` at or after `from`; -1
    // when there is none.
    int log_index(const std::string& line, int from = 0) const;
    // The pid the task's first run logged at start, 0 when none.
    int task_pid() const;
    // Event texts ("what") of the report, in order.
    std::vector<std::string> events() const;
    // Everything above in one text, for failure messages.
    std::string describe() const;
};

// A job: a temporary directory holding the job folder "job" (with a dummy
// "vbox_job.xml"), the client's data folder "data" and a fixed slot folder
// "slot", so that tests know where the task runs.
class Job {
  public:
    Job();

    // Adds a file to the job folder (the client copies it into the slot).
    void add_file(const std::string& name, const std::string& content);

    const std::string& dir() const { return tmp_.path(); }
    std::string job_dir() const { return tmp_.file("job"); }
    std::string slot_dir() const { return tmp_.file("slot"); }
    std::string slot_file(const std::string& name) const { return slot_dir() + "/" + name; }

  private:
    testutil::TempDir tmp_;
};

// The client running one job in the background. Its stdout and stderr go
// to files in the job's directory so that a test can watch its events while
// it runs.
class ClientRun {
  public:
    // Starts `orvik-client run --quiet --timeout 120 --data D --slot S
    // --report R --program TASK [client_opts] --arg T... JOBDIR` with the
    // task's arguments task_args. started() is false when fork failed.
    ClientRun(const Job& job, const std::vector<std::string>& client_opts,
              const std::vector<std::string>& task_args);
    // The same with another task program and environment.
    ClientRun(const Job& job, const ClientSetup& setup, const std::vector<std::string>& client_opts,
              const std::vector<std::string>& task_args);
    ~ClientRun();
    ClientRun(const ClientRun&) = delete;
    ClientRun& operator=(const ClientRun&) = delete;

    bool started() const { return pid_ > 0; }
    // The client's pid (SIGUSR1 makes it send <quit/> to the task); -1
    // when it did not start.
    int pid() const { return pid_; }
    // Waits until the client's stdout holds `text`; false after `seconds`
    // or when the client has ended without it.
    bool wait_stdout(const std::string& text, double seconds = 60);
    // Waits for the client to end (killing it after its own timeout plus a
    // grace period) and collects the result.
    ClientResult finish();

  private:
    const Job& job_;
    int pid_ = -1;
    double timeout_ = kClientTimeout;
    int status_ = -1;
    bool reaped_ = false;
};

// Runs the client on the job to its end.
ClientResult run_client(const Job& job, const std::vector<std::string>& client_opts,
                        const std::vector<std::string>& task_args);

// Runs the test task directly (no client) in `dir` with `args`, its stdout
// and stderr on /dev/null (the runtime appends its messages to stderr.txt);
// returns its exit status as testutil::wait_child does, or -1 when it had
// to be killed after `seconds`.
int run_task_directly(const std::string& dir, const std::vector<std::string>& args, double seconds);
// The same with another program and environment (setup.program, "" = the
// test task).
int run_task_directly(const std::string& dir, const std::vector<std::string>& args, double seconds,
                      const ClientSetup& setup);

// Runs a program (args[0] a path) to its end with the variables of `env`
// set, stdout and stderr merged into `output` (when not null); the exit
// status as run_task_directly gives it.
int run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                double seconds, std::string* output = nullptr);

// The same in the working directory `dir`, with stdout and stderr apart.
int run_program_in(const std::string& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, double seconds, std::string& out,
                   std::string& err);

// The id of a process that has ended and been reaped.
int ended_process_id();

// True when `text` has a line of the runtime's form "HH:MM:SS (PID):" +
// message (message without its line feed, with its leading blank).
bool has_runtime_line(const std::string& text, int pid, const std::string& message);

// The sanitizers' report headers found in a text (empty when clean).
std::string sanitizer_reports(const std::string& text);

// Every VM log under a folder (VBox.log and its rotations), one text.
std::string vm_logs(const std::string& dir);

// The folders of the task's VMs in a slot ("orvik_" and the VM's name),
// where VirtualBox keeps their settings and logs.
Strings machine_dirs(const std::string& slot);

// --- Shorthands of the tests ---

// The test task's arguments: {"--mode", mode, steps...}.
Strings task_args(const std::string& mode, const Strings& steps);
// run_client with the task in `mode` running `steps`.
ClientResult run(const Job& job, const std::string& mode, const Strings& client_opts,
                 const Strings& steps);
// {"--at", a} for each a.
Strings at_opts(const Strings& at);
// The wu_cpu_time each run of the task found in its init data, as logged.
Strings wu_cpu_times(const ClientResult& r);

// Test expectations (GoogleTest failures in the calling test):
// neither the task nor the client left a sanitizer report behind;
void expect_clean(const ClientResult& r);
// the lines, in this order, are somewhere in the task's log.
void expect_log_in_order(const ClientResult& r, const Strings& lines);

}  // namespace e2e

#endif  // DRENNIK_TESTS_E2E_UTIL_H
