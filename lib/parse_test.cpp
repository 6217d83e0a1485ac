#include "parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testutil.h"

namespace {

TEST(ParseTextTest, StripWhitespace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n\v\f\rx y\r\n", "x y"},
        {"abc", "abc"},
        {"\xa0"
         "a\xa0",
         "\xa0"
         "a\xa0"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(ParseTextTest, XmlUnescape) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a &amp; b", "a & b"},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&amp;lt;", "&lt;"},  // decoded once, left to right
        {"&#65;&#066;x", "ABx"},
        {"&#321;", "A"},  // truncated to a byte: 321 = 0x141
        {"&#65 no semi", "A no semi"},
        {"&#65x;rest", "Arest"},  // resumes after the next ";"
        {"&#;", "&#;"},
        {"&unknown; & &am", "&unknown; & &am"},
        {"&#99999999999999999999;", "\xff"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        xml_unescape(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(ParseTextTest, XmlEscapeReadsBack) {
    char out[64];
    xml_escape("A & B <c> \"d\" 'e'", out, sizeof(out));
    EXPECT_STREQ(out, "A &amp; B &lt;c&gt; &quot;d&quot; &apos;e&apos;");
    xml_unescape(out);
    EXPECT_STREQ(out, "A & B <c> \"d\" 'e'");
    // An entity that would not fit whole is left out.
    xml_escape("abc&", out, 6);
    EXPECT_STREQ(out, "abc");
    // White space at the ends survives the reader's trimming; inside it is
    // kept as it is.
    xml_escape(" \ta b\n", out, sizeof(out));
    EXPECT_STREQ(out, "&#32;&#9;a b&#10;");
    xml_escape("  ", out, sizeof(out));
    EXPECT_STREQ(out, "&#32;&#32;");
    strip_whitespace(out);
    xml_unescape(out);
    EXPECT_STREQ(out, "  ");
}

TEST(TagLineTest, ParseStr) {
    struct Case {
        const char* buf;
        int len;
        bool ok;
        const char* value;
    } cases[] = {
        {"<soft_link>  ../../projects/p/vbox_job_1.xml \n</soft_link>\n", 1024, true,
         "../../projects/p/vbox_job_1.xml"},
        {"<soft_link>\n", 1024, false, ""},  // value on the next line
        {"<x>12345678901234567890</x>", 8, true, "1234567"},
        {"<x>a &amp; b</x>", 64, true, "a & b"},
        {"<x></x>", 64, true, ""},
        {"<y>1</y>", 64, false, ""},
        {"junk <x>v</x>", 64, true, "v"},
    };
    for (const Case& c : cases) {
        char out[1024] = "";
        const char* tag = strstr(c.buf, "<soft_link>") ? "<soft_link>" : "<x>";
        EXPECT_EQ(parse_str(c.buf, tag, out, c.len), c.ok) << c.buf;
        if (c.ok) {
            EXPECT_STREQ(out, c.value) << c.buf;
        }
    }
    std::string s;
    EXPECT_TRUE(parse_str(("<x>" + std::string(2000, 'v') + "</x>").c_str(), "<x>", s));
    EXPECT_EQ(s, std::string(1023, 'v'));
}

TEST(TagLineTest, ParseIntAndDouble) {
    int i = 5;
    EXPECT_TRUE(parse_int("<status>0x10</status>", "<status>", i));
    EXPECT_EQ(i, 16);
    EXPECT_TRUE(parse_int("<status>-3 trailing", "<status>", i));
    EXPECT_EQ(i, -3);
    i = 5;
    EXPECT_FALSE(parse_int("<other>1</other>", "<status>", i));
    EXPECT_FALSE(parse_int("<status>99999999999999999999</status>", "<status>", i));
    EXPECT_FALSE(parse_int("<status>99999999999</status>", "<status>", i));
    EXPECT_EQ(i, 5);

    double x = 7;
    EXPECT_TRUE(parse_double("<wss>1.5e6</wss>", "<wss>", x));
    EXPECT_DOUBLE_EQ(x, 1.5e6);
    x = 7;
    for (const char* bad : {"<wss>1e999</wss>", "<wss>nan</wss>", "<wss>inf</wss>", "<ws>1</ws>"}) {
        EXPECT_FALSE(parse_double(bad, "<wss>", x)) << bad;
        EXPECT_DOUBLE_EQ(x, 7) << bad;
    }
    // Text that is not a number converts to nothing: 0, as strtod gives.
    EXPECT_TRUE(parse_double("<wss>abc</wss>", "<wss>", x));
    EXPECT_DOUBLE_EQ(x, 0);
}

TEST(TagLineTest, ParseBool) {
    struct Case {
        const char* buf;
        bool ok;
        bool value;
    } cases[] = {
        {"<suspend_network/>", true, true},
        {"<x><suspend_network /></x>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<quit/>", false, false},
        // The name occurs, but in no form that can be read.
        {"<no_suspend_network_here>", false, false},
    };
    for (const Case& c : cases) {
        for (bool start : {false, true}) {
            bool x = start;
            EXPECT_EQ(parse_bool(c.buf, "suspend_network", x), c.ok) << c.buf;
            EXPECT_EQ(x, c.ok ? c.value : start) << c.buf;
        }
    }
}

TEST(TagLineTest, ParseAttr) {
    char out[64];
    parse_attr("name=\"home\" x=\"1\"", "name", out, sizeof(out));
    EXPECT_STREQ(out, "home");
    parse_attr("name='home'", "name", out, sizeof(out));
    EXPECT_STREQ(out, "");
    parse_attr("x=\"1\"", "name", out, sizeof(out));
    EXPECT_STREQ(out, "");
    parse_attr("name=\"unterminated", "name", out, sizeof(out));
    EXPECT_STREQ(out, "");
    parse_attr("name=\"long value\"", "name", out, 5);
    EXPECT_STREQ(out, "long");
}

// Copies an element out of a stream that stands just after its start tag.
int dup_from(const std::string& body, std::string& copy) {
    testutil::TempDir dir;
    std::string path = dir.file("in.xml");
    testutil::write_file(path, body);
    FILE* f = fopen(path.c_str(), "r");
    char* out = nullptr;
    int retval = dup_element(f, "project_preferences", &out);
    fclose(f);
    if (out) {
        copy = out;
        free(out);
    }
    return retval;
}

TEST(TagLineTest, DupElement) {
    std::string copy;
    EXPECT_EQ(dup_from("\n<a>1</a>\n<b>2</b>\n</project_preferences>\n<after/>\n", copy), 0);
    EXPECT_EQ(copy, "<project_preferences>\n\n<a>1</a>\n<b>2</b>\n</project_preferences>\n");

    // Text before the end tag on its line is dropped.
    copy.clear();
    EXPECT_EQ(dup_from("\n<a>1</a>\n<b>2</b></project_preferences>\n", copy), 0);
    EXPECT_EQ(copy, "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n");

    // Lines longer than 255 characters are read in pieces and kept whole.
    std::string long_line(600, 'z');
    copy.clear();
    EXPECT_EQ(dup_from("\n" + long_line + "\n</project_preferences>", copy), 0);
    EXPECT_EQ(copy, "<project_preferences>\n\n" + long_line + "\n</project_preferences>\n");

    copy.clear();
    EXPECT_EQ(dup_from("\n<a>1</a>\n", copy), -112);
    EXPECT_EQ(copy, "");
}

// The end tag is found wherever the 255-byte pieces of a long line cut it.
// The pieces of the line that lie wholly before the one where the end tag
// begins are kept; that piece and the rest of the line are not.
TEST(TagLineTest, DupElementFindsAnEndTagAcrossPieces) {
    const std::string end_tag = "</project_preferences>";
    const int tag_len = static_cast<int>(end_tag.size());
    const int kPiece = 255;
    // Each cut between pieces of the line, up to a line of several KB.
    for (int cut : {kPiece, 2 * kPiece, 3 * kPiece, 20 * kPiece}) {
        for (int start = cut - tag_len; start <= cut + 1; start++) {
            SCOPED_TRACE("end tag at " + std::to_string(start) + ", cut at " +
                         std::to_string(cut));
            std::string before;
            for (int i = 0; i < start; i++) before += static_cast<char>('a' + i % 26);
            std::string copy;
            ASSERT_EQ(dup_from(before + end_tag + "<tail/>\n<after/>\n", copy), 0);
            std::string kept = before.substr(0, static_cast<size_t>(start / kPiece * kPiece));
            EXPECT_EQ(copy, "<project_preferences>\n" + kept + "</project_preferences>\n");
        }
    }

    // A long line before the one with the end tag is kept whole, and a tag
    // cut off by the end of the input is not taken for the end tag.
    std::string long_line(4000, 'y');
    std::string copy;
    EXPECT_EQ(dup_from("\n" + long_line + "\n" + long_line + end_tag + "\n", copy), 0);
    EXPECT_EQ(copy, "<project_preferences>\n\n" + long_line + "\n" +
                        long_line.substr(0, 15 * kPiece) + "</project_preferences>\n");
    copy.clear();
    EXPECT_EQ(dup_from(std::string(kPiece - 5, 'x') + "</project_pref", copy), -112);
    EXPECT_EQ(copy, "");
    // Parts of the tag on two lines are not the tag.
    EXPECT_EQ(dup_from(std::string(kPiece - 5, 'x') + "</project_\npreferences>\n", copy), -112);
}

TEST(TagLineTest, Strcatdup) {
    char* p = nullptr;
    char a[] = "ab", b[] = "cd";
    ASSERT_EQ(strcatdup(p, a), 0);
    ASSERT_EQ(strcatdup(p, b), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

}  // namespace
