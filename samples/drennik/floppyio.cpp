#include "floppyio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <streambuf>
#include <utility>

#include "filesys.h"
#include "unique_fd.h"

namespace FloppyIONS {

FloppyIOException __FloppyIOExceptionSingleton;

namespace {

const int kImageSize = 28672;
const int kAreaSize = 14335;
const int kAreaA = 0;
const int kAreaB = kAreaSize;
const int kCtrlA = 2 * kAreaSize;
const int kCtrlB = 2 * kAreaSize + 1;

const char kNotReady[] = "Stream is not ready!";
const char kSendFailed[] = "I/O Stream reported no-good state while sending!";
const char kReceiveFailed[] = "I/O Stream reported no-good state while receiving!";
const char kSyncFailed[] = "I/O Stream reported no-good state while waiting for sync!";
const char kTimedOut[] = "Timed-out while waiting for sync!";
const char kCreateFailed[] = "Error while creating floppy I/O file!";
const char kNoCreateFailed[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";

// An unbuffered stream buffer over one descriptor with its own position.
// The peer reads and writes the same file from another process, so nothing
// may wait in a user-space buffer: every write reaches the kernel at once,
// where the peer's next read sees it, and every read fetches the file's
// current bytes. A standard file stream offers neither this nor a
// close-on-exec descriptor, which keeps the image out of the children the
// harness starts.
class image_buf : public std::streambuf {
  public:
    // Opens `path` read-write; with `create` the file is also truncated, or
    // created when missing. False on failure.
    bool open(const char* path, bool create) {
        // Never through a link: the image holds the init data, and a link
        // planted in the slot would have it written over some other file.
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_TRUNC : 0);
        int fd;
        do {
            fd = ::open(path, flags, 0666);
        } while (fd < 0 && errno == EINTR);
        fd_.reset(fd);
        pos_ = 0;
        return fd_.valid();
    }

  protected:
    int_type underflow() override {
        char c;
        return read_at(pos_, &c, 1) == 1 ? traits_type::to_int_type(c) : traits_type::eof();
    }

    int_type uflow() override {
        int_type c = underflow();
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++pos_;
        return c;
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::streamsize got = read_at(pos_, s, n);
        pos_ += got;
        return got;
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            ssize_t w = ::pwrite(fd_.get(), s + done, n - done, pos_ + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += w;
        }
        pos_ += done;
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const pos_type failed(off_type(-1));
        if (!fd_.valid()) return failed;
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            base = pos_;
        } else if (dir == std::ios_base::end) {
            struct stat st;
            if (fstat(fd_.get(), &st) != 0) return failed;
            base = st.st_size;
        }
        if (base + off < 0) return failed;
        pos_ = base + off;
        return pos_type(pos_);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

    // Nothing is buffered; a written byte is already visible to the peer.
    int sync() override { return fd_.valid() ? 0 : -1; }

  private:
    // Reads up to n bytes at `at`; fewer at the end of the file or on an
    // error, which the stream then reports as its fail state.
    std::streamsize read_at(off_t at, char* s, std::streamsize n) {
        size_t got = 0;
        if (n > 0) read_all_at(fd_.get(), s, static_cast<size_t>(n), at, got);
        return static_cast<std::streamsize>(got);
    }

    unique_fd fd_;
    off_t pos_ = 0;
};

// The stream over image_buf, owning it the way a file stream owns its
// buffer.
class image_stream : public std::iostream {
  public:
    image_stream() : std::iostream(nullptr) { rdbuf(&buf_); }

    // On failure sets failbit, as a file stream's open does.
    bool open(const char* path, bool create) {
        if (buf_.open(path, create)) return true;
        setstate(std::ios_base::failbit);
        return false;
    }

  private:
    image_buf buf_;
};

// The process-wide buffer of the receive() form without arguments.
std::string ansBuffer;

}  // namespace

FloppyIOException::FloppyIOException(int number, std::string text)
    : code(number), message(std::move(text)) {
    what_text_ = message + ". Error code = " + std::to_string(code);
}

const char* FloppyIOException::what() const noexcept {
    return what_text_.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags) {
    auto owned = std::make_unique<image_stream>();
    image_stream& file = *owned;
    stream = std::move(owned);
    use_exceptions = (flags & F_THROW) != 0;

    // The layout is set before opening, so that a channel whose file could
    // not be opened still has defined fields.
    image_size = kImageSize;
    input_size = kAreaSize;
    output_size = kAreaSize;
    const bool guest = (flags & F_GUEST_SIDE) != 0;
    input_offset = guest ? kAreaA : kAreaB;
    output_offset = guest ? kAreaB : kAreaA;
    input_ctrl_offset = guest ? kCtrlA : kCtrlB;
    output_ctrl_offset = guest ? kCtrlB : kCtrlA;
    synchronized = (flags & F_SYNC) != 0;
    timeout = 5;

    if (!(flags & F_NOCREATE)) {
        if (!file.open(filename, true)) {
            setError(-3, kCreateFailed);
            return;
        }
    } else if (!file.open(filename, false)) {
        file.clear();
        if (!file.open(filename, true)) {
            setError(-3, kNoCreateFailed);
            return;
        }
        flags &= ~F_NORESET;  // a new image always starts zero-filled
    }

    // Only now: armed before the opens, the stream would throw its own
    // exception from a failed open, and F_NOCREATE could never fall back to
    // creating the file.
    if (use_exceptions) stream->exceptions(std::ios_base::badbit | std::ios_base::failbit);

    if (!(flags & F_NORESET)) reset();
}

FloppyIO::~FloppyIO() = default;

void FloppyIO::reset() {
    if (!ready()) {
        setError(-4, kNotReady);
        return;
    }
    const std::string zeros(image_size, '\0');
    stream->seekp(0);
    stream->write(zeros.data(), image_size);
    stream->flush();
}

bool FloppyIO::ready() const {
    return error_code == 0 && stream && stream->good();
}

int FloppyIO::send(std::string text) {
    if (!ready()) return setError(-4, kNotReady);

    std::string area(output_size, '\0');
    const size_t n = std::min(text.size(), static_cast<size_t>(output_size - 1));
    text.copy(&area[0], n);

    stream->seekp(output_offset);
    stream->write(area.data(), output_size);
    if (!stream->good()) return setError(-1, kSendFailed);

    // The control byte goes last: the peer may take the area the moment it
    // sees the 1.
    stream->seekp(output_ctrl_offset);
    stream->put(1);
    stream->flush();
    // Without this check a message the peer can never see would count as
    // sent.
    if (!stream->good()) return setError(-1, kSendFailed);

    if (synchronized) {
        int rc = waitForSync(output_ctrl_offset, 0, timeout);
        if (rc < 0) return rc;
    }
    return static_cast<int>(n);
}

int FloppyIO::receive(std::string* text) {
    if (!ready()) return setError(-4, kNotReady);
    if (synchronized) {
        int rc = waitForSync(input_ctrl_offset, 1, timeout);
        if (rc < 0) return rc;
    }
    if (!stream->good()) return setError(-1, kReceiveFailed);

    std::string area(input_size, '\0');
    stream->seekg(input_offset);
    stream->read(&area[0], input_size);
    // A short read (an image cut short) must not pass for a message.
    if (!stream->good()) return setError(-1, kReceiveFailed);

    stream->seekp(input_ctrl_offset);
    stream->put(0);
    stream->flush();
    if (!stream->good()) return setError(-1, kReceiveFailed);

    // A peer that filled the whole area without a zero byte still gets its
    // text cut at the area's end, never at the control bytes behind it.
    size_t len = area.find('\0');
    if (len == std::string::npos) len = area.size();
    text->assign(area, 0, len);
    return static_cast<int>(len);
}

std::string FloppyIO::receive() {
    receive(&ansBuffer);
    return ansBuffer;
}

int FloppyIO::waitForSync(int offset, char value, int seconds, Clock& clock) {
    // Whole seconds, as the limit is given; a monotonic clock keeps a
    // change of the system time from cutting the wait short or making it
    // endless.
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const auto deadline = now() + seconds;
    for (;;) {
        if (seconds != 0 && now() > deadline) return setError(-2, kTimedOut);
        if (!stream->good()) return setError(-1, kSyncFailed);
        char c = 0;
        stream->seekg(offset);
        stream->read(&c, 1);
        if (!stream->good()) return setError(-1, kSyncFailed);
        if (c == value) return 0;
        clock.sleep(0.25);
    }
}

int FloppyIO::setError(int code, std::string message) {
    error_code = code;
    if (error_text.empty()) {
        error_text = message;
    } else {
        error_text = message + " (" + error_text + ")";
    }
    if (use_exceptions) {
        __FloppyIOExceptionSingleton = FloppyIOException(code, std::move(message));
        throw __FloppyIOExceptionSingleton;
    }
    return code;
}

void FloppyIO::clear() {
    error_code = 0;
    error_text.clear();
    stream->clear();
}

}  // namespace FloppyIONS
