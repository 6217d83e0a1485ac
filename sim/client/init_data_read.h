// Reading back init_data.xml as this client writes it (init_data_xml) and
// as --set leaves it, into the client's own record. Strict: it knows one
// layout and says where the text leaves it instead of guessing.
#ifndef DRENNIK_SIM_CLIENT_INIT_DATA_READ_H
#define DRENNIK_SIM_CLIENT_INIT_DATA_READ_H

#include <string>

#include "init_record.h"

// The text is one <app_init_data> element around child elements
// <NAME>text</NAME>, the containers <host_info> and <global_preferences>
// (one each, their children of the same simple form) and a raw
// <project_preferences> element kept whole. Texts are unescaped from the
// five entities &amp; &lt; &gt; &quot; &apos;. A known field's text must
// be what its type allows (whole decimal integers in range, finite numbers,
// 0 or 1 for a flag; a host text must fit its array); other names go to
// `others`. Refused, with -112 and err saying why: text longer than
// kInitDataMaxBytes, text or a stray character outside the elements, a tag
// with attributes, a self-closing tag, a comment or declaration, an
// unknown or unfinished entity, a name given twice in one element, tags
// that do not nest, anything after the end tag but white space. `a` is
// reset first and holds what was read when the result is not 0.
constexpr size_t kInitDataMaxBytes = 1 << 20;
int read_init_data_xml(const std::string& xml, CLIENT_INIT_DATA& a, std::string& err);

#endif  // DRENNIK_SIM_CLIENT_INIT_DATA_READ_H
