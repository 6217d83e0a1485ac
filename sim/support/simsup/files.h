// Small file helpers for the stand-ins.
#ifndef DRENNIK_SIM_SUPPORT_FILES_H
#define DRENNIK_SIM_SUPPORT_FILES_H

#include <dirent.h>

#include <cstddef>
#include <string>

namespace simsup {

// The file's bytes, cut to max_len (and at a NUL byte). 0, or -108 when it
// cannot be opened, -102 on a read error (s empty then).
constexpr unsigned long kReadMax = 16ul << 20;
int read_file_string(const char* path, std::string& s, unsigned long max_len = kReadMax);

// True when the path exists (symbolic links followed).
bool orvik_file_exists(const char* path);
// True when the path itself is a directory (a symbolic link is not).
bool is_dir(const char* path);
// A directory with mode 0771; an existing directory is success, anything
// else of that name -192.
int orvik_mkdir(const char* path);
// src to dst (created or emptied, mode of src). 0, -108 when either cannot
// be opened, -102 on a read error, -105 on a short write or failed close.
int orvik_copy(const char* src, const char* dst);
// All of buf to fd, going on after short writes and signals.
bool write_all(int fd, const char* buf, size_t len);

// The names in a directory; names starting with "." (and so "." and "..")
// are left out, as files a client never hands on.
class DirScanner {
  public:
    explicit DirScanner(const std::string& dir);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    bool scan(std::string& name);

  private:
    DIR* dir_ = nullptr;
};

}  // namespace simsup

#endif  // DRENNIK_SIM_SUPPORT_FILES_H
