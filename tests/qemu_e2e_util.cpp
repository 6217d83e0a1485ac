/*
 * Looks up the programs on PATH and the kit's files by name, starting nothing, so tests can skip
 * early with the first lack found.
 */
#include "qemu_e2e_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testutil.h"

namespace qemu_e2e {
namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t colon = rest.find(':', pos);
        // The last entry has no colon: with "/a:/b", pos goes 0, 3, then 6, past the size of 5.
        if (colon == std::string::npos) colon = rest.size();
        std::string dir = rest.substr(pos, colon - pos);
        // An empty entry would probe the root directory, so it is skipped.
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        pos = colon + 1;
    }
    return false;
}

}  // namespace

std::string missing() {
    for (const char* p : {"qemu-system-x86_64", "qemu-img"})
        if (!on_path(p)) return std::string(p) + " is not installed";
    const std::string kit = DRENNIK_QEMU_KIT;
    for (const char* f : {"/vmlinuz", "/initramfs.cpio.gz"}) {
        struct stat st;
        if (::stat((kit + f).c_str(), &st) != 0) return "the guest kit is not built (" + kit + ")";
    }
    return "";
}

std::string accel() {
    const char* a = std::getenv("DRENNIK_QEMU_ACCEL");
    // A variable set but empty counts as unset.
    return a && *a ? a : "tcg";
}

}  // namespace qemu_e2e
