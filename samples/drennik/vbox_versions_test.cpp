// The version table: what the back end believes each release has and how
// it is spoken to. A row added for a new release gets its case here.
#include "vbox_versions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vboxmanage::VBOX_VERSION_FACTS;
using vboxmanage::vbox_version_facts;

TEST(VboxVersionTable, FactsByVersion) {
    const char kOld[] = "Oracle VM VirtualBox Extension Pack";
    const char kNew[] = "Oracle VirtualBox Extension Pack";
    const struct {
        const char* version;
        bool groups;
        const char* sata;
        const char* clipboard;
        const char* dnd;
        const char* pack;
        bool base_rd;
    } cases[] = {
        // The strict "newer than 4.2.0" rule for groups, "newer than 4.3.0"
        // for the port count.
        {"4.1.18", false, "--sataportcount", "--clipboard", "--draganddrop", kOld, false},
        {"4.2.0", false, "--sataportcount", "--clipboard", "--draganddrop", kOld, false},
        {"4.2.1", true, "--sataportcount", "--clipboard", "--draganddrop", kOld, false},
        {"4.3.0", true, "--sataportcount", "--clipboard", "--draganddrop", kOld, false},
        {"4.3.1", true, "--portcount", "--clipboard", "--draganddrop", kOld, false},
        {"5.2.44", true, "--portcount", "--clipboard", "--draganddrop", kOld, false},
        {"6.0.24", true, "--portcount", "--clipboard", "--draganddrop", kOld, false},
        // 6.1.0-6.1.3 know only the new clipboard name; the old drag and
        // drop name is not known to have come back.
        {"6.1.0", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kOld, false},
        {"6.1.50", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kOld, false},
        {"7.0.0", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kOld, false},
        {"7.0.26", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kOld, false},
        {"7.1.0", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kNew, false},
        {"7.2.4", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kNew, false},
        {"7.2.6", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kNew, true},
        // A later release is taken to speak as the newest one known.
        {"8.0.0", true, "--portcount", "--clipboard-mode", "--drag-and-drop", kNew, true},
        // Not three numbers: the oldest row, as is_virtualbox_version_newer
        // answers "not newer" then.
        {"Unknown", false, "--sataportcount", "--clipboard", "--draganddrop", kOld, false},
        {"", false, "--sataportcount", "--clipboard", "--draganddrop", kOld, false},
        {"7.1", false, "--sataportcount", "--clipboard", "--draganddrop", kOld, false},
    };
    for (const auto& c : cases) {
        const VBOX_VERSION_FACTS& f = vbox_version_facts(c.version);
        SCOPED_TRACE(c.version);
        EXPECT_EQ(f.bandwidth_groups, c.groups);
        EXPECT_STREQ(f.sata_port_count, c.sata);
        EXPECT_STREQ(f.clipboard, c.clipboard);
        EXPECT_STREQ(f.drag_and_drop, c.dnd);
        EXPECT_STREQ(f.remote_desktop_pack, c.pack);
        EXPECT_EQ(f.vrde_in_base_package, c.base_rd);
        // One spelling works on every version that has groups.
        EXPECT_STREQ(f.nic_bandwidth_group, "--nicbandwidthgroup1");
    }
}

// A row out of order would hide every row after it from the lookup.
TEST(VboxVersionTable, RowsAreInVersionOrderAndCoverEverySupportedMinor) {
    size_t n = 0;
    const VBOX_VERSION_FACTS* rows = vboxmanage::vbox_version_table(n);
    ASSERT_GT(n, 0u);
    for (size_t i = 1; i < n; ++i) {
        const VBOX_VERSION_FACTS& a = rows[i - 1];
        const VBOX_VERSION_FACTS& b = rows[i];
        bool ascending = a.major != b.major   ? a.major < b.major
                         : a.minor != b.minor ? a.minor < b.minor
                                              : a.release < b.release;
        EXPECT_TRUE(ascending) << "row " << i;
    }
    const int kSupported[][2] = {{4, 2}, {4, 3}, {5, 0}, {5, 1}, {5, 2},
                                 {6, 0}, {6, 1}, {7, 0}, {7, 1}, {7, 2}};
    for (const auto& v : kSupported) {
        const std::string version = std::to_string(v[0]) + "." + std::to_string(v[1]) + ".99";
        const VBOX_VERSION_FACTS& f = vbox_version_facts(version);
        EXPECT_EQ(f.major * 100 + f.minor, v[0] * 100 + v[1]) << version;
    }
}

TEST(VboxVersionTable, RemoteDesktopPackNamesOfEveryRowOnce) {
    EXPECT_EQ(vboxmanage::vbox_remote_desktop_pack_names(),
              (std::vector<std::string>{"Oracle VM VirtualBox Extension Pack",
                                        "Oracle VirtualBox Extension Pack"}));
}

}  // namespace
