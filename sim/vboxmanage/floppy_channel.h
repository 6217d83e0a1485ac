// The floppy channel as the guest of a stand-in VM sees it: a raw image
// with one message area for each direction and a control byte for each.
//
//   offset 0      14335 bytes  host -> guest text, zero-padded
//   offset 14335  14335 bytes  guest -> host text, zero-padded
//   offset 28670  1 byte       1 while the host -> guest message is pending
//   offset 28671  1 byte       1 while the guest -> host message is pending
//
// A message is at most 14334 bytes, so its area always ends in a zero byte.
// Both sides are offered so that tests can play the host against the guest;
// the VM process only ever reads as the guest. The readers are strict:
// an image shorter than the layout, a control byte that is neither 0 nor 1,
// a pending flag that is not set or a message area with no terminating zero
// is an error, not an empty message.
#ifndef DRENNIK_SIM_FLOPPY_CHANNEL_H
#define DRENNIK_SIM_FLOPPY_CHANNEL_H

#include <cstddef>
#include <string>

namespace sim {
namespace floppy {

constexpr std::size_t IMAGE_SIZE = 28672;
constexpr std::size_t AREA_SIZE = 14335;
constexpr std::size_t MAX_MESSAGE = AREA_SIZE - 1;
constexpr std::size_t HOST_AREA = 0;           // written by the host
constexpr std::size_t GUEST_AREA = AREA_SIZE;  // written by the guest
constexpr std::size_t HOST_CTRL = 2 * AREA_SIZE;
constexpr std::size_t GUEST_CTRL = 2 * AREA_SIZE + 1;

enum class Side { Host, Guest };

// Takes the message the other side left for `reader`: its text up to the
// first zero byte, and the control byte cleared so the writer sees it
// taken. False with `error` when the image is missing, short or does not
// hold a pending, well-formed message; the image is then left as it was.
bool take_message(const std::string& image, Side reader, std::string& text,
                  std::string& error);

// Leaves `text` for the other side: the whole area of `writer` rewritten
// (zero-padded), then its control byte set to 1. False with `error` when
// the text is longer than MAX_MESSAGE or holds a zero byte, or the image is
// missing or short.
bool put_message(const std::string& image, Side writer, const std::string& text,
                 std::string& error);

}  // namespace floppy
}  // namespace sim

#endif  // DRENNIK_SIM_FLOPPY_CHANNEL_H
