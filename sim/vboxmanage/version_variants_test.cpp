// What the built VBoxManage answers as each release it can pretend to be
// (sim.conf's `version`): the extension pack listing, the modifyvm
// spellings it knows, showvminfo's keys and the logo before a usage text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace {

using Args = std::vector<std::string>;

// Full version texts with their revision, in the form sim.conf takes. "--version" must print them
// back unchanged, while the pack listing splits them into a version and a revision line.
const char k52[] = "5.2.44r139111";
const char k612[] = "6.1.2r135662";
const char k614[] = "6.1.4r136177";
const char k61[] = "6.1.50r161033";
const char k70[] = "7.0.14r161095";
const char k71[] = "7.1.4r165100";
const char k724[] = "7.2.4r170995";
const char k726[] = "7.2.6r172322";

// find returns npos when the part is absent. A part that starts with a newline ties the match to
// the start of a line, which several checks below rely on.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture object for every test, so a test starts with its own simulated
// home and no machines left by another.
class VersionVariants : public ::testing::Test {
  protected:
    simtest::SimHome h;

    // The text is the complete configuration: what an earlier call set is gone unless it is given
    // again. The pack test depends on this, as its "extpack no" must not last into the next case.
    void use(const std::string& version, const std::string& more = "") const {
        h.conf("version " + version + "\n" + more);
    }
    simtest::Run vbm(const Args& args) const { return h.vbm(args); }
    // ASSERT_EQ can stand here because the helper returns void. On failure it leaves the helper,
    // not the calling test, which then goes on without the machine.
    void create(const std::string& name) const {
        simtest::Run r = vbm({"-q", "createvm", "--name", name, "--basefolder", h.base(),
                              "--ostype", "Linux26_64", "--register"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(VersionVariants, ExtensionPackListingPerRelease) {
    // Labels are padded to 14 columns and the blanks at the line ends belong to the output:
    // "Edition:" has 8 characters and 6 blanks follow. An editor that strips blanks at line ends
    // does no harm here, as they stand before the "\n".
    const std::string old_layout_tail =
        "Edition:      \n"
        "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE "
        "ROM, Disk Encryption, NVMe.\n"
        "VRDE Module:  VBoxVRDP\n"
        "Usable:       true \n"
        "Why unusable: \n";
    // From 7.1 the column is 16 wide: "Crypto Module:" alone has 14 characters and would touch its
    // value at the old width.
    const std::string crypto_tail =
        "Edition:        \n"
        "Description:    Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, full VM "
        "encryption.\n"
        "VRDE Module:    VBoxVRDP\n"
        "Crypto Module:  VBoxPuelCrypto\n"
        "Usable:         true \n"
        "Why unusable:   \n";
    // 7.0 is written out because it mixes both forms: the old column width, but already the
    // description without the USB controllers. 7.2.6 is written out because its pack has no remote
    // desktop, which leaves the VRDE and crypto modules empty. The tagged 6.1.4 must be listed
    // without its tag.
    const std::pair<const char*, std::string> cases[] = {
        {k52,
         "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
         "Version:      5.2.44\nRevision:     139111\n" +
             old_layout_tail},
        {k61,
         "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
         "Version:      6.1.50\nRevision:     161033\n" +
             old_layout_tail},
        {"6.1.4_RPMFusionr136177",
         "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
         "Version:      6.1.4\nRevision:     136177\n" +
             old_layout_tail},
        {k70,
         "Extension Packs: 1\n"
         "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
         "Version:      7.0.14\n"
         "Revision:     161095\n"
         "Edition:      \n"
         "Description:  Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, full VM "
         "encryption.\n"
         "VRDE Module:  VBoxVRDP\n"
         "Usable:       true \n"
         "Why unusable: \n"},
        {k71,
         "Extension Packs: 1\nPack no. 0:     Oracle VirtualBox Extension Pack\n"
         "Version:        7.1.4\nRevision:       165100\n" +
             crypto_tail},
        {k724,
         "Extension Packs: 1\nPack no. 0:     Oracle VirtualBox Extension Pack\n"
         "Version:        7.2.4\nRevision:       170995\n" +
             crypto_tail},
        {k726,
         "Extension Packs: 1\n"
         "Pack no. 0:     Oracle VirtualBox Extension Pack\n"
         "Version:        7.2.6\n"
         "Revision:       172322\n"
         "Edition:        \n"
         "Description:    Host Webcam, PXE ROM, Disk Encryption, NVMe, full VM encryption.\n"
         "VRDE Module:    \n"
         "Crypto Module:  \n"
         "Usable:         true \n"
         "Why unusable:   \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        use(c.first);
        simtest::Run r = vbm({"-q", "list", "extpacks"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.second);
        // The same release without the pack: the listing shrinks to the count line, whatever the
        // layout.
        use(c.first, "extpack no\n");
        r = vbm({"-q", "list", "extpacks"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Extension Packs: 0\n");
    }
}

TEST_F(VersionVariants, ModifyvmSpellingsKnownPerRelease) {
    // The option and a value it takes; then whether 5.2, 6.1.2, 6.1.4, 7.0,
    // 7.1 and 7.2.6 know it.
    struct Case {
        Args option;
        // Indexed by the position of the release in versions[] below; 1 and 0 convert to true and
        // false.
        std::vector<bool> known;
    };
    const Case cases[] = {
        {{"--memory", "256"}, {1, 1, 1, 1, 1, 1}},
        {{"--synthcpu", "on"}, {0, 0, 0, 0, 0, 0}},
        {{"--clipboard", "disabled"}, {1, 0, 1, 1, 1, 1}},
        {{"--clipboard-mode", "disabled"}, {0, 1, 1, 1, 1, 1}},
        {{"--draganddrop", "disabled"}, {1, 0, 0, 0, 0, 0}},
        {{"--drag-and-drop", "disabled"}, {0, 1, 1, 1, 1, 1}},
        {{"--natpf1", "r,tcp,,2222,,22"}, {1, 1, 1, 1, 1, 1}},
        {{"--nat-pf1", "s,tcp,,2223,,23"}, {0, 0, 0, 1, 1, 1}},
        {{"--cableconnected1", "on"}, {1, 1, 1, 1, 1, 1}},
        {{"--cable-connected1", "on"}, {0, 0, 0, 1, 1, 1}},
        {{"--bridge-adapter1", "eth0"}, {0, 0, 0, 1, 1, 1}},
        {{"--nic-speed1", "1000"}, {0, 0, 0, 1, 1, 1}},
        {{"--vrdeport", "3389"}, {1, 1, 1, 1, 1, 1}},
        {{"--vrde-port", "3389"}, {0, 0, 0, 1, 1, 1}},
        {{"--vrde-auth-type", "null"}, {0, 0, 0, 1, 1, 1}},
        {{"--audio", "none"}, {1, 1, 1, 1, 1, 1}},
        {{"--audio-driver", "none"}, {0, 0, 0, 1, 1, 1}},
        {{"--audio-enabled", "off"}, {0, 0, 0, 1, 1, 1}},
        {{"--usb-ohci", "off"}, {0, 0, 0, 1, 1, 1}},
        {{"--cpu-execution-cap", "50"}, {0, 0, 0, 1, 1, 1}},
        {{"--hwvirtex", "on"}, {1, 1, 1, 1, 1, 1}},
        {{"--x86-hwvirtex", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--pae", "on"}, {1, 1, 1, 1, 1, 1}},
        {{"--x86-pae", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--longmode", "on"}, {1, 1, 1, 1, 1, 1}},
        {{"--long-mode", "on"}, {0, 0, 0, 1, 1, 1}},
        {{"--x86-long-mode", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--x86-nested-paging", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--x86-large-pages", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--x86-vtx-vpid", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--x86-vtx-ux", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--x86-hpet", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--x86-apic", "on"}, {0, 0, 0, 0, 1, 1}},
        {{"--x86-x2apic", "on"}, {0, 0, 0, 0, 1, 1}},
    };
    const char* const versions[] = {k52, k612, k614, k70, k71, k726};
    for (size_t v = 0; v < 6; ++v) {
        // A machine of its own, as NAT rules stay.
        std::string vm = "vm" + std::to_string(v);
        // The machine is created under the configuration left by the previous round, and use()
        // switches the release afterwards. So it is the modifyvm calls that meet the release under
        // test.
        create(vm);
        use(versions[v]);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.option[0] + std::string(" in ") + versions[v]);
            // The value travels as a separate argument; the form with "=" is tried once per
            // release after the loop.
            Args args{"-q", "modifyvm", vm};
            args.insert(args.end(), c.option.begin(), c.option.end());
            simtest::Run r = vbm(args);
            if (c.known[v]) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
            } else {
                // Status 2 marks an error of usage: the usage text comes first and the complaint
                // about the option after it.
                EXPECT_EQ(r.status, 2);
                // rfind with position 0 can match at the very start alone, so this is a prefix
                // test that needs no search through the rest.
                EXPECT_EQ(r.err.rfind("Usage:\n\nVBoxManage modifyvm ", 0), 0u) << r.err;
                EXPECT_TRUE(
                    has(r.err, "\nVBoxManage: error: Unknown option: " + c.option[0] + "\n"))
                    << r.err;
                // A result code in brackets would mean that the machine was asked; an unknown
                // option has to stop in the parser before that.
                EXPECT_FALSE(has(r.err, "(0x")) << r.err;
            }
        }
        // The attached form is the same option.
        simtest::Run r = vbm({"-q", "modifyvm", vm, "--x86-pae=on"});
        // Indexes 4 and 5 are 7.1.4 and 7.2.6, the releases with the "--x86-" names. The value has
        // to be cut off at "=" before the spelling is looked up, or the option would be unknown
        // there too.
        EXPECT_EQ(r.status, v >= 4 ? 0 : 2) << versions[v];
    }
}

// "--memory 512" is valid and comes before the unknown option, yet the machine must keep its 128
// MB. modifyvm therefore has to check the whole command line before it applies any of it.
TEST_F(VersionVariants, UnknownSpellingChangesNothingOfTheCommand) {
    use(k612);
    create("vm");
    simtest::Run r = vbm({"-q", "modifyvm", "vm", "--memory", "512", "--clipboard", "disabled"});
    EXPECT_EQ(r.status, 2);
    r = vbm({"-q", "showvminfo", "vm", "--machinereadable"});
    EXPECT_TRUE(has(r.out, "\nmemory=128\n")) << r.out;
}

TEST_F(VersionVariants, PlatformArchitectureFrom71) {
    const std::pair<const char*, bool> cases[] = {
        {k52, false}, {k61, false}, {k70, false}, {k71, true}, {k724, true}, {k726, true},
    };
    // One machine serves all releases: the key follows the release in force when showvminfo runs,
    // not the one under which the machine was created.
    create("vm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        use(c.first);
        simtest::Run r = vbm({"-q", "showvminfo", "vm", "--machinereadable"});
        ASSERT_EQ(r.status, 0) << r.err;
        // This checks the key's place as well, directly between groups and ostype. The next check
        // looks for the bare name, so that in an older release the key cannot slip in elsewhere.
        EXPECT_EQ(has(r.out, "\ngroups=\"/\"\nplatformArchitecture=\"x86\"\nostype="), c.second)
            << r.out;
        EXPECT_EQ(has(r.out, "platformArchitecture"), c.second);
    }
}

TEST_F(VersionVariants, LogoBeforeAUsageTextUnlessQuiet) {
    const std::pair<const char*, const char*> cases[] = {
        {k52,
         "Oracle VM VirtualBox Command Line Management Interface Version 5.2.44\n"
         "(C) 2005-2020 Oracle Corporation\nAll rights reserved.\n\n"},
        {k70,
         "Oracle VM VirtualBox Command Line Management Interface Version 7.0.14\n"
         "Copyright (C) 2005-2024 Oracle and/or its affiliates\n\n"},
        {k71,
         "Oracle VirtualBox Command Line Management Interface Version 7.1.4\n"
         "Copyright (C) 2005-2024 Oracle and/or its affiliates\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        use(c.first);
        // "--bogus" is there to provoke a usage text, which is what brings out the logo.
        simtest::Run r = vbm({"list", "--bogus"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string(c.second) + "Usage:\n", 0), 0u) << r.err;
        // "--nologo" and "-q" must have the same effect: the error output then begins with the
        // usage text itself.
        r = vbm({"--nologo", "list", "--bogus"});
        EXPECT_EQ(r.err.rfind("Usage:\n", 0), 0u) << r.err;
        r = vbm({"-q", "list", "--bogus"});
        EXPECT_EQ(r.err.rfind("Usage:\n", 0), 0u) << r.err;
        // Nothing else carries it; the version query prints the text as it is.
        r = vbm({"--version"});
        EXPECT_EQ(r.out, std::string(c.first) + "\n");
        // A command that succeeds writes no logo to stderr even without "-q".
        EXPECT_EQ(vbm({"list", "extpacks"}).err, "");
    }
}

}  // namespace
