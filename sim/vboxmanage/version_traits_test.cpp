// The releases the stand-in can pretend to be, and what each of them does
// differently: one row per release and difference.
#include "version_traits.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using sim::Trait;

// Checks both edges of a trait's range: the last release that lacks it and the first that has it.
// A boundary moved by one release in either direction fails on one side. The texts carry their
// revision, so the has_trait overload for strings is exercised, parsing included.
TEST(VersionTraits, EachTraitHoldsFromItsReleaseOn) {
    struct Case {
        Trait trait;
        const char* last_without;  // the last release without it ("" = none)
        const char* first_with;
    };
    const Case cases[] = {
        {Trait::kSynthCpuRemoved, "", "5.2.44r139111"},
        {Trait::kClipboardModeSpelling, "6.0.24r139119", "6.1.0r135406"},
        {Trait::kUsbInBase, "6.1.50r161033", "7.0.0r154998"},
        {Trait::kDashedSpellings, "6.1.50r161033", "7.0.0r154998"},
        {Trait::kPowerUpHrc, "6.1.50r161033", "7.0.0r154998"},
        {Trait::kAbortedSaved, "6.1.50r161033", "7.0.0r154998"},
        {Trait::kCopyrightAffiliates, "6.1.50r161033", "7.0.0r154998"},
        {Trait::kNameWithoutVm, "7.0.20r163906", "7.1.0r164728"},
        {Trait::kExtpackCryptoModule, "7.0.20r163906", "7.1.0r164728"},
        {Trait::kX86Spellings, "7.0.20r163906", "7.1.0r164728"},
        {Trait::kPlatformArchitecture, "7.0.20r163906", "7.1.0r164728"},
        {Trait::kVrdpInBase, "7.2.4r170995", "7.2.6r172322"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_with);
        // An empty last_without means the trait already holds in the oldest release tested, as
        // kSynthCpuRemoved does in 5.2.44, so there is no lower edge to check.
        if (*c.last_without) {
            EXPECT_FALSE(sim::has_trait(c.last_without, c.trait));
        }
        EXPECT_TRUE(sim::has_trait(c.first_with, c.trait));
        // A release newer than the other rows proves that the range has no upper end.
        // kOldClipboardMissing ends at 6.1.4 and so cannot be a row here; it has a test of its
        // own.
        EXPECT_TRUE(sim::has_trait("8.0.0r1", c.trait));
    }
    // The row for kVrdpInBase looks just below its edge, at 7.2.4; this looks far below it as
    // well.
    EXPECT_FALSE(sim::has_trait("5.2.44r139111", Trait::kVrdpInBase));
}

TEST(VersionTraits, OldClipboardNameIsMissingOnlyFrom610To613) {
    // 6.0.24 and 6.1.4 are the neighbours on either side of the closed range. 6.1.0 and 6.1.3 are
    // its two ends and must both be inside.
    const std::pair<const char*, bool> cases[] = {
        {"6.0.24r139119", false}, {"6.1.0r135406", true},  {"6.1.2r135662", true},
        {"6.1.3r135950", true},   {"6.1.4r136177", false}, {"7.0.14r161095", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::has_trait(c.first, Trait::kOldClipboardMissing), c.second) << c.first;
}

TEST(VersionTraits, ModifyvmSpellingsPerRelease) {
    struct Case {
        const char* option;
        // One flag per entry of versions[] below, in the same order; a release added to one must
        // be added to the other and to the loop's bound of 5.
        bool v52, v610, v614, v70, v71;
    };
    // "--clipboard" disappears in 6.1.0 and is back in 6.1.4, whereas "--draganddrop" goes in
    // 6.1.0 for good. The two old names therefore cannot share one trait.
    const Case cases[] = {
        {"--memory", true, true, true, true, true},
        {"--synthcpu", false, false, false, false, false},
        {"--clipboard", true, false, true, true, true},
        {"--clipboard-mode", false, true, true, true, true},
        {"--draganddrop", true, false, false, false, false},
        {"--drag-and-drop", false, true, true, true, true},
        {"--natpf1", true, true, true, true, true},
        {"--nat-pf1", false, false, false, true, true},
        {"--nic-bandwidth-group1", false, false, false, true, true},
        {"--vrde-port", false, false, false, true, true},
        {"--audio-enabled", false, false, false, true, true},
        {"--usb-ohci", false, false, false, true, true},
        {"--hwvirtex", true, true, true, true, true},
        {"--x86-hwvirtex", false, false, false, false, true},
        {"--x86-long-mode", false, false, false, false, true},
    };
    const char* const versions[] = {"5.2.44", "6.1.0", "6.1.4", "7.0.14", "7.1.4"};
    for (const Case& c : cases) {
        const bool expected[] = {c.v52, c.v610, c.v614, c.v70, c.v71};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(
                sim::modifyvm_spelling_exists(sim::parse_version_number(versions[i]), c.option),
                expected[i])
                << c.option << " in " << versions[i];
        }
    }
}

TEST(VersionTraits, NamesAndLogoPerRelease) {
    EXPECT_EQ(sim::extpack_name("7.0.14r161095"), "Oracle VM VirtualBox Extension Pack");
    EXPECT_EQ(sim::extpack_name("7.1.4r165100"), "Oracle VirtualBox Extension Pack");
    EXPECT_EQ(sim::logo_text("6.1.2r135662"),
              "Oracle VM VirtualBox Command Line Management Interface Version 6.1.2\n"
              "(C) 2005-2020 Oracle Corporation\nAll rights reserved.\n\n");
    EXPECT_EQ(sim::logo_text("7.0.14r161095"),
              "Oracle VM VirtualBox Command Line Management Interface Version 7.0.14\n"
              "Copyright (C) 2005-2024 Oracle and/or its affiliates\n\n");
    EXPECT_EQ(sim::logo_text("7.2.6r172322"),
              "Oracle VirtualBox Command Line Management Interface Version 7.2.6\n"
              "Copyright (C) 2005-2025 Oracle and/or its affiliates\n\n");
    EXPECT_TRUE(sim::aborted_saved("7.0.0r154998"));
    EXPECT_FALSE(sim::aborted_saved("6.1.50r161033"));
}

TEST(VersionTraits, VersionTextsWithTagsAndWithoutRevision) {
    // The number ends at the tag, so "6.1.4_RPMFusion" compares as plain 6.1.4, while the release
    // text for display keeps the tag. The "r" with the digits after it is split off as the
    // revision.
    sim::VersionNumber v = sim::parse_version_number("6.1.4_RPMFusionr136177");
    EXPECT_EQ(v.major, 6);
    EXPECT_EQ(v.minor, 1);
    EXPECT_EQ(v.build, 4);
    sim::VersionText t = sim::split_version_text("6.1.4_RPMFusionr136177");
    EXPECT_EQ(t.release, "6.1.4_RPMFusion");
    EXPECT_EQ(t.revision, "136177");
    t = sim::split_version_text("7.0.14");
    EXPECT_EQ(t.release, "7.0.14");
    EXPECT_EQ(t.revision, "");
    // Text without a number parses to 0.0.0, which sorts before 7.0.0, so a trait that starts
    // there does not hold.
    v = sim::parse_version_number("garbage");
    EXPECT_EQ(v.major, 0);
    EXPECT_FALSE(sim::has_trait("garbage", Trait::kDashedSpellings));
}

}  // namespace
