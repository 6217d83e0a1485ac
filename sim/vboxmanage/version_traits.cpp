#include "version_traits.h"

#include <cstdio>

namespace sim {
namespace {

constexpr VersionNumber kAlways{0, 0, 0};
// The upper bound for traits that have not ended: it only has to sort above every version passed
// in.
constexpr VersionNumber kNever{9999, 0, 0};

// A trait holds from `since` up to, not including, `until`.
struct TraitRow {
    Trait trait;
    VersionNumber since;
    VersionNumber until;
};

// One row per trait: has_trait stops at the first match, so a second range for the same trait
// would be ignored.
const TraitRow kTraits[] = {
    {Trait::kSynthCpuRemoved, {5, 0, 0}, kNever},
    {Trait::kClipboardModeSpelling, {6, 1, 0}, kNever},
    // 6.1.4 brought the old name back as an alias.
    {Trait::kOldClipboardMissing, {6, 1, 0}, {6, 1, 4}},
    {Trait::kUsbInBase, {7, 0, 0}, kNever},
    {Trait::kDashedSpellings, {7, 0, 0}, kNever},
    {Trait::kPowerUpHrc, {7, 0, 0}, kNever},
    {Trait::kAbortedSaved, {7, 0, 0}, kNever},
    {Trait::kCopyrightAffiliates, {7, 0, 0}, kNever},
    {Trait::kNameWithoutVm, {7, 1, 0}, kNever},
    {Trait::kExtpackCryptoModule, {7, 1, 0}, kNever},
    {Trait::kX86Spellings, {7, 1, 0}, kNever},
    {Trait::kPlatformArchitecture, {7, 1, 0}, kNever},
    {Trait::kVrdpInBase, {7, 2, 6}, kNever},
};

// A spelling exists while `needs` holds (kAlways: in every release) and
// `gone` does not.
struct SpellingRow {
    const char* option;
    // The two flags say whether the trait beside them counts; where a flag is false, that trait is
    // only a filler.
    bool has_needs;
    Trait needs;
    bool has_gone;
    Trait gone;
};

constexpr SpellingRow needs(const char* option, Trait t) {
    return {option, true, t, false, Trait::kSynthCpuRemoved};
}
constexpr SpellingRow gone(const char* option, Trait t) {
    return {option, false, Trait::kSynthCpuRemoved, true, t};
}

// Only spellings that depend on the release belong here, since an option without a row is taken to
// exist everywhere.
const SpellingRow kSpellings[] = {
    gone("--synthcpu", Trait::kSynthCpuRemoved),
    // Renamed in 6.1.0; the old clipboard name came back in 6.1.4, the old
    // drag-and-drop name did not.
    needs("--clipboard-mode", Trait::kClipboardModeSpelling),
    needs("--drag-and-drop", Trait::kClipboardModeSpelling),
    gone("--clipboard", Trait::kOldClipboardMissing),
    gone("--draganddrop", Trait::kClipboardModeSpelling),
    // 7.0's dashed names; the old ones stay as aliases.
    needs("--nat-pf1", Trait::kDashedSpellings),
    needs("--nat-dns-proxy1", Trait::kDashedSpellings),
    needs("--cable-connected1", Trait::kDashedSpellings),
    needs("--bridge-adapter1", Trait::kDashedSpellings),
    needs("--nic-speed1", Trait::kDashedSpellings),
    needs("--nic-bandwidth-group1", Trait::kDashedSpellings),
    needs("--vrde-extpack", Trait::kDashedSpellings),
    needs("--vrde-auth-library", Trait::kDashedSpellings),
    needs("--vrde-auth-type", Trait::kDashedSpellings),
    needs("--vrde-port", Trait::kDashedSpellings),
    needs("--vrde-address", Trait::kDashedSpellings),
    needs("--audio-driver", Trait::kDashedSpellings),
    needs("--audio-enabled", Trait::kDashedSpellings),
    needs("--usb-ohci", Trait::kDashedSpellings),
    needs("--cpu-execution-cap", Trait::kDashedSpellings),
    needs("--os-type", Trait::kDashedSpellings),
    needs("--long-mode", Trait::kDashedSpellings),
    needs("--nested-paging", Trait::kDashedSpellings),
    needs("--large-pages", Trait::kDashedSpellings),
    needs("--vtx-vpid", Trait::kDashedSpellings),
    needs("--vtx-ux", Trait::kDashedSpellings),
    // 7.1's platform-prefixed CPU and virtualisation names.
    needs("--x86-hwvirtex", Trait::kX86Spellings),
    needs("--x86-pae", Trait::kX86Spellings),
    needs("--x86-long-mode", Trait::kX86Spellings),
    needs("--x86-nested-paging", Trait::kX86Spellings),
    needs("--x86-large-pages", Trait::kX86Spellings),
    needs("--x86-vtx-vpid", Trait::kX86Spellings),
    needs("--x86-vtx-ux", Trait::kX86Spellings),
    needs("--x86-hpet", Trait::kX86Spellings),
    needs("--x86-apic", Trait::kX86Spellings),
    needs("--x86-x2apic", Trait::kX86Spellings),
};

// The year of the logo's copyright line, from the first release of a line.
struct YearRow {
    VersionNumber since;
    int year;
};
const YearRow kYears[] = {
    {{7, 2, 0}, 2025},
    {{7, 0, 0}, 2024},
    {kAlways, 2020},
};

}  // namespace

VersionNumber parse_version_number(const std::string& text) {
    VersionNumber v;
    // Reading stops at the first character that does not fit, so a tag or revision after the build
    // number does no harm: "7.0.10_Ubuntur158379" gives 7, 0, 10. Numbers that are not found leave
    // their fields as they were.
    std::sscanf(text.c_str(), "%d.%d.%d", &v.major, &v.minor, &v.build);
    return v;
}

// The first differing field decides, so 6.1.4 sorts before 7.0.0 although its build number is
// higher.
bool operator<(const VersionNumber& a, const VersionNumber& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.build < b.build;
}

VersionText split_version_text(const std::string& text) {
    // The revision is the digits after the last "r"; a distribution's tag
    // ("_Ubuntu") sits before it.
    VersionText t;
    size_t r = text.find_last_of('r');
    // At least one digit must follow the "r" and nothing else may, so an "r" inside a tag or at
    // the very end is not taken for a revision. "7.0.10_Ubuntur158379" splits into "7.0.10_Ubuntu"
    // and "158379".
    if (r != std::string::npos && r + 1 < text.size() &&
        text.find_first_not_of("0123456789", r + 1) == std::string::npos) {
        t.release = text.substr(0, r);
        t.revision = text.substr(r + 1);
    } else {
        t.release = text;
    }
    return t;
}

bool has_trait(const VersionNumber& v, Trait t) {
    for (const TraitRow& row : kTraits) {
        // The negated comparison means "at or after since". For kOldClipboardMissing, 6.1.3 is
        // inside the range and 6.1.4 is already outside.
        if (row.trait == t) return !(v < row.since) && v < row.until;
    }
    return false;
}

bool has_trait(const std::string& version_text, Trait t) {
    return has_trait(parse_version_number(version_text), t);
}

bool modifyvm_spelling_exists(const VersionNumber& v, const std::string& option) {
    for (const SpellingRow& row : kSpellings) {
        if (option != row.option) continue;
        // Either condition alone rules the spelling out: "--clipboard-mode" fails here for 6.0.0,
        // and "--clipboard" fails on the next line for 6.1.0.
        if (row.has_needs && !has_trait(v, row.needs)) return false;
        if (row.has_gone && has_trait(v, row.gone)) return false;
    }
    return true;
}

bool aborted_saved(const std::string& version_text) {
    return has_trait(version_text, Trait::kAbortedSaved);
}

std::string logo_text(const std::string& version_text) {
    VersionNumber v = parse_version_number(version_text);
    int year = kYears[0].year;
    for (const YearRow& row : kYears) {
        if (!(v < row.since)) {
            year = row.year;
            break;
        }
    }
    std::string y = std::to_string(year);
    std::string text =
        has_trait(v, Trait::kNameWithoutVm) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
    // The logo leaves out the revision but keeps a distribution's tag, which is part of the
    // release text.
    text += " Command Line Management Interface Version " +
            split_version_text(version_text).release + "\n";
    if (has_trait(v, Trait::kCopyrightAffiliates)) {
        text += "Copyright (C) 2005-" + y + " Oracle and/or its affiliates\n";
    } else {
        text += "(C) 2005-" + y + " Oracle Corporation\nAll rights reserved.\n";
    }
    return text + "\n";
}

// Uses the same trait as the logo, so both change the product name at 7.1.0.
std::string extpack_name(const std::string& version_text) {
    return has_trait(version_text, Trait::kNameWithoutVm) ? "Oracle VirtualBox Extension Pack"
                                                          : "Oracle VM VirtualBox Extension Pack";
}

}  // namespace sim
