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
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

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

    std::string command = "snapshot " + vbm_quote(vm_name) + " take " + snapshot_name(elapsed_time);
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
    std::string command = "snapshot " + vbm_quote(vm_name) + " list";
    std::string output;
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", report_errors, false, 0, true);
    if (retval) return retval;

    // With a line feed in front, every line, the first too, runs from one
    // line feed to the next.
    const std::string text = " \n" + output;
    // Last to first: a child snapshot is listed below its parent and has to
    // go first, since a snapshot with more than one child cannot be deleted.
    size_t stop = text.rfind('\n');
    while (stop != std::string::npos && stop > 0) {
        size_t start = text.rfind('\n', stop - 1);
        if (start == std::string::npos) break;
        const std::string line = text.substr(start, stop - start);
        stop = start;

        if (contains(line, "does not have any snapshots")) return 0;
        if (!delete_active && contains(line, "*")) continue;  // the current one stays
        const char marker[] = "(UUID: ";
        size_t id_at = line.find(marker);
        if (id_at == std::string::npos) continue;
        id_at += sizeof(marker) - 1;
        size_t id_end = line.find(')', id_at);
        const std::string id =
            line.substr(id_at, id_end == std::string::npos ? std::string::npos : id_end - id_at);

        vboxlog_msg("Deleting stale snapshot.");
        std::string del = "snapshot " + vbm_quote(vm_name) + " delete " + vbm_quote(id);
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
    std::string command = "snapshot " + vbm_quote(vm_name) + " restorecurrent";
    std::string output;
    int retval = vbm_popen(command, output, "restore current snapshot", true, false,
                           waits.long_command_timeout, true);
    if (retval) return retval;
    vboxlog_msg("Restore completed.");
    return 0;
}

}  // namespace vboxmanage
