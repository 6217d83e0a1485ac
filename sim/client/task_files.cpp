#include "task_files.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "error_numbers.h"
#include "parse.h"

namespace {

// Lines without their "\n"; a last line without one still counts.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

bool to_int(const std::string& line, int& x) {
    const char* s = line.c_str();
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || errno || v > 2147483647L || v < -2147483647L - 1) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r')
        end++;
    if (*end) return false;
    x = static_cast<int>(v);
    return true;
}

}  // namespace

int parse_finish_text(const std::string& text, FINISH_INFO& f) {
    std::vector<std::string> lines = split_lines(text);
    int rc = lines.empty() || !to_int(lines[0], f.status) ? ERR_BAD_FORMAT : 0;
    f.has_message = lines.size() >= 2;
    f.message = f.has_message ? lines[1] : "";
    f.notice = lines.size() >= 3 && lines[2] == "notice";
    return rc;
}

int parse_temporary_exit_text(const std::string& text, TEMPORARY_EXIT_INFO& t) {
    std::vector<std::string> lines = split_lines(text);
    int rc = lines.empty() || !to_int(lines[0], t.delay) ? ERR_BAD_FORMAT : 0;
    t.has_reason = lines.size() >= 2;
    t.reason = t.has_reason ? lines[1] : "";
    t.notice = lines.size() >= 3 && lines[2] == "notice";
    return rc;
}

TRICKLE_INFO parse_trickle_text(const std::string& text) {
    TRICKLE_INFO t;
    size_t nl = text.find('\n');
    std::string first = text.substr(0, nl);
    const std::string open = "<variety>", close = "</variety>";
    size_t b = first.find(open);
    size_t e = b == std::string::npos ? b : first.find(close, b + open.size());
    if (e == std::string::npos) {
        t.body = text;
        return t;
    }
    // The task writes the variety as it is, not escaped.
    t.variety = first.substr(b + open.size(), e - b - open.size());
    t.body = nl == std::string::npos ? "" : text.substr(nl + 1);
    return t;
}

void parse_status_message(const std::string& msg, STATUS_VALUES& v) {
    const char* m = msg.c_str();
    parse_double(m, "<current_cpu_time>", v.current_cpu_time);
    parse_double(m, "<checkpoint_cpu_time>", v.checkpoint_cpu_time);
    parse_double(m, "<fraction_done>", v.fraction_done);
    parse_double(m, "<other_pid>", v.other_pid);
    parse_double(m, "<bytes_sent>", v.bytes_sent);
    parse_double(m, "<bytes_received>", v.bytes_received);
    v.text = msg;
}
