// "bandwidthctl" and "sharedfolder": a machine's bandwidth groups and its
// shared folders.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cmd_util.h"
#include "commands.h"
#include "control_socket.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "qemu_overlay.h"
#include "registry.h"
#include "simsup/clock.h"

namespace sim {
namespace {

// Changes the bandwidth groups, shared folders and saved state kept in a machine's settings. Each
// command checks its arguments, takes the registry lock, opens the machine, tests whether its
// session or state allows the change, edits the loaded copy and saves it. Until that save nothing
// is stored, so an early return drops the edit. A new limit for a running machine is also sent to
// its VM process, after the lock is released. Discarding a saved state removes the stored snapshot
// tag only once the settings no longer name it.
const char kBwFile[] = "VBoxManageBandwidthControl.cpp";
const char kSfFile[] = "VBoxManageMisc.cpp";

const char kBwUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage bandwidthctl <uuid|vmname>\n"
    "                            add <name> --type disk|network\n"
    "                                --limit <megabytes per second>[k|m|g|K|M|G] |\n"
    "                            set <name>\n"
    "                                --limit <megabytes per second>[k|m|g|K|M|G] |\n"
    "                            remove <name> |\n"
    "                            list [--machinereadable]\n"
    "                            (limit units: k=kilobit, m=megabit, g=gigabit,\n"
    "                                          K=kilobyte, M=megabyte, G=gigabyte)\n";

const char kSfUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage sharedfolder add <uuid|vmname> --name=name --hostpath=hostpath [--readonly]\n"
    "    [--transient] [--automount] [--auto-mount-point=path]\n"
    "VBoxManage sharedfolder remove <uuid|vmname> --name=name [--transient]\n";

// A limit: a decimal number of megabytes per second, or with a unit: k, m, g
// for kilo-, mega-, gigabits and K, M, G for kilo-, mega-, gigabytes. Gives
// the error text, or "" and the bytes per second.
std::string parse_limit(const std::string& text, long long& bytes) {
    size_t i = 0;
    // Counts the leading digits, so a sign or a leading space leaves i at 0 and is refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == 0) return "No digits in limit specifier";
    // Any number of 18 digits fits in a long long, so stoll below cannot go out of range.
    if (i > 18) return "Limit is too big";
    long long n = std::stoll(text.substr(0, i));
    // A number without a unit is in megabytes of 1024 * 1024 bytes, so "10" gives 10485760 bytes
    // per second.
    long long unit = 1024 * 1024;
    if (i < text.size()) {
        switch (text[i]) {
            case 'G':
                unit = 1024LL * 1024 * 1024;
                break;
            case 'M':
                unit = 1024LL * 1024;
                break;
            case 'K':
                unit = 1024;
                break;
            case 'g':
                // Bit units are decimal and divided by 8, while byte units are powers of 1024. So
                // "10m" gives 10 * 125000 = 1250000 bytes per second and "10M" gives 10485760.
                unit = 125000000;
                break;
            case 'm':
                unit = 125000;
                break;
            case 'k':
                unit = 125;
                break;
            case ' ':
                return "Trailing spaces in limit!";
            default:
                return "Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G";
        }
    }
    // The test divides instead of multiplying, because an overflow in a signed product is
    // undefined. For "k" the largest number allowed is INT64_MAX / 125. bytes is set only after
    // this test passes, and "0" is accepted as 0.
    if (n > INT64_MAX / unit) return "Limit is too big";
    bytes = n * unit;
    return "";
}

// Names are compared exactly, including case. The pointer refers into the machine's own vector, so
// it must not be used after a group is added or erased, and a change made through it is kept by
// the next save.
BandwidthGroup* find_group(Machine& m, const std::string& name) {
    for (BandwidthGroup& g : m.bandwidth_groups) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

int group_not_found(const std::string& name, const char* context, int line) {
    return error_block("The bandwidth group '" + name + "' does not exist", VBOX_E_OBJECT_NOT_FOUND,
                       "BandwidthControlWrap", "IBandwidthControl", context, line, kBwFile);
}

// Used by all the commands here that save a machine; the caller passes the source name that the
// message should show.
int save_failed(const Machine& m, const char* file) {
    return error_block("Could not save the settings file '" + m.settings_file + "'",
                       VBOX_E_FILE_ERROR, "SessionMachine", "IMachine", "SaveSettings()", 300,
                       file);
}

int bw_list(const Machine& m, bool machine_readable) {
    std::string out;
    for (const BandwidthGroup& g : m.bandwidth_groups) {
        long long bytes = static_cast<long long>(g.bytes_per_sec);
        if (machine_readable) {
            out += "Name=\"" + mr_quote(g.name) + "\"\nGroupType=\"" + g.type +
                   "\"\nMaxBytesPerSec=" + std::to_string(bytes) + "\n";
        } else {
            // Any type other than "network" is shown as Disk. The megabyte figure is rounded down,
            // so a limit of 1250000 bytes per second reads as 1 Mbytes/sec and one below a
            // megabyte as 0; the byte count beside it is exact.
            std::string type = g.type == "network" ? "Network" : "Disk";
            out += "Name: '" + g.name + "', Type: " + type +
                   ", Limit: " + std::to_string(bytes / (1024 * 1024)) + " Mbytes/sec (" +
                   std::to_string(bytes) + " bytes/sec)\n";
        }
    }
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

// The VM process applies a new limit at once; the settings keep it too.
int bw_forward(const std::string& machine_uuid, const std::string& group, long long bytes) {
    ControlReply reply;
    // A false result means the exchange itself failed. A request that the VM process answered but
    // refused is handled below with the code and message it sent.
    if (!control_request(machine_uuid, "bandwidth " + group + " " + std::to_string(bytes), reply,
                         60)) {
        return error_block("The VM session was closed before any attempt to power it on",
                           E_ACCESSDENIED, "SessionMachine", "IMachine",
                           "COMSETTER(MaxBytesPerSec)((LONG64)cMaxBytesPerSec)", 237, kBwFile);
    }
    if (!reply.ok) {
        ResultCode rc{reply.symbol.c_str(), reply.code};
        return error_block(reply.message, rc, "BandwidthGroupWrap", "IBandwidthGroup",
                           "COMSETTER(MaxBytesPerSec)((LONG64)cMaxBytesPerSec)", 237, kBwFile);
    }
    return EXIT_OK;
}

}  // namespace

int cmd_bandwidthctl(Context& c) {
    // An option in the place of the machine name means that the name was left out.
    if (c.args.size() < 2 || OptionReader::is_option(c.args[0])) {
        return syntax_error(kBwUsage, "Too few parameters");
    }
    const std::string& vm = c.args[0];
    const std::string& sub = c.args[1];
    std::string name, type, limit_text;
    bool machine_readable = false, have_type = false, have_limit = false;
    if (sub != "add" && sub != "set" && sub != "remove" && sub != "list") {
        return syntax_error(kBwUsage, "Invalid parameter '" + sub + "'");
    }
    // "list" has no group name, so its options start at index 2; for the others the name is at
    // index 2 and the options follow at 3.
    size_t first = 2;
    if (sub != "list") {
        if (c.args.size() < 3 || OptionReader::is_option(c.args[2])) {
            return syntax_error(kBwUsage, "Too few parameters");
        }
        name = c.args[2];
        first = 3;
    }
    OptionReader r(c.args, first);
    std::string a;
    while (r.next(a)) {
        // Each option is tied to the subcommands it belongs to, so "--type" with "set" is reported
        // as unknown.
        if (sub == "list" && a == "--machinereadable") {
            machine_readable = true;
        } else if (sub == "add" && a == "--type") {
            if (!r.value(type)) return missing_value(kBwUsage, a);
            have_type = true;
        } else if ((sub == "add" || sub == "set") && a == "--limit") {
            if (!r.value(limit_text)) return missing_value(kBwUsage, a);
            have_limit = true;
        } else {
            return unknown_option(kBwUsage, a);
        }
    }
    long long bytes = 0;
    if (sub == "add" || sub == "set") {
        if (!have_limit) return syntax_error(kBwUsage, "Limit is not specified");
        // The limit and the type are checked before the lock is taken, so a bad argument fails
        // without the registry being read.
        std::string err = parse_limit(limit_text, bytes);
        if (!err.empty()) {
            return invalid_arg("Invalid argument to '--limit' : " + err,
                               "COMSETTER(MaxBytesPerSec)((LONG64)cMaxBytesPerSec)", 152, kBwFile);
        }
    }
    if (sub == "add") {
        if (!have_type)
            return syntax_error(kBwUsage, "Type of the bandwidth group is not specified");
        // The type is stored in lower case, which is the form bw_list compares with; "Network" and
        // "network" are therefore the same.
        type = lower(type);
        if (type != "disk" && type != "network") {
            return invalid_arg("Invalid bandwidth group type '" + type + "'",
                               "CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)",
                               126, kBwFile);
        }
    }

    // Stays empty unless a limit was changed on a running machine, and so decides whether the VM
    // process is contacted after the block.
    std::string forward_to;
    {
        RegistryLock lock;
        Registry reg;
        Machine m;
        if (int rc = open_machine(reg, vm, m, kBwFile, 262)) return rc;
        // Listing comes before the session and state checks, so it works whether the machine is
        // running, saved or off.
        if (sub == "list") return bw_list(m, machine_readable);
        bool running = session_held(m);
        // Groups come and go only with the write lock, and they belong to
        // the hardware a saved state was made for; a limit changes anyway.
        if (sub != "set" && m.being_unlocked()) return session_locked(m.name, kBwFile, 283);
        // Applies to "add" and "remove" on a machine that is not running but has a saved state. A
        // running machine passes this test and is refused in its own branch below.
        if (sub != "set" && !running && m.saved()) {
            return not_mutable(m,
                               sub == "add" ? "CreateBandwidthGroup(name.raw(), enmType, "
                                              "(LONG64)cMaxBytesPerSec)"
                                            : "DeleteBandwidthGroup(name.raw())",
                               sub == "add" ? 126 : 200, kBwFile);
        }
        if (sub == "add") {
            if (running) return session_locked(m.name, kBwFile, 283);
            // Group names must be unique, because find_group returns the first match and the
            // network adapter refers to its group by name.
            if (find_group(m, name)) {
                return error_block("Bandwidth group named '" + name + "' already exists",
                                   VBOX_E_OBJECT_IN_USE, "BandwidthControlWrap",
                                   "IBandwidthControl",
                                   "CreateBandwidthGroup(name.raw(), enmType, "
                                   "(LONG64)cMaxBytesPerSec)",
                                   126, kBwFile);
            }
            // The limit is kept both as bytes per second and as the text the user typed.
            m.bandwidth_groups.push_back({name, type, static_cast<double>(bytes), limit_text});
        } else if (sub == "remove") {
            if (running) return session_locked(m.name, kBwFile, 283);
            if (!find_group(m, name)) {
                return group_not_found(name, "DeleteBandwidthGroup(name.raw())", 200);
            }
            // The service keeps a group that a device still refers to.
            if (m.nicbandwidthgroup1 == name) {
                return error_block("The bandwidth group '" + name + "' is still in use",
                                   VBOX_E_OBJECT_IN_USE, "BandwidthControlWrap",
                                   "IBandwidthControl", "DeleteBandwidthGroup(name.raw())", 200,
                                   kBwFile);
            }
            // Erasing shifts the later elements and invalidates positions, so the loop stops right
            // after the first match.
            for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
                if (m.bandwidth_groups[i].name == name) {
                    m.bandwidth_groups.erase(m.bandwidth_groups.begin() + static_cast<long>(i));
                    break;
                }
            }
        } else {  // set
            BandwidthGroup* g = find_group(m, name);
            if (!g) {
                return group_not_found(name, "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())",
                                       169);
            }
            // g points into m, so these two assignments are what the save below writes out.
            g->bytes_per_sec = static_cast<double>(bytes);
            g->limit_text = limit_text;
            // The identifier is copied because m is destroyed at the end of this block, before the
            // request is sent.
            if (running) forward_to = m.uuid;
        }
        // The settings are written while the lock is still held, since another command could
        // otherwise load the old values and save over these.
        if (!m.save()) return save_failed(m, kBwFile);
    }
    // Never wait for a VM process while holding the lock.
    if (!forward_to.empty()) return bw_forward(forward_to, name, bytes);
    return EXIT_OK;
}

int cmd_sharedfolder(Context& c) {
    if (c.args.size() < 2) return syntax_error(kSfUsage, "Not enough parameters");
    const std::string& sub = c.args[0];
    if (sub != "add" && sub != "remove") {
        return syntax_error(kSfUsage, "Invalid parameter '" + sub + "'");
    }
    const std::string& vm = c.args[1];
    // Catches a command such as "sharedfolder add --name=x", where an option stands in the place
    // of the machine name.
    if (OptionReader::is_option(vm)) return syntax_error(kSfUsage, "Not enough parameters");
    std::string name, hostpath, v;
    bool transient = false;
    OptionReader r(c.args, 2);
    std::string a;
    while (r.next(a)) {
        if (a == "--transient") {
            transient = true;
        } else if (sub == "add" && (a == "--readonly" || a == "--automount")) {
        } else if (a == "--name" ||
                   (sub == "add" && (a == "--hostpath" || a == "--auto-mount-point"))) {
            // The value of --auto-mount-point is read as well, so that it is not taken for the
            // next option, but it is not stored.
            if (!r.value(v)) return missing_value(kSfUsage, a);
            if (a == "--name") name = v;
            if (a == "--hostpath") hostpath = v;
        } else {
            return unknown_option(kSfUsage, a);
        }
    }
    // A host path is needed only for "add"; "remove" finds the folder by its name alone. An empty
    // value counts as not given.
    if (name.empty() || (sub == "add" && hostpath.empty())) {
        return syntax_error(kSfUsage, "Not all mandatory parameters given");
    }

    RegistryLock lock;
    Registry reg;
    Machine m;
    if (int rc = open_machine(reg, vm, m, kSfFile, 1125)) return rc;
    bool running = session_held(m);
    // Transient requests end here in either case, with one error for a stopped machine and another
    // for a running one, so they never reach the settings.
    if (transient) {
        if (!running) return not_running(m.name, kSfFile, 1140);
        return error_block("Transient shared folders are not supported by this VM process",
                           VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole",
                           "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, "
                           "fAutoMount, Bstr(strAutoMountPoint).raw())",
                           1150, kSfFile);
    }
    // A saved machine still takes shared folders: they are not part of the
    // hardware its saved state was made for.
    if (running || m.being_unlocked()) return session_locked(m.name, kSfFile, 1160);
    if (sub == "add") {
        // The name is the key by which "remove" finds a folder, so a second folder with the same
        // name is refused. Two names may share one host path.
        for (const SharedFolder& f : m.shared_folders) {
            if (f.name == name) {
                return error_block("Shared folder named '" + name + "' already exists",
                                   VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                                   "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), "
                                   "fWritable, fAutoMount, Bstr(strAutoMountPoint).raw())",
                                   1170, kSfFile);
            }
        }
        // The path goes through absolute_path before it is stored, so that a relative one does not
        // depend on the directory a later command runs in.
        m.shared_folders.push_back({name, absolute_path(hostpath)});
    } else {
        size_t i = 0;
        while (i < m.shared_folders.size() && m.shared_folders[i].name != name)
            ++i;
        // The search stops at the first match or at the end of the list, so reaching the size
        // means that there is no folder with this name.
        if (i == m.shared_folders.size()) {
            return error_block("Could not find a shared folder named '" + name + "'.",
                               VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                               "RemoveSharedFolder(Bstr(name).raw())", 1210, kSfFile);
        }
        m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(i));
    }
    if (!m.save()) return save_failed(m, kSfFile);
    return EXIT_OK;
}

}  // namespace sim

namespace sim {
namespace {

const char kDiscardUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage discardstate <uuid|vmname>\n";

// The machine state as the service names it in its messages.
std::string machine_state_name(const std::string& s) {
    // Covers the states a machine without a running VM can be in. A state that is not in the table
    // is returned as it is stored.
    static const std::pair<const char*, const char*> kNames[] = {
        {"poweroff", "PoweredOff"},        {"aborted", "Aborted"},
        {"teleported", "Teleported"},      {"saved", "Saved"},
        {"aborted-saved", "AbortedSaved"},
    };
    for (const auto& n : kNames) {
        if (s == n.first) return n.second;
    }
    return s;
}

}  // namespace

// The command takes the machine's session for writing first, as every
// change of the machine does, so a running machine refuses with the session
// lock; only a machine with a saved state has one to discard.
int cmd_discardstate(Context& c) {
    // The command takes the machine and nothing else, so an extra word is an error and is not
    // ignored.
    if (c.args.size() != 1) return syntax_error(kDiscardUsage, "Incorrect number of parameters");
    RegistryLock lock;
    Registry reg;
    Machine m;
    if (int rc = open_machine(reg, c.args[0], m, kSfFile, 411)) return rc;
    // Checked before the saved state, so a running machine gets the session message and not the
    // one about its state.
    if (session_held(m)) return session_locked(m.name, kSfFile, 418);
    if (!has_saved_state(m.state)) {
        // The wording depends on whether the configured version has the Aborted-Saved state, so a
        // version without it does not mention it.
        const std::string states =
            c.conf.has_aborted_saved() ? "the Saved or Aborted-Saved state" : "the Saved state";
        return error_block("Cannot discard the saved state as the machine is not in " + states +
                               " (machine state: " + machine_state_name(m.state) + ")",
                           VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                           "DiscardSavedState(true /* fDeleteFile */)", 423, kSfFile);
    }
    // A machine whose VM process died keeps that mark without its saved
    // state.
    m.state = m.state == "aborted-saved" ? "aborted" : "poweroff";
    m.state_change_time = simsup::dtime();
    // The stored guest position belongs to the saved state, so it is reset together with it.
    m.saved_position = GuestPosition();
    // The tag is copied before it is cleared, because it is still needed after the save to drop
    // what it names.
    std::string tag = m.saved_tag;
    m.saved_tag.clear();
    // The settings are saved before the tag is dropped. If the save fails, the old settings still
    // name a tag that exists; in the reverse order they could point to a saved state that is
    // already gone.
    if (!m.save()) return save_failed(m, kSfFile);
    // Runs with the registry lock still held and after the session check, so the machine is not in
    // use while its tag is dropped.
    qemu_drop_tag_offline(m, tag);
    return EXIT_OK;
}

}  // namespace sim
