// "modifyvm": changes the settings of a machine that no VM process runs.
// Every option is checked as the service checks it; on the first bad one
// nothing is saved, as the real tool only saves the settings when all of
// them were taken.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "commands.h"
#include "home.h"
#include "machine.h"
#include "nat_rule.h"
#include "output.h"
#include "registry.h"
#include "version_traits.h"

namespace sim {
namespace {

// Applies a list of options to one machine's settings, working on a local Machine that reaches
// disk only through the final save. cmd_modifyvm finds the machine, then takes the options from
// left to right: each must be spelled as the configured version knows it, be in the list of known
// options, and be allowed if the machine has a saved state. Only then does apply read the value,
// check it and write it into the Machine. The OptionReader is shared down to nat_rule and
// port_setting because some options take a second argument. The lookups work on the canonical
// spelling, while messages about a value mostly quote the option as typed.
const char kFile[] = "VBoxManageModifyVM.cpp";
const int kFindLine = 547;
const int kSetterLine = 1042;

// The text is not the full list of what is taken: older spellings such as --natpf1 and CPU
// switches such as --pae are handled below without appearing here.
const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage modifyvm <uuid|vmname> [--description=description] [--ostype=OS-type]\n"
    "    [--memory=size-in-MB] [--vram=size-in-MB] [--cpus=CPU-count]\n"
    "    [--cpu-execution-cap=percentage] [--acpi=on|off] [--ioapic=on|off]\n"
    "    [--hwvirtex=on|off] [--boot1=none|floppy|dvd|disk|net] ... [--boot4=...]\n"
    "    [--nic1=none|null|nat|bridged|intnet|hostonly|generic|natnetwork]\n"
    "    [--cable-connected1=on|off] [--nat-dns-proxy1=on|off]\n"
    "    [--bridge-adapter1=none|device-name] [--nic-speed1=kbps]\n"
    "    [--nic-bandwidth-group1=none|name]\n"
    "    [--nat-pf1=[rule-name],tcp|udp,[host-IP],hostport,[guest-IP],guestport]\n"
    "    [--nat-pf1=delete=rule-name] [--uart1=off|IO-base IRQ] [--uart2=...]\n"
    "    [--lpt1=off|IO-base IRQ] [--lpt2=...] [--audio-enabled=on|off]\n"
    "    [--audio-driver=none|default|null|oss|alsa|pulse] [--usb-ohci=on|off]\n"
    "    [--clipboard-mode=disabled|hosttoguest|guesttohost|bidirectional]\n"
    "    [--drag-and-drop=disabled|hosttoguest|guesttohost|bidirectional]\n"
    "    [--vrde=on|off] [--vrde-extpack=default|name] [--vrde-port=default|ports]\n"
    "    [--vrde-address=host-IP-address] [--vrde-auth-type=null|external|guest]\n"
    "    [--vrde-auth-library=default|name]\n";

// The comparison is exact, so callers pass a value already through lower() and keep their lists in
// lower case.
bool one_of(const std::string& v, std::initializer_list<const char*> values) {
    for (const char* x : values) {
        if (v == x) return true;
    }
    return false;
}

// The 7.0 and 7.1 spellings and the older ones they replaced name the same
// setting; which spellings a release knows is version_traits' concern.
std::string canonical_option(const std::string& opt) {
    // The table is searched once and the result is not looked up again, so the right-hand side
    // must be the final name. That is why --x86-long-mode maps straight to --longmode and not to
    // --long-mode.
    static const std::pair<const char*, const char*> kAliases[] = {
        {"--nat-pf1", "--natpf1"},
        {"--nat-dns-proxy1", "--natdnsproxy1"},
        {"--cable-connected1", "--cableconnected1"},
        {"--bridge-adapter1", "--bridgeadapter1"},
        {"--nic-speed1", "--nicspeed1"},
        {"--nic-bandwidth-group1", "--nicbandwidthgroup1"},
        {"--vrde-extpack", "--vrdeextpack"},
        {"--vrde-auth-library", "--vrdeauthlibrary"},
        {"--vrde-auth-type", "--vrdeauthtype"},
        {"--vrde-port", "--vrdeport"},
        {"--vrde-address", "--vrdeaddress"},
        {"--usb-ohci", "--usb"},
        {"--clipboard-mode", "--clipboard"},
        {"--drag-and-drop", "--draganddrop"},
        {"--cpu-execution-cap", "--cpuexecutioncap"},
        {"--os-type", "--ostype"},
        {"--long-mode", "--longmode"},
        {"--nested-paging", "--nestedpaging"},
        {"--large-pages", "--largepages"},
        {"--vtx-vpid", "--vtxvpid"},
        {"--vtx-ux", "--vtxux"},
        {"--x86-hwvirtex", "--hwvirtex"},
        {"--x86-pae", "--pae"},
        {"--x86-long-mode", "--longmode"},
        {"--x86-nested-paging", "--nestedpaging"},
        {"--x86-large-pages", "--largepages"},
        {"--x86-vtx-vpid", "--vtxvpid"},
        {"--x86-vtx-ux", "--vtxux"},
        {"--x86-hpet", "--hpet"},
        {"--x86-apic", "--apic"},
        {"--x86-x2apic", "--x2apic"},
    };
    for (const auto& a : kAliases) {
        if (opt == a.first) return a.second;
    }
    // An older spelling comes back unchanged, and so does a word that is no option at all. A
    // result from here therefore does not prove the option exists; known_option decides that.
    return opt;
}

// A failed setter: the E_INVALIDARG block of the service.
int bad_value(const std::string& message, const std::string& property) {
    // The property is only text for the Context line: "CPUCount" becomes
    // sessionMachine->COMSETTER(CPUCount)(ValueUnion.psz).
    return invalid_arg(message, "sessionMachine->COMSETTER(" + property + ")(ValueUnion.psz)", 1042,
                       kFile);
}

// Callers pass the option as the user typed it, not its canonical form, so the message matches the
// command line.
int bad_argument(const std::string& opt, const std::string& value, const std::string& property) {
    return bad_value("Invalid " + opt + " argument '" + value + "'", property);
}

int nat_error(const std::string& message, const std::string& call) {
    return error_block(message, E_INVALIDARG, "NATEngineWrap", "INATEngine", call, 1917, kFile);
}

// "--natpf1 [name],tcp|udp,[hostip],hostport,[guestip],guestport" and
// "--natpf1 delete name".
int nat_rule(OptionReader& r, const std::string& value, Machine& m) {
    // The word "delete" has already been read as the option's value, so the rule name is the next
    // argument and must be taken from the same reader. Left unread, it would be met by the option
    // loop in cmd_modifyvm.
    if (value == "delete") {
        std::string name;
        if (!r.value(name)) return missing_value(kUsage, "--natpf1 delete");
        for (size_t i = 0; i < m.natpf1.size(); ++i) {
            if (m.natpf1[i].name == name) {
                // Erasing shifts the later rules down, which would upset the index, but the
                // function returns at once. Only the first rule of that name goes.
                m.natpf1.erase(m.natpf1.begin() + static_cast<long>(i));
                return EXIT_OK;
            }
        }
        return nat_error("A NAT rule of this name does not exist", kNatRemoveCall);
    }
    NatRule rule;
    std::string error;
    if (!parse_nat_rule(value, rule, error)) return nat_error(error, kNatAddCall);
    // The check runs against the list as it stands now, including rules added or deleted earlier
    // on the same command line. Deleting a rule first and then adding its replacement thus works
    // in one call, while the reverse order compares the new rule with the old one.
    error = nat_rule_conflict(m.natpf1, rule);
    if (!error.empty()) return nat_error(error, kNatAddCall);
    m.natpf1.push_back(rule);
    return EXIT_OK;
}

// "none" leaves the group; any other value must name a network group of
// the machine.
int nic_bandwidth_group(const std::string& value, Machine& m) {
    // "none" is matched in any case, but group names below are compared exactly. A group that is
    // itself called "none" cannot be chosen, since this test comes first.
    if (lower(value) == "none") {
        m.nicbandwidthgroup1.clear();
        return EXIT_OK;
    }
    for (const BandwidthGroup& g : m.bandwidth_groups) {
        if (g.name != value) continue;
        // The name alone picks the group, and its type is tested afterwards. A group of the right
        // name but another type therefore gets its own message instead of "does not exist".
        if (g.type != "network") {
            return error_block("The bandwidth group '" + value + "' is not of type network",
                               E_INVALIDARG, "NetworkAdapterWrap", "INetworkAdapter",
                               "nic->COMSETTER(BandwidthGroup)(bwGroup)", 1786, kFile);
        }
        m.nicbandwidthgroup1 = value;
        return EXIT_OK;
    }
    return error_block("The bandwidth group '" + value + "' does not exist",
                       VBOX_E_OBJECT_NOT_FOUND, "BandwidthControlWrap", "IBandwidthControl",
                       "bwCtrl->GetBandwidthGroup(Bstr(ValueUnion.psz).raw(), "
                       "bwGroup.asOutParam())",
                       1781, kFile);
}

// "off", or an I/O base and an IRQ as two arguments (serial and parallel
// ports).
int port_setting(OptionReader& r, const std::string& opt, const std::string& value,
                 std::string& setting, const char* property) {
    // "off" stands alone, so this must be decided before the IRQ is read; otherwise the following
    // option would be swallowed as an IRQ.
    if (lower(value) == "off") {
        setting = "off";
        return EXIT_OK;
    }
    std::string irq;
    if (!r.value(irq)) return missing_value(kUsage, opt);
    char* end = nullptr;
    // Base 0 lets the prefix choose the notation: 0x3f8 and 1016 give the same port, and a leading
    // 0 means octal.
    unsigned long base = std::strtoul(value.c_str(), &end, 0);
    unsigned long long n = 0;
    // An empty value needs its own test, because strtoul then leaves end on the terminator and the
    // trailing-text test would pass. The order matters for the IRQ too: n is compared with 255
    // only after parse_uint has filled it.
    if (value.empty() || *end != '\0' || base > 0xffff || !parse_uint(irq, n) || n > 255) {
        return bad_argument(opt, value + " " + irq, property);
    }
    char buf[32];
    // Base and IRQ are stored as one string with at least four hex digits: "0x3f8" and "4" become
    // "0x03f8,4". The longest result, "0xffff,255", fits the buffer easily. The setting is written
    // only here, so a refused value leaves the old one in place.
    std::snprintf(buf, sizeof(buf), "0x%04lx,%llu", base, n);
    setting = buf;
    return EXIT_OK;
}

bool valid_port_list(const std::string& v) {
    if (v.empty()) return false;
    std::string num;
    // The loop runs one step past the last character so that the final number is checked like the
    // others. For "5000,5010-5012" the numbers 5000, 5010 and 5012 are tested at the comma, the
    // dash and the end. The end test must come first in the condition, before v[i] is looked at.
    for (size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || v[i] == ',' || v[i] == '-') {
            unsigned long long n = 0;
            if (!parse_uint(num, n) || n > 65535) return false;
            num.clear();
        } else {
            num += v[i];
        }
    }
    return true;
}

// One option with its value applied to `m`; EXIT_OK or the error printed.
int apply(OptionReader& r, const std::string& given, Machine& m) {
    std::string opt = canonical_option(given);
    std::string v;
    // The value is read before the option is looked at, so every option here takes at least one
    // argument, on|off switches included.
    if (!r.value(v)) return missing_value(kUsage, given);
    bool on = false;
    unsigned long long n = 0;

    // on|off settings
    struct Flag {
        const char* opt;
        // A pointer to member lets one loop serve all the switches; a new on|off setting needs a
        // row here and an entry in known_option.
        bool Machine::*field;
        const char* property;
    };
    static const Flag kFlags[] = {
        {"--acpi", &Machine::acpi, "ACPIEnabled"},
        {"--ioapic", &Machine::ioapic, "IOAPICEnabled"},
        {"--cableconnected1", &Machine::cableconnected1, "CableConnected"},
        {"--natdnsproxy1", &Machine::natdnsproxy1, "DNSProxy"},
        {"--usb", &Machine::usb, "USBControllerEnabled"},
        {"--hwvirtex", &Machine::hwvirtex, "HWVirtExProperty(HWVirtExPropertyType_Enabled)"},
        {"--vrde", &Machine::vrde, "Enabled"},
    };
    for (const Flag& f : kFlags) {
        // The whole name must match, so --vrde does not catch --vrdeport and its relatives, which
        // are handled further down.
        if (opt != f.opt) continue;
        if (!parse_on_off(v, on)) return bad_argument(given, v, f.property);
        m.*(f.field) = on;
        return EXIT_OK;
    }

    // CPU features the stand-in checks but keeps no setting for: showvminfo
    // goes on showing their defaults.
    static const char* const kCheckedOnly[] = {
        "--pae", "--longmode", "--nestedpaging", "--largepages", "--vtxvpid",
        "--vtxux", "--hpet", "--apic", "--x2apic",
    };
    for (const char* f : kCheckedOnly) {
        if (opt != f) continue;
        // The value is still checked, so a wrong word fails the command even though a right one
        // changes nothing in the Machine.
        if (!parse_on_off(v, on)) return bad_argument(given, v, "CPUProperty");
        return EXIT_OK;
    }

    if (opt == "--description") {
        m.description = v;
    } else if (opt == "--ostype") {
        std::string canonical, description;
        if (!find_os_type(v, canonical, description)) {
            return bad_value("'" + v + "' is not a valid Guest OS type", "OSTypeId");
        }
        m.ostype = canonical;
    } else if (opt == "--memory") {
        if (!parse_uint(v, n))
            return syntax_error(kUsage, "Invalid value '" + v + "' for " + given);
        // Text that is no number was turned away above as a usage error; a number out of range is
        // reported as the service's refusal. The upper bound also keeps the cast to int below from
        // losing anything.
        if (n < 4 || n > 2097152) {
            return bad_value("Invalid RAM size: " + v + " (must be in range [4, 2097152] MB)",
                             "MemorySize");
        }
        m.memory = static_cast<int>(n);
    } else if (opt == "--vram") {
        if (!parse_uint(v, n))
            return syntax_error(kUsage, "Invalid value '" + v + "' for " + given);
        if (n > 256) {
            return bad_value("Invalid VRAM size: " + v + " MB (must be in range [0, 256] MB)",
                             "VRAMSize");
        }
        m.vram = static_cast<int>(n);
    } else if (opt == "--cpus") {
        if (!parse_uint(v, n))
            return syntax_error(kUsage, "Invalid value '" + v + "' for " + given);
        if (n < 1 || n > 64) {
            return bad_value("Invalid virtual CPU count: " + v + " (must be in range [1, 64])",
                             "CPUCount");
        }
        m.cpus = static_cast<int>(n);
    } else if (opt == "--cpuexecutioncap") {
        if (!parse_uint(v, n))
            return syntax_error(kUsage, "Invalid value '" + v + "' for " + given);
        if (n < 1 || n > 100) {
            return bad_value(
                "Invalid CPU execution cap value: " + v + " (must be in range [1, 100])",
                "CPUExecutionCap");
        }
        // The range is inclusive at both ends: 1 and 100 are taken, 0 and 101 are refused.
        m.cpuexecutioncap = static_cast<int>(n);
    } else if (opt.size() == 7 && opt.compare(0, 6, "--boot") == 0 && opt[6] >= '1' &&
               opt[6] <= '4') {
        std::string l = lower(v);
        if (!one_of(l, {"none", "floppy", "dvd", "disk", "net"})) {
            return bad_value("Invalid boot device '" + v + "'", "BootOrder");
        }
        // The length test in the condition guarantees that opt[6] is the digit, and its range
        // keeps the index within 0 to 3: --boot3 sets m.boot[2].
        m.boot[opt[6] - '1'] = l;
    } else if (opt == "--nic1") {
        std::string l = lower(v);
        if (!one_of(l, {"none", "null", "nat", "bridged", "intnet", "hostonly", "hostonlynet",
                        "generic", "natnetwork", "cloud"})) {
            return bad_argument(given, v, "AttachmentType");
        }
        m.nic1 = l;
    } else if (opt == "--bridgeadapter1") {
        // "none" is stored as an empty string. Another name keeps its case and is not compared
        // with the host's adapters here.
        m.bridgeadapter1 = lower(v) == "none" ? "" : v;
    } else if (opt == "--nicspeed1") {
        if (!parse_uint(v, n))
            return syntax_error(kUsage, "Invalid value '" + v + "' for " + given);
        if (n > 4294967295ULL) return bad_argument(given, v, "LineSpeed");
        m.nicspeed1 = static_cast<int>(n);
    } else if (opt == "--nicbandwidthgroup1") {
        return nic_bandwidth_group(v, m);
    } else if (opt == "--natpf1") {
        return nat_rule(r, v, m);
    } else if (opt == "--uart1" || opt == "--uart2") {
        // The chosen field is passed by reference, so port_setting can serve both serial ports
        // and, below, both parallel ones.
        return port_setting(r, given, v, opt == "--uart1" ? m.uart1 : m.uart2, "IOBase");
    } else if (opt == "--lpt1" || opt == "--lpt2") {
        return port_setting(r, given, v, opt == "--lpt1" ? m.lpt1 : m.lpt2, "IOBase");
    } else if (opt == "--audio" || opt == "--audio-driver") {
        std::string l = lower(v);
        if (!one_of(l, {"none", "default", "null", "dsound", "was", "oss", "alsa", "pulse",
                        "coreaudio"})) {
            return bad_argument(given, v, "AudioDriver");
        }
        // Driver and on/off state share this one field, with "none" meaning off. When
        // --audio-driver and --audio-enabled are given together, their order therefore counts.
        m.audio = l;
    } else if (opt == "--audio-enabled") {
        if (!parse_on_off(v, on)) return bad_argument(given, v, "Enabled");
        if (!on) m.audio = "none";
        // Switching on keeps a driver that is already set and falls back to "default" only from
        // "none". Since switching off overwrites the name, "pulse" turned off and on again ends up
        // as "default".
        if (on && m.audio == "none") m.audio = "default";
    } else if (opt == "--clipboard" || opt == "--draganddrop") {
        std::string l = lower(v);
        if (!one_of(l, {"disabled", "hosttoguest", "guesttohost", "bidirectional"})) {
            return bad_argument(given, v, opt == "--clipboard" ? "ClipboardMode" : "DnDMode");
        }
        (opt == "--clipboard" ? m.clipboard : m.draganddrop) = l;
    } else if (opt == "--vrdeextpack") {
        m.vrdeextpack = v;
    } else if (opt == "--vrdeauthlibrary") {
        m.vrdeauthlibrary = v;
    } else if (opt == "--vrdeauthtype") {
        std::string l = lower(v);
        if (!one_of(l, {"null", "external", "guest"})) return bad_argument(given, v, "AuthType");
        m.vrdeauthtype = l;
    } else if (opt == "--vrdeport") {
        // The word "default" is replaced before the check, so the stored setting is a port list in
        // either case and never the word itself.
        std::string ports = lower(v) == "default" ? "3389" : v;
        if (!valid_port_list(ports)) return bad_argument(given, v, "VRDEProperty(TCP/Ports)");
        m.vrdeport = ports;
    } else if (opt == "--vrdeaddress") {
        m.vrdeaddress = v;
    }
    // An option that no branch took would also end here as a success. known_option must therefore
    // reject it before apply is called.
    return EXIT_OK;
}

// This list must stay in step with the branches of apply: a name missing here is refused although
// apply could handle it, and a name only listed here would be accepted without effect. Entries are
// canonical spellings, as the lookup converts first.
bool known_option(const std::string& given) {
    static const char* const kKnown[] = {
        "--acpi",
        "--ioapic",
        "--cableconnected1",
        "--natdnsproxy1",
        "--usb",
        "--hwvirtex",
        "--vrde",
        "--description",
        "--ostype",
        "--memory",
        "--vram",
        "--cpus",
        "--cpuexecutioncap",
        "--boot1",
        "--boot2",
        "--boot3",
        "--boot4",
        "--nic1",
        "--bridgeadapter1",
        "--nicspeed1",
        "--nicbandwidthgroup1",
        "--natpf1",
        "--uart1",
        "--uart2",
        "--lpt1",
        "--lpt2",
        "--audio",
        "--audio-driver",
        "--audio-enabled",
        "--clipboard",
        "--draganddrop",
        "--vrdeextpack",
        "--vrdeauthlibrary",
        "--vrdeauthtype",
        "--vrdeport",
        "--vrdeaddress",
        "--pae",
        "--longmode",
        "--nestedpaging",
        "--largepages",
        "--vtxvpid",
        "--vtxux",
        "--hpet",
        "--apic",
        "--x2apic",
    };
    std::string opt = canonical_option(given);
    for (const char* k : kKnown) {
        if (opt == k) return true;
    }
    return false;
}

// What a machine with a saved state still accepts: settings that a running
// machine can change too (its execution cap, the cable, NAT rules, the
// remote display, clipboard and drag and drop), and its description. All
// else is the hardware the saved memory was made for (memory, CPUs, chipset
// and firmware, boot order, the adapter's type, attachment and speed,
// ports, audio, USB) and is refused until the state is discarded.
bool accepted_while_saved(const std::string& given) {
    // Entries must be canonical spellings too; --clipboard covers --clipboard-mode. An option left
    // out is refused while a state is saved, so a new one is locked by default.
    static const char* const kAccepted[] = {
        "--description", "--cpuexecutioncap", "--cableconnected1", "--natpf1",
        "--vrde",        "--vrdeextpack",     "--vrdeauthlibrary", "--vrdeauthtype",
        "--vrdeport",    "--vrdeaddress",     "--clipboard",       "--draganddrop",
    };
    std::string opt = canonical_option(given);
    for (const char* k : kAccepted) {
        if (opt == k) return true;
    }
    return false;
}

// The setter the service refuses an option with, for the Context line.
std::string setter_of(const std::string& given) {
    static const std::pair<const char*, const char*> kSetters[] = {
        {"--memory", "MemorySize"},
        {"--cpus", "CPUCount"},
        {"--vram", "VRAMSize"},
        {"--ostype", "OSTypeId"},
        {"--acpi", "ACPIEnabled"},
        {"--ioapic", "IOAPICEnabled"},
        {"--hwvirtex", "HWVirtExProperty"},
        {"--nic1", "AttachmentType"},
        {"--bridgeadapter1", "BridgedInterface"},
        {"--nicspeed1", "LineSpeed"},
        {"--natdnsproxy1", "DNSProxy"},
        {"--usb", "USBControllerEnabled"},
    };
    std::string opt = canonical_option(given);
    for (const auto& s : kSetters) {
        if (opt == s.first) return s.second;
    }
    // These families are matched by prefix, so one test covers --boot1 to --boot4, and --audio
    // also covers --audio-driver and --audio-enabled.
    if (opt.compare(0, 6, "--boot") == 0) return "BootOrder";
    if (opt.compare(0, 6, "--uart") == 0 || opt.compare(0, 5, "--lpt") == 0) return "IOBase";
    if (opt.compare(0, 7, "--audio") == 0) return "AudioDriver";
    // Reached by refused options without an entry above, for example --pae or
    // --nicbandwidthgroup1.
    return "Property";
}

}  // namespace

int cmd_modifyvm(Context& c) {
    // The machine has to come first. An option in its place is a usage error rather than a machine
    // name to look up.
    if (c.args.empty() || OptionReader::is_option(c.args[0])) {
        return syntax_error(kUsage, "VM name or UUID required");
    }
    // Taken before the registry is opened and held until the function returns, so finding the
    // machine, changing it and saving it fall under one lock. Being declared first, it is also
    // destroyed after reg and m.
    RegistryLock lock;
    Registry reg;
    Machine m;
    // A result other than zero means failure and is passed on as the exit code; m may be used only
    // after this returns zero.
    if (int rc = open_machine(reg, c.args[0], m, kFile, kFindLine)) return rc;
    if (write_lock_busy(m)) return session_locked(m.name, kFile, 565);

    VersionNumber version = parse_version_number(c.conf.version);
    // Reading starts at index 1, behind the machine's name.
    OptionReader r(c.args, 1);
    std::string opt;
    while (r.next(opt)) {
        // The version check needs the spelling as typed, because a release may know one spelling
        // of a setting and not the other. known_option then looks at the setting itself.
        if (!modifyvm_spelling_exists(version, opt) || !known_option(opt)) {
            return unknown_option(kUsage, opt);
        }
        // This comes before apply reads the value, so a locked option is refused as such even if
        // its value is missing or wrong.
        if (m.saved() && !accepted_while_saved(opt)) {
            return not_mutable(m,
                               "sessionMachine->COMSETTER(" + setter_of(opt) + ")(ValueUnion.u32)",
                               kSetterLine, kFile);
        }
        // Changes go into the local m at once, and later options see them. Returning here skips
        // the save below, which drops what earlier options had set.
        if (int rc = apply(r, opt, m)) return rc;
    }
    // The single point where changes are written. It is also reached when no options were given,
    // and the command then succeeds if the save does.
    if (!m.save()) {
        return error_block("Could not save the settings file '" + m.settings_file + "'",
                           VBOX_E_FILE_ERROR, "SessionMachine", "IMachine",
                           "sessionMachine->SaveSettings()", 3620, kFile);
    }
    return EXIT_OK;
}

}  // namespace sim
