/*
 * Tests the proxy record by parsing XML held in memory and writing it back to a memory buffer. One
 * helper parses a string and another returns the written text, so a round trip is one call inside
 * the other. The cases cover a full fixture, the defaults, refused and unknown input, and records
 * that must survive being written and read again.
 */
#include "proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Reads `text`'s first item (the <proxy_info> start tag), then the record.
int parse_proxy(const std::string& text, PROXY_INFO& p) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // parse expects the start tag to be consumed already, so it is taken here; false means an item
    // was read.
    EXPECT_FALSE(xp.get_tag());
    return p.parse(xp);
}

std::string write_proxy(const PROXY_INFO& p) {
    // The 65536 bytes start as zeros and leave ample room: seven texts of 255 characters, each
    // escaped to six, come to 10710 plus tags.
    std::vector<char> buf(1 << 16);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(p.write(mf), 0);
    // The return copies the text up to its NUL into a string before the buffer is freed.
    return buf.data();
}

std::string fixture() {
    return testutil::read_file(testutil::source_path("lib/testdata/proxy_info_full.xml"));
}

TEST(ProxyInfoTest, EveryField) {
    PROXY_INFO p;
    // The values expected below mirror the fixture file and must change with it.
    ASSERT_EQ(parse_proxy(fixture(), p), 0);
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ(p.socks_server_name, "socks.example.net");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_STREQ(p.http_server_name, "proxy.example.net");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.socks5_user_name, "sockuser");
    EXPECT_STREQ(p.socks5_user_passwd, "s0ck&pw");
    EXPECT_STREQ(p.http_user_name, "webuser");
    EXPECT_STREQ(p.http_user_passwd, "p<ss>wd");
    EXPECT_STREQ(p.no_proxy, "localhost,127.0.0.1,.example.org");
}

TEST(ProxyInfoTest, ClearAndParseDefaults) {
    PROXY_INFO p;
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_FALSE(p.present);
    EXPECT_STREQ(p.http_user_passwd, "");

    struct Case {
        std::string body;  // after <proxy_info>
        int retval;
        bool present;
        const char* http_server_name;
        // Null stands for a password of 255 x's, the longest that fits in 256 bytes with its NUL.
        const char* http_user_passwd;
    } cases[] = {
        // parse zeroes the record: the ports become 0, not 80.
        {"<http_server_name>proxy</http_server_name></proxy_info>", 0, true, "proxy", ""},
        {"<socks_server_name>s</socks_server_name></proxy_info>", 0, true, "", ""},
        {"<use_http_proxy>1</use_http_proxy></proxy_info>", 0, false, "", ""},
        {"<http_server_name>proxy</http_server_name>", -112, false, "proxy", ""},
        // Too long for its buffer: refused, the rest still read.
        {"<http_user_passwd>" + std::string(300, 'x') +
             "</http_user_passwd><http_server_name>h</http_server_name></proxy_info>",
         0, true, "h", ""},
        {"<http_user_passwd>" + std::string(255, 'x') + "</http_user_passwd></proxy_info>", 0,
         false, "", nullptr},
        // Unknown tags pass item by item.
        {"<extra><http_server_name>in</http_server_name></extra></proxy_info>", 0, true, "in", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 50));
        PROXY_INFO q;
        // The old password makes the zeroing visible: after the refused 300-character value the
        // field must be empty, not "old".
        strcpy(q.http_user_passwd, "old");
        EXPECT_EQ(parse_proxy("<proxy_info>" + c.body, q), c.retval);
        EXPECT_EQ(q.present, c.present);
        // No case body sets a port, so 0 shows that the constructor's 80 was cleared, even where
        // parse fails.
        EXPECT_EQ(q.http_server_port, 0);
        EXPECT_EQ(q.socks_server_port, 0);
        EXPECT_STREQ(q.http_server_name, c.http_server_name);
        if (c.http_user_passwd) {
            EXPECT_STREQ(q.http_user_passwd, c.http_user_passwd);
        } else {
            EXPECT_EQ(std::string(q.http_user_passwd), std::string(255, 'x'));
        }
    }
}

TEST(ProxyInfoTest, WriteParseRoundTrip) {
    PROXY_INFO p;
    ASSERT_EQ(parse_proxy(fixture(), p), 0);
    std::string first = write_proxy(p);
    PROXY_INFO q;
    ASSERT_EQ(parse_proxy(first, q), 0);
    // Comparing the whole output covers every written field at once; the checks after it make sure
    // the values are right and not merely stable.
    EXPECT_EQ(write_proxy(q), first);
    // The passwords contain <, > and &, which would break the element if they were written
    // unescaped.
    EXPECT_STREQ(q.http_user_passwd, "p<ss>wd");
    EXPECT_STREQ(q.socks5_user_passwd, "s0ck&pw");
    EXPECT_EQ(q.socks_server_port, 1080);
    EXPECT_TRUE(q.present);

    // A cleared record keeps its ports of 80 through the file.
    PROXY_INFO cleared;
    // Its own initial 80 cannot hide a lost port, because parse zeroes it first and only the
    // written elements can restore it.
    PROXY_INFO back;
    ASSERT_EQ(parse_proxy(write_proxy(cleared), back), 0);
    EXPECT_EQ(back.http_server_port, 80);
    EXPECT_FALSE(back.present);
}

}  // namespace
