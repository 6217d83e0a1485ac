// What the fuzz targets share: a private working directory for the parsers
// that read fixed file names from the working directory, and a way to put
// the input there.
#ifndef DRENNIK_FUZZ_FUZZ_SUPPORT_H
#define DRENNIK_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Makes a fresh directory under the temporary directory the working
// directory of the process, once; it is removed with its content at exit.
// Aborts when that fails, since every run would then test nothing. Called
// from LLVMFuzzerInitialize with its arguments: the engine opens the inputs,
// corpus directories and artifact paths named on the command line only
// later, so those given relative to the caller's directory are made
// absolute first.
void enter_scratch_directory(int* argc, char*** argv);

// Replaces `name` (relative to the working directory) with the bytes given.
// Aborts on failure, for the same reason.
void write_file(const std::string& name, const uint8_t* data, size_t size);

// The input as a NUL-terminated string: a NUL inside ends the text there,
// as it does for every reader of these files.
inline std::string as_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The targets of VBoxManage's answers read the first byte as their choice
// (which flags a reader is asked with) and the rest as the tool's output.
// The input must not be empty.
inline std::string answer_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
}

}  // namespace fuzz

#endif  // DRENNIK_FUZZ_FUZZ_SUPPORT_H
