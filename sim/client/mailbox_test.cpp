/*
 * Checks MAILBOX and SHARED_CHANNELS against a block written and read as raw bytes, so that a
 * change of layout fails here even if sending and receiving still agree with each other. IMAGE
 * plays the other process: its put and text_at use hand-written offsets, while channels() views
 * the same bytes through the client's types.
 */
#include "mailbox.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A block as the peer sees it: plain bytes, laid out by hand.
struct IMAGE {
    alignas(8) unsigned char bytes[8192] = {};
    SHARED_CHANNELS* channels() { return reinterpret_cast<SHARED_CHANNELS*>(bytes); }
    // Sets the flag before the text, the reverse of send_msg; with a single thread nobody can look
    // in between.
    void put(size_t offset, const char* text) {
        bytes[offset] = 1;
        std::memcpy(&bytes[offset + 1], text, std::strlen(text) + 1);
    }
    std::string text_at(size_t offset) const {
        return reinterpret_cast<const char*>(&bytes[offset + 1]);
    }
};

TEST(Mailbox, ChannelsSitAtTheirOffsets) {
    const struct {
        MAILBOX SHARED_CHANNELS::*channel;
        size_t offset;
    } cases[] = {
        {&SHARED_CHANNELS::process_control_request, 0}, {&SHARED_CHANNELS::display_info, 3072},
        {&SHARED_CHANNELS::heartbeat, 4096},            {&SHARED_CHANNELS::app_status, 5120},
        {&SHARED_CHANNELS::trickle_up, 6144},           {&SHARED_CHANNELS::trickle_down, 7168},
    };
    for (const auto& c : cases) {
        IMAGE image;
        MAILBOX& box = image.channels()->*c.channel;
        ASSERT_TRUE(box.send_msg("<quit/>")) << c.offset;
        EXPECT_EQ(image.bytes[c.offset], 1) << c.offset;
        EXPECT_EQ(image.text_at(c.offset), "<quit/>") << c.offset;
        // Nothing else in the block is touched.
        size_t set = 0;
        // Counts the non-zero bytes of the whole block: the flag and the 7 characters of the quit
        // text make 8. The closing NUL adds nothing to the count.
        for (unsigned char b : image.bytes) set += b != 0;
        EXPECT_EQ(set, 1 + std::strlen("<quit/>")) << c.offset;

        IMAGE peer;
        peer.put(c.offset, "<heartbeat/>");
        MAILBOX& in = peer.channels()->*c.channel;
        EXPECT_TRUE(in.has_msg());
        char buf[kChannelBytes];
        ASSERT_TRUE(in.get_msg(buf)) << c.offset;
        EXPECT_STREQ(buf, "<heartbeat/>");
        EXPECT_EQ(peer.bytes[c.offset], 0) << c.offset;
    }
}

TEST(Mailbox, FullAndEmptyChannels) {
    IMAGE image;
    image.put(4096, "first");
    image.bytes[4096] = 7;  // any value other than 0 means full
    MAILBOX& box = image.channels()->heartbeat;
    EXPECT_FALSE(box.send_msg("second"));
    EXPECT_EQ(image.bytes[4096], 7);
    EXPECT_EQ(image.text_at(4096), "first");

    MAILBOX& empty = image.channels()->app_status;
    char buf[kChannelBytes];
    std::strcpy(buf, "untouched");
    EXPECT_FALSE(empty.has_msg());
    EXPECT_FALSE(empty.get_msg(buf));
    EXPECT_STREQ(buf, "untouched");
}

TEST(Mailbox, TextsAreCutToTheirArea) {
    IMAGE image;
    const std::string long_text(2000, 'x');
    ASSERT_TRUE(image.channels()->trickle_down.send_msg(long_text.c_str()));
    EXPECT_EQ(image.text_at(7168), std::string(1022, 'x'));
    // 7168 + 1 + 1022 is 8191, the last byte of the block, so a longer cut would put the NUL past
    // the block's end.
    EXPECT_EQ(image.bytes[7168 + 1 + 1022], 0);

    // A peer that fills the whole area without a NUL is read up to the
    // channel's end, never into the next one.
    std::memset(&image.bytes[5120 + 1], 'y', 1023);
    // The 1023 bytes end at 6143, right before trickle_up's flag. Only 1022 of them come back, as
    // get_msg stops at kMessageMax.
    image.bytes[5120] = 1;
    image.put(6144, "next");
    char buf[kChannelBytes];
    ASSERT_TRUE(image.channels()->app_status.get_msg(buf));
    EXPECT_EQ(std::string(buf), std::string(1022, 'y'));
}

}  // namespace
