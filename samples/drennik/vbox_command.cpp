/*
 * Keeps a command's shown line and its argument vector in step: vbm_quote escapes a value into the
 * text, line() puts the tool's prefix before that text, and arguments() splits this same line,
 * undoing the quoting.
 */
#include "vbox_command.h"

#include <cstring>

namespace {

const char kToolPrefix[] = "VBoxManage -q ";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string vbm_quote(const std::string& value) {
    std::string q = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') q += '\\';
        q += c;
    }
    q += '"';
    return q;
}

std::string VBM_COMMAND::line() const {
    return kToolPrefix + text_;
}

std::vector<std::string> VBM_COMMAND::arguments() const {
    const std::string line = this->line();
    std::vector<std::string> words;
    std::string word;
    // Set by a quote as well as by a character, so that "" gives an empty word while repeated
    // blanks give none.
    bool in_word = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted && c == '\\' && i + 1 < line.size() &&
            std::strchr("\"\\$`", line[i + 1]) != nullptr) {
            word += line[++i];
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && is_blank(c)) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}
