// One line of a task's stderr.txt, taken apart into who wrote it, when, and
// what it says. Three writers share the file, each with its own prefix: the
// harness ("2026-12-22 10:40:01 (812): "), the runtime ("10:40:01 (812): ")
// and the library ("22-Dec-2026 10:40:01: "). Everything else (the dumped
// hypervisor logs, notes of several lines, a crash report) has no prefix.
#ifndef DRENNIK_TRIAGE_LOG_LINE_H
#define DRENNIK_TRIAGE_LOG_LINE_H

#include <string>

namespace triage {

enum LINE_WRITER {
    WRITER_NONE = 0,  // no prefix
    WRITER_HARNESS,
    WRITER_RUNTIME,
    WRITER_LIBRARY
};

struct LOG_LINE {
    LINE_WRITER writer = WRITER_NONE;
    bool has_date = false;  // harness and library lines carry the date
    long day = 0;           // days since 1970-01-01 when has_date
    int second_of_day = -1; // -1 for a line without a prefix
    int pid = 0;            // 0 when the prefix names none
    std::string text;       // the message after the prefix (or the whole line)
};

// Takes `raw` (without its line feed) apart. Never fails: a line that has
// no prefix the writers use comes back as WRITER_NONE with the whole text.
LOG_LINE parse_log_line(const std::string& raw);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(int year, int month, int day);

}  // namespace triage

#endif  // DRENNIK_TRIAGE_LOG_LINE_H
