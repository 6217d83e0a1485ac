/*
 * Gathers output in one string, which flush hands to the stream in a single fwrite; close flushes
 * first, then gives up the stream.
 */
#include "mfile.h"

#include <cstring>

#include "error_numbers.h"

int MFILE::vprintf(const char* format, va_list args) {
    // Measuring consumes an argument list, so it works on a copy and leaves args for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return n;
    size_t old = buf_.size();
    // The extra byte holds vsnprintf's NUL and is trimmed off afterwards.
    buf_.resize(old + static_cast<size_t>(n) + 1);
    vsnprintf(&buf_[old], static_cast<size_t>(n) + 1, format, args);
    buf_.resize(old + static_cast<size_t>(n));
    return n;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    buf_.append(static_cast<const char*>(ptr), size * nitems);
    return nitems;
}

int MFILE::puts(const char* s) {
    buf_.append(s);
    return 0;
}

int MFILE::flush() {
    if (!f_) return ERR_NULL;
    size_t n = fwrite(buf_.data(), 1, buf_.size(), f_);
    bool short_write = n != buf_.size();
    // Cleared even after a short write, so a later flush does not repeat text.
    buf_.clear();
    if (short_write || fflush(f_) != 0) return ERR_FWRITE;
    return 0;
}

int MFILE::close() {
    int retval = flush();
    if (f_) {
        if (fclose(f_) != 0 && retval == 0) retval = ERR_FWRITE;
        f_ = nullptr;
    }
    return retval;
}
