#include "mailbox.h"

#include <cstring>

// The peer is another process reading without locks. The flag byte is the
// only place both sides touch at once: a releasing store of the flag makes
// the text written before it visible, and an acquiring load of the flag
// sees that text. (Atomic operations on the byte itself, rather than fences
// around plain accesses, are also what the thread sanitizer can follow.)

namespace {

unsigned char flag_load(const unsigned char* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

void flag_store(unsigned char* flag, unsigned char value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

}  // namespace

bool MAILBOX::send_msg(const char* msg) {
    if (flag_load(&bytes_[0]) != 0) return false;
    size_t n = std::strlen(msg);
    if (n > kMessageMax) n = kMessageMax;
    std::memcpy(&bytes_[1], msg, n);
    bytes_[1 + n] = '\0';
    flag_store(&bytes_[0], 1);
    return true;
}

bool MAILBOX::get_msg(char* buf) {
    if (flag_load(&bytes_[0]) == 0) return false;
    // The peer's text may lack its NUL; never read past the channel.
    const char* text = reinterpret_cast<const char*>(&bytes_[1]);
    size_t n = strnlen(text, kMessageMax);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    flag_store(&bytes_[0], 0);
    return true;
}

bool MAILBOX::has_msg() const {
    return flag_load(&bytes_[0]) != 0;
}
