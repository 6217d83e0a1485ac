/*
 * Hashes a text into a fixed-width hex name.
 */
#include "simsup/digest.h"

#include <cstdint>
#include <cstdio>

namespace simsup {

std::string text_digest(const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        // The xor comes before the multiply; the unsigned loop variable keeps bytes above 127 from
        // being sign-extended.
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace simsup
