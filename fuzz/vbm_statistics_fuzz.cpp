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
    static vboxmanage::VBOX_VM vm;
    fuzz::reset_vm(vm);
    const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
    vboxmanage::sum_statistics_counters(output);
    fuzz::set_runner_output(output, fuzz::status_from_byte(data[0]));
    double bytes = 0;
    if (data[0] & 8) {
        vm.get_vm_network_bytes_sent(bytes);
    } else {
        vm.get_vm_network_bytes_received(bytes);
    }
    return 0;
}
