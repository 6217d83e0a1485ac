/*
 * Computes MD5 digests of data that may arrive in pieces. A computation runs md5_init, then
 * md5_append as often as needed, then md5_finish, all on one state. Appending sends full 64-byte
 * blocks through process_block and keeps the remainder in buf. The bit count serves twice: it
 * gives the length stored in the padding, and its low bits tell how full buf is. md5_block and
 * md5_string run the whole sequence for data already in memory.
 */
#include "md5.h"

#include <cstring>

namespace {

// Per-step shift amounts, four for each round.
const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * |sin(i + 1)|), written out so the digest never
// depends on the platform's sin().
const md5_word_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must lie between 1 and 31, because shifting a 32-bit word by 32 is undefined. The amounts in
// kShift run from 4 to 23.
md5_word_t rotl(md5_word_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Words are read little-endian byte by byte, so the host's byte order and
// the block's alignment don't matter.
md5_word_t load_le(const md5_byte_t* p) {
    return md5_word_t(p[0]) | md5_word_t(p[1]) << 8 | md5_word_t(p[2]) << 16 |
           md5_word_t(p[3]) << 24;
}

void process_block(md5_state_t* pms, const md5_byte_t* block) {
    md5_word_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = load_le(block + 4 * i);

    md5_word_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        md5_word_t f;
        int k;
        // Each round reads all 16 words once in its own order: round 1 starts with words 1, 6, 11
        // and round 2 with 5, 8, 11.
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (1 + 5 * i) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (5 + 3 * i) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        md5_word_t next = b + rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
        // The words move along in this order so that each is copied before it is overwritten; next
        // was computed from the old b for the same reason.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the previous chaining words rather than replacing them, which is why
    // a, b, c and d are working copies.
    pms->abcd[0] += a;
    pms->abcd[1] += b;
    pms->abcd[2] += c;
    pms->abcd[3] += d;
}

}  // namespace

void md5_init(md5_state_t* pms) {
    pms->count[0] = pms->count[1] = 0;
    pms->abcd[0] = 0x67452301;
    pms->abcd[1] = 0xefcdab89;
    pms->abcd[2] = 0x98badcfe;
    pms->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes) {
    // Also stops a negative length from turning into a huge size_t below.
    if (nbytes <= 0) return;
    size_t have = (pms->count[0] >> 3) & 63;  // bytes already waiting in buf

    // The shift loses the top three bits of nbytes, and the next line adds them to the high word.
    // For 2^29 bytes, bits is 0 and count[1] grows by 1.
    md5_word_t bits = md5_word_t(nbytes) << 3;
    pms->count[1] += md5_word_t(nbytes) >> 29;
    pms->count[0] += bits;
    if (pms->count[0] < bits) pms->count[1]++;  // carry into the high word

    size_t left = size_t(nbytes);
    if (have) {
        size_t take = 64 - have < left ? 64 - have : left;
        memcpy(pms->buf + have, data, take);
        data += take;
        left -= take;
        // The block is still not full, so the bytes stay in buf until a later append.
        if (have + take < 64) return;
        process_block(pms, pms->buf);
    }
    for (; left >= 64; data += 64, left -= 64)
        process_block(pms, data);
    // buf is empty here, either from the start or because its block was just processed, so the
    // tail goes to its beginning.
    if (left) memcpy(pms->buf, data, left);
}

void md5_finish(md5_state_t* pms, md5_byte_t digest[16]) {
    static const md5_byte_t kPad[64] = {0x80};
    // Saved before padding because md5_append adds the padding to count too.
    md5_byte_t length[8];
    for (int i = 0; i < 8; i++)
        length[i] = md5_byte_t(pms->count[i / 4] >> (8 * (i % 4)));

    // Pad to 56 bytes modulo 64, then the bit length taken before padding.
    size_t have = (pms->count[0] >> 3) & 63;
    // Gives 1 to 64 bytes, so kPad is long enough. With 55 bytes waiting, pad is 1; with 56 it is
    // 64, which spills into a second block.
    size_t pad = have < 56 ? 56 - have : 120 - have;
    md5_append(pms, kPad, static_cast<int>(pad));
    // These 8 bytes complete the last block, so abcd is final only after this call.
    md5_append(pms, length, 8);
    for (int i = 0; i < 16; i++)
        digest[i] = md5_byte_t(pms->abcd[i / 4] >> (8 * (i % 4)));
}

int md5_block(const unsigned char* data, int len, char* out) {
    static const char kHex[] = "0123456789abcdef";
    md5_state_t state;
    md5_byte_t digest[16];
    md5_init(&state);
    md5_append(&state, data, len);
    md5_finish(&state, digest);
    for (int i = 0; i < 16; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[32] = '\0';
    return 0;
}

std::string md5_string(const unsigned char* data, int len) {
    char out[33];
    md5_block(data, len, out);
    return out;
}
