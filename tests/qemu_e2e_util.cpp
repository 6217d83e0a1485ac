#include "qemu_e2e_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "testutil.h"

namespace qemu_e2e {
namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t colon = rest.find(':', pos);
        if (colon == std::string::npos) colon = rest.size();
        std::string dir = rest.substr(pos, colon - pos);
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

std::string vm_logs(const std::string& dir) {
    // Tests that run two jobs at once read their logs from two threads:
    // everything is local here.
    std::string logs;
    std::error_code ec;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        if (it->path().filename().string().compare(0, 8, "VBox.log") != 0) continue;
        logs += testutil::read_file(it->path().string());
    }
    return logs;
}

std::string accel() {
    const char* a = std::getenv("DRENNIK_QEMU_ACCEL");
    return a && *a ? a : "tcg";
}

}  // namespace qemu_e2e
