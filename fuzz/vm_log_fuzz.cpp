// The readers of the VM's own log ("VBox.log", copied into the slot before
// it is read): the process id line, the guest's log lines echoed once by
// their place in the log, and the failure classifiers over the kept tail.
// They read files and keep what they found in the controller, so they run
// on a plain one.
#include <sys/stat.h>

#include <cstdlib>

#include "fuzz_support.h"
#include "vbox_vboxmanage.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    if (mkdir("orvik_fuzz", 0755) != 0 || mkdir("orvik_fuzz/Logs", 0755) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vboxmanage::VBOX_VM vm;
    // Each input is a new log; the mark stays in memory (a file written per
    // input would only slow the fuzzer down).
    vm.guest_log_echo = GUEST_LOG_ECHO();
    vm.guest_log_echo.set_state_file("");
    vm.vm_task_name = "orvik_fuzz";
    vm.vm_name = "orvik_fuzz";
    vm.vm_log.clear();
    vm.vm_pid = 0;
    fuzz::write_file("orvik_fuzz/Logs/VBox.log", data, size);
    vm.get_vm_process_id();
    vm.get_vm_log(vm.vm_log, true, 8192);
    vm.dump_vmguestlog_entries();
    vm.is_logged_failure_vm_extensions_disabled();
    vm.is_logged_failure_vm_extensions_in_use();
    vm.is_logged_failure_vm_extensions_not_supported();
    vm.is_logged_failure_vm_powerup();
    vm.is_logged_failure_host_out_of_memory();
    vm.is_logged_failure_guest_job_out_of_memory();
    return 0;
}
