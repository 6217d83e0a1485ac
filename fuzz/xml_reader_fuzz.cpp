// The XML reader over arbitrary bytes, driven the way the record readers
// drive it: every start tag is offered to one of the typed readers under its
// own name (which reader follows from the name's length, so the input picks
// it), refusals that leave the element open are skipped as the readers do,
// and the same walk runs from a string and from a stream.
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "miofile.h"
#include "xml_parser.h"

namespace {

void walk(MIOFILE& mf) {
    XML_PARSER xp(&mf);
    xp.parse_start("root");
    char attr[64];
    char name[XML_TAG_BUF_LEN];
    char value[256];
    std::string s;
    int i;
    double d;
    unsigned long ul;
    unsigned long long ull;
    bool b;
    while (!xp.get_tag(attr, sizeof(attr))) {
        if (!xp.is_tag || xp.parsed_tag[0] == '/') continue;
        snprintf(name, sizeof(name), "%s", xp.parsed_tag);
        bool taken = false;
        switch (strlen(name) % 8) {
            case 0:
                taken = xp.parse_str(name, value, sizeof(value));
                break;
            case 1:
                taken = xp.parse_string(name, s);
                break;
            case 2:
                taken = xp.parse_int(name, i);
                break;
            case 3:
                taken = xp.parse_double(name, d);
                break;
            case 4:
                taken = xp.parse_ulong(name, ul);
                break;
            case 5:
                taken = xp.parse_ulonglong(name, ull);
                break;
            case 6:
                taken = xp.parse_bool(name, b);
                break;
            default:
                break;
        }
        if (!taken && !xp.element_closed()) xp.skip_unexpected(name, false, "fuzz");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::as_text(data, size);
    {
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        walk(mf);
    }
    if (size == 0) return 0;  // a stream over no bytes cannot be opened
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    MIOFILE mf;
    mf.init_file(f);
    walk(mf);
    fclose(f);
    return 0;
}
