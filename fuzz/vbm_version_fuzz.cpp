// The reading of "VBoxManage --version" output.
#include "fuzz_support.h"
#include "vbm_seam.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vboxmanage::VBOX_VM& vm = fuzz::vm_answering(data, size);
    vm.get_version_information(vm.vbox_version, vm.vbox_version_display);
    vm.is_virtualbox_version_newer(4, 2, 0);
    return 0;
}
