/*
 * Probes for a process with signal 0, which checks without delivering anything.
 */
#include "simsup/proc.h"

#include <signal.h>

#include <cerrno>

namespace simsup {

bool process_exists(int pid) {
    // kill would take zero or a negative number as a process group.
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace simsup
