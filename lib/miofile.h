// MIOFILE: one small adapter over the places the XML reader reads from and
// the record writers write to: a C stream, a NUL-terminated string, a
// bounded character buffer or an in-memory output file.
#ifndef DRENNIK_LIB_MIOFILE_H
#define DRENNIK_LIB_MIOFILE_H

#include <cstdio>

class MFILE;

class MIOFILE {
  public:
    // Which member is set chooses the source or target. Reading uses `file`
    // when it is set, else `in_buf`; writing uses `mfile`, else `file`, else
    // `out_buf`. The adapter owns none of them: the caller opens and closes
    // the stream and keeps the strings alive.
    MFILE* mfile;
    char* out_buf;       // buffer-write target, NUL-terminated at all times
    int out_len;         // capacity of out_buf, terminating NUL included
    const char* in_buf;  // read position in a NUL-terminated string
    FILE* file;

    // Sets mfile, in_buf and file to null; out_buf and out_len stay unset
    // until init_buf_write.
    MIOFILE();

    void init_file(FILE* f);
    void init_buf_read(const char* buf);
    // Makes `buf` the empty string; printf then appends to it, never writing
    // more than `len` bytes in all.
    void init_buf_write(char* buf, int len);
    void init_mfile(MFILE* mf);

    // Formatted output to the chosen target. Returns what the underlying
    // formatted write returns (for the buffer target: the length the text
    // would have had, as snprintf does).
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // One line including its newline, at most size-1 bytes, NUL-terminated.
    // From a string: null when no newline is left (a last line without a
    // newline is never returned); the rest of a too-long line is dropped.
    char* fgets(char* buf, int size);

    // Pushes `c` back: into the stream, or by stepping in_buf back one byte
    // (the byte there is not compared with `c`).
    int _ungetc(int c);

    // True when no stream is set or the stream is at end of file.
    bool eof();

    // The line the next byte read is on, counting from 1: the newlines
    // read so far plus one (a byte pushed back uncounts its newline). A CR
    // is not counted, so CRLF and LF files number their lines alike.
    int line() const { return newlines_ + 1; }

    // The next byte (0..255), or EOF at the end of input. A NUL byte ends the
    // input for both sources; a string source then does not move.
    inline int read_char() {
        int c;
        if (file) {
            c = getc(file);
            if (c == 0) return EOF;
        } else {
            if (*in_buf == '\0') return EOF;
            c = static_cast<unsigned char>(*in_buf++);
        }
        if (c == '\n') ++newlines_;
        return c;
    }

  private:
    int newlines_ = 0;
};

#endif  // DRENNIK_LIB_MIOFILE_H
