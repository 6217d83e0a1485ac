// "showvminfo": a machine's settings and state, machine-readable or for
// people. It runs once a second for every task on a host, so it reads only
// the registry, one settings file and one run-time file, all of them saved
// atomically, and takes no lock.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "commands.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "registry.h"
#include "version_traits.h"

namespace sim {
namespace {

// Prints one machine's data to stdout, either as a log file's contents or as a report of its
// settings and state. The command function parses the arguments, opens the machine through the
// registry, and then either hands over to the log reader or collects the live values and passes
// them to one of two formatters. Both formatters read the same Machine and Live and share the
// snapshot numbering, the MAC derivation and the OS name lookup. Each builds its complete text in
// memory, so output starts only once the report is finished.
const char kFile[] = "VBoxManageInfo.cpp";
const int kLine = 2719;

const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage showvminfo <uuid|vmname> [--details] [--machinereadable]\n"
    "VBoxManage showvminfo <uuid|vmname> --log <idx>\n";

// What both forms need beyond the settings: the state and, while a VM
// process runs the machine, the values it changed at run time.
struct Live {
    std::string state;
    // Filled by effective_state together with the state, and printed by both forms through
    // state_time_text.
    double since = 0;
    bool link_up = true;
    int cap = 100;
};

// Starts from the saved settings and lets the run-time file override the link and the CPU cap.
// With a saved cap of 100 and a run-time cap of 50, a running machine reports 50; once it is off,
// or if the run-time file cannot be loaded, it reports 100 again.
Live live_values(const Machine& m) {
    Live l;
    // Must come before the override below, which tests the state found here rather than the one
    // stored in the settings.
    l.state = effective_state(m, &l.since);
    l.link_up = m.cableconnected1;
    l.cap = m.cpuexecutioncap;
    // Both conditions are needed: a session must hold the machine, and its state must be an online
    // one. Otherwise run-time values do not apply and the settings stand.
    if (m.locked() && is_online_state(l.state)) {
        Runtime rt;
        if (rt.load(m)) {
            l.link_up = rt.link_up;
            l.cap = rt.cpuexecutioncap;
        }
    }
    return l;
}

// An id that find_os_type does not know is printed as it is, so the field is not left blank for an
// unlisted type.
std::string os_description(const std::string& id) {
    std::string canonical, description;
    return find_os_type(id, canonical, description) ? description : id;
}

std::string on_off(bool b) {
    return b ? "on" : "off";
}

// The MAC address the service derives for the first NIC.
std::string mac_address(const Machine& m) {
    std::string hex;
    // Collects the id's characters in upper case without the dashes, in their original order, so
    // the same machine gets the same address on each call.
    for (char ch : m.uuid) {
        // The cast to unsigned char matters because toupper is undefined for negative values,
        // which a plain char can hold.
        if (ch != '-') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // The resize cuts and pads alike. An id starting "0a1b2c3d-" becomes "0A1B2C" and the address
    // 0800270A1B2C; an id with fewer than six characters is filled up with zeros, so the result
    // has twelve characters either way.
    hex.resize(6, '0');
    return "080027" + hex;
}

// Machine-readable lines: key="string" or key=number. The keys of storage
// attachments, made of a controller name that may hold blanks, are quoted
// too ("SATA-0-0"="...").
class MrWriter {
  public:
    // Only the value is escaped. The key goes out unchanged, so it has to be a fixed word with at
    // most a number or snapshot suffix; keys containing user text belong in quoted_key.
    void str(const std::string& key, const std::string& value) {
        out_ += key + "=\"" + mr_quote(value) + "\"\n";
    }
    void quoted_key(const std::string& key, const std::string& value) {
        out_ += "\"" + mr_quote(key) + "\"=\"" + mr_quote(value) + "\"\n";
    }
    // Leaves out the quotes, so readers can tell numbers from strings. Some numeric fields below
    // are deliberately passed to str as text and do come out quoted.
    void num(const std::string& key, long long value) {
        out_ += key + "=" + std::to_string(value) + "\n";
    }
    // Returns a reference into the writer, valid only while the writer lives; machine_readable
    // returns a copy of it.
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

// Finds what occupies one slot, or null for a free one. The pointer leads into m.attachments and
// holds only while that vector is unchanged. If two entries claimed the same slot, the first would
// win.
const Attachment* attachment_at(const Machine& m, const std::string& ctl, int port, int device) {
    for (const Attachment& a : m.attachments) {
        if (a.controller == ctl && a.port == port && a.device == device) return &a;
    }
    return nullptr;
}

// Snapshot keys: "SnapshotName" for the root, "SnapshotName-1" for its
// first child, "SnapshotName-1-2" for that one's second child. Further roots
// (the tree has one in practice) are numbered after the root's children.
struct SnapNode {
    // Points into the machine's own snapshot vector, so a node must not outlive the Machine or any
    // change to that vector.
    const Snapshot* snap;
    // Empty for the first root, otherwise a chain such as "-1-2". It is appended to each snapshot
    // key, and its dashes also give the depth for the indented listing.
    std::string suffix;
};

// Appends the descendants of one snapshot depth first. Siblings are numbered from 1 in the order
// they are stored, and each number extends the parent's suffix: under "-1", the second child
// becomes "-1-2". Every level scans the whole list again, which ends the recursion at snapshots
// without children.
void walk_snapshots(const Machine& m, const std::string& parent, const std::string& suffix,
                    std::vector<SnapNode>& out) {
    int n = 0;
    for (const Snapshot& s : m.snapshots) {
        if (s.parent_uuid != parent) continue;
        std::string mine = suffix + "-" + std::to_string(++n);
        // Added before the recursion, so a parent precedes its children in the output.
        out.push_back({&s, mine});
        walk_snapshots(m, s.uuid, mine, out);
    }
}

// Flattens the tree for both output forms, beginning at snapshots with an empty parent id. The
// first root in storage order gets the empty suffix.
std::vector<SnapNode> snapshot_tree(const Machine& m) {
    std::vector<SnapNode> out;
    int roots = 0;
    size_t first_children = 0;
    for (const Snapshot& s : m.snapshots) {
        if (!s.parent_uuid.empty()) continue;
        if (roots++ == 0) {
            out.push_back({&s, ""});
            walk_snapshots(m, s.uuid, "", out);
            // Counts every descendant of the first root, not just its direct children, since out
            // holds that root and its whole subtree at this point. The count is at least the
            // number of direct children, so later roots cannot collide with their numbers.
            first_children = out.size() - 1;
        } else {
            // roots has already been incremented here, so it is 2 for the second root. If the
            // first root has one child and one grandchild, first_children is 2 and the second root
            // gets 2 + 2 - 1, that is "-3".
            std::string mine = "-" + std::to_string(first_children + roots - 1);
            out.push_back({&s, mine});
            walk_snapshots(m, s.uuid, mine, out);
        }
    }
    return out;
}

// Emits the keys in the order of the calls, so moving a line changes the output order. State,
// change time, CPU cap and cable come from l; the other variable fields come from m, and the rest
// are constants. The version decides only whether the platform key appears.
std::string machine_readable(const Machine& m, const Live& l, const std::string& version) {
    MrWriter w;
    w.str("name", m.name);
    w.str("Encryption", "disabled");
    w.str("groups", "/");
    if (has_trait(version, Trait::kPlatformArchitecture)) w.str("platformArchitecture", "x86");
    w.str("ostype", os_description(m.ostype));
    w.str("UUID", m.uuid);
    w.str("CfgFile", m.settings_file);
    w.str("SnapFldr", m.folder() + "/Snapshots");
    w.str("LogFldr", m.log_folder());
    w.str("hardwareuuid", m.uuid);
    w.num("memory", m.memory);
    w.str("pagefusion", "off");
    w.num("vram", m.vram);
    w.num("cpuexecutioncap", l.cap);
    w.str("hpet", "off");
    w.str("cpu-profile", "host");
    w.str("chipset", "piix3");
    w.str("firmware", "BIOS");
    w.num("cpus", m.cpus);
    w.str("pae", "on");
    // Reports long mode from the id's ending: "Ubuntu_64" gives on, "Ubuntu" gives off. The length
    // test has to come first, because for a shorter id size() - 3 would wrap around and compare
    // would throw.
    w.str("longmode",
          on_off(m.ostype.size() > 3 && m.ostype.compare(m.ostype.size() - 3, 3, "_64") == 0));
    w.str("triplefaultreset", "off");
    w.str("apic", "on");
    w.str("x2apic", "on");
    w.str("nested-hw-virt", "off");
    w.num("cpuid-portability-level", 0);
    w.str("bootmenu", "messageandmenu");
    // Array slots 0 to 3 become the keys boot1 to boot4.
    for (int i = 0; i < 4; ++i)
        w.str("boot" + std::to_string(i + 1), m.boot[i]);
    w.str("acpi", on_off(m.acpi));
    w.str("ioapic", on_off(m.ioapic));
    w.str("biosapic", "apic");
    w.str("rtcuseutc", "off");
    w.str("hwvirtex", on_off(m.hwvirtex));
    w.str("nestedpaging", "on");
    w.str("largepages", "off");
    w.str("vtxvpid", "on");
    w.str("vtxux", "on");
    w.str("paravirtprovider", "default");
    w.str("effparavirtprovider", "kvm");
    w.str("VMState", l.state);
    w.str("VMStateChangeTime", state_time_text(l.since));
    w.str("graphicscontroller", "vboxvga");
    w.num("monitorcount", 1);
    w.str("accelerate3d", "off");
    w.str("accelerate2dvideo", "off");
    w.str("teleporterenabled", "off");
    w.num("teleporterport", 0);
    w.str("teleporteraddress", "");
    w.str("teleporterpassword", "");
    w.str("tracing-enabled", "off");
    w.str("autostart-enabled", "off");
    w.num("autostart-delay", 0);
    w.str("defaultfrontend", "");
    w.str("vmprocpriority", "default");

    std::vector<std::string> buses;
    // The first pass describes the controllers under their list index; the second pass below lists
    // their slots under the controller's name.
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const StorageController& c = m.controllers[i];
        int instance = 0;
        // Counts earlier controllers on the same bus, each comparison adding 0 or 1. If the first
        // and third share a bus and the second does not, the instances are 0, 0 and 1.
        for (size_t j = 0; j < i; ++j)
            instance += m.controllers[j].bus == c.bus;
        std::string n = std::to_string(i);
        // May be null for an unknown bus. The maximum port count then falls back to 1, as does the
        // number of devices per port in the second pass.
        const BusInfo* bus = find_bus(c.bus);
        w.str("storagecontrollername" + n, c.name);
        w.str("storagecontrollertype" + n, controller_type_name(c));
        w.str("storagecontrollerinstance" + n, std::to_string(instance));
        w.str("storagecontrollermaxportcount" + n, std::to_string(bus ? bus->max_ports : 1));
        w.str("storagecontrollerportcount" + n, std::to_string(c.portcount));
        w.str("storagecontrollerbootable" + n, "on");
    }
    for (const StorageController& c : m.controllers) {
        const BusInfo* bus = find_bus(c.bus);
        int devices = bus ? bus->devices_per_port : 1;
        // Walks the slots rather than the attachments, so free ones are reported too. Two ports
        // with one device each on "SATA" give "SATA-0-0" and "SATA-1-0".
        for (int port = 0; port < c.portcount; ++port) {
            for (int dev = 0; dev < devices; ++dev) {
                std::string pd = std::to_string(port) + "-" + std::to_string(dev);
                const Attachment* a = attachment_at(m, c.name, port, dev);
                // A free slot is "none", while a drive that is attached but holds no medium is
                // "emptydrive" further down. Callers can tell the two apart by this value.
                if (!a) {
                    w.quoted_key(c.name + "-" + pd, "none");
                    continue;
                }
                w.quoted_key(c.name + "-" + pd, a->medium.empty() ? "emptydrive" : a->medium);
                // An empty drive has no image, so its UUID key is left out instead of being
                // printed blank.
                if (!a->medium.empty()) {
                    w.quoted_key(c.name + "-ImageUUID-" + pd, a->medium_uuid);
                }
                if (a->type == "dvddrive") w.quoted_key(c.name + "-IsEjected-" + pd, "off");
            }
        }
    }

    if (m.nic1 == "nat") w.str("natnet1", "nat");
    if (m.nic1 == "bridged") w.str("bridgeadapter1", m.bridgeadapter1);
    // A machine without a first NIC skips the address and cable keys, leaving only nic1="none"
    // from this group.
    if (m.nic1 != "none") {
        w.str("macaddress1", mac_address(m));
        // Uses the live link state, so a cable pulled at run time shows up although the settings
        // still say it is connected.
        w.str("cableconnected1", on_off(l.link_up));
    }
    w.str("nic1", m.nic1);
    if (m.nic1 != "none") {
        w.str("nictype1", "82540EM");
        w.str("nicspeed1", std::to_string(m.nicspeed1));
    }
    if (m.nic1 == "nat") {
        w.str("natdnsproxy1", on_off(m.natdnsproxy1));
        w.str("mtu", "0");
        w.str("sockSnd", "64");
        w.str("sockRcv", "64");
        w.str("tcpWndSnd", "64");
        w.str("tcpWndRcv", "64");
        // Rules are numbered from 0, and an empty address leaves its place between the commas: a
        // rule "ssh" from host port 2222 to guest port 22 with no addresses reads
        // "ssh,tcp,,2222,,22".
        for (size_t i = 0; i < m.natpf1.size(); ++i) {
            const NatRule& r = m.natpf1[i];
            w.str("Forwarding(" + std::to_string(i) + ")",
                  r.name + "," + r.proto + "," + r.host_ip + "," + std::to_string(r.host_port) +
                      "," + r.guest_ip + "," + std::to_string(r.guest_port));
        }
    }
    for (int i = 2; i <= 8; ++i)
        w.str("nic" + std::to_string(i), "none");
    w.str("hidpointing", "ps2mouse");
    w.str("hidkeyboard", "ps2kbd");
    w.str("uart1", m.uart1);
    w.str("uart2", m.uart2);
    w.str("uart3", "off");
    w.str("uart4", "off");
    w.str("lpt1", m.lpt1);
    w.str("lpt2", m.lpt2);
    w.str("audio", m.audio);
    w.str("audio_out", "off");
    w.str("audio_in", "off");
    w.str("clipboard", m.clipboard);
    w.str("draganddrop", m.draganddrop);
    w.str("vrde", on_off(m.vrde));
    if (m.vrde) {
        unsigned long long port = 0;
        // The setting is text. If parse_uint accepts it, the number is printed, otherwise -1; the
        // next key repeats the text unchanged. The call runs before port is read, so port is
        // already set when it is used.
        w.num("vrdeport", parse_uint(m.vrdeport, port) ? static_cast<long long>(port) : -1);
        w.str("vrdeports", m.vrdeport);
        w.str("vrdeaddress", m.vrdeaddress);
        w.str("vrdeauthtype", m.vrdeauthtype);
        w.str("vrdeauthlibrary", m.vrdeauthlibrary);
        w.str("vrdeextpack", m.vrdeextpack);
        w.str("vrdemulticon", "off");
        w.str("vrdereusecon", "off");
        w.str("vrdevideochannel", "off");
    }
    w.str("usb", on_off(m.usb));
    w.str("ehci", "off");
    w.str("xhci", "off");
    // Folder keys count from 1, whereas the bandwidth group keys below count from 0.
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        std::string n = std::to_string(i + 1);
        w.str("SharedFolderNameMachineMapping" + n, m.shared_folders[i].name);
        w.str("SharedFolderPathMachineMapping" + n, m.shared_folders[i].hostpath);
    }
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const BandwidthGroup& g = m.bandwidth_groups[i];
        std::string n = std::to_string(i);
        w.str("BandwidthGroupName" + n, g.name);
        w.str("BandwidthGroupType" + n, g.type);
        w.num("BandwidthGroupLimit" + n, static_cast<long long>(g.bytes_per_sec));
    }
    w.str("videocap", "off");
    w.str("description", m.description);
    w.num("GuestMemoryBalloon", 0);

    // Remembered during the walk because the suffix of the current snapshot is known only there,
    // while the Current lines are printed after all nodes.
    std::string current_key;
    for (const SnapNode& n : snapshot_tree(m)) {
        w.str("SnapshotName" + n.suffix, n.snap->name);
        w.str("SnapshotUUID" + n.suffix, n.snap->uuid);
        if (!n.snap->description.empty()) {
            w.str("SnapshotDescription" + n.suffix, n.snap->description);
        }
        if (n.snap->uuid == m.current_snapshot) current_key = "SnapshotName" + n.suffix;
    }
    // Stays empty when the machine has no snapshots or when its current id matches none of the
    // numbered ones; the three Current keys are then omitted.
    if (!current_key.empty()) {
        for (const Snapshot& s : m.snapshots) {
            if (s.uuid != m.current_snapshot) continue;
            w.str("CurrentSnapshotName", s.name);
            w.str("CurrentSnapshotUUID", s.uuid);
            w.str("CurrentSnapshotNode", current_key);
        }
    }
    return w.text();
}

// Splits the compound state names into words for the readable form. A name not in the table, such
// as "running", is returned unchanged.
std::string state_label(const std::string& s) {
    static const std::pair<const char*, const char*> kLabels[] = {
        {"poweroff", "powered off"},
        {"gurumeditation", "guru meditation"},
        {"livesnapshotting", "live snapshotting"},
        {"onlinesnapshotting", "online snapshotting"},
        {"deletingsnapshotlive", "deleting snapshot live"},
        {"deletingsnapshotlivepaused", "deleting snapshot live paused"},
        {"restoringsnapshot", "restoring snapshot"},
        {"deletingsnapshot", "deleting snapshot"},
        {"settingup", "setting up"},
        {"teleportingpausedvm", "teleporting paused vm"},
        {"teleportingin", "teleporting in"},
    };
    for (const auto& l : kLabels) {
        if (s == l.first) return l.second;
    }
    return s;
}

// Any value other than the four devices, including "none", is shown as not assigned.
std::string boot_label(const std::string& b) {
    if (b == "floppy") return "Floppy";
    if (b == "dvd") return "DVD";
    if (b == "disk") return "HardDisk";
    if (b == "net") return "Network";
    return "Not Assigned";
}

// Presents the same machine for people. It takes no version, and takes the same live values as the
// other form for state, cap and cable.
std::string human_readable(const Machine& m, const Live& l) {
    std::ostringstream o;
    auto line = [&o](const std::string& label, const std::string& value) {
        std::string s = label;
        // Pads labels to 17 columns and gives longer ones a single blank. "Name:" has 5 characters
        // and gets 12 blanks; "Storage Controller Name (0):" is past the column and gets one.
        s.append(s.size() < 17 ? 17 - s.size() : 1, ' ');
        o << s << value << "\n";
    };
    auto enabled = [](bool b) { return std::string(b ? "enabled" : "disabled"); };
    line("Name:", m.name);
    line("Groups:", "/");
    line("Guest OS:", os_description(m.ostype));
    line("UUID:", m.uuid);
    line("Config file:", m.settings_file);
    line("Snapshot folder:", m.folder() + "/Snapshots");
    line("Log folder:", m.log_folder());
    line("Hardware UUID:", m.uuid);
    line("Memory size:", std::to_string(m.memory) + "MB");
    line("Page Fusion:", "disabled");
    line("VRAM size:", std::to_string(m.vram) + "MB");
    line("CPU exec cap:", std::to_string(l.cap) + "%");
    line("HPET:", "disabled");
    line("Chipset:", "piix3");
    line("Firmware:", "BIOS");
    line("Number of CPUs:", std::to_string(m.cpus));
    for (int i = 0; i < 4; ++i) {
        line("Boot Device " + std::to_string(i + 1) + ":", boot_label(m.boot[i]));
    }
    line("ACPI:", enabled(m.acpi));
    line("IOAPIC:", enabled(m.ioapic));
    line("Hardw. virt.ext:", enabled(m.hwvirtex));
    line("State:", state_label(l.state) + " (since " + state_time_text(l.since) + ")");
    line("Monitor count:", "1");
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const StorageController& c = m.controllers[i];
        std::string n = " (" + std::to_string(i) + "):";
        line("Storage Controller Name" + n, c.name);
        line("Storage Controller Type" + n, controller_type_name(c));
        line("Storage Controller Port Count" + n, std::to_string(c.portcount));
        line("Storage Controller Host I/O Caching" + n, c.hostiocache ? "on" : "off");
    }
    // Goes through the attachments themselves, so unlike the machine-readable form it does not
    // mention free slots.
    for (const Attachment& a : m.attachments) {
        std::string where =
            a.controller + " (" + std::to_string(a.port) + ", " + std::to_string(a.device) + "):";
        line(where, a.medium.empty() ? "Empty" : a.medium + " (UUID: " + a.medium_uuid + ")");
    }
    if (m.nic1 == "none") {
        line("NIC 1:", "disabled");
    } else {
        std::string att = m.nic1 == "nat"       ? "NAT"
                          : m.nic1 == "bridged" ? "Bridged Interface '" + m.bridgeadapter1 + "'"
                                                : m.nic1;
        // The speed is stored in thousandths of the printed unit and divided as an integer, so
        // 1000000 shows as 1000 Mbps and a remainder is dropped.
        line("NIC 1:", "MAC: " + mac_address(m) + ", Attachment: " + att +
                           ", Cable connected: " + on_off(l.link_up) +
                           ", Trace: off (file: none), Type: 82540EM, Reported speed: " +
                           std::to_string(m.nicspeed1 / 1000) +
                           " Mbps, Boot priority: 0, Promisc Policy: deny, Bandwidth group: " +
                           (m.nicbandwidthgroup1.empty() ? "none" : m.nicbandwidthgroup1));
        for (size_t i = 0; i < m.natpf1.size(); ++i) {
            const NatRule& r = m.natpf1[i];
            line("NIC 1 Rule(" + std::to_string(i) + "):",
                 "name = " + r.name + ", protocol = " + r.proto + ", host ip = " + r.host_ip +
                     ", host port = " + std::to_string(r.host_port) + ", guest ip = " + r.guest_ip +
                     ", guest port = " + std::to_string(r.guest_port));
        }
    }
    line("UART 1:", m.uart1 == "off" ? "disabled" : m.uart1);
    line("UART 2:", m.uart2 == "off" ? "disabled" : m.uart2);
    line("LPT 1:", m.lpt1 == "off" ? "disabled" : m.lpt1);
    line("LPT 2:", m.lpt2 == "off" ? "disabled" : m.lpt2);
    line("Audio:", m.audio == "none" ? "disabled" : "enabled (Driver: " + m.audio + ")");
    line("Clipboard Mode:", m.clipboard);
    line("Drag and drop Mode:", m.draganddrop);
    line("VRDE:", m.vrde ? "enabled (Address " + m.vrdeaddress + ", Ports " + m.vrdeport +
                               ", Authentication type: " + m.vrdeauthtype + ")"
                         : "disabled");
    line("USB:", enabled(m.usb));
    for (const BandwidthGroup& g : m.bandwidth_groups) {
        // Only "network" is singled out; any other type is labelled Disk.
        std::string type = g.type == "network" ? "Network" : "Disk";
        line("Bandwidth group:",
             "Name: '" + g.name + "', Type: " + type + ", Limit: " + g.limit_text + " (" +
                 std::to_string(static_cast<long long>(g.bytes_per_sec)) + " bytes/sec)");
    }
    o << "\nShared folders:";
    if (m.shared_folders.empty()) o << " <none>";
    o << "\n\n";
    for (const SharedFolder& f : m.shared_folders) {
        o << "Name: '" << f.name << "', Host path: '" << f.hostpath
          << "' (machine mapping), writable\n";
    }
    if (!m.description.empty()) o << "\nDescription:\n" << m.description << "\n";
    if (!m.snapshots.empty()) {
        o << "\nSnapshots:\n\n";
        for (const SnapNode& n : snapshot_tree(m)) {
            // Depth is the number of dashes in the suffix. The first root is indented by 3 blanks,
            // "-1" by 6 and "-1-2" by 9.
            size_t depth = static_cast<size_t>(std::count(n.suffix.begin(), n.suffix.end(), '-'));
            o << std::string(3 + 3 * depth, ' ') << "Name: " << n.snap->name
              << " (UUID: " << n.snap->uuid << ")"
              << (n.snap->uuid == m.current_snapshot ? " *" : "") << "\n";
        }
    }
    o << "\n";
    return o.str();
}

// Copies one log file to stdout. The index is checked before the file is touched, and a file that
// cannot be opened ends in an error block instead of empty output.
int show_log(const Machine& m, const std::string& index) {
    unsigned long long n = 0;
    if (!parse_uint(index, n)) return syntax_error(kUsage, "Invalid log index '" + index + "'");
    // The path is built from the parsed number, not from the argument's text. Index 0 means
    // "VBox.log" itself, index 2 means "VBox.log.2".
    std::string path = m.log_folder() + "/VBox.log" + (n ? "." + std::to_string(n) : "");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return error_block("Could not open the log file '" + path + "' (VERR_FILE_NOT_FOUND)",
                           VBOX_E_IPRT_ERROR, "MachineWrap", "IMachine",
                           "ReadLog(uLogIdx, uOffset, _1M, aLogData.asOutParam())", 2870, kFile);
    }
    std::ostringstream s;
    // An empty log adds nothing and only sets the string stream's fail bit, so the command prints
    // nothing and still succeeds.
    s << in.rdbuf();
    std::fputs(s.str().c_str(), stdout);
    return EXIT_OK;
}

}  // namespace

// Options and the machine name may come in any order, because the name is checked only after the
// loop. Nothing is opened until the whole command line has been accepted.
int cmd_showvminfo(Context& c) {
    std::string vm, log_index;
    bool machine_readable_form = false, want_log = false;
    OptionReader r(c.args, 0);
    std::string a;
    while (r.next(a)) {
        if (a == "--machinereadable") {
            machine_readable_form = true;
        } else if (a == "--details") {
        } else if (a == "--log") {
            // The index is kept as text here and checked later by show_log, so an unknown machine
            // is reported before a bad index.
            if (!r.value(log_index)) return missing_value(kUsage, a);
            want_log = true;
        } else if (!OptionReader::is_option(a) && vm.empty()) {
            vm = a;
        } else {
            return unknown_option(kUsage, a);
        }
    }
    if (vm.empty()) return syntax_error(kUsage, "VM name or UUID required");

    Registry reg;
    Machine m;
    // A nonzero result is an exit code to pass on; zero means that m is loaded.
    if (int rc = open_machine(reg, vm, m, kFile, kLine)) return rc;
    // The log needs only the machine's folder, so it is served before any live values are read,
    // and it takes precedence over --machinereadable.
    if (want_log) return show_log(m, log_index);
    Live l = live_values(m);
    std::string out =
        machine_readable_form ? machine_readable(m, l, c.conf.version) : human_readable(m, l);
    // Writes by length rather than up to a terminator, so the whole string goes out in one call.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return EXIT_OK;
}

}  // namespace sim
