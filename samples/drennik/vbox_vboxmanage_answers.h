// What VBoxManage's answers say, apart from running VBoxManage: each reader
// takes the text a command printed and returns the values the operations act
// on. They do no I/O, log nothing and keep no state, so that every odd answer
// can be tried on them directly; the operations run the command, hand its
// output here and then log and act as the value says.
#ifndef DRENNIK_HARNESS_VBOX_VBOXMANAGE_ANSWERS_H
#define DRENNIK_HARNESS_VBOX_VBOXMANAGE_ANSWERS_H

#include <string>
#include <vector>

namespace vboxmanage {

// The command's status as the tool prints it: the first "(0x...)" code
// (read to the end of the text when its parenthesis is missing, kept to 32
// bits), 0x800706BA whenever the text mentions RPC_S_SERVER_UNAVAILABLE, else
// 0.
int status_from_output(const std::string& output);

// True when the answer holds the line controlvm and debugvm give for a VM
// whose process is not running: "<tool>: error: Machine 'NAME' is not
// currently running", with or without its full stop. That answer carries no
// result code, so status_from_output alone would read it as a success.
bool machine_not_running(const std::string& output);

// "--version": the first three numbers of the line breaks removed, as
// "%d.%d.%d" and in the display banner; "Unknown" in both when they are not
// there.
struct VERSION_ANSWER {
    std::string version;
    std::string display;
};
VERSION_ANSWER version_from_output(const std::string& output);

// The value of VMState="..." in "showvminfo --machinereadable" output, up to
// the next quote or the end; false when the key is absent.
bool vm_state_from_output(const std::string& output, std::string& state);

// What a VM state means to the controller's flags.
struct VM_STATE_FLAGS {
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
};
VM_STATE_FLAGS flags_for_state(const std::string& state);
// True for a state in which the VM is not running, paused, saving,
// restoring or crashed (poweroff, saved, an unknown word).
bool is_offline_state(const std::string& state);

// The identifiers of a "snapshot NAME list" listing that are to be deleted,
// in the order they are: last line first (a child is listed below its
// parent and goes first), the current one ("*") kept unless
// `delete_active`. A line saying the VM has no snapshots ends the list.
std::vector<std::string> stale_snapshot_ids(const std::string& output, bool delete_active);

// "showhdinfo": the identifier after the first "(UUID: " (the VM that holds
// the disk), up to ")" or the end; false when there is none.
bool disk_holder_id(const std::string& output, std::string& id);
// False when a successful "showhdinfo" still says the medium is unknown or
// unreadable.
bool disk_answer_says_registered(const std::string& output);

// The sum of every counter value (c="N", read like atof) of a
// "debugvm statistics" listing: the parsing half of the two byte counters.
double sum_statistics_counters(const std::string& output);

// "list hostinfo": which of the reasons not to run a VM the answer shows.
struct HOST_ANSWER {
    bool empty = false;               // no answer at all
    bool no_processor_count = false;  // not the listing we asked for
    bool modules_not_loaded = false;  // the kernel drivers are missing
    bool incompatible_libraries = false;
};
HOST_ANSWER host_answer(const std::string& output);

// "showvminfo NAME": whether the answer says there is no such VM, and
// whether it names the VM (name="NAME").
bool says_object_not_found(const std::string& output);
bool names_vm(const std::string& output, const std::string& name);

// "list extpacks": true when a pack listed under one of `pack_names` has
// the remote-desktop module ("VRDE Module: VBoxVRDP") and does not say it is
// unusable. A pack whose module line is empty (the server moved to the base
// package) or names another server does not count.
bool remote_desktop_pack_listed(const std::string& output,
                                const std::vector<std::string>& pack_names);

// The text after `marker` up to the next line feed, blanks stripped; false
// when the marker is absent. "list systemproperties" gives the guest
// additions ISO after "Default Guest Additions ISO:", "list bridgedifs" the
// first interface after "Name:".
bool value_after(const std::string& output, const char* marker, std::string& value);

// What "showvminfo --machinereadable" says about the VM's media: whether a
// medium is still attached to a device slot or a snapshot still holds some,
// and where the settings file is (CfgFile).
struct MEDIA_ANSWER {
    bool attached = false;
    bool snapshots = false;
    std::string settings_file;
};
MEDIA_ANSWER media_from_output(const std::string& output);

}  // namespace vboxmanage

#endif  // DRENNIK_HARNESS_VBOX_VBOXMANAGE_ANSWERS_H
