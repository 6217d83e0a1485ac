// A simulated machine: its settings file "<folder>/<name>.vbox" (KvFile form)
// and the run-time state its VM process keeps beside it.
#ifndef DRENNIK_SIM_MACHINE_H
#define DRENNIK_SIM_MACHINE_H

#include <string>
#include <vector>

namespace sim {

struct StorageController {
    std::string name;        // "Hard Disk Controller"
    std::string bus;         // "ide", "sata", "scsi", "sas", "floppy", ... as given to --add
    std::string controller;  // "PIIX4", "IntelAHCI", ... ("" = the bus's default)
    bool hostiocache = true;
    int portcount = 2;
};

struct Attachment {
    std::string controller;  // StorageController::name
    int port = 0;
    int device = 0;
    std::string type;         // "hdd", "dvddrive" or "fdd"
    std::string medium;       // absolute path ("" = empty drive)
    std::string medium_uuid;  // the registry's medium
};

struct BandwidthGroup {
    std::string name;
    std::string type;          // "network" or "disk"
    double bytes_per_sec = 0;  // the limit
    std::string limit_text;    // as given, e.g. "1024G", "800K"
};

struct SharedFolder {
    std::string name;
    std::string hostpath;  // absolute
};

struct NatRule {
    std::string name;     // may be empty
    std::string proto;    // "tcp" or "udp"
    std::string host_ip;  // "" = all addresses
    int host_port = 0;
    std::string guest_ip;
    int guest_port = 0;
};

// Where the guest is in its program: enough to resume it exactly.
struct GuestPosition {
    int line = 0;         // index of the statement to run (0 = the first)
    double done = 0;      // of that statement already passed: guest seconds for
                          // boot/sleep, CPU seconds for compute, bytes for
                          // send/receive
    double cpu_time = 0;  // CPU seconds burnt by the guest so far
    double tx_bytes = 0;  // network counters of the first NIC
    double rx_bytes = 0;
};

struct Snapshot {
    std::string uuid;
    std::string name;
    std::string parent_uuid;  // "" for a top-level snapshot
    bool online = false;      // taken while the VM ran: restoring leaves "saved"
    GuestPosition position;   // meaningful when online
    std::string description;
    // The hard disks attached when it was taken (absolute paths): the
    // snapshot keeps holding them whatever the current state does later.
    std::vector<std::string> hdds;
    // Under the QEMU engine: the snapshot of the machine's overlay that
    // holds the guest's memory at this point ("" = none, as with the
    // simulated guest). Restoring makes it the saved state.
    std::string tag = {};  // = {}: brace lists of the fields above need not name it
};

struct Machine {
    // Identity and files.
    std::string uuid;
    std::string name;
    std::string settings_file;       // absolute "<folder>/<name>.vbox"
    std::string folder() const;      // directory of settings_file
    std::string log_folder() const;  // folder() + "/Logs"

    // Settings, with VirtualBox's defaults for a new machine.
    std::string ostype = "Other";
    std::string description;
    int memory = 128;
    int cpus = 1;
    int vram = 8;
    bool acpi = true, ioapic = false;
    std::string boot[4] = {"floppy", "dvd", "disk", "none"};
    std::string nic1 = "nat";  // "none", "null", "nat", "bridged", ...
    bool cableconnected1 = true;
    bool natdnsproxy1 = false;
    std::string bridgeadapter1;
    int nicspeed1 = 0;  // kbps, 0 = unlimited
    // The bandwidth group the first NIC belongs to ("" = none): only a
    // member is held to a group's limit.
    std::string nicbandwidthgroup1;
    bool usb = false;
    std::string uart1 = "off", uart2 = "off", lpt1 = "off", lpt2 = "off";
    std::string audio = "none";
    std::string clipboard = "disabled", draganddrop = "disabled";
    bool hwvirtex = true;
    bool vrde = false;
    std::string vrdeextpack = "default", vrdeauthlibrary = "default", vrdeauthtype = "null";
    std::string vrdeport = "3389", vrdeaddress;
    int cpuexecutioncap = 100;
    std::vector<StorageController> controllers;
    std::vector<Attachment> attachments;
    std::vector<BandwidthGroup> bandwidth_groups;
    std::vector<SharedFolder> shared_folders;
    std::vector<NatRule> natpf1;

    // Snapshots, in the order taken; the tree is given by parent_uuid.
    std::vector<Snapshot> snapshots;
    std::string current_snapshot;  // uuid, "" = none

    // Persistent state: what the machine is when no VM process runs it.
    // "poweroff", "saved", "aborted", "aborted-saved" (7.0 and newer: the VM
    // process died while a saved state existed, which is kept).
    std::string state = "poweroff";
    double state_change_time = 0;  // dtime()
    GuestPosition saved_position;  // meaningful in "saved" and "aborted-saved"
    // Under the QEMU engine: the overlay's snapshot that holds the saved
    // state's memory ("" = none); kept and dropped with saved_position.
    std::string saved_tag;
    // The VM process while one runs the machine (a "session"), else 0.
    int session_pid = 0;
    // Until when (dtime()) the service is still unlocking the session its
    // VM process gave up: commands that need the write lock are refused
    // until then, although no process runs the machine any more.
    double unlock_until = 0;

    bool load(const std::string& settings_path);
    bool save() const;  // atomically

    // The machine is locked for a session: a VM process runs it.
    bool locked() const { return session_pid != 0; }
    // No VM process holds the session, but its unlocking is not done.
    bool being_unlocked() const;
    // The state of a machine whose memory is kept in a saved state file:
    // its hardware cannot change until it is discarded or restored.
    bool saved() const { return state == "saved" || state == "aborted-saved"; }
    Snapshot* find_snapshot(const std::string& name_or_uuid);
};

// What a running VM process reports about itself, in
// "<folder>/<name>.runtime" (KvFile form), written only by that process.
struct Runtime {
    int pid = 0;
    std::string state;  // "starting", "running", "paused", "saving", ...
    double state_change_time = 0;
    GuestPosition position;
    bool link_up = true;
    int cpuexecutioncap = 100;

    bool load(const Machine& m);
    bool save(const Machine& m) const;  // atomically
    static std::string path(const Machine& m);
};

// True when `pid` is a live process; a zombie (ended, not yet collected)
// runs nothing any more.
bool process_running(int pid);

// True when the machine's session is held by a live VM process of this
// machine. A pid that has since gone to another program (after a host
// restart, say) or a zombie counts as dead.
bool session_alive(const Machine& m);

// "saved" and "aborted-saved": the machine holds a saved state, which its
// next start resumes.
bool has_saved_state(const std::string& state);

// Where the process that watches a VM process records its death ("pid N",
// "time T" in dtime() seconds): "<folder>/<name>.death".
std::string death_record_path(const Machine& m);

// The state showvminfo reports: the VM process's own state while it is
// alive, and for `vm death-notice` seconds after it died (the service has
// not noticed yet); after that "aborted", or "aborted-saved" when the
// process died before it had finished restoring a saved state (7.0 and
// newer); else the persistent state.
std::string effective_state(const Machine& m, double* change_time = nullptr);

// When the session's VM process has died and the death has been noticed,
// records the state effective_state reports (the guest position kept only
// with the saved state) and ends the session; `at_once` for a caller that
// saw the death itself (startvm, simctl). The caller holds the RegistryLock
// and saves. Returns true when it changed the machine.
bool reap_dead_session(Machine& m, bool at_once = false);

}  // namespace sim

#endif  // DRENNIK_SIM_MACHINE_H
