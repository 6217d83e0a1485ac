/*
 * Puts each benchmark's own description into the help text they share and answers help or version
 * requests, so main can return before any setup.
 */
#include "bench_info.h"

#include <string>

#include "program_info.h"

namespace bench {

bool answer_info(int argc, const char* const* argv, const char* name, const char* what) {
    // An ordinary run leaves here, before any text is built.
    if (program_info_request(argc, argv) == PROGRAM_INFO_NONE) return false;
    // `what` needs no final newline: two follow it here.
    std::string usage = std::string("usage: ") + name + "   (usually through bench/run)\n" +
                        "       " + name + " --help | --version\n\n" + what +
                        "\n\nA benchmark, not a test: it prints its row of bench/run's table on "
                        "standard output\nand the details on standard error, and exits 1 when it "
                        "could not measure.\nBENCH_QUICK=1 shortens its windows for a rough "
                        "pass.\n";
    return answer_program_info(argc, argv, name, usage.c_str());
}

}  // namespace bench
