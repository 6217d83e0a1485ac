// The slot copy of a log kept open between refreshes: after every change a
// log can go through, the copy is the log, and what is kept in memory (the
// copy's tail, the bytes another reader takes) is what the files hold.
#include "vbox_log_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"
#include "util.h"

namespace {

using testutil::read_file;
using testutil::write_file;

const char kSource[] = "Logs/VBox.log";
const char kCopy[] = "VBox.log";

void append(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// "00:00:00.000000 line N\n" from `first` on, `count` of them.
std::string lines(int first, int count) {
    std::string s;
    char buf[64];
    for (int i = first; i < first + count; ++i) {
        snprintf(buf, sizeof(buf), "00:00:%02d.%06d line %d\n", i / 1000000 % 60, i % 1000000, i);
        s += buf;
    }
    return s;
}

// A tail read of the copy file, as the readers did before the copy was kept.
std::string file_tail(unsigned int size) {
    std::string text;
    if (read_file_string(kCopy, text, size, true) != 0) return "<unreadable>";
    return text;
}

class LogCopyTest : public ::testing::Test {
  protected:
    LogCopyTest() : cd_(dir_.path()) { ::mkdir("Logs", 0755); }

    void refresh() { copy_.refresh(kSource, kCopy); }

    testutil::TempDir dir_;
    testutil::ScopedChdir cd_;
    LOG_COPY copy_;
};

// A table of what happens to a log, one step after the other with the same
// object: after each refresh the copy holds what the log holds, the text
// in memory is the file's tail for every size asked, and the bytes of the
// view are the log's.
TEST_F(LogCopyTest, CopyAndTailMatchTheFilesAfterEveryStep) {
    struct Step {
        const char* what;
        std::function<void()> act;
        bool source_gone;  // the copy keeps what it had
    };
    std::string kept;  // the copy's text when the source goes away
    const std::vector<Step> steps = {
        {"first lines", [] { write_file(kSource, lines(0, 100)); }, false},
        {"one more line", [] { append(kSource, lines(100, 1)); }, false},
        {"unchanged", [] {}, false},
        {"half a line", [] { append(kSource, "00:00:01.000000 half"); }, false},
        {"its rest", [] { append(kSource, " and the rest\n"); }, false},
        {"past twice the bytes kept", [] { append(kSource, lines(200, 6000)); }, false},
        {"a NUL byte", [] { append(kSource, std::string("00:00:02 a\0b\n", 13)); }, false},
        {"lines after it", [] { append(kSource, lines(7000, 50)); }, false},
        {"rotated to a shorter log",
         [] {
             ::rename(kSource, "Logs/VBox.log.1");
             write_file(kSource, lines(0, 10));
         },
         false},
        {"grown again", [] { append(kSource, lines(10, 3000)); }, false},
        {"truncated in place", [] { ASSERT_EQ(::truncate(kSource, 500), 0); }, false},
        // Within the tick of the time stamp: the time stays as it was.
        {"rewritten in place, same length and time, other bytes",
         [] {
             struct stat st;
             ASSERT_EQ(::stat(kSource, &st), 0);
             std::string t = read_file(kSource);
             for (char& c : t)
                 if (c == 'l') c = 'L';
             write_file(kSource, t);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, kSource, times, 0), 0);
         },
         false},
        {"rewritten in place and longer", [] { write_file(kSource, lines(900, 40)); }, false},
        {"removed", [] { ::unlink(kSource); }, true},
        {"back, as another file", [] { write_file(kSource, lines(5, 5)); }, false},
        {"replaced by a link", [] {
             write_file("elsewhere", lines(0, 3000));
             ::unlink(kSource);
             ASSERT_EQ(::symlink("../elsewhere", kSource), 0);
         }, true},
        {"a file again", [] {
             ::unlink(kSource);
             write_file(kSource, lines(40, 30));
         }, false},
        {"the folder removed and made again", [] {
             ::unlink(kSource);
             ::unlink("Logs/VBox.log.1");
             ASSERT_EQ(::rmdir("Logs"), 0);
             ASSERT_EQ(::mkdir("Logs", 0755), 0);
             write_file(kSource, lines(1, 2));
         }, false},
        {"the copy removed", [] { ::unlink(kCopy); }, false},
        {"the copy cut short", [] {
             append(kSource, lines(3, 1));
             ASSERT_EQ(::truncate(kCopy, 7), 0);
         }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string before = read_file(kCopy);
        step.act();
        refresh();
        if (step.source_gone) {
            EXPECT_EQ(read_file(kCopy), before);
        } else {
            EXPECT_EQ(read_file(kCopy), read_file(kSource));
        }
        for (unsigned int size : {100u, 1024u, 8192u, 16384u, 65536u, 0u}) {
            SCOPED_TRACE(size);
            std::string text;
            if (copy_.text(size, text)) {
                EXPECT_EQ(text, file_tail(size));
            } else {
                // Only the whole of a log longer than what is kept may be
                // missing from memory.
                EXPECT_EQ(size, 0u);
                EXPECT_GT(read_file(kCopy).size(), 65536u);
            }
        }
        LOG_VIEW v = copy_.view();
        if (step.source_gone) {
            EXPECT_EQ(v.fd, -1);
            continue;
        }
        const std::string log = read_file(kSource);
        ASSERT_NE(v.fd, -1);
        EXPECT_EQ(v.size, static_cast<long long>(log.size()));
        struct stat st;
        ASSERT_EQ(::stat(kSource, &st), 0);
        EXPECT_EQ(v.ino, static_cast<unsigned long long>(st.st_ino));
        // The start (read from the log when no longer in memory), the end
        // (from memory), and past the end.
        std::string got;
        ASSERT_TRUE(v.read(0, 300, got));
        EXPECT_EQ(got, log.substr(0, 300));
        const long long from = std::max<long long>(0, v.size - 5000);
        ASSERT_TRUE(v.read(from, 100000, got));
        EXPECT_EQ(got, log.substr(static_cast<size_t>(from)));
        ASSERT_TRUE(v.read(v.size, 10, got));
        EXPECT_EQ(got, "");
    }
}

// The generation tells another reader whether the bytes it read are still
// the beginning of the log: it holds while the log only grows and changes
// when the log is another one or begun again.
TEST_F(LogCopyTest, GenerationChangesOnlyWhenTheLogBeginsAgain) {
    write_file(kSource, lines(0, 50));
    refresh();
    const unsigned long long first = copy_.view().generation;
    append(kSource, lines(50, 5));
    refresh();
    refresh();
    EXPECT_EQ(copy_.view().generation, first);

    ::rename(kSource, "Logs/VBox.log.1");
    write_file(kSource, lines(0, 60));  // longer than the old one
    refresh();
    const unsigned long long rotated = copy_.view().generation;
    EXPECT_NE(rotated, first);

    write_file(kSource, lines(100, 60));  // begun again in place, other lines
    refresh();
    EXPECT_NE(copy_.view().generation, rotated);
}

// The names are outside input: a link at the copy's name is not written
// through, and a pipe at the log's name does not stop the refresh.
TEST_F(LogCopyTest, NeitherALinkNorAPipeIsFollowed) {
    write_file("target", "the user's file\n");
    ASSERT_EQ(::symlink("target", kCopy), 0);
    write_file(kSource, lines(0, 5));
    refresh();
    EXPECT_EQ(read_file("target"), "the user's file\n");
    std::string text;
    EXPECT_FALSE(copy_.text(8192, text));

    ASSERT_EQ(::unlink(kCopy), 0);
    refresh();
    EXPECT_EQ(read_file(kCopy), lines(0, 5));

    ASSERT_EQ(::unlink(kSource), 0);
    ASSERT_EQ(::mkfifo(kSource, 0644), 0);
    refresh();  // returns at once
    EXPECT_EQ(copy_.view().fd, -1);
    ASSERT_TRUE(copy_.text(8192, text));
    EXPECT_EQ(text, lines(0, 5));
}

}  // namespace
