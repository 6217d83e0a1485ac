/*
 * Turns JSON text into a JsonValue tree, looks values up in it and writes it back out as compact
 * text. A parse runs through one JsonParser: run() starts value(), which picks a branch by the
 * first character and recurses through array() and object(), all moving the shared position pos_
 * forward. A step that cannot go on calls fail(), and the false it returns travels up through the
 * callers until run() swaps the half-built tree for an invalid value holding the error. Lookups
 * that find nothing hand out one shared invalid value, so they can be chained.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace testutil {
namespace {

// Bounds the recursion, and with it the stack used. The outermost value has depth 0 and each
// container adds one, so a value at depth 256 is still read and one at 257 is refused.
const int kMaxDepth = 256;

// One static object, so the accessors that return a reference have something to refer to that
// outlives the call.
const JsonValue& invalid_value() {
    static const JsonValue v;
    return v;
}

// Appends one code point as one to four bytes, six bits to each continuation byte: 0xE9 becomes C3
// A9. The callers pass at most 0x10FFFF, the highest value a surrogate pair can form, so four
// bytes are enough.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void dump_string(std::string& out, const std::string& s) {
    out += '"';
    // The bytes are taken as unsigned. With a signed char, those from 0x80 up would be negative,
    // pass the test for c < 0x20 and be escaped instead of copied through as UTF-8.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

// Recursive descent over the text; the first error stops the parse and is
// kept with its byte offset.
class JsonParser {
  public:
    explicit JsonParser(const std::string& text) : s_(text) {}

    JsonValue run() {
        JsonValue v;
        skip_ws();
        if (value(v, 0)) {
            skip_ws();
            // A valid value must be followed by nothing but white space; "{} {}" parses its first
            // object and is refused here.
            if (pos_ != s_.size()) fail("trailing characters");
        }
        if (!err_.empty()) {
            // The tree built so far is dropped. A fresh value keeps the invalid type it starts
            // with, so no partial result can be mistaken for a good one.
            JsonValue bad;
            bad.error_ = err_ + " at offset " + std::to_string(err_pos_);
            return bad;
        }
        return v;
    }

  private:
    // Always returns false, so a caller can report and leave in one statement. Only the first
    // reason is kept, with the position it was found at.
    bool fail(const char* why) {
        if (err_.empty()) {
            err_ = why;
            err_pos_ = pos_;
        }
        return false;
    }

    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        // compare() stops at the end of the text, so a cut-off "tru" simply differs and nothing is
        // read past the end. Letters after the word, as in "truex", are left for the caller to
        // refuse.
        if (s_.compare(pos_, n, word) != 0) return fail("unknown literal");
        pos_ += n;
        return true;
    }

    // Expects pos_ on the first character of the value, white space already skipped. The type is
    // set before the content is read, so after a false return v may be half filled.
    bool value(JsonValue& v, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (pos_ >= s_.size()) return fail("unexpected end");
        char c = s_[pos_];
        switch (c) {
            case '{':
                return object(v, depth);
            case '[':
                return array(v, depth);
            case '"':
                v.type_ = JsonValue::Type::string;
                return string(v.str_);
            case 't':
                v.type_ = JsonValue::Type::boolean;
                v.bool_ = true;
                return literal("true");
            case 'f':
                v.type_ = JsonValue::Type::boolean;
                v.bool_ = false;
                return literal("false");
            case 'n':
                v.type_ = JsonValue::Type::null;
                return literal("null");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number(v);
                return fail("unexpected character");
        }
    }

    bool digits() {
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
            ++pos_;
        // False when there was no digit at all, which is how "1.", "1e" and "-" come to be
        // refused.
        return pos_ > start;
    }

    // The JSON number grammar checked by hand, then converted by strtod.
    bool number(JsonValue& v) {
        size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        // A leading zero stands alone. For "01" the number ends after the 0, and the 1 left over
        // is reported by run() as trailing characters.
        if (pos_ < s_.size() && s_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return fail("bad number");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return fail("bad number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return fail("bad number");
        }
        v.type_ = JsonValue::Type::number;
        // Converts a copy of just the checked characters, so strtod cannot run on into the text
        // that follows or accept forms such as hex that the checks above rule out.
        v.num_ = strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
        return true;
    }

    bool hex4(unsigned long& out) {
        // Checked once for all four digits, so the loop below can read without looking for the
        // end.
        if (pos_ + 4 > s_.size()) return fail("short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            // Each digit shifts the earlier ones up by four bits: "00e9" ends as 0xE9.
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<unsigned long>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<unsigned long>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<unsigned long>(c - 'A' + 10);
            } else {
                return fail("bad \\u escape");
            }
        }
        return true;
    }

    // Expects pos_ on the opening quote and leaves it after the closing one. It appends to out, so
    // callers pass an empty string.
    bool string(std::string& out) {
        ++pos_;  // the opening quote
        while (true) {
            if (pos_ >= s_.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // A raw newline or tab inside a string is an error and has to be written as an escape.
            // Bytes from 0x80 up are copied as they are, without a check that they form valid
            // UTF-8.
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            // Steps over the backslash and makes sure that a character follows before it is read.
            if (++pos_ >= s_.size()) return fail("unterminated string");
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned long cp;
                    if (!hex4(cp)) return false;
                    // A high surrogate followed by a low one is one code
                    // point; a lone surrogate is kept as its own value.
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(pos_, 2, "\\u") == 0) {
                        // Remembers where the second escape starts, as it may turn out not to be a
                        // low surrogate.
                        size_t save = pos_;
                        pos_ += 2;
                        unsigned long lo;
                        if (!hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            // Goes back so that the loop reads the second escape again as a
                            // character of its own.
                            pos_ = save;
                        }
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
    }

    bool array(JsonValue& v, int depth) {
        v.type_ = JsonValue::Type::array;
        ++pos_;
        skip_ws();
        // The empty array is settled before the loop. Inside the loop a value must follow, so the
        // ']' after the comma in "[1,]" reaches value() and fails there.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_ws();
            // The element is put in place first and then filled where it stands. The reference
            // from back() stays good because the nested call grows only the element's own vectors,
            // not this one.
            v.items_.emplace_back();
            if (!value(v.items_.back(), depth + 1)) return false;
            skip_ws();
            if (pos_ >= s_.size()) return fail("unterminated array");
            char c = s_[pos_++];
            if (c == ']') return true;
            if (c != ',') return fail("expected ',' or ']'");
        }
    }

    bool object(JsonValue& v, int depth) {
        v.type_ = JsonValue::Type::object;
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_ws();
            // The quote has to be checked here because string() skips its first character without
            // looking at it. This also refuses the '}' after the comma in {"a":1,}.
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected member name");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            skip_ws();
            // Name and value are added as a pair, which keeps keys_ and items_ the same length;
            // lookup and dump() use one index for both. A repeated name is stored again, not
            // merged.
            v.keys_.push_back(key);
            v.items_.emplace_back();
            if (!value(v.items_.back(), depth + 1)) return false;
            skip_ws();
            if (pos_ >= s_.size()) return fail("unterminated object");
            char c = s_[pos_++];
            if (c == '}') return true;
            if (c != ',') return fail("expected ',' or '}'");
        }
    }

    // A reference, not a copy: the text must outlive the parser. parse() ensures this by finishing
    // within a single call.
    const std::string& s_;
    size_t pos_ = 0;
    std::string err_;
    size_t err_pos_ = 0;
};

JsonValue JsonValue::parse(const std::string& text) {
    return JsonParser(text).run();
}

JsonValue parse_json(const std::string& text) {
    return JsonValue::parse(text);
}

double JsonValue::num() const {
    return type_ == Type::number ? num_ : std::numeric_limits<double>::quiet_NaN();
}

const std::string& JsonValue::str() const {
    // Static, so the returned reference stays valid after the call.
    static const std::string empty;
    return type_ == Type::string ? str_ : empty;
}

// The reference points into this value's own tree and is good only as long as that tree lives.
const JsonValue& JsonValue::operator[](size_t index) const {
    if (type_ != Type::array || index >= items_.size()) return invalid_value();
    return items_[index];
}

// Also lets a plain v[0] compile: without an int overload, the literal 0 would convert equally
// well to size_t and to a null const char*.
const JsonValue& JsonValue::operator[](int index) const {
    if (index < 0) return invalid_value();
    return (*this)[static_cast<size_t>(index)];
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
    if (type_ != Type::object) return invalid_value();
    // Searches from the back so that the last of several equal names wins. The index is tested
    // before it is lowered, so the body sees size - 1 down to 0 and an empty object is skipped
    // without wrapping round.
    for (size_t i = keys_.size(); i-- > 0;) {
        if (keys_[i] == key) return items_[i];
    }
    return invalid_value();
}

bool JsonValue::has(const std::string& key) const {
    // A member whose value is null counts as present, since null is a valid type.
    return (*this)[key].valid();
}

std::string JsonValue::dump() const {
    std::string out;
    switch (type_) {
        case Type::invalid:
            return "<invalid>";
        case Type::null:
            return "null";
        case Type::boolean:
            return bool_ ? "true" : "false";
        case Type::number: {
            char buf[64];
            // Seventeen significant digits are enough to read the same double back, at the price
            // of longer text: 0.1 is written as 0.10000000000000001.
            snprintf(buf, sizeof(buf), "%.17g", num_);
            return buf;
        }
        case Type::string:
            dump_string(out, str_);
            return out;
        case Type::array:
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ',';
                out += items_[i].dump();
            }
            out += ']';
            return out;
        case Type::object:
            out += '{';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ',';
                dump_string(out, keys_[i]);
                out += ':';
                out += items_[i].dump();
            }
            out += '}';
            return out;
    }
    return out;
}

}  // namespace testutil
