// The floppy channel: short text messages between the host and the guest
// through a raw image file that the VM sees as its floppy disk. Either side
// of the channel is built with FloppyIO; the harness uses the host side, a
// program in the guest the other.
//
// Image layout (28672 bytes, no file system on it):
//   [0, 14335)      area A, host -> guest: text padded with zero bytes
//   [14335, 28670)  area B, guest -> host: text padded with zero bytes
//   28670           control byte of area A
//   28671           control byte of area B
// A control byte is 1 while its area holds a message not yet taken and 0
// once the reader has taken it (or when nothing was ever written). Each side
// writes only its output area, its output control byte and, to acknowledge
// a message, its input control byte; the control bytes are the sides' only
// coordination.
//
// Depends on the C++ standard library, POSIX and lib/util.h alone, so that
// a guest program can build the guest side from this file.
#ifndef DRENNIK_HARNESS_FLOPPYIO_H
#define DRENNIK_HARNESS_FLOPPYIO_H

#include <exception>
#include <istream>
#include <memory>
#include <string>

#include "clock.h"

namespace FloppyIONS {

// Constructor flags; they may be combined.
constexpr int F_NORESET = 1;      // keep the image's content after opening it
constexpr int F_NOCREATE = 2;     // open an existing image without truncating it
constexpr int F_SYNC = 4;         // send and receive wait for the peer
constexpr int F_THROW = 8;        // failures are thrown (see FloppyIO::setError)
constexpr int F_GUEST_SIDE = 16;  // write area B and read area A

// What a channel built with F_THROW throws. what() is message, then
// ". Error code = ", then code in decimal. The text is made when the object
// is constructed or assigned from another one (changing code or message
// afterwards leaves it as it was) and stays valid as long as the object.
class FloppyIOException : public std::exception {
  public:
    FloppyIOException() : FloppyIOException(0, std::string()) {}
    FloppyIOException(int code, std::string message);

    const char* what() const noexcept override;

    int code;
    std::string message;

  private:
    std::string what_text_;
};

// Every throw first stores its code and message here and then throws a
// copy. Written without a lock: only one thread may use throwing channels.
extern FloppyIOException __FloppyIOExceptionSingleton;

// One side of the channel over one image file. Used from one thread; the
// other side is normally another process with its own FloppyIO on the same
// file.
//
// Failures go through setError: they are recorded in error_code and
// error_text and returned as negative codes, or thrown with F_THROW:
//   -1  the file stream failed while sending, receiving or waiting
//   -2  a wait for the peer timed out
//   -3  the image could not be opened or created (constructor)
//   -4  the channel is not ready (an earlier failure not yet cleared)
// Nothing is logged here; the owner checks ready() after construction.
class FloppyIO {
  public:
    // Opens `filename` read-write (close-on-exec). Without F_NOCREATE the
    // file is truncated, or created when missing. With F_NOCREATE an
    // existing file is kept as it is and a missing one is created; a newly
    // created image is zero-filled even when F_NORESET is given. Unless
    // F_NORESET applies, the whole image is then filled with zero bytes
    // (reset()). A failure to open leaves the channel failed with -3 (or
    // throws it with F_THROW). With F_THROW the stream, once open, also
    // raises std::ios_base::failure on its own bad and fail states.
    FloppyIO(const char* filename, int flags);
    // Closes the image file.
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Fills image_size bytes from offset 0 with zero bytes; a longer file
    // keeps its tail. When not ready, only records -4.
    void reset();

    // True when no failure is recorded and the stream has none of its
    // error states set.
    bool ready() const;

    // Writes at most output_size - 1 characters of `text` into the output
    // area (a longer text is cut; the last byte of the area stays 0), sets
    // the output control byte to 1 and, when synchronized, waits up to
    // `timeout` seconds for the peer to set it back to 0. Returns the number
    // of characters sent (less than text.size() when the text was cut), or
    // -4, -1 or -2.
    int send(std::string text);

    // When synchronized, waits up to `timeout` seconds for the input
    // control byte to become 1; then reads the input area, sets the control
    // byte to 0 and stores in *text (which must not be null) the bytes up
    // to the first zero byte, or the whole area when it holds none. Without
    // synchronized it takes whatever the area holds, also an old or empty
    // message. Returns the length stored, or -4, -1 or -2; *text is left
    // unchanged on failure.
    int receive(std::string* text);

    // As receive(&buffer) through one process-wide buffer, of which a copy
    // is returned: after a failure that is the last message received this
    // way (empty at first). Not for use from several threads.
    std::string receive();

    // Polls the byte at `offset` four times a second, pausing on `clock`,
    // until it equals `value`. Returns 0, -2 once more than `seconds` whole
    // seconds have passed (0 waits without a limit), or -1 when the stream
    // fails (also when the offset lies beyond the end of the file). The
    // limit is the peer's real time, on the host's monotonic clock.
    int waitForSync(int offset, char value, int seconds, Clock& clock = Clock::system());

    // Records a failure: error_code = code, and error_text = message, or
    // message + " (" + the earlier error_text + ")" when there was one.
    // Returns code, or throws FloppyIOException(code, message) when
    // use_exceptions is set.
    int setError(int code, std::string message);

    // Forgets the failures: error_code 0, error_text empty, stream states
    // cleared.
    void clear();

    int input_offset = 0;                   // area this side reads
    int input_size = 0;                     // 14335
    int output_offset = 0;                  // area this side writes
    int output_size = 0;                    // 14335
    int input_ctrl_offset = 0;              // control byte of the input area
    int output_ctrl_offset = 0;             // control byte of the output area
    bool synchronized = false;              // send and receive wait for the peer
    int timeout = 5;                        // seconds those waits last; 0 = no limit
    int error_code = 0;                     // 0, or the code of the last failure
    std::string error_text;                 // the failures so far, newest first
    bool use_exceptions = false;            // failures are thrown
    std::unique_ptr<std::iostream> stream;  // the image file; never null
    int image_size = 0;                     // 28672
};

}  // namespace FloppyIONS

#endif  // DRENNIK_HARNESS_FLOPPYIO_H
