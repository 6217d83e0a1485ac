// The reading of "showhdinfo" output at start-up: whether a VM of an earlier
// run still holds the disk, that VM's identifier, and whether the medium is
// registered at all.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vbox_vboxmanage_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = fuzz::answer_text(data, size);
    std::string id;
    if (vboxmanage::disk_holder_id(text, id) && text.find("(UUID: " + id) == std::string::npos)
        abort();
    vboxmanage::disk_answer_says_registered(text);
    return 0;
}
