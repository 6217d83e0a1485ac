// snapshot: take, list, delete and restore the snapshots of a machine. A
// running machine's snapshot is its guest's position, asked of the VM
// process (under the QEMU engine also the guest's memory, which it saves
// into the overlay under a tag); the settings file records the tree.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "commands.h"
#include "control_socket.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "qemu_overlay.h"
#include "simsup/clock.h"

using namespace simsup;

namespace sim {
namespace {

// Maintains and prints the snapshot tree stored in a machine's settings. The command function
// loads the machine under the registry lock, releases it and dispatches on the subcommand. Listing
// works from that first copy, while taking, deleting and restoring load the machine again under a
// fresh lock before they change and save it. Where a VM process has to be asked, this happens
// before the second lock is taken. Guest memory is referred to by tags, which are removed only
// when a snapshot or a saved state is given up.
const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage snapshot <uuid|vmname>\n"
    "                    take <name> [--description <desc>] [--live]\n"
    "                         [--uniquename Number,Timestamp,Space,Force] |\n"
    "                    delete <uuid|snapname> |\n"
    "                    restore <uuid|snapname> |\n"
    "                    restorecurrent |\n"
    "                    edit <uuid|snapname>|--current\n"
    "                         [--name <name>]\n"
    "                         [--description <desc>] |\n"
    "                    list [--details|--machinereadable] |\n"
    "                    showvminfo <uuid|snapname>\n";
const char kFile[] = "VBoxManageSnapshot.cpp";
// Shared by list, which prints it to stdout, and by restorecurrent, which reports it as an error.
const char kNoSnapshots[] = "This machine does not have any snapshots";

// Used for the message that refuses a restore. States not listed here appear under their internal
// name.
std::string state_label(const std::string& s) {
    if (s == "running") return "Running";
    if (s == "paused") return "Paused";
    if (s == "starting") return "Starting";
    if (s == "restoring") return "Restoring";
    if (s == "saving") return "Saving";
    if (s == "stopping") return "Stopping";
    if (s == "livesnapshotting") return "LiveSnapshotting";
    return s;
}

// Counts direct children only; delete uses it to refuse a snapshot where the tree branches.
size_t child_count(const Machine& m, const std::string& uuid) {
    size_t n = 0;
    for (const auto& s : m.snapshots)
        if (s.parent_uuid == uuid) ++n;
    return n;
}

// Chooses the wording by the argument's shape, not by a full UUID check. 38 characters with a
// leading brace, or 36 with dashes at positions 8 and 13, count as a UUID, and a bare one is put
// in braces for the message.
int snapshot_not_found(const std::string& what) {
    bool braces = what.size() == 38 && what.front() == '{';
    // The length is tested first, which keeps the two index accesses within the string.
    bool uuid_like = braces || (what.size() == 36 && what[8] == '-' && what[13] == '-');
    std::string message =
        uuid_like ? "Could not find a snapshot with UUID " + (braces ? what : "{" + what + "}")
                  : "Could not find a snapshot named '" + what + "'";
    return error_block(message, VBOX_E_OBJECT_NOT_FOUND, "MachineWrap", "IMachine",
                       "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 589, kFile);
}

// Turns the VM process's reply into a position. A value that is missing, or that atof cannot read,
// becomes 0 rather than an error.
GuestPosition position_of(const ControlReply& r) {
    GuestPosition p;
    auto get = [&](const char* k) {
        auto it = r.values.find(k);
        return it == r.values.end() ? 0.0 : std::atof(it->second.c_str());
    };
    p.line = static_cast<int>(get("line"));
    p.done = get("done");
    p.cpu_time = get("cpu_time");
    p.tx_bytes = get("tx_bytes");
    p.rx_bytes = get("rx_bytes");
    return p;
}

// Works in two steps: a locked machine's VM process is asked for the guest's position, then the
// snapshot is added to freshly loaded settings. Arguments are checked before either step, so a bad
// option has no effect on the guest.
int take(const Machine& found, const Args& a) {
    if (a.size() < 3) return syntax_error(kUsage, "Missing snapshot name");
    Snapshot snap;
    snap.name = a[2];
    for (size_t i = 3; i < a.size(); ++i) {
        // Without a following value, the option matches no branch and ends as an invalid
        // parameter. The test also keeps the increment inside the list.
        if ((a[i] == "--description" || a[i] == "-desc") && i + 1 < a.size()) {
            snap.description = a[++i];
        } else if (a[i].compare(0, 14, "--description=") == 0) {
            // 14 is the length of "--description=", so the rest of the argument is the text, which
            // may be empty.
            snap.description = a[i].substr(14);
        } else if (a[i] == "--live" || a[i] == "--pause") {
            // Either way the guest's position is taken as it stands.
        } else if (a[i] == "--uniquename" && i + 1 < a.size()) {
            // Steps over the option's value; the name stays as it was given.
            ++i;
        } else {
            return syntax_error(kUsage, "Invalid parameter '" + a[i] + "'");
        }
    }
    bool have_position = false;
    // Created before the VM process is asked, because the same id goes into the request and later
    // into the settings.
    snap.uuid = new_uuid();
    if (found.locked()) {
        ControlReply reply;
        // Asked without the registry lock, since a VM process may itself be waiting for it.
        if (ask_vm(found, "snapshot " + snap.uuid, reply)) {
            // A refusal ends the command before the settings are loaded again, so no snapshot is
            // recorded.
            if (!reply.ok) {
                return error_block(reply.message, ResultCode{reply.symbol.c_str(), reply.code},
                                   "SessionMachine", "IMachine",
                                   "TakeSnapshot(Bstr(pszName).raw(), Bstr(pszDescription).raw(), "
                                   "fPause, snapshotId.asOutParam(), progress.asOutParam())",
                                   414, kFile);
            }
            snap.online = true;
            snap.position = position_of(reply);
            auto tag = reply.values.find("tag");
            // The tag is optional in the reply; without one the snapshot records no guest memory.
            if (tag != reply.values.end()) snap.tag = tag->second;
            have_position = true;
        }
        // Otherwise the VM process died meanwhile: an offline snapshot of
        // the machine as its session's end left it.
    }
    {
        // Held from the load to the save, so that a change by another command in between is not
        // overwritten.
        RegistryLock lock;
        Machine m;
        if (!load_machine(found.uuid, m)) return machine_not_found(found.uuid, kFile, 395);
        // Covers both a machine that had no session and one whose VM process did not answer. The
        // decision uses the freshly loaded state, not the copy from before.
        if (!have_position) {
            // A saved machine's snapshot holds its saved state, also one
            // kept from a VM process that died resuming it.
            snap.online = has_saved_state(m.state);
            snap.position = snap.online ? m.saved_position : GuestPosition();
            snap.tag = snap.online ? m.saved_tag : "";
        }
        // Has to happen before current_snapshot is moved, or the snapshot would become its own
        // parent. With A current, taking B records A as the parent of B and then makes B current.
        snap.parent_uuid = m.current_snapshot;
        // Records the hard disk media in use; DVD drives and empty attachments are left out.
        for (const Attachment& at : m.attachments)
            if (at.type == "hdd" && !at.medium.empty()) snap.hdds.push_back(at.medium);
        m.snapshots.push_back(snap);
        m.current_snapshot = snap.uuid;
        // On failure the UUID is not printed, so a caller does not get an id that was not saved.
        if (!m.save()) {
            return error_block("Could not save the settings of the machine '" + m.name + "'",
                               VBOX_E_FILE_ERROR, "SessionMachine", "IMachine", "TakeSnapshot(...)",
                               414, kFile);
        }
    }
    progress();
    std::printf("Snapshot taken. UUID: %s\n", snap.uuid.c_str());
    std::fflush(stdout);
    return EXIT_OK;
}

// Prints from the copy loaded by the command function and changes nothing. Options are checked
// first, so a wrong one is reported even for a machine without snapshots.
int list(const Machine& m, const Args& a) {
    bool mr = false, details = false;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--machinereadable") {
            mr = true;
        } else if (a[i] == "--details") {
            details = true;
        } else {
            return syntax_error(kUsage, "Invalid parameter '" + a[i] + "'");
        }
    }
    if (m.snapshots.empty()) {
        std::printf("%s\n", kNoSnapshots);
        std::fflush(stdout);
        // An empty tree gives a failing exit code although its message goes to stdout.
        return EXIT_RUNTIME_ERROR;
    }
    std::string out;
    // A std::function, because the lambda must call itself by name. The prefix has two uses: a key
    // suffix in the machine-readable form and an indent in the other. For the second child of the
    // root's first child it is "-1-2" or six blanks.
    std::function<void(const Snapshot&, const std::string&)> show = [&](const Snapshot& s,
                                                                        const std::string& pre) {
        bool current = s.uuid == m.current_snapshot;
        if (mr) {
            out += "SnapshotName" + pre + "=\"" + mr_quote(s.name) + "\"\n";
            out += "SnapshotUUID" + pre + "=\"" + s.uuid + "\"\n";
            if (!s.description.empty()) {
                out += "SnapshotDescription" + pre + "=\"" + mr_quote(s.description) + "\"\n";
            }
            // The Current lines follow directly after their snapshot, in the middle of the list if
            // it has later entries.
            if (current) {
                out += "CurrentSnapshotName=\"" + mr_quote(s.name) + "\"\n";
                out += "CurrentSnapshotUUID=\"" + s.uuid + "\"\n";
                out += "CurrentSnapshotNode=\"SnapshotName" + pre + "\"\n";
            }
        } else {
            out += "   " + pre + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                   (current ? " *" : "") + "\n";
            if (details && !s.description.empty()) {
                out += "   " + pre + "Description:\n" + s.description + "\n";
            }
        }
        // Counts only the children of this snapshot, so numbering starts at 1 again under each
        // parent.
        int index = 0;
        for (const auto& c : m.snapshots) {
            if (c.parent_uuid != s.uuid) continue;
            ++index;
            show(c, mr ? pre + "-" + std::to_string(index) : pre + "   ");
        }
    };
    for (const auto& s : m.snapshots) {
        bool root = s.parent_uuid.empty();
        if (!root) {
            // A parent that is gone makes a root too, so nothing is hidden.
            root = true;
            // Searches the list for the named parent; finding it means that the snapshot will be
            // shown beneath it and is not a starting point.
            for (const auto& p : m.snapshots)
                if (p.uuid == s.parent_uuid) root = false;
        }
        if (root) show(s, "");
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return EXIT_OK;
}

// Checks the request on the first copy, then has a running VM process drop the memory, and finally
// edits freshly loaded settings under the lock. Children move up to the deleted snapshot's parent.
int delete_snapshot(const Machine& found, const Args& a) {
    if (a.size() != 3) return syntax_error(kUsage, "Missing snapshot name or UUID");
    const std::string& what = a[2];
    {
        // find_snapshot returns a pointer that allows changes, so the lookup is done on a copy of
        // the const argument.
        Machine m = found;
        Snapshot* s = m.find_snapshot(what);
        if (!s) return snapshot_not_found(what);
        size_t n = child_count(m, s->uuid);
        // One child can simply be attached to the parent; a branching snapshot is refused before
        // anything is asked or changed.
        if (n > 1) {
            return error_block("Snapshot '" + s->name + "' of the machine '" + m.name +
                                   "' has more than one child snapshot (" + std::to_string(n) + ")",
                               VBOX_E_INVALID_OBJECT_STATE, "SessionMachine", "IMachine",
                               "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 620,
                               kFile);
        }
    }
    // The snapshot's memory goes with it, unless the saved state or
    // another snapshot holds the same.
    std::string drop;
    {
        Machine m = found;
        Snapshot* s = m.find_snapshot(what);
        // Left empty if the tag is still needed elsewhere, and the VM process is then asked to
        // delete without naming one.
        if (!qemu_tag_in_use(m, s->tag, s->uuid)) drop = s->tag;
    }
    bool dropped_online = false;
    if (found.locked()) {
        // The state passes through deletingsnapshotlive; if the VM process
        // is gone meanwhile, the snapshot goes all the same.
        ControlReply reply;
        bool asked = ask_vm(found, drop.empty() ? "deletesnapshot" : "deletesnapshot " + drop,
                            reply);
        // True only after a positive reply. It records that the VM process has handled the tag, so
        // the offline removal at the end is skipped.
        dropped_online = asked && reply.ok;
        if (asked && !reply.ok) {
            return error_block(reply.message, ResultCode{reply.symbol.c_str(), reply.code},
                               "SessionMachine", "IMachine",
                               "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 620,
                               kFile);
        }
    }
    // Taken only after the VM process has answered, and held until the function returns.
    RegistryLock lock;
    Machine m;
    if (!load_machine(found.uuid, m)) return machine_not_found(found.uuid, kFile, 395);
    Snapshot* s = m.find_snapshot(what);
    if (!s) return snapshot_not_found(what);
    // Copied because erasing from the vector below leaves s pointing at another entry or past the
    // end.
    std::string uuid = s->uuid, parent = s->parent_uuid;
    std::string first_child;
    // Reattaches the children before the entry is removed. first_child stays empty when there are
    // none.
    for (auto& c : m.snapshots) {
        if (c.parent_uuid != uuid) continue;
        c.parent_uuid = parent;
        if (first_child.empty()) first_child = c.uuid;
    }
    if (m.current_snapshot == uuid) {
        // The parent takes its place; a root's place goes to its child, so
        // that the tree keeps a single root.
        m.current_snapshot = parent.empty() ? first_child : parent;
    }
    for (size_t i = 0; i < m.snapshots.size(); ++i) {
        if (m.snapshots[i].uuid == uuid) {
            m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
            // Leaves the loop after the erase, as the id occurs once and the later elements have
            // shifted.
            break;
        }
    }
    if (!m.save()) {
        return error_block("Could not save the settings of the machine '" + m.name + "'",
                           VBOX_E_FILE_ERROR, "SessionMachine", "IMachine",
                           "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 620,
                           kFile);
    }
    // Runs after the save, so the memory is not removed while the stored settings still name the
    // snapshot. If saving fails, the tag is kept.
    if (!dropped_online && !m.locked()) qemu_drop_tag_offline(m, drop);
    progress();
    return EXIT_OK;
}

// Makes a snapshot's recorded state the machine's state. No VM process is involved: the machine
// must be without a session, and the change consists of settings written under one lock.
int restore(const Machine& found, const Args& a, const SimConf& conf) {
    bool current = a[1] == "restorecurrent";
    // restorecurrent takes only the machine, while restore needs one more argument for the
    // snapshot.
    if (current ? a.size() != 2 : a.size() != 3) {
        return syntax_error(kUsage, current ? "Too many parameters" : "Missing snapshot name");
    }
    const char* context = "RestoreSnapshot(pSnapshot, pProgress.asOutParam())";
    const VmEvent* crash = conf.vm_event("svc-crash-on");
    // The event applies if its first argument equals the subcommand as typed. It returns before
    // the lock and the load, so the machine stays untouched.
    if (crash && crash->args[0] == a[1]) {
        // The service dies under the call: the client only sees the lost
        // connection.
        svc_log("Unexpected termination while handling RestoreSnapshot");
        std::fflush(stdout);
        std::fputs(
            "VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC "
            "server is unavailable. (extended info not available)\n",
            stderr);
        std::fprintf(stderr, "VBoxManage: error: Context: \"%s\" at line 683 of file %s\n", context,
                     kFile);
        return EXIT_RUNTIME_ERROR;
    }
    RegistryLock lock;
    Machine m;
    if (!load_machine(found.uuid, m)) return machine_not_found(found.uuid, kFile, 395);
    Snapshot* s = nullptr;
    if (current) {
        // An empty id is not looked up, and an id that finds nothing is treated in the same way as
        // having no snapshots.
        s = m.current_snapshot.empty() ? nullptr : m.find_snapshot(m.current_snapshot);
        if (!s) {
            error_line(kNoSnapshots);
            return EXIT_RUNTIME_ERROR;
        }
    } else {
        s = m.find_snapshot(a[2]);
        if (!s) return snapshot_not_found(a[2]);
    }
    // Tested on the freshly loaded machine and after the lookup, so an unknown snapshot is
    // reported first even while a session is open.
    if (m.locked()) {
        return error_block(
            "Cannot delete the current state of the running machine (machine "
            "state: " +
                state_label(effective_state(m)) + ")",
            VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine", context, 683, kFile);
    }
    std::printf("Restoring snapshot '%s' (%s)\n", s->name.c_str(), s->uuid.c_str());
    // Flushed so that this line precedes any later error on stderr.
    std::fflush(stdout);
    // The current state is given up, its saved state with it.
    std::string old_tag = has_saved_state(m.state) ? m.saved_tag : "";
    // An online snapshot leaves the machine saved with its position and tag, ready to be resumed;
    // an offline one leaves it powered off with both cleared. The old tag is read above because
    // saved_tag is overwritten here.
    m.state = s->online ? "saved" : "poweroff";
    m.saved_position = s->online ? s->position : GuestPosition();
    m.saved_tag = s->online ? s->tag : "";
    m.state_change_time = dtime();
    // The restored snapshot becomes current, so the next one taken is its child and starts a
    // branch if it already has others.
    m.current_snapshot = s->uuid;
    if (!m.save()) {
        progress(false, 0);
        return error_block("Could not save the settings of the machine '" + m.name + "'",
                           VBOX_E_FILE_ERROR, "SessionMachine", "IMachine", context, 683, kFile);
    }
    // Waits for a successful save, since until then the stored settings still refer to the old
    // saved state.
    qemu_drop_tag_offline(m, old_tag);
    progress();
    return EXIT_OK;
}

}  // namespace

// Dispatches on the second argument, after the machine was found; an unknown machine is therefore
// reported before an unknown subcommand.
int cmd_snapshot(Context& c) {
    const Args& a = c.args;
    if (a.size() < 2) return syntax_error(kUsage, "Not enough parameters");
    Machine m;
    {
        // The lock covers just the load. It has to be released before dispatch, as the subcommands
        // take it themselves and may first wait for a VM process.
        RegistryLock lock;
        if (!load_machine(a[0], m)) return machine_not_found(a[0], kFile, 395);
    }
    const std::string& sub = a[1];
    if (sub == "take") return take(m, a);
    if (sub == "list") return list(m, a);
    if (sub == "delete") return delete_snapshot(m, a);
    if (sub == "restore" || sub == "restorecurrent") return restore(m, a, c.conf);
    return syntax_error(kUsage, "Invalid parameter '" + sub + "'");
}

}  // namespace sim
