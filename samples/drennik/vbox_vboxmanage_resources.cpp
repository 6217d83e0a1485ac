// Placeholder bodies: this file's operations are built with the second half
// of the back end. Until then each reports ERR_NOT_IMPLEMENTED, false or
// nothing, so that the controller is complete and links.
#include <string>

#include "error_numbers.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

namespace vboxmanage {

// Built with the second half of the back end.
int VBOX_VM::get_vm_network_bytes_sent(double&) {
    return ERR_NOT_IMPLEMENTED;
}
// Built with the second half of the back end.
int VBOX_VM::get_vm_network_bytes_received(double&) {
    return ERR_NOT_IMPLEMENTED;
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

}  // namespace vboxmanage
