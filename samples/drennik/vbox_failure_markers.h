// The marker strings by which the VM log tells the known failures apart.
// The controller's classifiers and the triage tool read the one table, so
// that a log the harness took for a disabled VT-x is never filed under
// anything else afterwards.
#ifndef DRENNIK_VBOX_FAILURE_MARKERS_H
#define DRENNIK_VBOX_FAILURE_MARKERS_H

#include <string>
#include <vector>

// One kind of failure the VM log can report, in the order the driver asks
// about them after a failed start.
enum LOGGED_FAILURE {
    LOGGED_FAILURE_VM_EXTENSIONS_DISABLED = 0,
    LOGGED_FAILURE_VM_EXTENSIONS_NOT_SUPPORTED,
    LOGGED_FAILURE_VM_EXTENSIONS_IN_USE,
    LOGGED_FAILURE_HOST_OUT_OF_MEMORY,
    LOGGED_FAILURE_GUEST_JOB_OUT_OF_MEMORY,
    LOGGED_FAILURE_VM_POWERUP,
    LOGGED_FAILURE_COUNT
};

struct LOGGED_FAILURE_MARKERS {
    LOGGED_FAILURE kind;
    const char* name;  // short, stable: "vm_extensions_disabled"
    std::vector<const char*> markers;
};

// Every kind with its markers, indexed by LOGGED_FAILURE.
const std::vector<LOGGED_FAILURE_MARKERS>& logged_failure_table();

// True when `log` contains one of the kind's markers, as a plain,
// case-sensitive substring.
bool log_shows_failure(const std::string& log, LOGGED_FAILURE kind);

#endif  // DRENNIK_VBOX_FAILURE_MARKERS_H
