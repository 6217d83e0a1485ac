/*
 * Keeps the machines, the media and the remaining fault counts in one key-value file between
 * processes. load() rebuilds the three members from its keys, the find and remove methods work on
 * them in memory, and nothing reaches the file until save() writes the whole set back.
 */
#include "registry.h"

#include <cctype>
#include <cstdlib>

#include "home.h"
#include "kvfile.h"

namespace sim {
namespace {

const char kRegistryFile[] = "VirtualBox.xml";

// UUIDs are compared without braces and without regard to case, as the
// tool accepts "{ABC...}" as well as "abc...".
std::string plain_uuid(const std::string& s) {
    std::string u = s;
    // Braces go only as a pair, so "{abc" keeps its brace and does not equal "abc".
    if (u.size() >= 2 && u.front() == '{' && u.back() == '}') u = u.substr(1, u.size() - 2);
    for (char& c : u)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return u;
}

}  // namespace

bool Registry::load() {
    // Emptied before the file is read, so a failed load leaves an empty registry, not stale
    // entries.
    machines.clear();
    media.clear();
    fault_remaining.clear();
    KvFile kv;
    if (!kv.load(home_file(kRegistryFile), true)) return false;

    long long n = kv.get_int("machine.count");
    for (long long i = 0; i < n; ++i) {
        std::string p = "machine." + std::to_string(i) + ".";
        MachineEntry e{kv.get(p + "uuid"), kv.get(p + "name"), kv.get(p + "settings_file")};
        // An entry without a UUID is dropped, and the next save() numbers the remaining ones
        // without a gap.
        if (!e.uuid.empty()) machines.push_back(e);
    }
    n = kv.get_int("medium.count");
    for (long long i = 0; i < n; ++i) {
        std::string p = "medium." + std::to_string(i) + ".";
        Medium m{kv.get(p + "uuid"), kv.get(p + "path"), kv.get(p + "kind")};
        if (!m.uuid.empty()) media.push_back(m);
    }
    const std::string fault_prefix = "fault.";
    for (const auto& e : kv.entries()) {
        if (e.first.compare(0, fault_prefix.size(), fault_prefix) != 0) continue;
        // The key is what follows the prefix: "fault.3-ab" fills fault_remaining["3-ab"], the form
        // in which take_fault() looks it up.
        fault_remaining[e.first.substr(fault_prefix.size())] = kv.get_int(e.first);
    }
    return true;
}

bool Registry::save() const {
    KvFile kv;
    kv.set_int("machine.count", static_cast<long long>(machines.size()));
    for (size_t i = 0; i < machines.size(); ++i) {
        std::string p = "machine." + std::to_string(i) + ".";
        kv.set(p + "uuid", machines[i].uuid);
        kv.set(p + "name", machines[i].name);
        kv.set(p + "settings_file", machines[i].settings_file);
    }
    kv.set_int("medium.count", static_cast<long long>(media.size()));
    for (size_t i = 0; i < media.size(); ++i) {
        std::string p = "medium." + std::to_string(i) + ".";
        kv.set(p + "uuid", media[i].uuid);
        kv.set(p + "path", media[i].path);
        kv.set(p + "kind", media[i].kind);
    }
    for (const auto& f : fault_remaining)
        kv.set_int("fault." + f.first, f.second);
    return kv.save(home_file(kRegistryFile));
}

// Two passes, so that a UUID match anywhere wins over a machine whose name is the same text. Names
// are compared exactly, with case. The pointer goes into the vector, so adding or removing
// machines can invalidate it.
MachineEntry* Registry::find_machine(const std::string& name_or_uuid) {
    std::string u = plain_uuid(name_or_uuid);
    for (auto& m : machines) {
        if (plain_uuid(m.uuid) == u) return &m;
    }
    for (auto& m : machines) {
        if (m.name == name_or_uuid) return &m;
    }
    return nullptr;
}

Medium* Registry::find_medium(const std::string& path_or_uuid) {
    std::string u = plain_uuid(path_or_uuid);
    for (auto& m : media) {
        if (plain_uuid(m.uuid) == u) return &m;
    }
    std::string path = absolute_path(path_or_uuid);
    for (auto& m : media) {
        if (m.path == path) return &m;
    }
    return nullptr;
}

void Registry::remove_machine(const std::string& uuid) {
    std::string u = plain_uuid(uuid);
    for (auto it = machines.begin(); it != machines.end();) {
        // erase() returns the element after the removed one, so only the other branch steps on.
        it = plain_uuid(it->uuid) == u ? machines.erase(it) : it + 1;
    }
}

void Registry::remove_medium(const std::string& uuid) {
    std::string u = plain_uuid(uuid);
    for (auto it = media.begin(); it != media.end();) {
        it = plain_uuid(it->uuid) == u ? media.erase(it) : it + 1;
    }
}

}  // namespace sim
