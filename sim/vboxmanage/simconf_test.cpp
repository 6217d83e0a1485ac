/*
 * Checks the reading of sim.conf, the glob matcher and the counting of faults through the
 * registry. The fixture gives each test its own user home, writes the configuration there and
 * hands back what load() printed, so a test can check both the settings and the complaints. The
 * counting tests also load and save a real registry in that home around each command, as separate
 * processes would.
 */
#include "simconf.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry.h"
#include "testutil.h"

namespace sim {
namespace {

class SimConfTest : public ::testing::Test {
  protected:
    // Set before the test body runs, so that sim.conf and the registry both come from this
    // fixture's temporary folder and no counters pass from one test to another.
    void SetUp() override { setenv("VBOX_USER_HOME", home_.path().c_str(), 1); }
    void TearDown() override { unsetenv("VBOX_USER_HOME"); }

    // Loads `text` as sim.conf; returns what load() wrote on stderr.
    std::string load(const std::string& text) {
        // The whole file is replaced, while conf_ stays the same object; a test that calls this
        // twice therefore also checks that load() drops the earlier settings.
        testutil::write_file(home_.file("sim.conf"), text);
        return testutil::capture_stderr([&] { conf_.load(); });
    }

    testutil::TempDir home_;
    SimConf conf_;
};

TEST_F(SimConfTest, DefaultsWithoutFile) {
    std::string err = testutil::capture_stderr([&] { conf_.load(); });
    // An absent file is a normal case and must not print anything.
    EXPECT_EQ(err, "");
    EXPECT_EQ(conf_.version, "7.0.14r161095");
    EXPECT_EQ(conf_.hostinfo, "ok");
    EXPECT_TRUE(conf_.extpack);
    EXPECT_EQ(conf_.guest_additions, "/usr/share/virtualbox/VBoxGuestAdditions.iso");
    EXPECT_TRUE(conf_.bridged.empty());
    EXPECT_EQ(conf_.engine, "sim");
    EXPECT_TRUE(conf_.faults.empty());
    EXPECT_TRUE(conf_.vm_events.empty());
    EXPECT_EQ(conf_.vm_event("no-pid"), nullptr);
    EXPECT_FALSE(conf_.vm_ignores("poweroff"));
    EXPECT_EQ(conf_.save_rate(), kDefaultSaveRate);
    // -1 says that no fixed time is set, which differs from a time of 0.
    EXPECT_EQ(conf_.save_seconds(), -1);
    EXPECT_EQ(conf_.unlock_delay(), kDefaultUnlockDelay);
}

TEST_F(SimConfTest, Engine) {
    EXPECT_EQ(load("engine qemu\n"), "");
    EXPECT_EQ(conf_.engine, "qemu");
    EXPECT_EQ(conf_.engine_accel, "auto");
    EXPECT_EQ(load("engine qemu tcg\n"), "");
    EXPECT_EQ(conf_.engine_accel, "tcg");
    for (const char* bad :
         {"engine\n", "engine kvm\n", "engine qemu sim\n", "engine sim tcg\n"}) {
        // The complaint proves that the line was refused. The engine must then be "sim" again,
        // although the loads before this loop had set "qemu", because every load starts from the
        // defaults.
        EXPECT_NE(load(bad), "") << bad;
        EXPECT_EQ(conf_.engine, "sim") << bad;
    }
}

TEST_F(SimConfTest, QemuCap) {
    // An empty file, unlike the absent one in the defaults test, is opened and read, and must give
    // the same default.
    EXPECT_EQ(load(""), "");
    EXPECT_EQ(conf_.qemu_cap, "auto");
    EXPECT_EQ(load("qemu-cap duty\n"), "");
    EXPECT_EQ(conf_.qemu_cap, "duty");
    for (const char* bad : {"qemu-cap\n", "qemu-cap stop\n", "qemu-cap duty cgroup\n"}) {
        EXPECT_NE(load(bad), "") << bad;
        // The value "duty" from the load before the loop must not survive a refused line.
        EXPECT_EQ(conf_.qemu_cap, "auto") << bad;
    }
}

TEST_F(SimConfTest, EverySetting) {
    std::string err = load(
        "# a host with everything changed\n"
        "\n"
        "version 6.1.4_RPMFusionr136177   # distro build\n"
        "hostinfo no-kernel-module\n"
        "extpack no\n"
        "guest-additions /opt/vbox/Guest Additions.iso\n"
        "bridged eth0\n"
        "bridged en5: USB 10/100/1000 LAN\n"
        "fault \"controlvm * pause\" 2 locked\n"
        "fault snapshot*take* always code 0x80bb0005\n"
        "   fault * 1 hang 2.5\n"
        "fault list* 3 flaky 30\n"
        "fault \"showvminfo x\" always unreachable\n"
        "fault createvm* always rpc\n"
        "fault modifyvm* 0 silent\n"
        "vm start-fail VERR_VMX_NO_VMX\n"
        "vm no-pid\n"
        "vm slow-restore 4\n"
        "vm abort-after 10 VERR_EM_NO_MEMORY\n"
        "vm abort-after 3\n"
        "vm ignore savestate\n"
        "vm svc-crash-on restorecurrent\n"
        "vm save-rate 12.5\n"
        "vm save-seconds 50\n"
        "vm unlock-delay 0\n"
        "vm death-notice 1.5\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(conf_.version, "6.1.4_RPMFusionr136177");
    EXPECT_EQ(conf_.hostinfo, "no-kernel-module");
    EXPECT_FALSE(conf_.extpack);
    EXPECT_EQ(conf_.guest_additions, "/opt/vbox/Guest Additions.iso");
    // Both the order of the lines and the blanks inside the second name must be kept.
    EXPECT_EQ(conf_.bridged, (std::vector<std::string>{"eth0", "en5: USB 10/100/1000 LAN"}));

    struct WantFault {
        int line;
        const char* pattern;
        long long count;
        const char* kind;
        const char* arg;
    };
    // "always" is expected as -1, and a count of 0 is kept as 0. Arguments stay as the text from
    // the file, so the hex value keeps its "0x" prefix.
    const WantFault faults[] = {
        {9, "controlvm * pause", 2, "locked", ""},
        {10, "snapshot*take*", -1, "code", "0x80bb0005"},
        {11, "*", 1, "hang", "2.5"},
        {12, "list*", 3, "flaky", "30"},
        {13, "showvminfo x", -1, "unreachable", ""},
        {14, "createvm*", -1, "rpc", ""},
        {15, "modifyvm*", 0, "silent", ""},
    };
    // A fatal check, because the loop below indexes conf_.faults by the size of the table.
    ASSERT_EQ(conf_.faults.size(), std::size(faults));
    for (size_t i = 0; i < std::size(faults); ++i) {
        const Fault& f = conf_.faults[i];
        EXPECT_EQ(f.line, faults[i].line) << i;
        EXPECT_EQ(f.pattern, faults[i].pattern) << i;
        EXPECT_EQ(f.count, faults[i].count) << i;
        EXPECT_EQ(f.kind, faults[i].kind) << i;
        EXPECT_EQ(f.arg, faults[i].arg) << i;
    }

    // Eleven and not ten, as abort-after is stored twice; vm_event() hides the second one but does
    // not remove it.
    ASSERT_EQ(conf_.vm_events.size(), 11u);
    ASSERT_NE(conf_.vm_event("start-fail"), nullptr);
    EXPECT_EQ(conf_.vm_event("start-fail")->args, std::vector<std::string>{"VERR_VMX_NO_VMX"});
    EXPECT_TRUE(conf_.vm_event("no-pid")->args.empty());
    EXPECT_EQ(conf_.vm_event("slow-restore")->args, std::vector<std::string>{"4"});
    // The first of a repeated event counts.
    EXPECT_EQ(conf_.vm_event("abort-after")->args,
              (std::vector<std::string>{"10", "VERR_EM_NO_MEMORY"}));
    EXPECT_EQ(conf_.vm_event("svc-crash-on")->args, std::vector<std::string>{"restorecurrent"});
    EXPECT_TRUE(conf_.vm_ignores("savestate"));
    EXPECT_FALSE(conf_.vm_ignores("poweroff"));
    EXPECT_EQ(conf_.save_rate(), 12.5);
    EXPECT_EQ(conf_.save_seconds(), 50);
    // A given 0 must win over the default of 0.2, so the accessor has to tell "set to zero" from
    // "not set".
    EXPECT_EQ(conf_.unlock_delay(), 0);
    EXPECT_EQ(conf_.death_notice(), 1.5);
    EXPECT_FALSE(conf_.has_aborted_saved());  // 6.1

    // A second load starts from the defaults again.
    EXPECT_EQ(load("guest-additions none\n"), "");
    // The word "none" is stored as an empty string, which is how the settings say that there is no
    // image.
    EXPECT_EQ(conf_.guest_additions, "");
    EXPECT_EQ(conf_.version, "7.0.14r161095");
    EXPECT_TRUE(conf_.faults.empty());
    EXPECT_EQ(conf_.death_notice(), sim::kDefaultDeathNotice);
    EXPECT_TRUE(conf_.has_aborted_saved());
}

TEST_F(SimConfTest, BadLinesAreReportedAndIgnored) {
    // Each entry breaks one rule: a missing or surplus word, an unknown word, or a value out of
    // form or range. "fault x -1 locked" matters most, since -1 is the internal mark for "always"
    // and must not be reachable from the file.
    const char* const bad[] = {
        "bogus setting",
        "version",
        "hostinfo weird",
        "hostinfo ok extra",
        "extpack maybe",
        "bridged",
        "fault pattern",
        "fault x 2",
        "fault x two locked",
        "fault x -1 locked",
        "fault x 2 unknownkind",
        "fault x 2 locked extra",
        "fault x 2 code",
        "fault x 2 code nothex",
        "fault x 2 hang",
        "fault x 2 hang soon",
        "fault x 2 flaky 150",
        "fault \"unclosed 2 locked",
        "vm",
        "vm reboot",
        "vm start-fail",
        "vm no-pid extra",
        "vm slow-restore later",
        "vm abort-after",
        "vm ignore reset",
        "vm svc-crash-on",
        "vm save-rate",
        "vm save-rate 0",
        "vm save-rate fast",
        "vm save-rate 5 10",
        "vm save-seconds",
        "vm save-seconds -1",
        "vm unlock-delay soon",
        "vm unlock-delay 1 2",
        "vm death-notice",
        "vm death-notice -1",
        "vm death-notice soon",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        std::string err = load(std::string("hostinfo empty\n") + line + "\nextpack no\n");
        EXPECT_NE(err.find("sim.conf:2:"), std::string::npos) << err;
        // Neighbouring lines must not be blamed, which would happen if the line counter were off
        // by one or a good line were refused.
        EXPECT_EQ(err.find("sim.conf:1:"), std::string::npos) << err;
        EXPECT_EQ(err.find("sim.conf:3:"), std::string::npos) << err;
        // The good lines around it still count; the bad one leaves no trace.
        EXPECT_EQ(conf_.hostinfo, "empty");
        EXPECT_FALSE(conf_.extpack);
        EXPECT_EQ(conf_.version, "7.0.14r161095");
        EXPECT_TRUE(conf_.bridged.empty());
        // A fault or event that fails its checks must not be left half filled in the lists.
        EXPECT_TRUE(conf_.faults.empty());
        EXPECT_TRUE(conf_.vm_events.empty());
    }
}

TEST(SimGlobTest, Matches) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The pairs come mostly as a match and a near miss. "controlvm my vm pause" shows that one
    // star may span blanks, and "snapshot vm take" fails because the pattern still wants a blank
    // after "take". "*ab" on "aab" needs the star to give its first guess up, and the last case
    // shows that letter case counts.
    const Case cases[] = {
        {"*", "", true},
        {"*", "controlvm vm pause", true},
        {"", "", true},
        {"", "x", false},
        {"controlvm * pause", "controlvm vm pause", true},
        {"controlvm * pause", "controlvm my vm pause", true},
        {"controlvm * pause", "controlvm vm pause now", false},
        {"controlvm * pause", "controlvm vm resume", false},
        {"snapshot * take *", "snapshot vm take s1 --live", true},
        {"snapshot * take *", "snapshot vm take", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*/disk*", "storageattach /b/disk.vdi", true},
        {"**x", "abcx", true},
        {"*ab", "aab", true},
        {"list*", "LIST vms", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    }
}

TEST_F(SimConfTest, TakeFaultCountsAcrossRegistryLoads) {
    // The first two faults share a pattern, so their order decides: the counted one applies until
    // it is used up and the "always" one takes over.
    ASSERT_EQ(load("fault \"controlvm * pause\" 2 locked\n"
                   "fault \"controlvm * pause\" always code 80bb0005\n"
                   "fault \"list *\" always silent\n"
                   "fault \"snapshot *\" 1 rpc\n"),
              "");
    struct Step {
        const char* command;
        const char* kind;  // nullptr = no fault
    };
    // The commands are mixed on purpose: a "list" or "snapshot" between two pauses must not touch
    // the pause counter, which goes from 2 to 1 to 0 over its two hits. The second snapshot finds
    // its single count spent and no other match.
    const Step steps[] = {
        {"controlvm vm pause", "locked"},
        {"list vms", "silent"},
        {"snapshot vm take s", "rpc"},
        {"controlvm vm pause", "locked"},
        // The counted fault is used up: the next matching one applies.
        {"controlvm vm pause", "code"},
        {"controlvm vm pause", "code"},
        {"snapshot vm take s", nullptr},
        {"list vms", "silent"},
        {"showvminfo vm", nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        // Each command is a process of its own: the counts live in the
        // registry between them.
        Registry reg;
        ASSERT_TRUE(reg.load());
        // The fault points into conf_, not into the registry, so it can still be checked after the
        // save and does not depend on reg.
        const Fault* f = take_fault(conf_, reg, s.command);
        ASSERT_TRUE(reg.save());
        if (!s.kind) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->kind, s.kind);
        }
    }
}

// A test (or a user) that rewrites sim.conf gets fresh counts, also for a
// fault that stands on a line whose earlier fault was used up.
TEST_F(SimConfTest, RewrittenConfStartsItsCountsAfresh) {
    // Plays one command as a process of its own, with load, take and save, and tells whether a
    // fault applied. The lambda returns a value, so it uses EXPECT_TRUE; the ASSERT macros need a
    // function that returns void.
    auto hits = [&](const std::string& command) {
        Registry reg;
        EXPECT_TRUE(reg.load());
        const Fault* f = take_fault(conf_, reg, command);
        EXPECT_TRUE(reg.save());
        return f != nullptr;
    };
    ASSERT_EQ(load("fault \"controlvm * pause\" 1 locked\n"), "");
    EXPECT_TRUE(hits("controlvm vm pause"));
    EXPECT_FALSE(hits("controlvm vm pause"));
    ASSERT_EQ(load("fault \"startvm *\" 1 silent\n"), "");
    EXPECT_TRUE(hits("startvm vm"));
    EXPECT_FALSE(hits("startvm vm"));
}

}  // namespace
}  // namespace sim
