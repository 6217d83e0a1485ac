// The checkpoint reader over whatever a cut write, a full disk or a hostile
// slot may leave in "vbox_checkpoint.xml".
#include <cstdint>

#include "fuzz_support.h"
#include "vboxcheckpoint.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(VBOX_CHECKPOINT_FILENAME, data, size);
    VBOX_CHECKPOINT c;
    c.parse();
    return 0;
}
