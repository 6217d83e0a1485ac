// The reading of "debugvm NAME statistics" output: the sum of its counters.
#include <string>

#include "fuzz_support.h"
#include "vbox_vboxmanage_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vboxmanage::sum_statistics_counters(fuzz::answer_text(data, size));
    return 0;
}
