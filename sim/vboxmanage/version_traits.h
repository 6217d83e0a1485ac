// What changes with the version the stand-in pretends to be (sim.conf's
// `version`): one table of traits, each holding over a range of releases,
// and one table of modifyvm spellings that exist only in some releases.
// Every command asks here instead of comparing version numbers itself, so
// that each difference between releases is one row.
#ifndef DRENNIK_SIM_VERSION_TRAITS_H
#define DRENNIK_SIM_VERSION_TRAITS_H

#include <string>

namespace sim {

// The leading "N.N.N" of a version text ("7.0.14r161095",
// "6.1.4_RPMFusionr136177"); missing parts are 0.
struct VersionNumber {
    int major = 0, minor = 0, build = 0;
};
VersionNumber parse_version_number(const std::string& text);
bool operator<(const VersionNumber& a, const VersionNumber& b);

// The version text split for display: "7.0.14" (with a distribution's
// tag, "6.1.4_RPMFusion") and the revision "161095" ("" when the text has
// none).
struct VersionText {
    std::string release;
    std::string revision;
};
VersionText split_version_text(const std::string& text);

enum class Trait {
    kUsbInBase,              // the pack no longer provides the USB 2.0/3.0 controllers
    kDashedSpellings,        // modifyvm's dashed option names
    kPowerUpHrc,             // VBox.log's power-up summary says "hrc=" for "rc="
    kAbortedSaved,           // the state "aborted-saved" exists
    kCopyrightAffiliates,    // the logo's "Copyright (C) ... Oracle and/or its affiliates"
    kNameWithoutVm,          // product and pack are "Oracle VirtualBox ..." without "VM"
    kExtpackCryptoModule,    // list extpacks: "Crypto Module:", labels padded to 16
    kX86Spellings,           // modifyvm's "--x86-" names of the CPU options
    kPlatformArchitecture,   // showvminfo's platformArchitecture="x86"
    kVrdpInBase,             // the remote-desktop server is in the base package
    kClipboardModeSpelling,  // "--clipboard-mode" and "--drag-and-drop" replace the old names
    kOldClipboardMissing,    // "--clipboard" is unknown (6.1.0 to 6.1.3)
    kSynthCpuRemoved,        // "--synthcpu" is unknown
};

// True when the trait holds for that release.
bool has_trait(const VersionNumber& v, Trait t);
bool has_trait(const std::string& version_text, Trait t);

// For a modifyvm option as given (without "=value"): false when that
// spelling does not exist in this release, so that the parser reports it
// as an unknown option. Spellings without a row exist in every release.
bool modifyvm_spelling_exists(const VersionNumber& v, const std::string& option);

// The "aborted-saved" state exists in this release (the state a machine
// takes when its VM process dies while it has a saved state).
bool aborted_saved(const std::string& version_text);

// The logo printed before usage texts unless -q is given: three or four
// lines ending with a blank one.
std::string logo_text(const std::string& version_text);

// The name of the extension pack in this release.
std::string extpack_name(const std::string& version_text);

}  // namespace sim

#endif  // DRENNIK_SIM_VERSION_TRAITS_H
