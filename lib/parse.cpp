#include "parse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"

namespace {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

struct Entity {
    const char* text;
    size_t len;
    char value;
};

const Entity kEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
};

}  // namespace

void strip_whitespace(char* s) {
    char* p = s;
    while (*p && xml_is_space(*p))
        p++;
    if (p != s) memmove(s, p, strlen(p) + 1);
    size_t n = strlen(s);
    while (n > 0 && xml_is_space(s[n - 1]))
        s[--n] = '\0';
}

void strip_whitespace(std::string& s) {
    size_t start = 0;
    while (start < s.size() && xml_is_space(s[start]))
        start++;
    size_t end = s.size();
    while (end > start && xml_is_space(s[end - 1]))
        end--;
    s = s.substr(start, end - start);
}

void xml_unescape(char* s) {
    const char* in = s;
    char* out = s;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool decoded = false;
        for (const Entity& e : kEntities) {
            if (strncmp(in, e.text, e.len) == 0) {
                *out++ = e.value;
                in += e.len;
                decoded = true;
                break;
            }
        }
        if (decoded) continue;
        if (in[1] == '#' && is_digit(in[2])) {
            // The value is truncated to a byte; strtol, unlike atoi, has a
            // defined result for digit runs beyond the range of an int.
            *out++ = static_cast<char>(strtol(in + 2, nullptr, 10) & 0xff);
            // Resume after the next ";" anywhere further on; without one,
            // after the digits.
            const char* semi = strchr(in + 2, ';');
            if (semi) {
                in = semi + 1;
            } else {
                in += 2;
                while (is_digit(*in))
                    in++;
            }
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

void xml_escape(const char* in, char* out, size_t len) {
    if (len == 0) return;
    // White space at either end goes out as a character reference: the
    // reader trims the element's text before it decodes it, so only a
    // reference brings that space back.
    const char* first = in;
    while (*first && xml_is_space(static_cast<unsigned char>(*first)))
        first++;
    const char* last = in + strlen(in);
    while (last > first && xml_is_space(static_cast<unsigned char>(last[-1])))
        last--;
    size_t n = 0;
    char ref[8];
    for (; *in; in++) {
        const char* rep = nullptr;
        switch (*in) {
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '&': rep = "&amp;"; break;
            case '"': rep = "&quot;"; break;
            case '\'': rep = "&apos;"; break;
            default:
                if (in < first || in >= last) {
                    snprintf(ref, sizeof(ref), "&#%d;", static_cast<unsigned char>(*in));
                    rep = ref;
                }
                break;
        }
        size_t need = rep ? strlen(rep) : 1;
        if (n + need >= len) break;
        if (rep) {
            memcpy(out + n, rep, need);
        } else {
            out[n] = *in;
        }
        n += need;
    }
    out[n] = '\0';
}

bool parse_str(const char* buf, const char* tag, char* out, int len) {
    if (len <= 0) return false;
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, p, n);
    out[n] = '\0';
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* buf, const char* tag, std::string& out) {
    char tmp[1024];
    if (!parse_str(buf, tag, tmp, sizeof(tmp))) return false;
    out = tmp;
    return true;
}

bool parse_bool(const char* buf, const char* tag, bool& x) {
    if (!strstr(buf, tag)) return false;
    char form[256];
    snprintf(form, sizeof(form), "<%s/>", tag);
    bool self_closing = strstr(buf, form) != nullptr;
    if (!self_closing) {
        snprintf(form, sizeof(form), "<%s />", tag);
        self_closing = strstr(buf, form) != nullptr;
    }
    if (self_closing) {
        x = true;
        return true;
    }
    snprintf(form, sizeof(form), "<%s>", tag);
    const char* p = strstr(buf, form);
    if (!p) return false;
    errno = 0;
    long n = strtol(p + strlen(form), nullptr, 0);
    if (errno) return false;
    x = (n != 0);
    return true;
}

void parse_attr(const char* buf, const char* name, char* out, int len) {
    if (len <= 0) return;
    *out = '\0';
    const char* p = strstr(buf, name);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    p++;
    const char* q = strchr(p, '"');
    if (!q) return;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, p, n);
    out[n] = '\0';
}

int strcatdup(char*& p, char* s) {
    size_t old_len = p ? strlen(p) : 0;
    size_t add = strlen(s);
    char* q = static_cast<char*>(realloc(p, old_len + add + 1));
    if (!q) {
        // Nothing must keep pointing at a block the caller can no longer
        // reach: free it rather than leak it.
        free(p);
        p = nullptr;
        return ERR_MALLOC;
    }
    memcpy(q + old_len, s, add + 1);
    p = q;
    return 0;
}

int dup_element(FILE* f, const char* tag, char** out) {
    char piece[256];
    char end_tag[256];
    snprintf(piece, sizeof(piece), "<%s>\n", tag);
    snprintf(end_tag, sizeof(end_tag), "</%s>", tag);
    const size_t tag_len = strlen(end_tag);
    char* p = strdup(piece);
    if (!p) return ERR_MALLOC;
    // A long line comes in pieces, and the end tag may start in one piece
    // and finish in the next. So a piece that does not end its line is held
    // back until the next one shows whether the end tag began in it; its
    // last tag_len - 1 bytes and the new piece are searched together.
    char held[sizeof(piece)] = "";
    size_t held_len = 0;
    char window[2 * sizeof(piece)];
    while (fgets(piece, sizeof(piece), f)) {
        size_t piece_len = strlen(piece);
        size_t carry = held_len < tag_len ? held_len : tag_len - 1;
        memcpy(window, held + held_len - carry, carry);
        memcpy(window + carry, piece, piece_len + 1);
        const char* found = strstr(window, end_tag);
        if (found) {
            // A line holding the end tag is not copied; nor is a held piece
            // in which the tag began.
            if (held_len && found >= window + carry) {
                int retval = strcatdup(p, held);
                if (retval) return retval;
            }
            snprintf(piece, sizeof(piece), "</%s>\n", tag);
            int retval = strcatdup(p, piece);
            if (retval) return retval;
            *out = p;
            return 0;
        }
        if (held_len) {
            int retval = strcatdup(p, held);
            if (retval) return retval;
        }
        if (piece_len && piece[piece_len - 1] == '\n') {
            held_len = 0;
            held[0] = '\0';
            int retval = strcatdup(p, piece);
            if (retval) return retval;
        } else {
            memcpy(held, piece, piece_len + 1);
            held_len = piece_len;
        }
    }
    free(p);
    return ERR_XML_PARSE;
}
