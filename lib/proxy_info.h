// PROXY_INFO: the client's proxy settings, from the <proxy_info> element of
// the init data file.
//
// The record holds proxy passwords: nothing here logs a field, and callers
// must not either. Writing them into the init data file is that file's
// format.
#ifndef DRENNIK_LIB_PROXY_INFO_H
#define DRENNIK_LIB_PROXY_INFO_H

#include "miofile.h"
#include "xml_parser.h"

struct PROXY_INFO {
    // Set by parse at the end tag when either server name is not empty.
    bool present;
    bool use_http_proxy;
    bool use_socks_proxy;
    bool use_http_auth;
    char socks_server_name[256];
    char http_server_name[256];
    int socks_server_port;
    int http_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char http_user_name[256];
    char http_user_passwd[256];
    char no_proxy[256];

    PROXY_INFO() { clear(); }
    // Texts empty, flags false, both ports 80.
    void clear();

    // Called just after <proxy_info>; first zeroes the whole record (ports
    // 0, unlike clear()), then reads up to "/proxy_info". Returns 0, or -112
    // (ERR_XML_PARSE) when the input ends first (`present` then stays
    // false). A value its typed reader refuses leaves the field as it was;
    // unknown tags are passed over one item at a time.
    int parse(XML_PARSER& xp);

    // Writes <proxy_info>...</proxy_info> and a newline with every field
    // that parse reads, texts XML-escaped; parse gives back the same record
    // (a text whose escaped form exceeds 255 characters excepted). Returns 0.
    int write(MIOFILE& out) const;

  private:
    void zero();
};

#endif  // DRENNIK_LIB_PROXY_INFO_H
