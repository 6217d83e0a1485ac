#include "shmem.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "error_numbers.h"
#include "testutil.h"

namespace {

TEST(ShmemLayout, ChannelsSitAtTheirOffsetsWithFlagThenText) {
    EXPECT_EQ(0u, offsetof(SHARED_MEM, process_control_request));
    EXPECT_EQ(3072u, offsetof(SHARED_MEM, display_info));
    EXPECT_EQ(4096u, offsetof(SHARED_MEM, heartbeat));
    EXPECT_EQ(5120u, offsetof(SHARED_MEM, app_status));
    EXPECT_EQ(6144u, offsetof(SHARED_MEM, trickle_up));
    EXPECT_EQ(7168u, offsetof(SHARED_MEM, trickle_down));

    // What the other process sees: raw bytes of the block.
    static unsigned char block[APP_CLIENT_SHM_SIZE];
    memset(block, 0xEE, sizeof block);
    APP_CLIENT_SHM acs;
    acs.shm = reinterpret_cast<SHARED_MEM*>(block);
    acs.reset_msgs();
    for (unsigned char b : block)
        ASSERT_EQ(0, b);

    ASSERT_TRUE(acs.shm->heartbeat.send_msg("<heartbeat/>"));
    EXPECT_EQ(1, block[4096]);
    EXPECT_EQ(0, memcmp(block + 4097, "<heartbeat/>", 13));  // with its NUL
    EXPECT_EQ(0, block[4095]);                               // the channel before is untouched
    EXPECT_EQ(0, block[5120]);

    // The client side writes bytes; the task side reads a message.
    block[7168] = 1;
    strcpy(reinterpret_cast<char*>(block) + 7169, "<have_trickle_down/>");
    char buf[MSG_CHANNEL_TEXT];
    ASSERT_TRUE(acs.shm->trickle_down.get_msg(buf));
    EXPECT_STREQ("<have_trickle_down/>", buf);
    EXPECT_EQ(0, block[7168]);
}

TEST(MsgChannel, FullChannelRefusesAndKeepsTheWaitingMessage) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    ASSERT_TRUE(ch.send_msg("first"));
    EXPECT_TRUE(ch.has_msg());
    EXPECT_FALSE(ch.send_msg("second"));
    char buf[MSG_CHANNEL_TEXT];
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_STREQ("first", buf);

    // Empty: false, and the caller's buffer is left alone.
    strcpy(buf, "untouched");
    EXPECT_FALSE(ch.get_msg(buf));
    EXPECT_STREQ("untouched", buf);

    ch.send_msg("old");
    ch.send_msg_overwrite("new");
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_STREQ("new", buf);
}

TEST(MsgChannel, LongMessagesAreCutAt1022Characters) {
    MSG_CHANNEL ch;
    memset(&ch, 0x55, sizeof ch);
    ch.buf[0] = 0;
    std::string big(2000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(ch.send_msg(big.c_str()));
    EXPECT_EQ(0, ch.buf[1023]);

    char buf[MSG_CHANNEL_TEXT + 8];
    memset(buf, 0x77, sizeof buf);
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_EQ(big.substr(0, 1022), std::string(buf));
    EXPECT_EQ(0x77, static_cast<unsigned char>(buf[1023]));  // nothing written past the NUL
}

TEST(MsgChannel, UnterminatedTextFromTheOtherSideStaysInsideTheChannel) {
    MSG_CHANNEL ch[2];
    memset(ch, 'z', sizeof ch);
    ch[0].buf[0] = 1;
    char buf[MSG_CHANNEL_TEXT];
    ASSERT_TRUE(ch[0].get_msg(buf));
    EXPECT_EQ(1022u, strlen(buf));
}

class ShmemMmap : public ::testing::Test {
  protected:
    testutil::TempDir dir;
};

TEST_F(ShmemMmap, ClientCreatesTaskAttachesBothSeeOneBlock) {
    std::string path = dir.file("orvik_mmap_file");
    void* client = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), APP_CLIENT_SHM_SIZE, &client));
    EXPECT_EQ(std::string(APP_CLIENT_SHM_SIZE, '\0'), testutil::read_file(path));

    void* task = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap(path.c_str(), &task));
    ASSERT_NE(client, task);
    static_cast<SHARED_MEM*>(client)->process_control_request.send_msg("<suspend/>");
    char buf[MSG_CHANNEL_TEXT];
    ASSERT_TRUE(static_cast<SHARED_MEM*>(task)->process_control_request.get_msg(buf));
    EXPECT_STREQ("<suspend/>", buf);
    EXPECT_FALSE(static_cast<SHARED_MEM*>(client)->process_control_request.has_msg());

    EXPECT_EQ(0, detach_shmem_mmap(task, APP_CLIENT_SHM_SIZE));
    EXPECT_EQ(0, destroy_shmem_mmap(path.c_str(), client, APP_CLIENT_SHM_SIZE));
    EXPECT_FALSE(testutil::read_file(path).size());
}

TEST_F(ShmemMmap, FilesThatCannotHoldTheBlockAreRefused) {
    struct Case {
        const char* what;
        long size;  // -1: no file
    } cases[] = {{"missing", -1}, {"empty", 0}, {"one byte", 1}, {"one byte short", 8191}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file(std::string("f") + std::to_string(c.size));
        if (c.size >= 0) testutil::write_file(path, std::string(static_cast<size_t>(c.size), '\0'));
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap(path.c_str(), &p));
        EXPECT_EQ(nullptr, p);
    }
}

TEST_F(ShmemMmap, LargerFileIsMappedWhole) {
    std::string path = dir.file("big");
    std::string content(3 * APP_CLIENT_SHM_SIZE, '\0');
    content[content.size() - 1] = 'E';
    testutil::write_file(path, content);
    void* p = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap(path.c_str(), &p));
    EXPECT_EQ('E', static_cast<char*>(p)[content.size() - 1]);
    detach_shmem_mmap(p, content.size());
}

// The task keeps the file open to watch its size: once the client has cut
// it, the block is swapped for zero pages that read as empty channels
// instead of faulting.
TEST_F(ShmemMmap, CutFileIsSeenAndItsBlockOrphaned) {
    struct Case {
        const char* what;
        off_t size;
    } cases[] = {{"emptied", 0}, {"first half left", 4096}, {"one byte short", 8191}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("orvik_mmap_file");
        void* client = nullptr;
        ASSERT_EQ(0, create_shmem_mmap(path.c_str(), APP_CLIENT_SHM_SIZE, &client));
        void* task = nullptr;
        size_t size = 0;
        int fd = -1;
        ASSERT_EQ(0, attach_shmem_mmap_watched(path.c_str(), &task, &size, &fd));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(static_cast<size_t>(APP_CLIENT_SHM_SIZE), size);
        SHARED_MEM* shm = static_cast<SHARED_MEM*>(task);
        ASSERT_TRUE(static_cast<SHARED_MEM*>(client)->trickle_down.send_msg("<x/>"));
        EXPECT_TRUE(shmem_file_holds_block(fd));

        ASSERT_EQ(0, truncate(path.c_str(), c.size));
        EXPECT_FALSE(shmem_file_holds_block(fd));
        ASSERT_EQ(0, shmem_mmap_orphan(task, size));
        char buf[MSG_CHANNEL_TEXT];
        EXPECT_FALSE(shm->trickle_down.get_msg(buf));  // past the cut: no fault
        EXPECT_TRUE(shm->app_status.send_msg("<current_cpu_time>1</current_cpu_time>"));
        close(fd);
        detach_shmem_mmap(task, size);
        destroy_shmem_mmap(path.c_str(), client, APP_CLIENT_SHM_SIZE);
    }
    // Failures hand back nothing to close.
    void* p = reinterpret_cast<void*>(1);
    size_t size = 1;
    int fd = 1;
    EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap_watched(dir.file("missing").c_str(), &p, &size, &fd));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(-1, fd);
}

// The cut can also fall between the look and an access: the access faults,
// and the fatal-signal handler swaps the pages and lets it run again rather
// than end the task. A fault with the file whole stays fatal.
TEST_F(ShmemMmap, AccessCutShortOfTheBlockIsRescuedNotFatal) {
    std::string path = dir.file("orvik_mmap_file");
    auto access_after_cut = [&](off_t cut_to) {
        void* client = nullptr;
        if (create_shmem_mmap(path.c_str(), APP_CLIENT_SHM_SIZE, &client) != 0) _exit(9);
        void* task = nullptr;
        size_t size = 0;
        int fd = -1;
        if (attach_shmem_mmap_watched(path.c_str(), &task, &size, &fd) != 0) _exit(10);
        shmem_watch_block(task, size, fd);
        orvik_install_signal_handlers();
        if (truncate(path.c_str(), cut_to) != 0) _exit(11);
        volatile char* past = static_cast<char*>(task) + 6000;
        char seen = *past;  // faults unless the handler rescues it
        *past = 'x';        // the zero pages take writes too
        if (seen != 0 || shmem_file_holds_block(fd)) _exit(12);
        // Rescued once, the block is no longer watched: a later bus error
        // is fatal, as any other.
        _exit(shmem_rescue_cut_block() ? 13 : 0);
    };
    EXPECT_EXIT(access_after_cut(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(access_after_cut(4096), ::testing::ExitedWithCode(0), "");
}

TEST(ShmemSysv, CreateAttachDestroy) {
    int key = 0x0D7E0000 | (getpid() & 0xFFFF);
    destroy_shmem(key);  // a leftover of an earlier run
    void* client = nullptr;
    int rc = create_shmem(key, APP_CLIENT_SHM_SIZE, &client);
    if (rc == ERR_SHMGET && errno == ENOSYS) GTEST_SKIP() << "no System V shared memory here";
    ASSERT_EQ(0, rc);
    void* task = nullptr;
    ASSERT_EQ(0, attach_shmem(key, &task));
    static_cast<SHARED_MEM*>(task)->app_status.send_msg("<fraction_done>0.5</fraction_done>");
    char buf[MSG_CHANNEL_TEXT];
    ASSERT_TRUE(static_cast<SHARED_MEM*>(client)->app_status.get_msg(buf));
    EXPECT_STREQ("<fraction_done>0.5</fraction_done>", buf);
    EXPECT_EQ(0, detach_shmem(task));
    EXPECT_EQ(0, detach_shmem(client));
    EXPECT_EQ(0, destroy_shmem(key));

    std::string err =
        testutil::capture_stderr([&] { EXPECT_EQ(ERR_SHMGET, attach_shmem(key, &task)); });
    EXPECT_EQ(nullptr, task);
    EXPECT_EQ(0u, err.find("shmget in attach_shmem: ")) << err;
}

// The client made the segment; one too small for the block would be read
// past its end, so it is refused as a short mapped file is.
TEST(ShmemSysv, SegmentsSmallerThanTheBlockAreRefused) {
    struct Case {
        size_t size;
        int result;
    } cases[] = {{1, ERR_SHMGET},
                 {4096, ERR_SHMGET},
                 {APP_CLIENT_SHM_SIZE - 1, ERR_SHMGET},
                 {APP_CLIENT_SHM_SIZE, 0},
                 {2 * APP_CLIENT_SHM_SIZE, 0}};
    int key = 0x0D7F0000 | (getpid() & 0xFFFF);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        destroy_shmem(key);  // a leftover of an earlier run
        void* client = nullptr;
        int rc = create_shmem(key, c.size, &client);
        if (rc == ERR_SHMGET && errno == ENOSYS) GTEST_SKIP() << "no System V shared memory here";
        ASSERT_EQ(0, rc);
        void* task = reinterpret_cast<void*>(1);
        std::string err =
            testutil::capture_stderr([&] { EXPECT_EQ(c.result, attach_shmem(key, &task)); });
        if (c.result) {
            EXPECT_EQ(nullptr, task);
            EXPECT_NE(std::string::npos, err.find("smaller than the block")) << err;
        } else {
            ASSERT_NE(nullptr, task);
            EXPECT_EQ(0, detach_shmem(task));
        }
        EXPECT_EQ(0, detach_shmem(client));
        EXPECT_EQ(0, destroy_shmem(key));
    }
}

}  // namespace
