// What many tasks at once take of the host: its memory and descriptor
// limits before a round, and the resident memory and open descriptors of the
// round's processes while it runs, so that a round too big for the machine
// says so instead of failing in some other way.
#ifndef DRENNIK_BENCH_SCALE_HOST_H
#define DRENNIK_BENCH_SCALE_HOST_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct HostLimits {
    long cores = 0;
    long mem_available_mib = -1;  // MemAvailable of /proc/meminfo
    long open_files = -1;         // this process's soft RLIMIT_NOFILE, inherited by the tasks
    long processes = -1;          // soft RLIMIT_NPROC
    long pid_max = -1;
};
HostLimits host_limits();

// The processes of the host whose environment says VBOX_USER_HOME=`home`:
// the VM processes of a round (detached, so not below anything of ours),
// with its clients, drenniks and their commands.
std::vector<pid_t> processes_of_home(const std::string& home);

struct Footprint {
    int processes = 0;
    long rss_kib = 0;      // the sum of their VmRSS
    int most_fds = 0;      // the most descriptors one of them holds
    std::string most_fds_comm;
};
Footprint footprint(const std::vector<pid_t>& pids);

}  // namespace bench

#endif  // DRENNIK_BENCH_SCALE_HOST_H
