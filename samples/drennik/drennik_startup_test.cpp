// The start-up against the controller double and the runtime double: its
// exits in order, the classification of a failed run, the wait for the VM
// to come online, the names of the VM and its files, and the checkpoint
// state carried into the loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drennik.h"
#include "error_numbers.h"
#include "driver_test_util.h"
#include "filesys.h"
#include "orvik_api.h"
#include "program_info.h"
#include "testutil.h"
#include "vboxcheckpoint.h"

namespace {

using drivertest::expect_exit;
using drivertest::FakeRuntime;
using drivertest::FakeVM;
using drivertest::read_checkpoint;
using drivertest::WantedExit;
using Lines = std::vector<std::string>;

// The start line carries the project's one version, the one --version prints.
const std::string kVersionLine = std::string("drennik (") + kProjectVersion + "): starting";

// One slot directory with an empty job file, a fresh controller double,
// runtime double and clock, and a client that runs result "abc" in slot 2.
struct StartupBench {
    // Members are built in this order and destroyed in reverse, so `cd` enters the directory after
    // `dir` exists and leaves it before `dir` goes. The files named by relative path, such as
    // vbox_job.xml and the checkpoint, therefore belong to one bench alone.
    testutil::TempDir dir;
    testutil::ScopedChdir cd{dir.path()};
    FakeRuntime rt;
    // The online wait takes its deadline from this clock: 1000 plus the 300 seconds of
    // ONLINE_TIMEOUT gives 1300.
    FakeClock clock{1000.0};
    FakeVM vm;
    // Holds plain pointers to `vm`, `rt` and `clock`, set in the constructor. They point into this
    // same bench, so it has to stay where it was built.
    DRIVER_STATE st;
    std::string raw;  // the log as written
    Lines log;        // its messages

    StartupBench() {
        // This and driver_reset_shared take no argument: they act on state outside the bench that
        // would otherwise carry over from the test before. The destructor clears the client status
        // once more for the test after.
        drivertest::clear_client_status();
        driver_reset_shared();
        st.vm = &vm;
        st.runtime = &rt;
        st.clock = &clock;
        // Contains none of the three version strings the start-up refuses, so a test passes that
        // gate unless it sets another version.
        vm.vbox_version = "5.2.44";
        // The name is hashed for the VM's name: the first 16 digits of md5("abc") are what the
        // name tests expect after "orvik_".
        snprintf(rt.next_aid.result_name, sizeof(rt.next_aid.result_name), "%s", "abc");
        rt.next_aid.slot = 2;
        rt.next_aid.ncpus = 1;
        write_job("");
    }
    ~StartupBench() { drivertest::clear_client_status(); }

    void write_job(const std::string& body) {
        testutil::write_file("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
    }

    // The ports are set first because update() writes them along with the two times. ASSERT_EQ
    // returns from this helper only: after a failed write the calling test is marked failed but
    // runs on.
    void write_checkpoint(double elapsed, double cpu, int webapi_port, int rd_port) {
        VBOX_CHECKPOINT cp;
        cp.webapi_port = webapi_port;
        cp.remote_desktop_port = rd_port;
        ASSERT_EQ(cp.update(elapsed, cpu), 0);
    }

    // Runs the whole start-up as the program would, with "drennik" as argv[0]. The pointers in
    // argv borrow the strings of `args`, which outlive the call. The log is kept twice: `raw` for
    // text with line breaks inside a message, `log` for comparing message by message.
    int startup(const std::vector<std::string>& args = {}) {
        std::vector<const char*> argv{"drennik"};
        for (const auto& a : args)
            argv.push_back(a.c_str());
        // Declared outside the lambda, which hands the result back through the reference; the
        // capture itself returns the log text.
        int r = -1;
        raw = testutil::capture_stderr(
            [&] { r = driver_startup(st, static_cast<int>(argv.size()), argv.data()); });
        log = testutil::log_messages(raw);
        return r;
    }

    // Calls the classification directly, without driver_startup before it, so a test sets the
    // fields of `st` and `vm` that matter itself.
    int run_failed(int result) {
        int r = -1;
        raw = testutil::capture_stderr([&] { r = driver_run_failed(st, result); });
        log = testutil::log_messages(raw);
        return r;
    }
};

// Compares whole messages, so a line that merely contains `want` does not count.
bool has_line(const Lines& lines, const std::string& want) {
    for (const auto& l : lines) {
        if (l == want) return true;
    }
    return false;
}

// --- A failed run ---

const char kCleanupReason[] = "VM environment needed to be cleaned up.";
// The message is held in two halves, with the reference link between them left out, so that
// another link does not break the test.
const char kHwAccelStart[] =
    "   NOTE: ORVIK has detected that your computer's processor supports hardware acceleration "
    "for\n    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n    This means that the hardware acceleration feature has been disabled in the "
    "computer's BIOS.\n    Please enable this feature in your computer's BIOS.\n    Intel calls "
    "it 'VT-x'\n    AMD calls it 'AMD-V'\n    More information can be found here: ";
const char kHwAccelEnd[] = "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

// Runs each row in a fresh bench, once without and once with a VM process. The `logged` sets prove
// the order of the checks: rows decided by the result code carry all four logged failures and
// still take the code's exit, and each logged-failure row also carries the failures that are
// checked after it.
TEST(DriverStartupRunFailed, EveryResultTakesItsRowOfTheTable) {
    const Lines all_four = {"vm_extensions_disabled", "vm_extensions_not_supported",
                            "vm_extensions_in_use", "host_out_of_memory"};
    struct Case {
        const char* name;
        int result;
        Lines logged;         // the logged failures that are found
        // True for an exit through run_failed_temporary, false for one through run_failed_final.
        // The two leave different traces, which the end of the loop checks separately.
        bool temporary;       // path T, else path F
        // Either ERR_EXEC (-148), where the driver puts its own status in place of the result, or
        // the result itself, as with -5 and -108.
        int status;           // of path F
        const char* reason;   // of path T
        // Null also in the "extensions disabled" row, although that one does log: its text is
        // checked by its two halves instead.
        const char* message;  // logged after an empty line; nullptr: none
        // The calls the controller double recorded, in order, with arguments after the name:
        // "dump_hypervisor_logs 1" is a call with true.
        Lines calls;
    } cases[] = {
        {"service crashed on restore",
         RPC_S_SERVER_UNAVAILABLE_CODE,
         all_four,
         false,
         -148,
         nullptr,
         "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
         "critical\n    operation and this job cannot be recovered.\n",
         {}},
        {"session locked",
         VBOX_E_INVALID_OBJECT_STATE_CODE,
         all_four,
         true,
         0,
         kCleanupReason,
         "   NOTE: VM session lock error encountered.\n    ORVIK will be notified that it needs "
         "to clean up the environment.\n    This might be a temporary problem and so this job "
         "will be rescheduled for another time.\n",
         {}},
        {"already running",
         -149,
         all_four,
         true,
         0,
         kCleanupReason,
         "   NOTE: VM was already running.\n    ORVIK will be notified that it needs to clean up "
         "the environment.\n    This might be a temporary problem and so this job will be "
         "rescheduled for another time.\n",
         {}},
        {"client too old",
         -178,
         all_four,
         true,
         0,
         "Please upgrade ORVIK to the latest version.",
         nullptr,
         {}},
        {"recoverable",
         -1000,
         all_four,
         true,
         0,
         kCleanupReason,
         "    ORVIK will be notified that it needs to clean up the environment.\n    This is a "
         "temporary problem and so this job will be rescheduled for another time.\n",
         {}},
        {"extensions disabled", -5, all_four, false, -148, nullptr, nullptr, {"cleanup"}},
        {"extensions not supported",
         -5,
         {"vm_extensions_not_supported", "vm_extensions_in_use", "host_out_of_memory"},
         false,
         -5,
         nullptr,
         "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
         "configured to require\n    hardware acceleration for virtual machines, but your "
         "processor does not support the required feature.\n    Please report this issue to the "
         "project so that it can be addresssed.\n",
         {"cleanup"}},
        {"extensions in use",
         -5,
         {"vm_extensions_in_use", "host_out_of_memory"},
         true,
         0,
         "Forign VM Hypervisor locked hardware acceleration features.",
         "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
         "acceleration\n    for virtual machines feature in exclusive mode.\n",
         {}},
        {"host out of memory",
         -5,
         {"host_out_of_memory"},
         true,
         0,
         "VM Hypervisor was unable to allocate enough memory to start VM.",
         "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
         "virtual machine.\n    This might be a temporary problem and so this job will be "
         "rescheduled for another time.\n",
         {}},
        {"anything else",
         -5,
         {},
         false,
         -5,
         nullptr,
         nullptr,
         {"cleanup", "dump_hypervisor_logs 1"}},
        {"register only",
         -108,
         {},
         false,
         -108,
         nullptr,
         nullptr,
         {"cleanup", "dump_hypervisor_logs 1"}},
    };
    for (const Case& c : cases) {
        // The temporary path reports the VM's process only when there is one, so 0 must give no
        // report and 777 exactly one.
        for (int pid : {0, 777}) {
            SCOPED_TRACE(testing::Message() << c.name << ", vm_pid " << pid);
            StartupBench b;
            for (const auto& f : c.logged)
                b.vm.logged[f] = true;
            b.vm.vm_pid = pid;
            b.st.elapsed_time = 1200;
            b.st.starting_cpu_time = 30;
            // One more than starting_cpu_time, so that a report or checkpoint using the wrong one
            // of the two would show 31 instead of 30.
            b.st.cpu_time = 31;

            EXPECT_EQ(b.run_failed(c.result), DRIVER_EXITED);
            EXPECT_EQ(b.vm.calls, c.calls);
            if (std::string(c.name) == "extensions disabled") {
                // The reference link in the middle is ours to choose.
                size_t at = b.raw.find(std::string("): \n") + kHwAccelStart);
                EXPECT_NE(at, std::string::npos) << b.raw;
                // Searching from `at` makes the end of the message come after its start; what
                // stands between them is not checked.
                EXPECT_NE(b.raw.find(kHwAccelEnd, at), std::string::npos) << b.raw;
            } else if (c.message) {
                // The driver logs these messages with a line break in front, so the log prefix
                // ends in "): " and the text starts on the next line. That break is part of what
                // is checked, hence `raw` and not `log`.
                EXPECT_NE(b.raw.find(std::string("): \n") + c.message + "\n"), std::string::npos)
                    << b.raw;
            } else {
                // Without a message nothing at all may be logged, not even an empty line with the
                // prefix.
                EXPECT_EQ(b.raw, "");
            }
            if (c.temporary) {
                // 86400 is DRIVER_DEFAULT_DELAY in seconds, one day.
                expect_exit(b.rt, {"temporary_exit", 86400, c.reason, false});
                EXPECT_EQ(b.clock.sleeps(), std::vector<double>{5.0});
                // The fields are the starting CPU time twice, the fraction done, the process and
                // two zeros. With pid 777 that gives "aux 30 30 0 777 0 0".
                EXPECT_EQ(b.rt.reports, pid ? Lines{"aux 30 30 0 777 0 0"} : Lines{});
                // A temporary exit writes no checkpoint; the file is written on the final path
                // only.
                EXPECT_FALSE(orvik_file_exists(VBOX_CHECKPOINT_FILENAME));
            } else {
                expect_exit(b.rt, {"finish", c.status, nullptr, false});
                // The final path neither waits five seconds nor reports the process, even when
                // vm_pid is 777.
                EXPECT_TRUE(b.clock.sleeps().empty());
                EXPECT_TRUE(b.rt.reports.empty());
                VBOX_CHECKPOINT cp = read_checkpoint();
                EXPECT_TRUE(orvik_file_exists(VBOX_CHECKPOINT_FILENAME));
                // run_failed_final saves the elapsed time together with the starting CPU time, so
                // the file holds 1200 and 30, not the 31 of cpu_time.
                EXPECT_EQ(cp.elapsed_time, 1200);
                EXPECT_EQ(cp.cpu_time, 30);
            }
        }
    }
}

// --- The exits before the VM is brought up ---

TEST(DriverStartupExits, HypervisorNotDetected) {
    StartupBench b;
    // `results` scripts what a call of the double returns; driver_startup takes a nonzero value
    // from initialize() as no hypervisor found.
    b.vm.results["initialize"] = -1;
    EXPECT_EQ(b.startup(), DRIVER_EXITED);
    EXPECT_EQ(b.log, (Lines{kVersionLine,
                            "Could not detect VM Hypervisor. Rescheduling execution for a later "
                            "date."}));
    EXPECT_EQ(b.rt.parses, 1);  // the init data was read first
    // The slot directory was read before this, yet only "initialize" is listed: the double does
    // not record get_slot_directory. The list also shows that nothing further was asked of the
    // controller.
    EXPECT_EQ(b.vm.calls, Lines{"initialize"});
    expect_exit(b.rt, {"temporary_exit", 86400, "Detection of VM Hypervisor failed.", false});
}

// The slot removed from under the task: no path can be built for the VM,
// so the job is rescheduled before the controller does anything.
TEST(DriverStartupExits, UnreadableSlotDirectoryIsATemporaryExit) {
    StartupBench b;
    // An absolute path, because the directory is removed while the process stands in it, and rmdir
    // does not accept ".".
    const std::string gone = b.dir.path() + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    // Built after `b` and so destroyed before it: the process is out of the removed directory
    // before the bench leaves its own.
    testutil::ScopedChdir in(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(b.startup(), DRIVER_EXITED);
    // The second line carries the errno text of the failed read. The working directory no longer
    // has a name, which gives ENOENT.
    EXPECT_EQ(b.log, (Lines{kVersionLine,
                            "ERROR: Cannot read the slot directory: No such file or directory",
                            "Rescheduling execution for a later date."}));
    EXPECT_TRUE(b.vm.calls.empty()) << b.raw;
    expect_exit(b.rt, {"temporary_exit", 86400, "Slot directory could not be read.", false});
}

TEST(DriverStartupExits, SandboxWithAVmWindowIsRefused) {
    StartupBench b;
    // Either setting alone is accepted; only the two together lead to the refusal. Both "Detected"
    // lines are logged first, because the check for the pair comes after them.
    b.rt.next_aid.using_sandbox = true;
    b.rt.next_aid.vbox_window = true;
    EXPECT_EQ(b.startup(), DRIVER_EXITED);
    EXPECT_TRUE(has_line(b.log, "Detected: Sandbox Configuration Enabled"));
    EXPECT_TRUE(has_line(b.log, "Detected: Headless Mode Disabled"));
    // Guards the index below: size() is unsigned, so with fewer than two messages the subtraction
    // would wrap round.
    ASSERT_GE(b.log.size(), 2u);
    EXPECT_EQ(b.log[b.log.size() - 2], "Invalid configuration detected.");
    EXPECT_EQ(b.log.back(),
              "NOTE: ORVIK cannot be installed as a service and run VirtualBox in headfull mode "
              "at the same time.");
    // The refusal comes before is_system_ready, so detection is the one call made.
    EXPECT_EQ(b.vm.calls, Lines{"initialize"});
    expect_exit(b.rt, {"temporary_exit", 86400, "Incompatible configuration detected.", false});
}

// The gate looks for each refused version as a substring. "4.2.60" is therefore refused, since it
// contains "4.2.6", while "4.2.16" contains none of the three and passes.
TEST(DriverStartupExits, VersionGateRefusesTheBrokenReleases) {
    struct Case {
        const char* version;
        bool refused;
    } cases[] = {
        {"4.2.6", true},  {"4.2.18", true},  {"4.3.0", true},
        {"4.2.60", true}, {"4.2.16", false}, {"5.2.44", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        StartupBench b;
        b.vm.vbox_version = c.version;
        b.vm.results["is_system_ready"] = 1;  // a version that passes stops there
        b.vm.system_ready_message = "not ready";
        EXPECT_EQ(b.startup(), DRIVER_EXITED);
        if (c.refused) {
            EXPECT_EQ(b.log.back(),
                      "Incompatible version of VirtualBox detected. Please upgrade to a later "
                      "version.");
            // Together with the same check in the other branch this fixes the order: the version
            // is judged before the hypervisor is asked whether it is ready.
            EXPECT_FALSE(b.vm.called("is_system_ready"));
            // The last value is true here; the other temporary exits written in driver_startup
            // itself pass false.
            expect_exit(b.rt,
                        {"temporary_exit", 86400,
                         "Incompatible version of VirtualBox detected; please upgrade.", true});
        } else {
            EXPECT_TRUE(b.vm.called("is_system_ready"));
            expect_exit(b.rt, {"temporary_exit", 86400, "not ready", false});
        }
    }
}

TEST(DriverStartupExits, SystemNotReadyGivesItsMessageAsTheReason) {
    StartupBench b;
    // In the double a nonzero result means "not ready", although driver_startup exits when
    // is_system_ready returns false. The double turns one into the other.
    b.vm.results["is_system_ready"] = 1;
    b.vm.system_ready_message = "VirtualBox service could not be reached.";
    EXPECT_EQ(b.startup(), DRIVER_EXITED);
    EXPECT_EQ(b.log.back(),
              "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
    EXPECT_EQ(b.vm.calls, (Lines{"initialize", "is_system_ready"}));
    // The text the controller filled in travels unchanged to the client as the reason, while the
    // log carries the driver's own fixed line.
    expect_exit(b.rt, {"temporary_exit", 86400, "VirtualBox service could not be reached.", false});
}

TEST(DriverStartupExits, UnreadableJobFileEndsTheJobWithTheParseResult) {
    struct Case {
        const char* content;  // nullptr: no job file
        int status;
        // Null for the missing file: no note ends that parse, so `failure` keeps its initial kind
        // and the driver adds no second line.
        const char* detail;  // the line after the driver's, or nullptr for none
    } cases[] = {
        {nullptr, -108, nullptr},
        {"<vbox_job>\n<job_duration>10</job_duration>\n", -112,
         "ERROR: vbox_job.xml line 2: the file ends before </vbox_job>."},
        {"<?xml version=\"1.0\"?>\r\n<vbox_jobs>\r\n</vbox_jobs>\r\n", -112,
         "ERROR: vbox_job.xml line 2: the file starts with <vbox_jobs>, not <vbox_job>."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        StartupBench b;
        if (c.content) {
            testutil::write_file("vbox_job.xml", c.content);
        } else {
            // The bench's constructor has already written a job file, so the missing file has to
            // be made by removing it.
            ASSERT_EQ(remove("vbox_job.xml"), 0);
        }
        EXPECT_EQ(b.startup(), DRIVER_EXITED);
        const std::string line = "ERROR: Cannot parse job file: " + std::to_string(c.status);
        // Searched for rather than expected at a fixed place, because other messages are logged
        // before it.
        auto at = std::find(b.log.begin(), b.log.end(), line);
        ASSERT_NE(at, b.log.end()) << b.raw;
        if (c.detail) {
            // Exactly two messages are left from here, the driver's line and the detail, so
            // nothing is logged after the detail.
            ASSERT_EQ(b.log.end() - at, 2) << b.raw;
            EXPECT_EQ(at[1], c.detail);
        } else {
            EXPECT_EQ(b.log.end() - at, 1) << b.raw;
        }
        EXPECT_FALSE(b.vm.called("run"));
        expect_exit(b.rt, {"finish", c.status, nullptr, false});
    }
}

// What the parser passes over is followed in the log by where and why; the
// job goes on.
TEST(DriverStartupJobFile, ValuesThatAreRefusedAreExplainedWithTheirLine) {
    StartupBench b;
    b.write_job(
        "<memory_size_mb>lots</memory_size_mb>\n"
        "<enable_network>true</enable_network>\n"
        "<memroy_size_mb>512</memroy_size_mb>\n");
    // The result is not looked at here; that run() was called, checked at the end, shows the
    // start-up got past the job file.
    b.startup();
    // The parser's own lines and the driver's explanations alternate: each "ERROR" line follows
    // the parser line for the element it explains. The block is compared as a whole, so a line
    // added, lost or moved within it fails the test.
    const Lines want = {
        "VBOX_JOB::parse(): unexpected text memory_size_mb",
        "ERROR: vbox_job.xml line 2: <memory_size_mb>: 'lots' is not a number; the element is "
        "ignored.",
        "VBOX_JOB::parse(): unexpected text /memory_size_mb",
        "VBOX_JOB::parse(): unexpected text enable_network",
        "ERROR: vbox_job.xml line 3: <enable_network>: 'true' is not a boolean: write 1 or 0 (or "
        "<x/> for 1); the element is ignored.",
        "VBOX_JOB::parse(): unexpected text /enable_network",
        "VBOX_JOB::parse(): unexpected text memroy_size_mb",
        "ERROR: vbox_job.xml line 4: <memroy_size_mb>: not an element of the job file; it is "
        "ignored (did you mean <memory_size_mb>?).",
        "VBOX_JOB::parse(): unexpected text 512",
        "VBOX_JOB::parse(): unexpected text /memroy_size_mb",
    };
    auto at = std::find(b.log.begin(), b.log.end(), want[0]);
    ASSERT_NE(at, b.log.end()) << b.raw;
    // Must hold before the next line, which steps want.size() messages on from `at` and would
    // otherwise run past the end of the log.
    ASSERT_GE(static_cast<size_t>(b.log.end() - at), want.size()) << b.raw;
    EXPECT_EQ(Lines(at, at + static_cast<long>(want.size())), want);
    EXPECT_TRUE(b.vm.called("run"));
}

// The limit is passed only by a strictly greater time: 3600 of 3600 seconds goes on, 3600.5 ends
// the job. A duration of 0 means no limit, so even 99999 seconds go on.
TEST(DriverStartupExits, CheckpointBeyondTheJobDurationReturns197) {
    struct Case {
        double job_duration;
        double checkpoint_elapsed;
        int result;
    } cases[] = {{3600, 3600, DRIVER_CONTINUE},
                 {3600, 3600.5, DRIVER_JOB_TOO_LONG},
                 {0, 99999, DRIVER_CONTINUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkpoint_elapsed);
        StartupBench b;
        b.write_job("<job_duration>" + std::to_string(c.job_duration) + "</job_duration>\n");
        b.write_checkpoint(c.checkpoint_elapsed, 0, 0, 0);
        EXPECT_EQ(b.startup(), c.result);
        // This end is a returned status, not an exit through the runtime, so the runtime double
        // records nothing for it even in the row that is too long.
        EXPECT_TRUE(b.rt.exits.empty());
        // The check stands before run(), so a job past its duration never brings the VM up.
        EXPECT_EQ(b.vm.called("run"), c.result == DRIVER_CONTINUE);
        const bool said = std::find_if(b.log.begin(), b.log.end(), [](const std::string& l) {
                              return l.find("past its duration of") != std::string::npos;
                          }) != b.log.end();
        EXPECT_EQ(said, c.result == DRIVER_JOB_TOO_LONG) << b.raw;
    }
}

// --- Bringing the VM up ---

TEST(DriverStartupRun, RestoresTheSnapshotOnlyAfterARunThatUsedCpuTime) {
    // The middle row separates the two times: 500 seconds elapsed but no CPU time used still
    // starts without a restore, because only the CPU time decides.
    struct Case {
        bool checkpoint;
        double elapsed, cpu;
        const char* run_call;
    } cases[] = {
        {false, 0, 0, "run 0"},
        {true, 500, 0, "run 0"},
        {true, 500, 20, "run 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run_call + std::to_string(c.cpu));
        StartupBench b;
        if (c.checkpoint) b.write_checkpoint(c.elapsed, c.cpu, 0, 0);
        ASSERT_EQ(b.startup(), DRIVER_CONTINUE);
        // A bare name matches the call with any argument, as here; with the argument added, as on
        // the next line, it has to match that too.
        EXPECT_EQ(b.vm.count("run"), 1);
        EXPECT_TRUE(b.vm.called(c.run_call));
        // The checkpoint's two times each go to more than one field: current and last-checkpoint
        // values start out equal, so the loop counts only from here on.
        EXPECT_EQ(b.st.elapsed_time, c.elapsed);
        EXPECT_EQ(b.st.last_checkpoint_elapsed_time, c.elapsed);
        EXPECT_EQ(b.st.starting_cpu_time, c.cpu);
        EXPECT_EQ(b.st.cpu_time, c.cpu);
        EXPECT_EQ(b.st.last_checkpoint_cpu_time, c.cpu);
    }
}

TEST(DriverStartupRun, FailedRunTakesTheTableExit) {
    StartupBench b;
    // The value of ERR_NOT_EXITED, which driver_run_failed classes as a temporary condition.
    b.vm.results["run"] = -149;
    EXPECT_EQ(b.startup(), DRIVER_EXITED);
    expect_exit(b.rt, {"temporary_exit", 86400, kCleanupReason, false});
    // The start-up hands over to driver_run_failed at once and never enters the online wait.
    EXPECT_FALSE(b.vm.called("poll"));
    EXPECT_NE(b.raw.find("): \n   NOTE: VM was already running.\n"), std::string::npos) << b.raw;
}

// A command of run() ended because the client is gone: whatever failed, the
// job runs again later; a VM that came up all the same is powered off. The
// loss seen before the start keeps its own row of the table.
TEST(DriverStartupRun, ClientLostDuringTheRunLeavesForALaterRestart) {
    // With the heartbeat gone, a result other than VBOX_RECOVERABLE_ERROR goes to
    // driver_client_lost_at_startup before the table is looked at. Its poll finds out whether a VM
    // is up; if so, the priority is reset and the VM powered off. The last row makes no calls at
    // all and keeps the cleanup reason.
    struct Case {
        const char* name;
        int result;
        bool vm_came_up;
        Lines calls;
        const char* reason;
    } cases[] = {
        {"start ended", ERR_ABORTED_ON_EXIT, false, {"poll 0"}, nullptr},
        {"start ended, VM up", ERR_ABORTED_ON_EXIT, true,
         {"poll 0", "reset_vm_process_priority", "poweroff"}, nullptr},
        {"creation ended with its own code", -108, false, {"poll 0"}, nullptr},
        {"loss seen before the start", VBOX_RECOVERABLE_ERROR, false, {}, kCleanupReason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupBench b;
        b.rt.client.no_heartbeat = true;
        b.vm.online = false;
        // The VM starts as offline and appears only when polled, so the exit has to poll to notice
        // that there is something to power off.
        if (c.vm_came_up) b.vm.on_poll = [](FakeVM& v) { v.online = true; };
        EXPECT_EQ(b.run_failed(c.result), DRIVER_EXITED);
        EXPECT_EQ(b.vm.calls, c.calls);
        expect_exit(b.rt, {"temporary_exit", 86400, c.reason, false});
        // A lost client leaves the checkpoint file unwritten, so the later run starts from what
        // was saved before.
        EXPECT_FALSE(orvik_file_exists(VBOX_CHECKPOINT_FILENAME));
    }
}

TEST(DriverStartupRun, ReachesTheLoopWithItsStateSet) {
    StartupBench b;
    // The port 8080 must not survive: the checkpoint's 5000 replaces it before run().
    b.write_job(
        "<pf_host_port>8080</pf_host_port>\n"
        "<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n");
    // A CPU time of 20 makes this a restart with a restore, hence "run 1" in the calls below.
    b.write_checkpoint(700, 20, 5000, 6000);
    b.vm.pid_once_running = 4321;
    b.vm.vbox_version_display = "VirtualBox VboxManage Interface (Version: 5.2.44)";
    // The controller keeps the checkpointed ports...
    int ports_seen_by_run = -1;
    b.vm.on_poll = [&](FakeVM& v) {
        // Packs both ports into one number, 5000 * 10000 + 6000 = 50006000, and takes it at the
        // first poll only. driver_startup does not touch the ports between run() and that poll,
        // and the lines below change them afterwards.
        if (ports_seen_by_run < 0) ports_seen_by_run = v.pf_host_port * 10000 + v.rd_host_port;
        // ...or would have chosen these.
        v.pf_host_port = 5123;
        v.rd_host_port = 5124;
    };
    // What the loop must not inherit from before.
    b.st.loop_count = 77;
    b.st.network_stats_countdown = 3;
    b.st.last_status_report_time = 99;
    b.st.checkpoint_interval = 5;

    ASSERT_EQ(b.startup({"--trickle", "30"}), DRIVER_CONTINUE);
    EXPECT_EQ(ports_seen_by_run, 5000 * 10000 + 6000);
    // The full list fixes the order. One "poll 0" is enough as the double is already online, so
    // nothing sleeps; "poll 1" is the second look after the priority was lowered.
    EXPECT_EQ(b.vm.calls, (Lines{"initialize", "is_system_ready", "run 1", "poll 0",
                                 "lower_vm_process_priority", "poll 1"}));
    // The CPU time is the checkpoint's 20, and the process is the one the double took on when it
    // ran.
    EXPECT_EQ(b.rt.reports, Lines{"aux 20 20 0 4321 0 0"});
    EXPECT_TRUE(b.rt.exits.empty());
    EXPECT_TRUE(b.clock.sleeps().empty());

    ASSERT_FALSE(b.log.empty());
    EXPECT_EQ(b.log.front(), kVersionLine);
    EXPECT_TRUE(has_line(b.log, "Feature: Enabling trickle-ups (Interval: 30.000000)"));
    EXPECT_TRUE(has_line(b.log, "Detected: VirtualBox VboxManage Interface (Version: 5.2.44)"));
    EXPECT_TRUE(has_line(b.log, "Detected: Minimum checkpoint interval (900.000000 seconds)"));
    EXPECT_TRUE(has_line(b.log, "Reporting VM Process ID to ORVIK."));
    // The offset comes from a seed that depends on the time, so the expected line is built from
    // the value kept in the state and only its range is fixed below.
    EXPECT_TRUE(has_line(b.log, "Feature: Checkpoint interval offset (" +
                                    std::to_string(static_cast<int>(b.st.checkpoint_offset)) +
                                    " seconds)"));
    EXPECT_GE(b.st.checkpoint_offset, 0);
    EXPECT_LT(b.st.checkpoint_offset, 600);
    EXPECT_FALSE(has_line(b.log, "Detected: Headless Mode Disabled"));
    EXPECT_TRUE(b.vm.headless);

    EXPECT_EQ(b.st.trickle_period, 30);
    EXPECT_EQ(b.st.elapsed_time, 700);
    EXPECT_EQ(b.st.loop_count, 1);
    EXPECT_EQ(b.st.network_stats_countdown, 600);
    EXPECT_EQ(b.st.last_status_report_time, 0);
    // 0 is a start value only: the first pass of the loop sets the interval, prompted by the
    // reread flag checked below.
    EXPECT_EQ(b.st.checkpoint_interval, 0);
    EXPECT_EQ(b.st.temporary_exit_delay, 86400);
    EXPECT_TRUE(b.rt.client.reread_app_info);

    // The checkpoint file leaves the start-up with the ports in use.
    VBOX_CHECKPOINT cp = read_checkpoint();
    // The times are those the run began with; the ports are the ones in use after the polls, 5123
    // and 5124, no longer the 5000 and 6000 read at the start.
    EXPECT_EQ(cp.elapsed_time, 700);
    EXPECT_EQ(cp.cpu_time, 20);
    EXPECT_EQ(cp.webapi_port, 5123);
    EXPECT_EQ(cp.remote_desktop_port, 5124);
    // ...and the client is told where to reach them.
    EXPECT_EQ(b.rt.web_graphics, "http://localhost:5123");
    EXPECT_EQ(b.rt.remote_desktop, "localhost:5124");
}

// The client learns the VM's process only from this report: it must come
// after the run that started the VM, and carry the process the run learnt,
// also when a leftover pid from before was still in the controller.
TEST(DriverStartupRun, ReportsTheProcessTheRunStarted) {
    // With 0 the controller has no process beforehand; with 999 it holds one from earlier, which
    // must not be what the client hears of.
    for (int stale : {0, 999}) {
        SCOPED_TRACE(stale);
        StartupBench b;
        b.vm.vm_pid = stale;
        b.vm.pid_once_running = 2468;
        // A marker for "no poll yet". It lets the first poll store the count and keeps the later
        // poll from overwriting it.
        size_t reports_at_run = 99;
        b.vm.on_poll = [&](FakeVM&) {
            if (reports_at_run == 99) reports_at_run = b.rt.reports.size();
        };
        ASSERT_EQ(b.startup(), DRIVER_CONTINUE);
        EXPECT_EQ(reports_at_run, 1u);  // sent between the run and the first poll
        // No checkpoint was written, so both CPU times are 0.
        EXPECT_EQ(b.rt.reports, Lines{"aux 0 0 0 2468 0 0"});
    }
}

// A report the client's full mailbox refused is not lost: the loop's next
// status message carries the pid.
TEST(DriverStartupRun, RefusedProcessReportIsSentAgainByTheLoop) {
    StartupBench b;
    b.vm.pid_once_running = 2468;
    // A nonzero result stands for a message the client did not take; report_vm_pid then sets
    // network_report_pending.
    b.rt.report_result = -1;
    ASSERT_EQ(b.startup(), DRIVER_CONTINUE);
    EXPECT_TRUE(b.st.network_report_pending);
    b.rt.report_result = 0;
    // Emptied so that the first report found after the pass is one the loop sent, not one of the
    // start-up.
    b.rt.reports.clear();
    // Runs one pass of the loop straight on the state the start-up left, with no setting up in
    // between.
    ASSERT_EQ(driver_pass(b.st), DRIVER_CONTINUE);
    ASSERT_FALSE(b.rt.reports.empty());
    // rfind with position 0 can match only at the start, so this asks whether the report begins
    // with "aux ".
    EXPECT_EQ(b.rt.reports.front().rfind("aux ", 0), 0u) << b.rt.reports.front();
    // The spaces on both sides make 2468 a whole field and not part of a longer number.
    EXPECT_NE(b.rt.reports.front().find(" 2468 "), std::string::npos) << b.rt.reports.front();
    EXPECT_FALSE(b.st.network_report_pending);
}

TEST(DriverStartupRun, WithoutACheckpointTheJobsHostPortIsDropped) {
    StartupBench b;
    b.write_job("<pf_host_port>8080</pf_host_port>\n");
    ASSERT_EQ(b.startup(), DRIVER_CONTINUE);
    // Without a checkpoint file its ports are 0, and they replace the job's 8080 all the same.
    EXPECT_EQ(b.vm.pf_host_port, 0);
    EXPECT_EQ(b.vm.rd_host_port, 0);
    EXPECT_TRUE(b.vm.called("run 0"));
    VBOX_CHECKPOINT cp = read_checkpoint();
    // Checked on its own because the expected values here are all 0, which reading a missing file
    // would give as well.
    EXPECT_TRUE(orvik_file_exists(VBOX_CHECKPOINT_FILENAME));
    EXPECT_EQ(cp.elapsed_time, 0);
    EXPECT_EQ(cp.webapi_port, 0);
}

// --- Waiting for the VM to come online ---

TEST(DriverStartupOnline, RestoringKeepsTheWaitGoing) {
    // The VM is online from the first poll but restoring during the first three. The wait ends
    // only when it is online and no longer restoring, so it takes four polls with a sleep of one
    // second after each of the first three.
    StartupBench b;
    int polls = 0;
    b.vm.on_poll = [&](FakeVM& v) {
        polls++;
        v.online = true;
        v.restoring = polls <= 3;
    };
    ASSERT_EQ(b.startup(), DRIVER_CONTINUE);
    EXPECT_EQ(b.clock.sleeps(), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(b.vm.count("poll 0"), 4);
    EXPECT_TRUE(b.rt.exits.empty());
}

TEST(DriverStartupOnline, AVmGoingOffAfterComingOnlineIsLeftToTheLoop) {
    StartupBench b;
    // The double runs this hook before it adds the poll to its calls. The first poll thus counts
    // none and goes online, which ends the wait; the second, "poll 1", counts one and goes offline
    // again.
    b.vm.on_poll = [](FakeVM& v) { v.online = v.count("poll") == 0; };
    ASSERT_EQ(b.startup(), DRIVER_CONTINUE);
    // Being offline is not enough for the timeout exit: the deadline must have passed too. No
    // sleep was needed here, so the clock still stands at 1000 and the start-up goes on.
    EXPECT_TRUE(b.rt.exits.empty());
    EXPECT_FALSE(b.vm.called("poweroff"));
}

TEST(DriverStartupOnline, NeverOnlineGivesUpAfter300Seconds) {
    StartupBench b;
    b.vm.on_poll = [](FakeVM& v) { v.online = false; };
    EXPECT_EQ(b.startup(), DRIVER_EXITED);
    // Polled once a second from 1000 s up to the deadline at 1300 s.
    EXPECT_EQ(b.vm.count("poll 0"), 301);
    // The poll at 1300 is still followed by a sleep, since the deadline is tested after it. That
    // sleep takes the clock to 1301 and ends the wait.
    EXPECT_EQ(b.clock.sleeps().size(), 301u);
    Lines tail(b.vm.calls.end() - 5, b.vm.calls.end());
    // The priority was lowered before the last poll, so it is reset before the power-off; the logs
    // are dumped once the VM is off.
    EXPECT_EQ(tail, (Lines{"lower_vm_process_priority", "poll 1", "reset_vm_process_priority",
                           "poweroff", "dump_hypervisor_logs 1"}));
    ASSERT_GE(b.log.size(), 2u);
    EXPECT_EQ(b.log[b.log.size() - 2],
              "NOTE: VM failed to enter an online state within the timeout period.");
    EXPECT_EQ(b.log.back(),
              "  This might be a temporary problem and so this job will be rescheduled for "
              "another time.");
    expect_exit(b.rt,
                {"temporary_exit", 86400,
                 "VM Hypervisor failed to enter an online state in a timely fashion.", false});
}

// --- Names of the VM and its files ---

TEST(DriverStartupNames, FollowTheResultTheSlotAndTheCommandLine) {
    // Checks the results of driver_name_vm_and_files through a whole start-up, so the values come
    // from the job file, the command line and the client's data as in a real run. Every row has to
    // reach the loop.
    struct Case {
        const char* name;
        bool standalone_mode;
        std::vector<std::string> args;
        double ncpus;
        std::string job;
        const char* task_name;
        const char* description;
        // A --vmimage number goes into the name, as in "vm_image_3.vdi", except in standalone
        // mode, where the last row gives 3 and still gets "vm_image.vdi".
        const char* disk;
        // Empty unless the job enables it. The 2 in "vm_floppy_2.img" is the bench's slot; a
        // standalone run has no number in the name.
        const char* floppy;
        const char* cache;
        const char* iso;
        // A thread count other than 0 goes before the client's CPUs and is rounded up, so 2.5
        // gives "3". Without one the client's 4 is taken.
        const char* cpus;
        // The command line's size replaces the job's unless it is 0, and fractions are rounded up:
        // 1024.2 gives 1025 and 512.3 gives 513. With no size from either, as in the standalone
        // row, it stays 0.
        double memory;
        bool headless;
    } cases[] = {
        {"plain",
         false,
         {},
         1,
         "<enable_floppyio>1</enable_floppyio>\n<memory_size_mb>2048</memory_size_mb>\n",
         "orvik_900150983cd24fb0",  // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
         "abc",
         "vm_image.vdi",
         "vm_floppy_2.img",
         "",
         "",
         "1",
         2048,
         true},
        {"command line",
         false,
         {"--vmimage", "3", "--nthreads", "2.5", "--memory_size_mb", "1024.2"},
         1,
         "<memory_size_mb>2048</memory_size_mb>\n<enable_cache_disk>1</enable_cache_disk>\n"
         "<enable_isocontextualization>1</enable_isocontextualization>\n",
         "orvik_900150983cd24fb0",
         "abc",
         "vm_image_3.vdi",
         "",
         "vm_cache.vdi",
         "vm_isocontext.iso",
         "3",
         1025,
         true},
        {"client's cpus",
         false,
         {"--memory_size_mb", "0"},
         4,
         "<memory_size_mb>2048</memory_size_mb>\n",
         "orvik_900150983cd24fb0",
         "abc",
         "vm_image.vdi",
         "",
         "",
         "",
         "4",
         2048,
         true},
        {"two threads, fractional memory",
         false,
         {"--nthreads", "2"},
         1,
         "<memory_size_mb>512.3</memory_size_mb>\n",
         "orvik_900150983cd24fb0",
         "abc",
         "vm_image.vdi",
         "",
         "",
         "",
         "2",
         513,
         true},
        {"standalone",
         true,
         {"--vmimage", "3"},
         1,
         "<enable_floppyio>1</enable_floppyio>\n",
         "orvik_standalone",
         "standalone",
         "vm_image.vdi",
         "vm_floppy.img",
         "",
         "",
         "1",
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartupBench b;
        b.rt.standalone = c.standalone_mode;
        b.rt.next_aid.ncpus = c.ncpus;
        b.write_job(c.job);
        ASSERT_EQ(b.startup(c.args), DRIVER_CONTINUE);
        EXPECT_EQ(b.vm.vm_task_name, c.task_name);
        EXPECT_EQ(b.vm.vm_description, c.description);
        EXPECT_EQ(b.vm.disk_image_file, c.disk);
        EXPECT_EQ(b.vm.floppy_image_file, c.floppy);
        EXPECT_EQ(b.vm.cache_disk_file, c.cache);
        EXPECT_EQ(b.vm.iso_image_file, c.iso);
        EXPECT_EQ(b.vm.vm_cpus, c.cpus);
        EXPECT_EQ(b.vm.memory_size_mb, c.memory);
        // Only the standalone row turns headless mode off, and the log line checked next must
        // agree with the flag.
        EXPECT_EQ(b.vm.headless, c.headless);
        EXPECT_EQ(has_line(b.log, "Detected: Headless Mode Disabled"), !c.headless);
        // Only a run without a client keeps the job's files at its end.
        EXPECT_EQ(b.vm.keep_media_files, c.standalone_mode);
    }
}

TEST(DriverStartupNames, VmWindowOutsideASandboxIsNotHeadless) {
    StartupBench b;
    // The sandbox flag keeps its default of false, so the pair that is refused elsewhere does not
    // arise and the start-up goes through.
    b.rt.next_aid.vbox_window = true;
    ASSERT_EQ(b.startup(), DRIVER_CONTINUE);
    EXPECT_FALSE(b.vm.headless);
    EXPECT_TRUE(has_line(b.log, "Detected: Headless Mode Disabled"));
    EXPECT_FALSE(has_line(b.log, "Detected: Sandbox Configuration Enabled"));
}

}  // namespace
