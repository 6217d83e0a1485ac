/*
 * Checks the message channel against real image files in temporary directories. Some tests send a
 * message with the writer and take it with the reader; another builds the bytes by hand, so that a
 * mistake shared by writer and reader would still show. The remaining ones feed damaged images or
 * unfit texts and compare the file afterwards to show that a refusal changed nothing.
 */
#include "floppy_channel.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace sim {
namespace floppy {
namespace {

// Zeros throughout, so both control bytes say that nothing is pending and both areas read as empty
// text.
std::string blank_image() { return std::string(IMAGE_SIZE, '\0'); }

TEST(FloppyChannelTest, EachSideReadsWhatTheOtherWrote) {
    // Lengths at the edges: 0 is a pending message with empty text, which differs from no message,
    // and MAX_MESSAGE leaves exactly one padding byte in the area.
    struct Case {
        Side writer;
        std::size_t length;
    } cases[] = {
        {Side::Host, 0},           {Side::Guest, 0},
        {Side::Host, 1},           {Side::Guest, 1},
        {Side::Host, MAX_MESSAGE}, {Side::Guest, MAX_MESSAGE},
    };
    for (const auto& c : cases) {
        const Side reader = c.writer == Side::Host ? Side::Guest : Side::Host;
        const std::size_t area = c.writer == Side::Host ? HOST_AREA : GUEST_AREA;
        const std::size_t ctrl = c.writer == Side::Host ? HOST_CTRL : GUEST_CTRL;
        const std::size_t other_area = c.writer == Side::Host ? GUEST_AREA : HOST_AREA;
        const std::size_t other_ctrl = c.writer == Side::Host ? GUEST_CTRL : HOST_CTRL;
        SCOPED_TRACE(std::string(c.writer == Side::Host ? "host" : "guest") + " writes " +
                     std::to_string(c.length));
        testutil::TempDir dir;
        const std::string img = dir.file("fd.img");
        // The other direction holds a message of its own, which must survive.
        std::string start = blank_image();
        // Both directions are compared after the write, and the other flag once more after the
        // take, so an offset mixed up between the sides shows as damage here.
        start.replace(other_area, 5, "other");
        start[other_ctrl] = 1;
        // Stale bytes past the new text must be cleared by the write.
        start.replace(area, AREA_SIZE, std::string(AREA_SIZE, 'x'));
        testutil::write_file(img, start);

        std::string text;
        // A running alphabet instead of one repeated letter, so text that is shifted or has a
        // piece missing compares unequal.
        for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        std::string error;
        ASSERT_TRUE(put_message(img, c.writer, text, error)) << error;

        std::string raw = testutil::read_file(img);
        // Checked first because the substr and index calls below rely on the full length.
        ASSERT_EQ(raw.size(), IMAGE_SIZE);
        EXPECT_EQ(raw.substr(area, c.length), text);
        EXPECT_EQ(raw.substr(area + c.length, AREA_SIZE - c.length),
                  std::string(AREA_SIZE - c.length, '\0'));
        EXPECT_EQ(raw[ctrl], 1);
        EXPECT_EQ(raw.substr(other_area, 5), "other");
        EXPECT_EQ(raw[other_ctrl], 1);

        // Preset so that the zero-length cases prove the reader replaces old content with an empty
        // string.
        std::string got = "junk";
        ASSERT_TRUE(take_message(img, reader, got, error)) << error;
        EXPECT_EQ(got, text);
        raw = testutil::read_file(img);
        EXPECT_EQ(raw[ctrl], 0) << "the message was not marked taken";
        EXPECT_EQ(raw[other_ctrl], 1) << "the other direction was touched";

        // Taken once, it is not there a second time.
        EXPECT_FALSE(take_message(img, reader, got, error));
        // The reason is checked too, since a failure to open the file would also return false.
        EXPECT_NE(error.find("no message is pending"), std::string::npos) << error;
    }
}

TEST(FloppyChannelTest, TheGuestReadsTheHostAreaAtItsFixedOffsets) {
    // Built byte by byte, without the writer: the layout itself is checked.
    testutil::TempDir dir;
    const std::string img = dir.file("fd.img");
    std::string raw = blank_image();
    raw.replace(0, 5, "hello");
    // Plain numbers are used on purpose instead of the header's constants: 28670 is twice 14335
    // and 28671 the byte after it. Changing a constant then fails here, although the round trip
    // above would still pass.
    raw[28670] = 1;
    raw.replace(14335, 6, "answer");
    raw[28671] = 1;
    testutil::write_file(img, raw);
    std::string text, error;
    ASSERT_TRUE(take_message(img, Side::Guest, text, error)) << error;
    EXPECT_EQ(text, "hello");
    // The host takes its message after the guest has taken one from the same image, so the first
    // take must have left the second pair alone.
    ASSERT_TRUE(take_message(img, Side::Host, text, error)) << error;
    EXPECT_EQ(text, "answer");
    raw = testutil::read_file(img);
    EXPECT_EQ(raw[28670], 0);
    EXPECT_EQ(raw[28671], 0);
}

TEST(FloppyChannelTest, AnImageLargerThanTheChannelKeepsItsTail) {
    testutil::TempDir dir;
    const std::string img = dir.file("fd.img");
    std::string raw = blank_image() + std::string(1000, 't');
    testutil::write_file(img, raw);
    std::string text, error;
    ASSERT_TRUE(put_message(img, Side::Host, "msg", error)) << error;
    ASSERT_TRUE(take_message(img, Side::Guest, text, error)) << error;
    EXPECT_EQ(text, "msg");
    raw = testutil::read_file(img);
    // Guards against a writer that truncates or recreates the file instead of writing in place.
    ASSERT_EQ(raw.size(), IMAGE_SIZE + 1000);
    EXPECT_EQ(raw.substr(IMAGE_SIZE), std::string(1000, 't'));
}

TEST(FloppyChannelTest, BadImagesAreRefusedAndLeftAsTheyWere) {
    // `exists` tells whether `image` is written to disk first; `error` is a fragment that the
    // message must contain.
    struct Case {
        const char* name;
        bool exists;
        std::string image;
        const char* error;
    };
    // All 14335 bytes are 'z' and the flag is set, so only the missing zero can be the cause of
    // the refusal.
    std::string unterminated = blank_image();
    unterminated.replace(HOST_AREA, AREA_SIZE, std::string(AREA_SIZE, 'z'));
    unterminated[HOST_CTRL] = 1;
    // The text "hi" is well formed here; the value 2 in the control byte is the one defect.
    std::string bad_flag = blank_image();
    bad_flag.replace(HOST_AREA, 2, "hi");
    bad_flag[HOST_CTRL] = 2;
    // Leftover text with a clear flag: the flag decides whether there is a message, not the
    // content of the area.
    std::string not_pending = blank_image();
    not_pending.replace(HOST_AREA, 3, "old");
    // Only the last byte, offset 28671, is cut off. The host's text and its flag at 28670 are
    // still there, yet the image is refused because the whole layout must fit.
    std::string short_image = blank_image();
    short_image.resize(IMAGE_SIZE - 1);
    short_image[HOST_CTRL] = 1;
    const Case cases[] = {
        {"missing", false, "", "cannot open"},
        {"empty", true, "", "shorter than"},
        {"one byte short", true, short_image, "shorter than"},
        {"not pending", true, not_pending, "no message is pending"},
        {"control byte 2", true, bad_flag, "control byte 2"},
        {"unterminated", true, unterminated, "with no end"},
        {"a pipe", false, "", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string img = dir.file("fd.img");
        // The pipe is made here and has `exists` false, so the test neither writes content into it
        // nor reads it back.
        if (std::string(c.name) == "a pipe") {
            ASSERT_EQ(::mkfifo(img.c_str(), 0600), 0);
        }
        if (c.exists) testutil::write_file(img, c.image);
        // A sentinel: the output string must not change when a take fails.
        std::string text = "before", error;
        EXPECT_FALSE(take_message(img, Side::Guest, text, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(text, "before");
        if (c.exists) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print two images of about 28
            // KB.
            EXPECT_TRUE(testutil::read_file(img) == c.image) << "the image was changed";
        }
    }
}

TEST(FloppyChannelTest, TheWriterRefusesWhatTheLayoutCannotHold) {
    testutil::TempDir dir;
    const std::string img = dir.file("fd.img");
    testutil::write_file(img, blank_image());
    std::string error;
    // One byte over the limit, 14335 in all, would fill the area and leave no room for the
    // terminating zero.
    EXPECT_FALSE(put_message(img, Side::Host, std::string(MAX_MESSAGE + 1, 'a'), error));
    EXPECT_NE(error.find("at most 14334"), std::string::npos) << error;
    // The explicit length 3 keeps the embedded zero; built from the bare literal, the string would
    // end after "a" and be accepted.
    EXPECT_FALSE(put_message(img, Side::Host, std::string("a\0b", 3), error));
    EXPECT_TRUE(testutil::read_file(img) == blank_image()) << "the image was changed";

    const std::string short_img = dir.file("short.img");
    testutil::write_file(short_img, std::string(100, '\0'));
    EXPECT_FALSE(put_message(short_img, Side::Guest, "x", error));
    EXPECT_NE(error.find("shorter than"), std::string::npos) << error;
    EXPECT_EQ(testutil::read_file(short_img), std::string(100, '\0'));
}

}  // namespace
}  // namespace floppy
}  // namespace sim
