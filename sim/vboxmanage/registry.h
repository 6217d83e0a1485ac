// The registry of machines and media ("VirtualBox.xml" in the user home, in
// KvFile form). Callers hold a RegistryLock from load() to save().
#ifndef DRENNIK_SIM_REGISTRY_H
#define DRENNIK_SIM_REGISTRY_H

#include <map>
#include <string>
#include <vector>

namespace sim {

struct MachineEntry {
    std::string uuid;
    std::string name;
    std::string settings_file;  // absolute path of <folder>/<name>.vbox
};

// A medium known to the registry. A medium is registered when it is first
// attached (storageattach) or opened (showhdinfo of an unregistered file).
struct Medium {
    std::string uuid;
    std::string path;  // absolute
    std::string kind;  // "hdd", "dvd" or "floppy"
};

struct Registry {
    std::vector<MachineEntry> machines;
    std::vector<Medium> media;
    // Remaining counts of the sim.conf faults, by Fault::key, so that a
    // fault "COUNT" spans processes.
    std::map<std::string, long long> fault_remaining;

    // Reads the registry (an absent file is an empty registry). False when
    // it exists but cannot be read.
    bool load();
    // Replaces the registry file atomically.
    bool save() const;

    // By name, or by UUID (with or without braces). Null when unknown.
    MachineEntry* find_machine(const std::string& name_or_uuid);
    // By absolute path (the argument is made absolute first), or by UUID.
    Medium* find_medium(const std::string& path_or_uuid);
    void remove_machine(const std::string& uuid);
    void remove_medium(const std::string& uuid);
};

}  // namespace sim

#endif  // DRENNIK_SIM_REGISTRY_H
