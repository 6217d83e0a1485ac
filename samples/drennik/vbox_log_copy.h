// The copy in the slot of one of VirtualBox's logs, brought up to date with
// what the log gained. The state poll refreshes the VM log's copy every
// second while the log grows for days, and most seconds it has not grown:
// so the log and the copy stay open from one refresh to the next and the
// copy's last bytes are kept in memory. An unchanged log then costs a look
// at each of the two names; a grown one, one read of what it gained (and
// of the bytes before, to see that they are still those copied) and one
// write. The tail readers and the guest log echo take their bytes from
// memory.
//
// A log is another file when its name names another inode (VirtualBox
// rotates VBox.log at every start; its folder may be deleted and made
// again) and begun again when it shrank or its last copied bytes changed;
// the copy is then made whole again. A name that is a link or anything but
// a regular file is no log: it is never followed.
#ifndef DRENNIK_HARNESS_VBOX_LOG_COPY_H
#define DRENNIK_HARNESS_VBOX_LOG_COPY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

#include "unique_fd.h"

// The log as the last refresh read it, for another reader of the same
// bytes. Valid until the next refresh of the copy it came from.
struct LOG_VIEW {
    int fd = -1;  // the log, open for reading; -1 when there is none
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    long long size = 0;  // bytes read of it: the copy holds them
    // Another value whenever the bytes read are no longer known to be the
    // beginning of the same file: another file, or this one begun again.
    unsigned long long generation = 0;
    const std::string* tail = nullptr;  // its bytes [size - tail->size(), size)

    // Up to `len` bytes from `offset`, no further than `size` (fewer at the
    // end): from the tail when it holds them, else read from the log. False
    // when a read fails or there is no log.
    bool read(long long offset, size_t len, std::string& out) const;
};

class LOG_COPY {
  public:
    LOG_COPY() = default;
    LOG_COPY(const LOG_COPY&) = delete;
    LOG_COPY& operator=(const LOG_COPY&) = delete;

    // Brings `copy` up to date with `source`; both names are relative to
    // the working directory at the call. A missing source leaves the copy
    // as it is (and closes the source, whose folder may be on its way out).
    // Reads at most 64 KiB at a time and never past the size the source had
    // when looked at. Main thread.
    void refresh(const std::string& source, const std::string& copy);

    // The copy's text as read_file_string gives it (cut at its first NUL
    // byte): its last `size` bytes, or all of it with `size` 0. False when
    // the copy is not known to be as the last refresh left it, or those
    // bytes are no longer in memory: the caller then reads the file.
    bool text(unsigned int size, std::string& out) const;

    // The source as last read; fd -1 when it is missing.
    LOG_VIEW view() const;

  private:
    void close_source();
    void forget_copy();
    void restart();
    bool open_source(const std::string& source, struct stat& st);
    void make_copy(const std::string& copy);
    bool gain(off_t size);
    void take(const char* data, size_t len);
    void remember(const struct stat& st, const struct timespec& looked);

    // The source, and what it was when last looked at.
    unique_fd src_;
    dev_t src_dev_ = 0;
    ino_t src_ino_ = 0;
    mode_t src_mode_ = 0;
    uid_t src_uid_ = 0;
    gid_t src_gid_ = 0;
    struct timespec src_mtime_ = {0, 0};
    // The time was already older than a time stamp's granularity at the
    // look, so that any write since has moved it.
    bool src_settled_ = false;
    unsigned long long generation_ = 0;
    // Bytes read of the source, the last of them in `tail_`; while the
    // source is closed, of the copy.
    off_t read_ = 0;
    std::string tail_;

    // The copy as this object left it, which holds the `read_` bytes: known
    // only while `copy_known_`.
    unique_fd dst_;
    dev_t dst_dev_ = 0;
    ino_t dst_ino_ = 0;
    bool copy_known_ = false;
};

#endif  // DRENNIK_HARNESS_VBOX_LOG_COPY_H
