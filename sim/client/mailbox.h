// The block of shared memory between this client and its task, as both
// sides lay it out: 8192 bytes, no header, eight one-way channels of 1024
// bytes back to back. A channel is a one-message mailbox: byte 0 is its
// flag (0 empty, anything else full), bytes 1.. the message text,
// NUL-terminated.
#ifndef DRENNIK_SIM_CLIENT_MAILBOX_H
#define DRENNIK_SIM_CLIENT_MAILBOX_H

#include <cstddef>

constexpr size_t kChannelBytes = 1024;
constexpr size_t kChannelCount = 8;
constexpr size_t kBlockBytes = kChannelBytes * kChannelCount;
// The longest text a channel carries: the area less its NUL, less one more
// byte that neither side ever fills.
constexpr size_t kMessageMax = kChannelBytes - 2;

class MAILBOX {
  public:
    // False, with the waiting message left alone, when the channel is full.
    // Else the text (cut to kMessageMax) and then the flag.
    bool send_msg(const char* msg);
    // False, with buf untouched, when empty. Else the text into buf (at
    // least kChannelBytes - 1 bytes), and then the flag cleared.
    bool get_msg(char* buf);
    bool has_msg() const;

  private:
    unsigned char bytes_[kChannelBytes];
};

// The channels in the order of their offsets; the two unnamed ones are
// not used by a task of this kind.
struct SHARED_CHANNELS {
    MAILBOX process_control_request;  // client -> task, offset 0
    MAILBOX unused_1;                 // 1024
    MAILBOX unused_2;                 // 2048
    MAILBOX display_info;             // task -> client, 3072
    MAILBOX heartbeat;                // client -> task, 4096
    MAILBOX app_status;               // task -> client, 5120
    MAILBOX trickle_up;               // task -> client, 6144
    MAILBOX trickle_down;             // client -> task, 7168
};

static_assert(sizeof(SHARED_CHANNELS) == kBlockBytes, "the block is 8192 bytes");

#endif  // DRENNIK_SIM_CLIENT_MAILBOX_H
