#include "json_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonQuote, EscapesWhatWouldEndTheStringAndKeepsWellFormedUtf8) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1b[31m\x7f", "\"\\u001b[31m\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Not UTF-8: a Latin-1 byte, a cut sequence, an overlong form, a
        // surrogate; each byte becomes the character of its value.
        {"caf\xe9", "\"caf\\u00e9\""},
        {"x\xe2\x82", "\"x\\u00e2\\u0082\""},
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json_quote(c.in), c.want) << c.in;
}
