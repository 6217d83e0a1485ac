/*
 * Wraps POSIX file calls so that callers get one error code or a bool. Descriptors sit in
 * unique_fd, which closes them on the early returns, and reads and writes interrupted by a signal
 * are repeated. Copying streams through write_all, and directory creation relies on is_dir to
 * judge what is already there.
 */
#include "simsup/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "simsup/errors.h"
#include "simsup/unique_fd.h"

namespace simsup {

int read_file_string(const char* path, std::string& s, unsigned long max_len) {
    s.clear();
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return ERR_FOPEN;
    char buf[65536];
    while (s.size() < max_len) {
        // Caps each read at what is still allowed: with max_len 4 the first read asks for 4 bytes,
        // not 65536.
        size_t want = std::min(sizeof(buf), static_cast<size_t>(max_len - s.size()));
        ssize_t n = read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s.clear();
            return ERR_READ;
        }
        if (n == 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return 0;
}

bool orvik_file_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

bool is_dir(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

int orvik_mkdir(const char* path) {
    if (mkdir(path, 0771) == 0) {
        // The umask reduces the mode given to mkdir, so it is set again in full.
        chmod(path, 0771);
        return 0;
    }
    return errno == EEXIST && is_dir(path) ? 0 : ERR_MKDIR;
}

bool write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int orvik_copy(const char* src, const char* dst) {
    unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return ERR_FOPEN;
    struct stat sb;
    if (fstat(in.get(), &sb) != 0) return ERR_READ;
    unique_fd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sb.st_mode & 0777));
    if (!out.valid()) return ERR_FOPEN;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_READ;
        if (n == 0) break;
        if (!write_all(out.get(), buf.data(), static_cast<size_t>(n))) return ERR_FWRITE;
    }
    // The mode passed to open is cut by the umask and has no effect on an existing dst.
    fchmod(out.get(), sb.st_mode & 07777);
    // release() comes first so that the destructor does not close the descriptor again; close is
    // checked because a delayed write error can surface there.
    if (close(out.release()) != 0) return ERR_FWRITE;
    return 0;
}

DirScanner::DirScanner(const std::string& dir) : dir_(opendir(dir.c_str())) {}

DirScanner::~DirScanner() {
    if (dir_) closedir(dir_);
}

bool DirScanner::scan(std::string& name) {
    if (!dir_) return false;
    while (struct dirent* e = readdir(dir_)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

}  // namespace simsup
