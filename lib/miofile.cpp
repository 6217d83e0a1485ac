/*
 * Routes formatted output and line reads to whichever target or source is set, testing the
 * pointers on each call. Reading a newline raises newlines_ and pushing one back lowers it, which
 * keeps line() in step.
 */
#include "miofile.h"

#include <cstdarg>
#include <cstring>

#include "mfile.h"

MIOFILE::MIOFILE() : mfile(nullptr), in_buf(nullptr), file(nullptr) {}

void MIOFILE::init_file(FILE* f) {
    file = f;
}

void MIOFILE::init_buf_read(const char* buf) {
    in_buf = buf;
}

void MIOFILE::init_buf_write(char* buf, int len) {
    out_buf = buf;
    out_len = len;
    // printf finds its append position with strlen, so the buffer must start out terminated.
    if (out_buf && out_len > 0) out_buf[0] = '\0';
}

void MIOFILE::init_mfile(MFILE* mf) {
    mfile = mf;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    if (mfile) {
        n = mfile->vprintf(format, ap);
    } else if (file) {
        n = vfprintf(file, format, ap);
    } else if (out_buf && out_len > 0) {
        // Append, never writing past out_len bytes in all.
        size_t used = strlen(out_buf);
        // With out_len 8 and "abc" stored, room is 5: four more characters and the NUL.
        size_t room = static_cast<size_t>(out_len) - used;
        n = room > 0 ? vsnprintf(out_buf + used, room, format, ap) : 0;
    } else {
        n = 0;
    }
    va_end(ap);
    return n;
}

char* MIOFILE::fgets(char* buf, int size) {
    if (file) {
        char* r = ::fgets(buf, size, file);
        // A long line read in several pieces counts once, with the piece that holds its newline.
        if (r && strchr(r, '\n')) ++newlines_;
        return r;
    }
    if (size <= 0 || !in_buf) return nullptr;
    const char* nl = strchr(in_buf, '\n');
    if (!nl) return nullptr;
    size_t line_len = static_cast<size_t>(nl - in_buf) + 1;
    size_t n = line_len < static_cast<size_t>(size - 1) ? line_len : static_cast<size_t>(size - 1);
    memcpy(buf, in_buf, n);
    buf[n] = '\0';
    in_buf = nl + 1;
    ++newlines_;
    return buf;
}

int MIOFILE::_ungetc(int c) {
    // The test against zero keeps line() from falling below 1.
    if (c == '\n' && newlines_ > 0) --newlines_;
    if (file) return ungetc(c, file);
    in_buf--;
    return c;
}

bool MIOFILE::eof() {
    return !file || feof(file);
}
