// The reader of a process's stat file, whose command name the process
// itself chooses (blanks and parentheses included).
#include "fuzz_support.h"
#include "procinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string stat = fuzz::as_text(data, size);
    PROCINFO p;
    parse_proc_stat(stat.c_str(), 100, 4096, p);
    return 0;
}
