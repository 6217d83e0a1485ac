#include "vbox_guest_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "filesys.h"
#include "md5.h"
#include "unique_fd.h"
#include "util.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

// The start of a VM log holds its version line and "Log opened" with the
// time to the microsecond: enough to tell one log from any other.
constexpr size_t kHeadBytes = 256;
// VirtualBox keeps three rotated logs.
constexpr int kRotated = 3;
// Chunks read per log and call: what a log gains in a second is far less.
constexpr int kChunksPerCall = 4;
const char kStateTitle[] = "drennik guest log echo 1";

// A rotated log, opened by name; it is no longer written.
struct OPEN_LOG {
    unique_fd fd;
    LOG_VIEW view;
};

bool open_log(const std::string& path, OPEN_LOG& log) {
    log.view = LOG_VIEW();
    log.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!log.fd.valid()) return false;
    struct stat st;
    if (::fstat(log.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log.fd.reset();
        return false;
    }
    log.view.fd = log.fd.get();
    log.view.dev = static_cast<unsigned long long>(st.st_dev);
    log.view.ino = static_cast<unsigned long long>(st.st_ino);
    log.view.size = static_cast<long long>(st.st_size);
    return true;
}

bool head_digest(const LOG_VIEW& log, size_t len, std::string& md5) {
    std::string head;
    if (!log.read(0, len, head) || head.size() != len) return false;
    md5 = md5_string(head);
    return true;
}

GUEST_LOG_MARK mark_of(const LOG_VIEW& log) {
    GUEST_LOG_MARK m;
    m.dev = log.dev;
    m.ino = log.ino;
    m.head_len = std::min(kHeadBytes, static_cast<size_t>(log.size));
    m.valid = head_digest(log, m.head_len, m.head_md5);
    return m;
}

// The mark is of this very file: the same inode, still at least as long as
// what was read of it, and beginning with the same bytes (a log begun again
// in place, or a new log on a reused inode, does not).
bool is_marked(const LOG_VIEW& log, const GUEST_LOG_MARK& m) {
    if (!m.valid || log.dev != m.dev || log.ino != m.ino) return false;
    if (log.size < m.offset || static_cast<size_t>(log.size) < m.head_len) return false;
    std::string md5;
    return head_digest(log, m.head_len, md5) && md5 == m.head_md5;
}

// Echoes one line of the log when it is a guest's, as its own log line.
// A line without the log's time stamp is no whole line of it (the rest of
// one cut at a chunk's end, say) and is passed over.
bool echo_line(const std::string& line) {
    size_t at = line.find("Guest Log:");
    if (at == std::string::npos) return false;
    int h, m, s, f;
    if (sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f) != 4) return false;
    vboxlog_msg("%s", line.c_str() + at);
    return true;
}

// Echoes the guest lines from `offset` on and moves it past what was read.
// `ended`: no more is written to the log (a rotated one), so a last line
// without its line feed is whole. Returns how many lines were echoed.
int echo_from(const LOG_VIEW& log, long long& offset, bool ended) {
    int echoed = 0;
    std::string chunk;
    for (int i = 0; i < kChunksPerCall; ++i) {
        if (!log.read(offset, GUEST_LOG_TAIL, chunk) || chunk.empty()) break;
        size_t start = 0;
        for (size_t eol; (eol = chunk.find('\n', start)) != std::string::npos; start = eol + 1) {
            if (echo_line(chunk.substr(start, eol - start))) ++echoed;
        }
        if (start == 0 && chunk.size() == GUEST_LOG_TAIL) {
            // A line longer than a chunk: what fits is taken as the line.
            if (echo_line(chunk)) ++echoed;
            start = chunk.size();
        } else if (start < chunk.size() && ended && chunk.size() < GUEST_LOG_TAIL) {
            if (echo_line(chunk.substr(start))) ++echoed;
            start = chunk.size();
        }
        offset += static_cast<long long>(start);
        // The rest is a line still being written (or the chunk was all read).
        if (chunk.size() < GUEST_LOG_TAIL || start == 0) break;
    }
    return echoed;
}

std::string state_text(const GUEST_LOG_MARK& m) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%s\nfile %llu %llu %zu %s\noffset %lld\n", kStateTitle, m.dev,
             m.ino, m.head_len, m.head_md5.c_str(), m.offset);
    return buf;
}

// The mark's file holds one record of this fixed size, padded with spaces
// (which the reader passes over), so that a record always covers the one
// before it whole. At most one sector: a disk writes a sector whole or not
// at all, so not even a power loss in the middle of a write cuts a record.
constexpr size_t kStateRecordBytes = 256;

std::string state_record(const GUEST_LOG_MARK& m) {
    std::string text = state_text(m);
    if (text.size() < kStateRecordBytes) text.resize(kStateRecordBytes - 1, ' ');
    text += '\n';
    return text;
}

bool same_mark(const GUEST_LOG_MARK& a, const GUEST_LOG_MARK& b) {
    return a.valid == b.valid && a.dev == b.dev && a.ino == b.ino && a.head_len == b.head_len &&
           a.head_md5 == b.head_md5 && a.offset == b.offset;
}

}  // namespace

void GUEST_LOG_ECHO::load() {
    loaded_ = true;
    if (state_file_.empty()) return;
    std::string text;
    // A file of ours holds well under a hundred bytes; anything else there
    // is not ours and is read as no mark.
    if (read_file_string(state_file_.c_str(), text, 1024) != 0) return;
    GUEST_LOG_MARK m;
    char md5[64] = {};
    char extra = 0;
    size_t title = strlen(kStateTitle);
    if (text.compare(0, title, kStateTitle) != 0 || text.size() <= title ||
        text[title] != '\n') {
        return;
    }
    if (sscanf(text.c_str() + title, "\nfile %llu %llu %zu %32[0-9a-f]\noffset %lld\n%c", &m.dev,
               &m.ino, &m.head_len, md5, &m.offset, &extra) != 5) {
        return;
    }
    if (strlen(md5) != 32 || m.head_len > kHeadBytes || m.offset < 0) return;
    m.head_md5 = md5;
    m.valid = true;
    mark_ = m;
    saved_ = m;
}

// The mark moves in every second that echoes a line. The first record of a
// run replaces the file whole (synced, then renamed); the file is then kept
// open and each later record written over it in place with one write: a
// new file, a sync and a rename a second cost the disk a journal commit a
// second on a volunteer's machine. The later records are not synced. An
// end of drennik however abrupt leaves the written record to the system,
// which writes it out within seconds; only a power loss can take the latest
// marks with it, and then the next run goes on from the run's first mark
// or a later one and echoes some lines again. What the echo wrote (standard
// error, never synced) goes with the same power loss.
void GUEST_LOG_ECHO::save() {
    if (state_file_.empty() || same_mark(mark_, saved_)) return;
    const std::string record = state_record(mark_);
    if (state_fd_.valid()) {
        if (::pwrite(state_fd_.get(), record.data(), record.size(), 0) ==
            static_cast<ssize_t>(record.size())) {
            saved_ = mark_;
            return;
        }
        // Whatever went wrong, the next mark starts a file afresh.
        state_fd_.reset();
    }
    // A mark that could not be written leaves the older one, which at worst
    // echoes some lines again after a restart; the log needs no line about
    // it every second.
    if (orvik_write_file_atomically(state_file_.c_str(), record) != 0) return;
    saved_ = mark_;
    state_fd_.reset(::open(state_file_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
}

void GUEST_LOG_ECHO::echo(const std::string& logs_dir, const LOG_VIEW& current) {
    if (logs_dir.empty()) return;
    if (!loaded_) load();
    if (current.fd < 0) return;
    const std::string base = logs_dir + "/VBox.log";

    int echoed = 0;
    bool new_log = false;
    const bool known = mark_.valid && current.generation == marked_generation_ &&
                       current.dev == mark_.dev && current.ino == mark_.ino &&
                       current.size >= mark_.offset;
    if (!known && !is_marked(current, mark_)) {
        // The log read last was rotated (or begun again): its rest, and
        // every log started since, come first. Without a mark, or with its
        // log gone, only the current one is read, from its start.
        int found = 0;
        OPEN_LOG older;
        for (int k = 1; mark_.valid && k <= kRotated && !found; ++k) {
            if (open_log(base + "." + std::to_string(k), older) && is_marked(older.view, mark_)) {
                found = k;
            }
        }
        if (found) {
            echoed += echo_from(older.view, mark_.offset, true);
            for (int k = found - 1; k >= 1; --k) {
                OPEN_LOG between;
                long long from = 0;
                if (open_log(base + "." + std::to_string(k), between)) {
                    echoed += echo_from(between.view, from, true);
                }
            }
        }
        mark_ = mark_of(current);
        new_log = true;
        if (!mark_.valid) return;
    } else if (mark_.head_len < kHeadBytes && static_cast<size_t>(current.size) > mark_.head_len) {
        // Seen first while still short: the identity covers more now.
        GUEST_LOG_MARK longer = mark_of(current);
        if (longer.valid) {
            mark_.head_len = longer.head_len;
            mark_.head_md5 = longer.head_md5;
        }
    }
    marked_generation_ = current.generation;
    echoed += echo_from(current, mark_.offset, false);
    if (echoed > 0 || new_log) save();
}
