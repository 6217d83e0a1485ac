#include "filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::TempDir;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool exists(const std::string& path) {
    struct stat sbuf;
    return lstat(path.c_str(), &sbuf) == 0;
}

mode_t mode_of(const std::string& path) {
    struct stat sbuf;
    if (stat(path.c_str(), &sbuf) != 0) return 0;
    return sbuf.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
    ~ScopedUmask() { umask(old_); }

  private:
    mode_t old_;
};

// Child modes. Exit statuses are small non-negative numbers, so the lock
// children exit with the negated result code.

// args: fd, path. 1 when descriptor fd is open on the file at path.
testutil::ChildMode fd_probe("filesys_fd_open", [](const std::vector<std::string>& args) {
    int fd = std::stoi(args.at(0));
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0) return 0;
    if (stat(args.at(1).c_str(), &by_path) != 0) return 2;
    // Compare the files, not just "something is open there".
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino ? 1 : 0;
});

// args: lock file. Tries the lock once.
testutil::ChildMode try_lock("filesys_try_lock", [](const std::vector<std::string>& args) {
    FILE_LOCK fl;
    return -fl.lock(args.at(0).c_str());
});

// args: lock file, ready marker, release marker. Holds the lock until the
// release marker appears.
testutil::ChildMode hold_lock("filesys_hold_lock", [](const std::vector<std::string>& args) {
    FILE_LOCK fl;
    int rc = fl.lock(args.at(0).c_str());
    if (rc) return -rc;
    testutil::write_file(args.at(1), "ready");
    bool released = testutil::wait_until([&] { return exists(args.at(2)); }, 60.0);
    return released ? 0 : 3;
});

// args: lock file, ready marker, release marker. Like filesys_hold_lock,
// but gives the lock up with unlock(), which deletes the file.
testutil::ChildMode hold_and_unlock(
    "filesys_hold_and_unlock", [](const std::vector<std::string>& args) {
        FILE_LOCK fl;
        int rc = fl.lock(args.at(0).c_str());
        if (rc) return -rc;
        testutil::write_file(args.at(1), "ready");
        bool released = testutil::wait_until([&] { return exists(args.at(2)); }, 60.0);
        fl.unlock(args.at(0).c_str());
        return released ? 0 : 3;
    });

// args: lock file, holder marker, rounds. Takes and gives up the lock
// `rounds` times, keeping one FILE_LOCK across the failed tries as a
// waiting instance does. While it holds the lock it owns the holder
// marker, created exclusively: finding it already there means a second
// holder at the same time (exit 10).
testutil::ChildMode lock_rounds("filesys_lock_rounds", [](const std::vector<std::string>& args) {
    const std::string& path = args.at(0);
    const std::string& marker = args.at(1);
    const int rounds = std::stoi(args.at(2));
    srand(static_cast<unsigned>(getpid()));
    FILE_LOCK fl;
    for (int i = 0; i < rounds; i++) {
        const auto start = std::chrono::steady_clock::now();
        while (fl.lock(path.c_str()) != 0) {
            if (seconds_since(start) > 120) return 11;
            usleep(static_cast<useconds_t>(rand() % 300));
        }
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno == EEXIST ? 10 : 12;
        close(fd);
        usleep(static_cast<useconds_t>(rand() % 300));
        if (unlink(marker.c_str()) != 0) return 13;
        fl.unlock(path.c_str());
    }
    return 0;
});

// ---- orvik_resolve_filename

struct ResolveCase {
    const char* what;
    const char* content;  // null: no file at all
    int len;
    const char* expected;  // null: the logical name (cut to len-1)
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
    *os << c.what;
}

class FileSysResolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(FileSysResolve, ResolvesFirstLineSoftLink) {
    const ResolveCase& c = GetParam();
    TempDir dir;
    std::string logical = dir.file("in.dat");
    if (c.content) testutil::write_file(logical, c.content);

    // A sentinel tail shows any byte written past len.
    std::vector<char> buf(static_cast<size_t>(c.len) + 16, 'Z');
    ASSERT_EQ(0, orvik_resolve_filename(logical.c_str(), buf.data(), c.len));
    std::string expected = c.expected ? c.expected : logical.substr(0, c.len - 1);
    EXPECT_EQ(expected, std::string(buf.data()));
    for (size_t i = static_cast<size_t>(c.len); i < buf.size(); ++i)
        ASSERT_EQ('Z', buf[i]);
}

const std::string kLongFirstLine = std::string(600, 'x') + "<soft_link>/far</soft_link>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSysResolve,
    testing::Values(
        ResolveCase{"relative path with spaces",
                    "<soft_link>  ../../projects/site/app 1.0_x86 \t</soft_link>\n", 256,
                    "../../projects/site/app 1.0_x86"},
        ResolveCase{"no newline at end", "<soft_link>/abs/path</soft_link>", 256, "/abs/path"},
        ResolveCase{"entity decoded", "<soft_link>../a&amp;b&lt;c</soft_link>\n", 256, "../a&b<c"},
        ResolveCase{"element on second line", "<file>\n<soft_link>/x</soft_link>\n", 256, nullptr},
        ResolveCase{"plain data file", "1 2 3\n4 5 6\n", 256, nullptr},
        ResolveCase{"empty file", "", 256, nullptr},
        ResolveCase{"element past 511 characters", kLongFirstLine.c_str(), 256, nullptr},
        ResolveCase{"missing file", nullptr, 256, nullptr},
        ResolveCase{"link text cut", "<soft_link>abcdefghijkl</soft_link>\n", 8, "abcdefg"},
        ResolveCase{"logical name cut", nullptr, 6, nullptr},
        ResolveCase{"one byte", "<soft_link>abc</soft_link>\n", 1, ""}),
    [](const testing::TestParamInfo<ResolveCase>& p) {
        std::string name = p.param.what;
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
        return name;
    });

TEST(FileSysResolveLink, SymbolicLinkResolvesToItself) {
    TempDir dir;
    std::string real = dir.file("real");
    std::string link = dir.file("link");
    testutil::write_file(real, "<soft_link>../elsewhere</soft_link>\n");
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));

    std::string physical;
    ASSERT_EQ(0, orvik_resolve_filename_s(link.c_str(), physical));
    EXPECT_EQ(link, physical);
    // The target itself is a soft-link file: only the symbolic link stops it.
    ASSERT_EQ(0, orvik_resolve_filename_s(real.c_str(), physical));
    EXPECT_EQ("../elsewhere", physical);
}

TEST(FileSysResolveLink, NullLogicalName) {
    char buf[16] = "unchanged";
    EXPECT_EQ(-116, orvik_resolve_filename(nullptr, buf, sizeof(buf)));
    std::string s = "unchanged";
    EXPECT_EQ(-116, orvik_resolve_filename_s(nullptr, s));
    EXPECT_EQ("unchanged", s);
}

// ---- orvik_fopen

TEST(FileSysFopen, MissingFileForReadingIsNull) {
    TempDir dir;
    for (const char* mode : {"r", "rb", "r+"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(nullptr, orvik_fopen(dir.file("missing").c_str(), mode));
        EXPECT_FALSE(exists(dir.file("missing")));
    }
}

TEST(FileSysFopen, WritingIntoMissingDirectoryIsNull) {
    TempDir dir;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, orvik_fopen(dir.file("no/such/file").c_str(), "w"));
    // One wait of at most a second, not five; loosely bounded.
    EXPECT_LT(seconds_since(start), 6.0);
}

TEST(FileSysFopen, WritesAppendsAndReads) {
    TempDir dir;
    std::string path = dir.file("f");
    FILE* f = orvik_fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("one\n", f);
    fclose(f);
    f = orvik_fopen(path.c_str(), "a");
    ASSERT_NE(nullptr, f);
    fputs("two\n", f);
    fclose(f);
    f = orvik_fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    char line[16];
    ASSERT_NE(nullptr, fgets(line, sizeof(line), f));
    EXPECT_STREQ("one\n", line);
    fclose(f);
    EXPECT_EQ("one\ntwo\n", testutil::read_file(path));
}

// The plain fopen row shows that the child probe does see an inherited
// descriptor, so the orvik_fopen row means what it says.
struct InheritCase {
    const char* what;
    FILE* (*open)(const char*, const char*);
    int child_sees_it;
};

void PrintTo(const InheritCase& c, std::ostream* os) {
    *os << c.what;
}

FILE* plain_fopen(const char* path, const char* mode) {
    return fopen(path, mode);
}

class FileSysFopenInherit : public testing::TestWithParam<InheritCase> {};

TEST_P(FileSysFopenInherit, ChildSeesDescriptorOnlyWithoutCloseOnExec) {
    const InheritCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("f");
    testutil::write_file(path, "x");
    for (const char* mode : {"r", "w", "a+"}) {
        SCOPED_TRACE(mode);
        FILE* f = c.open(path.c_str(), mode);
        ASSERT_NE(nullptr, f);
        int fd = fileno(f);
        EXPECT_EQ(c.child_sees_it,
                  testutil::run_child("filesys_fd_open", {std::to_string(fd), path}));
        fclose(f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSysFopenInherit,
                         testing::Values(InheritCase{"orvik_fopen", orvik_fopen, 0},
                                         InheritCase{"plain_fopen", plain_fopen, 1}),
                         [](const testing::TestParamInfo<InheritCase>& p) {
                             return std::string(p.param.what);
                         });

// ---- orvik_delete_file

TEST(FileSysDelete, MissingAndExistingFiles) {
    TempDir dir;
    EXPECT_EQ(0, orvik_delete_file(dir.file("missing").c_str()));
    EXPECT_EQ(0, orvik_delete_file(dir.file("missing/below").c_str()));
    testutil::write_file(dir.file("f"), "data");
    EXPECT_EQ(0, orvik_delete_file(dir.file("f").c_str()));
    EXPECT_FALSE(exists(dir.file("f")));
}

// unlink() refuses a directory even to root, so it stands for a file that
// cannot be removed.
TEST(FileSysDelete, UnremovableGivesUpAfterFiveSeconds) {
    TempDir dir;
    std::string sub = dir.file("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-110, orvik_delete_file(sub.c_str()));
    double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 4.9);
    EXPECT_LT(elapsed, 5.0 + 2.0 + 5.0);
    EXPECT_TRUE(is_dir(sub.c_str()));
}

// ---- orvik_copy

TEST(FileSysCopy, CopiesContentAndMode) {
    TempDir dir;
    std::string src = dir.file("src");
    std::string dst = dir.file("dst");
    // Several chunks and a partial one, with NUL bytes in them.
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>((i * 7919) % 251);
    testutil::write_file(src, content);
    ASSERT_EQ(0, chmod(src.c_str(), 0640));
    testutil::write_file(dst, std::string(300000, 'o'));  // longer: must be truncated

    ASSERT_EQ(0, orvik_copy(src.c_str(), dst.c_str()));
    EXPECT_TRUE(testutil::read_file(dst) == content);
    EXPECT_EQ(0640u, mode_of(dst));
    double size = 0;
    ASSERT_EQ(0, file_size(dst.c_str(), size));
    EXPECT_EQ(200000.0, size);
}

TEST(FileSysCopy, EmptyFile) {
    TempDir dir;
    testutil::write_file(dir.file("src"), "");
    ASSERT_EQ(0, orvik_copy(dir.file("src").c_str(), dir.file("dst").c_str()));
    EXPECT_TRUE(exists(dir.file("dst")));
    EXPECT_EQ("", testutil::read_file(dir.file("dst")));
}

TEST(FileSysCopy, UnopenableFiles) {
    TempDir dir;
    testutil::write_file(dir.file("src"), "data");
    EXPECT_EQ(-108, orvik_copy(dir.file("missing").c_str(), dir.file("dst").c_str()));
    EXPECT_FALSE(exists(dir.file("dst")));
    EXPECT_EQ(-108, orvik_copy(dir.file("src").c_str(), dir.file("no/dst").c_str()));
}

// A directory opens for reading but fails every read: that is no copy.
TEST(FileSysCopy, FailedReadIsReported) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0755));
    EXPECT_EQ(-104, orvik_copy(dir.file("d").c_str(), dir.file("dst").c_str()));
}

// /dev/full fails every write with ENOSPC: a large copy fails in fwrite, a
// small one only when the buffer is flushed at close. The source gets the
// device's own owner and mode, so the attribute step changes nothing there.
TEST(FileSysCopy, FailedWriteIsReported) {
    struct stat dev;
    if (stat("/dev/full", &dev) != 0 || !S_ISCHR(dev.st_mode)) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    for (size_t n : {size_t{200000}, size_t{10}}) {
        SCOPED_TRACE(n);
        std::string src = dir.file("src" + std::to_string(n));
        testutil::write_file(src, std::string(n, 'a'));
        ASSERT_EQ(0, chmod(src.c_str(), dev.st_mode & 07777));
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(src.c_str(), dev.st_uid, dev.st_gid));
        }
        EXPECT_EQ(-105, orvik_copy(src.c_str(), "/dev/full"));
    }
    struct stat after;
    ASSERT_EQ(0, stat("/dev/full", &after));
    EXPECT_EQ(dev.st_mode, after.st_mode);
}

// A child whose writes fail with EFBIG once a file would grow past args[1]
// bytes (SIGXFSZ ignored), as on a full disk. It replaces args[0] with
// args[2] and exits with the negated result, or 100 + errno's being wrong.
testutil::ChildMode atomic_full("atomic_write_full", [](const std::vector<std::string>& args) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = strtoul(args.at(1).c_str(), nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
    int rc = orvik_write_file_atomically(args.at(0).c_str(), args.at(2));
    if (rc != 0 && errno != EFBIG) return 100;
    return -rc;
});

// Whole or not at all: on a disk that fills at any byte the earlier file
// stays and no temporary file is left; a stale temporary file, even a link
// to a file elsewhere, is replaced and never written through.
TEST(FileSysAtomicWrite, WholeOrNotAtAll) {
    TempDir dir;
    const std::string path = dir.file("record");
    const std::string tmp = path + ".tmp";
    ASSERT_EQ(orvik_write_file_atomically(path.c_str(), "old\n"), 0);
    EXPECT_EQ(testutil::read_file(path), "old\n");
    EXPECT_FALSE(exists(tmp));

    const std::string text = "86400\nVM job unmanageable, restarting later.\n";
    for (size_t limit : {size_t(0), size_t(4), text.size() - 1, text.size()}) {
        SCOPED_TRACE(limit);
        int status = testutil::run_child("atomic_write_full", {path, std::to_string(limit), text});
        const bool fits = limit == text.size();
        EXPECT_EQ(status, fits ? 0 : 105);
        EXPECT_EQ(testutil::read_file(path), fits ? text : "old\n");
        EXPECT_FALSE(exists(tmp));
    }

    TempDir elsewhere;
    const std::string sentinel = elsewhere.file("sentinel");
    testutil::write_file(sentinel, "keep");
    ASSERT_EQ(symlink(sentinel.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(orvik_write_file_atomically(path.c_str(), "new\n"), 0);
    EXPECT_EQ(testutil::read_file(path), "new\n");
    EXPECT_EQ(testutil::read_file(sentinel), "keep");
    EXPECT_FALSE(exists(tmp));

    // A directory in the temporary file's place cannot be replaced; a
    // directory in the file's place cannot be renamed over.
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    EXPECT_EQ(orvik_write_file_atomically(path.c_str(), "x"), -108);
    EXPECT_EQ(testutil::read_file(path), "new\n");
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    const std::string dir_path = dir.file("a_dir");
    ASSERT_EQ(mkdir(dir_path.c_str(), 0755), 0);
    EXPECT_EQ(orvik_write_file_atomically(dir_path.c_str(), "x"), -109);
    EXPECT_FALSE(exists(dir_path + ".tmp"));
}

TEST(FileSysSize, MissingFile) {
    TempDir dir;
    double size = 42;
    EXPECT_EQ(-161, file_size(dir.file("missing").c_str(), size));
    EXPECT_EQ(42, size);
}

// ---- orvik_mkdir

TEST(FileSysMkdir, Cases) {
    TempDir dir;
    ScopedUmask mask(022);
    ASSERT_EQ(0, mkdir(dir.file("existing").c_str(), 0700));
    testutil::write_file(dir.file("plain"), "x");
    ASSERT_EQ(0, symlink(dir.file("existing").c_str(), dir.file("dirlink").c_str()));

    struct Case {
        const char* name;
        int rc;
        mode_t mode;  // expected mode afterwards; 0: not checked
    };
    const Case cases[] = {
        {"fresh", 0, 0771},   {"existing", 0, 0700},  {"plain", -192, 0},
        {"dirlink", -192, 0}, {"no/parent", -192, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        EXPECT_EQ(c.rc, orvik_mkdir(path.c_str()));
        if (c.mode) {
            EXPECT_EQ(c.mode, mode_of(path));
        }
    }
    EXPECT_FALSE(is_dir(dir.file("plain").c_str()));
    EXPECT_TRUE(is_symlink(dir.file("dirlink").c_str()));
    // The process umask is left as it was.
    EXPECT_EQ(022u, umask(022));
}

// ---- type tests

TEST(FileSysTypes, DirSymlinkExists) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0755));
    testutil::write_file(dir.file("f"), "x");
    ASSERT_EQ(0, symlink(dir.file("d").c_str(), dir.file("dlink").c_str()));
    ASSERT_EQ(0, symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));

    struct Case {
        const char* name;
        bool dir, link, exists;
    };
    const Case cases[] = {
        {"d", true, false, true},         {"f", false, false, true},
        {"dlink", false, true, true},     {"dangling", false, true, false},
        {"missing", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        EXPECT_EQ(c.dir, is_dir(path.c_str()));
        EXPECT_EQ(c.link, is_symlink(path.c_str()));
        EXPECT_EQ(c.exists, orvik_file_exists(path.c_str()));
    }
}

// ---- relative_to_absolute

TEST(FileSysAbsolute, PrefixesWorkingDirectory) {
    TempDir dir;
    testutil::ScopedChdir cd(dir.path());
    char cwd[1024];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));

    char path[1024 + 16];
    relative_to_absolute("slots/0", path);
    EXPECT_EQ(std::string(cwd) + "/slots/0", path);
    relative_to_absolute("", path);
    EXPECT_EQ(std::string(cwd), path);

    // Too long: cut at 1023 characters, nothing written past 1024 bytes.
    memset(path, 'Z', sizeof(path));
    std::string longname(2000, 'n');
    relative_to_absolute(longname.c_str(), path);
    EXPECT_EQ(1023u, strlen(path));
    EXPECT_EQ(std::string(cwd) + "/", std::string(path, strlen(cwd) + 1));
    for (size_t i = 1024; i < sizeof(path); ++i)
        ASSERT_EQ('Z', path[i]);
}

// A working directory too long for the buffer gives nothing, not "/" and
// the relative name.
TEST(FileSysAbsolute, UnreadableWorkingDirectoryGivesAnEmptyPath) {
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 1100) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    }
    testutil::ScopedChdir cd(deep);
    char path[1024];
    memset(path, 'Z', sizeof(path));
    relative_to_absolute("slots/0", path);
    EXPECT_STREQ("", path);
}

// ---- DirScanner

std::vector<std::string> scan_all(const std::string& dir) {
    DirScanner scanner(dir);
    std::vector<std::string> names;
    std::string name;
    while (scanner.scan(name))
        names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileSysDirScanner, SkipsDotNames) {
    TempDir dir;
    testutil::write_file(dir.file(".hidden"), "");
    testutil::write_file(dir.file("b.txt"), "");
    ASSERT_EQ(0, mkdir(dir.file("a").c_str(), 0755));
    EXPECT_EQ((std::vector<std::string>{"a", "b.txt"}), scan_all(dir.path()));
}

TEST(FileSysDirScanner, MissingDirectoryYieldsNothing) {
    TempDir dir;
    EXPECT_TRUE(scan_all(dir.file("missing")).empty());
    testutil::write_file(dir.file("plain"), "");
    EXPECT_TRUE(scan_all(dir.file("plain")).empty());
}

// ---- FILE_LOCK

TEST(FileSysLock, ChildIsExcludedUntilUnlock) {
    TempDir dir;
    std::string path = dir.file("lockfile");
    FILE_LOCK fl;
    ASSERT_EQ(0, fl.lock(path.c_str()));
    EXPECT_TRUE(fl.locked);
    EXPECT_GE(fl.fd, 0);
    EXPECT_EQ(154, testutil::run_child("filesys_try_lock", {path}));

    EXPECT_EQ(0, fl.unlock(path.c_str()));
    EXPECT_FALSE(fl.locked);
    EXPECT_EQ(-1, fl.fd);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(0, testutil::run_child("filesys_try_lock", {path}));
}

TEST(FileSysLock, DestructorReleasesAndKeepsFile) {
    TempDir dir;
    std::string path = dir.file("lockfile");
    {
        ScopedUmask mask(0);
        FILE_LOCK fl;
        ASSERT_EQ(0, fl.lock(path.c_str()));
        EXPECT_EQ(0664u, mode_of(path));
    }
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(0, testutil::run_child("filesys_try_lock", {path}));
}

TEST(FileSysLock, HeldByChild) {
    TempDir dir;
    std::string path = dir.file("lockfile");
    std::string ready = dir.file("ready");
    std::string release = dir.file("release");
    int pid = testutil::spawn_child("filesys_hold_lock", {path, ready, release});
    ASSERT_GT(pid, 0);
    bool child_ready = testutil::wait_until([&] { return exists(ready); }, 60.0);
    if (!child_ready) testutil::write_file(release, "");  // let the child end
    ASSERT_TRUE(child_ready);

    FILE_LOCK fl;
    EXPECT_EQ(-154, fl.lock(path.c_str()));
    EXPECT_FALSE(fl.locked);
    int fd = fl.fd;
    EXPECT_GE(fd, 0);  // kept for the next try

    testutil::write_file(release, "");
    EXPECT_EQ(0, testutil::wait_child(pid));
    EXPECT_EQ(0, fl.lock(path.c_str()));
    EXPECT_TRUE(fl.locked);
    EXPECT_EQ(fd, fl.fd);
}

// The file is deleted at unlock. One that waited on the old file (its
// descriptor kept for the next try) must not take the lock on that
// deleted file while a third instance holds the new one at the path.
TEST(FileSysLock, WaiterOnDeletedFileDoesNotShareTheSlot) {
    TempDir dir;
    std::string path = dir.file("lockfile");
    int first = testutil::spawn_child(
        "filesys_hold_and_unlock", {path, dir.file("ready1"), dir.file("release1")});
    ASSERT_GT(first, 0);
    bool ready = testutil::wait_until([&] { return exists(dir.file("ready1")); }, 60.0);
    if (!ready) testutil::write_file(dir.file("release1"), "");
    ASSERT_TRUE(ready);

    FILE_LOCK waiter;
    EXPECT_EQ(-154, waiter.lock(path.c_str()));
    testutil::write_file(dir.file("release1"), "");
    EXPECT_EQ(0, testutil::wait_child(first));
    EXPECT_FALSE(exists(path));

    int third = testutil::spawn_child(
        "filesys_hold_and_unlock", {path, dir.file("ready3"), dir.file("release3")});
    ASSERT_GT(third, 0);
    ready = testutil::wait_until([&] { return exists(dir.file("ready3")); }, 60.0);
    if (!ready) testutil::write_file(dir.file("release3"), "");
    ASSERT_TRUE(ready);

    EXPECT_EQ(-154, waiter.lock(path.c_str()));
    EXPECT_FALSE(waiter.locked);

    testutil::write_file(dir.file("release3"), "");
    EXPECT_EQ(0, testutil::wait_child(third));
    // Once free, the lock taken is the one on the file at the path.
    ASSERT_EQ(0, waiter.lock(path.c_str()));
    struct stat by_fd, by_path;
    ASSERT_EQ(0, fstat(waiter.fd, &by_fd));
    ASSERT_EQ(0, stat(path.c_str(), &by_path));
    EXPECT_TRUE(by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino);
    EXPECT_EQ(0, waiter.unlock(path.c_str()));
}

// Three instances take and give up the lock in turn, each deleting the
// file at unlock: never two holders at once.
TEST(FileSysLock, InstancesTakingTurnsNeverHoldTogether) {
    TempDir dir;
    const std::string path = dir.file("lockfile");
    const std::string marker = dir.file("holder");
    std::vector<int> pids;
    for (int i = 0; i < 3; i++) {
        pids.push_back(testutil::spawn_child("filesys_lock_rounds", {path, marker, "300"}));
        ASSERT_GT(pids.back(), 0);
    }
    for (int pid : pids) EXPECT_EQ(0, testutil::wait_child(pid));
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(exists(path));
}

TEST(FileSysLock, OpenFailure) {
    TempDir dir;
    FILE_LOCK fl;
    EXPECT_EQ(-121, fl.lock(dir.file("no/lockfile").c_str()));
    EXPECT_EQ(-1, fl.fd);
    EXPECT_FALSE(fl.locked);
}

}  // namespace
