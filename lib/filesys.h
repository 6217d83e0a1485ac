// File-system utilities: opening and deleting with bounded retries, copying,
// directory creation, type tests, directory scans, an advisory lock file,
// and the resolution of a task's logical file names through soft-link files.
// None of them prints; failures are the negative codes of error_numbers.h.
#ifndef DRENNIK_LIB_FILESYS_H
#define DRENNIK_LIB_FILESYS_H

#include <dirent.h>

#include <cstdio>
#include <string>

// Resolves a logical file name: when `logical` is a regular file whose first
// line holds <soft_link>PATH</soft_link>, physical receives PATH (trimmed,
// entity-decoded, cut to len-1); otherwise, also for a symbolic link or a
// missing file, the logical name itself. Returns 0, or -116 for a null
// logical name.
int orvik_resolve_filename(const char* logical, char* physical, int len);
int orvik_resolve_filename_s(const char* logical, std::string& physical);

// fopen whose descriptor is close-on-exec, so no child inherits it. A read
// mode on a missing path gives null at once; other failures are retried
// after random waits of up to a second while they are interrupted system
// calls, at most five times.
FILE* orvik_fopen(const char* path, const char* mode);

// Deletes a file; a missing one is success. A failing unlink is retried
// after random waits of up to 2 s for about 5 s. Returns 0 or -110.
int orvik_delete_file(const char* path);

// True when the path exists (symbolic links followed).
bool orvik_file_exists(const char* path);

// Returns 0 and the size in bytes, or -161.
int file_size(const char* path, double& size);

// Copies src to dst in 64 KiB chunks, then gives dst the owner, group and
// mode of src (failures of that ignored). Returns 0, -108 (either file
// cannot be opened), -104 (a read error, such as a directory for src) or
// -105 (a short write, or a failure to flush dst at close).
int orvik_copy(const char* src, const char* dst);

// Writes all `len` bytes of `buf` to `fd`, going on after short writes and
// interruptions. False on the first failure.
bool write_all(int fd, const char* buf, size_t len);

// Reads up to `len` bytes at `offset` of `fd` into `buf`, going on after
// short reads and interruptions; `got` is how many were read, fewer than
// `len` only at the end of the file or after a failed read. False when a
// read failed.
bool read_all_at(int fd, char* buf, size_t len, long long offset, size_t& got);

// Replaces `path` with `text` whole or not at all, so that a reader (or the
// next run, after a crash or a full disk) finds the earlier complete file, or
// none, or the new complete one, never a cut one. The text goes to the
// sibling path + ".tmp" (same directory, so the rename stays within one file
// system; a stale one, and a symbolic link in its place, is removed first),
// is synced to the disk and only then renamed over `path`. Returns 0, -108
// (the temporary file cannot be created), -105 (a write, the sync or the
// close failed, as on a full disk) or -109 (the rename failed). On failure
// the temporary file is removed, `path` is untouched, and errno holds the
// cause for the caller's log line.
int orvik_write_file_atomically(const char* path, const std::string& text);

// Creates a directory with mode 0771 whatever the umask. An existing
// directory is success; anything else of that name (a file, a symbolic link
// even to a directory) gives -192.
int orvik_mkdir(const char* path);

// True when the path itself is a directory (a symbolic link is not followed).
bool is_dir(const char* path);
// True when the path itself is a symbolic link.
bool is_symlink(const char* path);

// path (at least 1024 bytes) receives the working directory, followed by
// "/" and relname when relname is not empty; cut to 1023 characters. When
// the working directory cannot be read (or is longer than 1023 characters)
// path is empty, whatever relname is.
void relative_to_absolute(const char* relname, char* path);

// Lists the names in a directory, skipping every name that begins with "."
// (so ".", ".." and hidden files never come back), in the system's order.
class DirScanner {
  public:
    // A directory that cannot be opened yields no names.
    explicit DirScanner(const std::string& dir);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // True and the next name, or false at the end.
    bool scan(std::string& name);

  private:
    DIR* dirp;
};

// An exclusive advisory (fcntl record) lock on a lock file. The lock is held
// per process: it excludes other processes, not other threads.
struct FILE_LOCK {
    int fd;       // the open lock file, or -1
    bool locked;  // true while the lock is held

    FILE_LOCK() : fd(-1), locked(false) {}
    // Closes fd, which releases the lock; the file stays.
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens (creating with mode 0664) and locks the whole file without
    // waiting. The lock counts only on the file that is at the path once
    // it is taken: a descriptor kept from an earlier try whose file has
    // since been deleted or replaced is dropped and the file at the path
    // opened afresh. Returns 0, -121 (open() failed) or -154 (held by
    // another process; the descriptor stays open for a later try).
    int lock(const char* filename);
    // Deletes the file while the lock is still held (only when it is this
    // lock's own file), then closes it and clears locked. Returns 0.
    int unlock(const char* filename);
};

#endif  // DRENNIK_LIB_FILESYS_H
