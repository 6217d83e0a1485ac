// "list": the host the stand-in pretends to be (sim.conf), the extension
// pack, the system properties, the bridgeable interfaces and the machines.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "commands.h"
#include "machine.h"
#include "output.h"
#include "registry.h"
#include "simsup/clock.h"
#include "version_traits.h"

using namespace simsup;

namespace sim {

// Prints host, extension pack, system property, interface and machine listings as label and value
// text. The command handler picks one subcommand from the arguments and hands the simulated
// configuration to the matching function, which collects its text and writes it to stdout. Host
// facts come from /proc, sysconf, sysinfo and uname, while machines come from the registry and
// their settings files. The version in the configuration decides which extension pack lines and
// wording appear. The default machine folder lies under HOME, or under /root when HOME is unset or
// empty.
std::string default_machine_folder() {
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/root") + "/VirtualBox VMs";
}

// The comparison is exact and case-sensitive, so the caller must pass the lower-case spelling used
// in this table. A state that is not in the table counts as offline, which means a new online
// state has to be added here or "list runningvms" will leave its machines out.
bool is_online_state(const std::string& s) {
    static const char* const kOnline[] = {
        "running",
        "paused",
        "gurumeditation",
        "teleporting",
        "livesnapshotting",
        "starting",
        "stopping",
        "saving",
        "restoring",
        "teleportingpausedvm",
        "teleportingin",
        "onlinesnapshotting",
        "deletingsnapshotlive",
        "deletingsnapshotlivepaused",
    };
    for (const char* o : kOnline) {
        if (s == o) return true;
    }
    return false;
}

namespace {

const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage list [--long|-l] [--sorted|-s] vms|runningvms|ostypes|hostdvds|hostfloppies|\n"
    "                intnets|bridgedifs|hostonlyifs|natnets|dhcpservers|hostinfo|hostcpuids|\n"
    "                hddbackends|hdds|dvds|floppies|usbhost|usbfilters|systemproperties|\n"
    "                extpacks|groups|webcams|screenshotformats|cloudproviders|cloudprofiles\n";

// Pads on the right up to the width, so "Edition:" with width 14 gets 6 spaces. A label that
// already fills the width comes back unchanged with no gap before the value, so each caller's
// width must exceed its longest label.
std::string pad(const std::string& label, size_t width) {
    std::string s = label;
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// One line of /proc/cpuinfo or /proc/meminfo: "key<tabs>: value".
bool info_value(const std::string& line, const std::string& key, std::string& value) {
    // This is a prefix test, so a key also accepts longer names that begin with it. A line shorter
    // than the key simply does not match.
    if (line.compare(0, key.size(), key) != 0) return false;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    value = line.substr(colon + 1);
    // At most one space is dropped. Any further padding, as in /proc/meminfo, stays in the value
    // and is skipped later by atoi or atoll.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    return true;
}

// The defaults are what gets printed for a processor that /proc/cpuinfo does not describe.
struct Cpu {
    std::string description = "Unknown";
    int mhz = 0;
};

// Each "processor" line opens a new entry, and the lines after it fill in that last entry until
// the next one opens.
std::vector<Cpu> host_cpus() {
    std::vector<Cpu> cpus;
    std::ifstream in("/proc/cpuinfo");
    std::string line, value;
    while (std::getline(in, line)) {
        if (info_value(line, "processor", value)) cpus.emplace_back();
        // Nothing can be stored before the first "processor" line, because back() on an empty
        // vector is undefined.
        if (cpus.empty()) continue;
        if (info_value(line, "model name", value)) cpus.back().description = value;
        if (info_value(line, "cpu MHz", value)) cpus.back().mhz = std::atoi(value.c_str());
    }
    // Processors that are configured but not listed are added with the default values. The
    // comparison is signed, so a result of -1 from sysconf adds nothing instead of turning into a
    // huge count.
    long n = sysconf(_SC_NPROCESSORS_CONF);
    while (static_cast<long>(cpus.size()) < n)
        cpus.emplace_back();
    return cpus;
}

// /proc/meminfo counts in kB, so 8388608 there gives 8192 here. The result is 0 when the file or
// the line is missing.
long long mem_available_mb() {
    std::ifstream in("/proc/meminfo");
    std::string line, value;
    while (std::getline(in, line)) {
        if (info_value(line, "MemAvailable", value)) return std::atoll(value.c_str()) / 1024;
    }
    return 0;
}

int list_hostinfo(const SimConf& conf) {
    // This setting makes the command succeed without printing anything.
    if (conf.hostinfo == "empty") return EXIT_OK;
    std::vector<Cpu> cpus = host_cpus();
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    struct sysinfo si {};
    sysinfo(&si);
    struct utsname u {};
    uname(&u);
    double now = dtime();
    time_t secs = static_cast<time_t>(now);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char when[64];
    // The fraction has nine digits, three of milliseconds and six fixed zeros, so a quarter of a
    // second prints as .250000000. The cast truncates, which keeps the milliseconds at 999 or
    // below.
    std::snprintf(when, sizeof(when), "%04d-%02d-%02dT%02d:%02d:%02d.%03d000000Z",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((now - static_cast<double>(secs)) * 1000));

    std::printf("Host Information:\n\nHost time: %s\n", when);
    std::printf("Processor online count: %ld\n", online);
    // The setting drops this one line only; the core count below still shows the same number.
    if (conf.hostinfo != "no-processor-count") std::printf("Processor count: %zu\n", cpus.size());
    std::printf("Processor online core count: %ld\n", online);
    std::printf("Processor core count: %zu\n", cpus.size());
    std::fputs(
        "Processor supports HW virtualization: yes\n"
        "Processor supports PAE: yes\n"
        "Processor supports long mode: yes\n"
        "Processor supports nested paging: yes\n"
        "Processor supports unrestricted guest: yes\n"
        "Processor supports nested HW virtualization: yes\n",
        stdout);
    for (size_t i = 0; i < cpus.size(); ++i) {
        std::printf("Processor#%zu speed: %d MHz\n", i, cpus[i].mhz);
        std::printf("Processor#%zu description: %s\n", i, cpus[i].description.c_str());
    }
    // totalram is counted in units of mem_unit bytes, so 4194304 units of 4096 bytes give 16384
    // MByte. The product is formed in unsigned long long because unsigned long may have only 32
    // bits.
    unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
    std::printf("Memory size: %llu MByte\n",
                static_cast<unsigned long long>(si.totalram) * unit / (1024 * 1024));
    std::printf("Memory available: %lld MByte\n", mem_available_mb());
    std::printf("Operating system: %s\n", u.sysname);
    std::printf("Operating system version: %s\n", u.release);
    return EXIT_OK;
}

int list_extpacks(const SimConf& conf) {
    if (!conf.extpack) {
        std::fputs("Extension Packs: 0\n", stdout);
        return EXIT_OK;
    }
    VersionNumber v = parse_version_number(conf.version);
    // The release text is cut below at its first character that is neither a digit nor a dot, so
    // "1.2.3_Tag" would print as 1.2.3. When there is no such character the search returns npos
    // and substr keeps the whole text.
    VersionText t = split_version_text(conf.version);
    bool crypto = has_trait(v, Trait::kExtpackCryptoModule);
    bool vrdp_in_base = has_trait(v, Trait::kVrdpInBase);
    // "Crypto Module:" is 14 characters long, so the narrower column would leave no gap after it.
    size_t w = crypto ? 16 : 14;
    std::string description = has_trait(v, Trait::kUsbInBase)
                                  ? "Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, "
                                    "full VM encryption."
                                  : "USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox "
                                    "RDP, PXE ROM, Disk Encryption, NVMe.";
    // This comes after the choice by USB support and overrides it, so the order of the two
    // matters.
    if (vrdp_in_base) {
        description = "Host Webcam, PXE ROM, Disk Encryption, NVMe, full VM encryption.";
    }
    std::string out = "Extension Packs: 1\n";
    out += pad("Pack no. 0:", w) + extpack_name(conf.version) + "\n";
    // The pack is the maker's own build: no distribution tag in its version.
    out +=
        pad("Version:", w) + t.release.substr(0, t.release.find_first_not_of("0123456789.")) + "\n";
    out += pad("Revision:", w) + t.revision + "\n";
    out += pad("Edition:", w) + "\n";
    out += pad("Description:", w) + description + "\n";
    // When VRDP is in the base package the module labels are still printed, but with empty values.
    out += pad("VRDE Module:", w) + (vrdp_in_base ? "" : "VBoxVRDP") + "\n";
    if (crypto) out += pad("Crypto Module:", w) + (vrdp_in_base ? "" : "VBoxPuelCrypto") + "\n";
    out += pad("Usable:", w) + "true \n";
    out += pad("Why unusable:", w) + "\n";
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

int list_systemproperties(const SimConf& conf) {
    VersionNumber v = parse_version_number(conf.version);
    std::string pack = conf.extpack ? extpack_name(conf.version) : "";
    // The table order is the output order. Only the API version, the machine folder, the pack name
    // and the Guest Additions path vary; without an extension pack both pack lines keep their
    // label and have no name.
    const std::pair<const char*, std::string> lines[] = {
        {"API version:", std::to_string(v.major) + "_" + std::to_string(v.minor)},
        {"Minimum guest RAM size:", "4 Megabytes"},
        {"Maximum guest RAM size:", "2097152 Megabytes"},
        {"Minimum video RAM size:", "0 Megabytes"},
        {"Maximum video RAM size:", "256 Megabytes"},
        {"Maximum guest monitor count:", "64"},
        {"Minimum guest CPU count:", "1"},
        {"Maximum guest CPU count:", "64"},
        {"Virtual disk limit (info):", "2199022206976 Bytes"},
        {"Maximum Serial Port count:", "4"},
        {"Maximum Parallel Port count:", "2"},
        {"Maximum Boot Position:", "4"},
        {"Default machine folder:", default_machine_folder()},
        {"Raw-mode Supported:", "no"},
        {"Exclusive HW virtualization use:", "on"},
        {"Default hard disk format:", "VDI"},
        {"VRDE auth library:", "VBoxAuth"},
        {"Webservice auth. library:", "VBoxAuth"},
        {"Remote desktop ExtPack:", pack},
        {"VM encryption ExtPack:", pack},
        {"Log history count:", "3"},
        {"Default frontend:", ""},
        {"Default audio driver:", "Pulse"},
        {"Autostart database path:", ""},
        {"Default Guest Additions ISO:", conf.guest_additions},
        {"Logging Level:", "all"},
        {"Proxy Mode:", "System"},
        {"Proxy URL:", ""},
        {"User language:", "en_US"},
    };
    std::string out;
    // The longest label, "Exclusive HW virtualization use:", has 32 characters, so a width of 33
    // leaves one space after it.
    for (const auto& l : lines)
        out += pad(l.first, 33) + l.second + "\n";
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

// A stable made-up identity for an interface name, so that repeated
// listings agree.
unsigned long long name_hash(const std::string& s) {
    // Each byte is XORed in and the result multiplied modulo 2^64, which is well defined for
    // unsigned types. Reading the bytes as unsigned char keeps those above 127 from being
    // sign-extended. A change to either constant changes the GUID and MAC of every listed
    // interface.
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char ch : s)
        h = (h ^ ch) * 1099511628211ULL;
    return h;
}

int list_bridgedifs(const SimConf& conf) {
    std::string out;
    for (const std::string& name : conf.bridged) {
        unsigned long long h = name_hash(name);
        char guid[64], mac[32];
        // The GUID takes the upper 32 and the lower 48 bits of the hash, and the MAC takes five of
        // its bytes. For a hash of 0x1122334455667788 they are
        // 11223344-0000-4000-8000-334455667788 and 02:77:66:55:44:33. The leading 02 marks a
        // locally administered unicast address.
        std::snprintf(guid, sizeof(guid), "%08llx-0000-4000-8000-%012llx", h >> 32,
                      h & 0xffffffffffffULL);
        std::snprintf(mac, sizeof(mac), "02:%02llx:%02llx:%02llx:%02llx:%02llx", (h >> 8) & 0xff,
                      (h >> 16) & 0xff, (h >> 24) & 0xff, (h >> 32) & 0xff, (h >> 40) & 0xff);
        out += pad("Name:", 17) + name + "\n";
        out += pad("GUID:", 17) + guid + "\n";
        out += pad("DHCP:", 17) + "Disabled\n";
        out += pad("IPAddress:", 17) + "0.0.0.0\n";
        out += pad("NetworkMask:", 17) + "0.0.0.0\n";
        out += pad("IPV6Address:", 17) + "\n";
        // This label is longer than the 17-character column, so pad would add no space and the gap
        // is written out.
        out += "IPV6NetworkMaskPrefixLength: 0\n";
        out += pad("HardwareAddress:", 17) + mac + "\n";
        out += pad("MediumType:", 17) + "Ethernet\n";
        out += pad("Wireless:", 17) + "No\n";
        out += pad("Status:", 17) + "Up\n";
        out += pad("VBoxNetworkName:", 17) + "HostInterfaceNetworking-" + name + "\n\n";
    }
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

// The plain listing needs only the registry. The running one also loads each settings file, so a
// machine whose file cannot be loaded is missing there but still appears under "vms".
int list_vms(bool running_only) {
    Registry reg;
    if (!reg.load()) return EXIT_RUNTIME_ERROR;
    std::string out;
    for (const MachineEntry& e : reg.machines) {
        if (running_only) {
            Machine m;
            if (!m.load(e.settings_file) || !is_online_state(effective_state(m))) continue;
        }
        out += "\"" + e.name + "\" {" + e.uuid + "}\n";
    }
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

}  // namespace

int cmd_list(Context& c) {
    std::string what;
    for (const std::string& a : c.args) {
        // These options are accepted before or after the subcommand and do not change the output.
        if (a == "--long" || a == "-l" || a == "--sorted" || a == "-s") continue;
        // The first plain word is the subcommand, and a second one is reported in the same way as
        // an unknown option.
        if (OptionReader::is_option(a) || !what.empty()) return unknown_option(kUsage, a);
        what = a;
    }
    if (what.empty()) return syntax_error(kUsage, "Missing subcommand for \"list\" command.");
    if (what == "hostinfo") return list_hostinfo(c.conf);
    if (what == "extpacks") return list_extpacks(c.conf);
    if (what == "systemproperties") return list_systemproperties(c.conf);
    if (what == "bridgedifs") return list_bridgedifs(c.conf);
    if (what == "vms") return list_vms(false);
    if (what == "runningvms") return list_vms(true);
    return syntax_error(kUsage, "Unknown subcommand: " + what);
}

}  // namespace sim
