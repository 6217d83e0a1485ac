// Checkpoints as VM snapshots: one snapshot is kept, the one taken last.
// Older ones are deleted after each new one, so that the chain of
// differencing images never grows with the task's length.
//
// Taking, restoring and deleting a snapshot return only once VirtualBox has
// copied or merged the disk images, which takes minutes on a large disk: they
// run with the long deadline, not the one of a quick query.
#include <cmath>
#include <cstdio>
#include <string>

#include "vbox_common.h"
#include "vbox_vboxmanage.h"
#include "vbox_vboxmanage_answers.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// "orvik_" and the elapsed seconds, truncated towards zero. Printed from a
// double so that no value, however odd, makes an out-of-range conversion.
std::string snapshot_name(double elapsed_time) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "orvik_%.0f", std::trunc(elapsed_time) + 0.0);
    return buf;
}

}  // namespace

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;

    vboxlog_msg("Creating new snapshot for VM.");
    // A paused guest writes nothing while its disks are frozen; the
    // snapshot is consistent without a live copy.
    pause();

    VBM_COMMAND command("snapshot ");
    command.quote(vm_name) << " take " << snapshot_name(elapsed_time);
    std::string output;
    int retval = vbm_popen(command, output, "create new snapshot", true, true,
                           waits.long_command_timeout, true);
    // Left paused: the caller powers the VM off, and a guest resumed here
    // would run on without a checkpoint behind it.
    if (retval) return retval;

    resume();
    poll(false);
    // "Checkpoint completed." is the driver's to say, once the checkpoint
    // file records this snapshot too.
    return cleanup_snapshots(false);
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    // At clean-up time the errors are expected (the VM may be half gone)
    // and not worth a log line.
    const bool report_errors = !delete_active;
    VBM_COMMAND command("snapshot ");
    command.quote(vm_name) << " list";
    std::string output;
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", report_errors, false, 0, true);
    if (retval) return retval;

    // Last to first: a child snapshot is listed below its parent and has to
    // go first, since a snapshot with more than one child cannot be deleted.
    for (const std::string& id : stale_snapshot_ids(output, delete_active)) {
        vboxlog_msg("Deleting stale snapshot.");
        VBM_COMMAND del("snapshot ");
        del.quote(vm_name) << " delete ";
        del.quote(id);
        std::string del_output;
        retval = vbm_popen(del, del_output, "delete stale snapshot", report_errors, false,
                           waits.long_command_timeout, true);
        if (retval) return retval;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;

    vboxlog_msg("Restore from previously saved snapshot.");
    VBM_COMMAND command("snapshot ");
    command.quote(vm_name) << " restorecurrent";
    std::string output;
    int retval = vbm_popen(command, output, "restore current snapshot", true, false,
                           waits.long_command_timeout, true);
    if (retval) return retval;
    vboxlog_msg("Restore completed.");
    return 0;
}

}  // namespace vboxmanage
