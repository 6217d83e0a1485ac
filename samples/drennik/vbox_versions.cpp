#include "vbox_versions.h"

#include <algorithm>
#include <cstdio>

namespace vboxmanage {

namespace {

const char kOldPack[] = "Oracle VM VirtualBox Extension Pack";
const char kNewPack[] = "Oracle VirtualBox Extension Pack";
const char kSataPorts[] = "--sataportcount";
const char kPorts[] = "--portcount";
const char kClip[] = "--clipboard";
const char kClipMode[] = "--clipboard-mode";
const char kDnd[] = "--draganddrop";
const char kDndDashed[] = "--drag-and-drop";
// Spelt the undashed way everywhere: 7.0's "--nic-bandwidth-group1" is an
// alias of it.
const char kNicGroup[] = "--nicbandwidthgroup1";

// One row for each supported minor release, and one more wherever a fact
// changes inside a minor release. To support a new release: add its row at
// the end, copying the row above and changing what the release changed,
// then add its case to vbox_versions_test.cpp. Nothing else compares
// versions or names a release's pack.
//
// Columns: first version; bandwidth groups; remote-desktop server in the
// base package; remote-desktop pack name; then the option spellings in the
// order of the struct.
const VBOX_VERSION_FACTS kRows[] = {
    {4, 2, 0, false, false, kOldPack, kSataPorts, kClip, kDnd, kNicGroup},
    // Bandwidth groups are usable only after 4.2.0.
    {4, 2, 1, true, false, kOldPack, kSataPorts, kClip, kDnd, kNicGroup},
    // storagectl's "--sataportcount" became "--portcount" after 4.3.0.
    {4, 3, 0, true, false, kOldPack, kSataPorts, kClip, kDnd, kNicGroup},
    {4, 3, 1, true, false, kOldPack, kPorts, kClip, kDnd, kNicGroup},
    {5, 0, 0, true, false, kOldPack, kPorts, kClip, kDnd, kNicGroup},
    {5, 1, 0, true, false, kOldPack, kPorts, kClip, kDnd, kNicGroup},
    {5, 2, 0, true, false, kOldPack, kPorts, kClip, kDnd, kNicGroup},
    {6, 0, 0, true, false, kOldPack, kPorts, kClip, kDnd, kNicGroup},
    // 6.1.0 renamed both; 6.1.0 to 6.1.3 reject "--clipboard" outright, and
    // no release is known to take "--draganddrop" back.
    {6, 1, 0, true, false, kOldPack, kPorts, kClipMode, kDndDashed, kNicGroup},
    {7, 0, 0, true, false, kOldPack, kPorts, kClipMode, kDndDashed, kNicGroup},
    {7, 1, 0, true, false, kNewPack, kPorts, kClipMode, kDndDashed, kNicGroup},
    {7, 2, 0, true, false, kNewPack, kPorts, kClipMode, kDndDashed, kNicGroup},
    // 7.2.6 moved the remote-desktop server out of the extension pack.
    {7, 2, 6, true, true, kNewPack, kPorts, kClipMode, kDndDashed, kNicGroup},
};

bool at_or_after(int a1, int a2, int a3, const VBOX_VERSION_FACTS& row) {
    if (a1 != row.major) return a1 > row.major;
    if (a2 != row.minor) return a2 > row.minor;
    return a3 >= row.release;
}

}  // namespace

const VBOX_VERSION_FACTS& vbox_version_facts(const std::string& version) {
    int major = 0, minor = 0, release = 0;
    if (std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &release) != 3) return kRows[0];
    const VBOX_VERSION_FACTS* found = &kRows[0];
    for (const VBOX_VERSION_FACTS& row : kRows) {
        if (!at_or_after(major, minor, release, row)) break;
        found = &row;
    }
    return *found;
}

const VBOX_VERSION_FACTS* vbox_version_table(size_t& rows) {
    rows = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

std::vector<std::string> vbox_remote_desktop_pack_names() {
    std::vector<std::string> names;
    for (const VBOX_VERSION_FACTS& row : kRows) {
        if (std::find(names.begin(), names.end(), row.remote_desktop_pack) == names.end()) {
            names.push_back(row.remote_desktop_pack);
        }
    }
    return names;
}

}  // namespace vboxmanage
