// "createvm", "registervm" and "unregistervm": a machine's settings file and
// its entry in the registry, and the guest OS types the service knows.
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "commands.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "registry.h"
#include "simsup/clock.h"

using namespace simsup;

namespace sim {

namespace {

// One guest OS type: id is what --ostype is matched against and what the machine stores,
// description is the readable text returned beside it.
struct OsType {
    const char* id;
    const char* description;
};

// Searched from the top by find_os_type, which compares ids through lower(). Two ids that differ
// only in case would therefore make the later one unreachable. The spelling of id here is what
// ends up in Machine::ostype.
const OsType kOsTypes[] = {
    {"Other", "Other/Unknown"},
    {"Other_64", "Other/Unknown (64-bit)"},
    {"Windows31", "Windows 3.1"},
    {"Windows95", "Windows 95"},
    {"Windows98", "Windows 98"},
    {"WindowsMe", "Windows ME"},
    {"WindowsNT3x", "Windows NT 3.x"},
    {"WindowsNT4", "Windows NT 4"},
    {"Windows2000", "Windows 2000"},
    {"WindowsXP", "Windows XP (32-bit)"},
    {"WindowsXP_64", "Windows XP (64-bit)"},
    {"Windows2003", "Windows 2003 (32-bit)"},
    {"Windows2003_64", "Windows 2003 (64-bit)"},
    {"WindowsVista", "Windows Vista (32-bit)"},
    {"WindowsVista_64", "Windows Vista (64-bit)"},
    {"Windows2008", "Windows 2008 (32-bit)"},
    {"Windows2008_64", "Windows 2008 (64-bit)"},
    {"Windows7", "Windows 7 (32-bit)"},
    {"Windows7_64", "Windows 7 (64-bit)"},
    {"Windows8", "Windows 8 (32-bit)"},
    {"Windows8_64", "Windows 8 (64-bit)"},
    {"Windows81", "Windows 8.1 (32-bit)"},
    {"Windows81_64", "Windows 8.1 (64-bit)"},
    {"Windows2012_64", "Windows 2012 (64-bit)"},
    {"Windows10", "Windows 10 (32-bit)"},
    {"Windows10_64", "Windows 10 (64-bit)"},
    {"Windows2016_64", "Windows 2016 (64-bit)"},
    {"Windows2019_64", "Windows 2019 (64-bit)"},
    {"Windows11_64", "Windows 11 (64-bit)"},
    {"Windows2022_64", "Windows 2022 (64-bit)"},
    {"WindowsNT", "Other Windows (32-bit)"},
    {"WindowsNT_64", "Other Windows (64-bit)"},
    {"Linux22", "Linux 2.2"},
    {"Linux24", "Linux 2.4 (32-bit)"},
    {"Linux24_64", "Linux 2.4 (64-bit)"},
    {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
    {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
    {"ArchLinux", "Arch Linux (32-bit)"},
    {"ArchLinux_64", "Arch Linux (64-bit)"},
    {"Debian", "Debian (32-bit)"},
    {"Debian_64", "Debian (64-bit)"},
    {"Fedora", "Fedora (32-bit)"},
    {"Fedora_64", "Fedora (64-bit)"},
    {"Gentoo", "Gentoo (32-bit)"},
    {"Gentoo_64", "Gentoo (64-bit)"},
    {"Mandriva", "Mandriva (32-bit)"},
    {"Mandriva_64", "Mandriva (64-bit)"},
    {"Oracle", "Oracle Linux (32-bit)"},
    {"Oracle_64", "Oracle Linux (64-bit)"},
    {"RedHat", "Red Hat (32-bit)"},
    {"RedHat_64", "Red Hat (64-bit)"},
    {"OpenSUSE", "openSUSE (32-bit)"},
    {"OpenSUSE_64", "openSUSE (64-bit)"},
    {"Turbolinux", "Turbolinux (32-bit)"},
    {"Turbolinux_64", "Turbolinux (64-bit)"},
    {"Ubuntu", "Ubuntu (32-bit)"},
    {"Ubuntu_64", "Ubuntu (64-bit)"},
    {"Xandros", "Xandros (32-bit)"},
    {"Xandros_64", "Xandros (64-bit)"},
    {"Linux", "Other Linux (32-bit)"},
    {"Linux_64", "Other Linux (64-bit)"},
    {"Solaris", "Oracle Solaris 10 5/09 and earlier (32-bit)"},
    {"Solaris_64", "Oracle Solaris 10 5/09 and earlier (64-bit)"},
    {"OpenSolaris", "Oracle Solaris 10 10/09 and later (32-bit)"},
    {"OpenSolaris_64", "Oracle Solaris 10 10/09 and later (64-bit)"},
    {"Solaris11_64", "Oracle Solaris 11 (64-bit)"},
    {"FreeBSD", "FreeBSD (32-bit)"},
    {"FreeBSD_64", "FreeBSD (64-bit)"},
    {"OpenBSD", "OpenBSD (32-bit)"},
    {"OpenBSD_64", "OpenBSD (64-bit)"},
    {"NetBSD", "NetBSD (32-bit)"},
    {"NetBSD_64", "NetBSD (64-bit)"},
    {"OS2Warp3", "OS/2 Warp 3"},
    {"OS2Warp4", "OS/2 Warp 4"},
    {"OS2Warp45", "OS/2 Warp 4.5"},
    {"OS2eCS", "eComStation"},
    {"OS2", "Other OS/2"},
    {"MacOS", "Mac OS X (32-bit)"},
    {"MacOS_64", "Mac OS X (64-bit)"},
    {"DOS", "DOS"},
    {"Netware", "Netware"},
    {"L4", "L4"},
    {"QNX", "QNX"},
    {"JRockitVE", "JRockitVE"},
    {"VBoxBS_64", "VirtualBox Bootsector Test (64-bit)"},
};

// Passed to the error helpers together with the line numbers in the calls below.
const char kMisc[] = "VBoxManageMisc.cpp";

const char kCreateUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage createvm --name=name [--basefolder=basefolder] [--default]\n"
    "    [--groups=group-ID[,...]] [--ostype=ostype] [--register] [--uuid=uuid]\n";
const char kRegisterUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage registervm filename [--password file]\n";
const char kUnregisterUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage unregistervm <uuid|vmname> [--delete] [--delete-all]\n";

// The service keeps a machine's files under a name without path separators
// and characters that some hosts refuse.
std::string file_name_of(const std::string& name) {
    // Each listed character becomes one underscore, so "a/b" and "a:b" both give "a_b". In the
    // same base folder the second such machine is then refused by the settings file check in
    // cmd_createvm.
    std::string s = name;
    for (char& ch : s) {
        if (std::string("/\\:*?\"<>|").find(ch) != std::string::npos) ch = '_';
    }
    return s;
}

// Creates path with its missing parents, outermost first. For "/a/b/Logs" with only "/a" present
// it recurses to "/a/b", then to "/a", which exists, and makes "/a/b" and "/a/b/Logs" on the way
// back. An existing directory is success; an existing file of that name is a failure.
bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.rfind('/');
    // slash > 0 ends the recursion below the root: the prefix of "/a" would be empty, and an empty
    // path is refused.
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) {
        return false;
    }
    // EEXIST covers a directory that another process made between the stat and the mkdir.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Removes the files of a folder the service made (logs, snapshots) and the
// folder itself when that leaves it empty. Sub-folders are left alone.
void remove_folder_files(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // The names are gathered first and removed after closedir, so the directory does not change
    // while readdir walks it.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
        std::string p = dir + "/" + n;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link to a directory is unlinked and its
        // target stays untouched.
        if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(p.c_str());
    }
    // Fails when a sub-folder or an undeletable file remains; the result is ignored and the folder
    // simply stays.
    rmdir(dir.c_str());
}

}  // namespace

// Matches the id alone, not the description: "ubuntu_64" yields "Ubuntu_64" and "Ubuntu (64-bit)".
// On a miss both output strings keep their old values, which callers can use as defaults.
bool find_os_type(const std::string& id, std::string& canonical, std::string& description) {
    std::string l = lower(id);
    for (const OsType& t : kOsTypes) {
        if (lower(t.id) == l) {
            canonical = t.id;
            description = t.description;
            return true;
        }
    }
    return false;
}

// Checks the options first, then works under the registry lock: it refuses a taken settings file
// or UUID, makes the folders, writes the settings file and, with --register, adds the registry
// entry. Without --register the machine exists only as its files, and cmd_registervm can add it
// later.
int cmd_createvm(Context& c) {
    std::string name, basefolder, ostype = "Other", uuid;
    bool have_name = false, do_register = false;
    OptionReader r(c.args, 0);
    std::string a, v;
    while (r.next(a)) {
        if (a == "--register") {
            do_register = true;
            continue;
        }
        if (a == "--default") continue;
        // Unknown names are refused before a value is asked for, so a mistyped option is reported
        // as unknown and not as lacking its value.
        if (a != "--name" && a != "--basefolder" && a != "--ostype" && a != "--uuid" &&
            a != "--groups") {
            return unknown_option(kCreateUsage, a);
        }
        if (!r.value(v)) return missing_value(kCreateUsage, a);
        if (a == "--name") {
            name = v;
            have_name = true;
        } else if (a == "--basefolder") {
            basefolder = v;
        } else if (a == "--ostype") {
            ostype = v;
        } else if (a == "--uuid") {
            // uuid stays empty when the option is not given, which later means that a new one is
            // generated.
            if (!parse_uuid(v, uuid)) {
                return invalid_arg("Invalid UUID or machine name: " + v, "CreateMachine", 300,
                                   kMisc);
            }
        }
    }
    if (!have_name || name.empty()) {
        return syntax_error(kCreateUsage, "Parameter --name is required");
    }
    // An empty --ostype skips the lookup and keeps "Other". Any other value must be in the table
    // and is replaced by the table's spelling.
    std::string canonical = "Other", description;
    if (!ostype.empty() && !find_os_type(ostype, canonical, description)) {
        return error_block("Guest OS type '" + ostype + "' is invalid", E_INVALIDARG,
                           "VirtualBoxWrap", "IVirtualBox",
                           "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), "
                           "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), "
                           "createFlags.raw(), machine.asOutParam())",
                           343, kMisc);
    }

    // With base "/vms" and name "a:b" the settings file is "/vms/a_b/a_b.vbox", while the machine
    // itself keeps the name "a:b".
    std::string base = basefolder.empty() ? default_machine_folder() : absolute_path(basefolder);
    std::string folder = base + "/" + file_name_of(name);
    std::string settings = folder + "/" + file_name_of(name) + ".vbox";

    // Taken before load() and held until the return, so that another command using this lock
    // cannot change the registry between the checks and the save.
    RegistryLock lock;
    Registry reg;
    if (!reg.load()) return registry_unreadable(kMisc, 343);
    // This looks at the disk and not at the registry, so the file of a machine that was created
    // but not registered is not overwritten either.
    if (file_exists(settings)) {
        return error_block("Machine settings file '" + settings + "' already exists",
                           VBOX_E_FILE_ERROR, "MachineWrap", "IMachine",
                           "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), "
                           "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), "
                           "createFlags.raw(), machine.asOutParam())",
                           343, kMisc);
    }
    // Just a UUID given on the command line is looked up, and that happens even without
    // --register.
    if (!uuid.empty() && reg.find_machine(uuid)) {
        return error_block("A machine with UUID {" + uuid + "} already exists",
                           VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox",
                           "RegisterMachine(machine)", 355, kMisc);
    }
    // Asking for the Logs folder also creates the machine folder as its parent, which save() needs
    // for the settings file.
    if (!make_dirs(folder + "/Logs")) {
        return error_block("Could not create the directory '" + folder + "' (VERR_ACCESS_DENIED)",
                           VBOX_E_FILE_ERROR, "MachineWrap", "IMachine", "SaveSettings()", 350,
                           kMisc);
    }
    Machine m;
    m.uuid = uuid.empty() ? new_uuid() : uuid;
    m.name = name;
    m.settings_file = settings;
    m.ostype = canonical;
    m.state_change_time = dtime();
    if (!m.save()) {
        return error_block("Could not save the settings file '" + settings + "'", VBOX_E_FILE_ERROR,
                           "MachineWrap", "IMachine", "SaveSettings()", 350, kMisc);
    }
    if (do_register) {
        // The settings file is already written at this point, so a failed m.save() cannot leave an
        // entry without its file.
        reg.machines.push_back({m.uuid, m.name, m.settings_file});
        if (!reg.save()) return registry_unreadable(kMisc, 355);
    }
    std::printf("Virtual machine '%s' is created%s.\nUUID: %s\nSettings file: '%s'\n", name.c_str(),
                do_register ? " and registered" : "", m.uuid.c_str(), settings.c_str());
    return EXIT_OK;
}

// Adds an existing settings file to the registry together with the media its attachments name. The
// refusals for a bad file, a known machine UUID or a clashing medium all come before the first
// change, so a refused call leaves the registry as it was.
int cmd_registervm(Context& c) {
    std::string file;
    OptionReader r(c.args, 0);
    std::string a;
    while (r.next(a)) {
        // One positional argument is allowed; a second one is reported the same way as an unknown
        // option.
        if (OptionReader::is_option(a) || !file.empty()) return unknown_option(kRegisterUsage, a);
        file = a;
    }
    if (file.empty()) return syntax_error(kRegisterUsage, "Incorrect number of parameters");
    std::string path = absolute_path(file);
    const char* context = "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";

    RegistryLock lock;
    Registry reg;
    if (!reg.load()) return registry_unreadable(kMisc, 118);
    Machine m;
    // A missing file and one that does not load end in the same error.
    if (!file_exists(path) || !m.load(path)) {
        return error_block(
            "Runtime error opening '" + path + "' for reading: -102 (File not found.).",
            VBOX_E_FILE_ERROR, "MachineWrap", "IMachine", context, 118, kMisc);
    }
    if (reg.find_machine(m.uuid)) {
        return error_block("Trying to open a VM config '" + path +
                               "' which has the same UUID as an existing virtual machine",
                           VBOX_E_OBJECT_IN_USE, "VirtualBoxWrap", "IVirtualBox", context, 118,
                           kMisc);
    }
    // The media of the machine come with it, as its own media registry does
    // in the real product.
    std::vector<Medium> add;
    // Collects the media that the registry lacks, skipping empty drives and paths it already has.
    // They go into add and not straight into reg.media, so that a clash on a later attachment
    // leaves the loaded lists unchanged.
    for (const Attachment& at : m.attachments) {
        if (at.medium.empty()) continue;
        Medium* known = reg.find_medium(at.medium);
        if (known) continue;
        // A medium without a stored UUID gets a new one. A type other than "hdd" or "dvddrive" is
        // recorded as a floppy.
        Medium md{at.medium_uuid.empty() ? new_uuid() : at.medium_uuid, at.medium,
                  at.type == "hdd"        ? "hdd"
                  : at.type == "dvddrive" ? "dvd"
                                          : "floppy"};
        // The path is new here, but its UUID may still belong to another file, as with a copied
        // disk image. Two entries with one UUID would make lookups by UUID ambiguous.
        Medium* same_id = reg.find_medium(md.uuid);
        if (same_id) {
            return error_block("Cannot register the " + medium_kind_text(md.kind) + " '" + md.path +
                                   "' {" + md.uuid + "} because a " +
                                   medium_kind_text(same_id->kind) + " '" + same_id->path +
                                   "' with UUID {" + md.uuid + "} already exists",
                               E_INVALIDARG, "VirtualBoxWrap", "IVirtualBox",
                               "RegisterMachine(machine)", 124, kMisc);
        }
        add.push_back(md);
    }
    // Runs after the last refusal, so a rejected registration does not rewrite the settings file.
    if (reap_dead_session(m)) m.save();
    for (const Medium& md : add)
        reg.media.push_back(md);
    // The machine and its media are stored by the same save.
    reg.machines.push_back({m.uuid, m.name, m.settings_file});
    if (!reg.save()) return registry_unreadable(kMisc, 124);
    return EXIT_OK;
}

// Takes a machine out of the registry and, with --delete, removes its files as well. The lock
// check precedes both, so a refused machine loses nothing. Files go first and the registry is
// saved last.
int cmd_unregistervm(Context& c) {
    std::string vm;
    bool del = false;
    OptionReader r(c.args, 0);
    std::string a;
    while (r.next(a)) {
        // Both options set the same flag, so they act alike here.
        if (a == "--delete" || a == "--delete-all") {
            del = true;
        } else if (!OptionReader::is_option(a) && vm.empty()) {
            vm = a;
        } else {
            return unknown_option(kUnregisterUsage, a);
        }
    }
    if (vm.empty()) return syntax_error(kUnregisterUsage, "VM name required");

    RegistryLock lock;
    Registry reg;
    Machine m;
    if (int rc = open_machine(reg, vm, m, kMisc, 199)) return rc;
    // The tool asks the machine to unregister itself without locking it
    // first, so the refusal is the machine's own and not the lock block.
    if (write_lock_busy(m)) {
        return error_block("Cannot unregister the machine '" + m.name + "' while it is locked",
                           VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                           "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                           "ComSafeArrayAsOutParam(aMedia))",
                           172, kMisc);
    }

    if (del) {
        // Every hard disk the machine holds goes with it, attached in its
        // current state or in any of its snapshots; DVD and floppy images
        // are only detached and stay registered.
        std::vector<std::string> hdds;
        for (const Attachment& at : m.attachments)
            if (at.type == "hdd" && !at.medium.empty()) hdds.push_back(at.medium);
        // Snapshots can name disks that are no longer attached, so their lists are added to the
        // current attachments.
        for (const Snapshot& s : m.snapshots)
            hdds.insert(hdds.end(), s.hdds.begin(), s.hdds.end());
        // A disk may be listed twice, for example when it is attached now and also held by a
        // snapshot. The search covers the entries before i: for A, B, A it finds A at position 0
        // when i is 2 and skips the repeat.
        for (size_t i = 0; i < hdds.size(); ++i) {
            const std::string path = hdds[i];
            if (std::find(hdds.begin(), hdds.begin() + static_cast<long>(i), path) !=
                hdds.begin() + static_cast<long>(i))
                continue;
            // md is null for a disk the registry does not list; its file is still unlinked, but
            // there is no entry to remove. A listed disk for which medium_users reports a user
            // keeps both file and entry.
            Medium* md = reg.find_medium(path);
            if (md && !medium_users(reg, *md, m.uuid).empty()) continue;
            unlink(path.c_str());
            if (md) reg.remove_medium(md->uuid);
        }
        // The results of these removals are ignored, so a file that does not exist does not stop
        // the command.
        unlink(m.settings_file.c_str());
        unlink((m.settings_file + "-prev").c_str());
        unlink(Runtime::path(m).c_str());
        // Logs and Snapshots are cleared before the machine folder, because rmdir takes only an
        // empty directory. Anything else left in the folder, such as a file the user put there,
        // keeps it in place.
        remove_folder_files(m.log_folder());
        remove_folder_files(m.folder() + "/Snapshots");
        rmdir(m.folder().c_str());
    }
    // Uses the UUID of the opened machine, since the argument may have been a name.
    reg.remove_machine(m.uuid);
    if (!reg.save()) return registry_unreadable(kMisc, 199);
    // Shown only after the save succeeded, and just for a deletion; a plain unregister prints no
    // progress.
    if (del) progress();
    return EXIT_OK;
}

}  // namespace sim
