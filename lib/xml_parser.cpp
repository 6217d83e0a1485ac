#include "xml_parser.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "clock.h"
#include "parse.h"
#include "util.h"

namespace {

// Buffer of the small reads: values of numbers and booleans, end tags, the
// root tag and the tags met while skipping.
constexpr int kSmallBuf = 256;
// Heap buffer of parse_string.
constexpr int kStringBuf = 262144;
// The longest entity the writers emit for one character ("&quot;").
constexpr int kMaxEntityLen = 6;

bool is_end_tag_of(const char* item, const char* name) {
    return item[0] == '/' && strcmp(item + 1, name) == 0;
}

// Conversions for the numeric readers: the whole text must be consumed and
// the value must be in range. Each says which, as the reader's refusal.
XP_REFUSAL convert(const char* text, int& v) {
    char* end;
    errno = 0;
    long x = strtol(text, &end, 0);
    if (*end) return XP_VALUE_NOT_A_NUMBER;
    if (errno || x > INT_MAX || x < INT_MIN) return XP_VALUE_OUT_OF_RANGE;
    v = static_cast<int>(x);
    return XP_VALUE_OK;
}

XP_REFUSAL convert(const char* text, unsigned long& v) {
    char* end;
    errno = 0;
    unsigned long x = strtoul(text, &end, 0);
    if (*end) return XP_VALUE_NOT_A_NUMBER;
    if (errno) return XP_VALUE_OUT_OF_RANGE;
    v = x;
    return XP_VALUE_OK;
}

XP_REFUSAL convert(const char* text, unsigned long long& v) {
    char* end;
    errno = 0;
    unsigned long long x = strtoull(text, &end, 0);
    if (*end) return XP_VALUE_NOT_A_NUMBER;
    if (errno) return XP_VALUE_OUT_OF_RANGE;
    v = x;
    return XP_VALUE_OK;
}

XP_REFUSAL convert(const char* text, double& v) {
    char* end;
    errno = 0;
    double x = strtod(text, &end);
    if (*end) return XP_VALUE_NOT_A_NUMBER;
    if (errno) return XP_VALUE_OUT_OF_RANGE;
    v = x;
    return XP_VALUE_OK;
}

}  // namespace

int XML_PARSER::scan_comment() {
    // A window of the last characters read; 16 are dropped from its front
    // once it holds more than 32, which always keeps the last three.
    char window[64];
    int n = 0;
    window[0] = '\0';
    while (true) {
        int c = stream->read_char();
        if (c == EOF) return XP_EOF;
        window[n++] = static_cast<char>(c);
        window[n] = '\0';
        if (strstr(window, "-->")) return XP_COMMENT;
        if (n > 32) {
            strcpy_overlap(window, window + 16);
            n -= 16;
        }
    }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
    int stored = 0;
    while (true) {
        int c = stream->read_char();
        if (c == EOF) return XP_EOF;
        if (stored < len - 1) buf[stored++] = static_cast<char>(c);
        if (c == '>') {
            buf[stored] = '\0';
            char* end = strstr(buf, "]]>");
            if (end) {
                *end = '\0';
                return XP_CDATA;
            }
        }
    }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    while (true) {
        int c;
        do {
            c = stream->read_char();
            if (c == EOF) return XP_EOF;
        } while (xml_is_space(c));
        aux_line_ = stream->line();

        if (c != '<') {
            // A text item: up to len-1 characters; the one beyond is lost.
            int stored = 0;
            while (true) {
                if (stored >= len - 1) return XP_OVERFLOW;
                buf[stored++] = static_cast<char>(c);
                c = stream->read_char();
                if (c == EOF) return XP_EOF;
                if (c == '<') {
                    stream->_ungetc(c);
                    break;
                }
            }
            buf[stored] = '\0';
            strip_whitespace(buf);
            return XP_TEXT;
        }

        // A tag. The first whitespace ends the name; what follows, from the
        // next whitespace on, is attribute text. A "/" always joins the name,
        // so "<x/>", "<x />" and "<x a='1'/>" all give "x/".
        int name_len = 0;
        int name_room = len;
        int attr_stored = 0;
        bool in_attrs = false;
        bool comment_skipped = false;
        for (int count = 0; !comment_skipped; count++) {
            c = stream->read_char();
            if (c == EOF) return XP_EOF;
            if (c == '>') {
                buf[name_len] = '\0';
                if (attr_buf && attr_len > 0) attr_buf[attr_stored] = '\0';
                strip_whitespace(buf);
                return XP_TAG;
            }
            bool to_attrs = in_attrs && c != '/';
            if (xml_is_space(c)) {
                in_attrs = true;
            } else if (!to_attrs) {
                if (--name_room == 0) return XP_OVERFLOW;
                buf[name_len++] = static_cast<char>(c);
            }
            // Attribute text beyond the buffer is dropped silently.
            if (to_attrs && attr_buf && attr_stored < attr_len - 1) {
                attr_buf[attr_stored++] = static_cast<char>(c);
            }
            if (count == 2 && name_len == 3 && strncmp(buf, "!--", 3) == 0) {
                if (scan_comment() == XP_EOF) return XP_EOF;
                comment_skipped = true;
            } else if (count == 7 && name_len == 8 && strncmp(buf, "![CDATA[", 8) == 0) {
                int kind = scan_cdata(buf, name_room);
                if (kind == XP_CDATA) strip_whitespace(buf);
                return kind;
            }
        }
        // A comment was skipped: go on with the next item.
    }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    refusal_ = XP_VALUE_OK;
    refused_text_.clear();
    int kind = get_aux(parsed_tag, XML_TAG_BUF_LEN, attr_buf, attr_len);
    item_line_ = aux_line_;
    if (kind == XP_EOF || kind == XP_OVERFLOW) return true;
    is_tag = (kind == XP_TAG);
    if (strlen(parsed_tag) > static_cast<size_t>(XML_ITEM_CUT_LEN)) {
        parsed_tag[XML_ITEM_CUT_LEN] = '\0';
    }
    return false;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[kSmallBuf];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == XP_TAG && strstr(buf, "?xml")) kind = get_aux(buf, sizeof(buf), nullptr, 0);
    item_line_ = aux_line_;
    bool ok = kind == XP_TAG && strcmp(buf, name) == 0;
    // A caller telling why its file is not of its kind names the tag found.
    refused_text_ = !ok && kind == XP_TAG ? buf : "";
    return ok;
}

bool XML_PARSER::refuse(XP_REFUSAL why, const char* text) {
    refusal_ = why;
    refused_text_ = text;
    return false;
}

bool XML_PARSER::refuse_item(int kind) {
    return refuse(kind == XP_OVERFLOW ? XP_VALUE_TOO_LONG : XP_VALUE_NOT_TEXT);
}

bool XML_PARSER::read_end_tag(const char* name) {
    char buf[kSmallBuf];
    closed_ = get_aux(buf, sizeof(buf), nullptr, 0) == XP_TAG && is_end_tag_of(buf, name);
    return closed_;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    size_t n = strlen(parsed_tag);
    size_t name_len = strlen(name);
    if (n > 0 && parsed_tag[n - 1] == '/' && n - 1 == name_len &&
        strncmp(parsed_tag, name, name_len) == 0) {
        closed_ = true;
        buf[0] = '\0';
        return true;
    }
    if (strcmp(parsed_tag, name) != 0) return false;

    closed_ = false;
    int kind = get_aux(buf, len, nullptr, 0);
    if (kind == XP_TAG) {
        if (!is_end_tag_of(buf, name)) return refuse(XP_VALUE_NOT_TEXT);
        closed_ = true;
        buf[0] = '\0';
        return true;
    }
    if (kind != XP_TEXT && kind != XP_CDATA) return refuse_item(kind);
    if (!read_end_tag(name)) return refuse(XP_VALUE_NOT_CLOSED, buf);
    // CDATA content is taken as it stands; only text is entity-decoded.
    if (kind == XP_TEXT) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_field(const char* name, char* field, int len) {
    // Not this element: no allocation, nothing read (parse_str compares the
    // tag exactly, also in its self-closing form).
    if (strncmp(parsed_tag, name, strlen(name)) != 0) return false;
    const int room = len * kMaxEntityLen + 1;
    std::unique_ptr<char[]> buf(new char[room]);
    if (!parse_str(name, buf.get(), room)) return false;
    const size_t n = strlen(buf.get());
    if (n >= static_cast<size_t>(len)) return refuse(XP_VALUE_TOO_LONG);
    memcpy(field, buf.get(), n + 1);
    return true;
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    // The common case (not this element) costs no allocation.
    if (strncmp(parsed_tag, name, strlen(name)) != 0) return false;
    std::unique_ptr<char[]> buf(new char[kStringBuf]);
    if (!parse_str(name, buf.get(), kStringBuf)) return false;
    s = buf.get();
    return true;
}

template <typename T>
bool XML_PARSER::parse_number(const char* name, T& x) {
    if (strcmp(parsed_tag, name) != 0) return false;
    closed_ = false;
    char buf[kSmallBuf];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == XP_TAG) {
        if (!is_end_tag_of(buf, name)) return refuse(XP_VALUE_NOT_TEXT);
        closed_ = true;
        x = 0;
        return true;
    }
    if (kind != XP_TEXT && kind != XP_CDATA) return refuse_item(kind);
    T value;
    XP_REFUSAL why = convert(buf, value);
    if (why != XP_VALUE_OK) return refuse(why, buf);
    if (!read_end_tag(name)) return refuse(XP_VALUE_NOT_CLOSED, buf);
    x = value;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& i) {
    return parse_number(name, i);
}
bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(name, x);
}
bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
    return parse_number(name, x);
}
bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(name, x);
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
    size_t n = strlen(parsed_tag);
    size_t name_len = strlen(name);
    if (n == name_len + 1 && parsed_tag[name_len] == '/' &&
        strncmp(parsed_tag, name, name_len) == 0) {
        closed_ = true;
        b = true;
        return true;
    }
    if (strcmp(parsed_tag, name) != 0) return false;
    closed_ = false;
    char buf[kSmallBuf];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    // "<x></x>" is no boolean: the end tag is consumed and the answer is false.
    if (kind == XP_TAG) {
        closed_ = is_end_tag_of(buf, name);
        return refuse(closed_ ? XP_VALUE_EMPTY : XP_VALUE_NOT_TEXT);
    }
    if (kind != XP_TEXT && kind != XP_CDATA) return refuse_item(kind);
    char* end;
    long v = strtol(buf, &end, 0);
    if (*end) return refuse(XP_VALUE_NOT_A_NUMBER, buf);
    if (!read_end_tag(name)) return refuse(XP_VALUE_NOT_CLOSED, buf);
    b = (v != 0);
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                time_to_string(Clock::system().now()), tag, where);
    }
    if (strchr(tag, '/')) return;

    // The elements being skipped, innermost last. Kept on the heap rather
    // than in recursive calls, so that deeply nested input cannot exhaust
    // the stack. A stray end tag of another element is passed over.
    std::vector<std::string> open{tag};
    char buf[kSmallBuf];
    while (!open.empty()) {
        int kind = get_aux(buf, sizeof(buf), nullptr, 0);
        if (kind == XP_EOF) return;
        if (kind != XP_TAG) continue;  // text, CDATA, or an abandoned long tag
        if (is_end_tag_of(buf, open.back().c_str())) {
            open.pop_back();
        } else if (!strchr(buf, '/')) {
            open.emplace_back(buf);
        }
    }
}
