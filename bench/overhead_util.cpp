/*
 * Starts the benchmark's programs, waits for them, and reads their CPU time and memory from the
 * kernel. A task lays out its directories, spawns the client through a Child and then searches
 * /proc for the drennik process below it. Short VBoxManage commands take the same Child path, with
 * their output caught in a temporary tree. CPU time comes either from control groups, which count
 * what runs inside them, or from /proc, where a process and its collected children are told apart.
 * Failures are reported as false, -1 or empty text rather than thrown, so callers must test for
 * these.
 */
#include "overhead_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace bench {

// Monotonic, so a change of the system's date cannot bend a measured span or a deadline. The value
// is no date: it only means something against another reading of the same clock.
double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User and system time of this process plus that of its children. RUSAGE_CHILDREN holds only
// children that have ended and been waited for, so a Child adds nothing here until its status is
// collected.
double cpu_now() {
    auto seconds = [](const rusage& ru) {
        return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
    };
    rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the mean of
// the two middle values: 1, 2, 3, 10 gives 2.5. No values give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank, so the result is one of the values and not a blend: p = 50 of five values gives
// ceil(2.5) = 3, the third smallest. The clamp to rank 1 makes p = 0 the smallest value. `v` must
// not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
    return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    timespec ts;
    // The cast drops the fraction, which the next line turns into nanoseconds: 1.25 becomes 1 s
    // and 250000000 ns.
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    // When a signal interrupts it, nanosleep leaves the remaining time in `ts`, so the loop goes
    // on with the rest and the full time is slept.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// `when` is a time of wall_now(), not a date. One that has already passed gives a negative span,
// and sleep_for returns at once.
void sleep_until(double when) {
    sleep_for(when - wall_now());
}

// Unset, empty and "0" all mean a full run; any other value asks for the short one.
bool quick() {
    const char* q = getenv("BENCH_QUICK");
    return q && *q && strcmp(q, "0") != 0;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// A file that cannot be opened gives the same "" as an empty one, and the /proc readers below take
// that to mean the process is gone. Streaming to the end, without asking for a size first, also
// suits /proc files, which report a size of 0.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Makes one level only, so parents have to be made first. A path that already exists counts as
// success.
bool make_dir(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Counts newlines, so a last line without one is not included.
int count_lines(const std::string& path) {
    std::string text = read_file(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TempTree::TempTree(const std::string& prefix, bool keepable) : keepable_(keepable) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and needs a writable, terminated buffer. If it fails,
    // path_ stays empty, which callers can test and the destructor takes as nothing to remove.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempTree::~TempTree() {
    if (path_.empty()) return;
    if (keepable_ && getenv("DRENNIK_BENCH_KEEP")) {
        fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    // FTW_DEPTH visits the contents before their directory, which could not be removed while full.
    // FTW_PHYS keeps the walk from following symbolic links, so a link is removed and its target
    // stays.
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A child whose status was already collected is left alone, since its pid may belong to another
// process by now. One still running is killed and then waited for, so that no zombie stays behind.
Child::~Child() {
    if (pid_ <= 0 || status_ >= 0) return;
    // start() does not put the child in a process group of its own, so the group kill finds a
    // target only if the child made itself a leader. The second kill reaches the child in either
    // case.
    if (running()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    wait(10);
}

bool Child::start(const Strings& argv, const Strings& env, const std::string& out) {
    // The child gets our environment with the entries of `env` laid over it. The map keeps one
    // value per name, so PATH from sim_env replaces ours instead of standing beside it.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const std::string& kv : env) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    Strings env_strings;
    for (const auto& kv : vars)
        env_strings.push_back(kv.first + "=" + kv.second);
    // These arrays point into env_strings and argv_copy, which must stay unchanged until
    // posix_spawn has returned. Both end in a null pointer, as exec requires.
    std::vector<char*> envp, args;
    for (std::string& s : env_strings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    Strings argv_copy = argv;
    for (std::string& s : argv_copy)
        args.push_back(&s[0]);
    args.push_back(nullptr);

    // posix_spawnp looks the program up on our own PATH; the child's may
    // differ, so look it up here on the child's.
    std::string exe = argv[0];
    if (exe.find('/') == std::string::npos) {
        std::istringstream path(vars["PATH"]);
        std::string dir;
        while (std::getline(path, dir, ':')) {
            std::string candidate = (dir.empty() ? "." : dir) + "/" + exe;
            if (access(candidate.c_str(), X_OK) == 0) {
                exe = candidate;
                break;
            }
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const char* target = out.empty() ? "/dev/null" : out.c_str();
    // Opened for appending, so a second run with the same file adds to it. Standard error is then
    // made a duplicate of this descriptor, which keeps both streams in one file in the order they
    // were written.
    posix_spawn_file_actions_addopen(&fa, 1, target, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An empty signal mask, so that a signal blocked in this process, such as SIGTERM, is not
    // blocked in the child as well.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc). pid_ and
    // status_ are untouched on this path.
    if (rc != 0) {
        fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), strerror(rc));
        return false;
    }
    pid_ = pid;
    // -1 means not yet collected. wait() replaces it with a value of 0 or more, and the other
    // methods tell by its sign whether pid_ is still the child's.
    status_ = -1;
    return true;
}

bool Child::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    // Polls once without sleeping. If the child has ended, this collects its status, which later
    // calls of wait() then return from status_.
    return wait(0) < 0;
}

// Returns the exit code, or 128 plus the signal number for a child ended by a signal: 143 for
// SIGTERM (15). -1 means the time ran out or the child cannot be waited for; after a timeout it
// can be called again. The kernel hands out a status only once, so it is kept in status_.
int Child::wait(double timeout) {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    double until = wall_now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
            return status_;
        }
        if (r < 0 && errno != EINTR) return -1;
        // Tested after waitpid, so even a timeout of 0 looks once.
        if (wall_now() >= until) return -1;
        sleep_for(0.05);
    }
}

// Until its status is collected, an ended child stays a zombie and holds its pid, so with status_
// negative the signal cannot reach a stranger.
void Child::signal(int sig) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

std::string sim_bin() {
    return DRENNIK_SIM_BIN_DIR;
}

std::string drennik_program() {
    return DRENNIK_PROGRAM;
}

Strings sim_env(const std::string& home) {
    const char* path = getenv("PATH");
    std::string base = path && *path ? path : "/usr/bin:/bin";
    return {"VBOX_USER_HOME=" + home, "PATH=" + sim_bin() + ":" + base};
}

// Runs one command to its end and returns its exit status, or -1 if it could not be started or
// took more than 120 s. `out` receives standard output and error together, and is left as it was
// when the start fails. The Child is declared after the scratch tree and so destroyed before it: a
// command that timed out is killed before its output file goes.
int vbm(const std::string& home, const Strings& args, std::string* out) {
    TempTree scratch("bench-vbm", false);
    std::string file = scratch.file("out");
    Strings argv = {sim_bin() + "/VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    if (!c.start(argv, sim_env(home), file)) return -1;
    int st = c.wait(120);
    if (out) *out = read_file(file);
    return st;
}

std::string guest_image(const std::string& program) {
    return "#!sim-guest\n" + program;
}

namespace {

// One write(2) of a control file: its refusal (a process that is gone, a
// group that does not take it) must show, where a buffered stream hides it.
bool write_control(const std::string& path, pid_t pid) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text = std::to_string(static_cast<long>(pid)) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

// Tries each place where a hierarchy that counts CPU time may be mounted and keeps the first in
// which a group can be made and its usage read. If none will do, path_ stays empty, add() fails
// and usage() gives -1, which leaves the caller to the figures from /proc.
CpuGroup::CpuGroup(const std::string& name) {
    struct Hierarchy {
        const char* base;
        const char* probe;  // a file only that kind of hierarchy has
        bool v2;
    };
    const Hierarchy kinds[] = {
        {"/sys/fs/cgroup/cpuacct", "cpuacct.usage", false},
        {"/sys/fs/cgroup", "cgroup.controllers", true},
        {"/sys/fs/cgroup/unified", "cgroup.controllers", true},
    };
    for (const Hierarchy& h : kinds) {
        if (access((std::string(h.base) + "/" + h.probe).c_str(), R_OK) != 0) continue;
        // Our pid in the name keeps benchmarks that run at the same time apart.
        std::string dir =
            std::string(h.base) + "/" + name + "-" + std::to_string(static_cast<long>(getpid()));
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) continue;
        base_ = h.base;
        path_ = dir;
        v2_ = h.v2;
        if (usage() >= 0) return;
        rmdir(dir.c_str());
        path_.clear();
    }
}

CpuGroup::~CpuGroup() {
    if (path_.empty()) return;
    // A group with members cannot go; they return to the root group.
    for (pid_t pid : members())
        write_control(base_ + "/cgroup.procs", pid);
    // The kernel may still report the group as busy just after its members have left, so removal
    // is tried up to 50 times, 0.1 s apart. Any other error ends the loop.
    for (int tries = 0; tries < 50 && rmdir(path_.c_str()) != 0 && errno == EBUSY; ++tries)
        sleep_for(0.1);
}

// Moves the process itself; children it starts afterwards are born in the group, while those
// already running stay where they were. Time used before the move is not in the group's figure.
bool CpuGroup::add(pid_t pid) {
    return ok() && write_control(path_ + "/cgroup.procs", pid);
}

double CpuGroup::usage() const {
    if (path_.empty()) return -1;
    // The older hierarchy keeps one number in nanoseconds; the newer one has lines of key and
    // value, with usage_usec in microseconds. Both are returned in seconds.
    if (!v2_) {
        std::string text = read_file(path_ + "/cpuacct.usage");
        return text.empty() ? -1 : atof(text.c_str()) / 1e9;
    }
    std::istringstream in(read_file(path_ + "/cpu.stat"));
    std::string key;
    double value;
    while (in >> key >> value) {
        if (key == "usage_usec") return value / 1e6;
    }
    return -1;
}

std::vector<pid_t> CpuGroup::members() const {
    std::vector<pid_t> out;
    std::istringstream in(read_file(path_ + "/cgroup.procs"));
    long pid;
    while (in >> pid)
        out.push_back(static_cast<pid_t>(pid));
    return out;
}

// Fills in the parent, the process's own CPU time and that of its collected children, in seconds.
// False means the process is gone or is a zombie; for a zombie the fields are filled in all the
// same.
bool read_cpu(pid_t pid, ProcCpu& cpu) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name is in parentheses and may hold anything: the fields
    // follow its last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string tok;
    while (in >> tok)
        f.push_back(tok);
    // Fields from 3 (state) on: ppid is 4, utime 14 … cstime 17.
    if (f.size() < 15) return false;
    // f[0] is field 3, so field n is f[n - 3]: utime, field 14, is f[11], and cstime, field 17, is
    // f[14]. Hence the 15 entries required above.
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    cpu.ppid = static_cast<pid_t>(atol(f[1].c_str()));
    cpu.self = (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
    cpu.children = (atof(f[13].c_str()) + atof(f[14].c_str())) / tick;
    // Every thread's, summed.
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
        double ns = 0;
        bool all = true;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // The first number of schedstat is the time spent on a CPU in nanoseconds, far finer
            // than clock ticks. The sum replaces the tick figure only if every listed thread could
            // be read, since a partial one would be too low. The children's time has no such
            // source and stays in ticks.
            std::istringstream sched(read_file(tasks + "/" + e->d_name + "/schedstat"));
            double t = -1;
            if (sched >> t && t >= 0) {
                ns += t;
            } else {
                all = false;
            }
        }
        closedir(d);
        if (all && ns > 0) cpu.self = ns / 1e9;
    }
    return f[0] != "Z";
}

double process_cpu(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) return -1;
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Peak and present resident size in KiB. True only if both lines were found; a value whose line is
// missing keeps what the caller had in it.
bool read_memory(pid_t pid, long& hwm_kib, long& rss_kib) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    bool hwm = false, rss = false;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) hwm_kib = atol(line.c_str() + 6), hwm = true;
        if (line.compare(0, 6, "VmRSS:") == 0) rss_kib = atol(line.c_str() + 6), rss = true;
    }
    return hwm && rss;
}

std::string proc_comm(pid_t pid) {
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

bool runs_program(pid_t pid, const std::string& program) {
    // TASK_COMM_LEN is 16 with the terminating zero.
    const std::string comm = proc_comm(pid);
    // The kernel cuts a name to 15 characters, so floor_state_poll, which has 16, shows up as
    // "floor_state_pol". The test for empty keeps a process that is gone from matching an empty
    // name.
    return !comm.empty() && comm == program.substr(0, 15);
}

bool read_thread_cpu(pid_t pid, ThreadCpu& cpu) {
    cpu = ThreadCpu();
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return false;
    bool main_seen = false, all = true;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream sched(read_file(tasks + "/" + e->d_name + "/schedstat"));
        double ns = -1;
        if (!(sched >> ns) || ns < 0) {
            // A thread that ended between the listing and the read.
            all = false;
            continue;
        }
        // The main thread's id equals the process id; every other entry counts towards `others`.
        if (atol(e->d_name) == static_cast<long>(pid)) {
            cpu.main = ns / 1e9;
            main_seen = true;
        } else {
            cpu.others += ns / 1e9;
            ++cpu.other_count;
        }
    }
    closedir(d);
    return main_seen && all;
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // /proc also lists names such as "self"; only entries that are a positive number to their
        // last character are processes.
        if (pid > 0 && !*end) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// Compares the whole name, so `comm` must already be in the kernel's form of at most 15
// characters. Processes that end during the search read as "" and drop out.
std::vector<pid_t> find_by_comm(const std::string& comm) {
    std::vector<pid_t> found;
    for (pid_t pid : all_processes()) {
        if (proc_comm(pid) == comm) found.push_back(pid);
    }
    return found;
}

pid_t find_child(pid_t parent, const std::string& comm) {
    for (pid_t p : find_by_comm(comm)) {
        ProcCpu c;
        if (read_cpu(p, c) && c.ppid == parent) return p;
    }
    return -1;
}

// Climbs from parent to parent; `pid` itself does not count as its own ancestor. The walk ends at
// process 1, at a process that can no longer be read, or after 64 steps, so it is bounded even if
// the tree changes under it.
bool has_ancestor(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        ProcCpu c;
        if (!read_cpu(pid, c)) return false;
        if (c.ppid == ancestor) return true;
        pid = c.ppid;
    }
    return false;
}

bool Task::prepare(const std::string& root, const std::string& name, const std::string& job_xml,
                   const std::string& guest, const std::string& image) {
    // The paths are set before anything is made, and start() depends on them. Each directory is
    // made after its parent, as make_dir makes one level only.
    std::string base = root + "/" + name;
    job_dir = base + "/job/" + name;
    slot = base + "/slot";
    data = base + "/data";
    log = base + "/client.log";
    report = base + "/report.json";
    return make_dir(base) && make_dir(base + "/job") && make_dir(job_dir) && make_dir(slot) &&
           write_file(job_dir + "/vbox_job.xml", job_xml) &&
           write_file(job_dir + "/" + image, guest_image(guest));
}

bool svc_log_time(const std::string& line, double& when) {
    struct tm tm {};
    int ms = 0;
    // All seven numbers must be there, so a line without a stamp is refused and `when` stays as it
    // was. The last is read as whole milliseconds: "05.250" gives 5.25 s.
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return false;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The stamp is local time; -1 lets mktime work out whether daylight saving applied.
    tm.tm_isdst = -1;
    when = static_cast<double>(mktime(&tm)) + ms / 1e3;
    return true;
}

// Turns each record into one line of text. A record is "argv N" and a newline, then N arguments,
// each given as its length, a blank, its text and one separator: "argv 2", "4 list", "3 vms"
// becomes "VBoxManage list vms". The length decides where an argument ends, so blanks inside it do
// no harm. A record cut off before an argument's length is left out, and the lines before it are
// returned.
std::string argv_record_lines(const std::string& record) {
    std::string lines;
    size_t at = 0;
    while (record.compare(at, 5, "argv ") == 0) {
        size_t eol = record.find('\n', at);
        if (eol == std::string::npos) break;
        long n = atol(record.c_str() + at + 5);
        at = eol + 1;
        std::string line = "VBoxManage";
        for (long i = 0; i < n; ++i) {
            size_t blank = record.find(' ', at);
            if (blank == std::string::npos) return lines;
            size_t len = static_cast<size_t>(atol(record.c_str() + at));
            line += " " + record.substr(blank + 1, len);
            at = blank + 1 + len + 1;
        }
        lines += line + "\n";
    }
    return lines;
}

bool Task::start(const std::string& home, const Strings& client_opts) {
    Strings argv = {sim_bin() + "/orvik-client",
                    "run",
                    "--quiet",
                    "--restarts",
                    "0",
                    "--data",
                    data,
                    "--slot",
                    slot,
                    "--program",
                    drennik_program(),
                    "--report",
                    report};
    // The caller's options go before the job directory, which stays the last argument.
    argv.insert(argv.end(), client_opts.begin(), client_opts.end());
    argv.push_back(job_dir);
    Strings env = sim_env(home);
    // Read here once, so argv_log must be set before start() for the commands to be recorded.
    if (!argv_log.empty()) env.push_back("SIM_ARGV_LOG=" + argv_log);
    return client.start(argv, env, log);
}

SimHome::SimHome(const std::string& path) : path_(path) {
    make_dir(path_);
}

SimHome::~SimHome() {
    // Ends the VMs of this home but leaves the directory, which belongs to whoever made the tree
    // around it and has to exist until this has run.
    vbm(path_, {"simctl", "kill-all"});
}

bool Task::launch(const std::string& root, const std::string& name, const std::string& job_xml,
                  const std::string& guest, const std::string& home) {
    if (!prepare(root, name, job_xml, guest) || !start(home)) return false;
    if (find_drennik(60)) return true;
    fprintf(stderr, "drennik did not start; client log:\n%s", read_file(log).c_str());
    return false;
}

// Looks every 50 ms for a direct child of the client by that name. It gives up early once the
// client has ended, as no drennik can then appear; `drennik` is -1 after a failed search.
bool Task::find_drennik(double timeout) {
    double until = wall_now() + timeout;
    while (wall_now() < until) {
        drennik = find_child(client.pid(), "drennik");
        if (drennik > 0) return true;
        if (!client.running()) return false;
        sleep_for(0.05);
    }
    return false;
}

bool Task::vm_started() const {
    // The blanks make it match startvm as a word of its own, with something before and after it.
    return replay().find(" startvm ") != std::string::npos;
}

// Skips the first `from` lines, then counts the rest by kind of command, most frequent first; the
// order among equal counts is not fixed.
std::vector<std::pair<std::string, int>> command_counts(const std::string& record, int from) {
    std::map<std::string, int> counts;
    std::istringstream in(record);
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < from) continue;
        std::istringstream words(line);
        std::string w;
        // Passes over whatever precedes the program's name, and the next loop over global options
        // such as -q, which leaves the subcommand in `w`.
        while (words >> w && w.compare(0, 10, "VBoxManage") != 0) {
        }
        while (words >> w && w[0] == '-') {
        }
        std::string sub = w, first, second;
        words >> first >> second;
        // The action names what a command did: "controlvm NAME pause",
        // "list hostinfo".
        std::string key = sub;
        // These name the VM first and the action second, so "controlvm vm1 pause" counts as
        // "controlvm pause", whichever VM it was for. The group below has its action directly
        // after the subcommand.
        if (sub == "controlvm" || sub == "snapshot" || sub == "bandwidthctl") {
            key += " " + second;
        } else if (sub == "list" || sub == "simctl" || sub == "guestproperty" || sub == "metrics" ||
                   sub == "sharedfolder" || sub == "closemedium") {
            key += " " + first;
        }
        ++counts[key];
    }
    std::vector<std::pair<std::string, int>> v(counts.begin(), counts.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return v;
}

}  // namespace bench
