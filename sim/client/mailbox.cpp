#include "mailbox.h"

#include <atomic>
#include <cstring>

// The peer is another process reading without locks: the text must be in
// place before the flag says so, and read out before the flag is cleared.
// The flag goes through a volatile byte so that the compiler neither drops
// nor moves the access across the fences.

bool MAILBOX::send_msg(const char* msg) {
    volatile unsigned char* flag = &bytes_[0];
    if (*flag != 0) return false;
    size_t n = std::strlen(msg);
    if (n > kMessageMax) n = kMessageMax;
    std::memcpy(&bytes_[1], msg, n);
    bytes_[1 + n] = '\0';
    std::atomic_thread_fence(std::memory_order_release);
    *flag = 1;
    return true;
}

bool MAILBOX::get_msg(char* buf) {
    volatile unsigned char* flag = &bytes_[0];
    if (*flag == 0) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    // The peer's text may lack its NUL; never read past the channel.
    const char* text = reinterpret_cast<const char*>(&bytes_[1]);
    size_t n = strnlen(text, kMessageMax);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    std::atomic_thread_fence(std::memory_order_release);
    *flag = 0;
    return true;
}

bool MAILBOX::has_msg() const {
    const volatile unsigned char* flag = &bytes_[0];
    return *flag != 0;
}
