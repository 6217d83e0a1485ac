// What the supervision benchmarks share: a folder tree that goes away at the
// end, child processes started without a shell (and ended when their owner
// goes), the stand-in VirtualBox run directly, tasks run through the
// substitute client, and the CPU time and memory of a process read from
// /proc while it lives.
#ifndef DRENNIK_BENCH_OVERHEAD_UTIL_H
#define DRENNIK_BENCH_OVERHEAD_UTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

using Strings = std::vector<std::string>;

double wall_now();
// CPU seconds of this process and of its children already waited for.
double cpu_now();
// The median of the figures; 0 for none.
double median(std::vector<double> v);
// The nearest-rank percentile `p` (0-100) of the figures (not empty).
double percentile(std::vector<double> v, double p);
void sleep_for(double seconds);
// Sleeps until the monotonic clock reads `when`.
void sleep_until(double when);
// True when BENCH_QUICK is set to anything but "" or "0": short windows for a
// smoke run.
bool quick();

bool write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool make_dir(const std::string& path);
int count_lines(const std::string& path);

// A new folder under $TMPDIR, removed with everything in it at the end
// unless DRENNIK_BENCH_KEEP is set and `keepable`.
class TempTree {
  public:
    explicit TempTree(const std::string& prefix, bool keepable = true);
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    bool keepable_;
};

// A child process; SIGKILLed (its process group too, when it leads one) and
// collected when the object goes and it still runs.
class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

    // argv[0] is looked up on the PATH of `env` entries or ours; `env`
    // entries NAME=VALUE override our environment. Output goes to `out`
    // (appended; "" for /dev/null), errors too.
    bool start(const Strings& argv, const Strings& env, const std::string& out);
    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to `timeout` seconds; the exit status (128+N for signal N),
    // or -1 when it still runs.
    int wait(double timeout);
    void signal(int sig);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The environment every run gets: the stand-ins first on PATH, and the
// VirtualBox user home `home`.
Strings sim_env(const std::string& home);
std::string sim_bin();
std::string drennik_program();

// The stand-in run directly against `home`; its exit status, output in
// `out` when given.
int vbm(const std::string& home, const Strings& args, std::string* out = nullptr);

// The guest program text for a stand-in disk image.
std::string guest_image(const std::string& program);

// CPU seconds of a live process from /proc/<pid>/stat: its own, and that of
// the children it has collected. The children's time comes in clock ticks
// (10 ms); the process's own is taken from its scheduler statistics, to the
// nanosecond, as the figures of a cheap pass are a few ticks a minute.
struct ProcCpu {
    double self = 0;
    double children = 0;
    pid_t ppid = 0;
    double total() const { return self + children; }
};
bool read_cpu(pid_t pid, ProcCpu& cpu);
// User and system CPU seconds of a live process, every thread's, those that
// have ended too, to the nanosecond (its process CPU clock, which the kernel
// brings up to date at the read even while it runs); -1 once it is gone.
double process_cpu(pid_t pid);
// The CPU time of a process and of every process it starts from then on,
// to the nanosecond, however short they live: the process is moved into a
// control group of its own (the v1 "cpuacct" hierarchy, else a v2 one),
// whose usage counter the kernel keeps exactly. Needs root and a writable
// hierarchy; without them ok() is false and callers fall back to /proc.
// Processes the member started before it was moved stay where they were.
// The group is removed at the end, its members moved back first.
class CpuGroup {
  public:
    explicit CpuGroup(const std::string& name);
    ~CpuGroup();
    CpuGroup(const CpuGroup&) = delete;
    CpuGroup& operator=(const CpuGroup&) = delete;
    bool ok() const { return !path_.empty(); }
    // Moves the whole process (every thread) into the group.
    bool add(pid_t pid);
    // CPU seconds used by members since the group was made; -1 on failure.
    double usage() const;
    // The processes in the group now.
    std::vector<pid_t> members() const;

  private:
    std::string base_;  // the hierarchy's root group
    std::string path_;  // ours; "" when none could be made
    bool v2_ = false;
};

// VmHWM and VmRSS of a live process, in KiB.
bool read_memory(pid_t pid, long& hwm_kib, long& rss_kib);
std::string proc_comm(pid_t pid);
// True when the process runs `program` (a file name, no directory), as far
// as its command name tells: the kernel keeps only the first 15 bytes of it.
bool runs_program(pid_t pid, const std::string& program);
// CPU seconds of a live process's threads, to the nanosecond (their
// scheduler statistics): the main thread's (whose id is the process's) and
// the others' together.
struct ThreadCpu {
    double main = 0;
    double others = 0;
    int other_count = 0;
};
bool read_thread_cpu(pid_t pid, ThreadCpu& cpu);
// Every process's id, as /proc lists them now.
std::vector<pid_t> all_processes();
// Processes whose command name is `comm` (as /proc/<pid>/comm shows it).
std::vector<pid_t> find_by_comm(const std::string& comm);
// The first child of `parent` named `comm`, or -1.
pid_t find_child(pid_t parent, const std::string& comm);
// True when `ancestor` is `pid`'s parent, grandparent, ….
bool has_ancestor(pid_t pid, pid_t ancestor);

// A VirtualBox user home of the stand-in, made at once; whatever VMs run
// in it are ended when the object goes, however the benchmark ends.
class SimHome {
  public:
    explicit SimHome(const std::string& path);
    ~SimHome();
    SimHome(const SimHome&) = delete;
    SimHome& operator=(const SimHome&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// One task run by the substitute client: the job folder (its name is the
// job's), a slot and data folder of its own, and the client's log.
struct Task {
    std::string job_dir;
    std::string slot;
    std::string data;
    std::string log;
    std::string report;
    Child client;
    pid_t drennik = -1;
    // When set, the stand-in records every command of the task here
    // (SIM_ARGV_LOG), apart from those of anyone else using the same home.
    std::string argv_log;

    // Writes the job's files under `root`/`name`; the guest's disk image is
    // `image` in the job.
    bool prepare(const std::string& root, const std::string& name, const std::string& job_xml,
                 const std::string& guest, const std::string& image = "vm_image.vdi");
    bool start(const std::string& home, const Strings& client_opts = {});
    // prepare, start and find_drennik (60 s) in one; what failed goes to
    // standard error, with the client's log.
    bool launch(const std::string& root, const std::string& name, const std::string& job_xml,
                const std::string& guest, const std::string& home);
    // Waits up to `timeout` s for the client's drennik to appear.
    bool find_drennik(double timeout);
    // True once the slot's command record shows the VM started.
    bool vm_started() const;
    std::string replay() const { return read_file(slot + "/vbox_replay.txt"); }
};

// The sub-commands of a record of commands (a user home's VBoxSVC.log, a
// slot's vbox_replay.txt) from line `from` on, with how often each was run,
// most frequent first.
std::vector<std::pair<std::string, int>> command_counts(const std::string& replay, int from);
// The stand-in's exact record of arguments (SIM_ARGV_LOG) as one line per
// command, "VBoxManage ARG ...", for command_counts.
std::string argv_record_lines(const std::string& record);
// The wall-clock time of a line of the stand-in's VBoxSVC.log, which begins
// "YYYY-MM-DD HH:MM:SS.mmm" in local time; false when it does not.
bool svc_log_time(const std::string& line, double& when);

}  // namespace bench

#endif  // DRENNIK_BENCH_OVERHEAD_UTIL_H
