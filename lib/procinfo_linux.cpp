// The process table read from /proc: one stat file per process, no process
// started. Page-ins are not counted here (the field stays 0).
#include <dirent.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "procinfo.h"
#include "unique_fd.h"

namespace {

struct dir_closer {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// Reads the next blank-separated field as an unsigned or signed decimal
// number; false when there is none or it does not fit.
bool next_ull(const char*& s, unsigned long long& v) {
    while (*s == ' ')
        s++;
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char* end;
    v = strtoull(s, &end, 10);
    if (errno || (*end != ' ' && *end != '\n' && *end != '\0')) return false;
    s = end;
    return true;
}

bool next_ll(const char*& s, long long& v) {
    while (*s == ' ')
        s++;
    errno = 0;
    char* end;
    v = strtoll(s, &end, 10);
    if (end == s || errno || (*end != ' ' && *end != '\n' && *end != '\0')) return false;
    s = end;
    return true;
}

bool skip_fields(const char*& s, int n) {
    for (int i = 0; i < n; i++) {
        while (*s == ' ')
            s++;
        if (!*s || *s == '\n') return false;
        while (*s && *s != ' ' && *s != '\n')
            s++;
    }
    return true;
}

// All digits: the entries of /proc that are processes.
bool is_pid_name(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; c++) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// The stat file of one process; false when it is gone (or going) before
// it could be read whole.
bool read_stat(const char* pid_name, std::string& text) {
    std::string path = std::string("/proc/") + pid_name + "/stat";
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buf[1024];
    text.clear();
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return !text.empty();
}

}  // namespace

bool parse_proc_stat(const char* stat, double ticks_per_second, double page_bytes, PROCINFO& p) {
    p.clear();
    // The command may hold blanks and parentheses itself, so it is
    // delimited by the first "(" and the last ")".
    const char* open_paren = strchr(stat, '(');
    const char* close_paren = strrchr(stat, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;

    const char* s = stat;
    long long id;
    if (!next_ll(s, id) || s > open_paren || id <= 0 || id > INT_MAX) return false;

    size_t len = static_cast<size_t>(close_paren - open_paren - 1);
    len = std::min(len, sizeof p.command - 1);
    memcpy(p.command, open_paren + 1, len);
    p.command[len] = '\0';

    // Fields after the command, counted from 3 (the state).
    s = close_paren + 1;
    long long ppid;
    unsigned long long utime, stime, vsize;
    long long rss;
    if (!skip_fields(s, 1) || !next_ll(s, ppid) || ppid < 0 || ppid > INT_MAX) return false;
    if (!skip_fields(s, 9) || !next_ull(s, utime) || !next_ull(s, stime)) return false;
    if (!skip_fields(s, 7) || !next_ull(s, vsize) || !next_ll(s, rss)) return false;

    p.id = static_cast<int>(id);
    p.parentid = static_cast<int>(ppid);
    p.user_time = (static_cast<double>(utime) + static_cast<double>(stime)) / ticks_per_second;
    p.swap_size = static_cast<double>(vsize);
    p.working_set_size = static_cast<double>(rss < 0 ? 0 : rss) * page_bytes;
    return true;
}

int procinfo_setup(PROC_MAP& pm) {
    pm.clear();
    unique_dir dir(opendir("/proc"));
    if (!dir) return ERR_FOPEN;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::string text;
    while (struct dirent* entry = readdir(dir.get())) {
        if (!is_pid_name(entry->d_name)) continue;
        // A process that ends between the listing and the read is simply
        // not part of this snapshot.
        if (!read_stat(entry->d_name, text)) continue;
        PROCINFO p;
        if (!parse_proc_stat(text.c_str(), ticks, page, p)) continue;
        pm.emplace(p.id, p);
    }
    find_children(pm);
    return 0;
}

namespace {

// The ids listed in /proc/PID/task/TID/children for every thread of pid;
// false when the kernel offers no such file (it is a build option).
bool children_of(int pid, std::vector<int>& children) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    unique_dir dir(opendir(task_dir.c_str()));
    if (!dir) return true;  // gone: no children to count
    std::string text;
    while (struct dirent* entry = readdir(dir.get())) {
        if (!is_pid_name(entry->d_name)) continue;
        std::string path = task_dir + "/" + entry->d_name + "/children";
        unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT && access(task_dir.c_str(), F_OK) == 0) return false;
            continue;
        }
        text.clear();
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        for (const char* c = text.c_str(); *c;) {
            char* end;
            long id = strtol(c, &end, 10);
            if (end == c) break;
            if (id > 0 && id <= INT_MAX) children.push_back(static_cast<int>(id));
            c = end;
        }
    }
    return true;
}

}  // namespace

bool procinfo_tree_cpu_time(int pid, double& seconds) {
    seconds = 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::vector<int> todo = {pid};
    std::set<int> seen;
    std::string text;
    while (!todo.empty()) {
        int id = todo.back();
        todo.pop_back();
        if (!seen.insert(id).second) continue;
        // A process that ends meanwhile is simply not counted, as in a
        // snapshot taken a moment later.
        if (!read_stat(std::to_string(id).c_str(), text)) continue;
        PROCINFO p;
        if (!parse_proc_stat(text.c_str(), ticks, page, p)) continue;
        seconds += p.user_time + p.kernel_time;
        if (!children_of(id, todo)) return false;
    }
    return true;
}

namespace {

// The thread ids of process `pid`; false when its task list cannot be read.
bool thread_ids(int pid, std::vector<int>& ids) {
    ids.clear();
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    unique_dir dir(opendir(task_dir.c_str()));
    if (!dir) return false;
    while (struct dirent* entry = readdir(dir.get())) {
        if (!is_pid_name(entry->d_name)) continue;
        long id = strtol(entry->d_name, nullptr, 10);
        if (id > 0 && id <= INT_MAX) ids.push_back(static_cast<int>(id));
    }
    return true;
}

int priority_error(int e) {
    return e == EACCES || e == EPERM ? ERR_USER_PERMISSION : ERR_NOT_FOUND;
}

}  // namespace

int set_process_priority(int pid, int priority) {
    if (pid <= 0) return ERR_NOT_FOUND;
    // Rounds until one finds no new thread; a process that starts threads
    // without end is left after these.
    constexpr int kMaxRounds = 8;
    std::set<int> done;
    std::vector<int> ids;
    int first_errno = 0;
    for (int round = 0; round < kMaxRounds; ++round) {
        if (!thread_ids(pid, ids)) {
            if (round > 0) break;  // ended meanwhile
            // No task list (another system, or no /proc): the process as a
            // whole, which is what setpriority means where the value is per
            // process.
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) == 0) return 0;
            return priority_error(errno);
        }
        bool found_new = false;
        for (int tid : ids) {
            if (!done.insert(tid).second) continue;
            found_new = true;
            // A thread that ended since the list was read is no failure.
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority) != 0 &&
                errno != ESRCH && first_errno == 0) {
                first_errno = errno;
            }
        }
        if (!found_new) break;
    }
    if (first_errno == 0) return done.empty() ? ERR_NOT_FOUND : 0;
    int r = priority_error(first_errno);
    errno = first_errno;
    return r;
}
