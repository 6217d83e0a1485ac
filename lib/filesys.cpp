#include "filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock.h"
#include "error_numbers.h"
#include "parse.h"
#include "util.h"

namespace {

// A random fraction of a second in [0, 1], for the pauses between retries.
double random_fraction() {
    return rand() / 2147483647.0;
}

// Takes a result that is deliberately not acted on (a plain (void) cast
// does not quiet warn_unused_result).
void ignore_failure(int) {}

// Copies src into dst (len bytes) cut to len-1 characters; always
// terminated unless there is no room at all.
void copy_bounded(char* dst, const char* src, int len) {
    if (len <= 0) return;
    size_t n = strnlen(src, static_cast<size_t>(len - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int orvik_resolve_filename(const char* logical, char* physical, int len) {
    if (!logical) return ERR_NULL;
    copy_bounded(physical, logical, len);
    // A symbolic link is a real file of the slot, never a soft-link file,
    // even when it points at one.
    if (is_symlink(logical)) return 0;
    FILE* f = orvik_fopen(logical, "r");
    if (!f) return 0;
    char line[512];
    bool got_line = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // Only the first line counts; without the element physical keeps the
    // logical name copied above.
    if (got_line) parse_str(line, "<soft_link>", physical, len);
    return 0;
}

int orvik_resolve_filename_s(const char* logical, std::string& physical) {
    char buf[1024];
    int rc = orvik_resolve_filename(logical, buf, sizeof(buf));
    if (rc) return rc;
    physical = buf;
    return 0;
}

FILE* orvik_fopen(const char* path, const char* mode) {
    struct stat sbuf;
    // Waiting cannot make a missing file appear for a reader.
    if (strchr(mode, 'r') && stat(path, &sbuf) != 0) return nullptr;

    // "e" asks glibc for O_CLOEXEC, so the descriptor is never visible to a
    // child forked by another thread between open and fcntl below.
    char emode[16];
    snprintf(emode, sizeof(emode), "%se", mode);

    FILE* f = fopen(path, emode);
    for (int retry = 0; !f && retry < 5; ++retry) {
        int saved_errno = errno;
        Clock::system().sleep(random_fraction());
        if (saved_errno != EINTR) return nullptr;
        f = fopen(path, emode);
    }
    if (!f) return nullptr;

    // The flag again by hand, for a C library that ignores "e".
    int fd = fileno(f);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return f;
}

int orvik_delete_file(const char* path) {
    struct stat sbuf;
    if (stat(path, &sbuf) != 0) return 0;
    if (unlink(path) == 0) return 0;

    // Another process (a virus scanner, a backup) may hold the file for a
    // moment; keep trying for a while. A monotonic clock keeps a clock
    // change from cutting the wait short or stretching it.
    using clock = std::chrono::steady_clock;
    const auto first_failure = clock::now();
    int rc;
    do {
        Clock::system().sleep(random_fraction() * 2);
        rc = unlink(path);
    } while (rc != 0 && clock::now() - first_failure < std::chrono::seconds(5));
    return rc == 0 ? 0 : ERR_UNLINK;
}

bool orvik_file_exists(const char* path) {
    struct stat sbuf;
    return stat(path, &sbuf) == 0;
}

int file_size(const char* path, double& size) {
    struct stat sbuf;
    if (stat(path, &sbuf) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(sbuf.st_size);
    return 0;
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

bool read_all_at(int fd, char* buf, size_t len, long long offset, size_t& got) {
    got = 0;
    while (got < len) {
        ssize_t n = pread(fd, buf + got, len - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

int orvik_write_file_atomically(const char* path, const std::string& text) {
    const std::string tmp = std::string(path) + ".tmp";
    // Created afresh: whatever a crashed writer left there (or anything
    // planted in its place) is never written through.
    unlink(tmp.c_str());
    int fd;
    do {
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ERR_FOPEN;

    // The sync comes before the rename because some file systems may
    // otherwise commit the rename before the data and leave an empty file
    // after a power loss. The directory itself is not synced: losing the
    // rename only brings back the earlier complete file.
    errno = 0;
    bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (!ok && errno == 0) errno = EIO;  // a write that wrote nothing
    int saved_errno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = saved_errno;
        return ERR_FWRITE;
    }
    if (rename(tmp.c_str(), path) != 0) {
        saved_errno = errno;
        unlink(tmp.c_str());
        errno = saved_errno;
        return ERR_RENAME;
    }
    return 0;
}

int orvik_copy(const char* src, const char* dst) {
    FILE* in = orvik_fopen(src, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = orvik_fopen(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }

    const size_t chunk = 65536;
    std::vector<char> buf(chunk);
    int retval = 0;
    while (true) {
        size_t n = fread(buf.data(), 1, chunk, in);
        if (n == 0) break;
        if (fwrite(buf.data(), 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    // A read error ends the loop as the end of the file would; it must not
    // pass for a complete copy.
    if (retval == 0 && ferror(in)) retval = ERR_FREAD;
    fclose(in);
    // The last buffered bytes are written at close; a full disk shows here.
    if (fclose(out) != 0) retval = ERR_FWRITE;

    // The attributes are best effort: only root may give a file away, and
    // the copy itself is what the caller needs.
    struct stat sbuf;
    if (lstat(src, &sbuf) == 0) {
        ignore_failure(chown(dst, sbuf.st_uid, sbuf.st_gid));
        ignore_failure(chmod(dst, sbuf.st_mode & 07777));
    }
    return retval;
}

int orvik_mkdir(const char* path) {
    struct stat sbuf;
    if (lstat(path, &sbuf) == 0 && S_ISDIR(sbuf.st_mode)) return 0;
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    // The umask is process-wide, so clearing it would affect files other
    // threads create meanwhile; setting the mode afterwards avoids that.
    ignore_failure(chmod(path, 0771));
    return 0;
}

bool is_dir(const char* path) {
    struct stat sbuf;
    return lstat(path, &sbuf) == 0 && S_ISDIR(sbuf.st_mode);
}

bool is_symlink(const char* path) {
    struct stat sbuf;
    return lstat(path, &sbuf) == 0 && S_ISLNK(sbuf.st_mode);
}

void relative_to_absolute(const char* relname, char* path) {
    const size_t size = 1024;
    // Without the working directory there is no absolute name: appending
    // would give "/" + relname, a file at the root of the host.
    if (!getcwd(path, size)) {
        path[0] = '\0';
        return;
    }
    if (*relname) {
        size_t n = strlen(path);
        snprintf(path + n, size - n, "/%s", relname);
    }
}

DirScanner::DirScanner(const std::string& dir) : dirp(opendir(dir.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    while (const dirent* entry = readdir(dirp)) {
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
    return false;
}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

namespace {

// True when `fd` is the file now at `path`. The lock file is deleted at
// unlock, so a descriptor kept from an earlier try may be a file that is
// gone, or that another file has since replaced at the path.
bool is_file_at(int fd, const char* path) {
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

int FILE_LOCK::lock(const char* filename) {
    // A lock on a file no longer at the path excludes nobody: another
    // instance may lock the new file there at the same time. Start again
    // on the file at the path; it can only be replaced again while this
    // process waits for its lock, so a few rounds are enough unless
    // instances keep coming and going, and then the slot is busy anyway.
    for (int tries = 0; tries < 10; tries++) {
        if (fd == -1) {
            fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
            if (fd < 0) {
                fd = -1;
                return ERR_OPEN;
            }
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;  // to the end of the file, however it grows
        // F_SETLK does not wait: a held lock means another instance is
        // running.
        if (fcntl(fd, F_SETLK, &fl) == -1) return ERR_FCNTL;
        if (is_file_at(fd, filename)) {
            locked = true;
            return 0;
        }
        close(fd);
        fd = -1;
    }
    return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* filename) {
    // The file goes while the lock is still held: deleted after the close,
    // it could already be locked by a waiting instance, which would then
    // hold a file that is gone while a third one creates and locks a new
    // one. Only this lock's own file is deleted, never one that another
    // instance has put in its place.
    if (fd >= 0) {
        if (locked && is_file_at(fd, filename)) orvik_delete_file(filename);
        close(fd);
    }
    fd = -1;
    locked = false;
    return 0;
}
