// The readers of the host and registration queries of start-up: "list
// hostinfo", "showvminfo" for registration, "list extpacks", "list
// systemproperties" and "list bridgedifs". Every reader gets every input: a
// text meant for one query may well reach another.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vbox_vboxmanage_answers.h"
#include "vbox_versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = fuzz::answer_text(data, size);
    const vboxmanage::HOST_ANSWER host = vboxmanage::host_answer(text);
    if (host.empty && !host.no_processor_count) abort();
    vboxmanage::says_object_not_found(text);
    vboxmanage::names_vm(text, "orvik_fuzz");
    // An answer that names no pack cannot have one with the server.
    if (vboxmanage::remote_desktop_pack_listed(text, vboxmanage::vbox_remote_desktop_pack_names()) &&
        text.find("Pack no.") == std::string::npos)
        abort();
    for (const char* marker : {"Default Guest Additions ISO:", "Name:"}) {
        std::string value;
        // What is found is one line of the answer, its ends stripped.
        if (vboxmanage::value_after(text, marker, value) &&
            (value.find('\n') != std::string::npos || text.find(value) == std::string::npos))
            abort();
    }
    return 0;
}
