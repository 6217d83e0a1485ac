// State polling and power control: what state VirtualBox reports for the VM,
// and the commands that move it between states. The flags set here are only
// as fresh as the last poll; every waiting loop therefore polls again rather
// than trusting a command's success.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "error_numbers.h"
#include "init_data.h"
#include "orvik_api.h"
#include "parse.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"
#include "vbox_vboxmanage_answers.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// The tail of the VM log that the failure classifiers search.
constexpr unsigned int VM_LOG_TAIL = 8192;

// The common part of stop() and poweroff(): ask, wait for the VM to go off,
// and kill its process when it will not. The VM is given
// waits.stop_seconds from the request, the command's own run included.
//
// A command that ran out of its `timeout` has not said no: with
// `timeout_is_busy` (savestate, which returns only once the whole memory is
// written) VirtualBox is taken to be still at work, and the wait goes on as
// after an answer. Killing the VM then would throw the save away.
int stop_or_kill(VBOX_VM& vm, const char* verb, const char* item, const char* refused,
                 unsigned int timeout, bool timeout_is_busy) {
    VBM_COMMAND command("controlvm ");
    command.quote(vm.vm_name) << " " << verb;
    std::string output;
    const double started = vm.clock->now();
    int retval = vm.vbm_popen(command, output, item, true, false, timeout, true);
    const bool busy = retval == ERR_TIMEOUT && timeout_is_busy;
    if (busy) vboxlog_msg("NOTE: VM is still saving its state; waiting for it to finish.");
    const bool wait = retval == 0 || busy;
    if (wait) {
        for (;;) {
            vm.poll(false);
            if (!vm.online && !vm.saving) break;
            if (vm.clock->now() - started > vm.waits.stop_seconds) break;
            vm.clock->sleep(1);
        }
    }
    if (!wait || vm.online) {
        vboxlog_msg("%s", refused);
        int kill_result = vm.process_table->kill(vm.vm_pid);
        if (kill_result == 0) {
            vboxlog_msg("VM was successfully terminated.");
            return 0;
        }
        vboxlog_msg("VM was NOT successfully terminated.");
        return kill_result;
    }
    vboxlog_msg("Successfully stopped VM.");
    return 0;
}

}  // namespace

int VBOX_VM::poll(bool log_state) {
    // Shared by every controller: the driver reports a state change once,
    // whichever object saw it.
    static std::string vmstate_old = "poweroff";

    const bool was_online = online;
    if (vm_pid_valid && vm_pid != 0 && !process_table->exists(vm_pid)) {
        vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
    }

    VBM_COMMAND command("showvminfo ");
    command.quote(vm_name) << " --machinereadable ";
    std::string output;
    std::string state;
    int retval = vbm_popen(command, output, "VM state", false, false, 45, false);
    if (retval != 0 || !vm_state_from_output(output, state)) {
        retval = ERR_EXEC;
    } else {
        const VM_STATE_FLAGS f = flags_for_state(state);
        online = f.online;
        suspended = f.suspended;
        saving = f.saving;
        restoring = f.restoring;
        crashed = f.crashed;
        if (log_state) {
            if (is_offline_state(state)) {
                vboxlog_msg("VM is no longer is a running state. It is in '%s'.", state.c_str());
            }
            if (state != vmstate_old) {
                vboxlog_msg("VM state change detected. (old = '%s', new = '%s')",
                            vmstate_old.c_str(), state.c_str());
                vmstate_old = state;
            }
        }
    }

    // The poll that finds the VM gone also takes the lines it wrote as it
    // went down: they are what tells a crash from a clean stop.
    std::string log;
    get_vm_log(log, true, VM_LOG_TAIL);
    if (online || was_online) vm_log = log;
    echo_guest_log_entries();
    return retval;
}

int VBOX_VM::start() {
    APP_INIT_DATA aid;
    orvik_get_init_data_p(&aid);
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);

    VBM_COMMAND command("startvm ");
    command.quote(vm_name);
    if (headless) command << " --type headless";
    std::string output;
    int retval = vbm_popen(command, output, "start VM", true, false, 0, true);
    if (retval == 0) {
        // The VM process writes its id into its log shortly after it is
        // started. Only an id read from the log counts: after an earlier
        // run vm_pid still holds that run's process.
        for (int i = 0; i < waits.start_pid_tries; ++i) {
            clock->sleep(1);
            if (get_vm_process_id() == 0 && vm_pid != 0) {
                vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
                vm_pid_valid = true;
                return 0;
            }
        }
        retval = ERR_TIMEOUT;
    }
    vboxlog_msg("VM failed to start.");
    // The VM was never online, so no poll has read why it failed; the
    // failure classifiers need the log's last lines.
    get_vm_log(vm_log, true, VM_LOG_TAIL);
    return retval;
}

int VBOX_VM::stop() {
    vboxlog_msg("Stopping VM.");
    if (!online) return 0;
    // The save takes as long as the memory takes to write: the command's
    // deadline is the whole time the VM is given to stop.
    const double wait = std::min(waits.stop_seconds, double(waits.long_command_timeout));
    const auto deadline = static_cast<unsigned int>(std::max(1.0, std::ceil(wait)));
    return stop_or_kill(*this, "savestate", "stop VM", "VM did not stop when requested.", deadline,
                        true);
}

int VBOX_VM::poweroff() {
    vboxlog_msg("Powering off VM.");
    if (!online) return 0;
    // A power-off drops the memory and is quick; one that does not come
    // back in time is not waited for.
    return stop_or_kill(*this, "poweroff", "poweroff VM", "VM did not power off when requested.",
                        45, false);
}

int VBOX_VM::pause() {
    // A paused VM uses no CPU; its process may as well be back at normal
    // priority for the snapshot work that usually follows.
    reset_vm_process_priority();
    VBM_COMMAND command("controlvm ");
    command.quote(vm_name) << " pause";
    std::string output;
    int retval = vbm_popen(command, output, "pause VM", true, true, 45, true);
    if (retval == 0) suspended = true;
    return retval;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    VBM_COMMAND command("controlvm ");
    command.quote(vm_name) << " resume";
    std::string output;
    int retval = vbm_popen(command, output, "resume VM", true, true, 45, true);
    if (retval == 0) suspended = false;
    return retval;
}

void VBOX_VM::dump_hypervisor_status_reports() {}

int VBOX_VM::get_vm_process_id() {
    std::string text;
    get_vm_log(text, false, VM_LOG_TAIL);
    const std::string marker = "Process ID: ";
    size_t pos = text.find(marker);
    if (pos == std::string::npos) return ERR_NOT_FOUND;
    pos += marker.size();
    size_t end = text.find('\n', pos);
    std::string value = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    strip_whitespace(value);
    if (value.empty()) return ERR_NOT_FOUND;
    vm_pid = static_cast<int>(std::atol(value.c_str()));
    return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    // waitpid with 0 or less would collect any child of ours, such as a
    // command the runner is about to reap.
    if (vm_pid <= 0) return 0;
    int status = 0;
    if (waitpid(vm_pid, &status, WNOHANG) == vm_pid) {
        exit_code = static_cast<unsigned long>(static_cast<unsigned int>(status));
    }
    return 0;
}

double VBOX_VM::get_vm_cpu_time() {
    // Processes of the tree that have ended take their CPU time with them;
    // the client is told the work done, which never shrinks.
    double t = process_table->tree_cpu_time(vm_pid);
    if (t > current_cpu_time) current_cpu_time = t;
    return current_cpu_time;
}

// The VM's threads do its work (one per virtual CPU, its devices), so each
// of them is set. Going back to 0 needs a privilege an ordinary user lacks;
// then the VM stays low, which harms nobody but the job.
void VBOX_VM::lower_vm_process_priority() {
    if (vm_pid == 0) return;
    process_table->set_process_priority(vm_pid, 10);
}

void VBOX_VM::reset_vm_process_priority() {
    if (vm_pid == 0) return;
    process_table->set_process_priority(vm_pid, 0);
}

}  // namespace vboxmanage
