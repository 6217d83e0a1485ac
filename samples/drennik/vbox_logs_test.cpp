// The hypervisor logs: their slot copies and tails, the guest log echo, the
// failure classifiers and the log dump, in a task world. Most VM logs are
// written by hand into the VM's log folder, where the VM process would
// write them; one test reads the log of a VM the stand-in runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "error_numbers.h"
#include "testutil.h"
#include "util.h"
#include "vbox_vboxmanage.h"

namespace {

using testutil::capture_stderr;
using testutil::log_messages;
using testutil::read_file;
using testutil::write_file;

const char kVm[] = "orvik_test_vm";

// The controller with its VM's exit status set by the test, so that the
// log dump can be seen with and without one.
class ExitCodeVm : public vboxmanage::VBOX_VM {
  public:
    unsigned long exit_code = 0;
    int get_vm_exit_code(unsigned long& code) override {
        code = exit_code;
        return 0;
    }
};

class VboxLogsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vm_.vm_task_name = kVm;
        vm_.vbox_home_directory = world_.home();
        ::mkdir((world_.slot() + "/" + kVm).c_str(), 0755);
        ::mkdir(log_dir().c_str(), 0755);
    }

    std::string log_dir() const { return world_.slot() + "/" + kVm + "/Logs"; }
    std::string source() const { return log_dir() + "/VBox.log"; }
    std::string copy() const { return world_.slot() + "/VBox.log"; }

    void append(const std::string& path, const std::string& text) const {
        FILE* f = fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
    }

    std::vector<std::string> echo() {
        return log_messages(capture_stderr([&] { vm_.dump_vmguestlog_entries(); }));
    }

    backendtest::TaskWorld world_;
    ExitCodeVm vm_;
};

// Lines "line 0000\n", "line 0001\n", ... (10 bytes each), cut or padded to
// exactly `size` bytes with a last line without line feed.
std::string numbered_lines(size_t size) {
    std::string s;
    char buf[32];
    for (int i = 0; s.size() < size; ++i) {
        snprintf(buf, sizeof(buf), "line %04d\n", i % 10000);
        s += buf;
    }
    s.resize(size);
    return s;
}

// --- failure classifiers ---------------------------------------------------

TEST_F(VboxLogsTest, ClassifiersMatchTheirMarkersOnly) {
    using Classifier = bool (VBOX_BASE::*)();
    struct Case {
        Classifier classify;
        const char* marker;
    } cases[] = {
        {&VBOX_BASE::is_logged_failure_vm_extensions_disabled, "VERR_VMX_MSR_LOCKED_OR_DISABLED"},
        {&VBOX_BASE::is_logged_failure_vm_extensions_disabled, "VERR_SVM_DISABLED"},
        {&VBOX_BASE::is_logged_failure_vm_extensions_disabled, "VERR_VMX_MSR_VMXON_DISABLED"},
        {&VBOX_BASE::is_logged_failure_vm_extensions_disabled, "VERR_VMX_MSR_SMX_VMXON_DISABLED"},
        // VT-x off in the BIOS, as current versions name it.
        {&VBOX_BASE::is_logged_failure_vm_extensions_disabled,
         "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)"},
        {&VBOX_BASE::is_logged_failure_vm_extensions_in_use, "VERR_VMX_IN_VMX_ROOT_MODE"},
        {&VBOX_BASE::is_logged_failure_vm_extensions_in_use, "VERR_SVM_IN_USE"},
        {&VBOX_BASE::is_logged_failure_vm_extensions_not_supported, "VERR_VMX_NO_VMX"},
        {&VBOX_BASE::is_logged_failure_vm_extensions_not_supported, "VERR_SVM_NO_SVM"},
        {&VBOX_BASE::is_logged_failure_vm_powerup,
         "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"},
        // 7.x writes "hrc=" for "rc="; hosts with XPCOM name 0x80004005
        // NS_ERROR_FAILURE.
        {&VBOX_BASE::is_logged_failure_vm_powerup,
         "Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005))"},
        {&VBOX_BASE::is_logged_failure_vm_powerup,
         "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))"},
        {&VBOX_BASE::is_logged_failure_vm_powerup,
         "Power up failed (vrc=VINF_SUCCESS, hrc=NS_ERROR_FAILURE (0X80004005))"},
        {&VBOX_BASE::is_logged_failure_host_out_of_memory, "VERR_EM_NO_MEMORY"},
        {&VBOX_BASE::is_logged_failure_host_out_of_memory, "VERR_NO_MEMORY"},
        {&VBOX_BASE::is_logged_failure_guest_job_out_of_memory, "EXIT_OUT_OF_MEMORY"},
    };
    const Classifier all[] = {
        &VBOX_BASE::is_logged_failure_vm_extensions_disabled,
        &VBOX_BASE::is_logged_failure_vm_extensions_in_use,
        &VBOX_BASE::is_logged_failure_vm_extensions_not_supported,
        &VBOX_BASE::is_logged_failure_vm_powerup,
        &VBOX_BASE::is_logged_failure_host_out_of_memory,
        &VBOX_BASE::is_logged_failure_guest_job_out_of_memory,
    };

    // Before any log was read every classifier answers false.
    for (Classifier c : all)
        EXPECT_FALSE((vm_.*c)());

    for (const Case& k : cases) {
        // The marker in the middle of a real-looking line, read from the
        // VM log the way the poll reads it.
        write_file(source(), "00:00:01.000000 boot\n00:00:02.123456 VMSetError: rc=" +
                                 std::string(k.marker) + " (details)\n00:00:03.000000 end\n");
        vm_.vm_log.clear();
        ASSERT_EQ(vm_.get_vm_log(vm_.vm_log, true, 8192), 0);
        for (Classifier c : all) {
            EXPECT_EQ((vm_.*c)(), c == k.classify) << k.marker;
        }
    }
}

TEST_F(VboxLogsTest, ClassifierMatchingIsPlainAndCaseSensitive) {
    struct Case {
        const char* log;
        bool host_out_of_memory;
    } cases[] = {
        {"rc=VERR_NO_MEMORY_IN_POOL", true},  // inside a longer code
        {"rc=verr_no_memory", false},
        {"rc=VERR_NO_MEM", false},
        {"", false},
    };
    for (const Case& c : cases) {
        vm_.vm_log = c.log;
        EXPECT_EQ(vm_.is_logged_failure_host_out_of_memory(), c.host_out_of_memory) << c.log;
    }
    vm_.vm_log = "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0x80004005))";
    EXPECT_FALSE(vm_.is_logged_failure_vm_powerup());
}

// --- reading logs ------------------------------------------------------------

TEST_F(VboxLogsTest, TailStartsAtALineStartWhenItNearlyFillsTheBuffer) {
    struct Case {
        size_t file_size;
        unsigned int buffer;
        bool tail_only;
        std::string expected;  // computed from the file's text below
    };
    // The file's last `buffer` bytes, cut after their first line feed.
    auto cut = [](const std::string& text, size_t buffer) {
        std::string tail = text.size() > buffer ? text.substr(text.size() - buffer) : text;
        size_t eol = tail.find('\n');
        return eol == std::string::npos ? std::string() : tail.substr(eol + 1);
    };
    std::string big = numbered_lines(20005);
    std::vector<Case> cases = {
        {8000, 8192, true, numbered_lines(8000)},             // short: whole
        {8076, 8192, true, numbered_lines(8076)},             // one below the rule
        {8077, 8192, true, cut(numbered_lines(8077), 8192)},  // at the rule
        {8192, 8192, true, cut(numbered_lines(8192), 8192)},  // exactly full
        {20005, 8192, true, cut(big, 8192)},                  // tail of a longer log
        {20005, 16384, true, cut(big, 16384)},
        {20005, 8192, false, big},  // whole file
    };
    for (const Case& c : cases) {
        write_file(source(), numbered_lines(c.file_size));
        std::string log = "old";
        ASSERT_EQ(vm_.get_vm_log(log, c.tail_only, c.buffer), 0);
        EXPECT_EQ(log, c.expected) << c.file_size << "/" << c.buffer;
        if (c.tail_only) {
            EXPECT_LE(log.size(), c.buffer);
        }
    }

    // A full tail without any line feed has no line start: nothing is left.
    write_file(source(), std::string(9000, 'x'));
    std::string log = "old";
    ASSERT_EQ(vm_.get_vm_log(log, true, 8192), 0);
    EXPECT_EQ(log, "");
}

TEST_F(VboxLogsTest, LogsAreCopiedIntoTheSlotAndReadFromThere) {
    write_file(world_.home() + "/VBoxSVC.log", "service line\n");
    write_file(log_dir() + "/VBoxStartup.log", "startup line\n");
    write_file(source(), "vm line\n");
    std::string sys, vmlog, startup;
    EXPECT_EQ(vm_.get_system_log(sys, true, 8192), 0);
    EXPECT_EQ(vm_.get_vm_log(vmlog, true, 8192), 0);
    EXPECT_EQ(vm_.get_startup_log(startup, false, 0), 0);
    EXPECT_EQ(sys, "service line\n");
    EXPECT_EQ(vmlog, "vm line\n");
    EXPECT_EQ(startup, "startup line\n");
    EXPECT_EQ(read_file(world_.slot() + "/VBoxSVC.log"), "service line\n");
    EXPECT_EQ(read_file(world_.slot() + "/VBoxStartup.log"), "startup line\n");
    EXPECT_EQ(read_file(copy()), "vm line\n");

    // With the sources gone, the slot copies still answer.
    ::unlink(source().c_str());
    ::unlink((world_.home() + "/VBoxSVC.log").c_str());
    vmlog = sys = "";
    EXPECT_EQ(vm_.get_vm_log(vmlog, true, 8192), 0);
    EXPECT_EQ(vm_.get_system_log(sys, true, 8192), 0);
    EXPECT_EQ(vmlog, "vm line\n");
    EXPECT_EQ(sys, "service line\n");

    // With neither, the text is left as it was and the answer is still 0.
    ::unlink(copy().c_str());
    vmlog = "kept";
    EXPECT_EQ(vm_.get_vm_log(vmlog, true, 8192), 0);
    EXPECT_EQ(vmlog, "kept");
}

TEST_F(VboxLogsTest, TraceLogReportsItsAbsence) {
    std::string log = "kept";
    EXPECT_EQ(vm_.get_trace_log(log, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(log, "kept");
    write_file(world_.slot() + "/vbox_trace.txt", "Command: VBoxManage -q list vms\n");
    EXPECT_EQ(vm_.get_trace_log(log, true, 8192), 0);
    EXPECT_EQ(log, "Command: VBoxManage -q list vms\n");
}

TEST_F(VboxLogsTest, MachineConfigurationAvailableOnlyWithSettingsFile) {
    EXPECT_FALSE(vm_.is_vm_machine_configuration_available());
    write_file(world_.slot() + "/" + kVm + "/" + kVm + ".vbox", "settings\n");
    EXPECT_TRUE(vm_.is_vm_machine_configuration_available());
}

// --- the incremental copy --------------------------------------------------

// The copy must track the source while costing only what it gained. The
// witness of an append is a byte changed by the test at the start of the
// copy (far before the end, where a full copy would restore it).
TEST_F(VboxLogsTest, SlotCopyAppendsWhatTheSourceGained) {
    std::string text = numbered_lines(5000);
    write_file(source(), text);
    std::string log;
    vm_.get_vm_log(log, true, 8192);
    ASSERT_EQ(read_file(copy()), text);

    auto mark_copy = [&]() -> std::string {
        std::string c = read_file(copy());
        FILE* f = fopen(copy().c_str(), "r+b");
        if (f == nullptr) return "";
        fputc('#', f);
        fclose(f);
        return "#" + c.substr(1);
    };

    // Growth: the marked prefix stays, the gained bytes are added.
    std::string marked = mark_copy();
    append(source(), "line more\n");
    text += "line more\n";
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ(read_file(copy()), marked + "line more\n");
    EXPECT_EQ(log.substr(log.size() - 10), "line more\n");

    // No growth: nothing is written.
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ(read_file(copy()), marked + "line more\n");

    // The copy in step again before the next cases.
    ::unlink(copy().c_str());
    vm_.get_vm_log(log, true, 8192);
    ASSERT_EQ(read_file(copy()), text);

    // Rotation at a new start: VBox.log becomes VBox.log.1 and a new file
    // begins, here even longer than the old one.
    ASSERT_EQ(::rename(source().c_str(), (source() + ".1").c_str()), 0);
    std::string rotated = "new start\n" + numbered_lines(7000);
    write_file(source(), rotated);
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ(read_file(copy()), rotated);
    append(source(), "after rotation\n");
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ(read_file(copy()), rotated + "after rotation\n");

    // Shrunk in place (same file, fewer bytes).
    ASSERT_EQ(::truncate(source().c_str(), 100), 0);
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ(read_file(copy()), rotated.substr(0, 100));

    // Rewritten in place and grown past the old length: the seam no longer
    // matches, so the copy is made whole.
    std::string rewritten = std::string(150, 'z') + "\n";
    write_file(source(), rewritten);
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ(read_file(copy()), rewritten);

    // The copy changed behind our back (shortened): made whole again.
    ASSERT_EQ(::truncate(copy().c_str(), 10), 0);
    append(source(), "tail\n");
    vm_.get_vm_log(log, true, 8192);
    EXPECT_EQ(read_file(copy()), rewritten + "tail\n");
}

// --- the guest log echo ----------------------------------------------------

TEST_F(VboxLogsTest, GuestLogLinesAreEchoedOnceByTheirPlaceInTheLog) {
    write_file(source(),
               "00:00:01.000000 VMMDev: Guest Log: first\n"
               "00:00:02.000000 other line\n"
               "00:00:05.000000 VMMDev: Guest Log: second %s %n\n"
               "00:00:06.000000 VMMDev: Guest Log: partial");
    EXPECT_EQ(echo(), (std::vector<std::string>{"Guest Log: first", "Guest Log: second %s %n"}));
    EXPECT_TRUE(echo().empty());  // the same tail again

    // The partial line completed, and a line a microsecond later.
    append(source(),
           " now whole\n"
           "00:00:06.000001 VMMDev: Guest Log: third\n");
    EXPECT_EQ(echo(),
              (std::vector<std::string>{"Guest Log: partial now whole", "Guest Log: third"}));
    EXPECT_TRUE(echo().empty());

    // A new VM log (the VM started again: the log is rotated and its times
    // begin again at the start): every line of it is new and is echoed,
    // whatever its time; the old log's lines are not echoed again.
    ASSERT_EQ(::rename(source().c_str(), (source() + ".1").c_str()), 0);
    write_file(source(),
               "00:00:01.000000 VMMDev: Guest Log: early again\n"
               "00:00:06.000001 VMMDev: Guest Log: same time\n"
               "00:00:07.000000 VMMDev: Guest Log: later\n"
               "garbled Guest Log: no time stamp\n");
    EXPECT_EQ(echo(), (std::vector<std::string>{"Guest Log: early again", "Guest Log: same time",
                                                "Guest Log: later"}));
    EXPECT_TRUE(echo().empty());
    // The log cut short in place is a log begun again as well.
    write_file(source(), "00:00:02.000000 VMMDev: Guest Log: begun again\n");
    EXPECT_EQ(echo(), (std::vector<std::string>{"Guest Log: begun again"}));
    // The echo reads into its own text: vm_log is the poll's.
    EXPECT_EQ(vm_.vm_log, "");
}

// A VM log as VirtualBox begins one: the version line and the time it was
// opened, which tells it from every other log.
std::string log_header(const std::string& opened) {
    return "00:00:01.126614 VirtualBox VM 7.0.14 r161095 linux.amd64 release log\n"
           "00:00:01.126616 Log opened " + opened + "\n";
}

std::string guest_line(const std::string& time, const std::string& text) {
    return time + " VMMDev: Guest Log: " + text + "\n";
}

// Each guest line reaches drennik's log once, across new processes of
// drennik (each with a controller of its own, as after a quit or a crash)
// and the rotation of the VM log at the VM's next start, whose times begin
// again below those already echoed.
TEST_F(VboxLogsTest, EachGuestLineOnceAcrossRestartsAndRotations) {
    std::vector<std::string> all;
    auto echo_in_new_process = [&] {
        ExitCodeVm vm;
        vm.vm_task_name = kVm;
        std::vector<std::string> lines =
            log_messages(capture_stderr([&] { vm.dump_vmguestlog_entries(); }));
        all.insert(all.end(), lines.begin(), lines.end());
        return lines;
    };

    // The first run echoes its lines; after its last look the guest writes
    // one more, then the VM is saved and the process ends.
    write_file(source(), log_header("2026-12-26T10:00:00.000001000Z") +
                             guest_line("00:00:04.000000", "one") +
                             guest_line("00:00:05.000000", "two"));
    EXPECT_EQ(echo_in_new_process(),
              (std::vector<std::string>{"Guest Log: one", "Guest Log: two"}));
    append(source(), guest_line("00:00:06.000000", "three"));

    // The next run restores the VM: the old log is rotated, the new one's
    // times begin again. The rest of the old log comes first.
    ASSERT_EQ(::rename(source().c_str(), (source() + ".1").c_str()), 0);
    write_file(source(), log_header("2026-12-26T10:05:00.000001000Z") +
                             guest_line("00:00:02.000000", "four"));
    EXPECT_EQ(echo_in_new_process(),
              (std::vector<std::string>{"Guest Log: three", "Guest Log: four"}));

    // drennik is killed and started again over the running VM: only what
    // the log gained since.
    append(source(), guest_line("00:00:03.000000", "five"));
    EXPECT_EQ(echo_in_new_process(), std::vector<std::string>{"Guest Log: five"});
    EXPECT_TRUE(echo_in_new_process().empty());

    // Two starts between two looks (one failed): every log between is read.
    append(source(), guest_line("00:00:04.000000", "six"));
    ASSERT_EQ(::rename((source() + ".1").c_str(), (source() + ".3").c_str()), 0);
    ASSERT_EQ(::rename(source().c_str(), (source() + ".2").c_str()), 0);
    write_file(source() + ".1", log_header("2026-12-26T10:09:00.000001000Z") +
                                    guest_line("00:00:01.000000", "seven"));
    write_file(source(), log_header("2026-12-26T10:10:00.000001000Z") +
                             guest_line("00:00:01.000000", "eight"));
    EXPECT_EQ(echo_in_new_process(),
              (std::vector<std::string>{"Guest Log: six", "Guest Log: seven", "Guest Log: eight"}));

    // The same file rewritten in place, longer than what was read of it:
    // its start tells it is a new log.
    write_file(source(), log_header("2026-12-26T10:20:00.000001000Z") +
                             std::string(300, '#') + "\n" +
                             guest_line("00:00:01.000000", "nine"));
    EXPECT_EQ(echo_in_new_process(), std::vector<std::string>{"Guest Log: nine"});

    EXPECT_EQ(all.size(), 9u) << testing::PrintToString(all);
}

// The same, with one controller that keeps the log open from one pass to
// the next and echoes from the bytes its copy read: the log is rotated
// under it, cut short in place, removed with its folder and made again,
// and the controller is replaced (drennik started again) in between. Each
// pass also reads the tail as the classifiers do; it is the copy file's.
TEST_F(VboxLogsTest, EachGuestLineOnceWithTheLogHeldOpen) {
    auto vm = std::make_unique<ExitCodeVm>();
    vm->vm_task_name = kVm;
    std::vector<std::string> all;
    auto pass = [&] {
        // As the state poll reads the log.
        std::string tail = "unread", expected;
        std::string out = capture_stderr([&] {
            vm->get_vm_log(tail, true, 8192);
            vm->echo_guest_log_entries();
        });
        std::vector<std::string> lines = log_messages(out);
        all.insert(all.end(), lines.begin(), lines.end());
        ASSERT_EQ(read_file_string("VBox.log", expected, 8192, true), 0);
        EXPECT_EQ(tail, log_tail(expected, 8192));
    };
    auto started = [&](const std::string& opened) {
        if (::access(source().c_str(), F_OK) == 0) {
            for (int k = 2; k >= 1; --k) {
                ::rename((source() + "." + std::to_string(k)).c_str(),
                         (source() + "." + std::to_string(k + 1)).c_str());
            }
            ASSERT_EQ(::rename(source().c_str(), (source() + ".1").c_str()), 0);
        }
        write_file(source(), log_header(opened));
    };

    started("2026-12-26T11:00:00.000001000Z");
    append(source(), guest_line("00:00:01.000000", "a1"));
    pass();
    pass();
    append(source(), guest_line("00:00:02.000000", "a2") + "00:00:03.000000 VMMDev: Guest Log: a");
    pass();
    append(source(), "3\n");
    pass();
    // Written just before the VM starts again, read only in the rotated log.
    append(source(), guest_line("00:00:04.000000", "a4"));
    started("2026-12-26T11:05:00.000001000Z");
    append(source(), guest_line("00:00:01.000000", "b1"));
    pass();
    // drennik started again over the same log.
    append(source(), guest_line("00:00:02.000000", "b2"));
    vm = std::make_unique<ExitCodeVm>();
    vm->vm_task_name = kVm;
    pass();
    pass();
    // The log begun again in place, longer than what was read of it.
    write_file(source(), log_header("2026-12-26T11:09:00.000001000Z") +
                             guest_line("00:00:01.000000", "c1") + std::string(600, '#') + "\n");
    pass();
    // The VM folder removed (a pass without it), then made again.
    ::unlink((source() + ".1").c_str());
    ::unlink((source() + ".2").c_str());
    ::unlink((source() + ".3").c_str());
    ::unlink(source().c_str());
    ASSERT_EQ(::rmdir(log_dir().c_str()), 0);
    pass();
    ASSERT_EQ(::mkdir(log_dir().c_str(), 0755), 0);
    started("2026-12-26T11:20:00.000001000Z");
    append(source(), guest_line("00:00:01.000000", "d1"));
    pass();
    append(source(), guest_line("00:00:02.000000", "d2"));
    pass();
    pass();

    EXPECT_EQ(all, (std::vector<std::string>{"Guest Log: a1", "Guest Log: a2", "Guest Log: a3",
                                             "Guest Log: a4", "Guest Log: b1", "Guest Log: b2",
                                             "Guest Log: c1", "Guest Log: d1", "Guest Log: d2"}));
}

// The mark is a file in the slot, and outside input like any other: one
// that does not read as ours is no mark (the log is read from its start),
// and it is replaced whole.
TEST_F(VboxLogsTest, UnreadableEchoMarkCountsAsNone) {
    write_file(source(), log_header("2026-12-26T10:00:00.000001000Z") +
                             guest_line("00:00:04.000000", "one"));
    for (const char* junk : {"", "drennik guest log echo 1\nfile x\n",
                             "drennik guest log echo 1\nfile 1 2 999 0123\noffset -5\n"}) {
        SCOPED_TRACE(junk);
        write_file(GUEST_LOG_ECHO_FILE, junk);
        ExitCodeVm vm;
        vm.vm_task_name = kVm;
        EXPECT_EQ(log_messages(capture_stderr([&] { vm.dump_vmguestlog_entries(); })),
                  std::vector<std::string>{"Guest Log: one"});
        std::string mark = read_file(GUEST_LOG_ECHO_FILE);
        EXPECT_EQ(mark.compare(0, 25, "drennik guest log echo 1\n"), 0) << mark;
    }
}

// The mark moves in every second that echoes a line: once made, its file is
// written over in place (no new file and rename a second), one record of a
// fixed size, and the next run reads it as the last mark.
TEST_F(VboxLogsTest, EchoMarkIsRewrittenInPlaceAndReadByTheNextRun) {
    write_file(source(), log_header("2026-12-26T10:00:00.000001000Z") +
                             guest_line("00:00:01.000000", "one"));
    auto vm = std::make_unique<ExitCodeVm>();
    vm->vm_task_name = kVm;
    std::vector<std::string> all;
    auto pass = [&] {
        std::string tail;
        std::string out = capture_stderr([&] {
            vm->get_vm_log(tail, true, 8192);
            vm->echo_guest_log_entries();
        });
        std::vector<std::string> lines = log_messages(out);
        all.insert(all.end(), lines.begin(), lines.end());
    };
    auto mark_inode = [] {
        struct stat st {};
        EXPECT_EQ(::lstat(GUEST_LOG_ECHO_FILE, &st), 0);
        EXPECT_EQ(st.st_size, 256);
        return st.st_ino;
    };
    pass();
    const ino_t made = mark_inode();
    append(source(), guest_line("00:00:02.000000", "two"));
    pass();
    EXPECT_EQ(mark_inode(), made);
    // A new log: a record of other numbers covers the one before whole.
    ASSERT_EQ(::rename(source().c_str(), (source() + ".1").c_str()), 0);
    write_file(source(), log_header("2026-12-26T10:05:00.000001000Z") +
                             guest_line("00:00:01.000000", "three"));
    pass();
    EXPECT_EQ(mark_inode(), made);
    append(source(), guest_line("00:00:02.000000", "four"));
    vm = std::make_unique<ExitCodeVm>();
    vm->vm_task_name = kVm;
    pass();
    pass();
    EXPECT_EQ(all, (std::vector<std::string>{"Guest Log: one", "Guest Log: two",
                                             "Guest Log: three", "Guest Log: four"}));
}

// --- the dump ---------------------------------------------------------------

TEST_F(VboxLogsTest, DumpWritesTheLogBlockAndANonZeroExitCode) {
    write_file(world_.home() + "/VBoxSVC.log", "SYS\n");
    write_file(source(), "VM\n");
    write_file(log_dir() + "/VBoxStartup.log", "START\n");
    write_file(world_.slot() + "/vbox_trace.txt", "TRACE\n");

    vm_.exit_code = 0;
    EXPECT_EQ(capture_stderr([&] { vm_.dump_hypervisor_logs(true); }),
              "\n    Hypervisor System Log:\n\nSYS\n\n    VM Execution Log:\n\nVM\n\n"
              "    VM Startup Log:\n\nSTART\n\n    VM Trace Log:\n\nTRACE\n");
    EXPECT_EQ(capture_stderr([&] { vm_.dump_hypervisor_logs(false); }), "");

    vm_.exit_code = 1;
    EXPECT_EQ(capture_stderr([&] { vm_.dump_hypervisor_logs(false); }),
              "\n    VM Exit Code: 1 (0x1)\n\n");
    vm_.exit_code = 0xC0000005ul;
    std::string out = capture_stderr([&] { vm_.dump_hypervisor_logs(true); });
    EXPECT_NE(out.find("TRACE\n\n    VM Exit Code: -1073741819 (0xc0000005)\n\n"),
              std::string::npos)
        << out;
}

// --- a VM of the stand-in ----------------------------------------------------

TEST_F(VboxLogsTest, GuestLogOfARunningVmEchoedOnce) {
    std::string disk = world_.slot() + "/disk.vdi";
    world_.guest_image("disk.vdi", "log hello guest\nsleep 1\nlog bye guest\n");
    int status = -1;
    std::string out = world_.vbm(
        {"createvm", "--name", kVm, "--basefolder", world_.slot(), "--register"}, &status);
    ASSERT_EQ(status, 0) << out;
    out = world_.vbm({"storagectl", kVm, "--name", "Hard Disk Controller", "--add", "sata",
                      "--controller", "IntelAHCI"},
                     &status);
    ASSERT_EQ(status, 0) << out;
    out = world_.vbm({"storageattach", kVm, "--storagectl", "Hard Disk Controller", "--port", "0",
                      "--device", "0", "--type", "hdd", "--medium", disk},
                     &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(vm_.is_vm_machine_configuration_available());
    out = world_.vbm({"startvm", kVm, "--type", "headless"}, &status);
    ASSERT_EQ(status, 0) << out;

    std::vector<std::string> echoed;
    ASSERT_TRUE(testutil::wait_until(
        [&] {
            for (const std::string& m : echo())
                echoed.push_back(m);
            return echoed.size() >= 2;
        },
        60));
    for (int i = 0; i < 3; ++i) {
        for (const std::string& m : echo())
            echoed.push_back(m);
    }
    EXPECT_EQ(echoed, (std::vector<std::string>{"Guest Log: hello guest", "Guest Log: bye guest"}));
    EXPECT_EQ(read_file(copy()), read_file(source()));
    std::string log;
    vm_.get_vm_log(log, true, 8192);
    EXPECT_NE(log.find("Process ID: "), std::string::npos) << log;
}

}  // namespace
