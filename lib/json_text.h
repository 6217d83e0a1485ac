// A text as one JSON string, for the tools' --json output. The texts come
// from outside (job files, task logs from many hosts) and need not be UTF-8:
// whatever they hold, the result is valid JSON.
#ifndef DRENNIK_LIB_JSON_TEXT_H
#define DRENNIK_LIB_JSON_TEXT_H

#include <string>

// The text in double quotes: " and \ escaped, control characters and DEL as
// \n, \t, \r or \u00XX, well-formed UTF-8 sequences kept as they are, and
// every byte that is not part of one written as the character of its value
// (\u00XX), so that no input can end the string or the document early.
std::string json_quote(const std::string& text);

#endif  // DRENNIK_LIB_JSON_TEXT_H
