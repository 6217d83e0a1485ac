#include "vbox_log_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filesys.h"
#include "util.h"

namespace {

constexpr size_t kChunk = 65536;
// Bytes compared at the end of what was copied before more is appended: a
// log truncated and written again in place (the same file, grown past the
// old length) would otherwise have its new beginning never copied.
constexpr off_t kSeamBytes = 1024;
// The copy's last bytes kept in memory: more than any tail asked of it and
// than the guest log echo reads in a call. Trimmed back to this when twice
// as much has gathered, so that appending seldom moves bytes.
constexpr size_t kKeep = 65536;
// A file's modification time is coarse (a clock tick; whole seconds, or
// two, on some file systems): a write in the same tick as a look leaves
// time and size as they were when the size does not change. A time that
// was this much older than the look would have moved.
constexpr time_t kStampSlack = 3;

// For the calls whose failure changes nothing (and which warn unused).
void ignore_failure(int) {}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool LOG_VIEW::read(long long offset, size_t len, std::string& out) const {
    out.clear();
    if (fd < 0 || offset < 0) return false;
    if (offset >= size) return true;
    const size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(len), size - offset));
    const long long held_from = tail ? size - static_cast<long long>(tail->size()) : size;
    if (offset >= held_from) {
        out.assign(*tail, static_cast<size_t>(offset - held_from), n);
        return true;
    }
    out.resize(n);
    size_t got = 0;
    if (!read_all_at(fd, &out[0], n, offset, got)) {
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

void LOG_COPY::close_source() {
    src_.reset();
    // What was read stays known only as the copy's content.
    if (!copy_known_) {
        read_ = 0;
        tail_.clear();
    }
}

void LOG_COPY::forget_copy() {
    dst_.reset();
    copy_known_ = false;
}

// The source's bytes are read again from its start.
void LOG_COPY::restart() {
    forget_copy();
    read_ = 0;
    tail_.clear();
    ++generation_;
}

bool LOG_COPY::open_source(const std::string& source, struct stat& st) {
    // Non-blocking, should the name have become a pipe since it was looked
    // at: the open would wait for a writer.
    unique_fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        close_source();
        return false;
    }
    src_ = std::move(fd);
    src_dev_ = st.st_dev;
    src_ino_ = st.st_ino;
    src_mode_ = st.st_mode;
    src_uid_ = st.st_uid;
    src_gid_ = st.st_gid;
    restart();
    return true;
}

void LOG_COPY::take(const char* data, size_t len) {
    tail_.append(data, len);
    if (tail_.size() > 2 * kKeep) tail_.erase(0, tail_.size() - kKeep);
    read_ += static_cast<off_t>(len);
}

void LOG_COPY::make_copy(const std::string& copy) {
    forget_copy();
    // Never through a link: the name is in the slot, but a link there could
    // point at any file of the user's.
    unique_fd out(
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out.valid()) return;
    struct stat st;
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // What has been read already is copied again from the source; bytes
    // are taken from memory only as far as they are there.
    char buf[kChunk];
    for (off_t at = 0; at < read_;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(kChunk, read_ - at));
        size_t got = 0;
        if (!read_all_at(src_.get(), buf, want, at, got) || got != want) return;
        if (!write_all(out.get(), buf, got)) return;
        at += static_cast<off_t>(got);
    }
    // As a copy of the file would be (best effort: only root gives a file
    // away).
    ignore_failure(fchown(out.get(), src_uid_, src_gid_));
    ignore_failure(fchmod(out.get(), src_mode_ & 07777));
    dst_ = std::move(out);
    dst_dev_ = st.st_dev;
    dst_ino_ = st.st_ino;
    copy_known_ = true;
}

bool LOG_COPY::gain(off_t size) {
    const off_t seam = std::min<off_t>(kSeamBytes, read_);
    off_t at = read_ - seam;
    char buf[kChunk];
    bool first = true;
    while (at < size || first) {
        const size_t want = static_cast<size_t>(std::min<off_t>(kChunk, size - at));
        size_t got = 0;
        if (!read_all_at(src_.get(), buf, want, at, got)) return true;  // the rest next time
        size_t skip = 0;
        if (first) {
            first = false;
            const size_t s = static_cast<size_t>(seam);
            if (got < s || std::memcmp(buf, tail_.data() + tail_.size() - s, s) != 0) return false;
            skip = s;
        }
        if (got > skip) {
            if (copy_known_ && !write_all(dst_.get(), buf + skip, got - skip)) forget_copy();
            take(buf + skip, got - skip);
        }
        at += static_cast<off_t>(got);
        if (got < want) break;  // shorter than it was a moment ago
    }
    return true;
}

void LOG_COPY::remember(const struct stat& st, const struct timespec& looked) {
    src_mtime_ = st.st_mtim;
    src_settled_ = st.st_mtim.tv_sec + kStampSlack < looked.tv_sec;
}

void LOG_COPY::refresh(const std::string& source, const std::string& copy) {
    if (copy_known_) {
        struct stat st;
        if (::lstat(copy.c_str(), &st) != 0 || st.st_dev != dst_dev_ || st.st_ino != dst_ino_ ||
            st.st_size != read_) {
            forget_copy();
        }
    }
    struct timespec looked = {0, 0};
    clock_gettime(CLOCK_REALTIME, &looked);
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        close_source();
        return;
    }
    if (!src_.valid() || st.st_dev != src_dev_ || st.st_ino != src_ino_) {
        if (!open_source(source, st)) return;
    } else if (st.st_size < read_) {
        restart();
    } else if (copy_known_ && st.st_size == read_ && same_time(st.st_mtim, src_mtime_) &&
               src_settled_) {
        return;
    }
    if (!copy_known_ && read_ == 0) make_copy(copy);
    if (!gain(st.st_size)) {
        // The bytes copied are no longer the file's: begun again in place.
        restart();
        make_copy(copy);
        gain(st.st_size);
    }
    if (!copy_known_) make_copy(copy);
    remember(st, looked);
}

bool LOG_COPY::text(unsigned int size, std::string& out) const {
    if (!copy_known_) return false;
    const size_t whole = static_cast<size_t>(read_);
    const size_t want = size == 0 ? whole : std::min<size_t>(size, whole);
    if (tail_.size() < want) return false;
    out.assign(tail_, tail_.size() - want, want);
    const size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return true;
}

LOG_VIEW LOG_COPY::view() const {
    LOG_VIEW v;
    if (!src_.valid()) return v;
    v.fd = src_.get();
    v.dev = static_cast<unsigned long long>(src_dev_);
    v.ino = static_cast<unsigned long long>(src_ino_);
    v.size = static_cast<long long>(read_);
    v.generation = generation_;
    v.tail = &tail_;
    return v;
}
