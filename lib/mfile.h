// MFILE: an in-memory output file. Text is gathered in a heap buffer and
// written to its C stream in one piece by flush() or close(), so that a
// reader of the stream never sees half a record.
#ifndef DRENNIK_LIB_MFILE_H
#define DRENNIK_LIB_MFILE_H

#include <cstdarg>
#include <cstdio>
#include <string>

class MFILE {
  public:
    MFILE() = default;
    // Text not flushed is dropped: only flush() and close() write to the stream.
    ~MFILE() = default;
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // The stream that flush() and close() write to; not owned until close().
    void init(FILE* f) { f_ = f; }

    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Returns the number of items written (nitems), as fwrite does.
    size_t write(const void* ptr, size_t size, size_t nitems);
    int puts(const char* s);

    // Writes the gathered text to the stream and empties the buffer.
    // Returns 0, -105 when the stream did not take it all, or -116 without
    // a stream.
    int flush();
    // flush(), then closes the stream. Returns 0 or the first error.
    int close();

    const std::string& buffer() const { return buf_; }

  private:
    std::string buf_;
    FILE* f_ = nullptr;
};

#endif  // DRENNIK_LIB_MFILE_H
