/*
 * Passes single text messages between two sides through fixed regions of a raw image file. Each
 * call opens the image afresh and checks it, so nothing is kept in memory between calls and the
 * file holds the whole state of the channel. Putting a message writes the text and then raises a
 * flag byte; taking one checks flag and text and then lowers the flag. A writer and the opposite
 * reader pick the same pair of offsets, which is what joins the two calls.
 */
#include "floppy_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "simsup/unique_fd.h"

using namespace simsup;

namespace sim {
namespace floppy {
namespace {

// Reads errno, so it has to run before another library call can overwrite the value left by the
// failed one.
std::string sys_error(const std::string& what, const std::string& image) {
    return what + " the floppy image '" + image + "': " + std::strerror(errno);
}

// Opens the image for reading and writing and checks that the whole layout
// fits in it; a real drive would see a short image as a broken disk.
bool open_image(const std::string& image, unique_fd& fd, std::string& error) {
    fd.reset(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        error = sys_error("cannot open", image);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = sys_error("cannot stat", image);
        return false;
    }
    // The type is checked before the size, so a pipe is reported as a wrong kind of file and not
    // as a short image.
    if (!S_ISREG(st.st_mode)) {
        error = "the floppy image '" + image + "' is not a regular file";
        return false;
    }
    // Only a lower bound: a longer file is accepted, and its bytes past the layout are never
    // addressed here.
    if (static_cast<unsigned long long>(st.st_size) < IMAGE_SIZE) {
        error = "the floppy image '" + image + "' is " + std::to_string(st.st_size) +
                " bytes, shorter than the " + std::to_string(IMAGE_SIZE) + " of the channel";
        return false;
    }
    return true;
}

// Loops because pread may return fewer bytes than asked. An interrupted call is repeated, while
// end of file before `n` bytes counts as failure.
bool read_at(int fd, std::size_t offset, char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool write_at(int fd, std::size_t offset, const char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

bool take_message(const std::string& image, Side reader, std::string& text,
                  std::string& error) {
    // The reader looks at the area the other side writes: a guest reads the host's pair, a host
    // the guest's.
    const std::size_t area = reader == Side::Guest ? HOST_AREA : GUEST_AREA;
    const std::size_t ctrl = reader == Side::Guest ? HOST_CTRL : GUEST_CTRL;
    unique_fd fd;
    if (!open_image(image, fd, error)) return false;
    char flag = 0;
    std::vector<char> buf(AREA_SIZE);
    if (!read_at(fd.get(), ctrl, &flag, 1) || !read_at(fd.get(), area, buf.data(), AREA_SIZE)) {
        error = sys_error("cannot read", image);
        return false;
    }
    if (flag != 0 && flag != 1) {
        error = "the floppy image '" + image + "' has the control byte " +
                std::to_string(static_cast<unsigned char>(flag)) + " at offset " +
                std::to_string(ctrl);
        return false;
    }
    if (flag == 0) {
        error = "no message is pending on the floppy image '" + image + "'";
        return false;
    }
    // The search is bounded by the area, so text without a zero cannot run on into the bytes after
    // it.
    const void* end = std::memchr(buf.data(), '\0', AREA_SIZE);
    if (!end) {
        error = "the message on the floppy image '" + image + "' fills its area with no end";
        return false;
    }
    // Cleared only after flag and text have passed their checks, so a refused message keeps its
    // control byte. `text` is assigned last and stays untouched on every failure.
    const char zero = 0;
    if (!write_at(fd.get(), ctrl, &zero, 1) || ::fsync(fd.get()) != 0) {
        error = sys_error("cannot clear the control byte of", image);
        return false;
    }
    text.assign(buf.data(), static_cast<std::size_t>(static_cast<const char*>(end) - buf.data()));
    return true;
}

bool put_message(const std::string& image, Side writer, const std::string& text,
                 std::string& error) {
    const std::size_t area = writer == Side::Host ? HOST_AREA : GUEST_AREA;
    const std::size_t ctrl = writer == Side::Host ? HOST_CTRL : GUEST_CTRL;
    if (text.size() > MAX_MESSAGE) {
        error = "a floppy message is at most " + std::to_string(MAX_MESSAGE) + " bytes, not " +
                std::to_string(text.size());
        return false;
    }
    // The reader stops at the first zero, so "a\0b" would arrive as just "a".
    if (text.find('\0') != std::string::npos) {
        error = "a floppy message cannot hold a zero byte";
        return false;
    }
    unique_fd fd;
    if (!open_image(image, fd, error)) return false;
    // The full area is written, not just the text, so the tail of a longer earlier message cannot
    // survive behind a shorter one.
    std::vector<char> buf(AREA_SIZE, '\0');
    std::memcpy(buf.data(), text.data(), text.size());
    const char one = 1;
    // The text first, the flag after it: a reader that sees the flag sees
    // the whole message.
    if (!write_at(fd.get(), area, buf.data(), AREA_SIZE) || ::fsync(fd.get()) != 0 ||
        !write_at(fd.get(), ctrl, &one, 1) || ::fsync(fd.get()) != 0) {
        error = sys_error("cannot write", image);
        return false;
    }
    return true;
}

}  // namespace floppy
}  // namespace sim
