/*
 * Starts programs for end-to-end tests, waits for them with a deadline and gathers what they
 * wrote. A Job lays out the folders, a ClientRun starts the client on them, and finish() reaps it
 * and reads the report, streams and slot logs into a ClientResult. The run_ functions and
 * ClientRun share one path: environment_with builds the variables, spawn forks and execs,
 * reap_within polls for the end, and on a timeout the child's process group is killed and reaped.
 * Output goes to files instead of pipes, so a child cannot block on a full pipe and a test can
 * read the text while the child runs. The remaining functions search those texts or turn them into
 * GoogleTest expectations.
 */
#include "e2e_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "unique_fd.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace e2e {
namespace {

// The argument vector as the C strings execv takes; built before fork so
// that the child only calls async-signal-safe functions.
class Argv {
  public:
    // The pointers go into the object's own copies of the strings, so the caller's vector may
    // change or end afterwards. Copying an Argv would leave the copy's pointers aimed at the
    // source's strings.
    explicit Argv(const std::vector<std::string>& args) : args_(args) {
        for (std::string& a : args_)
            ptrs_.push_back(&a[0]);
        // exec finds the end of the vector by this null pointer; an empty list gives just the
        // null.
        ptrs_.push_back(nullptr);
    }
    char* const* get() { return ptrs_.data(); }

  private:
    // Must stay unchanged once ptrs_ is filled, because a reallocated string would leave its
    // pointer dangling.
    std::vector<std::string> args_;
    std::vector<char*> ptrs_;
};

// The test's environment with the "NAME=VALUE" entries of `changes` put in
// place of (or beside) the variables of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    // environ itself can be null, for instance after clearenv(), hence the first test.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The comparison includes the '=', so a change to "PATH=" does not drop "PATHEXT=x". For
        // the entry "HOME=/root" and the change "HOME=/tmp", the first five characters "HOME="
        // agree and the old entry is left out.
        for (const std::string& c : changes)
            replaced = replaced || c.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

// Truncation removes output of an earlier run under the same path. With O_CLOEXEC the started
// program keeps only the copies that dup2 makes on 1 and 2, since dup2 does not carry that flag
// over.
unique_fd open_out(const std::string& path) {
    return unique_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// fork + exec in `dir` with stdin from /dev/null and stdout/stderr on the
// given descriptors; the child gets its own process group, so that a
// test that has to kill it takes everything it started along.
int spawn(const std::vector<std::string>& args, const std::string& dir, int out_fd, int err_fd,
          const std::vector<std::string>* env = nullptr) {
    Argv argv(args);
    // Without env this holds only the terminating null and is not used; the child then calls execv
    // and inherits the test's environment.
    Argv envp(env ? *env : std::vector<std::string>());
    unique_fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t pid = fork();
    if (pid == 0) {
        // The group gets the child's own pid as its id, which is why callers can signal the whole
        // group with kill(-pid, ...).
        setpgid(0, 0);
        // Status 126 means the folder could not be entered, 127 below that exec failed. _exit
        // skips the atexit handlers and stdio buffers copied from the test process, which would
        // otherwise run or be flushed twice. A relative args[0] is resolved after this chdir, and
        // PATH is not searched.
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        if (null_in.valid()) dup2(null_in.get(), 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        // The signal mask survives both fork and exec, so a signal blocked in the test would stay
        // blocked in the program, and a SIGUSR1 sent to the client would not be delivered.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (env) {
            execve(argv.get()[0], argv.get(), envp.get());
        } else {
            execv(argv.get()[0], argv.get());
        }
        _exit(127);
    }
    // In the parent this is the child's pid, or -1 when fork failed. The caller has to reap the
    // child.
    return pid;
}

// Reaps pid within `seconds`; the status as testutil::wait_child gives it,
// or -1 when the child is still running.
int reap_within(int pid, double seconds) {
    // Stays -1 unless the child is really reaped, so a waitpid error, which ends the polling
    // early, also comes back as -1.
    int status = -1;
    bool done = testutil::wait_until(
        [&] {
            int st;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            // Zero means the child still runs and polling goes on; a negative result, such as for
            // a child already reaped, will not change by waiting.
            return r < 0;
        },
        seconds);
    return done ? status : -1;
}

// A final line feed adds no empty line, while blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The task processes the client reported starting ("start run N pid P").
std::vector<int> task_pids(const std::string& client_stdout) {
    std::vector<int> pids;
    for (const std::string& line : lines_of(client_stdout)) {
        size_t at = line.find("start run ");
        // In "start run 1 pid 4242" the first search finds 0 and this one 11, so the number is
        // read from 11 + 5 = 16.
        size_t p = line.find(" pid ", at == std::string::npos ? 0 : at);
        if (at == std::string::npos || p == std::string::npos) continue;
        int pid = atoi(line.c_str() + p + 5);
        // Zero must not get through: finish() signals the negated value, and kill(0, ...) would
        // hit the test's own process group.
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

}  // namespace

std::vector<std::string> ClientResult::log_lines() const {
    return lines_of(task_log);
}

bool ClientResult::logged(const std::string& line) const {
    return log_index(line) >= 0;
}

bool ClientResult::logged_prefix(const std::string& prefix) const {
    for (const std::string& l : log_lines()) {
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

int ClientResult::log_index(const std::string& line, int from) const {
    std::vector<std::string> lines = log_lines();
    // A negative start counts as 0, and a start past the last line finds nothing and gives -1.
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < lines.size(); ++i) {
        if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
}

int ClientResult::task_pid() const {
    for (const std::string& l : log_lines()) {
        // The literal is ten characters long, so atoi starts right at the digits and stops at the
        // first character after them.
        if (l.compare(0, 10, "start pid=") == 0) return atoi(l.c_str() + 10);
    }
    return 0;
}

// Each entry of the report adds one string, so an index here is also the index in
// report["events"].
std::vector<std::string> ClientResult::events() const {
    std::vector<std::string> out;
    const testutil::JsonValue& ev = report["events"];
    for (size_t i = 0; i < ev.size(); ++i)
        out.push_back(ev[i]["what"].str());
    return out;
}

std::string ClientResult::describe() const {
    std::ostringstream s;
    s << "client exit status " << exit_status << "\n--- report:\n"
      << (report.valid() ? report.dump() : "(none) " + report.error()) << "\n--- client stdout:\n"
      << client_stdout << "--- client stderr:\n"
      << client_stderr << "--- task_log.txt:\n"
      << task_log << "--- stderr.txt:\n"
      << task_stderr;
    return s.str();
}

// The job folder has to exist before add_file writes into it.
Job::Job() {
    mkdir(job_dir().c_str(), 0755);
    mkdir(tmp_.file("data").c_str(), 0755);
    mkdir(slot_dir().c_str(), 0755);
    add_file("vbox_job.xml", "<vbox_job></vbox_job>\n");
}

void Job::add_file(const std::string& name, const std::string& content) {
    testutil::write_file(job_dir() + "/" + name, content);
}

ClientRun::ClientRun(const Job& job, const std::vector<std::string>& client_opts,
                     const std::vector<std::string>& task_args)
    : ClientRun(job, ClientSetup(), client_opts, task_args) {}

// Only a reference to the job is kept, so the Job must outlive the ClientRun.
ClientRun::ClientRun(const Job& job, const ClientSetup& setup,
                     const std::vector<std::string>& client_opts,
                     const std::vector<std::string>& task_args)
    : job_(job), timeout_(setup.timeout) {
    // The client's deadline is cut to whole seconds, 2.5 becoming "2", while timeout_ keeps the
    // fraction for the wait in finish().
    std::vector<std::string> args = {DRENNIK_CLIENT,
                                     "run",
                                     "--quiet",
                                     "--timeout",
                                     std::to_string(static_cast<int>(setup.timeout)),
                                     "--data",
                                     job.dir() + "/data",
                                     "--slot",
                                     job.slot_dir(),
                                     "--report",
                                     job.dir() + "/report.json",
                                     "--program",
                                     setup.program.empty() ? DRENNIK_TEST_TASK : setup.program};
    args.insert(args.end(), client_opts.begin(), client_opts.end());
    // Each task argument gets its own "--arg", so {"--mode", "x"} is passed as --arg --mode --arg
    // x and "--mode" is not taken for an option of the client.
    for (const std::string& a : task_args) {
        args.push_back("--arg");
        args.push_back(a);
    }
    args.push_back(job.job_dir());
    unique_fd out = open_out(job.dir() + "/client_stdout.txt");
    unique_fd err = open_out(job.dir() + "/client_stderr.txt");
    std::vector<std::string> env = environment_with(setup.env);
    pid_ = spawn(args, "", out.get(), err.get(), setup.env.empty() ? nullptr : &env);
}

ClientRun::~ClientRun() {
    // Covers a test that leaves early, say through a failed ASSERT, so that the client does not
    // outlive it. This can block for the full wait of finish(), 120 + 60 seconds by default.
    if (started() && !reaped_) finish();
}

bool ClientRun::wait_stdout(const std::string& text, double seconds) {
    std::string path = job_.dir() + "/client_stdout.txt";
    // The polling also ends when the client is gone, so its success alone does not prove the text
    // is there. The file is read once more afterwards, which also catches text printed between the
    // last read and the client's end.
    return testutil::wait_until(
               [&] {
                   if (testutil::read_file(path).find(text) != std::string::npos) return true;
                   // Stop early once the client is gone without printing it.
                   siginfo_t info{};
                   // WNOWAIT leaves an ended client unreaped, so that finish() can still collect
                   // its status. An error here means there is no such child to wait for.
                   if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) !=
                       0)
                       return true;
                   // With WNOHANG a client that still runs leaves si_pid at 0.
                   return info.si_pid != 0;
               },
               seconds) &&
           testutil::read_file(path).find(text) != std::string::npos;
}

ClientResult ClientRun::finish() {
    ClientResult r;
    // A second call skips the wait, keeps the stored status and only reads the files again.
    if (started() && !reaped_) {
        status_ = reap_within(pid_, timeout_ + kClientGrace);
        if (status_ < 0) {
            // A hung client: take it and every task it started along.
            for (int task : task_pids(testutil::read_file(job_.dir() + "/client_stdout.txt")))
                kill(-task, SIGKILL);
            // The client's group is signalled apart from the tasks above, as a task leading a
            // group of its own would not be reached by it.
            kill(-pid_, SIGKILL);
            // The result is dropped on purpose of the status: status_ stays -1, which tells a
            // client killed here from one that ended by itself.
            reap_within(pid_, 30);
        }
        reaped_ = true;
    }
    r.exit_status = status_;
    // The files are read only after the wait, when the client has finished writing them.
    r.report = testutil::parse_json(testutil::read_file(job_.dir() + "/report.json"));
    r.client_stdout = testutil::read_file(job_.dir() + "/client_stdout.txt");
    r.client_stderr = testutil::read_file(job_.dir() + "/client_stderr.txt");
    r.task_log = testutil::read_file(job_.slot_file("task_log.txt"));
    r.task_stderr = testutil::read_file(job_.slot_file("stderr.txt"));
    return r;
}

ClientResult run_client(const Job& job, const std::vector<std::string>& client_opts,
                        const std::vector<std::string>& task_args) {
    ClientRun run(job, client_opts, task_args);
    return run.finish();
}

int run_task_directly(const std::string& dir, const std::vector<std::string>& args,
                      double seconds) {
    return run_task_directly(dir, args, seconds, ClientSetup());
}

int run_task_directly(const std::string& dir, const std::vector<std::string>& args, double seconds,
                      const ClientSetup& setup) {
    std::vector<std::string> argv = {setup.program.empty() ? DRENNIK_TEST_TASK : setup.program};
    argv.insert(argv.end(), args.begin(), args.end());
    unique_fd null_out(open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<std::string> env = environment_with(setup.env);
    int pid = spawn(argv, dir, null_out.get(), null_out.get(), setup.env.empty() ? nullptr : &env);
    if (pid <= 0) return -1;
    int status = reap_within(pid, seconds);
    // The second reap only clears away the killed child; the caller gets -1 for the timeout and
    // not 137.
    if (status < 0) {
        kill(-pid, SIGKILL);
        reap_within(pid, 30);
    }
    return status;
}

int run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                double seconds, std::string* output) {
    testutil::TempDir tmp;
    std::string out_path = tmp.file("output");
    std::vector<std::string> full_env = environment_with(env);
    int pid;
    {
        // Both streams share one descriptor and so one file offset, which keeps stdout and stderr
        // from overwriting each other. The test's own copy closes at the end of this block.
        unique_fd out = open_out(out_path);
        pid = spawn(args, "", out.get(), out.get(), &full_env);
    }
    if (pid <= 0) return -1;
    int status = reap_within(pid, seconds);
    if (status < 0) {
        kill(-pid, SIGKILL);
        reap_within(pid, 30);
    }
    // Also done after a timeout, so the output up to the kill is available; when fork fails the
    // function has returned before and *output is untouched.
    if (output) *output = testutil::read_file(out_path);
    return status;
}

int run_program_in(const std::string& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, double seconds, std::string& out,
                   std::string& err) {
    testutil::TempDir tmp;
    std::vector<std::string> full_env = environment_with(env);
    int pid;
    {
        unique_fd out_fd = open_out(tmp.file("stdout"));
        unique_fd err_fd = open_out(tmp.file("stderr"));
        pid = spawn(args, dir, out_fd.get(), err_fd.get(), &full_env);
    }
    // After a failed fork, out and err keep whatever the caller had in them.
    if (pid <= 0) return -1;
    int status = reap_within(pid, seconds);
    if (status < 0) {
        kill(-pid, SIGKILL);
        reap_within(pid, 30);
    }
    out = testutil::read_file(tmp.file("stdout"));
    err = testutil::read_file(tmp.file("stderr"));
    return status;
}

int ended_process_id() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int st;
    // Reaping frees the process id; until then the ended child would still exist as a zombie and
    // could be signalled. The number stays unused only until the system hands it out again.
    waitpid(pid, &st, 0);
    return pid;
}

bool has_runtime_line(const std::string& text, int pid, const std::string& message) {
    const std::regex prefix("[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(pid) + "\\):");
    for (const std::string& line : lines_of(text)) {
        // The length test comes first because the subtraction would wrap around for a line shorter
        // than the message. The message is compared literally, so characters special to a regex
        // need no escaping.
        if (line.size() < message.size() ||
            line.compare(line.size() - message.size(), message.size(), message) != 0)
            continue;
        // regex_match must cover all that precedes the message. With pid 42 and message " Hello",
        // the line "12:34:56 (42): Hello" leaves "12:34:56 (42):", which matches.
        if (std::regex_match(line.substr(0, line.size() - message.size()), prefix)) return true;
    }
    return false;
}

std::string sanitizer_reports(const std::string& text) {
    std::string found;
    for (const std::string& line : lines_of(text)) {
        // Only the lines naming a sanitizer are kept, not the stack traces under them; "runtime
        // error:" is how UndefinedBehaviorSanitizer words its findings.
        if (line.find("ThreadSanitizer") != std::string::npos ||
            line.find("AddressSanitizer") != std::string::npos ||
            line.find("LeakSanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos)
            found += line + "\n";
    }
    return found;
}

Strings task_args(const std::string& mode, const Strings& steps) {
    Strings args = {"--mode", mode};
    args.insert(args.end(), steps.begin(), steps.end());
    return args;
}

ClientResult run(const Job& job, const std::string& mode, const Strings& client_opts,
                 const Strings& steps) {
    return run_client(job, client_opts, task_args(mode, steps));
}

void expect_clean(const ClientResult& r) {
    EXPECT_EQ(sanitizer_reports(r.task_stderr), "") << r.describe();
    EXPECT_EQ(sanitizer_reports(r.client_stderr), "") << r.describe();
}

// Other log lines may stand in between. A failed ASSERT leaves only this function, and the calling
// test goes on.
void expect_log_in_order(const ClientResult& r, const Strings& lines) {
    int from = 0;
    for (const std::string& l : lines) {
        int at = r.log_index(l, from);
        ASSERT_GE(at, 0) << "missing (in order) log line: " << l << "\n" << r.describe();
        // Moving past the match makes a repeated line need a repeated log entry: {"a", "a"}
        // against a, b, a matches at 0 and then at 2.
        from = at + 1;
    }
}

Strings at_opts(const Strings& at) {
    Strings opts;
    for (const std::string& a : at) {
        opts.push_back("--at");
        opts.push_back(a);
    }
    return opts;
}

Strings wu_cpu_times(const ClientResult& r) {
    Strings out;
    for (const std::string& l : r.log_lines()) {
        if (l.compare(0, 10, "start pid=") != 0) continue;
        size_t at = l.find("wu_cpu_time=");
        size_t end = l.find(' ', at);
        // The key is 12 characters long. In "start pid=7 wu_cpu_time=1.5 x" it is at 12 and the
        // blank at 27, so 27 - 12 - 12 = 3 characters give "1.5". When the value ends the line,
        // end is npos and substr stops at the line's end. A start line without the key adds
        // nothing.
        if (at != std::string::npos) out.push_back(l.substr(at + 12, end - at - 12));
    }
    return out;
}

std::string vm_logs(const std::string& dir) {
    // Tests that run two jobs at once read their logs from two threads:
    // everything is local here.
    std::string logs;
    std::error_code ec;
    namespace fs = std::filesystem;
    // The error_code forms keep a folder that is missing or disappears during the walk from
    // throwing; the walk then ends with what was gathered so far. The order of the files is
    // unspecified.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec so that one entry whose type cannot be read is skipped without ending
        // the loop.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        // Comparing just the first eight characters also takes in rotated names such as
        // "VBox.log.1".
        if (it->path().filename().string().compare(0, 8, "VBox.log") != 0) continue;
        logs += testutil::read_file(it->path().string());
    }
    return logs;
}

Strings machine_dirs(const std::string& slot) {
    Strings dirs;
    std::error_code ec;
    // Looks at the slot's direct entries only, in no particular order; a slot that cannot be
    // opened gives an empty list.
    for (std::filesystem::directory_iterator it(slot, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().filename().string().compare(0, 6, "orvik_") == 0 &&
            it->is_directory(type_ec))
            dirs.push_back(it->path().string());
    }
    return dirs;
}

}  // namespace e2e
