// The crash report's pieces: writing to standard error from a signal
// handler, and the stack and system facts of the report itself
// (PrintBacktrace, declared in diagnostics.h).
#ifndef DRENNIK_LIB_CRASH_REPORT_H
#define DRENNIK_LIB_CRASH_REPORT_H

#include <cstddef>

// Does once, outside any handler, what the first stack walk would
// otherwise do inside one (the unwinder is loaded on first use).
void crash_report_prepare();

// Writes len bytes to descriptor 2, resuming after interruptions and short
// writes; gives up silently on an error.
void crash_write(const char* text, size_t len);

// "unknown signal N\n" into line (len bytes), without stdio.
void crash_format_unknown_signal(int sig, char* line, size_t len);

#endif  // DRENNIK_LIB_CRASH_REPORT_H
