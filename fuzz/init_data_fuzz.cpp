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

// Texts that meet one of the four open faults of the round trip (inputs in
// fuzz/findings/): a value that fits its field but whose escaped form is
// longer than the reader takes for that field (the value is lost on the way
// back; the fields take 64, 256 or 1024 characters, so every escaped value
// of 64 or more is left out); a user or team name holding "&" (the
// reader decodes those twice, the writer encodes them once), and project
// preferences whose last stored line lacks its line feed (a NUL byte cut
// it; written back, that text stands before the end tag on its line, which
// the reader drops); and a coprocessor written with peak_flops 0 (its element
// was cut short, so the default was never filled in; the reader fills it in
// on the way back). Remove the check that a fault is mended.
bool meets_open_fault(const APP_INIT_DATA& a, const std::string& text) {
    if (strchr(a.user_name, '&') || strchr(a.team_name, '&')) return true;
    if (a.project_preferences) {
        const std::string prefs = a.project_preferences;
        const size_t end_tag = prefs.rfind("</project_preferences>");
        if (end_tag != std::string::npos && end_tag > 0 && prefs[end_tag - 1] != '\n') return true;
    }
    if (text.find("<peak_flops>0</peak_flops>") != std::string::npos) return true;
    for (size_t at = text.find('>'); at != std::string::npos; at = text.find('>', at)) {
        ++at;
        size_t end = text.find('<', at);
        if (end == std::string::npos) break;
        const std::string value = text.substr(at, end - at);
        if (value.size() >= 64 && value.find('&') != std::string::npos) return true;
        at = end;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    APP_INIT_DATA a;
    if (parse_text(std::string(reinterpret_cast<const char*>(data), size), a) != 0) return 0;
    const std::string first = written(a);
    if (meets_open_fault(a, first)) return 0;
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
