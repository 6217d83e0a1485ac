/*
 * Checks KvFile by saving files and loading them again: awkward values, typed getters, damaged
 * lines, missing files and a reader racing a writer in another process. The cases use temporary
 * directories, and several compare entries() as a whole, so that order counts as well as content.
 * For the race, version_of builds two contents, a child mode saves them in turn, and complete
 * judges each file the parent loads. The child runs until a stop file appears, so the parent has
 * to create that file before it waits for the child.
 */
#include "kvfile.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace sim {
namespace {

// Names come in readdir's order, which is unspecified, so a caller must sort before comparing. A
// directory that cannot be opened looks like an empty one.
std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

TEST(KvFileTest, AwkwardValuesRoundTripInOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"plain", "value"},
        {"equals", "a=b=c"},
        {"only.equals", "="},
        {"line.feeds", "one\ntwo\n\nthree\n"},
        {"backslash", "C:\\dir\\file"},
        {"escape.lookalike", "\\n is not a line feed"},
        {"trailing.backslash", "end\\"},
        {"blanks", "  spaced  "},
        {"hash", "# not a comment"},
    };
    testutil::TempDir dir;
    KvFile out;
    for (const auto& c : cases)
        out.set(c.first, c.second);
    ASSERT_TRUE(out.save(dir.file("f")));

    KvFile in;
    ASSERT_TRUE(in.load(dir.file("f")));
    EXPECT_EQ(in.entries(), out.entries());
    for (const auto& c : cases) {
        EXPECT_TRUE(in.has(c.first)) << c.first;
        // The default differs from each stored value, so the "empty" case proves that a stored
        // empty string is not mistaken for an absent key.
        EXPECT_EQ(in.get(c.first, "default"), c.second) << c.first;
    }
    EXPECT_FALSE(in.has("absent"));
    EXPECT_EQ(in.get("absent", "default"), "default");
}

TEST(KvFileTest, TypedValuesAndReplacementInPlace) {
    testutil::TempDir dir;
    KvFile out;
    out.set_int("int", -1234567890123LL);
    out.set_double("tenth", 0.1);
    out.set_double("tiny", 1e-300);
    out.set_double("odd", 12345.678901234567);
    out.set_bool("yes", true);
    out.set_bool("no", false);
    out.set("junk", "12abc");
    out.set_int("int", 42);  // replaced where it stood
    ASSERT_TRUE(out.save(dir.file("f")));

    KvFile in;
    ASSERT_TRUE(in.load(dir.file("f")));
    ASSERT_FALSE(in.entries().empty());
    // "int" was set first and set again last; it must still lead the list, now with 42.
    EXPECT_EQ(in.entries().front(), std::make_pair(std::string("int"), std::string("42")));
    EXPECT_EQ(in.get_int("int"), 42);
    EXPECT_EQ(in.get_double("tenth"), 0.1);
    EXPECT_EQ(in.get_double("tiny"), 1e-300);
    EXPECT_EQ(in.get_double("odd"), 12345.678901234567);
    EXPECT_TRUE(in.get_bool("yes"));
    // The default is the opposite of the stored flag, so false can only come from the file.
    EXPECT_FALSE(in.get_bool("no", true));
    // Text that is not a number or a flag gives the default.
    EXPECT_EQ(in.get_int("junk", 7), 7);
    EXPECT_EQ(in.get_double("junk", 2.5), 2.5);
    EXPECT_TRUE(in.get_bool("junk", true));
    EXPECT_EQ(in.get_int("absent", -3), -3);
}

TEST(KvFileTest, CutAndGarbledLinesAreSkipped) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("f"),
                         "good=1\n"
                         "no equals sign\n"
                         "=no key\n"
                         "bad.escape=a\\qb\n"
                         "dangling=a\\\n"
                         "twice=old\n"
                         "twice=new\n"
                         "last=2\n"
                         "cut=3");
    KvFile kv;
    ASSERT_TRUE(kv.load(dir.file("f")));
    // "=no key" is dropped although it has an equals sign, and "dangling" because its backslash
    // has nothing left to escape. "twice" keeps one entry, with the later value.
    std::vector<std::pair<std::string, std::string>> want = {
        {"good", "1"}, {"twice", "new"}, {"last", "2"}};
    EXPECT_EQ(kv.entries(), want);
}

TEST(KvFileTest, MissingFile) {
    testutil::TempDir dir;
    KvFile kv;
    // The later load with missing_ok has to leave the object empty, so this key must be gone by
    // then.
    kv.set("stale", "x");
    EXPECT_FALSE(kv.load(dir.file("none")));
    EXPECT_TRUE(kv.load(dir.file("none"), true));
    EXPECT_TRUE(kv.entries().empty());
    EXPECT_FALSE(kv.save(dir.file("no-such-dir/f")));
}

// A file is either the small or the large version, never a mix: both end
// with "end=<size>" and hold exactly that many "k.N" keys.
KvFile version_of(int size) {
    KvFile kv;
    for (int i = 0; i < size; ++i)
        kv.set("k." + std::to_string(i), std::string(50, 'a' + i % 26));
    kv.set_int("end", size);
    return kv;
}

bool complete(const KvFile& kv) {
    long long size = kv.get_int("end", -1);
    // The extra one is the "end" key itself: version_of(3) has k.0 to k.2 and "end", four entries.
    if (size < 0 || kv.entries().size() != static_cast<size_t>(size) + 1) return false;
    return kv.get("k." + std::to_string(size - 1)).size() == 50;
}

testutil::ChildMode save_loop("kvfile_save_loop", [](const std::vector<std::string>& args) {
    const std::string& path = args.at(0);
    const std::string& stop = args.at(1);
    KvFile small = version_of(3), large = version_of(400);
    // Starts with the large version (i = 0) and alternates, so successive saves differ greatly in
    // length and a mix would show in complete().
    for (int i = 0; access(stop.c_str(), F_OK) != 0; ++i) {
        if (!(i % 2 ? small : large).save(path)) return 1;
    }
    return 0;
});

TEST(KvFileTest, ConcurrentReaderNeverSeesACutFile) {
    testutil::TempDir dir;
    std::string path = dir.file("reg");
    std::string stop = dir.file("stop");
    int pid = testutil::spawn_child("kvfile_save_loop", {path, stop});
    ASSERT_GT(pid, 0);
    // Without this wait, loads made before the child's first save would fail and be counted as
    // bad.
    ASSERT_TRUE(testutil::wait_until([&] { return access(path.c_str(), F_OK) == 0; }, 60));

    int bad = 0;
    for (int i = 0; i < 1000; ++i) {
        KvFile kv;
        if (!kv.load(path) || !complete(kv)) ++bad;
    }
    testutil::write_file(stop, "");
    EXPECT_EQ(testutil::wait_child(pid), 0);
    EXPECT_EQ(bad, 0);
    // Every temporary was renamed into place.
    std::vector<std::string> names = dir_names(dir.path());
    std::sort(names.begin(), names.end());
    // Listed only after the child has ended, since a save in progress may rightly have a temporary
    // file here.
    EXPECT_EQ(names, (std::vector<std::string>{"reg", "stop"}));
}

}  // namespace
}  // namespace sim
