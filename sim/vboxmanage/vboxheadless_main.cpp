// VBoxHeadless: the VM process that startvm starts, detached, for one
// machine: VBoxHeadless --comment NAME --startvm UUID [--vrde on|off|config]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vm_process.h"

namespace {

void usage() {
    std::fputs(
        "Usage:\n"
        "   -s, -startvm, --startvm <name|uuid>   Start given VM (required argument)\n"
        "   -v, -vrde, --vrde on|off|config       Enable or disable the VRDE server\n"
        "   -c, -capture, --capture               Record the VM screen output to a file\n"
        "   --comment <text>                      Comment to identify the process\n",
        stderr);
}

std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "VBoxHeadless";
    buf[n] = '\0';
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string target;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string ignored;
        if (a == "-s" || a == "-startvm" || a == "--startvm") {
            if (!value(target)) break;
        } else if (a.compare(0, 10, "--startvm=") == 0) {
            target = a.substr(10);
        } else if (a == "-v" || a == "-vrde" || a == "--vrde" || a == "--comment" || a == "-e" ||
                   a == "--vrdeproperty" || a == "--settingspw" || a == "--settingspwfile") {
            if (!value(ignored)) break;
        } else if (a == "-c" || a == "-capture" || a == "--capture" || a == "--start-paused" ||
                   a == "--no-startvm") {
            // Accepted; nothing to capture or hold back in a simulation.
        } else if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            // --comment=..., --vrde=...
        } else {
            std::fprintf(stderr, "VBoxHeadless: error: Unknown option '%s'\n", a.c_str());
            usage();
            return 1;
        }
    }
    if (target.empty()) {
        usage();
        return 1;
    }
    return sim::run_vm_process(target, self_exe());
}
