// The reading of "showhdinfo" output at start-up: whether a VM of an earlier
// run still holds the disk, and that VM's identifier.
#include "fuzz_support.h"
#include "vbm_seam.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vboxmanage::VBOX_VM& vm = fuzz::vm_answering(data, size);
    vm.enable_isocontextualization = (data[0] & 8) != 0;
    vm.enable_cache_disk = (data[0] & 16) != 0;
    vm.enable_floppyio = (data[0] & 32) != 0;
    vm.deregister_stale_vm();
    fuzz::set_runner_output(fuzz::runner_text(data, size), fuzz::status_from_byte(data[0]));
    vm.is_disk_image_registered();
    return 0;
}
