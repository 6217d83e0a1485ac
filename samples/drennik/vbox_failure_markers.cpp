/*
 * Tells whether a VM log shows a given kind of failure, by looking for fixed marker strings held
 * in one table. The lookup takes the row by position, so rows must stand in the enum's order.
 */
#include "vbox_failure_markers.h"

const std::vector<LOGGED_FAILURE_MARKERS>& logged_failure_table() {
    // Built at the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<LOGGED_FAILURE_MARKERS> table = {
        {LOGGED_FAILURE_VM_EXTENSIONS_DISABLED,
         "vm_extensions_disabled",
         {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
          "VERR_VMX_MSR_SMX_VMXON_DISABLED",
          // The current name of VT-x switched off in the BIOS.
          "VERR_VMX_MSR_ALL_VMX_DISABLED"}},
        {LOGGED_FAILURE_VM_EXTENSIONS_NOT_SUPPORTED,
         "vm_extensions_not_supported",
         {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"}},
        {LOGGED_FAILURE_VM_EXTENSIONS_IN_USE,
         "vm_extensions_in_use",
         {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"}},
        {LOGGED_FAILURE_HOST_OUT_OF_MEMORY,
         "host_out_of_memory",
         {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"}},
        {LOGGED_FAILURE_GUEST_JOB_OUT_OF_MEMORY, "guest_job_out_of_memory", {"EXIT_OUT_OF_MEMORY"}},
        // 7.x writes "hrc=" where older versions wrote "rc="; hosts with
        // XPCOM name the same code NS_ERROR_FAILURE where Windows says E_FAIL.
        {LOGGED_FAILURE_VM_POWERUP,
         "vm_powerup",
         {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
          "Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005))",
          "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))",
          "Power up failed (vrc=VINF_SUCCESS, hrc=NS_ERROR_FAILURE (0X80004005))"}},
    };
    return table;
}

bool log_shows_failure(const std::string& log, LOGGED_FAILURE kind) {
    // LOGGED_FAILURE_COUNT has no row, and indexing with it would read past the table's end.
    if (kind < 0 || kind >= LOGGED_FAILURE_COUNT) return false;
    // The row's own `kind` is not compared. A log with only "VERR_SVM_IN_USE" gives true for kind
    // 2, at its second marker.
    for (const char* m : logged_failure_table()[kind].markers) {
        if (log.find(m) != std::string::npos) return true;
    }
    return false;
}
