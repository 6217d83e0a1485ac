// Pieces shared by the stand-in's configuration sub-commands: reading
// options the way the real tool's option parser does ("--opt value" and
// "--opt=value"), value checks, finding a registered machine, and the media
// rules (registration on first use, identifiers, the users of a medium).
#ifndef DRENNIK_SIM_CMD_UTIL_H
#define DRENNIK_SIM_CMD_UTIL_H

#include <cctype>
#include <string>
#include <vector>

#include "commands.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "registry.h"

namespace sim {

// VBOX_E_OBJECT_IN_USE is not among output.h's codes but several commands
// report it (a medium with referrers, a name taken twice).
constexpr ResultCode VBOX_E_OBJECT_IN_USE{"VBOX_E_OBJECT_IN_USE", 0x80bb000c};

// Walks the arguments of a sub-command in order. An element that starts with
// "-" is an option; its value is either attached ("--memory=512") or the next
// element ("--memory 512").
class OptionReader {
  public:
    OptionReader(const Args& args, size_t first) : args_(args), i_(first) {}

    // The next element (option name without any "=value", or a positional
    // argument); false at the end.
    bool next(std::string& name) {
        has_attached_ = false;
        if (i_ >= args_.size()) return false;
        name = args_[i_++];
        if (name.size() > 2 && name[0] == '-' && name[1] == '-') {
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                attached_ = name.substr(eq + 1);
                has_attached_ = true;
                name.erase(eq);
            }
        }
        return true;
    }

    // The value of the option just read. False when there is none left.
    bool value(std::string& v) {
        if (has_attached_) {
            has_attached_ = false;
            v = attached_;
            return true;
        }
        if (i_ >= args_.size()) return false;
        v = args_[i_++];
        return true;
    }

    static bool is_option(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

  private:
    const Args& args_;
    size_t i_;
    std::string attached_;
    bool has_attached_ = false;
};

inline std::string lower(std::string s) {
    for (char& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// "on" or "off", in any case.
inline bool parse_on_off(const std::string& v, bool& on) {
    std::string l = lower(v);
    if (l != "on" && l != "off") return false;
    on = l == "on";
    return true;
}

// Decimal digits only, no sign, no overflow.
inline bool parse_uint(const std::string& v, unsigned long long& n) {
    if (v.empty() || v.size() > 18) return false;
    n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + static_cast<unsigned>(ch - '0');
    }
    return true;
}

// An identifier "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with or without
// braces; gives it in lower case without braces.
inline bool parse_uuid(const std::string& v, std::string& uuid) {
    std::string s = v;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    uuid = lower(s);
    return true;
}

// The syntax errors of the option parser.
inline int unknown_option(const std::string& usage, const std::string& opt) {
    return syntax_error(usage, OptionReader::is_option(opt) ? "Unknown option: " + opt
                                                            : "Invalid parameter '" + opt + "'");
}
inline int missing_value(const std::string& usage, const std::string& opt) {
    return syntax_error(usage, "Missing the argument for option '" + opt + "'");
}

// The registry could not be read (a file that is there but unreadable).
inline int registry_unreadable(const char* file, int line) {
    return error_block("Could not read the settings file '" + home_file("VirtualBox.xml") + "'",
                       NS_ERROR_FAILURE, "VirtualBoxWrap", "IVirtualBox",
                       "VirtualBox(CLSID_VirtualBox)", line, file);
}

// Reads the registry and the machine registered under this name or UUID.
// Returns EXIT_OK, or prints the not-found block (or a file error when the
// registry or the machine's settings file cannot be read) and returns the
// exit code; `file` and `line` name the real tool's source of the lookup.
inline int open_machine(Registry& reg, const std::string& name_or_uuid, Machine& m,
                        const char* file, int line) {
    if (!reg.load()) return registry_unreadable(file, line);
    MachineEntry* e = reg.find_machine(name_or_uuid);
    if (!e) return machine_not_found(name_or_uuid, file, line);
    if (!m.load(e->settings_file)) {
        return error_block(
            "Runtime error opening '" + e->settings_file + "' for reading: -102 (File not found.).",
            VBOX_E_FILE_ERROR, "MachineWrap", "IMachine",
            "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", line, file);
    }
    return EXIT_OK;
}

// For a command that needs the machine unlocked; the caller holds the
// RegistryLock. A session whose VM process has died is ended first (the
// machine becomes "aborted"), as the service notices such a death; true
// while a live VM process holds the session.
inline bool session_held(Machine& m) {
    if (reap_dead_session(m)) m.save();
    return m.locked();
}

// For a command that takes the write lock (modifyvm, storagectl, ...); the
// caller holds the RegistryLock. True while a live VM process holds the
// session, and in the moment after one gave it up while the service still
// unlocks it (the session-lock block is the answer in both cases).
inline bool write_lock_busy(Machine& m) {
    return session_held(m) || m.being_unlocked();
}

// The machine's state as the service names it in its messages.
inline std::string state_enum_name(const std::string& state) {
    if (state == "saved") return "Saved";
    if (state == "aborted-saved") return "AbortedSaved";
    if (state == "poweroff") return "PoweredOff";
    if (state == "aborted") return "Aborted";
    return state;
}

// A change of the hardware of a machine that has a saved state: the
// service refuses it, since the saved memory was made for the old hardware.
inline int not_mutable(const Machine& m, const std::string& context, int line, const char* file) {
    return error_block("The machine is not mutable (state is " + state_enum_name(m.state) + ")",
                       VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine", context, line, file);
}

// The folder that createvm uses without --basefolder, and that
// "list systemproperties" names.
std::string default_machine_folder();

// The states in which a VM process runs the machine ("list runningvms").
bool is_online_state(const std::string& state);

// The guest OS types the service knows (cmd_create.cpp): the canonical
// identifier for an identifier in any case, and its description for
// showvminfo. False for an unknown type.
bool find_os_type(const std::string& id, std::string& canonical, std::string& description);

// The storage buses of storagectl --add (cmd_storage.cpp).
struct BusInfo {
    const char* bus;                 // "ide", "sata", ...
    const char* default_controller;  // the controller type shown for it
    int min_ports, max_ports, default_ports;
    int devices_per_port;
};
const BusInfo* find_bus(const std::string& bus);
// The controller type as showvminfo names it ("IntelAhci", "PIIX4", ...).
std::string controller_type_name(const StorageController& ctl);

// Where an error is reported from: the real tool's call and source line.
struct ErrorSite {
    const char* context;
    int line;
    const char* file;
};

// --- Media (cmd_media.cpp) ---

// A disk image of the simulated guest: a text file whose first line is
// "#!sim-guest". Its second line "#uuid: <uuid>" holds its identifier.
bool is_sim_guest_image(const std::string& path);
// The identifier stored in a sim-guest image, "" when it has none.
std::string read_image_uuid(const std::string& path);
// Writes the "#uuid: " line (replacing it, or inserting it as the second
// line), atomically. False when the file cannot be rewritten.
bool write_image_uuid(const std::string& path, const std::string& uuid);

// A registry kind ("hdd", "dvd", "floppy") as the real tool names it in its
// messages ("hard disk", "DVD image", "floppy image").
std::string medium_kind_text(const std::string& kind);

// Opens a medium as the service does when a command names one: a registered
// medium by UUID or path, otherwise the file, which is registered then (with
// the identifier its image holds, or a new one). With `set_uuid` set the
// medium gets that identifier (storageattach --setuuid). Checks that the
// identifier stored in the image matches the registered one. `need_file`:
// a registered medium whose file is missing is an error too. An empty
// `kind` takes a registered medium of any kind and registers a new one as a
// hard disk. On failure the
// error block is printed and EXIT_RUNTIME_ERROR returned; on success `out`
// is a copy of the registry's entry (the caller saves the registry).
int open_medium(Registry& reg, const std::string& path_or_uuid, const std::string& kind,
                const ErrorSite& site, bool need_file, const std::string* set_uuid, Medium& out);

// The registered machines with an attachment of this medium (by path or
// identifier), as "name" and "uuid" pairs, in registry order.
struct MediumUser {
    std::string name;
    std::string uuid;
};
std::vector<MediumUser> medium_users(Registry& reg, const Medium& medium,
                                     const std::string& except_machine_uuid = "");

}  // namespace sim

#endif  // DRENNIK_SIM_CMD_UTIL_H
