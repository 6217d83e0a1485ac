// MD5 message digest as published in RFC 1321, with hexadecimal helpers.
#ifndef DRENNIK_LIB_MD5_H
#define DRENNIK_LIB_MD5_H

#include <cstdint>
#include <string>

typedef unsigned char md5_byte_t;
typedef uint32_t md5_word_t;

// The running state of one computation.
struct md5_state_s {
    md5_word_t count[2];  // message length in bits, low word first
    md5_word_t abcd[4];   // chaining words
    md5_byte_t buf[64];   // the block being gathered
};
typedef md5_state_s md5_state_t;

void md5_init(md5_state_t* pms);
void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes);
void md5_finish(md5_state_t* pms, md5_byte_t digest[16]);

// Writes the digest of data as 32 lower-case hexadecimal digits and a NUL
// into out (33 bytes). Returns 0.
int md5_block(const unsigned char* data, int len, char* out);

// The same 32 digits as a string.
std::string md5_string(const unsigned char* data, int len);
inline std::string md5_string(const std::string& s) {
    return md5_string(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

#endif  // DRENNIK_LIB_MD5_H
