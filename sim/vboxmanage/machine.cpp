/*
 * Stores machines and the reports of their VM processes as key=value files, and works out a
 * machine's state when the process running it may have died. Machine::load and Machine::save
 * mirror each other key by key, with lists held as a count plus numbered items. The session
 * functions weigh session_pid against /proc, the process's own report and its death record.
 * effective_state only derives an answer and leaves the Machine alone, while reap_dead_session
 * writes the outcome into the Machine and ends the session, after which the caller has to save.
 */
#include "machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "home.h"
#include "kvfile.h"
#include "simconf.h"
#include "simsup/clock.h"
#include "simsup/proc.h"

using namespace simsup;

namespace sim {
namespace {

// Brings a uuid to one form for comparing: "{AB-1}" becomes "ab-1". One pair of braces is removed,
// and only when both are there.
std::string plain_uuid(const std::string& s) {
    std::string u = s;
    // The size test comes first because front() and back() are undefined on an empty string.
    if (u.size() >= 2 && u.front() == '{' && u.back() == '}') u = u.substr(1, u.size() - 2);
    for (char& c : u)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return u;
}

// Numbered list keys: "ctl.3.name".
std::string item(const char* list, size_t i, const char* field) {
    std::string k = list;
    k += '.';
    k += std::to_string(i);
    k += '.';
    k += field;
    return k;
}

std::string count_key(const char* list) {
    return std::string(list) + ".count";
}

// The prefix must bring its own final dot: "saved_position." gives "saved_position.line". The
// amounts go through set_double, whose exact round trip lets the guest resume just where it
// stopped.
void save_position(KvFile& kv, const std::string& p, const GuestPosition& g) {
    kv.set_int(p + "line", g.line);
    kv.set_double(p + "done", g.done);
    kv.set_double(p + "cpu_time", g.cpu_time);
    kv.set_double(p + "tx_bytes", g.tx_bytes);
    kv.set_double(p + "rx_bytes", g.rx_bytes);
}

// A missing key reads as 0, so a file without a position gives the start of the guest's program.
GuestPosition load_position(const KvFile& kv, const std::string& p) {
    GuestPosition g;
    g.line = static_cast<int>(kv.get_int(p + "line"));
    g.done = kv.get_double(p + "done");
    g.cpu_time = kv.get_double(p + "cpu_time");
    g.tx_bytes = kv.get_double(p + "tx_bytes");
    g.rx_bytes = kv.get_double(p + "rx_bytes");
    return g;
}

// An absent, unreadable or negative count gives an empty list. A negative one must not reach the
// cast: -1 would become the largest size_t and the caller's resize would fail.
size_t list_size(const KvFile& kv, const char* list) {
    long long n = kv.get_int(count_key(list));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

// "/vms/a/a.vbox" gives "/vms/a". A bare "a.vbox" gives ".", and "/a.vbox" gives "/" where cutting
// at the slash would leave an empty string.
std::string Machine::folder() const {
    size_t slash = settings_file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return settings_file.substr(0, slash);
}

std::string Machine::log_folder() const {
    return folder() + "/Logs";
}

bool Machine::load(const std::string& settings_path) {
    KvFile kv;
    // Leaving before the reset below keeps the object as it was when the file cannot be read.
    if (!kv.load(settings_path)) return false;
    // Start from the defaults, so that a key missing from an older file
    // keeps a new machine's value.
    *this = Machine();
    Machine& m = *this;
    // save() writes to this path and folder() is cut from it, so it is made absolute to stay valid
    // if the working directory changes.
    m.settings_file = absolute_path(settings_path);
    m.uuid = kv.get("uuid");
    m.name = kv.get("name");
    // Here and below, the second argument is the field's own value after the reset, so the
    // defaults are kept in one place, the struct. Fields read without one fall back to empty or 0.
    m.ostype = kv.get("ostype", m.ostype);
    m.description = kv.get("description");
    m.memory = static_cast<int>(kv.get_int("memory", m.memory));
    m.cpus = static_cast<int>(kv.get_int("cpus", m.cpus));
    m.vram = static_cast<int>(kv.get_int("vram", m.vram));
    m.acpi = kv.get_bool("acpi", m.acpi);
    m.ioapic = kv.get_bool("ioapic", m.ioapic);
    // The keys count from 1 and the array from 0: boot[0] is stored as "boot1".
    for (int i = 0; i < 4; ++i) {
        m.boot[i] = kv.get("boot" + std::to_string(i + 1), m.boot[i]);
    }
    m.nic1 = kv.get("nic1", m.nic1);
    m.cableconnected1 = kv.get_bool("cableconnected1", m.cableconnected1);
    m.natdnsproxy1 = kv.get_bool("natdnsproxy1", m.natdnsproxy1);
    m.bridgeadapter1 = kv.get("bridgeadapter1");
    m.nicspeed1 = static_cast<int>(kv.get_int("nicspeed1", m.nicspeed1));
    m.nicbandwidthgroup1 = kv.get("nicbandwidthgroup1");
    m.usb = kv.get_bool("usb", m.usb);
    m.uart1 = kv.get("uart1", m.uart1);
    m.uart2 = kv.get("uart2", m.uart2);
    m.lpt1 = kv.get("lpt1", m.lpt1);
    m.lpt2 = kv.get("lpt2", m.lpt2);
    m.audio = kv.get("audio", m.audio);
    m.clipboard = kv.get("clipboard", m.clipboard);
    m.draganddrop = kv.get("draganddrop", m.draganddrop);
    m.hwvirtex = kv.get_bool("hwvirtex", m.hwvirtex);
    m.vrde = kv.get_bool("vrde", m.vrde);
    m.vrdeextpack = kv.get("vrdeextpack", m.vrdeextpack);
    m.vrdeauthlibrary = kv.get("vrdeauthlibrary", m.vrdeauthlibrary);
    m.vrdeauthtype = kv.get("vrdeauthtype", m.vrdeauthtype);
    m.vrdeport = kv.get("vrdeport", m.vrdeport);
    m.vrdeaddress = kv.get("vrdeaddress");
    m.cpuexecutioncap = static_cast<int>(kv.get_int("cpuexecutioncap", m.cpuexecutioncap));

    // The lists are empty after the reset, so resize builds new elements with their struct
    // defaults; hostiocache and portcount below then serve as their own fallback.
    m.controllers.resize(list_size(kv, "ctl"));
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        StorageController& c = m.controllers[i];
        c.name = kv.get(item("ctl", i, "name"));
        c.bus = kv.get(item("ctl", i, "bus"));
        c.controller = kv.get(item("ctl", i, "controller"));
        c.hostiocache = kv.get_bool(item("ctl", i, "hostiocache"), c.hostiocache);
        c.portcount = static_cast<int>(kv.get_int(item("ctl", i, "portcount"), c.portcount));
    }
    m.attachments.resize(list_size(kv, "attach"));
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        Attachment& a = m.attachments[i];
        a.controller = kv.get(item("attach", i, "controller"));
        a.port = static_cast<int>(kv.get_int(item("attach", i, "port")));
        a.device = static_cast<int>(kv.get_int(item("attach", i, "device")));
        a.type = kv.get(item("attach", i, "type"));
        a.medium = kv.get(item("attach", i, "medium"));
        a.medium_uuid = kv.get(item("attach", i, "medium_uuid"));
    }
    m.bandwidth_groups.resize(list_size(kv, "bwgroup"));
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        BandwidthGroup& b = m.bandwidth_groups[i];
        b.name = kv.get(item("bwgroup", i, "name"));
        b.type = kv.get(item("bwgroup", i, "type"));
        b.bytes_per_sec = kv.get_double(item("bwgroup", i, "bytes_per_sec"));
        b.limit_text = kv.get(item("bwgroup", i, "limit_text"));
    }
    m.shared_folders.resize(list_size(kv, "sf"));
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        m.shared_folders[i].name = kv.get(item("sf", i, "name"));
        m.shared_folders[i].hostpath = kv.get(item("sf", i, "hostpath"));
    }
    m.natpf1.resize(list_size(kv, "natpf1"));
    for (size_t i = 0; i < m.natpf1.size(); ++i) {
        NatRule& r = m.natpf1[i];
        r.name = kv.get(item("natpf1", i, "name"));
        r.proto = kv.get(item("natpf1", i, "proto"));
        r.host_ip = kv.get(item("natpf1", i, "host_ip"));
        r.host_port = static_cast<int>(kv.get_int(item("natpf1", i, "host_port")));
        r.guest_ip = kv.get(item("natpf1", i, "guest_ip"));
        r.guest_port = static_cast<int>(kv.get_int(item("natpf1", i, "guest_port")));
    }
    m.snapshots.resize(list_size(kv, "snap"));
    for (size_t i = 0; i < m.snapshots.size(); ++i) {
        Snapshot& s = m.snapshots[i];
        s.uuid = kv.get(item("snap", i, "uuid"));
        s.name = kv.get(item("snap", i, "name"));
        s.parent_uuid = kv.get(item("snap", i, "parent_uuid"));
        s.online = kv.get_bool(item("snap", i, "online"));
        // The field name ends in a dot because it becomes load_position's prefix:
        // "snap.0.position." leads to "snap.0.position.line".
        s.position = load_position(kv, item("snap", i, "position."));
        s.tag = kv.get(item("snap", i, "tag"));
        s.description = kv.get(item("snap", i, "description"));
        // A list within a list: the item key serves as the name of the inner list. For snapshot 2
        // this is "snap.2.hdd", its length is in "snap.2.hdd.count" and its first disk in
        // "snap.2.hdd.0.path".
        const std::string hdds = item("snap", i, "hdd");
        s.hdds.resize(list_size(kv, hdds.c_str()));
        for (size_t j = 0; j < s.hdds.size(); ++j)
            s.hdds[j] = kv.get(item(hdds.c_str(), j, "path"));
    }
    m.current_snapshot = kv.get("current_snapshot");

    m.state = kv.get("state", m.state);
    m.state_change_time = kv.get_double("state_change_time");
    m.saved_position = load_position(kv, "saved_position.");
    m.saved_tag = kv.get("saved_tag");
    m.session_pid = static_cast<int>(kv.get_int("session_pid"));
    m.unlock_until = kv.get_double("unlock_until");
    return true;
}

// Builds the whole file anew instead of editing the old one, so items of a shortened list leave
// nothing behind, and a key that is not written here disappears at the next save. A new field
// therefore needs a line both here and in load().
bool Machine::save() const {
    const Machine& m = *this;
    KvFile kv;
    kv.set("uuid", m.uuid);
    kv.set("name", m.name);
    kv.set("ostype", m.ostype);
    kv.set("description", m.description);
    kv.set_int("memory", m.memory);
    kv.set_int("cpus", m.cpus);
    kv.set_int("vram", m.vram);
    kv.set_bool("acpi", m.acpi);
    kv.set_bool("ioapic", m.ioapic);
    for (int i = 0; i < 4; ++i)
        kv.set("boot" + std::to_string(i + 1), m.boot[i]);
    kv.set("nic1", m.nic1);
    kv.set_bool("cableconnected1", m.cableconnected1);
    kv.set_bool("natdnsproxy1", m.natdnsproxy1);
    kv.set("bridgeadapter1", m.bridgeadapter1);
    kv.set_int("nicspeed1", m.nicspeed1);
    kv.set("nicbandwidthgroup1", m.nicbandwidthgroup1);
    kv.set_bool("usb", m.usb);
    kv.set("uart1", m.uart1);
    kv.set("uart2", m.uart2);
    kv.set("lpt1", m.lpt1);
    kv.set("lpt2", m.lpt2);
    kv.set("audio", m.audio);
    kv.set("clipboard", m.clipboard);
    kv.set("draganddrop", m.draganddrop);
    kv.set_bool("hwvirtex", m.hwvirtex);
    kv.set_bool("vrde", m.vrde);
    kv.set("vrdeextpack", m.vrdeextpack);
    kv.set("vrdeauthlibrary", m.vrdeauthlibrary);
    kv.set("vrdeauthtype", m.vrdeauthtype);
    kv.set("vrdeport", m.vrdeport);
    kv.set("vrdeaddress", m.vrdeaddress);
    kv.set_int("cpuexecutioncap", m.cpuexecutioncap);

    // The count decides how many items load() reads, so it has to match the loop that follows; it
    // is written for an empty list too.
    kv.set_int(count_key("ctl"), static_cast<long long>(m.controllers.size()));
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const StorageController& c = m.controllers[i];
        kv.set(item("ctl", i, "name"), c.name);
        kv.set(item("ctl", i, "bus"), c.bus);
        kv.set(item("ctl", i, "controller"), c.controller);
        kv.set_bool(item("ctl", i, "hostiocache"), c.hostiocache);
        kv.set_int(item("ctl", i, "portcount"), c.portcount);
    }
    kv.set_int(count_key("attach"), static_cast<long long>(m.attachments.size()));
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        const Attachment& a = m.attachments[i];
        kv.set(item("attach", i, "controller"), a.controller);
        kv.set_int(item("attach", i, "port"), a.port);
        kv.set_int(item("attach", i, "device"), a.device);
        kv.set(item("attach", i, "type"), a.type);
        kv.set(item("attach", i, "medium"), a.medium);
        kv.set(item("attach", i, "medium_uuid"), a.medium_uuid);
    }
    kv.set_int(count_key("bwgroup"), static_cast<long long>(m.bandwidth_groups.size()));
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const BandwidthGroup& b = m.bandwidth_groups[i];
        kv.set(item("bwgroup", i, "name"), b.name);
        kv.set(item("bwgroup", i, "type"), b.type);
        kv.set_double(item("bwgroup", i, "bytes_per_sec"), b.bytes_per_sec);
        kv.set(item("bwgroup", i, "limit_text"), b.limit_text);
    }
    kv.set_int(count_key("sf"), static_cast<long long>(m.shared_folders.size()));
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        kv.set(item("sf", i, "name"), m.shared_folders[i].name);
        kv.set(item("sf", i, "hostpath"), m.shared_folders[i].hostpath);
    }
    kv.set_int(count_key("natpf1"), static_cast<long long>(m.natpf1.size()));
    for (size_t i = 0; i < m.natpf1.size(); ++i) {
        const NatRule& r = m.natpf1[i];
        kv.set(item("natpf1", i, "name"), r.name);
        kv.set(item("natpf1", i, "proto"), r.proto);
        kv.set(item("natpf1", i, "host_ip"), r.host_ip);
        kv.set_int(item("natpf1", i, "host_port"), r.host_port);
        kv.set(item("natpf1", i, "guest_ip"), r.guest_ip);
        kv.set_int(item("natpf1", i, "guest_port"), r.guest_port);
    }
    kv.set_int(count_key("snap"), static_cast<long long>(m.snapshots.size()));
    for (size_t i = 0; i < m.snapshots.size(); ++i) {
        const Snapshot& s = m.snapshots[i];
        kv.set(item("snap", i, "uuid"), s.uuid);
        kv.set(item("snap", i, "name"), s.name);
        kv.set(item("snap", i, "parent_uuid"), s.parent_uuid);
        kv.set_bool(item("snap", i, "online"), s.online);
        save_position(kv, item("snap", i, "position."), s.position);
        // Left out when empty: load() reads a missing tag as "", so the result is the same.
        // saved_tag and unlock_until below are treated alike.
        if (!s.tag.empty()) kv.set(item("snap", i, "tag"), s.tag);
        kv.set(item("snap", i, "description"), s.description);
        const std::string hdds = item("snap", i, "hdd");
        kv.set_int(count_key(hdds.c_str()), static_cast<long long>(s.hdds.size()));
        for (size_t j = 0; j < s.hdds.size(); ++j)
            kv.set(item(hdds.c_str(), j, "path"), s.hdds[j]);
    }
    kv.set("current_snapshot", m.current_snapshot);

    kv.set("state", m.state);
    kv.set_double("state_change_time", m.state_change_time);
    save_position(kv, "saved_position.", m.saved_position);
    if (!m.saved_tag.empty()) kv.set("saved_tag", m.saved_tag);
    kv.set_int("session_pid", m.session_pid);
    if (m.unlock_until > 0) kv.set_double("unlock_until", m.unlock_until);
    return kv.save(m.settings_file);
}

// A time already past makes this false, so unlock_until needs no clearing once the unlocking is
// over.
bool Machine::being_unlocked() const {
    return session_pid == 0 && unlock_until > dtime();
}

// Returns a pointer into the snapshots vector: adding or removing snapshots may invalidate it.
// Null when nothing matches.
Snapshot* Machine::find_snapshot(const std::string& name_or_uuid) {
    std::string u = plain_uuid(name_or_uuid);
    // All uuids are tried before any name, so a snapshot named like another's uuid cannot hide
    // that one. Uuids match regardless of case and braces.
    for (auto& s : snapshots) {
        if (plain_uuid(s.uuid) == u) return &s;
    }
    // Names must match exactly; among equal names the first in the list wins.
    for (auto& s : snapshots) {
        if (s.name == name_or_uuid) return &s;
    }
    return nullptr;
}

// Built from the folder and the name, so a change of either makes the report be looked for
// elsewhere.
std::string Runtime::path(const Machine& m) {
    return m.folder() + "/" + m.name + ".runtime";
}

// The file may still be that of an earlier process. The state functions below therefore compare
// pid with the machine's session_pid before they believe it.
bool Runtime::load(const Machine& m) {
    KvFile kv;
    if (!kv.load(path(m))) return false;
    *this = Runtime();
    pid = static_cast<int>(kv.get_int("pid"));
    state = kv.get("state");
    state_change_time = kv.get_double("state_change_time");
    position = load_position(kv, "position.");
    link_up = kv.get_bool("link_up", link_up);
    cpuexecutioncap = static_cast<int>(kv.get_int("cpuexecutioncap", cpuexecutioncap));
    return true;
}

bool Runtime::save(const Machine& m) const {
    KvFile kv;
    kv.set_int("pid", pid);
    kv.set("state", state);
    kv.set_double("state_change_time", state_change_time);
    save_position(kv, "position.", position);
    kv.set_bool("link_up", link_up);
    kv.set_int("cpuexecutioncap", cpuexecutioncap);
    return kv.save(path(m));
}

namespace {

// Reads until fread gives nothing instead of asking for the size first, since files in /proc
// report a size of 0. An unreadable file and an empty one both give "".
std::string read_small(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    // The limit is tested after each read: once 16 full blocks (65536 bytes) are held, the next
    // block is read but not appended, and the loop ends.
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0 && s.size() < 65536)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

}  // namespace

// Only a clear 'Z' in the stat file overrules process_exists: when the text is empty or too short,
// the process counts as running.
bool process_running(int pid) {
    if (!process_exists(pid)) return false;
    std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold ")" or blanks, so the last one is
    // sought. In "12 (a) b) Z 1" it is at 8, and the state letter at 10.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

bool session_alive(const Machine& m) {
    if (m.session_pid == 0 || !process_running(m.session_pid)) return false;
    // A VM process names its machine after --startvm on its command line.
    std::string cmd = read_small("/proc/" + std::to_string(m.session_pid) + "/cmdline");
    // Each argument in cmdline ends with a NUL: "vm\0--startvm\0box\0" splits into three. A last
    // piece without its NUL is kept as an argument.
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < cmd.size()) {
        size_t nul = cmd.find('\0', pos);
        if (nul == std::string::npos) nul = cmd.size();
        args.push_back(cmd.substr(pos, nul - pos));
        pos = nul + 1;
    }
    // Stopping one short of the end keeps args[i + 1] valid when --startvm comes last. The first
    // --startvm decides, and its value may be the uuid or the name.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--startvm") return args[i + 1] == m.uuid || args[i + 1] == m.name;
    }
    return false;
}

// Machine::saved() makes the same test on its own field, so a further saved state would have to be
// added to both.
bool has_saved_state(const std::string& state) {
    return state == "saved" || state == "aborted-saved";
}

std::string death_record_path(const Machine& m) {
    return m.folder() + "/" + m.name + ".death";
}

namespace {

// When the session's dead VM process died, from its watcher's record; false
// without a record of that process (its watcher is gone too: the death is
// taken as noticed long ago).
bool death_time(const Machine& m, double& when) {
    std::string text = read_small(death_record_path(m));
    int pid = 0;
    double t = 0;
    // A blank in the format matches any white space, line feeds included, so the pid and the time
    // may stand on separate lines. Empty text fails here as well.
    if (std::sscanf(text.c_str(), "pid %d time %lf", &pid, &t) != 2) return false;
    // The record's path is the same for each session of the machine, so one left by an earlier
    // process is told apart by its pid.
    if (pid != m.session_pid) return false;
    when = t;
    return true;
}

// A dead VM process not yet collected: its watcher is about to record the
// death, so it has not been noticed yet.
bool uncollected(const Machine& m) {
    return process_exists(m.session_pid) && !process_running(m.session_pid);
}

// The session's dead VM process has not been noticed yet.
bool death_unnoticed(const Machine& m, const SimConf& conf, double& died) {
    // With a record, the time alone decides: a death at 100 with a notice of 5 seconds stays
    // unnoticed until 105. Without one, `died` keeps the caller's value, and a notice of 0 means
    // that even an uncollected process counts as noticed.
    if (death_time(m, died)) return dtime() < died + conf.death_notice();
    return uncollected(m) && conf.death_notice() > 0;
}

// A saved state survives the VM process that was resuming it until the
// restore is done; a process that has run since has no saved state to keep.
std::string death_state(const Machine& m, const SimConf& conf) {
    if (!has_saved_state(m.state) || !conf.has_aborted_saved()) return "aborted";
    // The saved state is given up only on a report from this very process that shows it past
    // restoring, "running" for example. No report, or one with another pid, means it is not known
    // to have got that far, so the state is kept.
    Runtime rt;
    if (rt.load(m) && rt.pid == m.session_pid && rt.state != "starting" &&
        rt.state != "restoring") {
        return "aborted";
    }
    return "aborted-saved";
}

}  // namespace

// A machine without a session simply has its persistent state and time.
std::string effective_state(const Machine& m, double* change_time) {
    double when = m.state_change_time;
    std::string state = m.state;
    if (m.session_pid != 0) {
        SimConf conf;
        // Stays 0 when there is no death record; the choice of time further down relies on that.
        double died = 0;
        bool alive = session_alive(m);
        // The settings matter only for a dead session, so a live one skips reading them; the short
        // circuit below also keeps death_unnoticed from using them unloaded.
        if (!alive) conf.load();
        bool unnoticed = !alive && death_unnoticed(m, conf, died);
        if (alive || unnoticed) {
            Runtime rt;
            // Until the VM process has written its first report (or while
            // an old one of an earlier process is still there) it is
            // starting up.
            if (rt.load(m) && rt.pid == m.session_pid && !rt.state.empty()) {
                state = rt.state;
                when = rt.state_change_time;
            } else {
                // The time stays the machine's own state_change_time, as there is no report to
                // take a later one from.
                state = "starting";
            }
        } else {
            // Died without ending its session and noticed: the change is as
            // of the notice, or as of now without a record of the death,
            // until a writer reaps it.
            state = death_state(m, conf);
            // With a record, the time is the same at each call (100 + 5 = 105); without one, it
            // moves on with the clock.
            when = died > 0 ? died + conf.death_notice() : dtime();
        }
    }
    if (change_time) *change_time = when;
    return state;
}

bool reap_dead_session(Machine& m, bool at_once) {
    if (m.session_pid == 0 || session_alive(m)) return false;
    SimConf conf;
    conf.load();
    double died = 0;
    // With at_once the notice period is skipped, so a caller that saw the death need not wait it
    // out.
    if (!at_once && death_unnoticed(m, conf, died)) return false;
    // Must come before the changes below: death_state reads the old state and session_pid.
    m.state = death_state(m, conf);
    m.state_change_time = dtime();
    // The position and the tag belong to the saved state and go together; left behind, they would
    // describe memory the machine no longer claims to have.
    if (m.state != "aborted-saved") {
        m.saved_position = GuestPosition();
        m.saved_tag.clear();
    }
    // From here on the machine is no longer locked. The death record is removed too, as it
    // concerned only the process just reaped.
    m.session_pid = 0;
    ::unlink(death_record_path(m).c_str());
    return true;
}

}  // namespace sim
