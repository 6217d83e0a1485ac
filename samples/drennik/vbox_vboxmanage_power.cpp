// Placeholder bodies: this file's operations are built with the second half
// of the back end. Until then each reports ERR_NOT_IMPLEMENTED, false or
// nothing, so that the controller is complete and links.
#include <string>

#include "error_numbers.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

namespace vboxmanage {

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
void VBOX_VM::dump_hypervisor_status_reports() {}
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
void VBOX_VM::lower_vm_process_priority() {}
// Built with the second half of the back end.
void VBOX_VM::reset_vm_process_priority() {}


}  // namespace vboxmanage
