// The host-independent part of the process table: the tree walks and the
// signals built on them. procinfo_setup comes from the host's reader.
#include "procinfo.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>


void PROCINFO::clear() {
    id = 0;
    parentid = 0;
    swap_size = 0;
    working_set_size = 0;
    page_fault_count = 0;
    user_time = 0;
    kernel_time = 0;
    is_client = false;
    is_low_priority = false;
    command[0] = '\0';
    scanned = false;
    children.clear();
}

void find_children(PROC_MAP& pm) {
    for (auto& entry : pm) {
        auto parent = pm.find(entry.second.parentid);
        if (parent != pm.end()) parent->second.children.push_back(entry.first);
    }
}

namespace {

// CPU times of descendants add up, since each burnt its own share; memory
// of a descendant may be shared with its parent, so only the largest counts.
void add_child_totals(PROCINFO& pi, const PROCINFO& p, PROC_MAP& pm) {
    for (int child_id : p.children) {
        auto it = pm.find(child_id);
        if (it == pm.end()) continue;
        PROCINFO& child = it->second;
        if (child.scanned) return;
        pi.user_time += child.user_time;
        pi.kernel_time += child.kernel_time;
        child.scanned = true;
        pi.swap_size = std::max(pi.swap_size, child.swap_size);
        pi.working_set_size = std::max(pi.working_set_size, child.working_set_size);
        child.is_client = true;
        add_child_totals(pi, child, pm);
    }
}

bool listed(const std::vector<int>* pids, int id) {
    return pids && std::find(pids->begin(), pids->end(), id) != pids->end();
}

void signal_all(const std::vector<int>& pids, int sig) {
    for (int pid : pids) {
        // 0 and negative ids would address whole process groups (our own
        // among them); a snapshot never yields them as descendants, and a
        // bad one must not turn into a group-wide signal.
        if (pid > 0) ::kill(pid, sig);
    }
}

// True while any of `pids` is still a child of ours: waitpid fails for
// ids that are not (or no longer) our children, so this also reaps those
// that have ended.
bool any_child_alive(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

}  // namespace

void procinfo_app(PROCINFO& pi, const std::vector<int>* pids, PROC_MAP& pm,
                  const char* graphics_exec) {
    for (auto& entry : pm) {
        PROCINFO& p = entry.second;
        if (p.id == pi.id || listed(pids, p.id)) {
            pi.user_time += p.user_time;
            pi.kernel_time += p.kernel_time;
            pi.swap_size += p.swap_size;
            pi.working_set_size += p.working_set_size;
            p.is_client = true;
            p.scanned = true;
            add_child_totals(pi, p, pm);
        }
        if (graphics_exec && !strcmp(graphics_exec, p.command)) p.is_client = true;
    }
}

double process_tree_cpu_time(int pid) {
    // Asked every few seconds for the VM's tree: reading only that tree
    // keeps the cost independent of how busy the host is.
    double seconds;
    if (procinfo_tree_cpu_time(pid, seconds)) return seconds;
    PROC_MAP pm;
    if (procinfo_setup(pm)) return 0;
    PROCINFO pi;
    pi.id = pid;
    procinfo_app(pi, nullptr, pm, nullptr);
    return pi.user_time + pi.kernel_time;
}

namespace {

void descendants_of(PROC_MAP& pm, int pid, std::vector<int>& pids) {
    auto it = pm.find(pid);
    if (it == pm.end()) return;
    PROCINFO& p = it->second;
    if (p.scanned) return;
    p.scanned = true;
    for (int child : p.children) {
        pids.push_back(child);
        descendants_of(pm, child, pids);
    }
}

}  // namespace

void get_descendants(PROC_MAP& pm, int pid, std::vector<int>& pids) {
    pids.clear();
    descendants_of(pm, pid, pids);
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP pm;
    if (procinfo_setup(pm)) return;
    get_descendants(pm, pid, pids);
}

void kill_descendants(int child_pid, Clock& clock) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    if (child_pid) {
        ::kill(child_pid, SIGTERM);
        for (int i = 0; i < 10; i++) {
            if (!any_child_alive(descendants)) return;
            clock.sleep(1.0);
        }
        signal_all(descendants, SIGTERM);
        // Whatever the stubborn ones started while we waited.
        get_descendants(getpid(), descendants);
    }
    signal_all(descendants, SIGTERM);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    signal_all(descendants, resume ? SIGCONT : SIGSTOP);
}
