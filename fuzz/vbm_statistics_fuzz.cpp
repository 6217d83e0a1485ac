// The reading of "debugvm NAME statistics" output: the sum of its counters,
// directly and through the byte counter query.
#include <cmath>

#include "fuzz_support.h"
#include "vbm_seam.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vboxmanage::VBOX_VM& vm = fuzz::vm_answering(data, size);
    vboxmanage::sum_statistics_counters(fuzz::runner_text(data, size));
    double bytes = 0;
    if (data[0] & 8) {
        vm.get_vm_network_bytes_sent(bytes);
    } else {
        vm.get_vm_network_bytes_received(bytes);
    }
    return 0;
}
