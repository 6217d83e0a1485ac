/*
 * Checks the digest code against fixed digests and against itself. The same input goes through the
 * one-call helpers and through appends of varied sizes, which must agree wherever the cuts fall.
 * Further tests cover padding limits, empty appends and the exact extent of the text output.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Converts separately from md5_block, high half of each byte first, so the piecewise tests do not
// depend on that function's own hex output.
std::string hex_of(const md5_byte_t digest[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += kHex[digest[i] >> 4];
        s += kHex[digest[i] & 15];
    }
    return s;
}

// Feeds data to one computation in pieces of the given sizes, cycling
// through them.
std::string md5_in_pieces(const std::string& data, const std::vector<int>& sizes) {
    md5_state_t state;
    md5_init(&state);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size(); i++) {
        // The last piece is cut to what remains. sizes must not be empty and needs a positive
        // entry, or pos would never advance. For empty data the loop is skipped and md5_finish
        // follows md5_init directly.
        size_t n = std::min<size_t>(sizes[i % sizes.size()], data.size() - pos);
        md5_append(&state, reinterpret_cast<const md5_byte_t*>(data.data() + pos),
                   static_cast<int>(n));
        pos += n;
    }
    md5_byte_t digest[16];
    md5_finish(&state, digest);
    return hex_of(digest);
}

// The input's length is found by its terminating NUL, so an input here cannot contain a NUL byte.
struct Vector {
    const char* input;
    const char* digest;
};

// The test suite published with the algorithm.
const Vector kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Takes each input through three routes: the string helper, the raw buffer helper and single-byte
// appends.
TEST(Md5Digest, PublishedSuite) {
    for (const Vector& v : kSuite) {
        std::string in = v.input;
        EXPECT_EQ(md5_string(in), v.digest) << '"' << in << '"';
        char out[33];
        EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(v.input),
                            static_cast<int>(strlen(v.input)), out),
                  0);
        EXPECT_STREQ(out, v.digest);
        EXPECT_EQ(md5_in_pieces(in, {1}), v.digest) << '"' << in << '"';
    }
}

// Lengths around the block size and the 56-byte padding limit, where one or
// two padding blocks are needed.
TEST(Md5Digest, PiecesGiveTheSameDigestAsOneAppend) {
    // The sizes reach different paths in md5_append: 64 never leaves bytes waiting, 63 then 1
    // fills a block exactly, and 65 processes a block and leaves a growing remainder.
    const std::vector<std::vector<int>> piece_sizes = {{1},     {3},  {7, 13}, {55},
                                                       {63, 1}, {64}, {65}};
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
        std::string data;
        // As 131 is odd, 256 successive bytes all differ (7, 138, 13 and so on), so a piece copied
        // to the wrong place would change the data hashed.
        for (size_t i = 0; i < len; i++)
            data += static_cast<char>((i * 131 + 7) & 0xff);
        std::string whole = md5_string(data);
        for (const auto& sizes : piece_sizes) {
            EXPECT_EQ(md5_in_pieces(data, sizes), whole) << "len " << len;
        }
    }
}

// 55 bytes plus one padding byte and the 8-byte length fill one block exactly, while 56 need two.
// The lengths 64 and 1000000 (15625 blocks) are whole blocks, so their padding forms a block of
// its own.
TEST(Md5Digest, KnownDigestsAroundThePaddingLimit) {
    EXPECT_EQ(md5_string(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(md5_string(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(md5_string(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    EXPECT_EQ(md5_string(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5Digest, EmptyAppendChangesNothing) {
    md5_state_t state;
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const md5_byte_t*>("ab"), 2);
    // A null pointer is acceptable here because md5_append returns on a zero length before it uses
    // data.
    md5_append(&state, nullptr, 0);
    md5_append(&state, reinterpret_cast<const md5_byte_t*>("c"), 1);
    md5_byte_t digest[16];
    md5_finish(&state, digest);
    EXPECT_EQ(hex_of(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Block, AlwaysThirtyTwoLowerCaseHexDigits) {
    std::string data;
    for (int i = 0; i < 300; i++)
        data += static_cast<char>(0xff - i);
    for (int len : {0, 1, 2, 31, 32, 33, 64, 255, 300}) {
        char out[40];
        // X is neither a hex digit nor NUL, so a position left unwritten shows up as clearly as
        // one written too far.
        memset(out, 'X', sizeof(out));
        ASSERT_EQ(md5_block(reinterpret_cast<const unsigned char*>(data.data()), len, out), 0);
        EXPECT_EQ(out[32], '\0') << "len " << len;
        EXPECT_EQ(out[33], 'X') << "len " << len;  // nothing written past the NUL
        for (int i = 0; i < 32; i++) {
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(out[i])) ||
                        (out[i] >= 'a' && out[i] <= 'f'))
                << "len " << len << " char " << i;
        }
        EXPECT_EQ(md5_string(reinterpret_cast<const unsigned char*>(data.data()), len), out);
    }
}

}  // namespace
