// The preferences reader, with and without a venue and as an override of
// preferences already read. What it accepts must read back from its own
// written form into a record that writes the same text again.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "miofile.h"
#include "prefs.h"
#include "xml_parser.h"

namespace {

const char* const kVenues[] = {"", "home", "work", "school"};

std::string written(const GLOBAL_PREFS& p) {
    // Far more than the largest record, whose strings are bounded.
    std::vector<char> buf(1 << 16);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    if (p.write(mf) != 0) abort();
    return std::string(buf.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the venue and whether the read overrides a
    // record read before; the rest is the element after its start tag.
    const unsigned mode = data[0];
    const std::string text = fuzz::as_text(data + 1, size - 1);
    const char* venue = kVenues[mode % 4];

    GLOBAL_PREFS p;
    bool found_venue;
    GLOBAL_PREFS_MASK mask;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    int retval = p.parse(xp, venue, found_venue, mask);
    if (mode & 4) {
        // The same element once more over what the first read gave.
        MIOFILE mf2;
        mf2.init_buf_read(text.c_str());
        XML_PARSER xp2(&mf2);
        retval = p.parse_override(xp2, venue, found_venue, mask);
    }
    if (retval != 0 || (mode & 4)) return 0;

    const std::string first = written(p);
    MIOFILE in;
    in.init_buf_read(first.c_str());
    XML_PARSER back(&in);
    GLOBAL_PREFS q;
    if (!back.parse_start("global_preferences") || q.parse(back, "", found_venue, mask) != 0) {
        fprintf(stderr, "written preferences do not read back:\n%s\n", first.c_str());
        abort();
    }
    const std::string second = written(q);
    if (second != first) {
        fprintf(stderr, "preferences changed on the way through their text:\n%s\n---\n%s\n",
                first.c_str(), second.c_str());
        abort();
    }
    return 0;
}
