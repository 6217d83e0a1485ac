// Placeholder bodies: this file's operations are built with the second half
// of the back end. Until then each reports ERR_NOT_IMPLEMENTED, false or
// nothing, so that the controller is complete and links.
#include <string>

#include "error_numbers.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

// Built with the second half of the back end.
void VBOX_BASE::dump_hypervisor_logs(bool) {}
// Built with the second half of the back end.
void VBOX_BASE::dump_vmguestlog_entries() {}
// Built with the second half of the back end.
bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return false;
}
// Built with the second half of the back end.
bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return false;
}
// Built with the second half of the back end.
bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return false;
}
// Built with the second half of the back end.
bool VBOX_BASE::is_logged_failure_vm_powerup() {
    return false;
}
// Built with the second half of the back end.
bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return false;
}
// Built with the second half of the back end.
bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return false;
}
// Built with the second half of the back end.
int VBOX_BASE::get_system_log(std::string&, bool, unsigned int) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_BASE::get_vm_log(std::string&, bool, unsigned int) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_BASE::get_trace_log(std::string&, bool, unsigned int) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_BASE::get_startup_log(std::string&, bool, unsigned int) {
    return ERR_NOT_IMPLEMENTED;
}

