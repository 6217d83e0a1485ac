// The readers of "showvminfo --machinereadable" output: the VM state and what
// it means to the controller's flags, as the poll reads them, and the media
// and settings file, as the removal of the VM reads them.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vbox_vboxmanage_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = fuzz::answer_text(data, size);
    std::string state;
    if (vboxmanage::vm_state_from_output(text, state)) {
        if (text.find(state) == std::string::npos) abort();
        const vboxmanage::VM_STATE_FLAGS f = vboxmanage::flags_for_state(state);
        // An offline VM has no flag of a running or crashed one.
        if (vboxmanage::is_offline_state(state) &&
            (f.online || f.suspended || f.saving || f.restoring || f.crashed))
            abort();
        // Paused, saving and restoring are ways of being online.
        if ((f.suspended || f.saving || f.restoring) && !f.online) abort();
    }
    const vboxmanage::MEDIA_ANSWER m = vboxmanage::media_from_output(text);
    if (m.settings_file.size() > text.size()) abort();
    return 0;
}
