// What each VirtualBox version has and how its command line is spelled, in
// one table by version. The operations ask this table instead of comparing
// versions themselves, so that supporting a new release, or an option that a
// release drops, is a change to that table (and its test) alone.
#ifndef DRENNIK_HARNESS_VBOX_VERSIONS_H
#define DRENNIK_HARNESS_VBOX_VERSIONS_H

#include <cstddef>
#include <string>
#include <vector>

namespace vboxmanage {

// The facts of one row. A row holds from its version on until the next
// row's version; the pointers point at static text.
struct VBOX_VERSION_FACTS {
    int major, minor, release;  // the first version the row describes

    // Machines have bandwidth groups ("bandwidthctl"); before them the only
    // network throttle is the adapter's own speed.
    bool bandwidth_groups;
    // The remote-desktop server ships with the base package, so remote
    // desktop needs no extension pack.
    bool vrde_in_base_package;
    // The name under which the extension pack that carries the
    // remote-desktop module is listed.
    const char* remote_desktop_pack;

    // Option spellings that are not the same on every supported version.
    // Every other option the back end passes is spelled the same everywhere
    // (7.0 accepts the undashed names as aliases, 7.1 the CPU options
    // without their "--x86-" prefix); when a release drops one, it gets a
    // field here.
    const char* sata_port_count;      // storagectl
    const char* clipboard;            // modifyvm
    const char* drag_and_drop;        // modifyvm
    const char* nic_bandwidth_group;  // modifyvm, first adapter
};

// The row for a version text as initialisation stores it ("%d.%d.%d" or
// "Unknown"). A version older than the first row gets the first row; a
// version newer than the last row gets the last row, on the assumption that
// a newer release still speaks as the newest one known. A text that is not
// three numbers gets the first row too: the same answer
// is_virtualbox_version_newer gives for it, which is "not newer than
// anything".
const VBOX_VERSION_FACTS& vbox_version_facts(const std::string& version);

// The table itself, oldest row first, for its test and its documentation.
const VBOX_VERSION_FACTS* vbox_version_table(size_t& rows);

// Every name the remote-desktop extension pack is listed under in some row,
// oldest first, each once. A host's listing is read against all of them, so
// that a pack is found whatever the version query made of the installation.
std::vector<std::string> vbox_remote_desktop_pack_names();

}  // namespace vboxmanage

#endif  // DRENNIK_HARNESS_VBOX_VERSIONS_H
