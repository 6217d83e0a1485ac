/*
 * Builds one quoted JSON string in a single left-to-right pass over arbitrary bytes. Bytes below
 * 0x80 are escaped or copied one at a time. From 0x80 up, utf8_sequence decides whether a whole
 * sequence is copied or one byte is escaped.
 */
#include "json_text.h"

#include <cstdio>

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 (overlong
// forms, surrogates and values past U+10FFFF are not well-formed).
size_t utf8_sequence(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    // Only the second byte's range depends on the lead. For ED A0 80, a surrogate, hi drops to
    // 0x9F, so A0 is refused.
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise index past the end when a sequence is cut
    // short.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return n;
}

void append_escape(std::string& out, unsigned char c) {
    // Six characters and the NUL take 7 bytes, since c never needs more than two hex digits.
    char buf[8];
    snprintf(buf, sizeof(buf), "\\u%04x", c);
    out += buf;
}

}  // namespace

std::string json_quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t n = utf8_sequence(text, i);
            if (n == 0) {
                append_escape(out, c);
                // Advances one byte only, so the next byte is judged afresh as a possible lead.
                ++i;
            } else {
                out.append(text, i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}
