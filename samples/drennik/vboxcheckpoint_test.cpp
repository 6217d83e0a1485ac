/*
 * Runs VBOX_CHECKPOINT against real files, checking exact texts, parsing, and what stays on disk
 * when a write fails or the writer is killed. The checkpoint file names are relative, so the tests
 * change into a temporary directory before they touch a record. The text builders give the
 * expected bytes independently of the code under test. Two child modes, started by name, do what
 * the test process cannot do to itself: write under a file size limit, and write until killed.
 * Their values must agree with those the parent tests compare against.
 */
#include "vboxcheckpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesys.h"
#include "testutil.h"

namespace {

// Repeats the layout of VBOX_CHECKPOINT::write() byte for byte, so a change of format there must
// be made here too. The times are passed as text because write() prints them with "%f": 123.5 has
// to be given as "123.500000".
std::string checkpoint_text(const char* elapsed, const char* cpu, int webapi, int rd) {
    return std::string("<vbox_checkpoint>\n    <elapsed_time>") + elapsed +
           "</elapsed_time>\n    <cpu_time>" + cpu + "</cpu_time>\n    <webapi_port>" +
           std::to_string(webapi) + "</webapi_port>\n    <remote_desktop_port>" +
           std::to_string(rd) + "</remote_desktop_port>\n</vbox_checkpoint>\n";
}

std::string webapi_text(int port) {
    return "<webapi>\n  <host_port>" + std::to_string(port) + "</host_port>\n</webapi>\n";
}

std::string remote_desktop_text(int port) {
    return "<remote_desktop>\n  <host_port>" + std::to_string(port) +
           "</host_port>\n</remote_desktop>\n";
}

// The names in the working directory that end in ".tmp".
std::vector<std::string> temporary_files() {
    std::vector<std::string> found;
    DirScanner scan(".");
    std::string name;
    while (scan.scan(name)) {
        // The size test comes first so that the subtraction cannot wrap below zero; a file named
        // just ".tmp" is not counted.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// Runs update() with its log lines captured and dropped, for steps where only the result matters.
// The starting value 1 is no result of update(), so it would show that the call never ran.
int quiet_update(VBOX_CHECKPOINT& cp, double elapsed, double cpu) {
    int rc = 1;
    testutil::capture_stderr([&] { rc = cp.update(elapsed, cpu); });
    return rc;
}

// Values of the fault tests.
constexpr int kOldWebapi = 11, kOldRd = 12, kNewWebapi = 8080, kNewRd = 5900;

// A child whose writes fail once a file would grow past args[0] bytes
// (EFBIG, SIGXFSZ ignored). Exits with the negated result of update().
testutil::ChildMode fsize_child("ckpt_fsize_limit", [](const std::vector<std::string>& args) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead, so
    // that the error path of update() runs and its result can be reported.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = strtoul(args.at(0).c_str(), nullptr, 10);
    // 99 differs from 0 and from the negated error codes 105, 108 and 109, so a failed setup is
    // not taken for a result of update().
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
    VBOX_CHECKPOINT cp;
    cp.webapi_port = kNewWebapi;
    cp.remote_desktop_port = kNewRd;
    // An exit status holds only 0 to 255, so the negative result is turned round: -105 leaves as
    // 105. The two times must stay equal to those in new_text of the test that starts this child.
    return -cp.update(777.25, 555.5);
});

// Writes checkpoints with values derived from a counter that starts at
// args[0], as fast as it can, until killed.
int counter_port(long i) {
    // Keeps the number within the range of a port: 1000000 gives 40000, and 60000 wraps to 0.
    return static_cast<int>(i % 60000);
}
testutil::ChildMode loop_child("ckpt_update_loop", [](const std::vector<std::string>& args) {
    VBOX_CHECKPOINT cp;
    // The loop has no end condition; the parent stops it with SIGKILL.
    for (long i = strtol(args.at(0).c_str(), nullptr, 10);; ++i) {
        cp.webapi_port = counter_port(i);
        cp.remote_desktop_port = counter_port(i + 1);
        // All four fields follow from i, so a file mixed from two updates can be recognised. Whole
        // numbers and halves of this size survive both the double and the six decimals of "%f"
        // exactly.
        cp.update(static_cast<double>(i), 2.0 * i + 0.5);
    }
    return 0;
});

TEST(VboxCheckpointTest, WriteGivesExactTextsAndPortFilesOnce) {
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 0;
    cp.remote_desktop_port = 590;
    // Both times are exact in binary and in six decimals, which lets the values read back below be
    // compared with plain equality.
    std::string out = testutil::capture_stderr([&] { EXPECT_EQ(cp.update(123.5, 100.25), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(testutil::read_file("vbox_checkpoint.xml"),
              checkpoint_text("123.500000", "100.250000", 0, 590));
    // Port 0, meaning none, is still written out: the port file is created whatever the port is.
    EXPECT_EQ(testutil::read_file("vbox_webapi.xml"), webapi_text(0));
    EXPECT_EQ(testutil::read_file("vbox_remote_desktop.xml"), remote_desktop_text(590));
    EXPECT_TRUE(temporary_files().empty());

    VBOX_CHECKPOINT back;
    EXPECT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 123.5);
    EXPECT_EQ(back.cpu_time, 100.25);
    EXPECT_EQ(back.webapi_port, 0);
    EXPECT_EQ(back.remote_desktop_port, 590);

    // The port files are announced once; later writes leave them alone.
    cp.webapi_port = 8080;
    cp.remote_desktop_port = 591;
    // write() alone keeps the times of the earlier update(), so only the two ports differ in the
    // expected text.
    EXPECT_EQ(cp.write(), 0);
    EXPECT_EQ(testutil::read_file("vbox_checkpoint.xml"),
              checkpoint_text("123.500000", "100.250000", 8080, 591));
    EXPECT_EQ(testutil::read_file("vbox_webapi.xml"), webapi_text(0));
    EXPECT_EQ(testutil::read_file("vbox_remote_desktop.xml"), remote_desktop_text(590));

    // A huge time (301 digits) is written whole, not cut.
    EXPECT_EQ(cp.update(1e300, 1e300), 0);
    // 301 digits, the point and six decimals make 308 characters, so 400 leaves room for the
    // terminating null.
    char digits[400];
    snprintf(digits, sizeof(digits), "%f", 1e300);
    EXPECT_EQ(testutil::read_file("vbox_checkpoint.xml"),
              checkpoint_text(digits, digits, 8080, 591));
}

TEST(VboxCheckpointTest, ParseCases) {
    const std::string u = "VBOX_CHECKPOINT::parse(): unexpected text ";
    struct {
        const char* name;
        std::string text;
        int rc;
        double want[4];  // elapsed, cpu, webapi port, remote-desktop port
        std::vector<std::string> log;
    } cases[] = {
        {"only elapsed time",
         "<vbox_checkpoint><elapsed_time>50</elapsed_time></vbox_checkpoint>",
         0,
         {50, 0, 0, 0},
         {}},
        {"any order",
         "<?xml version=\"1.0\"?><vbox_checkpoint><remote_desktop_port>4</remote_desktop_port>"
         "<webapi_port>3</webapi_port><cpu_time>2</cpu_time><elapsed_time>1</elapsed_time>"
         "</vbox_checkpoint>",
         0,
         {1, 2, 3, 4},
         {}},
        // Cut inside the cpu_time value: its reader meets the end of input.
        {"cut file",
         checkpoint_text("12.500000", "9.000000", 7, 8).substr(0, 80),
         -112,
         {12.5, 0, 0, 0},
         {u + "cpu_time"}},
        {"stray items",
         "<vbox_checkpoint>junk<foo>1</foo><webapi_port>x</webapi_port>"
         "<webapi_port>7</webapi_port></vbox_checkpoint>",
         0,
         {0, 0, 7, 0},
         {u + "junk", u + "foo", u + "1", u + "/foo", u + "webapi_port", u + "/webapi_port"}},
        {"other root", "<vbox_job></vbox_job>", -112, {0, 0, 0, 0}, {}},
        {"empty file", "", -112, {0, 0, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir slot;
        testutil::ScopedChdir cd(slot.path());
        testutil::write_file("vbox_checkpoint.xml", c.text);
        // A new record starts with all fields 0, so a 0 among the wanted values also shows that
        // parse() left that field alone.
        VBOX_CHECKPOINT cp;
        int rc = 1;
        std::string out = testutil::capture_stderr([&] { rc = cp.parse(); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(cp.elapsed_time, c.want[0]);
        // In the cut file, 80 bytes end after "9.000" of the cpu_time value. Without its closing
        // tag the value is not stored, so cpu_time stays 0 while the 12.5 read before it is kept.
        EXPECT_EQ(cp.cpu_time, c.want[1]);
        EXPECT_EQ(cp.webapi_port, c.want[2]);
        EXPECT_EQ(cp.remote_desktop_port, c.want[3]);
        // Order and number of messages count as well. A known element with a bad value is logged
        // like an unknown one, as for the "x" port, while a wrong root gives no message because
        // parse() returns before its loop.
        EXPECT_EQ(testutil::log_messages(out), c.log);
    }
}

TEST(VboxCheckpointTest, MissingFileLeavesRecordUnchanged) {
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    VBOX_CHECKPOINT cp;
    // Four different values, none of them 0, so a cleared or swapped field would show.
    cp.elapsed_time = 1;
    cp.cpu_time = 2;
    cp.webapi_port = 3;
    cp.remote_desktop_port = 4;
    EXPECT_EQ(cp.parse(), -108);
    EXPECT_EQ(cp.elapsed_time, 1);
    EXPECT_EQ(cp.cpu_time, 2);
    EXPECT_EQ(cp.webapi_port, 3);
    EXPECT_EQ(cp.remote_desktop_port, 4);
}

// Whatever byte the disk fills at, the old checkpoint stays whole, no
// temporary file is left, and a port file is either absent or whole.
TEST(VboxCheckpointTest, WriteFailingAtAnyByteKeepsOldFile) {
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    VBOX_CHECKPOINT old;
    old.webapi_port = kOldWebapi;
    old.remote_desktop_port = kOldRd;
    ASSERT_EQ(quiet_update(old, 1, 2), 0);
    const std::string old_text = testutil::read_file("vbox_checkpoint.xml");
    const std::string new_text = checkpoint_text("777.250000", "555.500000", kNewWebapi, kNewRd);

    // The last limit equals the size of the new text and is the only one at which the checkpoint
    // fits. It has to come last, since success replaces the old file that the earlier rounds
    // compare with.
    for (size_t limit = 0; limit <= new_text.size(); ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // write() creates the port files only when they are missing, so they are removed to make
        // the child attempt them again under this limit.
        remove("vbox_webapi.xml");
        remove("vbox_remote_desktop.xml");
        int status = -1;
        testutil::capture_stderr(
            [&] { status = testutil::run_child("ckpt_fsize_limit", {std::to_string(limit)}); });
        bool fits = limit == new_text.size();
        ASSERT_EQ(status, fits ? 0 : 105);
        EXPECT_EQ(testutil::read_file("vbox_checkpoint.xml"), fits ? new_text : old_text);
        VBOX_CHECKPOINT back;
        EXPECT_EQ(back.parse(), 0);
        EXPECT_TRUE(temporary_files().empty());
        for (const auto& f :
             {std::make_pair("vbox_webapi.xml", webapi_text(kNewWebapi)),
              std::make_pair("vbox_remote_desktop.xml", remote_desktop_text(kNewRd))}) {
            // The port files are shorter than the checkpoint and are attempted even after it
            // fails. With port 8080 the web-API text has 49 bytes, so from limit 49 on that file
            // appears although update() still returns -105.
            bool whole = limit >= f.second.size();
            EXPECT_EQ(orvik_file_exists(f.first), whole) << f.first;
            if (whole) {
                EXPECT_EQ(testutil::read_file(f.first), f.second) << f.first;
            }
        }
        if (fits) {
            // The old file is no longer needed as the reference.
            EXPECT_EQ(back.elapsed_time, 777.25);
        }
    }
}

// A writer killed at a random moment leaves a checkpoint that parses whole
// and holds one of the value sets it wrote.
TEST(VboxCheckpointTest, KilledWriterLeavesCompleteFile) {
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    VBOX_CHECKPOINT first;
    // This is the value set for i = 0, so a reader that comes before the child's first write still
    // finds a consistent file.
    first.webapi_port = counter_port(0);
    first.remote_desktop_port = counter_port(1);
    ASSERT_EQ(quiet_update(first, 0, 0.5), 0);

    unsigned seed =
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The seed is shown on failure so that the same delays can be used again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, 20000);

    auto read_back = [](VBOX_CHECKPOINT& cp) {
        // parse() does not clear the record, so without this a failed read could pass on values
        // from an earlier one.
        cp.clear();
        int rc = 1;
        testutil::capture_stderr([&] { rc = cp.parse(); });
        return rc;
    };
    auto consistent = [](const VBOX_CHECKPOINT& cp) {
        // The counter is recovered from elapsed_time and the other fields are checked against it:
        // 1000000 requires cpu_time 2000000.5 and ports 40000 and 40001.
        long i = static_cast<long>(cp.elapsed_time);
        return cp.elapsed_time == static_cast<double>(i) && cp.cpu_time == 2.0 * i + 0.5 &&
               cp.webapi_port == counter_port(i) && cp.remote_desktop_port == counter_port(i + 1);
    };

    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds start a million apart, so a file left by the previous child stays below start
        // unless that child made a million updates.
        long start = round * 1000000L;
        int pid = testutil::spawn_child("ckpt_update_loop", {std::to_string(start)});
        ASSERT_GT(pid, 0);
        // Readers racing the writer see whole files too.
        int bad_reads = 0;
        // Waits until a value set of this child is on disk, so that the kill falls into its stream
        // of updates and not into its startup. Reads made meanwhile are counted and judged later,
        // once the child is gone.
        bool writing = testutil::wait_until([&] {
            VBOX_CHECKPOINT cp;
            if (read_back(cp) != 0 || !consistent(cp)) ++bad_reads;
            return cp.elapsed_time >= start;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        kill(pid, SIGKILL);
        EXPECT_EQ(testutil::wait_child(pid), 128 + SIGKILL);
        // Asserted only after the kill and the wait, because a failed assertion leaves the test at
        // once and would leave the child running.
        ASSERT_TRUE(writing);
        EXPECT_EQ(bad_reads, 0);

        // Temporary files are not checked here: a kill between creating one and renaming it can
        // leave it behind.
        VBOX_CHECKPOINT cp;
        ASSERT_EQ(read_back(cp), 0);
        EXPECT_TRUE(consistent(cp)) << cp.elapsed_time << " " << cp.cpu_time;
        EXPECT_GE(cp.elapsed_time, start);
    }
    // Written by the first update and never again.
    EXPECT_EQ(testutil::read_file("vbox_webapi.xml"), webapi_text(counter_port(0)));
    EXPECT_EQ(testutil::read_file("vbox_remote_desktop.xml"), remote_desktop_text(counter_port(1)));
}

// A temporary file that cannot be created, or a rename that fails, leaves
// what was there before.
TEST(VboxCheckpointTest, UnwritablePlacesGiveErrorAndKeepOldFile) {
    struct {
        const char* name;
        const char* directory;  // made a directory before the write
        int rc;
        const char* log_start;
    } cases[] = {
        {"temporary file is a directory", "vbox_checkpoint.xml.tmp", -108,
         "VBOX_CHECKPOINT::write(): can't create vbox_checkpoint.xml.tmp: "},
        {"checkpoint file is a directory", "vbox_checkpoint.xml", -109,
         "VBOX_CHECKPOINT::write(): can't rename vbox_checkpoint.xml.tmp to "
         "vbox_checkpoint.xml: "},
        {"port file's temporary file is a directory", "vbox_webapi.xml.tmp", -108,
         "VBOX_CHECKPOINT::write(): can't create vbox_webapi.xml.tmp: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir slot;
        testutil::ScopedChdir cd(slot.path());
        VBOX_CHECKPOINT cp;
        cp.remote_desktop_port = kOldRd;
        bool dir_is_checkpoint = std::string(c.directory) == "vbox_checkpoint.xml";
        // When the checkpoint itself is to be a directory, no first update is made, as mkdir would
        // fail on the existing file.
        if (!dir_is_checkpoint) {
            ASSERT_EQ(quiet_update(cp, 1, 2), 0);
        }
        std::string old_text = testutil::read_file("vbox_checkpoint.xml");
        // Makes update() attempt this port file again; otherwise the last case would never reach
        // its blocked temporary file.
        remove("vbox_webapi.xml");
        ASSERT_EQ(mkdir(c.directory, 0755), 0);

        int rc = 1;
        std::string out = testutil::capture_stderr([&] { rc = cp.update(3, 4); });
        EXPECT_EQ(rc, c.rc);
        std::vector<std::string> msgs = testutil::log_messages(out);
        ASSERT_EQ(msgs.size(), 1u) << out;
        // Only the start is compared, since the message ends in the system's own error text.
        EXPECT_EQ(msgs[0].rfind(c.log_start, 0), 0u) << msgs[0];
        EXPECT_TRUE(is_dir(c.directory));
        if (dir_is_checkpoint) {
            // A failed rename must remove its temporary file. The other cases cannot check this
            // way, because their directory's own name ends in ".tmp".
            EXPECT_TRUE(temporary_files().empty());
        } else if (std::string(c.directory) == "vbox_checkpoint.xml.tmp") {
            EXPECT_EQ(testutil::read_file("vbox_checkpoint.xml"), old_text);
        } else {
            // Only the port file failed: the checkpoint went on regardless.
            EXPECT_EQ(testutil::read_file("vbox_checkpoint.xml"),
                      checkpoint_text("3.000000", "4.000000", 0, kOldRd));
            EXPECT_FALSE(orvik_file_exists("vbox_webapi.xml"));
        }
    }
}

}  // namespace
