// A snapshot of the system's process table, and what is built on it: the
// CPU time of a process tree, and stopping, continuing or ending every
// process this program has started.
//
// Every operation takes its own snapshot and throws it away afterwards;
// nothing is cached and no state is shared, so the calls are safe from any
// thread. A snapshot reflects one moment: processes started after it are
// missed by that call.
#ifndef DRENNIK_LIB_PROCINFO_H
#define DRENNIK_LIB_PROCINFO_H

#include <map>
#include <vector>

#include "clock.h"

// One process of a snapshot.
struct PROCINFO {
    int id;
    int parentid;
    double swap_size;                // virtual size, bytes
    double working_set_size;         // resident size, bytes
    unsigned long page_fault_count;  // page-ins; 0 where the host does not count them
    double user_time;                // CPU seconds, user and system together
    double kernel_time;              // CPU seconds in kernel mode; always 0 here
    bool is_client;
    bool is_low_priority;  // always false here
    char command[256];     // bare command name, NUL-terminated
    // Set while walking the tree, so that no process is visited twice (a
    // process may name itself as its parent).
    bool scanned;
    std::vector<int> children;  // ids of the processes whose parent this is, ascending

    PROCINFO() { clear(); }
    // Numbers 0, marks false, command empty, no children.
    void clear();
};

using PROC_MAP = std::map<int, PROCINFO>;

// Fills `pm` (cleared first) with the host's process table, keyed by id, and
// then the children of every record. 0; -108 (ERR_FOPEN) when the table
// cannot be opened at all. A process that ends while it is being read is
// left out. No process is started.
int procinfo_setup(PROC_MAP& pm);

// Appends, for every record in ascending id order, its id to the `children`
// of the record named by its parentid, when that record exists. A process
// that is its own parent becomes its own child.
void find_children(PROC_MAP& pm);

// Adds into `pi` the usage of the process whose id is pi.id, and of every
// process listed in `pids` (when given and not empty), with their
// descendants: CPU times are summed over all of them; for the listed
// processes the memory sizes are summed, for descendants `pi` keeps the
// largest. Every record taken in is marked scanned and is_client. A record
// whose command equals `graphics_exec` (when given) is marked is_client.
// The walk stops going through a child list at the first child already
// scanned.
void procinfo_app(PROCINFO& pi, const std::vector<int>* pids, PROC_MAP& pm,
                  const char* graphics_exec);

// CPU seconds of `pid` and all its living (or not yet reaped) descendants;
// 0 when the snapshot fails or `pid` is not in it.
double process_tree_cpu_time(int pid);

// The same from the entries of `pid` and its descendants alone, which is
// far cheaper than a snapshot of the whole host's table; false when this
// host cannot list a process's children that way.
bool procinfo_tree_cpu_time(int pid, double& seconds);

// `pids` = every descendant of `pid`, depth first, each process before its
// own descendants, children in ascending id order. Empty when the snapshot
// fails or `pid` is not in it.
void get_descendants(int pid, std::vector<int>& pids);

// The same walk over a snapshot the caller holds (its children filled);
// marks the records it visits scanned.
void get_descendants(PROC_MAP& pm, int pid, std::vector<int>& pids);

// Ends the descendants of this process, with SIGTERM only (never SIGKILL).
// child_pid 0: every descendant is sent SIGTERM once, without waiting.
// Otherwise child_pid is sent SIGTERM; then for up to ten seconds, once a
// second, the call returns as soon as none of the descendants found at the
// start is still a child of this process (a non-blocking waitpid fails for
// each; note that this reaps those that have ended). After the ten seconds
// every descendant found at the start is sent SIGTERM, the descendants are
// taken afresh and each of them is sent SIGTERM too. The pauses are made on
// `clock`.
void kill_descendants(int child_pid, Clock& clock = Clock::system());

// Sends SIGSTOP (resume false) or SIGCONT (resume true) to every descendant
// of this process, in the order of get_descendants. Errors of kill are
// ignored.
void suspend_or_resume_descendants(bool resume);

// Sets the scheduling priority (nice value) of every thread of process
// `pid`: where the system keeps it per thread (Linux), setpriority on the
// process id changes only the thread whose id that is. The thread list is
// read again after each round until a round finds no thread it has not
// set (a thread started meanwhile by one not yet set would keep the old
// value), at most a few rounds. 0 when every thread found was set;
// otherwise -201 (ERR_USER_PERMISSION, raising a priority without the
// right to) or -161 (ERR_NOT_FOUND, no such process), with errno of the
// first failure kept. A thread that fails does not stop the others.
int set_process_priority(int pid, int priority);

// Reads one line of the output of
//   ps -axcopid,ppid,rss,vsz,pagein,time,command
// (header line excluded) into `p`, which is cleared first: pid, ppid, rss
// and vsz in KiB, page-ins, CPU time as minutes ":" seconds with a fraction,
// then the command to the end of the line (at most 255 characters, its
// newline cut; blanks inside it are kept). The sizes are stored in bytes,
// the time in seconds. False when any of the seven numbers is missing or
// malformed or no command follows them; such a line ends the table.
bool parse_ps_line(const char* line, PROCINFO& p);

// Reads the text of a /proc/<pid>/stat file into `p`, which is cleared
// first: id, parent id, command name (the part between the first "(" and the
// last ")", so names holding blanks or parentheses survive; cut to 255
// characters), CPU time = (utime + stime) / ticks_per_second, virtual size
// in bytes, resident size = rss pages * page_bytes. False when the text is
// cut short or a field is not a number.
bool parse_proc_stat(const char* stat, double ticks_per_second, double page_bytes, PROCINFO& p);

#endif  // DRENNIK_LIB_PROCINFO_H
