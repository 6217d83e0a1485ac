#include "miofile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mfile.h"
#include "testutil.h"

namespace {

TEST(MiofileTest, ReadsStringAndStopsAtNul) {
    MIOFILE mf;
    mf.init_buf_read("ab");
    EXPECT_EQ(mf.read_char(), 'a');
    EXPECT_EQ(mf.read_char(), 'b');
    EXPECT_EQ(mf.read_char(), EOF);
    EXPECT_EQ(mf.read_char(), EOF);  // end of input does not move
    mf._ungetc('x');                 // steps back over "b", whatever is given
    EXPECT_EQ(mf.read_char(), 'b');
}

TEST(MiofileTest, ReadsFileBytesAsUnsignedAndNulAsEnd) {
    testutil::TempDir dir;
    std::string path = dir.file("in");
    testutil::write_file(path, std::string("\xe9z\0q", 4));
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_TRUE(f);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ(mf.read_char(), 0xe9);
    EXPECT_EQ(mf.read_char(), 'z');
    mf._ungetc('z');
    EXPECT_EQ(mf.read_char(), 'z');
    EXPECT_EQ(mf.read_char(), EOF);  // the NUL byte
    EXPECT_FALSE(mf.eof());
    EXPECT_EQ(mf.read_char(), 'q');
    EXPECT_EQ(mf.read_char(), EOF);
    EXPECT_TRUE(mf.eof());
    fclose(f);
}

TEST(MiofileTest, FgetsFromString) {
    MIOFILE mf;
    mf.init_buf_read("first line\nsecond\nno newline");
    char buf[64];
    ASSERT_TRUE(mf.fgets(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "first line\n");
    // A too-long line is cut to size-1 and its rest dropped.
    ASSERT_TRUE(mf.fgets(buf, 4));
    EXPECT_STREQ(buf, "sec");
    // A last line without a newline is never returned.
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_EQ(mf.read_char(), 'n');
}

TEST(MiofileTest, PrintfToBufferNeverPassesItsEnd) {
    char buf[12];
    memset(buf, 'X', sizeof(buf));
    MIOFILE mf;
    mf.init_buf_write(buf, 8);
    EXPECT_STREQ(buf, "");
    mf.printf("%s", "abc");
    mf.printf("%d", 12345);
    EXPECT_STREQ(buf, "abc1234");  // 7 characters and the NUL: 8 bytes
    mf.printf("more");
    EXPECT_STREQ(buf, "abc1234");
    EXPECT_EQ(buf[8], 'X');
    EXPECT_TRUE(mf.eof());  // no stream
}

TEST(MiofileTest, PrintfPrefersMfileThenFile) {
    testutil::TempDir dir;
    std::string path = dir.file("out");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    MFILE m;
    m.init(f);
    MIOFILE mf;
    mf.init_file(f);
    mf.init_mfile(&m);
    mf.printf("<a>%d</a>\n", 1);
    EXPECT_EQ(testutil::read_file(path), "");  // gathered until flushed
    EXPECT_EQ(m.buffer(), "<a>1</a>\n");
    m.puts("x");
    m.write("yz", 1, 2);
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(testutil::read_file(path), "<a>1</a>\nxyz");
}

}  // namespace
