// The user's limits applied to the VM (network on or off, CPU cap, network
// bandwidth) and the VM's network traffic as its counters report it. Every
// command logs its errors, is retried and traced; its status is returned.
#include <string>

#include "vbox_vboxmanage.h"
#include "vbox_vboxmanage_answers.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

int run_command(VBOX_BASE& vm, std::string command, const char* item) {
    std::string output;
    return vm.vbm_popen(command, output, item, true, true, 45, true);
}

int read_counters(VBOX_BASE& vm, const char* pattern, const char* item, double& bytes) {
    std::string command =
        "debugvm " + vbm_quote(vm.vm_name) + " statistics --pattern " + vbm_quote(pattern);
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
    if (online) {
        return run_command(*this, "controlvm " + vbm_quote(vm_name) + " setlinkstate1 " + state,
                           item);
    }
    return run_command(*this, "modifyvm " + vbm_quote(vm_name) + " --cableconnected1 " + state,
                       item);
}

int VBOX_VM::set_cpu_usage(int percent) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
    return run_command(
        *this, "controlvm " + vbm_quote(vm_name) + " cpuexecutioncap " + std::to_string(percent),
        "CPU throttle");
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes) {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    }

    const std::string vm = vbm_quote(vm_name);
    // Older releases have no bandwidth groups; the adapter's own speed is
    // all there is.
    if (!is_virtualbox_version_newer(4, 2, 0)) {
        return run_command(*this, "modifyvm " + vm + " --nicspeed1 " + std::to_string(kilobytes),
                           "network throttle");
    }
    const std::string group = "bandwidthctl " + vm + " set " + vbm_quote(vm_name + "_net");
    if (kilobytes) {
        return run_command(*this, group + " --limit " + std::to_string(kilobytes) + "K",
                           "network throttle (set)");
    }
    return run_command(*this, group + " --limit 1024G", "network throttle (set default value)");
}

}  // namespace vboxmanage
