/*
 * Turns drennik's arguments into a DRENNIK_OPTIONS and holds the text that explains them.
 * parse_command_line walks the arguments once with a single index, which take_value moves on to an
 * option's value, so the comparisons that follow in the same step already see that value. Nothing
 * is reported as an error: text that is no number reads as 0, the same as an absent option.
 */
#include "command_line.h"

#include <cstdlib>
#include <cstring>

namespace {

// When argv[i] is `option` and a value follows, moves i to the value and
// returns true. An option standing last has no value and is ignored.
bool take_value(int argc, const char* const* argv, int& i, const char* option) {
    // The whole argument must match, so "--nthreads=4" is not taken as --nthreads.
    if (strcmp(argv[i], option) != 0) return false;
    // Tested before i moves, which keeps argv[i] a real argument for the comparisons after this
    // call.
    if (i + 1 >= argc) return false;
    i++;
    return true;
}

}  // namespace

DRENNIK_OPTIONS parse_command_line(int argc, const char* const* argv) {
    DRENNIK_OPTIONS opts;
    for (int i = 1; i < argc; i++) {
        // With "--nthreads --memory_size_mb 512", the second name is read as the thread count,
        // giving 0; i now stands on it, so the next comparison matches and memory_size_mb becomes
        // 512. An option given twice keeps its last value.
        if (take_value(argc, argv, i, "--trickle")) opts.trickle_period = atof(argv[i]);
        if (take_value(argc, argv, i, "--nthreads")) opts.nthreads = atof(argv[i]);
        if (take_value(argc, argv, i, "--memory_size_mb")) opts.memory_size_mb = atof(argv[i]);
        // atoi, without its undefined result for digits beyond an int.
        if (take_value(argc, argv, i, "--vmimage")) {
            // Reads leading digits only: "3x" gives 3.
            opts.vmimage = static_cast<int>(strtol(argv[i], nullptr, 10));
        }
        if (strcmp(argv[i], "--register_only") == 0) opts.register_only = true;
    }
    return opts;
}

const char* drennik_usage_text() {
    // One string literal, so callers must neither change nor free it. An option added to
    // parse_command_line needs its entry here by hand.
    return "usage: drennik [--trickle SECONDS] [--nthreads N] [--memory_size_mb MB]\n"
           "               [--vmimage N] [--register_only]\n"
           "       drennik --help | --version\n"
           "\n"
           "Runs one VirtualBox virtual machine as one compute task of the ORVIK client.\n"
           "The client starts drennik in the task's slot directory, which holds the job\n"
           "file vbox_job.xml, the disk image and the client's init_data.xml; drennik\n"
           "creates the VM there through VBoxManage, starts it, supervises it, pauses,\n"
           "checkpoints and resumes it as the client asks, and removes it when the job ends.\n"
           "Started by hand in a job's directory (no init_data.xml), it runs standalone,\n"
           "without a client, and keeps the job's disk image.\n"
           "\n"
           "options:\n"
           "  --trickle SECONDS     send a trickle message with the elapsed time every\n"
           "                        SECONDS\n"
           "  --nthreads N          give the VM N virtual CPUs (rounded up) instead of the\n"
           "                        client's CPU count\n"
           "  --memory_size_mb MB   give the VM MB of memory (rounded up) instead of the\n"
           "                        job's memory_size_mb\n"
           "  --vmimage N           use the disk image vm_image_N.vdi instead of\n"
           "                        vm_image.vdi (not in a standalone run)\n"
           "  --register_only       create or register the VM and stop there; the job then\n"
           "                        ends with status -108\n"
           "  --help, -h            this text\n"
           "  --version             the version\n"
           "Other arguments are ignored.\n"
           "\n"
           "The log is the file stderr.txt in the slot directory, appended to and never\n"
           "rotated; each run begins with the line \"drennik (VERSION): starting\".\n"
           "See man drennik, and man vbox_job.xml for the job file.\n";
}
