// The VBoxManage back end: every operation of the controller as VBoxManage
// commands run through the command runner (VBOX_BASE::vbm_popen).
#ifndef DRENNIK_HARNESS_VBOX_VBOXMANAGE_H
#define DRENNIK_HARNESS_VBOX_VBOXMANAGE_H

#include <string>

#include "vbox_common.h"

namespace vboxmanage {

// Derives from ::VBOX_VM, so that the driver's VBOX_VM& reaches these
// overrides.
class VBOX_VM : public ::VBOX_VM {
  public:
    VBOX_VM();
    ~VBOX_VM() override;

    int initialize() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    int poll(bool log_state) override;
    int start() override;
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    void dump_hypervisor_status_reports() override;
    int is_registered() override;
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    int get_guest_additions(std::string& dir) override;
    int get_default_network_interface(std::string& iface) override;
    int get_vm_network_bytes_sent(double& sent) override;
    int get_vm_network_bytes_received(double& received) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    double get_vm_cpu_time() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    int set_network_usage(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    // Where VirtualBox is installed: empty on this platform (VBoxManage is
    // found on the search path). Returns 0.
    int get_install_directory(std::string& dir);
    // "--version": vbox_version ("%d.%d.%d" of the first three numbers, or
    // "Unknown") and the display banner. Returns the command's status.
    int get_version_information(std::string& version, std::string& version_display);
};

// The slot directory, through vm.get_slot_directory, for the paths of a
// command. False, with one log line saying why, when it cannot be read: no
// path may then be built, since "" + "/" + name is a file at the root of
// the host.
bool slot_directory(VBOX_BASE& vm, std::string& slot);

}  // namespace vboxmanage

#endif  // DRENNIK_HARNESS_VBOX_VBOXMANAGE_H
