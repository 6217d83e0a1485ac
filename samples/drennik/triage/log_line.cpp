/*
 * Recognises a log line by the layout of its leading time stamp and splits it into time, process
 * id where there is one, and message text. parse_log_line tries three layouts in turn and returns
 * at the first that fits completely. The helpers report a mismatch as -1 or 0, so a failed try
 * falls through to the next, and a line that fits none keeps its whole text.
 */
#include "log_line.h"

#include <cstring>

namespace triage {

namespace {

// Reads exactly `n` digits at `s[at]`; -1 when they are not there.
int digits(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "HH:MM:SS" at `at`; the second of the day or -1.
int clock_time(const std::string& s, size_t at) {
    int h = digits(s, at, 2), m = digits(s, at + 3, 2), sec = digits(s, at + 6, 2);
    // The digit checks come first: once all three pass, the string reaches at + 8, so both colon
    // look-ups are in range.
    if (h < 0 || m < 0 || sec < 0 || s[at + 2] != ':' || s[at + 5] != ':') return -1;
    // Second 60 admits a leap second, so 23:59:60 gives 86400.
    if (h > 23 || m > 59 || sec > 60) return -1;
    return h * 3600 + m * 60 + sec;
}

// " (PID):" at `at`: the pid and the position after the colon, or 0.
size_t pid_part(const std::string& s, size_t at, int& pid) {
    // compare throws if `at` is past the end; callers get here only after clock_time has matched
    // the eight characters before `at`.
    if (s.compare(at, 2, " (") != 0) return 0;
    size_t i = at + 2;
    long v = 0;
    size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < 10) {
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == first || s.compare(i, 2, "):") != 0) return 0;
    pid = static_cast<int>(v);
    return i + 2;
}

int month_number(const std::string& s, size_t at) {
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (s.compare(at, 3, names[i]) == 0) return i + 1;
    }
    return 0;
}

std::string after(const std::string& s, size_t at) {
    // Drops one space only, so further indentation stays in the text.
    if (at < s.size() && s[at] == ' ') ++at;
    return at < s.size() ? s.substr(at) : std::string();
}

}  // namespace

// Days since 1970-01-01. Years are counted from March, which puts the leap day last: 1970-01-01
// becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
long days_from_civil(int year, int month, int day) {
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yoe = year - era * 400;
    const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

LOG_LINE parse_log_line(const std::string& raw) {
    LOG_LINE line;
    // Harness: "YYYY-MM-DD HH:MM:SS (PID): "
    int y = digits(raw, 0, 4), mo = digits(raw, 5, 2), d = digits(raw, 8, 2);
    // The day is not checked against its month: 31 February counts on into March.
    if (y >= 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && raw[4] == '-' && raw[7] == '-' &&
        raw.size() > 10 && raw[10] == ' ') {
        int t = clock_time(raw, 11);
        int pid = 0;
        size_t end = t >= 0 ? pid_part(raw, 19, pid) : 0;
        if (end) {
            line.writer = WRITER_HARNESS;
            line.has_date = true;
            line.day = days_from_civil(y, mo, d);
            line.second_of_day = t;
            line.pid = pid;
            line.text = after(raw, end);
            return line;
        }
    }
    // Runtime: "HH:MM:SS (PID): " (a VM log's "HH:MM:SS.ffffff" is not one)
    {
        int t = clock_time(raw, 0);
        int pid = 0;
        size_t end = t >= 0 ? pid_part(raw, 8, pid) : 0;
        if (end) {
            line.writer = WRITER_RUNTIME;
            line.second_of_day = t;
            line.pid = pid;
            line.text = after(raw, end);
            return line;
        }
    }
    // Library: "DD-Mon-YYYY HH:MM:SS: "
    d = digits(raw, 0, 2);
    // The size check keeps month_number's compare from throwing on a short line.
    mo = raw.size() > 6 ? month_number(raw, 3) : 0;
    y = digits(raw, 7, 4);
    if (d >= 1 && d <= 31 && mo && y >= 0 && raw[2] == '-' && raw[6] == '-' && raw.size() > 11 &&
        raw[11] == ' ') {
        int t = clock_time(raw, 12);
        if (t >= 0 && raw.size() > 20 && raw[20] == ':') {
            line.writer = WRITER_LIBRARY;
            line.has_date = true;
            line.day = days_from_civil(y, mo, d);
            line.second_of_day = t;
            line.text = after(raw, 21);
            return line;
        }
    }
    line.text = raw;
    return line;
}

}  // namespace triage
