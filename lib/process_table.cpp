/*
 * Adapts the host's free process functions to the PROCESS_TABLE interface; one stateless object,
 * handed out by host(), forwards each call.
 */
#include "process_table.h"

#include "util.h"

namespace {

class HostProcessTable final : public PROCESS_TABLE {
public:
    int snapshot(PROC_MAP& pm) override { return procinfo_setup(pm); }
    double tree_cpu_time(int pid) override { return process_tree_cpu_time(pid); }
    // Replaces what `pids` held; empty also when the snapshot fails.
    void descendants(int pid, std::vector<int>& pids) override { get_descendants(pid, pids); }
    // Without the leading :: the name would find this member again and recurse without end.
    void kill_descendants(int child_pid, Clock& clock) override {
        ::kill_descendants(child_pid, clock);
    }
    void suspend_or_resume_descendants(bool resume) override {
        ::suspend_or_resume_descendants(resume);
    }
    int set_process_priority(int pid, int priority) override {
        return ::set_process_priority(pid, priority);
    }
    bool exists(int pid) override { return process_exists(pid); }
    int kill(int pid) override { return kill_program(pid); }
};

}  // namespace

// Built on the first call, once even if threads race.
PROCESS_TABLE& PROCESS_TABLE::host() {
    // Never destroyed, like the host's clock: a thread may still ask at exit.
    static HostProcessTable* table = new HostProcessTable;
    return *table;
}
