// "storagectl" and "storageattach": a machine's storage controllers and the
// media attached to them.
#include <cstdio>
#include <string>

#include "cmd_util.h"
#include "commands.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "registry.h"

namespace sim {

namespace {

// Parses and validates the two commands that edit a machine's storage. Both work in the same
// order: read options, check what can be judged from the text alone, take the registry lock, load
// the registry and the machine, refuse if its session or saved state forbids the change, edit the
// machine in memory, then save once at the end. An early error return therefore leaves the
// machine's settings file as it was. Two static tables supply port limits, default controllers and
// controller spellings, and attachments refer to their controller by name.
const char kFile[] = "VBoxManageStorageController.cpp";

// Bus names must be lower case here, because find_bus lowers only its argument. The range check on
// --portcount and the device range in storageattach come from these rows: ide allows exactly 2
// ports with 2 devices each, while sas allows 1 to 255 ports and starts with 8.
const BusInfo kBuses[] = {
    {"ide", "PIIX4", 2, 2, 2, 2},         {"sata", "IntelAhci", 1, 30, 30, 1},
    {"scsi", "LsiLogic", 16, 16, 16, 1},  {"floppy", "I82078", 1, 1, 1, 2},
    {"sas", "LsiLogicSas", 1, 255, 8, 1}, {"usb", "USB", 8, 8, 8, 1},
    {"pcie", "NVMe", 1, 255, 1, 1},       {"virtio", "VirtioSCSI", 1, 256, 16, 1},
};

// Links a controller spelling to the one bus it can sit on. The bus text is compared directly with
// the bus stored in a controller, so it has to match a name in kBuses exactly.
struct ControllerType {
    const char* option;  // as --controller takes it
    const char* bus;
    const char* shown;  // as showvminfo names it
};

const ControllerType kControllerTypes[] = {
    {"PIIX3", "ide", "PIIX3"},
    {"PIIX4", "ide", "PIIX4"},
    {"ICH6", "ide", "ICH6"},
    {"IntelAHCI", "sata", "IntelAhci"},
    {"LSILogic", "scsi", "LsiLogic"},
    {"BusLogic", "scsi", "BusLogic"},
    {"LSILogicSAS", "sas", "LsiLogicSas"},
    {"I82078", "floppy", "I82078"},
    {"USB", "usb", "USB"},
    {"NVMe", "pcie", "NVMe"},
    {"VirtIO", "virtio", "VirtioSCSI"},
};

// Accepts either spelling of a row in any letter case, so "virtio" and "VIRTIOSCSI" both give the
// last entry. The pointer refers to the static table and needs no freeing; null means no row
// matched.
const ControllerType* find_controller_type(const std::string& name) {
    std::string l = lower(name);
    for (const ControllerType& t : kControllerTypes) {
        if (lower(t.option) == l || lower(t.shown) == l) return &t;
    }
    return nullptr;
}

const char kCtlUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage storagectl <uuid|vmname> --name=controller-name\n"
    "    [--add=floppy|ide|pcie|sas|sata|scsi|usb|virtio]\n"
    "    [--controller=BusLogic|I82078|ICH6|IntelAhci|LSILogic|LSILogicSAS|NVMe|PIIX3|PIIX4|USB|"
    "VirtIO]\n"
    "    [--bootable=on|off] [--hostiocache=on|off] [--portcount=count]\n"
    "    [--rename=new-controller-name]\n"
    "VBoxManage storagectl <uuid|vmname> --name=controller-name --remove\n";

const char kAttachUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage storageattach <uuid|vmname> --storagectl=storage-controller-name\n"
    "    [--device=number] [--port=number] [--type=dvddrive|fdd|hdd]\n"
    "    [--medium=none|emptydrive|additions|uuid|filename|host:drive|iscsi]\n"
    "    [--mtype=normal|writethrough|immutable|shareable|readonly|multiattach]\n"
    "    [--comment=text] [--setuuid=uuid] [--setparentuuid=uuid] [--nonrotational=on|off]\n"
    "    [--discard=on|off] [--hotpluggable=on|off] [--bandwidthgroup=name|none]\n"
    "    [--forceunmount] [--tempeject=on|off] [--passthrough=on|off]\n";

// The comparison is case-sensitive, unlike the bus and type lookups. The result points into
// m.controllers, so adding or erasing a controller can invalidate it; look it up again after such
// a change.
StorageController* find_ctl(Machine& m, const std::string& name) {
    for (StorageController& c : m.controllers) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Prints the error block and hands back its exit code, so a caller can return the result directly.
// storageattach drops that code because it prints one more line first.
int ctl_not_found(const std::string& name, const char* context, int line) {
    return error_block("Could not find a storage controller named '" + name + "'",
                       VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine", context, line, kFile);
}

int ctl_invalid(const std::string& message, const char* context, int line) {
    return error_block(message, E_INVALIDARG, "StorageControllerWrap", "IStorageController",
                       context, line, kFile);
}

int attach_invalid(const std::string& message, int line) {
    return error_block(message, E_INVALIDARG, "SessionMachine", "IMachine",
                       "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                       "pMedium2Mount)",
                       line, kFile);
}

// Anything other than hdd or dvddrive becomes "floppy", an empty type included, so call it only
// after --type has been validated or inferred.
std::string kind_of_type(const std::string& type) {
    return type == "hdd" ? "hdd" : type == "dvddrive" ? "dvd" : "floppy";
}

}  // namespace

// Null for an unknown name. Callers handle that in different ways: --add refuses it, whereas a
// controller already stored with an unknown bus skips the port range check and is taken to have
// one device per port.
const BusInfo* find_bus(const std::string& bus) {
    std::string l = lower(bus);
    for (const BusInfo& b : kBuses) {
        if (l == b.bus) return &b;
    }
    return nullptr;
}

// Turns a stored type into its display spelling, so "LSILogic" gives "LsiLogic". A type missing
// from the table is returned unchanged, an empty one falls back to the default of the bus, and an
// unknown bus then gives an empty string.
std::string controller_type_name(const StorageController& ctl) {
    if (!ctl.controller.empty()) {
        const ControllerType* t = find_controller_type(ctl.controller);
        return t ? t->shown : ctl.controller;
    }
    const BusInfo* b = find_bus(ctl.bus);
    return b ? b->default_controller : "";
}

int cmd_storagectl(Context& c) {
    if (c.args.empty() || OptionReader::is_option(c.args[0])) {
        return syntax_error(kCtlUsage, "VM name or UUID required");
    }
    std::string name, add, controller, portcount, hostiocache, bootable, rename;
    bool have_name = false, remove = false;
    // Reading starts at index 1 because argument 0 is the machine name or UUID.
    OptionReader r(c.args, 1);
    std::string a;
    while (r.next(a)) {
        if (a == "--remove") {
            remove = true;
            continue;
        }
        // Maps each option that takes a value to the string that receives it, which lets one read
        // below serve them all. --sataportcount is an alias that fills the same string as
        // --portcount. --remove is handled earlier because it has no value.
        std::string* target = a == "--name"            ? &name
                              : a == "--add"           ? &add
                              : a == "--controller"    ? &controller
                              : a == "--portcount"     ? &portcount
                              : a == "--sataportcount" ? &portcount
                              : a == "--hostiocache"   ? &hostiocache
                              : a == "--bootable"      ? &bootable
                              : a == "--rename"        ? &rename
                                                       : nullptr;
        if (!target) return unknown_option(kCtlUsage, a);
        if (!r.value(*target)) return missing_value(kCtlUsage, a);
        if (a == "--name") have_name = true;
    }
    if (!have_name || name.empty()) {
        return syntax_error(kCtlUsage, "Storage controller name not specified");
    }
    // Only the number's syntax can be checked here. Its range depends on the controller's bus,
    // which is known once the machine is loaded.
    unsigned long long ports = 0;
    if (!portcount.empty() && !parse_uint(portcount, ports)) {
        return syntax_error(kCtlUsage, "Invalid value '" + portcount + "' for --portcount");
    }

    // Taken before anything is loaded and held until return, so that the load, the edit and the
    // save form one step for other holders of this lock.
    RegistryLock lock;
    Registry reg;
    Machine m;
    if (int rc = open_machine(reg, c.args[0], m, kFile, 1016)) return rc;
    if (write_lock_busy(m)) return session_locked(m.name, kFile, 1030);
    // A saved machine refuses every storagectl change, renaming included. The choice on `remove`
    // affects only the call text and position shown in the error.
    if (m.saved()) {
        return not_mutable(m,
                           remove ? "RemoveStorageController(Bstr(pszCtl).raw())"
                                  : "AddStorageController(Bstr(pszCtl).raw(), StorageBus, "
                                    "ctl.asOutParam())",
                           remove ? 1103 : 1064, kFile);
    }

    if (remove) {
        if (!find_ctl(m, name)) {
            return ctl_not_found(name, "RemoveStorageController(Bstr(pszCtl).raw())", 1103);
        }
        // Removing a controller detaches its media; they stay registered.
        for (size_t i = m.attachments.size(); i-- > 0;) {
            // Walking from the end keeps the indexes still to be visited valid after an erase.
            // With no attachments the loop condition fails at once, before the index is used.
            if (m.attachments[i].controller == name) {
                m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
            }
        }
        // Adding and renaming both refuse a name already in use, so one match is enough and the
        // loop can stop there.
        for (size_t i = 0; i < m.controllers.size(); ++i) {
            if (m.controllers[i].name == name) {
                m.controllers.erase(m.controllers.begin() + static_cast<long>(i));
                break;
            }
        }
    } else {
        // Adding is only the first step: the remaining options then apply to the new controller as
        // they would to an existing one. For example, --add=sata --portcount=4 creates it with 30
        // ports and then sets 4. If a later option is bad, the return comes before the save and
        // the controller is not stored.
        if (!add.empty()) {
            const BusInfo* bus = find_bus(add);
            if (!bus) {
                return ctl_invalid("Invalid --add argument '" + add + "'",
                                   "AddStorageController(Bstr(pszCtl).raw(), StorageBus_Null, "
                                   "ctl.asOutParam())",
                                   1112);
            }
            if (find_ctl(m, name)) {
                return error_block("Storage controller named '" + name + "' already exists",
                                   VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                                   "AddStorageController(Bstr(pszCtl).raw(), StorageBus_IDE, "
                                   "ctl.asOutParam())",
                                   1118, kFile);
            }
            StorageController ctl;
            ctl.name = name;
            // Stores the table's lower-case name rather than the user's text, since later code
            // compares the bus exactly, for instance with "floppy".
            ctl.bus = bus->bus;
            ctl.controller = bus->default_controller;
            ctl.portcount = bus->default_ports;
            m.controllers.push_back(ctl);
        }
        // Looked up after the push_back above, which may have moved the whole vector. Without
        // --add, this is also where a missing controller is detected.
        StorageController* ctl = find_ctl(m, name);
        if (!ctl) {
            return ctl_not_found(
                name, "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1161);
        }
        const BusInfo* bus = find_bus(ctl->bus);
        if (!controller.empty()) {
            const ControllerType* t = find_controller_type(controller);
            if (!t) {
                return ctl_invalid("Invalid --controller argument '" + controller + "'",
                                   "COMSETTER(ControllerType)(StorageControllerType_Null)", 1205);
            }
            // A type can't move a controller to another bus: ICH6 belongs to ide, so it is refused
            // on a sata controller.
            if (ctl->bus != t->bus) {
                return ctl_invalid(
                    "Invalid controller type " + controller + " for the bus " + ctl->bus,
                    "COMSETTER(ControllerType)(StorageControllerType_Null)", 1205);
            }
            // The display spelling is stored, so "intelahci" in any letter case is saved as
            // "IntelAhci".
            ctl->controller = t->shown;
        }
        // An absent option leaves the count alone, while an explicit 0 is below every minimum in
        // the table and is refused. The limits are inclusive and fit an int, so for a known bus
        // the narrowing cast keeps the value.
        if (!portcount.empty()) {
            if (bus && (ports < static_cast<unsigned long long>(bus->min_ports) ||
                        ports > static_cast<unsigned long long>(bus->max_ports))) {
                return ctl_invalid("Invalid port count: " + portcount + " (must be in range [" +
                                       std::to_string(bus->min_ports) + ", " +
                                       std::to_string(bus->max_ports) + "])",
                                   "COMSETTER(PortCount)(portcount)", 1172);
            }
            ctl->portcount = static_cast<int>(ports);
        }
        bool on = false;
        if (!hostiocache.empty()) {
            if (!parse_on_off(hostiocache, on)) {
                return ctl_invalid("Invalid --hostiocache argument '" + hostiocache + "'",
                                   "COMSETTER(UseHostIOCache)(TRUE)", 1239);
            }
            ctl->hostiocache = on;
        }
        if (!bootable.empty() && !parse_on_off(bootable, on)) {
            return ctl_invalid("Invalid --bootable argument '" + bootable + "'",
                               "COMSETTER(Bootable)(TRUE)", 1257);
        }
        // Done last, since everything before it finds the controller under its old name. A new
        // name equal to the current one is also refused, because the lookup finds the controller
        // itself.
        if (!rename.empty()) {
            if (find_ctl(m, rename)) {
                return error_block("Storage controller named '" + rename + "' already exists",
                                   VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                                   "COMSETTER(Name)(Bstr(pszNewName).raw())", 1271, kFile);
            }
            // Attachments hold the controller's name, not a pointer or index, so they must change
            // together with it or they would no longer belong to any controller.
            for (Attachment& at : m.attachments) {
                if (at.controller == name) at.controller = rename;
            }
            // The lookup can't fail here: the controller was found above and the list has not
            // changed since.
            find_ctl(m, name)->name = rename;
        }
    }
    if (!m.save()) {
        return error_block("Could not save the settings file '" + m.settings_file + "'",
                           VBOX_E_FILE_ERROR, "SessionMachine", "IMachine", "SaveSettings()", 1290,
                           kFile);
    }
    return EXIT_OK;
}

int cmd_storageattach(Context& c) {
    if (c.args.empty() || OptionReader::is_option(c.args[0])) {
        return syntax_error(kAttachUsage, "VM name or UUID required");
    }
    // Port and device default to slot 0:0. The original text is kept beside the parsed numbers
    // because the error messages quote it.
    std::string ctl_name, port_text = "0", device_text = "0", type, medium, setuuid;
    bool have_ctl = false, have_medium = false, have_setuuid = false;
    OptionReader r(c.args, 1);
    std::string a, v;
    while (r.next(a)) {
        // This option has no value, so it must be passed over before the value read below, which
        // would otherwise take the next argument.
        if (a == "--forceunmount") continue;
        static const char* const kIgnored[] = {"--mtype",     "--comment",      "--nonrotational",
                                               "--discard",   "--hotpluggable", "--bandwidthgroup",
                                               "--tempeject", "--passthrough",  "--setparentuuid"};
        // These options are accepted without any effect, but their value is still read so that it
        // is not mistaken for the next option.
        bool ignored = false;
        for (const char* k : kIgnored)
            ignored = ignored || a == k;
        if (!ignored && a != "--storagectl" && a != "--port" && a != "--device" && a != "--type" &&
            a != "--medium" && a != "--setuuid") {
            return unknown_option(kAttachUsage, a);
        }
        if (!r.value(v)) return missing_value(kAttachUsage, a);
        if (a == "--storagectl") {
            ctl_name = v;
            have_ctl = true;
        } else if (a == "--port") {
            port_text = v;
        } else if (a == "--device") {
            device_text = v;
        } else if (a == "--type") {
            type = lower(v);
        } else if (a == "--medium") {
            medium = v;
            have_medium = true;
        } else if (a == "--setuuid") {
            setuuid = v;
            have_setuuid = true;
        }
    }
    if (!have_ctl) return syntax_error(kAttachUsage, "Storage controller name not specified");
    if (!have_medium) return syntax_error(kAttachUsage, "Argument --medium is required");
    unsigned long long port = 0, device = 0;
    if (!parse_uint(port_text, port)) {
        return syntax_error(kAttachUsage, "Invalid value '" + port_text + "' for --port");
    }
    if (!parse_uint(device_text, device)) {
        return syntax_error(kAttachUsage, "Invalid value '" + device_text + "' for --device");
    }
    // Stays empty when --setuuid is given an empty value, which later means that a new identifier
    // is generated. Otherwise it receives the parsed form of the UUID.
    std::string forced_uuid;
    if (have_setuuid && !setuuid.empty() && !parse_uuid(setuuid, forced_uuid)) {
        return attach_invalid("Invalid UUID or filename \"" + setuuid + "\"", 770);
    }

    RegistryLock lock;
    Registry reg;
    Machine m;
    if (int rc = open_machine(reg, c.args[0], m, kFile, 463)) return rc;
    // A held session is only noted here, not refused, because changing the medium of an existing
    // removable drive is still allowed. That can be decided once the slot and type are known.
    bool running = session_held(m);
    if (m.being_unlocked()) return session_locked(m.name, kFile, 508);

    StorageController* ctl = find_ctl(m, ctl_name);
    if (!ctl) {
        ctl_not_found(ctl_name,
                      "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
                      582);
        error_line("Couldn't find the controller with the name: '" + ctl_name + "'");
        return EXIT_RUNTIME_ERROR;
    }
    const BusInfo* bus = find_bus(ctl->bus);
    // With an unknown bus only device 0 is accepted.
    int devices = bus ? bus->devices_per_port : 1;
    // Both numbers are compared at full width before they are narrowed to int below, so a huge
    // value is rejected and cannot wrap round to a valid slot. A sata controller with 30 ports
    // takes ports 0 to 29 and device 0 only.
    if (port >= static_cast<unsigned long long>(ctl->portcount) ||
        device >= static_cast<unsigned long long>(devices)) {
        return attach_invalid("The port and/or device parameter are out of range: port=" +
                                  port_text + " (must be in range [0, " +
                                  std::to_string(ctl->portcount - 1) + "]), device=" + device_text +
                                  " (must be in range [0, " + std::to_string(devices - 1) + "])",
                              611);
    }
    // The list's size serves as "no such slot"; a real index is always smaller.
    size_t slot = m.attachments.size();
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        const Attachment& at = m.attachments[i];
        if (at.controller == ctl_name && at.port == static_cast<int>(port) &&
            at.device == static_cast<int>(device)) {
            slot = i;
        }
    }
    bool occupied = slot < m.attachments.size();
    // A missing --type is taken from the drive already in the slot, or is fdd on a floppy
    // controller. Otherwise it must be given, except when detaching, where it may stay empty.
    if (type.empty()) {
        if (occupied) {
            type = m.attachments[slot].type;
        } else if (ctl->bus == "floppy") {
            type = "fdd";
        } else if (lower(medium) != "none") {
            return syntax_error(kAttachUsage, "Argument --type must be specified");
        }
    }
    if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd") {
        return attach_invalid("Invalid --type argument '" + type + "'", 640);
    }
    // Compares two truth values: fdd is allowed only on a floppy controller, and a floppy
    // controller takes nothing else.
    if (!type.empty() && (type == "fdd") != (ctl->bus == "floppy")) {
        return attach_invalid(
            "The storage controller '" + ctl_name + "' does not support the device type " + type,
            655);
    }

    // While a VM process holds the session only the medium of an existing
    // DVD or floppy drive can change.
    bool medium_change = occupied && type != "hdd" && m.attachments[slot].type == type;
    // Detaching is tested separately because it would otherwise pass as a medium change: with
    // --type omitted, the type was copied from the occupied slot and so matches it.
    if (running && (type == "hdd" || lower(medium) == "none" || !medium_change)) {
        return session_locked(m.name, kFile, 508);
    }
    // A saved machine keeps its drives as its saved state knows them; only
    // the medium in an existing DVD or floppy drive may change.
    if (m.saved() && (type == "hdd" || lower(medium) == "none" || !medium_change)) {
        return not_mutable(m,
                           "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                           "pMedium2Mount)",
                           700, kFile);
    }

    std::string lm = lower(medium);
    if (lm == "none") {
        if (!occupied) {
            return error_block("No storage device attached to device slot " + device_text +
                                   " on port " + port_text + " of controller '" + ctl_name + "'",
                               VBOX_E_OBJECT_NOT_FOUND, "SessionMachine", "IMachine",
                               "DetachDevice(Bstr(pszCtl).raw(), port, device)", 676, kFile);
        }
        m.attachments.erase(m.attachments.begin() + static_cast<long>(slot));
    } else {
        // Built from scratch and put in place of the old entry as a whole, so nothing of the
        // previous attachment carries over. For an empty drive both medium fields keep their
        // defaults.
        Attachment at;
        at.controller = ctl_name;
        at.port = static_cast<int>(port);
        at.device = static_cast<int>(device);
        at.type = type;
        if (lm == "emptydrive") {
            if (type == "hdd") {
                return attach_invalid("Empty drives are only valid for DVD and floppy drives", 700);
            }
        } else {
            std::string path = medium;
            if (lm == "additions") {
                if (type != "dvddrive" || c.conf.guest_additions.empty()) {
                    return error_block("Could not find the Guest Additions image",
                                       VBOX_E_FILE_ERROR, "VirtualBoxWrap", "IVirtualBox",
                                       "COMGETTER(DefaultAdditionsISO)(bstrIso.asOutParam())", 720,
                                       kFile);
                }
                path = c.conf.guest_additions;
            }
            const ErrorSite site{
                "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, "
                "AccessMode_ReadWrite, fForceNewUuidOnOpen, "
                "pMedium2Mount.asOutParam())",
                797, kFile};
            // A hard disk belongs to one machine, and once to it. With a new
            // identifier this is checked before the image is rewritten.
            auto in_use = [&](const Medium& md) -> int {
                // DVD and floppy images may be shared between machines and slots, so they skip
                // both checks.
                if (type != "hdd") return EXIT_OK;
                std::vector<MediumUser> users = medium_users(reg, md, m.uuid);
                if (!users.empty()) {
                    return error_block("Cannot attach medium '" + md.path + "' {" + md.uuid +
                                           "}: medium is already associated with the current "
                                           "state of machine uuid {" +
                                           users[0].uuid + "}!",
                                       VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                                       "AttachDevice(Bstr(pszCtl).raw(), port, device, "
                                       "DeviceType_HardDisk, pMedium2Mount)",
                                       930, kFile);
                }
                // The slot being replaced is left out, so attaching a disk again where it already
                // sits is not reported as a conflict with itself.
                for (size_t i = 0; i < m.attachments.size(); ++i) {
                    if (i != slot && m.attachments[i].medium == md.path) {
                        return error_block(
                            "Medium '" + md.path + "' is already attached to this virtual machine",
                            VBOX_E_OBJECT_IN_USE, "SessionMachine", "IMachine",
                            "AttachDevice(Bstr(pszCtl).raw(), port, device, "
                            "DeviceType_HardDisk, pMedium2Mount)",
                            930, kFile);
                    }
                }
                return EXIT_OK;
            };
            if (have_setuuid) {
                // An image not yet registered has no known identifier, so the probe carries an
                // empty one and is matched against this machine's slots by its absolute path.
                Medium* known = reg.find_medium(path);
                Medium probe{known ? known->uuid : "", absolute_path(path), kind_of_type(type)};
                if (int rc = in_use(probe)) return rc;
            }
            // Without --setuuid this stays empty and open_medium gets a null pointer instead,
            // which keeps "no change requested" distinct from a chosen or generated identifier.
            std::string fresh =
                have_setuuid ? (forced_uuid.empty() ? new_uuid() : forced_uuid) : std::string();
            Medium opened;
            if (int rc = open_medium(reg, path, kind_of_type(type), site, true,
                                     have_setuuid ? &fresh : nullptr, opened)) {
                return rc;
            }
            // Repeated with the path and identifier that opening produced, which may differ from
            // the text the user gave. Without --setuuid this is the only check.
            if (int rc = in_use(opened)) return rc;
            at.medium = opened.path;
            at.medium_uuid = opened.uuid;
            // The same image may sit in several drives of this machine. With --setuuid its
            // identifier may just have changed, so the other entries are brought into line before
            // saving.
            for (Attachment& other : m.attachments) {
                if (other.medium == opened.path) other.medium_uuid = opened.uuid;
            }
        }
        if (occupied) {
            m.attachments[slot] = at;
        } else {
            m.attachments.push_back(at);
        }
    }
    // The machine is written first, and the registry only if that succeeded. The registry is saved
    // as well because it was passed to open_medium along with the image.
    if (!m.save() || !reg.save()) {
        return error_block("Could not save the settings file '" + m.settings_file + "'",
                           VBOX_E_FILE_ERROR, "SessionMachine", "IMachine", "SaveSettings()", 1010,
                           kFile);
    }
    return EXIT_OK;
}

}  // namespace sim
