// The reading of a "snapshot NAME list" listing: which snapshots are stale
// and their identifiers, in the order they are deleted.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vbox_vboxmanage_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = fuzz::answer_text(data, size);
    const std::vector<std::string> ids = vboxmanage::stale_snapshot_ids(text, (data[0] & 8) != 0);
    // Every identifier is a piece of the listing, and of one line of it.
    for (const std::string& id : ids) {
        if (text.find(id) == std::string::npos || id.find('\n') != std::string::npos) abort();
    }
    return 0;
}
