// What the benchmarks read of a stand-in VM's own log (the machine folder's
// Logs/VBox.log): where it is, its VM process, and its state changes on the
// wall clock.
#ifndef DRENNIK_BENCH_VM_LOG_H
#define DRENNIK_BENCH_VM_LOG_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// CLOCK_REALTIME in seconds: the clock the log's stamps are tied to.
double real_now();

// A state change of the VM as its log tells it, on the wall clock.
struct Change {
    double at;
    bool paused;  // else running
};

// The VM's state changes to Paused or Running in the log text; false when
// the log has no "Log opened" line to tie its stamps to the wall clock.
bool read_changes(const std::string& log, std::vector<Change>& changes);

// The first entry of the kind at or after `after`; NAN when none.
double first_after(const std::vector<Change>& v, bool paused, double after);

// The VM's log in the slot's machine folder, "" until it exists.
std::string find_vm_log(const std::string& slot);

// The VM process from the log's last "Process ID:" line; -1 when none.
pid_t vm_process_id(const std::string& log);

// The wall-clock time of the first log line holding `text`; NAN when none
// (or the log cannot be tied to the wall clock).
double line_time(const std::string& log, const std::string& text);

}  // namespace bench

#endif  // DRENNIK_BENCH_VM_LOG_H
