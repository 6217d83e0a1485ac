#include "command_line.h"

#include <cstdlib>
#include <cstring>

namespace {

// When argv[i] is `option` and a value follows, moves i to the value and
// returns true. An option standing last has no value and is ignored.
bool take_value(int argc, const char* const* argv, int& i, const char* option) {
    if (strcmp(argv[i], option) != 0) return false;
    if (i + 1 >= argc) return false;
    i++;
    return true;
}

}  // namespace

DRENNIK_OPTIONS parse_command_line(int argc, const char* const* argv) {
    DRENNIK_OPTIONS opts;
    for (int i = 1; i < argc; i++) {
        if (take_value(argc, argv, i, "--trickle")) opts.trickle_period = atof(argv[i]);
        if (take_value(argc, argv, i, "--nthreads")) opts.nthreads = atof(argv[i]);
        if (take_value(argc, argv, i, "--memory_size_mb")) opts.memory_size_mb = atof(argv[i]);
        // atoi, without its undefined result for digits beyond an int.
        if (take_value(argc, argv, i, "--vmimage")) {
            opts.vmimage = static_cast<int>(strtol(argv[i], nullptr, 10));
        }
        if (strcmp(argv[i], "--register_only") == 0) opts.register_only = true;
    }
    return opts;
}
