// What a snapshot of the process table costs when it is read from /proc, as
// process_tree_cpu_time reads it, against running
//   ps -axo pid,ppid,rss,vsz,time,comm
// and parsing its output into the same table. The driver asks for the CPU
// time of the VM's process tree every tenth pass on a host where the
// volunteer's own work runs, so the snapshot must be cheap: the goal is /proc
// at least 5 times cheaper, in wall time and in CPU time (ours together with
// that of the children waited for, which is where the ps side spends it).
//
// The two ways alternate, many times, so that a change of machine load hits
// both alike; the medians are compared. Both end with the same walk of the
// table from this process, so each repetition is one whole
// process_tree_cpu_time.
//
// Prints one row of the benchmark table on standard output; the details go
// to standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_info.h"
#include "overhead_util.h"
#include "procinfo.h"
#include "unique_fd.h"

extern char** environ;

namespace {

constexpr int kRepetitions = 201;

using bench::cpu_now;
using bench::median;
using bench::wall_now;

// procps's TIME column: "[DD-]HH:MM:SS". -1 when malformed.
double parse_ps_time(const char* s, const char** end) {
    long days = 0, h = 0, m = 0, sec = 0;
    char* e;
    long first = strtol(s, &e, 10);
    if (e == s) return -1;
    if (*e == '-') {
        days = first;
        s = e + 1;
        h = strtol(s, &e, 10);
        if (e == s) return -1;
    } else {
        h = first;
    }
    if (*e != ':') return -1;
    s = e + 1;
    m = strtol(s, &e, 10);
    if (e == s || *e != ':') return -1;
    s = e + 1;
    sec = strtol(s, &e, 10);
    if (e == s) return -1;
    *end = e;
    return ((days * 24 + h) * 60 + m) * 60.0 + sec;
}

// One data line of the ps output into `p`; false when it is not one.
bool parse_line(const char* line, PROCINFO& p) {
    p.clear();
    char* e;
    const char* s = line;
    long v[4];
    for (long& x : v) {
        x = strtol(s, &e, 10);
        if (e == s) return false;
        s = e;
    }
    double t = parse_ps_time(s + strspn(s, " "), &s);
    if (t < 0) return false;
    s += strspn(s, " ");
    size_t len = std::min(strcspn(s, "\n"), sizeof p.command - 1);
    memcpy(p.command, s, len);
    p.command[len] = '\0';
    p.id = static_cast<int>(v[0]);
    p.parentid = static_cast<int>(v[1]);
    p.working_set_size = v[2] * 1024.0;
    p.swap_size = v[3] * 1024.0;
    p.user_time = t;
    return true;
}

// The table as ps tells it: the program started without a shell, its
// output read through a pipe to the end, the child reaped. False when ps
// cannot be run or fails.
bool ps_snapshot(PROC_MAP& pm) {
    pm.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    unique_fd read_end(fds[0]), write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "ps", arg1[] = "-axo", arg2[] = "pid,ppid,rss,vsz,time,comm";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid;
    int spawned = posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (spawned != 0) return false;

    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;

    size_t start = text.find('\n');  // past the header
    while (start != std::string::npos && start + 1 < text.size()) {
        size_t eol = text.find('\n', start + 1);
        std::string line = text.substr(start + 1, eol == std::string::npos ? eol : eol - start - 1);
        PROCINFO p;
        if (parse_line(line.c_str(), p)) pm.emplace(p.id, p);
        start = eol;
    }
    find_children(pm);
    return !pm.empty();
}

double tree_cpu_time(PROC_MAP& pm, int pid) {
    PROCINFO pi;
    pi.id = pid;
    procinfo_app(pi, nullptr, pm, nullptr);
    return pi.user_time + pi.kernel_time;
}

struct Way {
    const char* label;
    std::vector<double> wall, cpu;
    size_t processes = 0;
};

void print_row(const char* figure, const char* met) {
    printf("| process table: ps / our /proc snapshot | %s | >= 5 | %s |\n", figure, met);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "proctable_bench",
        "A snapshot of the process table read from /proc against running ps and\n"
        "parsing its output. Goal: /proc at least 5 times cheaper.")) {
        return 0;
    }
    Way proc{"/proc snapshot", {}, {}};
    Way ps{"ps -axo ...", {}, {}};
    const int self = static_cast<int>(getpid());
    double sink = 0;
    for (int r = 0; r < kRepetitions; ++r) {
        for (int i = 0; i < 2; ++i) {
            bool ours = (r + i) % 2 == 0;
            PROC_MAP pm;
            double w0 = wall_now(), c0 = cpu_now();
            if (ours) {
                if (procinfo_setup(pm) != 0) {
                    fprintf(stderr, "process table: /proc cannot be read\n");
                    print_row("failed", "no");
                    return 1;
                }
            } else if (!ps_snapshot(pm)) {
                fprintf(stderr, "process table: ps could not be run\n");
                print_row("failed", "no");
                return 1;
            }
            sink += tree_cpu_time(pm, self);
            double w = wall_now() - w0, c = cpu_now() - c0;
            Way& way = ours ? proc : ps;
            way.wall.push_back(w);
            way.cpu.push_back(c);
            way.processes = pm.size();
        }
    }

    double ow = median(proc.wall), pw = median(ps.wall);
    double oc = median(proc.cpu), pc = median(ps.cpu);
    fprintf(stderr,
            "process table: snapshot and tree walk, median of %d interleaved repetitions "
            "(%zu processes from /proc, %zu from ps)\n",
            kRepetitions, proc.processes, ps.processes);
    fprintf(stderr, "  %-12s %14s %14s %8s\n", "", proc.label, ps.label, "ps/ours");
    fprintf(stderr, "  %-12s %11.3f ms %11.3f ms %8.1f\n", "wall time", ow * 1e3, pw * 1e3,
            pw / ow);
    // CPU time is accounted in whole ticks on some kernels; the totals
    // over all repetitions then still tell the ratio.
    double ot = 0, pt = 0;
    for (double c : proc.cpu)
        ot += c;
    for (double c : ps.cpu)
        pt += c;
    double cpu_ratio = oc > 0 ? pc / oc : (ot > 0 ? pt / ot : 0);
    fprintf(stderr, "  %-12s %11.3f ms %11.3f ms %8.1f\n", "CPU time", oc * 1e3, pc * 1e3,
            cpu_ratio);
    fprintf(stderr, "  %-12s %11.3f s  %11.3f s  %8.1f\n", "CPU, total", ot, pt,
            ot > 0 ? pt / ot : 0);
    fprintf(stderr, "  (tree CPU time of this process, summed: %.2f s)\n", sink);

    char figure[96];
    snprintf(figure, sizeof(figure), "wall %.1fx, CPU %.1fx", pw / ow, cpu_ratio);
    print_row(figure, pw / ow >= 5 && cpu_ratio >= 5 ? "yes" : "no");
    return 0;
}
