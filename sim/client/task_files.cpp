/*
 * Turns the text a task leaves behind into the client's report structs, without opening files
 * itself. The finish and temporary-exit texts are split into lines and read by position, while
 * trickle and status texts are searched for tags. Values that cannot be read leave the caller's
 * numbers as they were.
 */
#include "task_files.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "simsup/errors.h"

using namespace simsup;

namespace {

// Lines without their "\n"; a last line without one still counts.
std::vector<std::string> split_lines(const std::string& text) {
    // "0\nmsg\n" gives two lines, not three, and empty text gives none. An empty line in the
    // middle is kept, so later lines hold their positions.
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
    // The range is checked because long may be wider than int. Trailing blanks and a carriage
    // return are accepted, so "0\r" is 0, but "12x" fails and x stays untouched.
    if (end == s || errno || v > 2147483647L || v < -2147483647L - 1) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r')
        end++;
    if (*end) return false;
    x = static_cast<int>(v);
    return true;
}

// The number right after the first `tag` in msg; x is left alone when the
// tag is missing or no finite number follows it.
void number_after(const char* msg, const char* tag, double& x) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    // strtod stops at the closing tag by itself: "0.5</fraction_done>" gives 0.5.
    double v = strtod(p, &end);
    if (end == p || errno != 0 || !std::isfinite(v)) return;
    x = v;
}

}  // namespace

int parse_finish_text(const std::string& text, FINISH_INFO& f) {
    std::vector<std::string> lines = split_lines(text);
    // A bad first line does not stop the rest: message and notice are filled in either way.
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
    // A missing opening tag carries its npos over to e, so one test covers both tags. For
    // "<variety>x</variety>", b is 0 and e is 10, giving "x".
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
    // Each value is looked up on its own, so a message with only some tags updates only those and
    // keeps the others from earlier messages.
    number_after(m, "<current_cpu_time>", v.current_cpu_time);
    number_after(m, "<checkpoint_cpu_time>", v.checkpoint_cpu_time);
    number_after(m, "<fraction_done>", v.fraction_done);
    number_after(m, "<other_pid>", v.other_pid);
    number_after(m, "<bytes_sent>", v.bytes_sent);
    number_after(m, "<bytes_received>", v.bytes_received);
    v.text = msg;
}
