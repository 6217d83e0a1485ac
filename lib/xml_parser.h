// XML_PARSER: a small pull reader for the program's XML dialect. It hands out
// one item at a time (a tag, a run of text, or the content of a CDATA
// section), skips comments, and offers typed readers that each recognise one
// element: its start tag, its value and its end tag.
//
// A record's parse function drives it like this:
//   if (!xp.parse_start("rec")) fail;
//   while (!xp.get_tag()) {
//       if (!xp.is_tag) { unexpected text; continue; }
//       if (!strcmp(xp.parsed_tag, "/rec")) return complete;
//       if (xp.parse_int("a", a)) continue;
//       ...
//       xp.skip_unexpected(xp.parsed_tag, verbose, "REC::parse");
//   }
//   fail: no end tag.
#ifndef DRENNIK_LIB_XML_PARSER_H
#define DRENNIK_LIB_XML_PARSER_H

#include <string>

#include "miofile.h"

// Item kinds of XML_PARSER::get_aux.
enum {
    XP_COMMENT = 1,   // internal: a comment was skipped; never returned
    XP_EOF = 2,       // end of input, or an unterminated comment or CDATA
    XP_CDATA = 3,     // the content of a CDATA section
    XP_TAG = 4,       // a tag
    XP_TEXT = 5,      // text up to the next "<"
    XP_OVERFLOW = 6,  // the item did not fit the buffer
};

// Why a typed reader that matched its element's start tag refused the
// element (XML_PARSER::refusal); XP_VALUE_OK after an acceptance, and for
// every item no typed reader has matched.
enum XP_REFUSAL {
    XP_VALUE_OK = 0,
    XP_VALUE_NOT_A_NUMBER,  // text that is not wholly a number of the reader's kind
    XP_VALUE_OUT_OF_RANGE,  // a number the reader's type cannot hold
    XP_VALUE_EMPTY,         // "<x></x>" for a boolean
    XP_VALUE_NOT_TEXT,      // the element holds another element, or the input ends
    XP_VALUE_TOO_LONG,      // the value does not fit the reader's buffer
    XP_VALUE_NOT_CLOSED,    // the value is followed by something other than the end tag
};

// Capacity of XML_PARSER::parsed_tag.
constexpr int XML_TAG_BUF_LEN = 4096;
// get_tag cuts longer items to this many characters.
constexpr int XML_ITEM_CUT_LEN = 246;

class XML_PARSER {
  public:
    // The current item: a tag's name (with a leading "/" for an end tag and a
    // trailing "/" for a self-closing one), a text item, or CDATA content.
    char parsed_tag[XML_TAG_BUF_LEN];
    // True when parsed_tag holds a tag, false for text or CDATA content.
    bool is_tag;
    MIOFILE* stream;  // not owned

    explicit XML_PARSER(MIOFILE* s) : stream(s) {}
    XML_PARSER(const XML_PARSER&) = delete;
    XML_PARSER& operator=(const XML_PARSER&) = delete;

    // Reads the next item into parsed_tag and sets is_tag. Returns TRUE AT END
    // OF INPUT OR ON ERROR (overflow), false when an item was read. With
    // attr_buf given, the text after a tag's name goes there, cut to
    // attr_len-1 characters. Items longer than XML_ITEM_CUT_LEN are cut.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);

    // The scanner behind all reads: one item into buf (capacity len bytes).
    // Returns an XP_ kind other than XP_COMMENT.
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    // After "<!--": reads to "-->". Returns XP_COMMENT, or XP_EOF.
    int scan_comment();
    // After "<![CDATA[": reads the content into buf (capacity len) up to
    // "]]>". Returns XP_CDATA, or XP_EOF when the end is not found in the
    // stored part.
    int scan_cdata(char* buf, int len);

    // Reads the root element's start tag, passing over one XML declaration.
    // True when it is the tag `name`. parsed_tag is not changed; item_line
    // is the line of the tag read, and refused_text the tag when it is
    // another one.
    bool parse_start(const char* name);

    // The typed readers: when parsed_tag is the start tag `name`, they read
    // the value and the end tag and return true; otherwise they return false
    // WITHOUT READING ANYTHING. A false after the start tag matched leaves
    // the items read consumed and the destination untouched (parse_str may
    // have written to buf).
    bool parse_str(const char* name, char* buf, int len);
    // Reads the text element `name` into a field of `len` bytes. The limit
    // holds for the decoded text, as the field stores it: the file may hold
    // every character as an entity of up to six, so the element is read
    // through a buffer of that size. A decoded text of `len` bytes or more is
    // refused (the element read to its end), leaving the field untouched.
    bool parse_field(const char* name, char* field, int len);
    bool parse_string(const char* name, std::string& s);
    bool parse_int(const char* name, int& i);
    bool parse_double(const char* name, double& x);
    bool parse_ulong(const char* name, unsigned long& x);
    bool parse_ulonglong(const char* name, unsigned long long& x);
    bool parse_bool(const char* name, bool& b);

    // After a typed reader took the start tag of its element: whether the
    // element's end tag has been read as well. True after every success, and
    // after the one refusal that reads to the end ("<x></x>" for parse_bool);
    // false when a refusal left the stream inside the element, whose rest the
    // caller may then pass over with skip_unexpected.
    bool element_closed() const { return closed_; }

    // The line (from 1) on which the current item, the one get_tag read
    // last, starts. Comments before it are not counted as its lines.
    int item_line() const { return item_line_; }
    // Why the last typed reader that matched the current item refused it,
    // and the value text it refused (empty where there was none). Reset by
    // get_tag, so that a caller whose readers all declined an item can tell
    // an unknown element from a known one holding a bad value.
    XP_REFUSAL refusal() const { return refusal_; }
    const std::string& refused_text() const { return refused_text_; }

    // Skips the rest of the element whose start tag `tag` was just read
    // (nothing when `tag` contains "/"). With verbose, first logs
    // "<time>: Unrecognized XML tag '<tag>' in <where>; skipping" to stderr.
    void skip_unexpected(const char* tag, bool verbose, const char* where);

  private:
    bool closed_ = false;
    int item_line_ = 1;
    // Where the item get_aux read last starts.
    int aux_line_ = 1;
    XP_REFUSAL refusal_ = XP_VALUE_OK;
    std::string refused_text_;

    // Records a refusal; returns false for the reader to return.
    bool refuse(XP_REFUSAL why, const char* text = "");
    // The refusal for an item get_aux gave instead of a value.
    bool refuse_item(int kind);

    // Reads the next item into a 256-byte buffer and tells whether it is the
    // end tag of `name`.
    bool read_end_tag(const char* name);
    // The body of the integer and floating-point readers.
    template <typename T>
    bool parse_number(const char* name, T& x);
};

#endif  // DRENNIK_LIB_XML_PARSER_H
