// The host and registration queries of start-up: "list hostinfo",
// "showvminfo" for registration, "list extpacks", "list systemproperties"
// and "list bridgedifs". The first byte picks the query and its status.
#include "fuzz_support.h"
#include "vbm_seam.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vboxmanage::VBOX_VM& vm = fuzz::vm_answering(data, size);
    std::string text;
    switch ((data[0] >> 3) % 5) {
        case 0:
            vm.is_system_ready(text);
            break;
        case 1:
            vm.is_registered();
            break;
        case 2:
            vm.is_extpack_installed();
            break;
        case 3:
            vm.get_guest_additions(text);
            break;
        default:
            vm.get_default_network_interface(text);
            break;
    }
    return 0;
}
