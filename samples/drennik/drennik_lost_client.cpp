// A client that is gone while a VBoxManage command runs. The runtime's timer
// thread only raises a flag; the main thread may be waiting for a command
// that has no deadline (a start, a snapshot) and would never look at it. The
// runner therefore asks this check while it waits.
#include <atomic>

#include "drennik.h"
#include "vboxlogging.h"

namespace {

// Main thread only (the runner asks on the thread that runs the command);
// atomic all the same, as the tests call these from wherever they run.
std::atomic<bool> command_cancelled{false};
std::atomic<bool> leaving{false};
// Whom the check asks whether the client is gone; the runner's check is a
// plain function, so the runtime is kept here.
std::atomic<DRIVER_RUNTIME*> client{nullptr};

}  // namespace

void driver_install_cancel_check(DRIVER_RUNTIME* runtime) {
    client = runtime;
    vbm_cancel_check = runtime ? driver_cancel_command : nullptr;
}

bool driver_cancel_command() {
    // A job on its way out (a quit that saves the VM) finishes what it does:
    // its commands have deadlines of their own, and cutting a save short
    // would lose the work it is saving.
    if (command_cancelled || leaving) return false;
    DRIVER_RUNTIME* runtime = client;
    if (!runtime || !runtime->client_status().no_heartbeat) return false;
    command_cancelled = true;
    vboxlog_msg("NOTE: ORVIK client is gone: ending the VBoxManage command in progress.");
    return true;
}

void driver_leaving() {
    leaving = true;
}

void driver_reset_lost_client() {
    command_cancelled = false;
    leaving = false;
}

int driver_client_lost_at_startup(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    driver_leaving();
    // A start that was ended may have brought the VM up all the same; it
    // must not run on without a task to supervise it. Nothing ran in it
    // yet, so there is nothing to save.
    vm.poll(false);
    if (vm.online) {
        vm.reset_vm_process_priority();
        vm.poweroff();
    }
    return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY, nullptr, false);
}
