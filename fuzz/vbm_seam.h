// A seam in front of the back end's command runner, for the targets that
// fuzz what the back end reads out of VBoxManage's output. The parsers sit
// inside the operations that run the commands, so these targets link with
// the runner wrapped (ld --wrap, see fuzz/CMakeLists.txt): every call the
// operations make lands here instead of starting a process, and the
// operation's parser sees the output the fuzzer chose.
#ifndef DRENNIK_FUZZ_VBM_SEAM_H
#define DRENNIK_FUZZ_VBM_SEAM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vbox_vboxmanage.h"

namespace fuzz {

// The first runner call after this gets `output` and returns `status`; every
// later one gets an empty output and returns 0, as a command that printed
// nothing would.
void set_runner_output(const std::string& output, int status);

// The status the first input byte selects: mostly success, else one of the
// codes the operations treat specially or a plain failure.
int status_from_byte(uint8_t b);

// A controller fit for the operations: names set, the VM's files inside the
// working directory, the stale state of an earlier input cleared.
void reset_vm(vboxmanage::VBOX_VM& vm);

// The output the input stands for: its bytes after the first. The input
// must not be empty.
std::string runner_text(const uint8_t* data, size_t size);

// The one controller of the process, reset, with the first runner call
// answering runner_text() and the status the first byte selects. The input
// must not be empty.
vboxmanage::VBOX_VM& vm_answering(const uint8_t* data, size_t size);

}  // namespace fuzz

#endif  // DRENNIK_FUZZ_VBM_SEAM_H
