// Tag-line functions: read small XML snippets (a channel message, the first
// line of a soft-link file, a tag's attribute text) without a parser, plus
// the trimming and entity decoding the XML reader relies on.
#ifndef DRENNIK_LIB_PARSE_H
#define DRENNIK_LIB_PARSE_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util.h"

// The reader's whitespace: space, \t, \n, \v, \f, \r. Unlike isspace() it
// does not depend on the locale, and a byte of 128 or more is never space.
inline bool xml_is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes leading and trailing whitespace (space, \t, \n, \v, \f, \r; never a
// byte of 128 or more) in place.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// Decodes &lt; &gt; &quot; &apos; &amp; and &#NNN; in place, left to right.
// Any other "&" is kept as it is.
void xml_unescape(char* s);

// Escapes < > & " ' as entities, and white space at either end of the text
// as character references, for text written into an element; the result
// goes to out, cut to len-1 characters (an entity that would not fit whole
// is left out), and reads back through the reader and xml_unescape
// unchanged.
void xml_escape(const char* in, char* out, size_t len);

// Finds `tag` (with angle brackets, e.g. "<soft_link>") in buf and takes the
// text from after that tag's ">" up to the next "<", cut to len-1
// characters, trimmed and entity-decoded. False when the tag or a following
// "<" is missing.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same through a 1024-byte buffer (so at most 1023 characters).
bool parse_str(const char* buf, const char* tag, std::string& out);

// Finds `tag` (with angle brackets) and converts what follows it with
// strtol, base 0; text after the digits is ignored. False, with x untouched,
// when the tag is missing or the number is out of range.
inline bool parse_int(const char* buf, const char* tag, int& x) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    errno = 0;
    long y = strtol(p + strlen(tag), nullptr, 0);
    if (errno) return false;
    // An int field must not take a long that it cannot hold.
    if (y > 2147483647L || y < -2147483647L - 1) return false;
    x = static_cast<int>(y);
    return true;
}

// As parse_int with strtod; false also when the value is not finite.
inline bool parse_double(const char* buf, const char* tag, double& x) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    errno = 0;
    double y = strtod(p + strlen(tag), nullptr);
    if (errno) return false;
    if (!orvik_is_finite(y)) return false;
    x = y;
    return true;
}

// `tag` is the bare name, e.g. "suspend_network". The self-closing forms
// "<tag/>" and "<tag />" give true; "<tag>N</tag>" gives N != 0. False, with
// x untouched, when the name is missing or the number unreadable.
bool parse_bool(const char* buf, const char* tag, bool& x);

// Copies the double-quoted value after the attribute `name` into out, cut
// to len-1 characters; out is empty when there is none (single-quoted and
// unquoted values included).
void parse_attr(const char* buf, const char* name, char* out, int len);

// Copies the element `tag` (bare name), whose start tag has just been read
// from f, into a new heap string "<tag>\n" + body lines + "</tag>\n" that
// the caller frees. The body is read in lines of at most 255 bytes (a
// longer line in pieces of that size); the end tag is found wherever the
// pieces cut it, and the piece it begins in and the rest of its line are
// dropped. Returns 0, -101 (malloc() failed) or -112 (no end tag before
// end of input).
int dup_element(FILE* f, const char* tag, char** out);

// Appends s to the heap string p, enlarging it with realloc. Returns 0, or
// -101 when the enlargement fails (p is then freed and null).
int strcatdup(char*& p, char* s);

#endif  // DRENNIK_LIB_PARSE_H
