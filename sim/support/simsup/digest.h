// A short digest of a text for names that only the stand-ins use.
#ifndef DRENNIK_SIM_SUPPORT_DIGEST_H
#define DRENNIK_SIM_SUPPORT_DIGEST_H

#include <string>

namespace simsup {

// 64-bit FNV-1a of the bytes, as 16 lower-case hex digits.
std::string text_digest(const std::string& s);

}  // namespace simsup

#endif  // DRENNIK_SIM_SUPPORT_DIGEST_H
