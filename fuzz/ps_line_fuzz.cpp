// The reader of one line of the process listing tool's output.
#include "fuzz_support.h"
#include "procinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = fuzz::as_text(data, size);
    PROCINFO p;
    parse_ps_line(line.c_str(), p);
    return 0;
}
