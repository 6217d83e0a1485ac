/*
 * Gathers the host's limits and the resource use of a set of processes, mostly from /proc. The
 * process list picked out by environment variable can be handed on to the footprint, which sums
 * memory and keeps the largest descriptor count. Processes may exit between the two steps, so a
 * pid whose memory cannot be read is left out of the totals.
 */
#include "scale_host.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "overhead_util.h"

namespace bench {

namespace {

long soft_limit(int resource) {
    rlimit rl;
    if (getrlimit(resource, &rl) != 0) return -1;
    // No limit and a failed call both give -1, so callers cannot tell them apart.
    return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(rl.rlim_cur);
}

int count_fds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace

HostLimits host_limits() {
    HostLimits h;
    h.cores = sysconf(_SC_NPROCESSORS_ONLN);
    h.open_files = soft_limit(RLIMIT_NOFILE);
    h.processes = soft_limit(RLIMIT_NPROC);
    std::istringstream mem(read_file("/proc/meminfo"));
    std::string key;
    long value;
    std::string unit;
    while (mem >> key >> value) {
        // Drops the rest of the line, so rows with and without a unit both leave the stream at the
        // next key.
        std::getline(mem, unit);
        // From KiB to MiB: 2097152 becomes 2048.
        if (key == "MemAvailable:") h.mem_available_mib = value / 1024;
    }
    std::string pid_max = read_file("/proc/sys/kernel/pid_max");
    if (!pid_max.empty()) h.pid_max = atol(pid_max.c_str());
    return h;
}

std::vector<pid_t> processes_of_home(const std::string& home) {
    const std::string want = "VBOX_USER_HOME=" + home;
    std::vector<pid_t> out;
    for (pid_t pid : all_processes()) {
        // The environment is NUL-separated; a variable matches whole.
        std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
        size_t at = 0;
        while (at < env.size()) {
            size_t end = env.find('\0', at);
            // A last entry without a NUL ends with the text; the step past it then ends the loop.
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, want) == 0) {
                out.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return out;
}

Footprint footprint(const std::vector<pid_t>& pids) {
    Footprint f;
    for (pid_t pid : pids) {
        long hwm = 0, rss = 0;
        if (!read_memory(pid, hwm, rss)) continue;
        ++f.processes;
        f.rss_kib += rss;
        int fds = count_fds(pid);
        // A count of -1, from a folder that could not be opened, never beats the starting 0.
        if (fds > f.most_fds) {
            f.most_fds = fds;
            f.most_fds_comm = proc_comm(pid);
        }
    }
    return f;
}

}  // namespace bench
