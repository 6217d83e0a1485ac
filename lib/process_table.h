// What the program asks of the host's process table, as one interface. The
// VM controller asks through the table it is given, so that a test can hand
// it a table of its own (a process tree whose CPU time the test sets, a
// record of the priorities set and the processes killed) without a real VM
// behind it. The host's table forwards to the free functions of procinfo.h
// and util.h, which keep their own tests; it holds no state and is safe from
// any thread.
#ifndef DRENNIK_LIB_PROCESS_TABLE_H
#define DRENNIK_LIB_PROCESS_TABLE_H

#include <vector>

#include "clock.h"
#include "procinfo.h"

class PROCESS_TABLE {
public:
    virtual ~PROCESS_TABLE() = default;

    // A snapshot of the whole table, children filled (procinfo_setup).
    virtual int snapshot(PROC_MAP& pm) = 0;
    // CPU seconds of `pid` and its living descendants (process_tree_cpu_time).
    virtual double tree_cpu_time(int pid) = 0;
    // Every descendant of `pid`, depth first (get_descendants).
    virtual void descendants(int pid, std::vector<int>& pids) = 0;
    // Ends this process's descendants, pausing on `clock` (kill_descendants).
    virtual void kill_descendants(int child_pid, Clock& clock) = 0;
    // Stops or continues this process's descendants
    // (suspend_or_resume_descendants).
    virtual void suspend_or_resume_descendants(bool resume) = 0;
    // The nice value of every thread of `pid` (set_process_priority).
    virtual int set_process_priority(int pid, int priority) = 0;
    // False only when no process has this id (process_exists).
    virtual bool exists(int pid) = 0;
    // Sends `pid` SIGKILL: 0, also when it is already gone, or -164
    // (kill_program).
    virtual int kill(int pid) = 0;

    // The host's table. Never destroyed.
    static PROCESS_TABLE& host();
};

#endif  // DRENNIK_LIB_PROCESS_TABLE_H
