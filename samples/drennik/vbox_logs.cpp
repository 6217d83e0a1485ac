// The hypervisor's logs as the controller sees them: copies kept in the slot
// (so that they survive the VM and travel with the task's results), their
// tails, the guest log echo and the failure classifiers over vm_log.
//
// The copies are kept by LOG_COPY (vbox_log_copy.h), which reads what a log
// gained once for the copy, its tail and the guest log echo.
#include <cstdio>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "util.h"
#include "vbox_common.h"
#include "vbox_failure_markers.h"
#include "vboxlogging.h"

namespace {

// The copy's text (left untouched when it cannot be read): from memory when
// `held` knows the copy's last bytes, else from the file.
void read_log(const LOG_COPY* held, const std::string& path, std::string& log, bool tail_only,
              unsigned int buffer_size) {
    std::string text;
    if (held && held->text(tail_only ? buffer_size : 0, text)) {
        log = tail_only ? log_tail(text, buffer_size) : text;
        return;
    }
    if (!orvik_file_exists(path.c_str())) return;
    int retval = tail_only ? read_file_string(path.c_str(), text, buffer_size, true)
                           : read_file_string(path.c_str(), text);
    if (retval) return;
    if (tail_only) text = log_tail(text, buffer_size);
    log = text;
}

}  // namespace

std::string log_tail(const std::string& log, unsigned int size) {
    std::string text = log.size() > size ? log.substr(log.size() - size) : log;
    // Below 115 bytes the rule would wrap around; every such tail is cut.
    size_t threshold = size > 115 ? size - 115 : 0;
    if (text.size() >= threshold) {
        size_t eol = text.find('\n');
        text.erase(0, eol == std::string::npos ? std::string::npos : eol + 1);
    }
    return text;
}

// The copies and the trace are named relative to the working directory, the
// slot: they need no slot path, which may be unreadable.
int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string copy = "VBoxSVC.log";
    if (!vbox_home_directory.empty()) {
        system_log_copy.refresh(vbox_home_directory + "/VBoxSVC.log", copy);
    }
    read_log(&system_log_copy, copy, log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string copy = "VBox.log";
    if (!vm_task_name.empty()) vm_log_copy.refresh(vm_task_name + "/Logs/VBox.log", copy);
    read_log(&vm_log_copy, copy, log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string copy = "VBoxStartup.log";
    if (!vm_task_name.empty()) {
        startup_log_copy.refresh(vm_task_name + "/Logs/VBoxStartup.log", copy);
    }
    read_log(&startup_log_copy, copy, log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string path = "vbox_trace.txt";
    if (!orvik_file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log(nullptr, path, log, tail_only, buffer_size);
    return 0;
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    if (vm_task_name.empty()) return false;
    std::string settings = vm_task_name + "/" + vm_task_name + ".vbox";
    return orvik_file_exists(settings.c_str());
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_execution_log, trace_log, startup_log;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_execution_log, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_startup_log(startup_log, true, 8192);
    unsigned long exit_code = 0;
    if (get_vm_exit_code(exit_code)) exit_code = 0;

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
                "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s",
                system_log.c_str(), vm_execution_log.c_str(), startup_log.c_str(),
                trace_log.c_str());
    }
    if (exit_code) {
        int code = static_cast<int>(exit_code);
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", code, static_cast<unsigned>(code));
    }
}

void VBOX_BASE::dump_vmguestlog_entries() {
    // The echo reads what this reading of the VM log read (and VirtualBox's
    // rotated logs, when the log was rotated since the last echo).
    std::string log;
    get_vm_log(log, true, GUEST_LOG_TAIL);
    echo_guest_log_entries();
}

void VBOX_BASE::echo_guest_log_entries() {
    if (vm_task_name.empty()) return;
    guest_log_echo.echo(vm_task_name + "/Logs", vm_log_copy.view());
}

bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_EXTENSIONS_DISABLED);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_EXTENSIONS_IN_USE);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_EXTENSIONS_NOT_SUPPORTED);
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_POWERUP);
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_HOST_OUT_OF_MEMORY);
}

bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_GUEST_JOB_OUT_OF_MEMORY);
}
