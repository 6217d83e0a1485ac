// The reading of the VM state out of "showvminfo --machinereadable" output,
// as the supervision loop's poll does it, with the state change log.
#include "fuzz_support.h"
#include "vbm_seam.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vboxmanage::VBOX_VM& vm = fuzz::vm_answering(data, size);
    vm.poll((data[0] & 8) != 0);
    return 0;
}
