// The VM's presence in VirtualBox's registry: registering a settings file
// that survived in the slot, removing the task's VM with its media, and
// removing a VM that an earlier run left holding the task's disk image.
// Removal is best effort throughout: every step is tried whatever the one
// before it did, so that as much as possible is gone when it ends; but the
// job's own image is deleted only where the caller asked for it.
#include <unistd.h>

#include <string>

#include "orvik_api.h"
#include "vbox_vboxmanage.h"
#include "vbox_vboxmanage_answers.h"
#include "vbox_versions.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// "closemedium KIND" and a medium of the slot as one argument (the slot
// path, "/" and the file name), with "--delete" when asked.
VBM_COMMAND close_medium(const char* kind, const std::string& slot, const std::string& file,
                         bool delete_file) {
    VBM_COMMAND command("closemedium ");
    command << kind << " ";
    command.quote(slot + "/" + file) << " ";
    if (delete_file) command << "--delete ";
    return command;
}

// One removal step: no error report, no retries. The caller goes on
// regardless, so a report would only repeat what the trace already holds.
int best_effort(VBOX_BASE& vm, const VBM_COMMAND& command, const char* item) {
    std::string output;
    return vm.vbm_popen(command, output, item, false, false, 45, true);
}

// True when `path` names something below `dir`, with no ".." part that
// could lead back out of it.
bool inside(const std::string& path, const std::string& dir) {
    if (dir.empty() || path.size() <= dir.size() + 1) return false;
    if (path.compare(0, dir.size() + 1, dir + "/") != 0) return false;
    const std::string rest = "/" + path.substr(dir.size() + 1) + "/";
    return rest.find("/../") == std::string::npos;
}

// What "showvminfo --machinereadable" says about the VM's media; false,
// with `media` untouched, when the query did not answer.
bool media_state(VBOX_BASE& vm, MEDIA_ANSWER& media) {
    VBM_COMMAND command("showvminfo ");
    command.quote(vm.vm_name) << " --machinereadable ";
    std::string output;
    if (vm.vbm_popen(command, output, "detached media check", false, false, 45, true)) return false;
    media = media_from_output(output);
    return true;
}

}  // namespace

int VBOX_VM::register_vm() {
    APP_INIT_DATA aid;
    orvik_get_init_data_p(&aid);
    std::string slot;
    if (!slot_directory(*this, slot)) return VBOX_RECOVERABLE_ERROR;

    vboxlog_msg("Register VM. (%s, slot#%d)", vm_task_name.c_str(), aid.slot);
    vm_name = vm_task_name;

    VBM_COMMAND command("registervm ");
    command.quote(slot + "/" + vm_name + "/" + vm_name + ".vbox");
    std::string output;
    return vbm_popen(command, output, "register", true, true, 45, true);
}

int VBOX_VM::deregister_vm(bool delete_media) {
    APP_INIT_DATA aid;
    orvik_get_init_data_p(&aid);
    std::string slot;
    // Without the slot the media cannot be named; the VM is still removed.
    const bool have_slot = slot_directory(*this, slot);

    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    // The verb, the VM's name and a blank: the start of most steps.
    auto on_vm = [&](const char* verb) {
        VBM_COMMAND command(verb);
        command.quote(vm_name) << " ";
        return command;
    };

    // Snapshots hold differencing images of the disk; they must go before
    // the disk can be closed.
    cleanup_snapshots(true);

    const VBOX_VERSION_FACTS& facts = vbox_version_facts(vbox_version);
    if (facts.bandwidth_groups) {
        vboxlog_msg("Removing network bandwidth throttle group from VM.");
        // VirtualBox refuses to delete a group that a device still uses, so
        // the NIC leaves it first.
        VBM_COMMAND nic = on_vm("modifyvm ");
        nic << facts.nic_bandwidth_group << " none ";
        best_effort(*this, nic, "network throttle group (unassign)");
        VBM_COMMAND command = on_vm("bandwidthctl ");
        command << "remove ";
        command.quote(vm_name + "_net") << " ";
        best_effort(*this, command, "network throttle group (remove)");
    }

    // Removing the controllers detaches the media first, so that the
    // unregistration below leaves the image files to the closemedium steps
    // and their delete_media choice.
    vboxlog_msg("Removing storage controller(s) from VM.");
    auto remove_controller = [&](const char* name) {
        VBM_COMMAND command = on_vm("storagectl ");
        command << "--name ";
        command.quote(name) << " --remove ";
        return command;
    };
    best_effort(*this, remove_controller("Hard Disk Controller"),
                "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        best_effort(*this, remove_controller("Floppy Controller"),
                    "deregister storage controller (floppy disk)");
    }

    // "--delete" removes the VM's own files, and with them every hard disk
    // still attached to it, in its current state or in a snapshot: the
    // job's image too when a step above failed. It is given only once the
    // VM is seen to hold no medium and no snapshot; otherwise the VM is
    // unregistered (which detaches everything) and its settings file
    // removed here, so that the next run creates the VM afresh instead of
    // registering this one again.
    vboxlog_msg("Removing VM from VirtualBox.");
    MEDIA_ANSWER media;
    const bool known = media_state(*this, media);
    if (known && !media.attached && !media.snapshots) {
        VBM_COMMAND command = on_vm("unregistervm ");
        command << "--delete ";
        best_effort(*this, command, "delete VM");
    } else {
        vboxlog_msg("NOTE: The VM still holds media or snapshots; it is removed without them.");
        int rc = best_effort(*this, on_vm("unregistervm "), "delete VM");
        std::string settings = media.settings_file;
        if (settings.empty() && have_slot && vm_name == vm_task_name && !vm_task_name.empty())
            settings = slot + "/" + vm_task_name + "/" + vm_task_name + ".vbox";
        // Only a file of this slot: VirtualBox's answer names it, but the
        // task has no business with files elsewhere.
        if (rc == 0 && have_slot && inside(settings, slot)) {
            unlink(settings.c_str());
            unlink((settings + "-prev").c_str());
        }
    }

    if (!have_slot) return 0;
    // The job's own files; without a client they belong to whoever ran
    // the job by hand, and stay.
    auto close_job_medium = [&](const char* kind, const std::string& file, const char* item) {
        const bool keep = delete_media && keep_media_files;
        if (keep) {
            vboxlog_msg(
                "NOTE: No client (standalone run): the disk image is kept; closing medium '%s' "
                "without deleting it.",
                (slot + "/" + file).c_str());
        }
        best_effort(*this, close_medium(kind, slot, file, delete_media && !keep), item);
    };
    if (enable_isocontextualization) {
        vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        close_job_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            vboxlog_msg("Removing virtual cache disk from VirtualBox.");
            close_job_medium("disk", cache_disk_file, "remove virtual cache disk");
        }
    } else {
        vboxlog_msg("Removing virtual disk drive from VirtualBox.");
        close_job_medium("disk", disk_image_file, "remove virtual disk");
    }
    // The floppy image is drennik's own, made afresh by every creation.
    if (enable_floppyio) {
        vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
        best_effort(*this, close_medium("floppy", slot, floppy_image_file, delete_media),
                    "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot;
    if (!slot_directory(*this, slot)) return VBOX_RECOVERABLE_ERROR;

    // Asked about is the hard disk the job attaches, the one a VM of an
    // earlier run would still hold: a contextualisation job's cache disk,
    // else the disk image. A contextualisation job without a cache disk
    // attaches no hard disk (its ISO may be shared by any number of VMs),
    // so nothing of an earlier VM stands in its way.
    if (enable_isocontextualization && !enable_cache_disk) return 0;
    const std::string& image = enable_isocontextualization ? cache_disk_file : disk_image_file;
    if (image.empty()) return 0;
    VBM_COMMAND command("showhdinfo ");
    command.quote(slot + "/" + image) << " ";
    std::string output;
    int retval = vbm_popen(command, output, "get HDD info", true, true, 45, true);
    if (retval) return retval;

    // The identifier, not the name: the holder was registered under a
    // different identity, and its name may even be ours.
    std::string holder;
    if (disk_holder_id(output, holder)) {
        vm_name = holder;
        return deregister_vm(false);
    }
    if (enable_isocontextualization) return 0;

    // Registered but attached to nothing: closing is enough, and without
    // "--delete" the files stay for the VM about to be made.
    best_effort(*this, close_medium("disk", slot, disk_image_file, false), "remove virtual disk");
    if (enable_floppyio) {
        best_effort(*this, close_medium("floppy", slot, floppy_image_file, false),
                    "remove virtual floppy disk");
    }
    return 0;
}

}  // namespace vboxmanage
