// The init data reader over arbitrary bytes. A file it accepts must also
// survive the trip the program's own files make: written out, read back and
// written again, the two texts are the same.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "init_data.h"

namespace {

// The record as write_init_data_file writes it.
std::string written(APP_INIT_DATA& a) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) abort();
    if (write_init_data_file(f, a) != 0) abort();
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

int parse_text(const std::string& text, APP_INIT_DATA& a) {
    if (text.empty()) return -1;
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) abort();
    int retval = parse_init_data_file(f, a);
    fclose(f);
    return retval;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    APP_INIT_DATA a;
    if (parse_text(std::string(reinterpret_cast<const char*>(data), size), a) != 0) return 0;
    const std::string first = written(a);
    APP_INIT_DATA b;
    if (parse_text(first, b) != 0) {
        fprintf(stderr, "written init data does not read back:\n%s\n", first.c_str());
        abort();
    }
    const std::string second = written(b);
    if (second != first) {
        fprintf(stderr, "init data changed on the way through a file:\n%s\n---\n%s\n",
                first.c_str(), second.c_str());
        abort();
    }
    return 0;
}
