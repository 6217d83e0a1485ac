/*
 * Builds a quoted JSON string byte by byte; reading each byte as unsigned keeps UTF-8 bytes from
 * being taken for control characters where char is signed.
 */
#include "qmp_json.h"

#include <cstdio>

namespace sim {

std::string qmp_json_string(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace sim
