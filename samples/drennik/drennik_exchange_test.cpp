// The driver's exchange with the guest, run in a temporary slot directory
// against the controller double and the runtime without its timer thread
// (the runtime's files, "trickle_up.xml" and "orvik_ufr_" requests, are what
// the client would see).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "drennik.h"
#include "drennik_shared_dir.h"
#include "driver_test_util.h"
#include "error_numbers.h"
#include "orvik_api.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "unique_fd.h"
#include "vboxlogging.h"

namespace {

using drivertest::FakeVM;
using testutil::capture_stderr;
using testutil::log_messages;
using testutil::read_file;
using testutil::write_file;

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone. The refusal tests depend on this to tell a removed link from a removed target.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Matches a whole line, not a part of one. It serves the checks where other log lines may stand
// beside the expected one.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A slot directory with its "shared" directory, the working directory for
// the life of the test.
class ExchangeTest : public ::testing::Test {
  protected:
    // cd_ is initialized before the body runs, so the relative "shared" below lands inside the
    // temporary slot and not in the directory the test program was started from.
    ExchangeTest() : cd_(slot_.path()) {
        mkdir("shared", 0755);
        driver_reset_settle_watch();
        // The driver opens "shared" once and holds it for later looks. Each test has a new slot,
        // so without this reset a look could still go to the directory of the test before.
        driver_reset_shared();
    }

    // A name may hold a subdirectory, as in "sub/file", but the test has to make that directory
    // first.
    void shared(const std::string& name, const std::string& content) {
        write_file("shared/" + name, content);
    }
    // Runs fn and returns its log lines without their prefixes.
    static std::vector<std::string> logged(const std::function<void()>& fn) {
        // fn runs inside the capture, so a test passes its results out through variables captured
        // by reference.
        return log_messages(capture_stderr(fn));
    }

    // Must stay declared before cd_: members are built in declaration order, and cd_ takes
    // slot_.path() in its initializer. Destruction runs the other way round, so cd_ ends while the
    // directory object still exists.
    testutil::TempDir slot_;
    testutil::ScopedChdir cd_;
    FakeVM vm_;
    // An hour after the test wrote its files: the guest has long finished
    // writing them.
    FakeClock later_{static_cast<double>(time(nullptr)) + 3600};
};

// --- Fraction done ---

struct FractionCase {
    const char* label;
    std::string content;
    double expected;
};

// Builds the long files of the table: 1500 times the four bytes of "0.9\n" is 6000 bytes, so a
// number in that part lies far outside the 32 bytes read from the end.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// A file that is there sets the fraction, even when it holds no number: an empty file or a word
// gives 0. The last number decides alone, so "0.4\nNAN\n" gives 0 and does not fall back to 0.4.
// Infinite values are clamped like the others, inf to 1 and -inf to 0.
TEST_F(ExchangeTest, FractionDoneIsTheLastNumberNearTheEndClamped) {
    // The tail "0.6\n" + 28 bytes of text: the 32 bytes start inside the
    // line "progress:0.6", whose whole would read as no number at all.
    const std::string text28 = "status: still going strong!\n";
    // The cut case depends on this length: "0.6\n" is 4 bytes, and 4 + 28 = 32. With a longer text
    // the number would slip out of the tail; with a shorter one the tail would start in
    // "progress:".
    ASSERT_EQ(text28.size(), 28u);
    const std::vector<FractionCase> cases = {
        {"three lines", "0.1\n0.2\n0.35\n", 0.35},
        {"above one", "1.7\n", 1.0},
        {"below zero", "-0.2\n", 0.0},
        {"a word", "done\n", 0.0},
        {"no line break", "0.25", 0.25},
        {"empty", "", 0.0},
        {"cut inside a line", repeat("0.9\n", 1500) + "progress:0.6\n" + text28, 0.6},
        {"no number in the tail", repeat("0.5\n", 1500) + "this line is text only, no numbers\n",
         0.0},
        // Numbers that are none, or beyond any range, as sscanf reads them.
        {"nan", "nan\n", 0.0},
        {"NAN after a number", "0.4\nNAN\n", 0.0},
        {"-nan", "-nan\n", 0.0},
        {"inf", "inf\n", 1.0},
        {"-inf", "-inf\n", 0.0},
        {"infinity", "infinity\n", 1.0},
        {"1e999", "1e999\n", 1.0},
        {"-1e999", "-1e999\n", 0.0},
    };
    vm_.fraction_done_filename = "progress.txt";
    for (const FractionCase& c : cases) {
        shared("progress.txt", c.content);
        // None of the expected values is 0.42, so a read that leaves the fraction alone fails the
        // comparison.
        double frac = 0.42;
        read_fraction_done(frac, vm_);
        EXPECT_DOUBLE_EQ(frac, c.expected) << c.label;
    }
}

// A missing file differs from an empty one: the caller's fraction is kept instead of being set to
// 0, and nothing is logged, since the guest may not have written any progress yet.
TEST_F(ExchangeTest, MissingFractionFileLeavesTheFraction) {
    vm_.fraction_done_filename = "progress.txt";
    double frac = 0.42;
    std::vector<std::string> log = logged([&] { read_fraction_done(frac, vm_); });
    EXPECT_EQ(frac, 0.42);
    EXPECT_TRUE(log.empty());
}

// --- Completion and temporary-exit triggers ---

TEST_F(ExchangeTest, CompletionFileGivesStatusZeroOrOneNoticeAndMessage) {
    struct Case {
        std::string content;
        // The first line is reduced to success or failure: 3 and -1 both give 1, while 0 and the
        // unreadable "oops" give 0.
        unsigned long exit_code;
        // Any number but 0 on the second line makes a notice, so 7 counts as true; a word such as
        // "no" gives false.
        bool is_notice;
        // The message is what follows the second line. Line breaks inside it stay and the trailing
        // "\r\n\n" is stripped. The 1000 characters of the last case are below the 1024 at which a
        // message is cut.
        std::string message;
    } cases[] = {
        {"3\n0\nThe job failed.\n", 1, false, "The job failed."},
        {"0\n1\nAll done.\nSecond line.\r\n\n", 0, true, "All done.\nSecond line."},
        {"-1\n7\n", 1, true, ""},
        {"oops\nno\n" + std::string(1000, 'm') + "\n", 0, false, std::string(1000, 'm')},
    };
    vm_.completion_trigger_file = "finished";
    EXPECT_FALSE(completion_file_exists(vm_));
    for (const Case& c : cases) {
        shared("finished", c.content);
        ASSERT_TRUE(completion_file_exists(vm_));
        unsigned long exit_code = 99;
        // Starts as the opposite of the expected flag, so a read that never sets it fails. The 99
        // and "stale" around it do the same for the other two outputs.
        bool is_notice = !c.is_notice;
        std::string message = "stale";
        read_completion_file_info(exit_code, is_notice, message, vm_);
        EXPECT_EQ(exit_code, c.exit_code) << c.content;
        EXPECT_EQ(is_notice, c.is_notice) << c.content;
        EXPECT_EQ(message, c.message) << c.content;
        EXPECT_TRUE(exists("shared/finished")) << "the read leaves the file";
    }
}

// The three outputs are treated differently when the file has nothing for them: the exit code and
// the message are reset to 0 and empty, but the notice flag keeps the value the caller gave it. A
// caller must therefore set the flag before the call.
TEST_F(ExchangeTest, ShortOrVanishedCompletionFileKeepsNoticeFlag) {
    vm_.completion_trigger_file = "finished";
    unsigned long exit_code = 99;
    bool is_notice = true;
    std::string message = "stale";
    read_completion_file_info(exit_code, is_notice, message, vm_);  // no file
    EXPECT_EQ(exit_code, 0u);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "");

    shared("finished", "5\n");  // line 2 missing
    // The first line still counts when the second is missing: 5 becomes 1, and the flag stays true
    // from before.
    read_completion_file_info(exit_code, is_notice, message, vm_);
    EXPECT_EQ(exit_code, 1u);
    EXPECT_TRUE(is_notice);
}

// Unlike the exit code of the completion file, the delay is passed on as the number written,
// negative ones included, so judging its range is left to the caller. Reading does not remove the
// file; that takes the separate delete call.
TEST_F(ExchangeTest, TemporaryExitFileGivesDelayAsWrittenAndIsDeletable) {
    vm_.temporary_exit_trigger_file = "later";
    EXPECT_FALSE(temporary_exit_file_exists(vm_));
    shared("later", "600\n1\nBack in ten minutes.\n");
    ASSERT_TRUE(temporary_exit_file_exists(vm_));
    int delay = -1;
    bool is_notice = false;
    std::string message;
    read_temporary_exit_file_info(delay, is_notice, message, vm_);
    EXPECT_EQ(delay, 600);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "Back in ten minutes.");
    EXPECT_TRUE(exists("shared/later"));

    shared("later", "-5\n0\n");
    // The variables still hold the first file's values, so this read has to overwrite the true
    // flag and clear the old message, not just set the delay.
    read_temporary_exit_file_info(delay, is_notice, message, vm_);
    EXPECT_EQ(delay, -5);
    EXPECT_FALSE(is_notice);
    EXPECT_EQ(message, "");

    EXPECT_EQ(delete_temporary_exit_trigger_file(vm_), 0);
    EXPECT_FALSE(exists("shared/later"));
    EXPECT_FALSE(temporary_exit_file_exists(vm_));
    EXPECT_EQ(delete_temporary_exit_trigger_file(vm_), 0) << "a missing file is success";
}

// An empty name means that no trigger is configured. Joined to "shared/" it would name the
// directory itself, which does exist, so it has to be ruled out before any look at the disk.
// Deleting such a trigger counts as success.
TEST_F(ExchangeTest, UnnamedTriggersNeverExist) {
    shared("x", "1\n");
    EXPECT_FALSE(completion_file_exists(vm_));
    EXPECT_FALSE(temporary_exit_file_exists(vm_));
    EXPECT_EQ(delete_temporary_exit_trigger_file(vm_), 0);
}

// --- Throttles ---

TEST(ExchangeThrottleTest, CpuAndNetworkLimitsFromThePreferences) {
    struct Case {
        // The CPU limit is a percentage cut to a whole number: 75.9 gives 75, 0 stands for no
        // limit and gives 100, and 0.5 is raised to 1. The network limits are bytes per second,
        // divided by 1024 for the call: 102400 gives 100. With both set the smaller one wins, and
        // a 0 on one side leaves the other in force.
        double cpu, down, up;
        std::vector<std::string> calls;
    } cases[] = {
        {0, 0, 0, {"set_cpu_usage 100"}},
        {0.5, 0, 0, {"set_cpu_usage 1"}},
        {75.9, 0, 0, {"set_cpu_usage 75"}},
        {100, 102400, 0, {"set_cpu_usage 100", "set_network_usage 100"}},
        {100, 102400, 51200, {"set_cpu_usage 100", "set_network_usage 50"}},
        {100, 51200, 102400, {"set_cpu_usage 100", "set_network_usage 50"}},
        {100, 0, 51200, {"set_cpu_usage 100", "set_network_usage 50"}},
        {100, 1000, 0, {"set_cpu_usage 100", "set_network_usage 0"}},
    };
    for (const Case& c : cases) {
        // A new double for each case, because its calls list grows with each call and is compared
        // whole.
        FakeVM vm;
        APP_INIT_DATA aid;
        aid.global_prefs.cpu_usage_limit = c.cpu;
        aid.global_prefs.max_bytes_sec_down = c.down;
        aid.global_prefs.max_bytes_sec_up = c.up;
        set_throttles(aid, vm);
        EXPECT_EQ(vm.calls, c.calls) << c.cpu << " " << c.down << " " << c.up;
    }
}

// --- Floppy ---

TEST_F(ExchangeTest, FloppyGetsTheSixLinesOrTheInitDataFile) {
    APP_INIT_DATA aid;
    snprintf(aid.user_name, sizeof(aid.user_name), "%s", "Ann Example");
    snprintf(aid.authenticator, sizeof(aid.authenticator), "%s", "0123abcd");
    aid.userid = 42;
    aid.hostid = -7;
    // 0.1 has no exact binary form, so the 17 significant digits of the output show it as
    // 0.10000000000000001, enough to read the same double back. 12345.5 is exact and prints short.
    aid.user_total_credit = 0.1;
    aid.host_total_credit = 12345.5;
    // Lies in the slot directory, not in "shared": it is the client's file for the job, and the
    // guest gets its content through the floppy.
    write_file("init_data.xml", "<app_init_data>\n<userid>42</userid>\n</app_init_data>\n");

    set_floppy_image(aid, vm_);
    EXPECT_TRUE(vm_.calls.empty()) << "no floppy without enable_floppyio";

    vm_.enable_floppyio = true;
    // Chooses between the two contents: set, the floppy gets the six ORVIK_ lines made from aid;
    // clear, it gets the text of init_data.xml. Both results collect in vm_.calls and are compared
    // together, in call order.
    vm_.enable_cern_dataformat = true;
    set_floppy_image(aid, vm_);
    vm_.enable_cern_dataformat = false;
    set_floppy_image(aid, vm_);
    EXPECT_EQ(vm_.calls,
              (std::vector<std::string>{
                  "write_floppy ORVIK_USERNAME=Ann Example\n"
                  "ORVIK_AUTHENTICATOR=0123abcd\n"
                  "ORVIK_USERID=42\n"
                  "ORVIK_HOSTID=-7\n"
                  "ORVIK_USER_TOTAL_CREDIT=0.10000000000000001\n"
                  "ORVIK_HOST_TOTAL_CREDIT=12345.5\n",
                  "write_floppy <app_init_data>\n<userid>42</userid>\n</app_init_data>\n",
              }));
}

// enable_cern_dataformat is not set, so the driver looks for init_data.xml, which this slot lacks.
// The failure costs a warning but does not stop the call: the VM still gets one write_floppy, with
// empty text.
TEST_F(ExchangeTest, FloppyWithoutInitDataWarnsAndWritesNothing) {
    APP_INIT_DATA aid;
    vm_.enable_floppyio = true;
    std::vector<std::string> log = logged([&] { set_floppy_image(aid, vm_); });
    EXPECT_EQ(log, std::vector<std::string>{
                       "WARNING: Cannot write init_data.xml to floppy abstration device"});
    EXPECT_EQ(vm_.calls, std::vector<std::string>{"write_floppy "});
}

// --- Addresses for the client ---

class ExchangeAddressTest : public ExchangeTest {
  protected:
    // The runtime keeps the addresses for the whole process. Clearing them before and after each
    // test stops an address reported by one test from making the "waiting" checks of another come
    // out true.
    ExchangeAddressTest() { clear(); }
    ~ExchangeAddressTest() override { clear(); }
    static void clear() { orvik_testing::clear_addresses(); }
};

// The same call is made three times with one condition changed each time: no port, then a port
// together with a "graphics_app" file, then the port alone. Only the last may log and hand over an
// address.
TEST_F(ExchangeAddressTest, WebApplicationUrlUnlessNoPortOrGraphicsApp) {
    vm_.pf_host_port = 0;
    std::vector<std::string> log = logged([&] { report_web_graphics_url(client_runtime(), vm_); });
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(orvik_testing::web_graphics_url_waiting());

    vm_.pf_host_port = 8080;
    // An empty file is enough, since its presence in the slot is what holds the web address back.
    write_file("graphics_app", "");
    log = logged([&] { report_web_graphics_url(client_runtime(), vm_); });
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(orvik_testing::web_graphics_url_waiting());

    unlink("graphics_app");
    log = logged([&] { report_web_graphics_url(client_runtime(), vm_); });
    EXPECT_EQ(
        log, std::vector<std::string>{"Detected: Web Application Enabled (http://localhost:8080)"});
    EXPECT_TRUE(orvik_testing::web_graphics_url_waiting());
    EXPECT_STREQ(orvik_testing::web_graphics_url(), "http://localhost:8080");
}

TEST_F(ExchangeAddressTest, RemoteDesktopAddressWhenAPortIsSet) {
    vm_.rd_host_port = 0;
    std::vector<std::string> log =
        logged([&] { report_remote_desktop_info(client_runtime(), vm_); });
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(orvik_testing::remote_desktop_addr_waiting());

    vm_.rd_host_port = 5901;
    log = logged([&] { report_remote_desktop_info(client_runtime(), vm_); });
    EXPECT_EQ(log, std::vector<std::string>{"Detected: Remote Desktop Enabled (localhost:5901)"});
    EXPECT_TRUE(orvik_testing::remote_desktop_addr_waiting());
    EXPECT_STREQ(orvik_testing::remote_desktop_addr(), "localhost:5901");
}

// --- Trickle triggers ---

// What the client finds in "trickle_up.xml", taken away as the client
// would; "" when there is none.
std::string take_trickle() {
    // Read before the unlink, since the content is gone afterwards. The unlink matters as much as
    // the text: while "trickle_up.xml" exists the runtime answers a further send with -204.
    std::string t = read_file("trickle_up.xml");
    unlink("trickle_up.xml");
    return t;
}

// One trigger's whole path: the driver finds the file, sends its text behind a variety line made
// from the file's name, and deletes it. The deletion is what makes it act once; a file written
// again under the same name is a new trickle.
TEST_F(ExchangeTest, TrickleTriggerIsSentOnceAndAgainWhenRewritten) {
    // The second name has no file. It is passed over without a log line, as the exact comparison
    // of the log below shows.
    vm_.trickle_trigger_files = {"progress_report", "absent_one"};
    shared("progress_report", "<step>1</step>\n");
    std::vector<std::string> log =
        logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    EXPECT_EQ(log, std::vector<std::string>{"Reporting a trickle. (progress_report)"});
    EXPECT_EQ(take_trickle(), "<variety>progress_report</variety>\n<step>1</step>\n");
    EXPECT_FALSE(exists("shared/progress_report"));

    check_trickle_triggers(client_runtime(), vm_, &later_);
    EXPECT_FALSE(exists("trickle_up.xml")) << "acted on once";

    shared("progress_report", "<step>2</step>\n");
    check_trickle_triggers(client_runtime(), vm_, &later_);
    EXPECT_EQ(take_trickle(), "<variety>progress_report</variety>\n<step>2</step>\n");
}

// The runtime holds one trickle at a time. Triggers are tried in list order, so "first" fills the
// place and "second" gets -204. Its file is then kept as the memory of what is still to be sent,
// and goes only once a later pass has sent it.
TEST_F(ExchangeTest, TrickleNotYetTakenByTheClientIsKeptAndSentLater) {
    vm_.trickle_trigger_files = {"first", "second"};
    shared("first", "one");
    shared("second", "two");
    std::vector<std::string> log =
        logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    EXPECT_TRUE(has_line(log,
                         "orvik_send_trickle_up() failed: operation in progress (-204); "
                         "will retry"))
        << testing::PrintToString(log);
    EXPECT_FALSE(exists("shared/first"));
    EXPECT_TRUE(exists("shared/second"));
    // The refused send must leave the waiting trickle as it was, neither overwritten nor added to.
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>first</variety>\none");

    check_trickle_triggers(client_runtime(), vm_, &later_);  // the client is still slow
    EXPECT_TRUE(exists("shared/second"));
    EXPECT_EQ(take_trickle(), "<variety>first</variety>\none");

    check_trickle_triggers(client_runtime(), vm_, &later_);
    EXPECT_EQ(take_trickle(), "<variety>second</variety>\ntwo");
    EXPECT_FALSE(exists("shared/second"));
}

// Only "operation in progress" keeps a trigger for another try. After any other failure, here the
// runtime's -108, the file is deleted and its text lost, so a lasting fault cannot repeat itself
// at each pass.
TEST_F(ExchangeTest, FailedTrickleSendDeletesTheTrigger) {
    // A directory where the runtime writes its file before renaming it into
    // place: the write fails.
    ASSERT_EQ(mkdir("trickle_up.xml.tmp", 0755), 0);
    vm_.trickle_trigger_files = {"lost"};
    shared("lost", "text");
    std::vector<std::string> log =
        logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    EXPECT_EQ(log, (std::vector<std::string>{"Reporting a trickle. (lost)",
                                             "orvik_send_trickle_up() failed: fopen() failed "
                                             "(-108)"}));
    EXPECT_FALSE(exists("shared/lost"));
}

TEST_F(ExchangeTest, UnreadableTrickleTriggerIsLoggedAndDeleted) {
    vm_.trickle_trigger_files = {"unreadable"};
    shared("unreadable", "text");
    struct rlimit old_limit;
    // The old limit is saved first, because the lambda below lowers it for the whole process and
    // has to put it back.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    std::vector<std::string> log = logged([&] {
        vboxlog_msg("start");  // anything the log line loads, loaded now
        // The settle check asks the clock; a sanitizer build checks that
        // call's type once, with descriptors of its own, so it is made here.
        static_cast<Clock&>(later_).now();
        // Leave the process one free descriptor: enough to look into
        // "shared" and to delete there, not to open the trigger itself.
        int lowest_free = dup(0);
        // dup hands out the lowest free number. Should it fail, the lambda ends early, the log
        // holds just "start", and the comparison below fails the test.
        if (lowest_free < 0) return;
        close(lowest_free);
        struct rlimit tight = old_limit;
        // The limit is one above the highest number that may be handed out. If the lowest free
        // descriptor is 7, the limit becomes 8: 0 to 6 are in use, so 7 is the one left.
        // Descriptors already open are not affected.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        setrlimit(RLIMIT_NOFILE, &tight);
        check_trickle_triggers(client_runtime(), vm_, &later_);
        // Restored inside the lambda, before the capture ends, so that code reading the captured
        // log and the tests that follow can open files again.
        setrlimit(RLIMIT_NOFILE, &old_limit);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"start", "Reporting a trickle. (unreadable)",
                                             "ERROR: can't read trickle trigger file unreadable"}));
    EXPECT_FALSE(exists("shared/unreadable"));
    EXPECT_FALSE(exists("trickle_up.xml"));
}

// The name is 200 + 1 + 200 = 401 characters long, with each part short enough for a file system
// that allows 255 per name. A fixed buffer of 256 bytes anywhere on the way would cut it, and the
// variety, the read or the deletion would miss.
TEST_F(ExchangeTest, LongTriggerNameIsUsedWhole) {
    const std::string dir(200, 'd');
    const std::string name = dir + "/" + std::string(200, 't');
    ASSERT_EQ(mkdir(("shared/" + dir).c_str(), 0755), 0);
    vm_.trickle_trigger_files = {name};
    shared(name, "x");
    check_trickle_triggers(client_runtime(), vm_, &later_);
    EXPECT_EQ(take_trickle(), "<variety>" + name + "</variety>\nx");
    EXPECT_FALSE(exists("shared/" + name));
}

// --- Intermediate uploads ---

class ExchangeUploadTest : public ExchangeTest {
  protected:
    // Upload results are kept by the runtime for the process, so they are cleared on both sides of
    // a test, or a "result.dat" finished earlier could count as uploaded here.
    ExchangeUploadTest() { orvik_testing::clear_upload_status(); }
    ~ExchangeUploadTest() override { orvik_testing::clear_upload_status(); }

    void add(const std::string& name) {
        VBOX_INTERMEDIATE_UPLOAD iu;
        iu.filename = name;
        vm_.intermediate_upload_files.push_back(iu);
    }
    // One round of the driver's upload check, with the log it produced. It uses later_, so a file
    // written just before already counts as settled.
    std::vector<std::string> pass() {
        return logged([&] { check_intermediate_uploads(client_runtime(), vm_, later_); });
    }
};

// An entry moves through its states one pass at a time: no file yet, then reported, which writes
// the "orvik_ufr_" request, then ignore once the client's result is in. Passes in between change
// and log nothing, and the guest's file is never deleted.
TEST_F(ExchangeUploadTest, WaitingReportedDone) {
    add("result.dat");
    // A reference into the vector, so it shows the flags each pass() changes. Calling add() again
    // while it is in use could move the elements and leave it dangling.
    const VBOX_INTERMEDIATE_UPLOAD& iu = vm_.intermediate_upload_files[0];

    EXPECT_TRUE(pass().empty()) << "waiting for the file";
    EXPECT_FALSE(iu.reported);
    EXPECT_FALSE(exists("orvik_ufr_result.dat"));

    shared("result.dat", "partial results");
    EXPECT_EQ(pass(), std::vector<std::string>{"Reporting an intermediate file. (result.dat)"});
    EXPECT_TRUE(iu.reported);
    EXPECT_FALSE(iu.ignore);
    EXPECT_TRUE(exists("orvik_ufr_result.dat"));

    EXPECT_TRUE(pass().empty()) << "no result from the client yet";
    EXPECT_FALSE(iu.ignore);

    // The client's result, read in as the timer thread does.
    write_file("orvik_ufs_result.dat", "<status>0</status>\n");
    // The runtime runs without its timer thread here, so the test has to make this call itself.
    // Without it the next pass would not learn of the status file.
    handle_upload_file_status();
    EXPECT_EQ(pass(), std::vector<std::string>{"Intermediate file uploaded. (result.dat)"});
    EXPECT_TRUE(iu.ignore);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(read_file("shared/result.dat"), "partial results") << "the file is left alone";
}

TEST_F(ExchangeUploadTest, RefusedRequestGivesTheFileUp) {
    // "orvik_ufr_" + this name is past what the runtime accepts; the name is
    // handed on whole, never cut into the name of another file.
    const std::string name(250, 'u');
    add(name);
    shared(name, "x");
    std::vector<std::string> log = pass();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Reporting an intermediate file. (" + name + ")");
    // rfind from position 0 is a test for a prefix; the reason that follows the colon is left
    // open.
    EXPECT_EQ(log[1].rfind("orvik_upload_file() failed: ", 0), 0u) << log[1];
    EXPECT_TRUE(vm_.intermediate_upload_files[0].ignore);
    // The two flags tell the outcomes apart: ignore without reported means that no request was
    // ever accepted, while a finished upload has both set.
    EXPECT_FALSE(vm_.intermediate_upload_files[0].reported);
    EXPECT_TRUE(pass().empty()) << "not tried again";
}

// --- Periodic trickle ---

// The period's memory lives for the process. A period of minus infinity
// sends at any time, so a call with elapsed time 0 brings it back to 0.
class ExchangePeriodTest : public ExchangeTest {
  protected:
    ExchangePeriodTest() { rewind(); }
    // This destructor runs before that of ExchangeTest, so the slot is still the working directory
    // and the unlink in rewind() finds the right file.
    ~ExchangePeriodTest() override { rewind(); }
    static void rewind() {
        double zero = 0, any = -INFINITY;
        // The call logs a trickle of its own, and the capture keeps that out of the test output.
        // The file it sends is removed below, so that a test does not start with the runtime's one
        // place taken.
        capture_stderr([&] { check_trickle_period(client_runtime(), zero, any); });
        unlink("trickle_up.xml");
    }
};

// One call per second, as elapsed time 1 to 1800. A send is due once a full period has passed
// since the last one, so exactly at 600, 1200 and 1800. The trickle is taken away after each call,
// or the next send would be refused.
TEST_F(ExchangePeriodTest, SentEveryPeriodWithTheElapsedTime) {
    double period = 600;
    std::vector<std::string> sent;
    std::vector<std::string> log = logged([&] {
        for (int t = 1; t <= 1800; ++t) {
            double elapsed = t;
            check_trickle_period(client_runtime(), elapsed, period);
            std::string body = take_trickle();
            if (!body.empty()) sent.push_back(std::to_string(t) + " " + body);
        }
    });
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "600 <variety>cpu_time</variety>\n<cpu_time>600.000000</cpu_time>",
                        "1200 <variety>cpu_time</variety>\n<cpu_time>1200.000000</cpu_time>",
                        "1800 <variety>cpu_time</variety>\n<cpu_time>1800.000000</cpu_time>",
                    }));
    EXPECT_EQ(log, std::vector<std::string>(3, "Status Report: Trickle-Up Event."));
}

// The memory starts at 0, so at 5000 a send is long due. It makes one trickle, not one for each of
// the eight periods gone by, and the count goes on from 5000: the next is due at 5000 + 600 =
// 5600.
TEST_F(ExchangePeriodTest, RestartedJobPastThePeriodSendsAtOnceAndFailuresAreLogged) {
    double period = 600, elapsed = 5000;
    check_trickle_period(client_runtime(), elapsed, period);
    EXPECT_EQ(take_trickle(), "<variety>cpu_time</variety>\n<cpu_time>5000.000000</cpu_time>");

    // Occupies the runtime's one place, so the second send fails with -204. The last check shows
    // that the waiting file was not overwritten.
    write_file("trickle_up.xml", "not yet taken");
    elapsed = 5600;
    std::vector<std::string> log =
        logged([&] { check_trickle_period(client_runtime(), elapsed, period); });
    EXPECT_EQ(log, (std::vector<std::string>{"Status Report: Trickle-Up Event.",
                                             "Sending Trickle-Up Event failed (-204)."}));
    EXPECT_EQ(read_file("trickle_up.xml"), "not yet taken");
}

// --- Names and files that would lead out of "shared" ---

// A refusal is logged once per name and process; a repeated run of a test
// (--gtest_repeat) makes names of its own with this tag.
int next_run() {
    // Lives as long as the process, as the driver's record of refused names does, so a repeated
    // run gets numbers not used before.
    static int runs = 0;
    return ++runs;
}
std::string run_tag() {
    // Each call gives a new tag, so a test that needs the same one twice has to keep the result.
    return "r" + std::to_string(next_run());
}

TEST(ExchangeNameTest, NamesMustStayInsideShared) {
    const int run = next_run();
    const std::string t = "r" + std::to_string(run);
    struct Case {
        std::string name;
        // The check judges the spelling alone: an absolute name or a part that is exactly ".." is
        // refused, even in "sub/..", which would lead no further than "shared" itself. Dots within
        // a longer part, as in "..file" or "a/...", are ordinary characters.
        bool ok;
    } cases[] = {
        {"", false},
        {"plain", true},
        {"sub/file", true},
        {"..file", true},
        {"a/...", true},
        {"/etc/passwd_" + t, false},
        {".." + std::string(run, '/'), false},  // ".." spelt anew for every run
        {"../escape_" + t, false},
        {"sub/../../escape_" + t, false},
        {"sub_" + t + "/..", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        bool ok = true;
        log = log_messages(capture_stderr([&] { ok = exchange_name_ok(c.name, "test file"); }));
        EXPECT_EQ(ok, c.ok) << c.name;
        // The empty name is refused without a log line, because it only means that nothing was
        // configured.
        if (c.ok || c.name.empty()) {
            EXPECT_TRUE(log.empty()) << c.name;
        } else {
            EXPECT_EQ(log, std::vector<std::string>{"ERROR: refusing the name '" + c.name +
                                                    "' of the test file: it must stay inside "
                                                    "'shared'."});
        }
    }
    // Asks again for a name the loop has already had refused, so the one line for it has been used
    // up.
    std::vector<std::string> again =
        log_messages(capture_stderr([&] { exchange_name_ok("../escape_" + t, "test file"); }));
    EXPECT_TRUE(again.empty()) << "logged once per name";
}

// A host file beside "shared" with the content of every trigger, and names
// that would reach it. A name is refused in the log only once per process,
// so each test makes names of its own (prefix p).
class ExchangeRefusalTest : public ExchangeTest {
  protected:
    // Readable as a fraction, a delay or an exit status, so a read that did get through would
    // succeed and show itself, by the message "host secret" or by a fraction other than 0.42.
    const std::string kHost = "0.7\n1\nhost secret\n";

    struct NAMES {
        // Each name but the last is refused for a reason of its own: parts spelt "..", an absolute
        // path, a link as the file, a directory, a pipe, and a link as a directory on the way.
        // genuine is the control that shows the calls do work.
        std::string parent, absolute, link, dir, fifo, linked_dir, genuine;
        std::vector<std::string> all() const {
            return {parent, absolute, link, dir, fifo, linked_dir, genuine};
        }
    };
    NAMES make(const std::string& p) {
        write_file("host.txt", kHost);
        NAMES n;
        // From "shared" the first ".." takes back the p part and the second leaves "shared", which
        // ends at host.txt in the slot.
        n.parent = p + "/../../host.txt";
        // An absolute name cannot take a tag in front, so the tag goes at its end and a second
        // host file is made under that very name. Were it missing, the refusal would look the same
        // as a file that is not there.
        n.absolute = slot_.file("host.txt") + "#" + p;
        write_file(n.absolute, kHost);
        n.link = p + "_link";
        EXPECT_EQ(symlink(("../" + std::string("host.txt")).c_str(), ("shared/" + n.link).c_str()),
                  0);
        n.dir = p + "_dir";
        EXPECT_EQ(mkdir(("shared/" + n.dir).c_str(), 0755), 0);
        n.fifo = p + "_fifo";
        // Opening a pipe for reading in the ordinary way blocks until someone opens it for
        // writing. A driver that opened it without a check could hang here.
        EXPECT_EQ(mkfifo(("shared/" + n.fifo).c_str(), 0644), 0);
        // shared/<p>_sub is the slot itself, so <p>_sub/host.txt is the host file.
        n.linked_dir = p + "_sub/host.txt";
        EXPECT_EQ(symlink("..", ("shared/" + p + "_sub").c_str()), 0);
        // Only the name is made. A test that wants the file writes it with the content it needs.
        n.genuine = p + "_ok";
        return n;
    }
    // Compares the contents, which catches a deleted host file as well as a changed one.
    void check_host_untouched(const NAMES& n) {
        EXPECT_EQ(read_file("host.txt"), kHost);
        EXPECT_EQ(read_file(n.absolute), kHost);
    }
};

// To the caller a refused name looks like a missing file: it does not exist, delay and exit code
// come back as 0, the message is empty and the fraction is left alone. Two rounds are needed
// because triggers and fraction want different contents in the genuine file.
TEST_F(ExchangeRefusalTest, TriggersAndFractionNeverReadThroughARefusedName) {
    NAMES n = make("read_" + run_tag());
    shared(n.genuine, "600\n1\ngenuine\n");
    for (const std::string& name : n.all()) {
        SCOPED_TRACE(name);
        const bool genuine = name == n.genuine;
        vm_.temporary_exit_trigger_file = name;
        // Both triggers get the same name, so one file serves both: its 600 is the delay as
        // written for the one and exit code 1 for the other.
        vm_.completion_trigger_file = name;
        EXPECT_EQ(temporary_exit_file_exists(vm_), genuine);
        EXPECT_EQ(completion_file_exists(vm_), genuine);
        int delay = -1;
        bool is_notice = false;
        std::string message;
        read_temporary_exit_file_info(delay, is_notice, message, vm_);
        EXPECT_EQ(delay, genuine ? 600 : 0);
        EXPECT_EQ(message, genuine ? "genuine" : "");
        unsigned long exit_code = 5;
        read_completion_file_info(exit_code, is_notice, message, vm_);
        EXPECT_EQ(exit_code, genuine ? 1u : 0u);
    }
    shared(n.genuine, "0.3\n");
    for (const std::string& name : n.all()) {
        SCOPED_TRACE(name);
        vm_.fraction_done_filename = name;
        double frac = 0.42;
        read_fraction_done(frac, vm_);
        EXPECT_EQ(frac, name == n.genuine ? 0.3 : 0.42);
    }
    check_host_untouched(n);
}

TEST_F(ExchangeRefusalTest, RefusalIsLoggedOncePerName) {
    NAMES n = make("log_" + run_tag());
    // genuine is left out, so no pass may send anything and the log holds nothing but refusals.
    vm_.trickle_trigger_files = {n.parent, n.absolute, n.link, n.dir, n.fifo, n.linked_dir};
    std::vector<std::string> first =
        logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    std::vector<std::string> second =
        logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    // There are two wordings. A name refused for its spelling is quoted alone, as nothing on disk
    // was looked at. One refused for what lies there is quoted with "shared/" and the reason.
    const std::string tail = " of the trickle trigger file: it must stay inside 'shared'.";
    const std::string as = " as the trickle trigger file: ";
    EXPECT_EQ(first,
              (std::vector<std::string>{
                  "ERROR: refusing the name '" + n.parent + "'" + tail,
                  "ERROR: refusing the name '" + n.absolute + "'" + tail,
                  "ERROR: refusing 'shared/" + n.link + "'" + as + "it is a symbolic link.",
                  "ERROR: refusing 'shared/" + n.dir + "'" + as + "it is not a regular file.",
                  "ERROR: refusing 'shared/" + n.fifo + "'" + as + "it is not a regular file.",
                  "ERROR: refusing 'shared/" + n.linked_dir + "'" + as +
                      "a directory of its path is a symbolic link.",
              }));
    EXPECT_TRUE(second.empty()) << testing::PrintToString(second);
    EXPECT_FALSE(exists("trickle_up.xml")) << "nothing sent";
    check_host_untouched(n);
    // An entry of the wrong kind is refused but left in place, unlike a file that is too large,
    // which the driver deletes.
    EXPECT_TRUE(exists("shared/" + n.link));
    EXPECT_TRUE(exists("shared/" + n.dir));
}

// Deleting has a rule of its own for links: a link as the last part is removed, which leaves its
// target alone, while a link earlier in the path is refused, since the deletion would happen in
// the directory it leads to. A directory is not deleted either.
TEST_F(ExchangeRefusalTest, DeletingNeverReachesTheHost) {
    NAMES n = make("delete_" + run_tag());
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {n.parent, ERR_UNLINK},
        {n.absolute, ERR_UNLINK},
        {n.linked_dir, ERR_UNLINK},
        {n.dir, ERR_UNLINK},
        {n.link, 0},  // the link itself goes, not its target
    };
    capture_stderr([&] {
        for (const Case& c : cases) {
            vm_.temporary_exit_trigger_file = c.name;
            EXPECT_EQ(delete_temporary_exit_trigger_file(vm_), c.result) << c.name;
        }
    });
    check_host_untouched(n);
    EXPECT_FALSE(exists("shared/" + n.link));
    EXPECT_TRUE(exists("shared/" + n.dir));
}

// All names go through one pass, so a refused entry must not keep the genuine one, last in the
// list, from being reported.
TEST_F(ExchangeRefusalTest, UploadsNeverAskForAFileBehindARefusedName) {
    NAMES n = make("upload_" + run_tag());
    shared(n.genuine, "x");
    for (const std::string& name : n.all()) {
        VBOX_INTERMEDIATE_UPLOAD iu;
        iu.filename = name;
        vm_.intermediate_upload_files.push_back(iu);
    }
    capture_stderr([&] { check_intermediate_uploads(client_runtime(), vm_, later_); });
    for (const VBOX_INTERMEDIATE_UPLOAD& iu : vm_.intermediate_upload_files) {
        EXPECT_EQ(iu.reported, iu.filename == n.genuine) << iu.filename;
        // A refused entry is not given up. It stays as if its file had not come yet, so a genuine
        // file put there later can still be reported.
        EXPECT_FALSE(iu.ignore) << iu.filename;
    }
    EXPECT_TRUE(exists("orvik_ufr_" + n.genuine));
    // The other refused names contain slashes, so "orvik_ufr_" in front of them would not give a
    // plain file name in the slot to look for.
    for (const std::string& name : {n.link, n.dir, n.fifo}) {
        EXPECT_FALSE(exists("orvik_ufr_" + name)) << name;
    }
    check_host_untouched(n);
}

// --- Files too large, or sent too early, for the harness to take ---

// A file of `size` bytes that costs the disk next to nothing: `head` at its
// start, a hole after it, and `tail` as its last bytes.
void sparse_file(const std::string& path, off_t size, const std::string& head,
                 const std::string& tail = "") {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // ASSERT leaves this helper and not the calling test, and it compiles only because the helper
    // returns void. The descriptor is closed by unique_fd on these early returns too.
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_EQ(write(fd.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Extends the file past the head; the bytes in between read as zeros. size must be at least
    // the head's length, or this would cut the head off.
    ASSERT_EQ(ftruncate(fd.get(), size), 0) << path;
    if (!tail.empty()) {
        // Written at size minus the tail's length, so the tail ends exactly at the end and the
        // file does not grow beyond size.
        ASSERT_EQ(
            pwrite(fd.get(), tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
            static_cast<ssize_t>(tail.size()));
    }
}

// The cast comes before the shift because 4 << 30 does not fit a 32-bit int. The value is
// 4294967296, whose low 32 bits are all zero, so a size squeezed into 32 bits would come out as 0
// and pass for a small file.
const off_t k4GiB = off_t(4) << 30;

struct OversizedCase {
    const char* label;
    off_t size;           // sparse when content is empty
    std::string content;  // written whole otherwise
};

void place(const std::string& path, const OversizedCase& c) {
    if (c.content.empty()) {
        // The head is a valid start for a trigger, so the size is the only ground for refusing the
        // file.
        sparse_file(path, c.size, "0\n1\n");
    } else {
        write_file(path, c.content);
    }
}

TEST_F(ExchangeTest, OversizedTriggerIsRefusedDeletedAndLoggedOnce) {
    const std::vector<OversizedCase> cases = {
        {"sparse_4GiB", k4GiB, ""},
        {"message_line_400KB", 0, "0\n1\n" + std::string(400000, 'm') + "\n"},
        {"one_byte_over", 0, "0\n1\n" + std::string(DRIVER_MAX_TRIGGER_BYTES - 3, 'm')},
    };
    struct Trigger {
        const char* what;
        // A pointer to the name's member and one to the matching function let the same steps run
        // for both kinds of trigger.
        std::string VBOX_VM::*field;
        bool (*exists)(VBOX_VM&);
    };
    const Trigger triggers[] = {
        {"completion trigger file", &VBOX_VM::completion_trigger_file, completion_file_exists},
        {"temporary exit trigger file", &VBOX_VM::temporary_exit_trigger_file,
         temporary_exit_file_exists},
    };
    for (const Trigger& t : triggers) {
        for (const OversizedCase& c : cases) {
            // A new tag for each round: both triggers go through the same labels, and a name used
            // twice would have had its one log line already.
            const std::string name = std::string(c.label) + "_" + run_tag();
            SCOPED_TRACE(std::string(t.what) + ": " + name);
            // The dot in t.field binds tighter than the .* operator, so this reads as
            // vm_.*(t.field).
            vm_.*t.field = name;
            place("shared/" + name, c);
            bool found = true;
            // The question whether the trigger exists also does the work here: it refuses the
            // file, logs that and deletes it. found starts as true, so the false has to come from
            // the call.
            std::vector<std::string> log = logged([&] { found = t.exists(vm_); });
            EXPECT_FALSE(found);
            EXPECT_EQ(log, std::vector<std::string>{"ERROR: refusing 'shared/" + name +
                                                    "' as the " + t.what +
                                                    ": it holds more than 4096 bytes; deleting "
                                                    "it."});
            EXPECT_FALSE(exists("shared/" + name)) << "deleted, so it is not looked at again";

            // The guest writes it again: refused again, not logged again.
            place("shared/" + name, c);
            log = logged([&] { found = t.exists(vm_); });
            EXPECT_FALSE(found);
            EXPECT_TRUE(log.empty()) << testing::PrintToString(log);
            EXPECT_FALSE(exists("shared/" + name));
        }
        vm_.*t.field = "at_the_limit";
        // The head "0\n1\n" is 4 bytes, so 4 + (4096 - 4) is exactly the limit. The table's case
        // with 4096 - 3 comes to 4097 and is refused.
        shared("at_the_limit", "0\n1\n" + std::string(DRIVER_MAX_TRIGGER_BYTES - 4, 'm'));
        EXPECT_TRUE(t.exists(vm_)) << t.what << ": a trigger of exactly the limit is taken";
        vm_.*t.field = "";
    }
}

// The file may grow between the check and the read: the read takes the
// limit's worth, and the message is cut.
TEST_F(ExchangeTest, TriggerReadIsBoundedAndItsMessageCut) {
    const size_t kMax = DRIVER_MAX_MESSAGE_BYTES;
    vm_.completion_trigger_file = "finished";
    shared("finished", "0\n1\n" + std::string(400000, 'm') + "\n");
    unsigned long exit_code = 99;
    bool is_notice = false;
    std::string message;
    std::vector<std::string> log =
        logged([&] { read_completion_file_info(exit_code, is_notice, message, vm_); });
    EXPECT_EQ(exit_code, 0u);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, std::string(kMax, 'm'));
    EXPECT_EQ(log, std::vector<std::string>{"NOTE: the message of the completion trigger file is "
                                            "longer than 1024 bytes; only its first 1024 bytes "
                                            "are used."});

    // Several lines, and a cut that would fall inside a character of two
    // bytes: the message ends before that character.
    vm_.temporary_exit_trigger_file = "later";
    // The single "x" shifts the two-byte characters to odd offsets. One of them starts at 1023 and
    // would end past byte 1024, so the cut falls back to 1023 bytes, kMax - 1. With "\n" and the
    // head the file stays below 4096 bytes, so it is the message limit that cuts.
    std::string two_byte_text = "x";
    while (two_byte_text.size() < 3000)
        two_byte_text += "\xc3\xa9";
    shared("later", "600\n0\n" + two_byte_text + "\n");
    int delay = 0;
    log = logged([&] { read_temporary_exit_file_info(delay, is_notice, message, vm_); });
    EXPECT_EQ(delay, 600);
    EXPECT_FALSE(is_notice);
    EXPECT_EQ(message, two_byte_text.substr(0, kMax - 1));
    EXPECT_EQ(log.size(), 1u) << testing::PrintToString(log);

    // A sparse giant behind a valid head: only the head counts.
    sparse_file("shared/later", k4GiB, "30\n1\nsoon\n", "tail\n");
    // The head is followed by the zeros of the hole, and none of them ends up in the message, nor
    // does the text at the far end of the file.
    read_temporary_exit_file_info(delay, is_notice, message, vm_);
    EXPECT_EQ(delay, 30);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "soon");
}

TEST_F(ExchangeTest, OversizedTrickleIsRefusedDeletedAndNeverSent) {
    const std::vector<OversizedCase> cases = {
        {"sparse_4GiB", k4GiB, ""},
        {"one_byte_over", 0, std::string(DRIVER_MAX_TRICKLE_BYTES + 1, 't')},
    };
    for (const OversizedCase& c : cases) {
        const std::string name = std::string("trickle_") + c.label + "_" + run_tag();
        SCOPED_TRACE(name);
        vm_.trickle_trigger_files = {name};
        place("shared/" + name, c);
        std::vector<std::string> log =
            logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
        EXPECT_EQ(log, std::vector<std::string>{"ERROR: refusing 'shared/" + name +
                                                "' as the trickle trigger file: it holds more "
                                                "than 262144 bytes; deleting it."});
        EXPECT_FALSE(exists("shared/" + name));
        EXPECT_FALSE(exists("trickle_up.xml")) << "nothing sent";
        // The file comes back under the same name. It is deleted again, so it cannot pile up, but
        // the log stays quiet.
        place("shared/" + name, c);
        log = logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
        EXPECT_TRUE(log.empty()) << "logged once";
        EXPECT_FALSE(exists("shared/" + name));
    }
    // Exactly the limit is sent whole. The limit counts the bytes of the trigger file; the variety
    // line comes on top of them.
    const std::string body(DRIVER_MAX_TRICKLE_BYTES, 'b');
    vm_.trickle_trigger_files = {"at_the_limit"};
    shared("at_the_limit", body);
    check_trickle_triggers(client_runtime(), vm_, &later_);
    EXPECT_EQ(take_trickle(), "<variety>at_the_limit</variety>\n" + body);
}

TEST_F(ExchangeTest, FractionOfASparseGiantIsReadFromItsTail) {
    vm_.fraction_done_filename = "progress.txt";
    // The fraction has no size limit, since only the end of the file is read. Those 32 bytes are
    // 27 zeros of the hole and then "\n0.5\n", whose leading line break puts the number on a line
    // of its own. The 0.1 at the start must not be found.
    sparse_file("shared/progress.txt", k4GiB, "0.1\n", "\n0.5\n");
    double frac = 0.42;
    read_fraction_done(frac, vm_);
    EXPECT_DOUBLE_EQ(frac, 0.5);
}

// With a client that is slow to take the trickle, the waiting trigger is
// reported and its retry logged once, however many passes it waits.
TEST_F(ExchangeTest, TrickleWaitingForTheClientIsLoggedOnce) {
    vm_.trickle_trigger_files = {"first", "second"};
    shared("first", "one");
    shared("second", "two");
    std::vector<std::string> log;
    // The first pass sends "first" and logs that "second" has to wait. The other four try "second"
    // again in silence, so the five logs together hold three lines.
    for (int pass = 0; pass < 5; ++pass) {
        std::vector<std::string> l =
            logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
        log.insert(log.end(), l.begin(), l.end());
    }
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Reporting a trickle. (first)",
                       "Reporting a trickle. (second)",
                       "orvik_send_trickle_up() failed: operation in progress (-204); will retry",
                   }));
    EXPECT_TRUE(exists("shared/second"));
    EXPECT_EQ(take_trickle(), "<variety>first</variety>\none");
    check_trickle_triggers(client_runtime(), vm_, &later_);
    EXPECT_EQ(take_trickle(), "<variety>second</variety>\ntwo");
    EXPECT_FALSE(exists("shared/second"));

    // A later trickle under the same name that must wait is logged anew.
    write_file("trickle_up.xml", "not yet taken");
    // "second" was sent in between, which ended the driver's memory of having logged it. That
    // memory belongs to one waiting trickle, not to the name.
    shared("second", "three");
    log = logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Reporting a trickle. (second)",
                       "orvik_send_trickle_up() failed: operation in progress (-204); will retry",
                   }));
    unlink("trickle_up.xml");
    check_trickle_triggers(client_runtime(), vm_, &later_);
    EXPECT_EQ(take_trickle(), "<variety>second</variety>\nthree");
}

// Without a client nobody takes "trickle_up.xml": a trigger kept for a
// retry would wait, and be logged, for ever.
TEST_F(ExchangeTest, StandaloneTrickleThatCannotBeSentIsDeleted) {
    // The mode is a setting of the whole process, so a destructor switches it back even when the
    // test leaves early.
    struct Standalone {
        Standalone() { orvik_testing::set_standalone(true); }
        ~Standalone() { orvik_testing::set_standalone(false); }
    } mode;
    vm_.trickle_trigger_files = {"first", "second"};
    shared("first", "one");
    shared("second", "two");
    std::vector<std::string> log =
        logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Reporting a trickle. (first)",
                       "Reporting a trickle. (second)",
                       "orvik_send_trickle_up() failed: operation in progress (-204)",
                   }));
    EXPECT_FALSE(exists("shared/first"));
    // Deleted although it was never sent: its log line lacks "; will retry", and the next pass
    // finds nothing to do. "first" stays in "trickle_up.xml" with nobody to take it.
    EXPECT_FALSE(exists("shared/second"));
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>first</variety>\none");
    log = logged([&] { check_trickle_triggers(client_runtime(), vm_, &later_); });
    EXPECT_TRUE(log.empty()) << testing::PrintToString(log);
}

// --- The held "shared" ---

// "shared" is opened at its first look and held. A directory that takes its
// place is found within SHARED_RECHECK_LOOKS looks, whatever the old one
// still holds: its files are the ones read from then on.
TEST_F(ExchangeTest, SharedPutInPlaceOfTheHeldOneIsFound) {
    struct Case {
        const char* how;
        bool renamed;  // else deleted
    } cases[] = {{"renamed away", true}, {"deleted and made again", false}};
    vm_.fraction_done_filename = "progress";
    vm_.completion_trigger_file = "done";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        shared("progress", "0.25\n");
        double frac = 0;
        // This first look makes the driver open and hold the directory that is about to be
        // replaced.
        read_fraction_done(frac, vm_);
        ASSERT_EQ(frac, 0.25);
        ASSERT_FALSE(completion_file_exists(vm_));

        if (c.renamed) {
            ASSERT_EQ(rename("shared", "old_shared"), 0);
        } else {
            // rmdir needs an empty directory. "done" is not in the way, because the round before
            // deleted it through the driver.
            ASSERT_EQ(unlink("shared/progress"), 0);
            ASSERT_EQ(rmdir("shared"), 0);
        }
        ASSERT_EQ(mkdir("shared", 0755), 0);
        shared("progress", "0.75\n");
        shared("done", "1\n0\n");

        unsigned looks = 0;
        // After a rename the held directory still has its 0.25, so the reads go on succeeding with
        // the old value until the driver checks the path again. The bound on the looks is the
        // promise being tested.
        while (frac != 0.75 && looks < SHARED_RECHECK_LOOKS) {
            read_fraction_done(frac, vm_);
            ++looks;
        }
        EXPECT_EQ(frac, 0.75) << "after " << looks << " looks";
        // One look is enough now, since the fraction and the triggers share the held directory and
        // it has just been changed for the new one.
        EXPECT_TRUE(completion_file_exists(vm_));
        unsigned long exit_code = 0;
        bool is_notice = true;
        std::string message;
        read_completion_file_info(exit_code, is_notice, message, vm_);
        EXPECT_EQ(exit_code, 1u);
        // The same file named as the other trigger, to show that a deletion also goes to the new
        // directory.
        vm_.temporary_exit_trigger_file = "done";
        EXPECT_EQ(delete_temporary_exit_trigger_file(vm_), 0);
        EXPECT_FALSE(exists("shared/done"));
        EXPECT_TRUE(exists("shared/progress")) << "nothing of the new one was deleted";
        if (c.renamed) {
            EXPECT_TRUE(exists("old_shared/progress")) << "nor of the old one";
        }
        // Clears up after the renamed case. In the deleted case there is no "old_shared", and both
        // calls fail without effect.
        unlink("old_shared/progress");
        rmdir("old_shared");
    }
}

// "shared" gone while held: its files are gone too, and one made again later
// is found.
TEST_F(ExchangeTest, SharedRemovedWhileHeldIsAbsentUntilMadeAgain) {
    vm_.completion_trigger_file = "done";
    shared("done", "0\n0\n");
    ASSERT_TRUE(completion_file_exists(vm_));
    ASSERT_EQ(unlink("shared/done"), 0);
    ASSERT_EQ(rmdir("shared"), 0);
    // Twice the recheck interval, so at least one check of the path falls into the time when there
    // is no "shared". Neither the held directory nor the failed check may bring the trigger back.
    for (unsigned i = 0; i < 2 * SHARED_RECHECK_LOOKS; ++i)
        EXPECT_FALSE(completion_file_exists(vm_));
    ASSERT_EQ(mkdir("shared", 0755), 0);
    shared("done", "0\n0\n");
    bool seen = false;
    // Stops at the first success. The new directory may be found at any look up to the bound, so a
    // single look would ask too much.
    for (unsigned i = 0; i < SHARED_RECHECK_LOOKS && !seen; ++i)
        seen = completion_file_exists(vm_);
    EXPECT_TRUE(seen);
}

// What the guest puts in a file's place inside the held "shared" is judged
// at every look, as in a "shared" opened afresh.
TEST_F(ExchangeTest, EntriesSwappedInsideTheHeldSharedAreRefused) {
    const std::string t = run_tag();
    write_file("host.txt", "0.9\n");
    mkdir("shared/sub", 0755);
    struct Case {
        std::string name;
        // Puts something else in the place of the file, which has been removed by then. The last
        // case needs no path, as it swaps the directory above the file.
        std::function<void(const std::string&)> swap;  // given "shared/" + name
        const char* why;
    } cases[] = {
        {"dir_" + t, [](const std::string& p) { EXPECT_EQ(mkdir(p.c_str(), 0755), 0); },
         "it is not a regular file"},
        {"link_" + t, [](const std::string& p) { EXPECT_EQ(symlink("../host.txt", p.c_str()), 0); },
         "it is a symbolic link"},
        {"fifo_" + t, [](const std::string& p) { EXPECT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "it is not a regular file"},
        {"sub/deep_" + t,
         [](const std::string&) {
             // Moves the real "sub" aside and puts a link to the slot in its place, so the same
             // name now leads out of "shared" through its directory part.
             EXPECT_EQ(rename("shared/sub", "shared/sub_old"), 0);
             EXPECT_EQ(symlink("..", "shared/sub"), 0);
         },
         "a directory of its path is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "shared/" + c.name;
        shared(c.name, "0.5\n");
        vm_.fraction_done_filename = c.name;
        vm_.completion_trigger_file = c.name;
        double frac = 0;
        read_fraction_done(frac, vm_);
        ASSERT_EQ(frac, 0.5);
        // The file is accepted once before the swap. A driver that remembered this verdict for the
        // name would go on to accept what replaces it.
        ASSERT_TRUE(completion_file_exists(vm_));

        // mkdir, symlink and mkfifo all fail on a name that is still taken, so the genuine file
        // has to go first.
        ASSERT_EQ(unlink(path.c_str()), 0);
        c.swap(path);
        // The deep name reaches the host file through the linked "sub".
        if (c.name.rfind("sub/", 0) == 0) write_file("deep_" + t, "0.9\n");
        std::vector<std::string> log = logged([&] {
            // The order decides the log: the completion look comes first, so the one line names
            // the completion trigger, and the fraction read that follows is refused without a
            // line.
            EXPECT_FALSE(completion_file_exists(vm_));
            read_fraction_done(frac, vm_);
        });
        // The host files hold 0.9, so a read through the link would have changed the fraction.
        EXPECT_EQ(frac, 0.5) << "left as it was";
        EXPECT_TRUE(has_line(
            log, "ERROR: refusing '" + path + "' as the completion trigger file: " + c.why + "."))
            << testing::PrintToString(log);
        // Once per name and reason, whatever the file was meant for.
        EXPECT_EQ(log.size(), 1u) << testing::PrintToString(log);
    }
    EXPECT_EQ(read_file("host.txt"), "0.9\n");
}

}  // namespace
