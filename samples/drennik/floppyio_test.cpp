/*
 * Exercises both sides of the floppy channel against real image files, comparing the raw bytes on
 * disk with offsets and contents that are written out here. A test typically builds a FloppyIO
 * with chosen flags, drives it or plays the peer by poking bytes into the file, then reads the
 * image back by path. Work that needs a second process, the guest of the handshake or a
 * process-wide file size limit, runs in the two child modes, which report through their exit
 * codes. Many tests are tables of cases in which every row gets its own temporary directory, so no
 * image carries over.
 */
#include "floppyio.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

using FloppyIONS::F_GUEST_SIDE;
using FloppyIONS::F_NOCREATE;
using FloppyIONS::F_NORESET;
using FloppyIONS::F_SYNC;
using FloppyIONS::F_THROW;
using FloppyIONS::FloppyIO;
using FloppyIONS::FloppyIOException;

namespace {

// The layout, written out independently of the class under test.
const size_t kImage = 28672;
// The two areas take 2 * 14335 = 28670 bytes, which leaves exactly two bytes of the 28672 for the
// control bytes.
const size_t kArea = 14335;
const size_t kAreaA = 0;
const size_t kAreaB = 14335;
const size_t kCtrlA = 28670;
const size_t kCtrlB = 28671;

const std::string kZeroImage(kImage, '\0');

// The channel's own message constants have internal linkage, so the expected texts are repeated
// here and must change together with them.
const char kNotReady[] = "Stream is not ready!";
const char kTimedOut[] = "Timed-out while waiting for sync!";
const char kCreateFailed[] = "Error while creating floppy I/O file!";
const char kNoCreateFailed[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";

// The first offset where a and b differ, or npos when they are equal; keeps
// a failure message short where whole images are compared.
size_t first_difference(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    // With one string a prefix of the other, the shorter length is the first difference: "abc"
    // against "abcd" gives 3.
    return a.size() == b.size() ? std::string::npos : n;
}

// Both arguments are copied first, so a file read passed as an argument happens only once. The
// sizes are compared separately because a length mismatch alone would show just an offset.
#define EXPECT_IMAGE(actual, expected)                                          \
    do {                                                                        \
        const std::string a_ = (actual), e_ = (expected);                       \
        EXPECT_EQ(a_.size(), e_.size());                                        \
        EXPECT_EQ(first_difference(a_, e_), std::string::npos) << "differs at"; \
    } while (0)

// Writes bytes into an existing file at `offset`, as a peer would.
void poke(const std::string& path, size_t offset, const std::string& bytes) {
    // Opening for both input and output keeps the rest of the file and fails when it is missing;
    // output alone would truncate the image.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A fatal assertion returns from poke only; the calling test continues with its next
    // statement.
    ASSERT_TRUE(f.good()) << path;
}

// Reads through the path rather than the channel, so it shows what has reached the file. An offset
// past the end gives '?', which matches neither control value 0 nor 1.
char byte_at(const std::string& path, size_t offset) {
    std::string image = testutil::read_file(path);
    return offset < image.size() ? image[offset] : '?';
}

// A repeating pattern, so that a cut at the wrong place shows.
std::string pattern(size_t n) {
    std::string s(n, ' ');
    // The letter follows from the position: index 14333, the last one a send can carry, is 14333 %
    // 26 = 7, an 'h', and the first one cut off would be an 'i'.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The guest of the two-process test: waits for the host's message, answers
// it and waits until the host has taken the answer.
testutil::ChildMode floppy_guest("floppy_guest", [](const std::vector<std::string>& args) {
    // The host may have written its message before this process opens the image. Truncating or
    // resetting here would wipe the text and its control byte, and both sides would then wait
    // until they time out.
    FloppyIO guest(args.at(0).c_str(), F_NOCREATE | F_NORESET | F_GUEST_SIDE | F_SYNC);
    // The constructor sets 5 seconds, so a longer limit has to be assigned afterwards. It covers a
    // slow start or a busy machine.
    guest.timeout = 60;
    std::string got;
    // The exit codes separate the steps: 1 for a failed receive, 2 for a failed send, 3 for a
    // channel left in a failed state.
    if (guest.receive(&got) < 0) return 1;
    if (guest.send("pong " + got) < 0) return 2;
    return guest.ready() ? 0 : 3;
});

// Runs one operation with writes past 20000 bytes refused (EFBIG), so that
// the area write of a send succeeds and its control byte fails; likewise
// the acknowledgement of a receive. Exits 0 when the failure is reported.
testutil::ChildMode floppy_fsize_limited(
    "floppy_fsize_limited", [](const std::vector<std::string>& args) {
        // The default action of SIGXFSZ ends the process. Ignored, it lets pwrite return an error,
        // which the stream buffer turns into a short write and the stream into a fail state.
        signal(SIGXFSZ, SIG_IGN);
        // The limit lies between the end of area A at 14335 and its control byte at 28670. Area B
        // crosses it, so both operations must work on area A: send as the host, receive as the
        // guest.
        struct rlimit lim = {20000, 20000};
        // Codes 10 and 11 mark a setup that failed, apart from 1 for an operation that reported
        // the wrong result.
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        const bool send = args.at(1) == "send";
        // A reset would write 28672 bytes and hit the limit before the operation under test, and
        // it would also erase the message the parent prepared.
        FloppyIO io(args.at(0).c_str(), F_NOCREATE | F_NORESET | (send ? 0 : F_GUEST_SIDE));
        if (!io.ready()) return 11;
        std::string got = "untouched";
        int rc = send ? io.send("abc") : io.receive(&got);
        fprintf(stderr, "rc %d: %s\n", rc, io.error_text.c_str());
        const char* expected = send ? "I/O Stream reported no-good state while sending!"
                                    : "I/O Stream reported no-good state while receiving!";
        // The receive has already read the area when its acknowledgement fails, so an unchanged
        // string shows that the text is handed over only after the control byte is written.
        return rc == -1 && io.error_text == expected && got == "untouched" ? 0 : 1;
    });

// The two rows mirror each other: what one side reads, the other writes. Literal numbers catch a
// change that moves both sides alike and would still let them talk to each other.
TEST(FloppyIOCreate, NewImageIsZeroFilledWithTheSidesLayout) {
    struct Case {
        int flags;
        int input_offset, output_offset, input_ctrl, output_ctrl;
    } cases[] = {
        {0, 14335, 0, 28671, 28670},
        {F_GUEST_SIDE, 0, 14335, 28670, 28671},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        testutil::TempDir dir;
        const std::string path = dir.file("floppy.img");
        FloppyIO io(path.c_str(), c.flags);
        EXPECT_TRUE(io.ready());
        EXPECT_EQ(io.error_code, 0);
        EXPECT_EQ(io.error_text, "");
        EXPECT_IMAGE(testutil::read_file(path), kZeroImage);
        EXPECT_EQ(io.input_offset, c.input_offset);
        EXPECT_EQ(io.output_offset, c.output_offset);
        EXPECT_EQ(io.input_ctrl_offset, c.input_ctrl);
        EXPECT_EQ(io.output_ctrl_offset, c.output_ctrl);
        EXPECT_EQ(io.input_size, 14335);
        EXPECT_EQ(io.output_size, 14335);
        EXPECT_EQ(io.image_size, 28672);
        EXPECT_FALSE(io.synchronized);
        EXPECT_EQ(io.timeout, 5);
        EXPECT_FALSE(io.use_exceptions);
    }
}

// Compares the whole image, not just the area, so a stray byte at either edge shows. An empty text
// is still a message: its area is zeroed and its control byte set.
TEST(FloppyIOLayout, SendWritesOnlyItsAreaAndControlByte) {
    struct Case {
        const char* name;
        int side;
        std::string text;
        // The expected return value, the smaller of the text length and 14334, because the last
        // byte of the area stays zero.
        int sent;
        size_t area, ctrl;
    } cases[] = {
        {"host short", 0, "abc", 3, kAreaA, kCtrlA},
        {"guest short", F_GUEST_SIDE, "xyz", 3, kAreaB, kCtrlB},
        {"empty", 0, "", 0, kAreaA, kCtrlA},
        {"exactly the limit", 0, pattern(14334), 14334, kAreaA, kCtrlA},
        {"one too long, guest", F_GUEST_SIDE, pattern(14335), 14334, kAreaB, kCtrlB},
        {"far too long", 0, pattern(20000), 14334, kAreaA, kCtrlA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string path = dir.file("floppy.img");
        // A filler that no send writes shows any byte written outside the
        // area and its control byte.
        const std::string before(kImage, '\xAA');
        testutil::write_file(path, before);

        FloppyIO io(path.c_str(), c.side | F_NOCREATE | F_NORESET);
        ASSERT_TRUE(io.ready());
        EXPECT_EQ(io.send(c.text), c.sent);
        EXPECT_TRUE(io.ready());

        std::string expected = before;
        // The cut happens before the padding: 14335 characters become 14334, and the resize adds
        // one zero byte. For "abc" it adds 14332.
        std::string area = c.text.substr(0, c.sent);
        area.resize(kArea, '\0');
        expected.replace(c.area, kArea, area);
        expected[c.ctrl] = 1;
        EXPECT_IMAGE(testutil::read_file(path), expected);
    }
}

// Both ends run on one thread, so neither uses F_SYNC: a synchronized send would wait for a
// receive that can start only after it returns. The host creates and zero-fills the image, and the
// guest attaches without disturbing it.
TEST(FloppyIOChannel, BothSidesOverOneImage) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    FloppyIO host(path.c_str(), 0);
    FloppyIO guest(path.c_str(), F_GUEST_SIDE | F_NOCREATE | F_NORESET);
    ASSERT_TRUE(host.ready());
    ASSERT_TRUE(guest.ready());

    EXPECT_EQ(host.send("hello"), 5);
    EXPECT_EQ(byte_at(path, kCtrlA), 1);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 5);
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(byte_at(path, kCtrlA), 0);

    EXPECT_EQ(guest.send("world!"), 6);
    EXPECT_EQ(byte_at(path, kCtrlB), 1);
    EXPECT_EQ(byte_at(path, kAreaA), 'h');  // the guest leaves area A alone
    // The string form also acknowledges the message, so the control byte drops to 0 just as with
    // the other overload.
    EXPECT_EQ(host.receive(), "world!");
    EXPECT_EQ(byte_at(path, kCtrlB), 0);

    // Without waiting, receive takes what the area holds, also a message
    // taken before.
    EXPECT_EQ(host.receive(&got), 6);
    EXPECT_EQ(got, "world!");
    EXPECT_TRUE(host.ready());
    EXPECT_TRUE(guest.ready());
}

TEST(FloppyIOChannel, AreaWithoutZeroByteEndsAtTheAreaEnd) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    FloppyIO host(path.c_str(), 0);
    // A peer that ignores the layout fills all of area B; the control bytes
    // behind it must not join the text.
    poke(path, kAreaB, std::string(kArea, 'x'));
    // Sets both control bytes at once, at 28670 and 28671. As they are not zero, a text that ran
    // past the area would be 14337 characters long instead of 14335.
    poke(path, kCtrlA, "\x01\x01");
    std::string got;
    EXPECT_EQ(host.receive(&got), 14335);
    EXPECT_EQ(got, std::string(kArea, 'x'));
    EXPECT_EQ(byte_at(path, kCtrlB), 0);
    EXPECT_EQ(byte_at(path, kCtrlA), 1);  // the host's own output flag is untouched
}

// The guest's side of the image is all the harness ever reads, however
// large the file has grown.
TEST(FloppyIOChannel, GrownImageStillGivesAtMostTheArea) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    FloppyIO host(path.c_str(), 0);
    poke(path, kAreaB, std::string(kArea, 'x'));
    poke(path, kCtrlA, "\x01\x01");
    // Extends the file to 4294967296 bytes, a size that would wrap to 0 if held in 32 bits. The
    // receive reads input_size bytes at input_offset, so the length of the file plays no part in
    // it.
    ASSERT_EQ(truncate(path.c_str(), off_t(4) << 30), 0);  // sparse: costs nothing
    // Puts a real byte at the very last offset, so the far end of the file is not just a hole.
    poke(path, (size_t(4) << 30) - 1, "y");
    std::string got;
    EXPECT_EQ(host.receive(&got), 14335);
    EXPECT_EQ(got, std::string(kArea, 'x'));
}

// The argument-free receive returns a process-wide buffer that earlier tests may have filled, so a
// message of its own goes in first.
TEST(FloppyIOChannel, StringReceiveKeepsLastMessageAfterFailure) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    FloppyIO host(path.c_str(), 0);
    FloppyIO guest(path.c_str(), F_GUEST_SIDE | F_NOCREATE | F_NORESET);
    ASSERT_EQ(guest.send("first"), 5);
    EXPECT_EQ(host.receive(), "first");

    ASSERT_EQ(guest.send("second"), 6);
    // A recorded failure of any code makes ready() false. The next receive then stops before it
    // reads the image, and "second" stays untaken in area B.
    host.setError(-9, "injected");
    // The string form cannot signal the failure in its result; a caller has to look at error_code
    // or ready() to tell an old message from a new one.
    EXPECT_EQ(host.receive(), "first");
    EXPECT_EQ(host.error_code, -4);
    std::string untouched = "untouched";
    EXPECT_EQ(host.receive(&untouched), -4);
    EXPECT_EQ(untouched, "untouched");
}

TEST(FloppyIOChannel, HostAndGuestInTwoProcesses) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    // The host truncates and zero-fills the image here, before the child is started, so its reset
    // cannot erase anything the guest has written.
    FloppyIO host(path.c_str(), F_SYNC);
    ASSERT_TRUE(host.ready());
    host.timeout = 60;

    int pid = testutil::spawn_child("floppy_guest", {path});
    ASSERT_GT(pid, 0);
    // Waits until the guest has taken the message...
    EXPECT_EQ(host.send("ping"), 4);
    // ...and then for its answer.
    std::string got;
    // "pong " has 5 characters and the echoed "ping" 4.
    EXPECT_EQ(host.receive(&got), 9);
    EXPECT_EQ(got, "pong ping");
    // The child is collected only after the receive, because the guest's synchronized send returns
    // once the host has acknowledged it. Waiting for the child earlier would stall both sides
    // until the guest's limit ran out.
    EXPECT_EQ(testutil::wait_child(pid), 0);
    EXPECT_EQ(byte_at(path, kCtrlA), 0);
    EXPECT_EQ(byte_at(path, kCtrlB), 0);
    EXPECT_TRUE(host.ready()) << host.error_text;
}

TEST(FloppyIOChannel, FailedControlByteIsReportedNotCountedAsDone) {
    for (const char* op : {"send", "receive"}) {
        SCOPED_TRACE(op);
        testutil::TempDir dir;
        const std::string path = dir.file("floppy.img");
        std::string image = kZeroImage;
        // The receive needs an offered message to take. For the send, the control byte is already
        // 1 and must simply survive the refused write.
        image.replace(kAreaA, 5, "hello");
        image[kCtrlA] = 1;
        testutil::write_file(path, image);
        // A file size limit applies to the whole process, and an unprivileged process cannot raise
        // its hard limit again, so the operation runs in a child.
        EXPECT_EQ(testutil::run_child("floppy_fsize_limited", {path, op}), 0);
        EXPECT_EQ(byte_at(path, kCtrlA), 1);  // the message stays offered
    }
}

TEST(FloppyIOSync, WaitWithoutPeerTimesOutAndBlocksUntilCleared) {
    struct Case {
        const char* name;
        int side;
        // Takes the channel as an argument because the same operation runs twice, first into the
        // timeout and then against the failure it left.
        std::function<int(FloppyIO&)> op;
    } cases[] = {
        {"send never taken", 0, [](FloppyIO& io) { return io.send("abc"); }},
        {"receive never offered", F_GUEST_SIDE,
         [](FloppyIO& io) {
             std::string s;
             return io.receive(&s);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string path = dir.file("floppy.img");
        FloppyIO io(path.c_str(), c.side | F_SYNC);
        ASSERT_TRUE(io.synchronized);
        EXPECT_EQ(io.timeout, 5);
        // The deadline is the current whole second plus 1 and must be passed, not just reached.
        // Started at 10.9 or at 10.0, the wait ends once the clock reads 12, after about 1.1 or 2
        // seconds.
        io.timeout = 1;  // whole seconds: gives up after 1 to 2 s

        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.op(io), -2);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took.count(), 1.0);
        // The extra 10 seconds allow for a loaded machine, while a wait that ignored the limit
        // would still be caught.
        EXPECT_LT(took.count(), 2.0 + 10.0);
        EXPECT_EQ(io.error_code, -2);
        EXPECT_EQ(io.error_text, kTimedOut);
        EXPECT_FALSE(io.ready());

        // The recorded timeout makes the second call return at once, without another wait, and its
        // own failure goes in front of the earlier text.
        EXPECT_EQ(c.op(io), -4);
        EXPECT_EQ(io.error_text, std::string(kNotReady) + " (" + kTimedOut + ")");

        io.clear();
        EXPECT_TRUE(io.ready());
        EXPECT_EQ(io.error_code, 0);
        EXPECT_EQ(io.error_text, "");
    }
}

// Calls setError directly, so the bookkeeping can be checked without breaking a real file first.
TEST(FloppyIOErrors, FailuresChainNewestFirstUntilCleared) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    FloppyIO io(path.c_str(), 0);
    EXPECT_EQ(io.setError(-7, "first"), -7);
    EXPECT_EQ(io.setError(-8, "second"), -8);
    EXPECT_EQ(io.error_code, -8);
    EXPECT_EQ(io.error_text, "second (first)");
    EXPECT_FALSE(io.ready());

    // Nothing touches the image while a failure stands.
    poke(path, kAreaA, "keep");
    // reset returns nothing, so its refusal shows only in the error text, as the innermost of the
    // three "not ready" entries below; send and receive add the other two.
    io.reset();
    EXPECT_EQ(io.send("x"), -4);
    std::string s;
    EXPECT_EQ(io.receive(&s), -4);
    EXPECT_EQ(io.error_code, -4);
    EXPECT_EQ(io.error_text,
              "Stream is not ready! (Stream is not ready! (Stream is not ready! "
              "(second (first))))");
    // The explicit count of 5 keeps the zero byte in the expected string; built from the literal
    // alone it would end after "keep". A send that had gone through would have put 'x' at offset
    // 0.
    EXPECT_EQ(testutil::read_file(path).substr(0, 5), std::string("keep\0", 5));

    io.clear();
    EXPECT_TRUE(io.ready());
    EXPECT_EQ(io.error_text, "");
    io.reset();
    EXPECT_IMAGE(testutil::read_file(path), kZeroImage);
    EXPECT_EQ(io.send("x"), 1);
}

TEST(FloppyIOErrors, ThrowingChannelThrowsTheNewestFailure) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    FloppyIO io(path.c_str(), F_THROW);
    ASSERT_TRUE(io.use_exceptions);
    ASSERT_TRUE(io.ready());

    try {
        io.setError(-2, kTimedOut);
        ADD_FAILURE() << "no throw";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_EQ(e.message, kTimedOut);
        // The exception appends ". Error code = " to the message as it stands, hence the full stop
        // after the exclamation mark.
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
    // setError records the failure before it throws, so the fields can be read after the catch.
    EXPECT_EQ(io.error_code, -2);
    EXPECT_EQ(FloppyIONS::__FloppyIOExceptionSingleton.code, -2);
    EXPECT_EQ(FloppyIONS::__FloppyIOExceptionSingleton.message, kTimedOut);

    // The thrown text is the new failure alone; the record keeps the chain.
    try {
        io.send("abc");
        ADD_FAILURE() << "no throw";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -4);
        EXPECT_STREQ(e.what(), "Stream is not ready!. Error code = -4");
    }
    EXPECT_EQ(io.error_text, std::string(kNotReady) + " (" + kTimedOut + ")");
    EXPECT_STREQ(FloppyIONS::__FloppyIOExceptionSingleton.what(),
                 "Stream is not ready!. Error code = -4");

    // A failed open is thrown the same way.
    try {
        // Arrives as the channel's own exception type because the stream's exceptions are armed
        // only after a successful open. The constructor throws, so no channel object comes to
        // exist.
        FloppyIO missing(dir.file("no/such/dir.img").c_str(), F_THROW | F_NOCREATE);
        ADD_FAILURE() << "no throw";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -3);
        EXPECT_EQ(e.message, kNoCreateFailed);
    }
}

TEST(FloppyIOOpen, FailureLeavesChannelFailed) {
    testutil::TempDir dir;
    // A directory cannot be opened for writing even by root, unlike a file
    // without write permission.
    const std::string a_directory = dir.path();
    const std::string missing_dir = dir.file("no/such/floppy.img");
    struct Case {
        std::string path;
        int flags;
        const char* message;
    } cases[] = {
        {missing_dir, 0, kCreateFailed},
        {missing_dir, F_NOCREATE, kNoCreateFailed},
        {a_directory, 0, kCreateFailed},
        {a_directory, F_NOCREATE | F_NORESET, kNoCreateFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        FloppyIO io(c.path.c_str(), c.flags);
        EXPECT_FALSE(io.ready());
        EXPECT_EQ(io.error_code, -3);
        EXPECT_EQ(io.error_text, c.message);
        // The layout fields are set before the open and so hold their values even on a failed
        // channel.
        EXPECT_EQ(io.image_size, 28672);
        EXPECT_EQ(io.send("abc"), -4);
        EXPECT_EQ(io.error_text, std::string(kNotReady) + " (" + c.message + ")");
        // Cleared, the stream has no file behind it and fails at once.
        io.clear();
        EXPECT_EQ(io.send("abc"), -1);
        // waitForSync does not consult ready(), but the stream is still in the failed state left
        // by the send, so it returns on its first check instead of polling for 60 seconds.
        EXPECT_EQ(io.waitForSync(kCtrlA, 0, 60), -1);
    }
    // Falling back to creating the file does not create the directories above it.
    EXPECT_NE(access(missing_dir.c_str(), F_OK), 0);
}

// The filler is nonzero, so kept bytes and zeroed ones can be told apart. A reset writes exactly
// 28672 bytes from offset 0: a 30000-byte file keeps its last 1328, and a 100-byte one grows to
// full size.
TEST(FloppyIOOpen, ExistingImageKeptOrResetByFlags) {
    const std::string full(kImage, '\x5A');
    struct Case {
        const char* name;
        bool exists;
        std::string before;
        int flags;
        std::string after;
    } cases[] = {
        {"nocreate noreset keeps content", true, full, F_NOCREATE | F_NORESET, full},
        {"nocreate zero-fills", true, full, F_NOCREATE, kZeroImage},
        {"truncate zero-fills", true, full, 0, kZeroImage},
        {"truncate noreset leaves it empty", true, full, F_NORESET, ""},
        {"nocreate on missing file ignores noreset", false, "", F_NOCREATE | F_NORESET, kZeroImage},
        {"throwing nocreate on missing file creates it", false, "",
         F_NOCREATE | F_NORESET | F_THROW, kZeroImage},
        {"longer image keeps its tail", true, std::string(30000, '\x5A'), F_NOCREATE,
         kZeroImage + std::string(30000 - kImage, '\x5A')},
        {"shorter image grows", true, std::string(100, '\x5A'), F_NOCREATE, kZeroImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string path = dir.file("floppy.img");
        if (c.exists) testutil::write_file(path, c.before);
        FloppyIO io(path.c_str(), c.flags);
        // An empty image counts as ready too: construction does not check the length, and the lack
        // of data shows only when something is read.
        EXPECT_TRUE(io.ready()) << io.error_text;
        EXPECT_IMAGE(testutil::read_file(path), c.after);
    }
}

// The file has 100 bytes, so area B at 14335 and the control byte at 28671 both lie past its end.
// A synchronized receive fails on the control byte first, hence the different message. The waits
// return at once rather than polling for bytes that are not there.
TEST(FloppyIOOpen, ShortImageFailsInsteadOfReceivingGarbage) {
    struct Case {
        const char* name;
        int flags;
        std::function<int(FloppyIO&, std::string&)> op;
        const char* message;
    } cases[] = {
        {"receive", 0, [](FloppyIO& io, std::string& s) { return io.receive(&s); },
         "I/O Stream reported no-good state while receiving!"},
        {"synchronized receive", F_SYNC,
         [](FloppyIO& io, std::string& s) { return io.receive(&s); },
         "I/O Stream reported no-good state while waiting for sync!"},
        {"wait past the end", 0,
         [](FloppyIO& io, std::string&) { return io.waitForSync(kCtrlB, 1, 60); },
         "I/O Stream reported no-good state while waiting for sync!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string path = dir.file("floppy.img");
        testutil::write_file(path, std::string(100, 'q'));
        FloppyIO io(path.c_str(), c.flags | F_NOCREATE | F_NORESET);
        ASSERT_TRUE(io.ready());
        std::string got = "untouched";
        EXPECT_EQ(c.op(io, got), -1);
        EXPECT_EQ(got, "untouched");
        EXPECT_EQ(io.error_code, -1);
        EXPECT_EQ(io.error_text, c.message);
        EXPECT_FALSE(io.ready());
    }

    // A throwing channel lets the stream raise its own exception.
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    testutil::write_file(path, std::string(100, 'q'));
    FloppyIO io(path.c_str(), F_THROW | F_NOCREATE | F_NORESET);
    std::string got;
    // The read throws inside the stream, before receive reaches its own check, so setError is not
    // called and the type is the stream's instead of FloppyIOException.
    EXPECT_THROW(io.receive(&got), std::ios_base::failure);
    // No failure was recorded in error_code here; ready() is false because the stream's own state
    // is no longer good.
    EXPECT_FALSE(io.ready());
}

// The descriptor behind `path` in this process, or -1.
int open_descriptor_of(const std::string& path) {
    // The links under /proc/self/fd show resolved paths, so a temporary directory reached through
    // a symbolic link would not match unless its path were resolved too.
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return -1;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // The entries "." and ".." are not links, so readlink fails on them and they are passed
        // over.
        if (n <= 0) continue;
        // readlink does not terminate its result; the size passed above leaves room for this byte.
        target[n] = '\0';
        if (std::string(target) == real) found = atoi(e->d_name);
    }
    closedir(d);
    return found;
}

TEST(FloppyIOFile, DescriptorIsCloseOnExecAndClosedWithTheChannel) {
    testutil::TempDir dir;
    const std::string path = dir.file("floppy.img");
    {
        FloppyIO io(path.c_str(), 0);
        ASSERT_TRUE(io.ready());
        int fd = open_descriptor_of(path);
        // Also proves that the lookup works here, which gives the -1 expected after the scope its
        // meaning.
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // The file itself still exists, since the directory outlives the inner scope; only the
    // channel's descriptor has gone.
    EXPECT_EQ(open_descriptor_of(path), -1);
}

}  // namespace
