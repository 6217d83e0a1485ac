// Time, sleeping, whole-file reading and one-line process and number tests.
#ifndef DRENNIK_LIB_UTIL_H
#define DRENNIK_LIB_UTIL_H

#include <string>

// Wall-clock time in seconds since the epoch, with microseconds.
double dtime();

// Sleeps `seconds`, resuming after signals; returns within about 10 ms
// before the full time. A sleep shorter than 0.01 s still sleeps once.
void orvik_sleep(double seconds);

// Local time as "%d-%b-%Y %H:%M:%S", or "---" for 0. Returns a static
// buffer that the next call overwrites; not for concurrent use.
const char* time_to_string(double t);

// Reads a file into a new heap buffer (NUL-terminated; the caller frees it
// with free()). With max_len not 0 and a larger file, only max_len bytes
// are read: the last ones with tail, else the first ones. Returns 0, -161
// (not found), -108 (fopen() failed) or -101 (malloc() failed); buf is set
// only on success.
int read_file_malloc(const char* path, char*& buf, unsigned long max_len = 0, bool tail = false);

// As read_file_malloc, into s (cut at the first NUL byte). s is empty on
// failure.
int read_file_string(const char* path, std::string& s, unsigned long max_len = 0,
                     bool tail = false);

// Copies src forward byte by byte, NUL included. Valid for overlapping
// buffers when dst lies before src.
void strcpy_overlap(char* dst, const char* src);

// False only when no process has this id (kill(pid, 0) fails with ESRCH);
// another user's process counts as existing.
bool process_exists(int pid);

// Sends SIGKILL. Returns 0, also when the process is already gone, or -164.
int kill_program(int pid);

// True when x is neither infinite nor NaN.
bool orvik_is_finite(double x);

#endif  // DRENNIK_LIB_UTIL_H
