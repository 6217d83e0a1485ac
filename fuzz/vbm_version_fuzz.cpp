// The reading of "VBoxManage --version" output and the comparison made with
// the version it gives; the status code the runner reads out of any answer.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vbox_vboxmanage.h"
#include "vbox_vboxmanage_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = fuzz::answer_text(data, size);
    vboxmanage::status_from_output(text);
    const vboxmanage::VERSION_ANSWER a = vboxmanage::version_from_output(text);
    // The banner always shows the version it goes with.
    if (a.display != "VirtualBox VboxManage Interface (Version: " + a.version + ")") abort();
    static vboxmanage::VBOX_VM vm;
    vm.vbox_version = a.version;
    vm.is_virtualbox_version_newer(data[0] % 8, 2, 0);
    return 0;
}
