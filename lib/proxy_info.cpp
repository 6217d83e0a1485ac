/*
 * Reads, resets and writes the proxy settings through three tables that pair a tag with a pointer
 * to the member it fills. Parsing zeroes the record, then offers each tag to the tables until the
 * end tag, where it works out whether a proxy is present. Writing walks the same tables, so the
 * element order is flags, ports, texts; parsing accepts them in a different order too.
 */
#include "proxy_info.h"

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "parse.h"

namespace {

// Text elements, with their fields. The table keeps reader and writer in
// step; all fields have the same 256-byte size.
struct TextField {
    const char* tag;
    // The array size is part of the pointer type, so a text field of another length does not
    // compile in this table.
    char (PROXY_INFO::*member)[256];
};
const TextField kTexts[] = {
    {"socks_server_name", &PROXY_INFO::socks_server_name},
    {"http_server_name", &PROXY_INFO::http_server_name},
    {"socks5_user_name", &PROXY_INFO::socks5_user_name},
    {"socks5_user_passwd", &PROXY_INFO::socks5_user_passwd},
    {"http_user_name", &PROXY_INFO::http_user_name},
    {"http_user_passwd", &PROXY_INFO::http_user_passwd},
    {"no_proxy", &PROXY_INFO::no_proxy},
};

struct BoolField {
    const char* tag;
    bool PROXY_INFO::*member;
};
// A new row here or in kInts is read and written without further code, but zero() names flags and
// ports by hand and needs the new member too.
const BoolField kBools[] = {
    {"use_http_proxy", &PROXY_INFO::use_http_proxy},
    {"use_socks_proxy", &PROXY_INFO::use_socks_proxy},
    {"use_http_auth", &PROXY_INFO::use_http_auth},
};

struct IntField {
    const char* tag;
    int PROXY_INFO::*member;
};
const IntField kInts[] = {
    {"socks_server_port", &PROXY_INFO::socks_server_port},
    {"http_server_port", &PROXY_INFO::http_server_port},
};

// A refused value (too long once decoded, malformed) leaves the field whole.
bool read_text(XML_PARSER& xp, const char* tag, char (&field)[256]) {
    return xp.parse_field(tag, field, sizeof(field));
}

bool read_item(XML_PARSER& xp, PROXY_INFO& p) {
    for (const auto& f : kTexts) {
        if (read_text(xp, f.tag, p.*f.member)) return true;
    }
    for (const auto& f : kBools) {
        if (xp.parse_bool(f.tag, p.*f.member)) return true;
    }
    for (const auto& f : kInts) {
        if (xp.parse_int(f.tag, p.*f.member)) return true;
    }
    return false;
}

}  // namespace

void PROXY_INFO::zero() {
    present = use_http_proxy = use_socks_proxy = use_http_auth = false;
    for (const auto& f : kTexts)
        memset(this->*f.member, 0, sizeof(this->*f.member));
    socks_server_port = http_server_port = 0;
}

void PROXY_INFO::clear() {
    // The ports are set afterwards because zero() would reset them to 0.
    zero();
    socks_server_port = http_server_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    zero();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/proxy_info")) {
            // Only the names count: use_http_proxy set to 1 without a server name still leaves
            // present false.
            present = socks_server_name[0] || http_server_name[0];
            return 0;
        }
        // The result is not needed: after an unknown tag the loop goes on to the next item, so
        // known tags nested inside it are still read into the record.
        read_item(xp, *this);
    }
    // Fields read before the input ended keep their values.
    return ERR_XML_PARSE;
}

int PROXY_INFO::write(MIOFILE& out) const {
    out.printf("<proxy_info>\n");
    // present is not written, since parse derives it from the names.
    for (const auto& f : kBools) {
        out.printf("<%s>%d</%s>\n", f.tag, this->*f.member ? 1 : 0, f.tag);
    }
    for (const auto& f : kInts)
        out.printf("<%s>%d</%s>\n", f.tag, this->*f.member, f.tag);
    // Room for every character of a field as a 6-character entity.
    char buf[256 * 6 + 1];
    for (const auto& f : kTexts) {
        xml_escape(this->*f.member, buf, sizeof(buf));
        out.printf("<%s>%s</%s>\n", f.tag, buf, f.tag);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
