// The VM's presence in VirtualBox's registry: registering a settings file
// that survived in the slot, removing the task's VM with its media, and
// removing a VM that an earlier run left holding the task's disk image.
// Removal is best effort throughout: every step is tried whatever the one
// before it did, so that as much as possible is gone when it ends.
#include <string>

#include "orvik_api.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// A medium of the slot as one quoted argument and a blank: the slot path,
// "/" and the file name in one pair of quotes.
std::string slot_medium(const std::string& slot, const std::string& file) {
    return vbm_quote(slot + "/" + file) + " ";
}

// One removal step: no error report, no retries, result ignored. The
// caller goes on regardless, so a report would only repeat what the trace
// already holds.
void best_effort(VBOX_BASE& vm, std::string command, const char* item) {
    std::string output;
    vm.vbm_popen(command, output, item, false, false, 45, true);
}

}  // namespace

int VBOX_VM::register_vm() {
    APP_INIT_DATA aid;
    orvik_get_init_data_p(&aid);
    std::string slot;
    get_slot_directory(slot);

    vboxlog_msg("Register VM. (%s, slot#%d)", vm_task_name.c_str(), aid.slot);
    vm_name = vm_task_name;

    std::string command = "registervm " + vbm_quote(slot + "/" + vm_name + "/" + vm_name + ".vbox");
    std::string output;
    return vbm_popen(command, output, "register", true, true, 45, true);
}

int VBOX_VM::deregister_vm(bool delete_media) {
    APP_INIT_DATA aid;
    orvik_get_init_data_p(&aid);
    std::string slot;
    get_slot_directory(slot);

    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    const std::string vm = vbm_quote(vm_name) + " ";

    // Snapshots hold differencing images of the disk; they must go before
    // the disk can be closed.
    cleanup_snapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Removing network bandwidth throttle group from VM.");
        best_effort(*this, "bandwidthctl " + vm + "remove " + vbm_quote(vm_name + "_net") + " ",
                    "network throttle group (remove)");
    }

    // Removing the controllers detaches the media first, so that the
    // unregistration below (which deletes what is still attached) leaves the
    // image files to the closemedium steps and their delete_media choice.
    vboxlog_msg("Removing storage controller(s) from VM.");
    best_effort(*this,
                "storagectl " + vm + "--name " + vbm_quote("Hard Disk Controller") + " --remove ",
                "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        best_effort(*this,
                    "storagectl " + vm + "--name " + vbm_quote("Floppy Controller") + " --remove ",
                    "deregister storage controller (floppy disk)");
    }

    vboxlog_msg("Removing VM from VirtualBox.");
    best_effort(*this, "unregistervm " + vm + "--delete ", "delete VM");

    const std::string del = delete_media ? "--delete " : "";
    if (enable_isocontextualization) {
        vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        best_effort(*this, "closemedium dvd " + slot_medium(slot, iso_image_file) + del,
                    "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            vboxlog_msg("Removing virtual cache disk from VirtualBox.");
            best_effort(*this, "closemedium disk " + slot_medium(slot, cache_disk_file) + del,
                        "remove virtual cache disk");
        }
    } else {
        vboxlog_msg("Removing virtual disk drive from VirtualBox.");
        best_effort(*this, "closemedium disk " + slot_medium(slot, disk_image_file) + del,
                    "remove virtual disk");
    }
    if (enable_floppyio) {
        vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
        best_effort(*this, "closemedium floppy " + slot_medium(slot, floppy_image_file) + del,
                    "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot;
    get_slot_directory(slot);

    // A contextualisation job's writable disk is the cache disk, whether or
    // not the job asked for one to be attached: it is the image a VM of an
    // earlier run would still hold.
    const std::string& image = enable_isocontextualization ? cache_disk_file : disk_image_file;
    std::string command = "showhdinfo " + slot_medium(slot, image);
    std::string output;
    int retval = vbm_popen(command, output, "get HDD info", true, true, 45, true);
    if (retval) return retval;

    const std::string marker = "(UUID: ";
    size_t at = output.find(marker);
    if (at != std::string::npos) {
        // The identifier, not the name: the holder was registered under a
        // different identity, and its name may even be ours.
        at += marker.size();
        size_t end = output.find(')', at);
        vm_name = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        return deregister_vm(false);
    }
    if (enable_isocontextualization) return 0;

    // Registered but attached to nothing: closing is enough, and without
    // "--delete" the files stay for the VM about to be made.
    best_effort(*this, "closemedium disk " + slot_medium(slot, disk_image_file),
                "remove virtual disk");
    if (enable_floppyio) {
        best_effort(*this, "closemedium floppy " + slot_medium(slot, floppy_image_file),
                    "remove virtual floppy disk");
    }
    return 0;
}

}  // namespace vboxmanage
