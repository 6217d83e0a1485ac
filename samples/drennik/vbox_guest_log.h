// The echo of the guest's log lines ("Guest Log:" in the VM's log) into
// drennik's own log, each line once.
//
// A VM log's time stamps count from the start of its VM process, so they
// begin again with every start of the VM, and VirtualBox then rotates the
// log (VBox.log -> VBox.log.1 ... .3). What tells a line new is therefore
// where it stands in which file: the echo keeps a mark, the identity of the
// log it reads (device, inode and a digest of its first bytes, so that a
// file begun again in place or a reused inode is told apart) and how far it
// has read it. The mark is kept in a small file in the slot, written whole
// or not at all, so that the next process of drennik (after a quit, a
// temporary exit or a crash) goes on where the last one stopped: first the
// rest of the log it was reading, found among the rotated ones, then any
// log between, then the current one. Only a run's first record is synced
// to the disk: after a power loss some lines may be echoed twice.
#ifndef DRENNIK_HARNESS_VBOX_GUEST_LOG_H
#define DRENNIK_HARNESS_VBOX_GUEST_LOG_H

#include <string>

#include "unique_fd.h"
#include "vbox_log_copy.h"

// The slot file that keeps the mark.
constexpr char GUEST_LOG_ECHO_FILE[] = "vbox_guest_log_echo.txt";

struct GUEST_LOG_MARK {
    bool valid = false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    size_t head_len = 0;   // bytes of the file's start that the digest covers
    std::string head_md5;  // of those bytes
    long long offset = 0;  // bytes of the log looked at, always at a line start
};

class GUEST_LOG_ECHO {
  public:
    // Echoes, through vboxlog_msg, the guest lines of the VM logs in
    // `logs_dir` (the VM folder's "Logs") that have not been echoed yet.
    // `current` is its VBox.log as the slot copy last read it: its lines
    // are echoed as far as that read, mostly from the bytes in memory; the
    // rotated logs are opened only when the log read last was rotated. A
    // line still being written is left for a later call. Reads at most a
    // few times GUEST_LOG_TAIL bytes of each log per call; a log that grew
    // faster is caught up with in the calls after. Main thread.
    void echo(const std::string& logs_dir, const LOG_VIEW& current);

    // Where the mark is kept; "" keeps it in memory only. Read at the first
    // echo: set it before.
    void set_state_file(const std::string& path) {
        state_file_ = path;
        state_fd_.reset();
    }
    const GUEST_LOG_MARK& mark() const { return mark_; }

  private:
    void load();
    void save();

    std::string state_file_ = GUEST_LOG_ECHO_FILE;
    bool loaded_ = false;
    GUEST_LOG_MARK mark_;
    // The mark last written; it moves on only with a line echoed or a new
    // log, so that a log growing without guest lines costs no write.
    GUEST_LOG_MARK saved_;
    // The mark's file once this run has written it, for the records after.
    unique_fd state_fd_;
    // The generation of the current log's view in which the mark was found
    // to be of that very file: while it lasts, the file has only grown, and
    // its start need not be read again.
    unsigned long long marked_generation_ = 0;
};

#endif  // DRENNIK_HARNESS_VBOX_GUEST_LOG_H
