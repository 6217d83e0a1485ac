/*
 * Checks XML_PARSER from the single item up to a whole record. Doc wires a string to a parser
 * through a MIOFILE, and the helpers items, read_first, after_skip and item_lines drive it so that
 * most cases can be written as tables of input and expected result. The calls follow one order:
 * get_tag reads an item into parsed_tag and is_tag and returns true when no further item can be
 * had, then a typed reader or skip_unexpected works on the tag just read. The last tests cover
 * line numbers and the reasons for refusals, which also belong to the item most recently read.
 */
#include "xml_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// A reader over an in-memory document.
struct Doc {
    // The document is held as a member so that the characters given to init_buf_read live as long
    // as the parser. Since xp is given the address of this object's own mf, build a Doc in place
    // and do not copy it.
    std::string text;
    MIOFILE mf;
    XML_PARSER xp{&mf};
    explicit Doc(std::string t) : text(std::move(t)) { mf.init_buf_read(text.c_str()); }
};

// Every item get_tag hands out, as "<tag>" or "text", until it returns true.
std::vector<std::string> items(const std::string& input) {
    Doc d(input);
    std::vector<std::string> out;
    while (!d.xp.get_tag()) {
        // Only the name is kept for a tag. Attributes are dropped here, and "<x />" and "<x/>"
        // both come out as "<x/>" because the slash is part of the name.
        out.push_back(d.xp.is_tag ? "<" + std::string(d.xp.parsed_tag) + ">" : d.xp.parsed_tag);
    }
    return out;
}

using Items = std::vector<std::string>;

TEST(XmlParserTest, ItemKinds) {
    // Text is trimmed at both ends but its entities stay undecoded at this level, so "&amp;" is
    // still there. CDATA content comes out as a text item, also trimmed, with "<b>" left as
    // characters. Comments and blank stretches between tags yield no item.
    EXPECT_EQ(items("<?xml version=\"1.0\"?>\n<root a=\"1\">  text &amp; more <!-- c -->"
                    "<x/><x /><y b='2'/><![CDATA[ raw <b> ]]>\n</root>"),
              (Items{"<?xml>", "<root>", "text &amp; more", "<x/>", "<x/>", "<y/>", "raw <b>",
                     "</root>"}));
    // Whitespace inside a tag: the first ends the name, so a tag that starts
    // with one has an empty name; "/" joins the name wherever it stands.
    EXPECT_EQ(items("<a\n\tb='1'>< b ><c / x/>"), (Items{"<a>", "<>", "<c//>"}));
    // Bytes of 128 and more are never whitespace.
    EXPECT_EQ(items("<n>\xa0v\xa0</n>"), (Items{"<n>", "\xa0v\xa0", "</n>"}));
}

TEST(XmlParserTest, AttributeText) {
    Doc d("<root a=\"1\"  b='two' >");
    char attr[64];
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ(d.xp.parsed_tag, "root");
    // Only the whitespace that ends the name is removed. The two blanks between the attributes and
    // the one before ">" are kept.
    EXPECT_STREQ(attr, "a=\"1\"  b='two' ");

    // Attribute text is cut to attr_len-1 characters; the tag still reads.
    Doc cut("<root abcdefgh/>");
    // A length of 5 leaves room for four characters and the NUL, so "abcdefgh" becomes "abcd". The
    // closing slash lies beyond the cut and must still reach the name, or the element would look
    // open.
    ASSERT_FALSE(cut.xp.get_tag(attr, 5));
    EXPECT_STREQ(cut.xp.parsed_tag, "root/");
    EXPECT_STREQ(attr, "abcd");
}

TEST(XmlParserTest, CommentsAreSkippedWhole) {
    const std::string kComments[] = {
        "<!-- a -- b -->",
        "<!---->",
        "<!--x-->",
        "<!-- <x>9</x> -->",
        // Long enough that the scan's window is shortened several times, with
        // the end mark falling across a shortening.
        "<!--" + std::string(31, 'c') + "-->",
        "<!--" + std::string(200, '-') + " -->",
    };
    for (const std::string& c : kComments) {
        // The comment in front shows that reading resumes at exactly the right character after the
        // end mark. The one behind shows that a trailing comment leads to the end of input and not
        // to an empty item.
        EXPECT_EQ(items(c + "<x>1</x>" + c), (Items{"<x>", "1", "</x>"})) << c;
    }
}

TEST(XmlParserTest, EndOfInputInsideAnItem) {
    // A text item is complete only when the next "<" is seen, so text that runs to the end of
    // input is lost just as an unfinished tag is.
    for (const char* input : {"<x", "<x a='1'", "<!-- abc", "<!-- abc --", "<![CDATA[abc]]",
                              "<![CDATA[abc]>", "text without end", "", "   \n"}) {
        Doc d(input);
        EXPECT_TRUE(d.xp.get_tag()) << input;
    }
}

TEST(XmlParserTest, ItemsLongerThanTheCutAreCut) {
    for (const std::string& input : {std::string(300, 't'), "<" + std::string(300, 'n') + ">"}) {
        Doc d(input + "<z>");
        ASSERT_FALSE(d.xp.get_tag());
        // The comparison with '<' yields 0 or 1 and serves as the start position, so the bracket
        // of a tag is left out of the expected name.
        EXPECT_EQ(std::string(d.xp.parsed_tag), input.substr(input[0] == '<', XML_ITEM_CUT_LEN));
        EXPECT_EQ(d.xp.is_tag, input[0] == '<');
    }
}

TEST(XmlParserTest, ItemLengthLimitOfTheBuffer) {
    // Up to 4095 characters fit the item buffer; one more overflows.
    Doc fits(std::string(XML_TAG_BUF_LEN - 1, 't') + "<z>");
    EXPECT_FALSE(fits.xp.get_tag());
    // An overflow gives the same true as the end of input. A loop over get_tag therefore stops at
    // such an item and cannot tell the two apart by the return value.
    Doc text_over(std::string(XML_TAG_BUF_LEN, 't') + "<z>");
    EXPECT_TRUE(text_over.xp.get_tag());
    Doc name_fits("<" + std::string(XML_TAG_BUF_LEN - 1, 'n') + ">");
    EXPECT_FALSE(name_fits.xp.get_tag());
    Doc name_over("<" + std::string(XML_TAG_BUF_LEN, 'n') + ">");
    EXPECT_TRUE(name_over.xp.get_tag());
}

TEST(XmlParserTest, ParseStart) {
    // Before the start tag, one XML declaration, whitespace and comments are accepted, but text or
    // a second declaration is not. The name must match in full, and "<vbox_job/>" fails because
    // its name is read as "vbox_job/".
    struct Case {
        const char* input;
        bool ok;
    } cases[] = {
        {"<vbox_job>", true},
        {"\n  <vbox_job>\n", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
        {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><vbox_job>", false},
        {"<!-- made by hand --><vbox_job>", true},
        {"text<vbox_job>", false},
        {"<vbox_jobs>", false},
        {"<vbox_job/>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Doc d(c.input);
        EXPECT_EQ(d.xp.parse_start("vbox_job"), c.ok) << c.input;
    }
}

// Runs one typed reader on the first element of `input`.
template <typename T, typename Reader>
bool read_first(const std::string& input, T& value, Reader reader) {
    Doc d(input);
    // The typed readers work on a tag that has already been read, so get_tag has to come first. If
    // there is no first item, the result is false and value keeps what the caller put there.
    if (d.xp.get_tag()) return false;
    return reader(d.xp, value);
}

TEST(XmlParserTest, StringReaders) {
    // Entities are decoded in plain text but not in CDATA, so "a &amp; b" gives "a & b" in one and
    // stays as it is in the other. An unknown entity or a lone "&" is kept literally. On refusal
    // parse_string must leave the caller's string alone, hence "unchanged".
    struct Case {
        const char* input;
        bool ok;
        const char* value;
    } cases[] = {
        {"<x/>", true, ""},
        {"<x />", true, ""},
        {"<x></x>", true, ""},
        {"<x> padded value \n</x>", true, "padded value"},
        {"<x>a &amp; b</x>", true, "a & b"},
        {"<x>&lt;t&gt; &quot;q&quot; &apos;s&apos; &#65;&#66; &bogus; &</x>", true,
         "<t> \"q\" 's' AB &bogus; &"},
        {"<x><![CDATA[a &amp; b]]></x>", true, "a &amp; b"},
        {"<x><![CDATA[ <y>raw</y> ]]></x>", true, "<y>raw</y>"},
        {"<x>v</y>", false, "unchanged"},
        {"<x>v", false, "unchanged"},
        {"<x><y/></x>", false, "unchanged"},
        {"<y>v</y>", false, "unchanged"},
        {"<x/ >", true, ""},
    };
    for (const Case& c : cases) {
        std::string s = "unchanged";
        bool ok = read_first(
            c.input, s, [](XML_PARSER& xp, std::string& v) { return xp.parse_string("x", v); });
        EXPECT_EQ(ok, c.ok) << c.input;
        EXPECT_EQ(s, c.value) << c.input;

        char buf[64];
        // T is deduced as char[64], so v is a reference to the whole array and sizeof(v) is 64.
        // With a pointer parameter it would be the size of a pointer.
        ok = read_first(c.input, buf, [](XML_PARSER& xp, char(&v)[64]) {
            return xp.parse_str("x", v, sizeof(v));
        });
        EXPECT_EQ(ok, c.ok) << c.input;
        // The buffer's content is checked only after success. Unlike the string above, nothing is
        // promised here about what a refused read leaves in it.
        if (c.ok) {
            EXPECT_STREQ(buf, c.value) << c.input;
        }
    }
}

TEST(XmlParserTest, StringLongerThanBufferIsRefused) {
    char buf[8];
    // Ten characters and the NUL need 11 bytes. The value is refused and not cut to the 7 that
    // would fit.
    EXPECT_FALSE(read_first("<x>0123456789</x>", buf, [](XML_PARSER& xp, char(&v)[8]) {
        return xp.parse_str("x", v, sizeof(v));
    }));
    // A CDATA section must fit with its "]]>": a longer one reads to the end.
    char buf16[16];
    Doc d("<x><![CDATA[0123456789]]></x><y>1</y>");
    ASSERT_FALSE(d.xp.get_tag());
    EXPECT_FALSE(d.xp.parse_str("x", buf16, sizeof(buf16)));
    // True here, although "<y>" follows in the document, shows that the refused read used up the
    // input. A caller cannot go on to the next element after this.
    EXPECT_TRUE(d.xp.get_tag());
}

TEST(XmlParserTest, IntegerReaders) {
    // The prefix selects the base, so "0x1A" is 26 and "010" is octal 8. An empty element pair
    // reads as 0, while "<x/>" is refused. 2147483648 is one past the largest int and must be
    // refused, not wrapped to a negative number.
    struct Case {
        const char* input;
        bool ok;
        long long value;  // expected on success
    } cases[] = {
        {"<x> 42 </x>", true, 42},
        {"<x>0x1A</x>", true, 26},
        {"<x>010</x>", true, 8},
        {"<x>-5</x>", true, -5},
        {"<x></x>", true, 0},
        {"<x><![CDATA[7]]></x>", true, 7},
        {"<x>2147483647</x>", true, 2147483647},
        {"<x>-2147483648</x>", true, -2147483648LL},
        {"<x/>", false, 0},
        {"<x>12abc</x>", false, 0},
        {"<x>1.5</x>", false, 0},
        {"<x>99999999999</x>", false, 0},
        {"<x>2147483648</x>", false, 0},
        {"<x>1</y>", false, 0},
        {"<x>1", false, 0},
        {"<x><y>1</y></x>", false, 0},
        {"<y>1</y>", false, 0},
    };
    for (const Case& c : cases) {
        int i = 1234;
        bool ok =
            read_first(c.input, i, [](XML_PARSER& xp, int& v) { return xp.parse_int("x", v); });
        EXPECT_EQ(ok, c.ok) << c.input;
        EXPECT_EQ(i, c.ok ? c.value : 1234) << c.input;
    }
}

TEST(XmlParserTest, UnsignedReaders) {
    unsigned long ul = 7;
    EXPECT_TRUE(read_first("<x>18446744073709551615</x>", ul, [](XML_PARSER& xp, unsigned long& v) {
        return xp.parse_ulong("x", v);
    }));
    EXPECT_EQ(ul, 18446744073709551615UL);
    EXPECT_FALSE(
        read_first("<x>18446744073709551616</x>", ul,
                   [](XML_PARSER& xp, unsigned long& v) { return xp.parse_ulong("x", v); }));
    // The refused value is 2 to the power 64, one more than the type holds, so the variable keeps
    // the number from the successful read before it. The test relies on a 64-bit unsigned long.
    EXPECT_EQ(ul, 18446744073709551615UL);

    unsigned long long ull = 7;
    EXPECT_TRUE(read_first("<x>0xFFFFFFFFFF</x>", ull, [](XML_PARSER& xp, unsigned long long& v) {
        return xp.parse_ulonglong("x", v);
    }));
    EXPECT_EQ(ull, 0xFFFFFFFFFFULL);
    EXPECT_FALSE(read_first("<x>1 2</x>", ull, [](XML_PARSER& xp, unsigned long long& v) {
        return xp.parse_ulonglong("x", v);
    }));
}

TEST(XmlParserTest, DoubleReader) {
    struct Case {
        const char* input;
        bool ok;
        double value;
    } cases[] = {
        {"<x>2.5</x>", true, 2.5},  {"<x> -1e3 </x>", true, -1000},
        {"<x></x>", true, 0},       {"<x>0x10</x>", true, 16},
        {"<x/>", false, 0},         {"<x>abc</x>", false, 0},
        {"<x>1e999</x>", false, 0}, {"<x>3.5s</x>", false, 0},
    };
    for (const Case& c : cases) {
        double x = 99;
        bool ok = read_first(c.input, x,
                             [](XML_PARSER& xp, double& v) { return xp.parse_double("x", v); });
        EXPECT_EQ(ok, c.ok) << c.input;
        EXPECT_DOUBLE_EQ(x, c.ok ? c.value : 99) << c.input;
    }
}

TEST(XmlParserTest, BoolReader) {
    // A self-closed tag means true by its mere presence, and otherwise any nonzero integer does.
    // The empty pair "<x></x>" is refused, unlike in parse_int, where it reads as 0.
    struct Case {
        const char* input;
        bool ok;
        bool value;
    } cases[] = {
        {"<x/>", true, true},      {"<x />", true, true},         {"<x>1</x>", true, true},
        {"<x>0</x>", true, false}, {"<x> 2 </x>", true, true},    {"<x>0x0</x>", true, false},
        {"<x></x>", false, false}, {"<x>true</x>", false, false}, {"<x>1</y>", false, false},
        {"<xx/>", false, false},
    };
    for (const Case& c : cases) {
        // Both starting values are tried because a refused read that wrongly stored false would go
        // unnoticed if b were false already.
        for (bool start : {false, true}) {
            bool b = start;
            bool ok = read_first(c.input, b,
                                 [](XML_PARSER& xp, bool& v) { return xp.parse_bool("x", v); });
            EXPECT_EQ(ok, c.ok) << c.input;
            EXPECT_EQ(b, c.ok ? c.value : start) << c.input;
        }
    }
}

TEST(XmlParserTest, ReaderOfAnotherElementReadsNothing) {
    Doc d("<y>5</y><x>1</x>");
    ASSERT_FALSE(d.xp.get_tag());
    int i = 0;
    std::string s;
    bool b = false;
    double x = 0;
    EXPECT_FALSE(d.xp.parse_int("x", i));
    EXPECT_FALSE(d.xp.parse_string("x", s));
    EXPECT_FALSE(d.xp.parse_bool("x", b));
    EXPECT_FALSE(d.xp.parse_double("x", x));
    // The four refusals before this consumed nothing, so the element "y" can still be read. Record
    // loops depend on this when they try one reader after another on the same tag.
    EXPECT_TRUE(d.xp.parse_int("y", i));
    EXPECT_EQ(i, 5);
    ASSERT_FALSE(d.xp.get_tag());
    EXPECT_STREQ(d.xp.parsed_tag, "x");
}

TEST(XmlParserTest, ElementClosedAfterTypedReaders) {
    // The closed state is not the same as success: parse_bool refuses "<x></x>", yet the element
    // counts as closed. After parse_int refuses "abc" it does not.
    struct Case {
        const char* input;
        char reader;  // s(tring), i(nt), b(ool)
        bool closed;
    } cases[] = {
        {"<x>v</x>", 's', true},        {"<x/>", 's', true},
        {"<x>" "0123456789</x>", 's', false},  // too long for the 8-byte buffer
        {"<x>7</x>", 'i', true},        {"<x></x>", 'i', true},
        {"<x>abc</x>", 'i', false},     {"<x>1</x>", 'b', true},
        {"<x/>", 'b', true},            {"<x></x>", 'b', true},
        {"<x>yes</x>", 'b', false},     {"<x><y/></x>", 'b', false},
    };
    for (const Case& c : cases) {
        Doc d(c.input);
        ASSERT_FALSE(d.xp.get_tag());
        char buf[8];
        int i;
        bool b;
        if (c.reader == 's') d.xp.parse_str("x", buf, sizeof(buf));
        if (c.reader == 'i') d.xp.parse_int("x", i);
        if (c.reader == 'b') d.xp.parse_bool("x", b);
        EXPECT_EQ(d.xp.element_closed(), c.closed) << c.input << " " << c.reader;
    }
}

// Skips the first element of the input and names the item after it.
std::string after_skip(const std::string& input) {
    Doc d(input);
    if (d.xp.get_tag()) return "no start";
    d.xp.skip_unexpected(d.xp.parsed_tag, false, "test");
    if (d.xp.get_tag()) return "end of input";
    return d.xp.parsed_tag;
}

TEST(XmlParserTest, SkipUnexpected) {
    // Counting depth alone would not do. In "<a><b></a></b></a>" a plain count would reach zero at
    // "</b>" and hand out "/a" next, so the names of open elements matter. "<a/>" and "</a>" have
    // no content to skip, and reading on from them would swallow "<after/>".
    struct Case {
        std::string input;
        std::string next;
    } cases[] = {
        {"<a><b>1</b><a>2</a></a><after/>", "after/"},
        {"<a>text<c/><d k=\"v\">t</d></a><after/>", "after/"},
        // A stray end tag of another element inside is passed over.
        {"<a><b></a></b></a><after/>", "after/"},
        {"<a><!-- </a> --><![CDATA[</a>]]></a><after/>", "after/"},
        // A tag too long for the skip's buffer is abandoned and reading goes on.
        {"<a><" + std::string(300, 'n') + "></a><after/>", "after/"},
        {"<a/><after/>", "after/"},
        {"</a><after/>", "after/"},
        {"<a><b>", "end of input"},
        {"<a>" + std::string(100000, ' ') + "</a><after/>", "after/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(after_skip(c.input), c.next) << c.input.substr(0, 60);
}

TEST(XmlParserTest, SkipUnexpectedSurvivesDeepNesting) {
    // With 200000 open elements, a skip that called itself once per level could exhaust the stack.
    std::string open, close;
    for (int i = 0; i < 200000; i++) {
        open += "<d>";
        close += "</d>";
    }
    EXPECT_EQ(after_skip("<a>" + open + close + "</a><after/>"), "after/");
}

TEST(XmlParserTest, SkipUnexpectedVerboseMessage) {
    std::string err = testutil::capture_stderr([] {
        Doc d("<odd>1</odd>");
        ASSERT_FALSE(d.xp.get_tag());
        d.xp.skip_unexpected(d.xp.parsed_tag, true, "VBOX_JOB::parse");
    });
    // regex_match has to cover the whole captured output, so anything beyond this single line also
    // fails the test.
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d: )"
                        R"(Unrecognized XML tag '<odd>' in VBOX_JOB::parse; skipping\n)")))
        << err;
    EXPECT_EQ(testutil::capture_stderr([] {
                  Doc d("<odd>1</odd>");
                  ASSERT_FALSE(d.xp.get_tag());
                  d.xp.skip_unexpected(d.xp.parsed_tag, false, "x");
              }),
              "");
}

// The calling pattern of every record parser, reading from a file.
TEST(XmlParserTest, RecordLoopOverAFile) {
    testutil::TempDir dir;
    std::string path = dir.file("rec.xml");
    testutil::write_file(path,
                         "<?xml version=\"1.0\"?>\n<rec>\n  <name>vm &amp; co</name>\n"
                         "  <unknown><deep>1</deep></unknown>\n  stray text\n"
                         "  <count>0x10</count>\n  <flag/>\n</rec>\n");
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_TRUE(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("rec"));
    std::string name;
    int count = 0;
    bool flag = false;
    std::vector<std::string> unexpected;
    bool complete = false;
    while (!xp.get_tag()) {
        // Text has to be sorted out before the names are compared, because parsed_tag holds text
        // and tag names alike. Stray text reading "/rec" would otherwise pass for the end tag.
        if (!xp.is_tag) {
            unexpected.push_back(xp.parsed_tag);
            continue;
        }
        // Only the end tag marks the record as complete. If get_tag ends the loop instead, the
        // input stopped early and complete stays false.
        if (!strcmp(xp.parsed_tag, "/rec")) {
            complete = true;
            break;
        }
        if (xp.parse_string("name", name)) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_bool("flag", flag)) continue;
        // The name is saved before the skip, which reads further items. Without the skip, "deep"
        // inside "unknown" would come up as an unexpected element of its own.
        unexpected.push_back(xp.parsed_tag);
        xp.skip_unexpected(xp.parsed_tag, false, "rec");
    }
    fclose(f);
    EXPECT_TRUE(complete);
    EXPECT_EQ(name, "vm & co");
    EXPECT_EQ(count, 16);
    EXPECT_TRUE(flag);
    EXPECT_EQ(unexpected, (Items{"unknown", "stray text"}));
}

}  // namespace

namespace {

// Each item get_tag hands out with the line it starts on.
std::vector<std::pair<std::string, int>> item_lines(XML_PARSER& xp) {
    std::vector<std::pair<std::string, int>> out;
    while (!xp.get_tag())
        out.emplace_back(xp.parsed_tag, xp.item_line());
    return out;
}

}  // namespace

// Lines count newlines only, so CRLF and LF files agree; an item starts
// where its first character is, whatever precedes it (blank lines, a
// comment over several lines, the end of a multi-line element).
TEST(XmlParserTest, ItemLineAcrossCrlfCommentsAndMultiLineElements) {
    using Lines = std::vector<std::pair<std::string, int>>;
    const Lines want = {{"a", 1}, {"one", 2}, {"/a", 3}, {"b/", 6},
                        {"c", 6}, {"x y", 6}, {"/c", 7}};
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
        std::string doc = std::string("<a>") + eol + "one" + eol + "</a>" + eol + eol + "<!-- two" +
                          eol + "lines -->\t<b/><c>x y" + eol + "</c>" + eol;
        Doc in_memory(doc);
        EXPECT_EQ(item_lines(in_memory.xp), want);

        testutil::TempDir dir;
        const std::string path = dir.path() + "/doc.xml";
        testutil::write_file(path, doc);
        FILE* f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        EXPECT_EQ(item_lines(xp), want);
        fclose(f);
    }
}

// The typed readers' refusals say why, with the text they refused; the
// next get_tag forgets them.
TEST(XmlParserTest, RefusalsSayWhy) {
    // Text is reported only if a complete text item was read. In "<x>5<y/></x>" the "5" is
    // complete but another tag follows in place of the end tag, so the reason is
    // XP_VALUE_NOT_CLOSED and the text is "5".
    const struct {
        const char* doc;
        int kind;  // 0 int, 1 double, 2 bool, 3 string
        XP_REFUSAL why;
        const char* text;
    } cases[] = {
        {"<x>lots</x>", 1, XP_VALUE_NOT_A_NUMBER, "lots"},
        {"<x>3.5</x>", 0, XP_VALUE_NOT_A_NUMBER, "3.5"},
        {"<x>99999999999</x>", 0, XP_VALUE_OUT_OF_RANGE, "99999999999"},
        {"<x>true</x>", 2, XP_VALUE_NOT_A_NUMBER, "true"},
        {"<x></x>", 2, XP_VALUE_EMPTY, ""},
        {"<x><y/></x>", 3, XP_VALUE_NOT_TEXT, ""},
        {"<x>5<y/></x>", 1, XP_VALUE_NOT_CLOSED, "5"},
        {"<x>5", 1, XP_VALUE_NOT_TEXT, ""},  // the text is lost with the input
        {"<x>5</x>", 1, XP_VALUE_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        Doc d(c.doc);
        ASSERT_FALSE(d.xp.get_tag());
        int i = 0;
        double x = 0;
        bool b = false;
        std::string s;
        bool ok = c.kind == 0   ? d.xp.parse_int("x", i)
                  : c.kind == 1 ? d.xp.parse_double("x", x)
                  : c.kind == 2 ? d.xp.parse_bool("x", b)
                                : d.xp.parse_string("x", s);
        EXPECT_EQ(ok, c.why == XP_VALUE_OK);
        EXPECT_EQ(d.xp.refusal(), c.why);
        EXPECT_EQ(d.xp.refused_text(), c.text);
        // The return value is ignored because several inputs are used up by now. The refusal must
        // be cleared even when get_tag finds no further item.
        d.xp.get_tag();
        EXPECT_EQ(d.xp.refusal(), XP_VALUE_OK);
    }
}
