// Which states of a machine still hold a tag of its QEMU overlay.
#include "qemu_overlay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sim::Machine;
using sim::Snapshot;

Machine machine(const std::string& state, const std::string& saved_tag, int session_pid,
                const std::vector<std::string>& snapshot_tags) {
    Machine m;
    m.state = state;
    m.saved_tag = saved_tag;
    m.session_pid = session_pid;
    int n = 0;
    for (const auto& t : snapshot_tags) {
        Snapshot s;
        // Uuids count from u1 in list order, so an except of "u1" names the first snapshot.
        s.uuid = "u" + std::to_string(++n);
        s.tag = t;
        m.snapshots.push_back(s);
    }
    return m;
}

// With tags {"t", "t"} and except "u1", the check skips u1 but u2 still matches, so the tag is in
// use; with the single snapshot "snap-1" the same except leaves no holder. An empty tag gives
// false even where the saved tag is empty too and would compare equal.
TEST(QemuOverlayTest, TagsInUse) {
    struct Case {
        const char* what;
        Machine m;
        std::string tag, except;
        bool in_use;
    } cases[] = {
        {"the saved state's", machine("saved", "saved-1", 0, {}), "saved-1", "", true},
        {"kept by a dead resume", machine("aborted-saved", "saved-1", 0, {}), "saved-1", "", true},
        {"a running machine has resumed it", machine("saved", "saved-1", 4242, {}), "saved-1", "",
         false},
        {"left behind by a power-off", machine("poweroff", "saved-1", 0, {}), "saved-1", "", false},
        {"a snapshot's", machine("poweroff", "", 0, {"snap-1"}), "snap-1", "", true},
        {"only the snapshot being deleted", machine("poweroff", "", 0, {"snap-1"}), "snap-1", "u1",
         false},
        {"shared by another snapshot", machine("poweroff", "", 0, {"t", "t"}), "t", "u1", true},
        {"shared with the saved state", machine("saved", "t", 0, {"t"}), "t", "u1", true},
        {"nobody's", machine("saved", "saved-1", 0, {"snap-1"}), "snap-2", "", false},
        {"no tag at all", machine("saved", "", 0, {""}), "", "", false},
    };
    // EXPECT_EQ carries on after a mismatch, so the text in what tells which rows failed.
    for (const auto& c : cases)
        EXPECT_EQ(sim::qemu_tag_in_use(c.m, c.tag, c.except), c.in_use) << c.what;
}

TEST(QemuOverlayTest, OverlayNeededWhileAStateHoldsMemory) {
    EXPECT_FALSE(sim::qemu_overlay_needed(machine("poweroff", "", 0, {"", ""})));
    EXPECT_FALSE(sim::qemu_overlay_needed(machine("saved", "", 0, {})));
    // A leftover tag is not enough: "aborted" does not count as having a saved state, so saved-1
    // is ignored here.
    EXPECT_FALSE(sim::qemu_overlay_needed(machine("aborted", "saved-1", 0, {})));
    EXPECT_TRUE(sim::qemu_overlay_needed(machine("saved", "saved-1", 0, {})));
    // The first snapshot's empty tag is passed over and the second one, snap-2, decides.
    EXPECT_TRUE(sim::qemu_overlay_needed(machine("poweroff", "", 0, {"", "snap-2"})));
    Machine m;
    m.settings_file = "/vms/q/q.vbox";
    EXPECT_EQ(sim::qemu_overlay_path(m), "/vms/q/Snapshots/overlay.qcow2");
}

}  // namespace
