/*
 * Exercises the file helpers against real files in a temporary directory. One test covers bounded
 * reads and their error codes, the other runs copy, directory creation and scanning in sequence.
 * The second builds up state as it goes: the final scan expects exactly the entries the earlier
 * steps left behind.
 */
#include "simsup/files.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "simsup/errors.h"
#include "testutil.h"

namespace {

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SimSupportFiles, ReadsAreBoundedAndStopAtNul) {
    testutil::TempDir tmp;
    const std::string path = tmp.path() + "/f";
    // The length 7 is given because the plain char pointer constructor would stop at the NUL and
    // store just "abc".
    put(path, std::string("abc\0def", 7));
    std::string s;
    EXPECT_EQ(simsup::read_file_string(path.c_str(), s), 0);
    EXPECT_EQ(s, "abc");
    put(path, "0123456789");
    EXPECT_EQ(simsup::read_file_string(path.c_str(), s, 4), 0);
    EXPECT_EQ(s, "0123");
    EXPECT_EQ(simsup::read_file_string((tmp.path() + "/none").c_str(), s), simsup::ERR_FOPEN);
    EXPECT_EQ(s, "");
    // A directory can be opened read-only, so the failure comes from read and not from open.
    EXPECT_EQ(simsup::read_file_string(tmp.path().c_str(), s), simsup::ERR_READ);
}

TEST(SimSupportFiles, CopyMkdirAndScan) {
    testutil::TempDir tmp;
    const std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst";
    // More than three 65536-byte buffers, so the copy loop has to run at least four times.
    put(src, std::string(200000, 'x'));
    chmod(src.c_str(), 0640);
    // dst exists already, so the copy must replace its content and also change its mode to 0640.
    put(dst, "old and longer than nothing");
    ASSERT_EQ(simsup::orvik_copy(src.c_str(), dst.c_str()), 0);
    std::string s;
    ASSERT_EQ(simsup::read_file_string(dst.c_str(), s), 0);
    EXPECT_EQ(s, std::string(200000, 'x'));
    struct stat sb;
    ASSERT_EQ(stat(dst.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    EXPECT_EQ(simsup::orvik_copy((tmp.path() + "/none").c_str(), dst.c_str()), simsup::ERR_FOPEN);

    const std::string dir = tmp.path() + "/d";
    EXPECT_EQ(simsup::orvik_mkdir(dir.c_str()), 0);
    EXPECT_EQ(simsup::orvik_mkdir(dir.c_str()), 0);
    EXPECT_TRUE(simsup::is_dir(dir.c_str()));
    EXPECT_EQ(simsup::orvik_mkdir(src.c_str()), simsup::ERR_MKDIR);
    symlink(dir.c_str(), (tmp.path() + "/link").c_str());
    EXPECT_FALSE(simsup::is_dir((tmp.path() + "/link").c_str()));
    // mkdir fails with EEXIST on the link, and is_dir does not follow it, so a link to a directory
    // is refused.
    EXPECT_EQ(simsup::orvik_mkdir((tmp.path() + "/link").c_str()), simsup::ERR_MKDIR);

    put(tmp.path() + "/.hidden", "");
    std::set<std::string> names;
    simsup::DirScanner scan(tmp.path());
    std::string name;
    while (scan.scan(name)) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"src", "dst", "d", "link"}));
    simsup::DirScanner none(tmp.path() + "/none");
    EXPECT_FALSE(none.scan(name));
}

}  // namespace
