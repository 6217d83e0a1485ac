// The job description reader. It reads the logical file "vbox_job.xml" of
// the working directory through its soft link, so the input goes to a file
// of a private directory that the soft link names; the link itself stays
// fixed, so that no input can make the reader open some other file of the
// host.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "vboxjob.h"

namespace {

const char kInputFile[] = "job_input.xml";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::enter_scratch_directory(argc, argv);
    const char link[] = "<soft_link>job_input.xml</soft_link>\n";
    fuzz::write_file("vbox_job.xml", reinterpret_cast<const uint8_t*>(link), strlen(link));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(kInputFile, data, size);
    VBOX_JOB job;
    // Every note is put into words, as the driver logs it.
    job.parse([](const VBOX_JOB_NOTE& n) { (void)vbox_job_note_text(n); });
    return 0;
}
