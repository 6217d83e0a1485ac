// Operations whose bodies come with the second half of the back end (VM
// registration, power and state, snapshots, resource controls, and the
// hypervisor log readers of VBOX_BASE). Until then each one reports
// ERR_NOT_IMPLEMENTED, false or nothing, so that the controller is complete
// and the flow that exists can be built and tested.
#include <string>

#include "error_numbers.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

// VBOX_BASE: hypervisor logs and failure classification.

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

namespace vboxmanage {

// Built with the second half of the back end.
int VBOX_VM::register_vm() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::deregister_vm(bool) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::deregister_stale_vm() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::poll(bool) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::start() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::stop() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::poweroff() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::pause() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::resume() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::create_snapshot(double) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::cleanup_snapshots(bool) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::restore_snapshot() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
void VBOX_VM::dump_hypervisor_status_reports() {}
// Built with the second half of the back end.
int VBOX_VM::get_vm_network_bytes_sent(double&) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::get_vm_network_bytes_received(double&) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::get_vm_process_id() {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::get_vm_exit_code(unsigned long&) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end; until then the CPU time
// stays what was last known, since it must never go down.
double VBOX_VM::get_vm_cpu_time() {
    return current_cpu_time;
}
// Built with the second half of the back end.
int VBOX_VM::set_network_access(bool) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::set_cpu_usage(int) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::set_network_usage(int) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
void VBOX_VM::lower_vm_process_priority() {}
// Built with the second half of the back end.
void VBOX_VM::reset_vm_process_priority() {}

}  // namespace vboxmanage
