// The user's limits applied to the VM (network on or off, CPU cap, network
// bandwidth) and the VM's network traffic as its counters report it. Every
// command logs its errors, is retried and traced; its status is returned.
#include <string>

#include "vbox_vboxmanage.h"
#include "vbox_vboxmanage_answers.h"
#include "vbox_versions.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

int run_command(VBOX_BASE& vm, const VBM_COMMAND& command, const char* item) {
    std::string output;
    return vm.vbm_popen(command, output, item, true, true, 45, true);
}

int read_counters(VBOX_BASE& vm, const char* pattern, const char* item, double& bytes) {
    VBM_COMMAND command("debugvm ");
    command.quote(vm.vm_name) << " statistics --pattern ";
    command.quote(pattern);
    std::string output;
    int retval = vm.vbm_popen(command, output, item, true, true, 45, true);
    if (retval) return retval;
    bytes = sum_statistics_counters(output);
    return 0;
}

}  // namespace

int VBOX_VM::get_vm_network_bytes_sent(double& sent) {
    return read_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", sent);
}

int VBOX_VM::get_vm_network_bytes_received(double& received) {
    return read_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", received);
}

int VBOX_VM::set_network_access(bool enabled) {
    // The wish holds even when the command fails: the caller must not
    // believe the network restored (or cut) because the switch was refused.
    network_suspended = !enabled;
    const char* state = enabled ? "on" : "off";
    const char* item = enabled ? "enable network" : "disable network";
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");

    // A running VM's settings are locked by its own process: modifyvm would
    // be refused (and retried for half a minute) and the cable never moved.
    // The running VM changes its link through its console instead.
    VBM_COMMAND command(online ? "controlvm " : "modifyvm ");
    command.quote(vm_name) << (online ? " setlinkstate1 " : " --cableconnected1 ") << state;
    return run_command(*this, command, item);
}

int VBOX_VM::set_cpu_usage(int percent) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
    VBM_COMMAND command("controlvm ");
    command.quote(vm_name) << " cpuexecutioncap " << std::to_string(percent);
    return run_command(*this, command, "CPU throttle");
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes) {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    }

    // Older releases have no bandwidth groups; the adapter's own speed is
    // all there is.
    if (!vbox_version_facts(vbox_version).bandwidth_groups) {
        VBM_COMMAND command("modifyvm ");
        command.quote(vm_name) << " --nicspeed1 " << std::to_string(kilobytes);
        return run_command(*this, command, "network throttle");
    }
    VBM_COMMAND command("bandwidthctl ");
    command.quote(vm_name) << " set ";
    command.quote(vm_name + "_net");
    if (kilobytes) {
        command << " --limit " << std::to_string(kilobytes) << "K";
        return run_command(*this, command, "network throttle (set)");
    }
    command << " --limit 1024G";
    return run_command(*this, command, "network throttle (set default value)");
}

}  // namespace vboxmanage
