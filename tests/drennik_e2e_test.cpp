// End-to-end tests of drennik: the program runs through the substitute
// client, as the client would run it, against the VirtualBox stand-ins,
// each scenario in a temporary slot with a user home of its own. What the
// client reports (outcome, finish and temporary-exit files, trickles,
// uploads, addresses), what drennik logged in stderr.txt, which VBoxManage
// commands it ran (vbox_replay.txt) and what it left in the slot are
// checked. Guests are short programs of the stand-in's disk images; every
// wait is for a condition with a generous deadline, and no test measures
// speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "md5.h"
#include "unique_fd.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::expect_messages_in_order;
using drennik_e2e::expect_replay_in_order;
using drennik_e2e::has_message;
using drennik_e2e::has_message_containing;
using drennik_e2e::index_containing;
using drennik_e2e::job_xml;
using drennik_e2e::Strings;
using drennik_e2e::World;
using drennik_e2e::xml_value;

// The number that follows `marker` in the task's log, once the line is
// there; 0, and the test failed, when it does not come within 90 s.
int number_logged_after(World& w, const std::string& marker) {
    // Declared outside the lambda so that the text which held the marker is the one parsed below.
    // A second read of the file could differ, as the task goes on logging.
    std::string log;
    bool logged = testutil::wait_until(
        [&] {
            log = testutil::read_file(w.slot_file("stderr.txt"));
            return log.find(marker) != std::string::npos;
        },
        90);
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function has to
    // return an int. Callers therefore check the result for being above 0 themselves.
    EXPECT_TRUE(logged) << marker << "\n" << log;
    // atoi stops at the first character that is no digit, so the marker has to end right before
    // the number: with the marker "(PID = '" the text "(PID = '4711')" gives 4711.
    return logged ? atoi(log.c_str() + log.find(marker) + marker.size()) : 0;
}

// A guest that boots and then idles until it is stopped.
const char kIdleGuest[] = "boot 1\nsleep 600\n";
// A guest that ends its job through the completion trigger after `seconds`.
std::string guest_done_after(int seconds) {
    return "boot 1\nsleep " + std::to_string(seconds) + "\nwrite done 0\\n0\\n\nsleep 600\n";
}

// Seconds: 24 * 60 * 60, the delay expected of the temporary exits that drennik decides on itself.
// A guest that asks for a temporary exit names its own delay.
constexpr int kDay = 86400;
// Compared with the whole reason text of the report, not searched for in it, so a change of a
// single character in drennik's wording fails the scenarios that use it.
const char kUnmanageable[] = "VM job unmanageable, restarting later.";
const char kCleanUp[] = "VM environment needed to be cleaned up.";
// A finish status that only has to be non-zero.
constexpr int kAnyFailure = 1 << 30;

// How the job is to end.
struct Expect {
    // Also selects the branch of expect_outcome: a text other than the first two is checked as an
    // exit without files.
    std::string outcome;  // finished, temporary_exit or no_exit_file
    // Not looked at for a temporary exit.
    int status = 0;       // finish status (kAnyFailure: any but 0), or exit status
    // Seconds until the client may start the job again; compared for a temporary exit only.
    int delay = 0;
    // Null is a demand and not "don't care": the check then fails when the report does carry a
    // text.
    const char* text = nullptr;  // finish message or temporary-exit reason; null = none
    // Whether the message is flagged as a notice for the user. It is compared for both kinds of
    // file, so the default demands that the flag is off.
    bool notice = false;
};

// This and the two functions below fill Expect by position, so a field added or moved in the
// struct has to be followed here. A finish has no delay, which stays 0.
Expect finished(int status, const char* message = nullptr, bool notice = false) {
    return Expect{"finished", status, 0, message, notice};
}
// The status stays 0 and is not compared; the delay takes its place.
Expect temporary(int delay, const char* reason, bool notice = false) {
    return Expect{"temporary_exit", 0, delay, reason, notice};
}
// The process ended with this status and left neither a finish file nor a temporary-exit file.
Expect exited(int status) {
    return Expect{"no_exit_file", status, 0, nullptr, false};
}

// The finish and temporary-exit files carry a message as one line: a
// trailing line feed of the guest's text does not reach the report.
std::string without_final_newlines(std::string s) {
    // Removes the whole run of line feeds at the end and leaves those inside the text: "a\nb\n\n"
    // becomes "a\nb", and a text of line feeds alone becomes empty.
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// A text of the report that is to be absent: JSON null or empty.
bool none(const testutil::JsonValue& v) {
    // The type is asked before str(), so a number or an object in this place counts as present and
    // fails the check instead of being read as a string.
    return v.is_null() || !v.valid() || (v.is_string() && v.str().empty());
}

// Compares the client's report with the expected end. The ASSERTs here leave only this function:
// the caller goes on with its message and replay checks, which often show why the outcome was a
// different one.
void expect_outcome(const ClientResult& r, const Expect& e, const std::string& info) {
    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), e.outcome) << info;
    if (e.outcome == "finished") {
        const testutil::JsonValue& f = r.report["finish"];
        // For failures whose exact code comes from VirtualBox or does not matter to the scenario;
        // a finish with status 0 still fails.
        if (e.status == kAnyFailure) {
            EXPECT_NE(f["status"].num(), 0) << info;
        } else {
            EXPECT_EQ(f["status"].num(), e.status) << info;
        }
        if (e.text) {
            EXPECT_EQ(f["message"].str(), without_final_newlines(e.text)) << info;
        } else {
            EXPECT_TRUE(none(f["message"])) << info;
        }
        EXPECT_EQ(f["notice"].boolean(), e.notice) << info;
    } else if (e.outcome == "temporary_exit") {
        const testutil::JsonValue& t = r.report["temporary_exits"];
        // Has to stop here when the list is empty: size() - 1 is unsigned and would wrap round to
        // a huge index in the next line.
        ASSERT_GE(t.size(), 1u) << info;
        // A job that was restarted can have several temporary exits; the last one is the end that
        // this run came to.
        const testutil::JsonValue& last = t[t.size() - 1];
        EXPECT_EQ(last["delay"].num(), e.delay) << info;
        if (e.text) {
            EXPECT_EQ(last["reason"].str(), without_final_newlines(e.text)) << info;
        } else {
            EXPECT_TRUE(none(last["reason"])) << info;
        }
        EXPECT_EQ(last["notice"].boolean(), e.notice) << info;
    } else {
        // The status alone would not do: a job that wrote one of the two files may have the same
        // exit status, so both have to be absent as well.
        EXPECT_EQ(r.report["exit_status"].num(), e.status) << info;
        EXPECT_TRUE(r.report["finish"].is_null()) << info;
        EXPECT_EQ(r.report["temporary_exits"].size(), 0u) << info;
    }
}

void append_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
}

// Replaces the first <tag>...</tag> of the file with `value`.
void set_xml_value(const std::string& path, const std::string& tag, const std::string& value) {
    std::string text = testutil::read_file(path);
    std::string open = "<" + tag + ">";
    // When the opening tag is missing, b is npos and the second search, starting there, finds
    // nothing either. Both results can therefore be checked after the two searches.
    size_t b = text.find(open);
    size_t e = text.find("</" + tag + ">", b);
    ASSERT_NE(b, std::string::npos) << tag;
    ASSERT_NE(e, std::string::npos) << tag;
    // Only the text between the tags is exchanged. With "<cpu_usage_limit>100</cpu_usage_limit>"
    // at b = 0 the opening tag is 17 long and e is 20, so 20 - 0 - 17 = 3 characters are replaced
    // from position 17 on.
    text.replace(b + open.size(), e - b - open.size(), value);
    // Written beside the target and renamed over it, because drennik may read the file at the same
    // moment: it sees the whole old text or the whole new one. The two names lie in one directory,
    // and so on one file system, as rename needs.
    std::string tmp = path + ".new";
    testutil::write_file(tmp, text);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// What a TCP server on the loopback port answers, "" when it cannot be
// reached.
std::string fetch_local(int port) {
    // Close-on-exec, so that a program the test starts meanwhile does not inherit the connection
    // and hold it open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // Takes over the descriptor, so the early returns below need no close of their own. The calls
    // go on using the plain fd, which stays valid as long as sock lives.
    unique_fd sock(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return "";
    // Limits each read to 5 seconds. A server that accepts the connection and stays silent makes
    // read return -1, which ends the loop below with what has arrived so far, instead of blocking
    // the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // HTTP/1.0 without keep-alive: the server closes the connection after its answer, and this is
    // how the read loop learns of the end. No length header has to be parsed.
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // sizeof counts the terminating zero byte of the array, which is no part of the request, hence
    // the - 1.
    if (write(fd, request, sizeof(request) - 1) < 0) return "";
    std::string answer;
    char buf[1024];
    ssize_t n;
    // One read may bring only part of the answer, so the parts are collected until 0 (closed by
    // the server) or -1 (error or timeout).
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        answer.append(buf, static_cast<size_t>(n));
    return answer;
}

// One run of the job through the client, to one of its ends.
struct Scenario {
    // Becomes part of the test's name. GoogleTest takes only letters, digits and underscores
    // there, and the names within one table must differ.
    std::string name;
    std::string job = job_xml();
    // The idle guest does not end the job by itself, so a scenario that keeps this default needs
    // another end: a failure, a client event such as "6:quit", or the job's duration.
    std::string guest = kIdleGuest;
    std::string sim_conf;
    // Options of the substitute client, among them "--at", "<second>:<event>" for a request during
    // the run and "--set", "<field>=<value>" for the init data. Arguments for drennik itself go
    // into task_args.
    Strings opts;
    Strings task_args;
    bool stand_ins = true;
    double timeout = e2e::kClientTimeout;  // the client's deadline
    // Has to be set by each scenario: the default's empty outcome matches no end of a job, so a
    // forgotten one fails instead of passing unnoticed.
    Expect expect;
    Strings messages;       // exact log messages, in order
    Strings replay;         // texts of commands, in order
    Strings not_in_replay;  // texts no command holds
    // Before the run (files in the slot, the job description).
    std::function<void(World&, Scenario&)> prepare;
    // While the client runs.
    std::function<void(World&)> during;
    // Further checks after the run.
    std::function<void(World&, const ClientResult&, const Strings&, const std::string&)> check;
};

// GoogleTest prints the parameter of a failed test through this operator; without it the report
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Scenario& s) {
    return os << s.name;
}

// The reference points into the vector, and the next add() may move its elements. The tables
// therefore give each scenario a block of its own, in which s goes out of scope before the next
// one is added.
Scenario& add(std::vector<Scenario>& v, const std::string& name) {
    v.emplace_back();
    v.back().name = name;
    return v.back();
}

// Runs one scenario in a World of its own: prepare, write the job's files, start the client, let
// the hook act, wait for the end, then check. The checks that hold for each scenario come first
// and the scenario's own last; all but the last get the same description of the run for their
// failure messages or build on the report it describes.
void run_scenario(const Scenario& sc) {
    // GetParam() gives a const reference, while prepare may change the scenario, for example to
    // put a path of this World into the job description.
    Scenario s = sc;
    World w;
    // Comes before the job description and the guest are written, because the hook may replace
    // s.job and lay out files that have to be there when drennik starts.
    if (s.prepare) s.prepare(w, s);
    w.job_description(s.job);
    w.guest(s.guest);
    if (!s.sim_conf.empty()) w.sim_conf(s.sim_conf);
    // Lives outside the block, so that the client run is over and destroyed before the replay is
    // read and the slot is examined.
    ClientResult r;
    {
        e2e::ClientSetup setup = w.setup(s.stand_ins);
        setup.timeout = s.timeout;
        e2e::ClientRun run(w.job(), setup, w.client_opts(s.opts), s.task_args);
        // Leaves run_scenario altogether: without a running client there is no report to check.
        ASSERT_TRUE(run.started());
        // Runs in this thread while the client is working, so finish() is reached only after the
        // hook returns. An ASSERT that fails inside the hook leaves just the hook; the client is
        // still waited for and its report checked.
        if (s.during) s.during(w);
        r = run.finish();
    }
    Strings replay = w.replay();
    std::string info = describe(r, replay);
    expect_outcome(r, s.expect, info);
    expect_messages_in_order(r, s.messages);
    expect_replay_in_order(replay, s.replay, info);
    // A negative index means that no command of the replay holds the text. The texts are parts of
    // commands, so "createvm" rules the command out whatever its arguments are.
    for (const std::string& t : s.not_in_replay)
        EXPECT_LT(index_containing(replay, t), 0) << t << "\n" << info;
    if (s.check) s.check(w, r, replay, info);
    e2e::expect_clean(r);
}

// GoogleTest would number the cases by default; with the names a single one can be picked by a
// filter and stays the same when the table grows.
std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) {
    return info.param.name;
}

// --- The exits of the start-up ---

std::vector<Scenario> startup_exits() {
    // The table is built when the tests are registered, before a World exists. Paths of the slot
    // are not known yet, so whatever depends on them belongs into a hook.
    std::vector<Scenario> v;
    {
        Scenario& s = add(v, "no_vboxmanage_on_path");
        s.stand_ins = false;
        s.expect = temporary(kDay, "Detection of VM Hypervisor failed.");
        s.messages = {
            "vbm_popen popen failed! (2).",
            "ERROR: VBoxManage could not be started: it was not found on the search path (PATH)",
            "Could not detect VM Hypervisor. Rescheduling execution for a later date."};
    }
    {
        Scenario& s = add(v, "version_query_fails");
        // "always" makes each attempt fail, so that a repeated query cannot succeed. The program
        // is found this time, yet the end has to be the same as with no VBoxManage at all.
        s.sim_conf = "fault \"--version*\" always code 80004005\n";
        s.expect = temporary(kDay, "Detection of VM Hypervisor failed.");
        s.messages = {"Could not detect VM Hypervisor. Rescheduling execution for a later date."};
        // The start-up stops at the version and does not go on to ask whether the hypervisor is
        // ready.
        s.not_in_replay = {"list hostinfo"};
    }
    {
        Scenario& s = add(v, "sandbox_with_vm_window");
        // The check concerns the combination: a sandboxed service has no desktop on which the VM's
        // window could appear.
        s.opts = {"--set", "using_sandbox=1", "--set", "vbox_window=1"};
        s.expect = temporary(kDay, "Incompatible configuration detected.");
        s.messages = {"Detected: Sandbox Configuration Enabled", "Detected: Headless Mode Disabled",
                      "Invalid configuration detected.",
                      "NOTE: ORVIK cannot be installed as a service and run VirtualBox in headfull "
                      "mode at the same time."};
        s.not_in_replay = {"createvm", "startvm"};
    }
    // The gate is no plain "older than" comparison: 4.2.18 and 4.2.60 are refused although they
    // are newer than 4.2.16, which the next scenario lets pass.
    for (const char* version : {"4.3.0r91027", "4.2.6r82870", "4.2.18r88780", "4.2.60r99999"}) {
        // The version goes into the test's name, where dots are not allowed: "4.3.0r91027" gives
        // version_gate_4_3_0r91027. The loop below may change the name in place, as s refers to
        // the element in the table.
        Scenario& s = add(v, std::string("version_gate_") + version);
        for (char& c : s.name)
            if (c == '.') c = '_';
        s.sim_conf = std::string("version ") + version + "\n";
        s.expect =
            temporary(kDay, "Incompatible version of VirtualBox detected; please upgrade.", true);
        s.messages = {
            "Incompatible version of VirtualBox detected. Please upgrade to a later version."};
        s.not_in_replay = {"createvm"};
    }
    {
        // The counterpart of the refused versions. The guest has to end the job itself here, since
        // getting past the gate means that the VM really runs.
        Scenario& s = add(v, "version_4_2_16_passes_the_gate");
        s.sim_conf = "version 4.2.16r86992\n";
        s.guest = guest_done_after(1);
        s.expect = finished(0);
        s.messages = {"Detected: VirtualBox VboxManage Interface (Version: 4.2.16)",
                      "VM Completion File Detected."};
    }
    // The readiness cases differ only in how the host query goes wrong and in what is reported.
    // The rest of the scenario is the same and is filled in by the loop.
    struct Ready {
        const char* name;
        const char* conf;
        const char* reason;
        Strings messages;
    };
    for (const Ready& c :
         {Ready{"hostinfo_empty",
                "hostinfo empty\n",
                "Communication with VM Hypervisor failed.",
                {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
                 "WARNING: Communication with VM Hypervisor failed."}},
          Ready{"hostinfo_without_processor_count",
                "hostinfo no-processor-count\n",
                "Communication with VM Hypervisor failed.",
                {"WARNING: Communication with VM Hypervisor failed."}},
          Ready{"hostinfo_no_kernel_module",
                "hostinfo no-kernel-module\n",
                "Please update/recompile VirtualBox kernel drivers.",
                {"WARNING: The VirtualBox kernel modules are not loaded.",
                 "WARNING: Please update/recompile VirtualBox kernel drivers."}},
          Ready{"hostinfo_old_library",
                "hostinfo old-library\n",
                "Please update/reinstall VirtualBox",
                {"WARNING: VirtualBox incompatible dependencies detected."}},
          Ready{"hostinfo_query_fails",
                "fault \"list hostinfo*\" always code 80004005\n",
                "Communication with VM Hypervisor failed.",
                {"WARNING: Communication with VM Hypervisor failed."}}}) {
        // c.name may be kept as a plain pointer in the table because it refers to a string
        // literal; the same holds for c.reason, which Expect stores without copying the
        // characters.
        Scenario& s = add(v, c.name);
        s.sim_conf = c.conf;
        s.expect = temporary(kDay, c.reason);
        s.messages = c.messages;
        // Logged after the messages of the particular case, and the list is checked in order, so
        // this line has to be appended last.
        s.messages.push_back(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
        s.not_in_replay = {"createvm", "startvm"};
    }
    {
        Scenario& s = add(v, "job_file_unparsable");
        // The closing tag of vbox_job is missing. The file exists but cannot be parsed, which
        // gives -112, a different code from the -108 of a job file that is not there.
        s.job = "<vbox_job>\n  <os_name>Linux26</os_name>\n";
        s.expect = finished(-112);
        s.messages = {"ERROR: Cannot parse job file: -112"};
        s.not_in_replay = {"createvm"};
    }
    {
        // The recorded 10.5 s exceed the duration of 10 s before anything has started. Drennik
        // ends with 197 as its plain exit status and writes neither a finish file nor a
        // temporary-exit file.
        Scenario& s = add(v, "checkpoint_beyond_job_duration_returns_197");
        s.job = job_xml("  <job_duration>10</job_duration>\n");
        s.prepare = [](World& w, Scenario&) {
            w.job().add_file("vbox_checkpoint.xml",
                             "<vbox_checkpoint>\n<elapsed_time>10.5</elapsed_time>\n<cpu_time>3</"
                             "cpu_time>\n</vbox_checkpoint>\n");
        };
        s.expect = exited(197);
        // Neither a new VM nor one registered again: the check comes before drennik deals with the
        // VM.
        s.not_in_replay = {"createvm", "startvm", "registervm"};
    }
    {
        // The guard needs a strictly greater elapsed time: the job runs and
        // finishes at its first running pass, its time being up.
        Scenario& s = add(v, "checkpoint_at_job_duration_goes_on");
        s.job = job_xml("  <job_duration>10</job_duration>\n");
        s.prepare = [](World& w, Scenario&) {
            w.job().add_file("vbox_checkpoint.xml",
                             "<vbox_checkpoint>\n<elapsed_time>10</elapsed_time>\n</"
                             "vbox_checkpoint>\n");
        };
        s.expect = finished(0);
        s.replay = {"createvm", "startvm", "unregistervm"};
        // The checkpoint has an elapsed time but no CPU time, and so does not ask for a restore.
        // The VM is created and started afresh.
        s.not_in_replay = {"restorecurrent"};
    }
    {
        // A 64-bit guest type needs acceleration the host (no vmx/svm in its
        // CPU features) cannot give: creation fails with -178.
        Scenario& s = add(v, "guest_type_needing_acceleration");
        s.job =
            "<vbox_job>\n  <os_name>Linux26_64</os_name>\n  <memory_size_mb>64</memory_size_mb>\n"
            "</vbox_job>\n";
        s.opts = {"--set", "host_info.p_features=fpu sse sse2"};
        // Put off and not failed, although the text speaks of an upgrade: the same job may run
        // after a change on the host.
        s.expect = temporary(kDay, "Please upgrade ORVIK to the latest version.");
        s.messages = {
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it."};
        // The creation has begun when the missing acceleration is noticed, so createvm is in the
        // replay while startvm is not.
        s.replay = {"createvm"};
        s.not_in_replay = {"startvm"};
    }
    {
        // --register_only: the VM is created and not started; run() ends
        // with -108, which cleans up and finishes.
        Scenario& s = add(v, "register_only");
        s.task_args = {"--register_only"};
        // A fixed result name lets the check below compute the VM's name on its own.
        s.opts = {"--set", "result_name=result_17"};
        s.expect = finished(-108);
        s.not_in_replay = {"startvm"};
        s.check = [](World&, const ClientResult&, const Strings& replay, const std::string& info) {
            // Every result has a VM of its own, named after its digest.
            std::string name = "orvik_" + md5_string(std::string("result_17")).substr(0, 16);
            // The name is orvik_ and the first 16 characters of the digest. Both commands have to
            // carry it in quotes, which shows that the VM removed at the end is the one created.
            expect_replay_in_order(
                replay, {"createvm --name \"" + name + "\"", "unregistervm \"" + name + "\""},
                info);
        };
    }
    {
        Scenario& s = add(v, "command_line_cpus_memory_and_image");
        // Fractions are rounded up, so that the VM gets no less than was asked for: 2.5 threads
        // become 3 CPUs and 100.2 MB become 101. The image number picks the file vm_image_3.vdi.
        s.task_args = {"--nthreads", "2.5", "--memory_size_mb", "100.2", "--vmimage", "3"};
        s.prepare = [](World& w, Scenario&) {
            w.job().add_file("vm_image_3.vdi", drennik_e2e::guest_image(guest_done_after(1)));
        };
        // Tells the two images apart: if this one were booted, the guest would idle and the job
        // would not finish with 0 as expected.
        s.guest = kIdleGuest;  // vm_image.vdi, not used
        s.expect = finished(0);
        s.replay = {"--memory 101", "--cpus 3", "/vm_image_3.vdi\"", "startvm"};
        s.messages = {"VM Completion File Detected."};
    }
    // --- run() failures, by the table of its results ---
    {
        Scenario& s = add(v, "session_lock_at_start");
        s.sim_conf = "fault \"startvm *\" always locked\n";
        s.expect = temporary(kDay, kCleanUp);
        // The empty string stands for the blank line that drennik logs before such a note; it is
        // matched like the other messages and has to come before them.
        s.messages = {"", "   NOTE: VM session lock error encountered.",
                      "    ORVIK will be notified that it needs to clean up the environment."};
        s.replay = {"createvm", "startvm"};
    }
    {
        // A quit request before the VM is started ends run() with -1000.
        Scenario& s = add(v, "quit_before_start");
        // Second 0 asks for the quit as soon as the client starts the job. The VM has been created
        // by the time the request is honoured, but must not be started any more.
        s.opts = {"--at", "0:quit"};
        // Holding the VM's creation makes sure the runtime has recorded the
        // quit before run() looks for it, however quickly the rest goes.
        s.sim_conf = "fault \"createvm *\" 1 hang 3\n";
        s.expect = temporary(kDay, kCleanUp);
        s.messages = {"", "    ORVIK will be notified that it needs to clean up the environment.",
                      "    This is a temporary problem and so this job will be rescheduled for "
                      "another time."};
        s.not_in_replay = {"startvm"};
    }
    {
        // The registration query runs into its timeout: -182 becomes -1000.
        Scenario& s = add(v, "registration_query_times_out");
        // Only the first query hangs, and for longer than drennik waits for it. Since it is not
        // known whether the VM exists, drennik must neither create nor start one.
        s.sim_conf = "fault \"showvminfo *\" 1 hang 90\n";
        s.expect = temporary(kDay, kCleanUp);
        s.messages = {"", "    ORVIK will be notified that it needs to clean up the environment."};
        s.not_in_replay = {"createvm", "startvm"};
    }
    {
        Scenario& s = add(v, "vt_x_disabled_in_bios");
        // The marker in the VM's failed start decides the class of the failure. This one is a
        // lasting fault of the host's settings, so the job finishes with -148 and the VM is
        // removed.
        s.sim_conf = "vm start-fail VERR_VMX_MSR_VMXON_DISABLED\n";
        s.expect = finished(-148);
        s.messages = {
            "",
            "   NOTE: ORVIK has detected that your computer's processor supports hardware "
            "acceleration for"};
        s.replay = {"startvm", "unregistervm"};
        // The error code line is looked up on its own, because the list of messages covers just
        // the beginning of the note. The checkpoint file has to be there even though the VM never
        // ran.
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_TRUE(has_message(r, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED")) << info;
            EXPECT_NE(testutil::read_file(w.slot_file("vbox_checkpoint.xml")), "") << info;
        };
    }
    {
        // The name current versions give VT-x switched off in the BIOS.
        Scenario& s = add(v, "vt_x_disabled_in_bios_for_all_cpu_modes");
        s.sim_conf = "vm start-fail VERR_VMX_MSR_ALL_VMX_DISABLED\n";
        s.expect = finished(-148);
        s.messages = {
            "",
            "   NOTE: ORVIK has detected that your computer's processor supports hardware "
            "acceleration for"};
        s.replay = {"startvm", "unregistervm"};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_TRUE(has_message(r, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED")) << info;
        };
    }
    {
        Scenario& s = add(v, "vt_x_not_supported");
        s.sim_conf = "vm start-fail VERR_VMX_NO_VMX\n";
        // The code is left open here; the check below only makes sure that it is not the -148 of
        // the BIOS case, as switching something on would not help a processor without the feature.
        s.expect = finished(kAnyFailure);
        s.messages = {"",
                      "   NOTE: VirtualBox has reported an improperly configured virtual machine. "
                      "It was configured to require"};
        s.replay = {"startvm", "unregistervm"};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_NE(r.report["finish"]["status"].num(), -148) << info;
        };
    }
    {
        Scenario& s = add(v, "hardware_acceleration_in_use");
        // Another hypervisor may be gone later, so this is a temporary exit. The VM stays
        // registered for the next run, unlike in the failures above that finish the job.
        s.sim_conf = "vm start-fail VERR_SVM_IN_USE\n";
        s.expect = temporary(kDay, "Forign VM Hypervisor locked hardware acceleration features.");
        s.messages = {"",
                      "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked "
                      "the hardware acceleration"};
        s.not_in_replay = {"unregistervm"};
    }
    {
        Scenario& s = add(v, "host_out_of_memory_at_start");
        // Handled like the locked acceleration: memory may be free again at the next attempt, so
        // the job is put off and its VM kept.
        s.sim_conf = "vm start-fail VERR_EM_NO_MEMORY\n";
        s.expect =
            temporary(kDay, "VM Hypervisor was unable to allocate enough memory to start VM.");
        s.messages = {"",
                      "   NOTE: VirtualBox has failed to allocate enough memory to start the "
                      "configured virtual machine."};
        s.not_in_replay = {"unregistervm"};
    }
    {
        // A marker none of the classifications knows: the VM is removed,
        // the logs dumped and the job fails with the start's code.
        Scenario& s = add(v, "other_start_failure");
        s.sim_conf = "vm start-fail VERR_NEM_NOT_AVAILABLE\n";
        s.expect = finished(kAnyFailure);
        s.replay = {"startvm", "unregistervm"};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_TRUE(has_message_containing(r, "VERR_NEM_NOT_AVAILABLE")) << info;
            // The notes with this beginning explain classified failures. An unknown marker must
            // not be given one of those explanations; the marker itself still has to show up in
            // the log.
            EXPECT_FALSE(has_message_containing(r, "   NOTE:")) << info;
        };
    }
    {
        // A checkpoint with CPU time asks for a restore; the service dies
        // under it. Nothing is cleaned up.
        Scenario& s = add(v, "service_crash_on_restore");
        s.sim_conf = "vm svc-crash-on restorecurrent\n";
        s.prepare = [](World& w, Scenario&) {
            w.job().add_file("vbox_checkpoint.xml",
                             "<vbox_checkpoint>\n<elapsed_time>5</elapsed_time>\n<cpu_time>2</"
                             "cpu_time>\n</vbox_checkpoint>\n");
        };
        s.expect = finished(-148);
        s.messages = {"",
                      "    VboxSvc crashed while attempting to restore the current snapshot.  This "
                      "is a critical"};
        s.replay = {"restorecurrent"};
        // The restore comes before the start, so the VM is never started here.
        s.not_in_replay = {"startvm", "unregistervm"};
    }
    {
        // The VM dies before it is ever seen running: the start-up waits
        // out its 300 s for the VM to come online, then gives up. The one
        // slow scenario; it runs beside the others.
        Scenario& s = add(v, "vm_never_online");
        s.sim_conf = "vm abort-after 0\n";
        // Has to exceed the 300 s that the start-up waits, or the client's own deadline would end
        // the scenario first. The other 120 s are room for the rest of the run.
        s.timeout = 420;
        s.expect =
            temporary(kDay, "VM Hypervisor failed to enter an online state in a timely fashion.");
        s.messages = {"NOTE: VM failed to enter an online state within the timeout period.",
                      "  This might be a temporary problem and so this job will be rescheduled "
                      "for another time."};
        s.replay = {"startvm"};
    }
    return v;
}

// Each table has a fixture class of its own, which keeps them apart as suites: one scenario of
// this table is E2E/StartupExitTest.EndsTheJobAsTabled/version_query_fails.
class StartupExitTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(StartupExitTest, EndsTheJobAsTabled) {
    run_scenario(GetParam());
}

// ValuesIn copies the table, so the vector returned by startup_exits() may go away; the hooks
// therefore must not hold references to it.
INSTANTIATE_TEST_SUITE_P(E2E, StartupExitTest, ::testing::ValuesIn(startup_exits()), scenario_name);

// --- The exits of the supervision loop ---

std::vector<Scenario> loop_exits() {
    std::vector<Scenario> v;
    {
        Scenario& s = add(v, "poll_fails");
        s.during = [](World& w) {
            // The start-up runs showvminfo too. Adding the fault before the loop is reached would
            // hit those queries and end the job in a different way.
            ASSERT_TRUE(w.wait_in_loop());
            // Two failures: the poll's, and one of the power-off's state
            // queries, which then go on to see the VM off.
            append_file(w.home() + "/sim.conf", "fault \"showvminfo *\" 2 code 80004005\n");
        };
        s.expect = temporary(kDay, kUnmanageable);
        s.messages = {
            "ERROR: Drennik lost communication with VirtualBox, rescheduling task for a "
            "later time."};
        s.replay = {"startvm", "controlvm", "poweroff"};
        // The job will be tried again, so its VM is powered off but stays registered.
        s.not_in_replay = {"unregistervm"};
    }
    {
        Scenario& s = add(v, "quit_powers_off");
        s.opts = {"--at", "6:quit"};
        // A null reason: the client asked for the quit itself, so drennik has nothing to explain
        // and the report must not carry a text.
        s.expect = temporary(kDay, nullptr);
        s.replay = {"startvm", "poweroff"};
        // The job does not enable saved states, so the quit is a plain power-off with neither a
        // snapshot nor a saved state. The quote in the text limits it to the snapshot command
        // followed by a VM's name.
        s.not_in_replay = {"savestate", "snapshot \"", "unregistervm"};
    }
    {
        // Here the client sends no request; it merely falls silent. Drennik has to come to the
        // same end as after a quit, with the VM off and kept.
        Scenario& s = add(v, "lost_heartbeat_powers_off");
        // Heartbeats count only when the client's pid is not known.
        s.opts = {"--no-client-pid", "--at", "2:stop_heartbeat"};
        s.expect = temporary(kDay, nullptr);
        s.replay = {"startvm", "poweroff"};
        s.not_in_replay = {"unregistervm"};
    }
    {
        Scenario& s = add(v, "abort");
        // Differs from a quit in that the job is over: a finish with 194 instead of a temporary
        // exit, and the VM is removed as well as powered off.
        s.opts = {"--at", "6:abort"};
        s.expect = finished(194);
        s.replay = {"startvm", "poweroff", "unregistervm"};
    }
    {
        Scenario& s = add(v, "completion_file");
        // The trigger file holds the status 3, the notice flag 0 and the message "bye". The report
        // is expected to show the status 1, not 3, and no message: without the flag the text
        // appears in the log only.
        s.guest = "boot 1\nsleep 1\nwrite done 3\\n0\\nbye\\n\nsleep 600\n";
        s.expect = finished(1);
        s.messages = {"VM Completion File Detected.", "VM Completion Message: bye."};
        s.replay = {"startvm", "poweroff", "unregistervm"};
    }
    {
        Scenario& s = add(v, "completion_file_with_notice");
        // The flag in the second line is 1 this time, and so the message reaches the finish file
        // together with the notice.
        s.guest = "boot 1\nsleep 1\nwrite done 0\\n1\\nsee you\\n\nsleep 600\n";
        s.expect = finished(0, "see you", true);
        s.messages = {"VM Completion File Detected.", "VM Completion Message: see you."};
        s.replay = {"unregistervm"};
    }
    {
        Scenario& s = add(v, "premature_shutdown");
        // The duration is what makes this shutdown premature: the guest powers off after some 2 of
        // 600 seconds. The scenario vm_exited has the same guest without a duration and finishes
        // with 0.
        s.job = job_xml("  <job_duration>600</job_duration>\n");
        s.guest = "boot 1\nsleep 2\npoweroff\n";
        s.expect = finished(194);
        s.messages = {"VM Premature Shutdown Detected."};
        s.replay = {"startvm", "unregistervm"};
    }
    {
        Scenario& s = add(v, "guest_crash");
        // No duration is set, so the time plays no part: a crash counts as premature in itself and
        // gives a failure status.
        s.guest = "boot 1\nsleep 2\ncrash\n";
        s.expect = finished(kAnyFailure);
        s.messages = {"VM Premature Shutdown Detected."};
        s.replay = {"startvm", "unregistervm"};
    }
    {
        Scenario& s = add(v, "vm_exited");
        s.guest = "boot 1\nsleep 2\npoweroff\n";
        s.expect = finished(0);
        s.messages = {"Virtual machine exited."};
        s.replay = {"startvm", "unregistervm"};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            // Both ends are reached by the VM no longer running, so the absence of the other
            // message shows that the right one was chosen.
            EXPECT_FALSE(has_message(r, "VM Premature Shutdown Detected.")) << info;
        };
    }
    {
        Scenario& s = add(v, "guest_out_of_memory");
        // Drennik recognises this text in the VM's log. The guest keeps running after it, so
        // drennik has to power the VM off itself.
        s.guest = "boot 1\nsleep 1\nlog EXIT_OUT_OF_MEMORY\nsleep 600\n";
        s.expect = finished(205);
        s.messages = {"ERROR: VM reports there is not enough memory to finish the task."};
        s.replay = {"startvm", "poweroff"};
        s.not_in_replay = {"unregistervm"};
    }
    {
        Scenario& s = add(v, "host_out_of_memory_while_running");
        // The host's memory ran out here, not the guest's: the marker with which the VM aborts
        // after 4 s turns the end into a temporary exit, where the guest's own shortage finishes
        // the job with 205.
        s.sim_conf = "vm abort-after 4 VERR_NO_MEMORY\n";
        s.expect = temporary(kDay, "VM Hypervisor was unable to allocate enough memory.");
        s.messages = {"NOTE: VirtualBox has failed to allocate enough memory to continue.",
                      "  This might be a temporary problem and so this job will be rescheduled for "
                      "another time."};
        s.not_in_replay = {"unregistervm"};
    }
    {
        Scenario& s = add(v, "pause_fails_locked");
        // The lock holds for each pause command, so repeated attempts do not help. The power-off
        // is not affected and still has to be carried out.
        s.sim_conf = "fault \"controlvm * pause\" always locked\n";
        s.opts = {"--at", "4:suspend"};
        s.expect = temporary(kDay, kUnmanageable);
        s.messages = {"ERROR: VM task failed to pause, rescheduling task for a later time."};
        s.replay = {"controlvm", "pause", "poweroff"};
    }
    {
        Scenario& s = add(v, "resume_fails_locked");
        s.sim_conf = "fault \"controlvm * resume\" always locked\n";
        // The suspension at 4 s succeeds and only the resume at 6 s meets the lock, which leaves a
        // paused VM to be powered off.
        s.opts = {"--at", "4:suspend", "--at", "6:resume"};
        s.expect = temporary(kDay, kUnmanageable);
        s.messages = {"ERROR: VM task failed to resume, rescheduling task for a later time."};
        s.replay = {" pause", " resume", "poweroff"};
    }
    {
        Scenario& s = add(v, "fixed_duration_writes_output");
        // The idle guest would go on for 600 s, so the end after 4 s can only come from the
        // duration.
        s.job = job_xml("  <job_duration>4</job_duration>\n  <enable_cern_dataformat/>\n");
        s.expect = finished(0);
        s.messages = {"Status Report: Job duration of 4 seconds reached; the job is done."};
        s.replay = {"startvm", "poweroff", "unregistervm"};
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_EQ(testutil::read_file(w.slot_file("output")), "Work Unit completed!\n") << info;
            // Reaching the duration counts as the whole job, so the last status has to say 1 and
            // not a fraction just below it.
            EXPECT_EQ(r.report["last_status"]["fraction_done"].num(), 1) << info;
        };
    }
    {
        // The guest asks to be started again later: a checkpoint (snapshot
        // and file) is taken, the trigger removed, the VM powered off.
        Scenario& s = add(v, "temporary_exit_asked_by_the_guest");
        s.job = job_xml("  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n");
        // The three lines of the file are the delay of 600 s, the notice flag 1 and the message.
        // They come back in this order in the expected temporary exit.
        s.guest = "boot 1\nsleep 3\nwrite later 600\\n1\\ncome back\\n\nsleep 600\n";
        s.expect = temporary(600, "come back", true);
        s.messages = {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: come back.",
                      "Creating new snapshot for VM.", "Checkpoint completed."};
        s.replay = {"startvm", " take orvik_", "poweroff"};
        s.not_in_replay = {"unregistervm"};
        s.check = [](World& w, const ClientResult&, const Strings& replay,
                     const std::string& info) {
            // A trigger left in place would send the next run straight into another temporary
            // exit.
            EXPECT_NE(access(w.slot_file("shared/later").c_str(), F_OK), 0) << info;
            std::string cp = testutil::read_file(w.slot_file("vbox_checkpoint.xml"));
            // xml_value's text goes through atof, which gives 0 for a text without a number, so a
            // missing time fails the check below as well.
            double elapsed = atof(xml_value(cp, "elapsed_time").c_str());
            EXPECT_GT(elapsed, 0) << info;
            // The snapshot is named after the checkpoint's elapsed time.
            std::string name = "take orvik_" + std::to_string(static_cast<int>(elapsed));
            // The name uses the whole seconds only, cut off and not rounded: an elapsed time of
            // 3.7 gives orvik_3.
            EXPECT_GE(index_containing(replay, name), 0) << name << "\n" << info;
        };
    }
    {
        Scenario& s = add(v, "temporary_exit_without_notice");
        s.job = job_xml("  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n");
        // The notice flag is 0 and there is no third line, so the report must hold the delay of 30
        // s with neither a reason nor a notice.
        s.guest = "boot 1\nsleep 2\nwrite later 30\\n0\\n\nsleep 600\n";
        s.expect = temporary(30, nullptr);
        s.messages = {"VM Temporary Exit File Detected."};
    }
    {
        // The snapshot of the temporary exit fails: the exit still happens,
        // but no checkpoint is recorded.
        Scenario& s = add(v, "checkpoint_snapshot_fails");
        s.job = job_xml("  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n");
        s.guest = "boot 1\nsleep 3\nwrite later 60\\n0\\n\nsleep 600\n";
        s.sim_conf = "fault \"snapshot * take *\" always code 80004005\n";
        s.expect = temporary(60, nullptr);
        s.messages = {"VM Temporary Exit File Detected.", "Creating new snapshot for VM."};
        s.replay = {"take orvik_", "poweroff"};
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_FALSE(has_message(r, "Checkpoint completed.")) << info;
            std::string cp = testutil::read_file(w.slot_file("vbox_checkpoint.xml"));
            // The guest ran for about 3 s, yet the file still shows zero: recording the time
            // without its snapshot would count work that the next run cannot restore.
            EXPECT_EQ(xml_value(cp, "elapsed_time"), "0.000000") << info;
        };
    }
    return v;
}

class LoopExitTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(LoopExitTest, EndsTheJobAsTabled) {
    run_scenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(E2E, LoopExitTest, ::testing::ValuesIn(loop_exits()), scenario_name);

// --- Requests, preferences and the guest's files while the job runs ---

std::vector<Scenario> running_job() {
    std::vector<Scenario> v;
    {
        // The client is told the VM's own process, the hypervisor process
        // the stand-in started, so that it can count and control it with
        // the task.
        Scenario& s = add(v, "vm_process_reported_to_the_client");
        s.guest = guest_done_after(4);
        s.expect = finished(0);
        // Shared by the two hooks: during stores the process id and check reads it later.
        // run_scenario works on a copy of the scenario, and copies of the hooks share this one
        // int, where an int captured by value would stay 0 in check.
        auto vm_pid = std::make_shared<int>(0);
        s.during = [vm_pid](World& w) {
            *vm_pid = number_logged_after(w, "Successfully started VM. (PID = '");
            ASSERT_GT(*vm_pid, 0);
            // Looked at while the guest still runs.
            std::string comm = testutil::read_file("/proc/" + std::to_string(*vm_pid) + "/comm");
            // The kernel cuts this name to 15 characters and ends it with a line feed;
            // VBoxHeadless has 12 and appears whole.
            EXPECT_EQ(comm, "VBoxHeadless\n") << *vm_pid;
        };
        s.check = [vm_pid](World& w, const ClientResult& r, const Strings&,
                           const std::string& info) {
            EXPECT_GT(*vm_pid, 0) << info;
            // Rules out that drennik reports its own process, which the client knows already.
            EXPECT_NE(*vm_pid, w.first_task_pid()) << info;
            EXPECT_EQ(r.report["last_status"]["other_pid"].num(), *vm_pid) << info;
        };
    }
    {
        // Ten seconds of suspension: the VM is paused and resumed, and the
        // elapsed time saved at the quit leaves those seconds out.
        Scenario& s = add(v, "suspend_and_resume");
        s.job = job_xml("  <enable_vm_savestate_usage/>\n");
        // The pause lasts from 4 to 14 and the quit comes at 18, so about 18 - 10 = 8 s of running
        // time remain at most. Time counted through the suspension would come close to 18, beyond
        // the limit of 13 checked below.
        s.opts = {"--at", "4:suspend", "--at", "14:resume", "--at", "18:quit"};
        s.expect = temporary(kDay, nullptr);
        // The job has saved states enabled, so the quit takes a snapshot and saves the state; this
        // is also what writes the checkpoint that the check reads.
        s.replay = {"startvm", " pause", " resume", "take orvik_", "savestate"};
        s.check = [](World& w, const ClientResult&, const Strings&, const std::string& info) {
            std::string cp = testutil::read_file(w.slot_file("vbox_checkpoint.xml"));
            double elapsed = atof(xml_value(cp, "elapsed_time").c_str());
            EXPECT_GT(elapsed, 0) << info;
            EXPECT_LT(elapsed, 13) << info;
        };
    }
    {
        // A quit is acted on while the job is suspended.
        Scenario& s = add(v, "quit_while_suspended");
        s.opts = {"--at", "4:suspend", "--at", "8:quit"};
        s.expect = temporary(kDay, nullptr);
        s.replay = {"startvm", " pause", " poweroff"};
        // The VM is powered off directly from the paused state, without being resumed for it.
        s.not_in_replay = {" resume"};
    }
    {
        Scenario& s = add(v, "network_suspension");
        s.job = job_xml("  <enable_network/>\n");
        // Only the VM's network link is switched off and on again; the job itself is not
        // suspended. The quit at 12 s ends the idle guest.
        s.opts = {"--at", "4:suspend_network", "--at", "8:resume_network", "--at", "12:quit"};
        s.expect = temporary(kDay, nullptr);
        s.replay = {"startvm", "setlinkstate1 off", "setlinkstate1 on", "poweroff"};
    }
    {
        Scenario& s = add(v, "preferences_reread");
        s.opts = {"--at", "9:reread_app_info", "--at", "13:quit"};
        s.during = [](World& w) {
            // The first values have to be in force before the file changes, as the first two
            // messages and the cap of 100 belong to them.
            ASSERT_TRUE(w.wait_in_loop());
            std::string init = w.slot_file("init_data.xml");
            set_xml_value(init, "cpu_usage_limit", "40");
            set_xml_value(init, "checkpoint_period", "900.000000");
        };
        s.expect = temporary(kDay, nullptr);
        // The interval is the larger of the two values: max(60, 600) = 600 at first, so the
        // preference has no effect, and max(900, 600) = 900 after the change. The message about a
        // change therefore appears for the first reading too.
        s.messages = {
            "Preference change detected",
            "Setting checkpoint interval to 600 seconds. (Higher value of (Preference: 60 "
            "seconds) or (Vbox_job.xml: 600 seconds))",
            "Preference change detected",
            "Setting checkpoint interval to 900 seconds. (Higher value of (Preference: "
            "900 seconds) or (Vbox_job.xml: 600 seconds))"};
        s.replay = {"cpuexecutioncap 100", "cpuexecutioncap 40", "poweroff"};
    }
    {
        Scenario& s = add(v, "trickle_trigger_file");
        s.job = job_xml("  <trickle_trigger_file>tr</trickle_trigger_file>\n");
        // The trigger files are looked at only every tenth second, so the 14 s let a regular look
        // send the trickle before the completion; the order of the messages depends on it.
        s.guest = "boot 1\nwrite tr <x>1</x>\nsleep 14\nwrite done 0\\n0\\n\nsleep 600\n";
        s.expect = finished(0);
        s.messages = {"Reporting a trickle. (tr)", "VM Completion File Detected."};
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            const testutil::JsonValue& t = r.report["trickles"];
            ASSERT_EQ(t.size(), 1u) << info;
            EXPECT_EQ(t[0]["variety"].str(), "tr") << info;
            EXPECT_EQ(t[0]["body"].str(), "<x>1</x>") << info;
            // Sending removes the trigger, otherwise the next look would send the same trickle
            // again.
            EXPECT_NE(access(w.slot_file("shared/tr").c_str(), F_OK), 0) << info;
        };
    }
    {
        Scenario& s = add(v, "periodic_trickle");
        s.task_args = {"--trickle", "5"};
        s.guest = guest_done_after(12);
        s.expect = finished(0);
        s.messages = {"Feature: Enabling trickle-ups (Interval: 5.000000)",
                      "Status Report: Trickle-Up Event."};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            const testutil::JsonValue& t = r.report["trickles"];
            ASSERT_GE(t.size(), 1u) << info;
            double last = 0;
            for (size_t i = 0; i < t.size(); ++i) {
                EXPECT_EQ(t[i]["variety"].str(), "cpu_time") << info;
                double value = atof(xml_value(t[i]["body"].str(), "cpu_time").c_str());
                // Each report carries the CPU time so far, and two of them lie at least one
                // interval apart: with last = 0 the first has to be 5 or more, after a value of 6
                // the next has to be 11 or more.
                EXPECT_GE(value, last + 5) << info;
                last = value;
            }
        };
    }
    {
        // Reported, then done once the client says it has the file; the
        // file itself stays.
        Scenario& s = add(v, "intermediate_upload");
        s.job = job_xml("  <intermediate_upload_file>result.dat</intermediate_upload_file>\n");
        // The 24 s before the completion leave room for two steps: the file is reported first, and
        // a later look learns from the client that the upload is done.
        s.guest = "boot 1\nwrite result.dat 42\\n\nsleep 24\nwrite done 0\\n0\\n\nsleep 600\n";
        s.expect = finished(0);
        s.messages = {"Reporting an intermediate file. (result.dat)",
                      "Intermediate file uploaded. (result.dat)"};
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            const testutil::JsonValue& u = r.report["uploads"];
            ASSERT_EQ(u.size(), 1u) << info;
            EXPECT_EQ(u[0].str(), "result.dat") << info;
            EXPECT_EQ(testutil::read_file(w.slot_file("shared/result.dat")), "42\n") << info;
        };
    }
    {
        // The client has not finished the upload: reported, never done.
        Scenario& s = add(v, "intermediate_upload_still_pending");
        s.job = job_xml("  <intermediate_upload_file>result.dat</intermediate_upload_file>\n");
        s.guest = "boot 1\nwrite result.dat 42\\n\nsleep 24\nwrite done 0\\n0\\n\nsleep 600\n";
        // The client goes on answering that the upload is not finished. The job must end normally
        // all the same and not wait for it.
        s.opts = {"--upload-status", "1"};
        s.expect = finished(0);
        s.messages = {"Reporting an intermediate file. (result.dat)"};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_FALSE(has_message(r, "Intermediate file uploaded. (result.dat)")) << info;
            // Reported once and not again at each look, although the upload stays pending.
            EXPECT_EQ(r.report["uploads"].size(), 1u) << info;
        };
    }
    {
        Scenario& s = add(v, "floppy_holds_init_data");
        s.job = job_xml("  <enable_floppyio/>\n");
        // The guest copies what it finds on its floppy into shared/fl.txt, which is how the test
        // can see the content from the host's side.
        s.guest = "boot 3\nfloppy fl.txt\nsleep 1\nwrite done 0\\n0\\n\nsleep 600\n";
        s.expect = finished(0);
        s.check = [](World& w, const ClientResult&, const Strings&, const std::string& info) {
            std::string fl = testutil::read_file(w.slot_file("shared/fl.txt"));
            EXPECT_NE(fl.find("<app_init_data>"), std::string::npos) << fl << "\n" << info;
            EXPECT_NE(fl.find("<result_name>"), std::string::npos) << fl << "\n" << info;
        };
    }
    {
        Scenario& s = add(v, "floppy_holds_user_lines");
        s.job = job_xml("  <enable_floppyio/>\n  <enable_cern_dataformat/>\n");
        // The values differ from one another, so that a field written under a wrong key would
        // show.
        s.opts = {"--set", "user_name=alice",
                  "--set", "authenticator=k123",
                  "--set", "userid=7",
                  "--set", "hostid=9",
                  "--set", "user_total_credit=12.5",
                  "--set", "host_total_credit=3"};
        s.guest = "boot 3\nfloppy fl.txt\nsleep 1\nwrite done 0\\n0\\n\nsleep 600\n";
        s.expect = finished(0);
        s.check = [](World& w, const ClientResult&, const Strings&, const std::string& info) {
            // The whole file is compared, which fixes the order of the lines and the form of the
            // numbers: 12.5 and 3 appear as given, without added zeros.
            EXPECT_EQ(testutil::read_file(w.slot_file("shared/fl.txt")),
                      "ORVIK_USERNAME=alice\nORVIK_AUTHENTICATOR=k123\nORVIK_USERID=7\n"
                      "ORVIK_HOSTID=9\nORVIK_USER_TOTAL_CREDIT=12.5\nORVIK_HOST_TOTAL_CREDIT=3\n")
                << info;
        };
    }
    {
        Scenario& s = add(v, "web_graphics_address");
        s.job = job_xml("  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n");
        s.guest = "boot 1\nserve 80 hello from the guest\nsleep 600\n";
        s.opts = {"--at", "12:quit"};
        // The reported address reaches the guest's web application.
        s.during = [](World& w) {
            // The host's port is chosen at run time, so it has to be taken from the log. The
            // marker ends at the colon, right before the number.
            int port = number_logged_after(w, "Detected: Web Application Enabled (http://localhost:");
            ASSERT_GT(port, 0);
            std::string answer;
            // Repeated because the guest may not be serving yet when the address is logged;
            // fetch_local returns an empty text until then. The result is not used here, as the
            // last answer is checked below, and the 8 s limit keeps the wait short of the quit at
            // 12 s.
            testutil::wait_until(
                [&] {
                    answer = fetch_local(port);
                    return answer.find("hello from the guest") != std::string::npos;
                },
                8);
            EXPECT_NE(answer.find("hello from the guest"), std::string::npos) << answer;
        };
        s.expect = temporary(kDay, nullptr);
        // A forwarding rule without a name, for TCP, bound to the loopback address: the guest's
        // port can be reached from the host itself but not from its network.
        s.replay = {"--natpf1 \",tcp,127.0.0.1,"};
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            std::string url = r.report["display"]["web_graphics_url"].str();
            ASSERT_EQ(url.compare(0, 17, "http://localhost:"), 0) << info;
            int port = atoi(url.c_str() + 17);
            EXPECT_GT(port, 0) << info;
            EXPECT_TRUE(has_message(r, "Detected: Web Application Enabled (" + url + ")")) << info;
            // The log, the client's report and drennik's own file have to name the same port.
            EXPECT_EQ(xml_value(testutil::read_file(w.slot_file("vbox_webapi.xml")), "host_port"),
                      std::to_string(port))
                << info;
        };
    }
    {
        Scenario& s = add(v, "remote_desktop_address");
        s.job = job_xml("  <enable_remotedesktop/>\n");
        s.guest = guest_done_after(2);
        s.expect = finished(0);
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            std::string addr = r.report["display"]["remote_desktop_addr"].str();
            // 10 is the length of "localhost:"; the port follows it.
            ASSERT_EQ(addr.compare(0, 10, "localhost:"), 0) << info;
            int port = atoi(addr.c_str() + 10);
            EXPECT_GT(port, 0) << info;
            EXPECT_TRUE(has_message(r, "Detected: Remote Desktop Enabled (" + addr + ")")) << info;
            EXPECT_EQ(
                xml_value(testutil::read_file(w.slot_file("vbox_remote_desktop.xml")), "host_port"),
                std::to_string(port))
                << info;
            EXPECT_TRUE(none(r.report["display"]["web_graphics_url"])) << info;
        };
    }
    {
        Scenario& s = add(v, "remote_desktop_needs_the_extension_pack");
        s.job = job_xml("  <enable_remotedesktop/>\n");
        // A missing extension pack costs the job only its remote desktop: the VM runs and the job
        // finishes, but no address may be reported.
        s.sim_conf = "extpack no\n";
        s.guest = guest_done_after(2);
        s.expect = finished(0);
        s.messages = {"Required extension pack not installed, remote desktop not enabled."};
        s.not_in_replay = {"--vrde on"};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_TRUE(none(r.report["display"]["remote_desktop_addr"])) << info;
        };
    }
    {
        // A project's own graphics program takes precedence over the VM's
        // web application.
        Scenario& s = add(v, "graphics_app_takes_precedence");
        s.job = job_xml("  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n");
        s.prepare = [](World& w, Scenario&) { w.job().add_file("graphics_app", "#!/bin/true\n"); };
        s.guest = guest_done_after(2);
        s.expect = finished(0);
        // The port is still forwarded; only the address is kept from the client, as the checks
        // below show.
        s.replay = {"--natpf1"};
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_TRUE(none(r.report["display"]["web_graphics_url"])) << info;
            EXPECT_FALSE(has_message_containing(r, "Detected: Web Application Enabled")) << info;
        };
    }
    {
        Scenario& s = add(v, "fraction_done_file");
        s.job = job_xml("  <fraction_done_filename>progress</fraction_done_filename>\n");
        // Two values are written in a row and the later one counts. The first "progress" is the
        // guest's command, the second the name of the file.
        s.guest =
            "boot 1\nprogress progress 0.1\nprogress progress 0.25\nsleep 4\n"
            "write done 0\\n0\\n\nsleep 600\n";
        s.expect = finished(0);
        s.check = [](World&, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_DOUBLE_EQ(r.report["last_status"]["fraction_done"].num(), 0.25) << info;
        };
    }
    {
        Scenario& s = add(v, "copy_to_shared");
        // One plain name that has to be copied and one absolute path that has to be refused. The
        // refusal does not stop the job, which still finishes with 0.
        s.job = job_xml(
            "  <copy_to_shared>input.txt</copy_to_shared>\n"
            "  <copy_to_shared>/etc/hostname</copy_to_shared>\n");
        s.prepare = [](World& w, Scenario&) { w.job().add_file("input.txt", "payload\n"); };
        s.guest = guest_done_after(1);
        s.expect = finished(0);
        s.messages = {"Successfully copied 'input.txt' to the shared directory."};
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_EQ(testutil::read_file(w.slot_file("shared/input.txt")), "payload\n") << info;
            EXPECT_TRUE(has_message_containing(r, "ERROR: refusing the name '/etc/hostname'"))
                << info;
            // The refused file must not turn up in either of the two places where a copy could
            // land: under its full path below shared or under its last part alone.
            EXPECT_NE(access(w.slot_file("shared/etc/hostname").c_str(), F_OK), 0) << info;
            EXPECT_NE(access(w.slot_file("shared/hostname").c_str(), F_OK), 0) << info;
        };
    }
    return v;
}

class RunningJobTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunningJobTest, Behaves) {
    run_scenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(E2E, RunningJobTest, ::testing::ValuesIn(running_job()), scenario_name);

// --- Names and links that would lead out of "shared" ---

// A host file outside the slot that a trigger must not reach.
std::string host_file(World& w) {
    return w.job().dir() + "/host_secret.txt";
}

std::vector<Scenario> refused_files() {
    std::vector<Scenario> v;
    // A valid completion file with status 1, the notice flag and a message: if drennik accepted
    // it, the job would finish instead of waiting for the quit. The lambdas capture the array by
    // value, because this function has returned long before they run.
    const char kTrigger[] = "1\n1\nescaped\n";
    {
        // "../x" from "shared" is the slot's own file x.
        Scenario& s = add(v, "completion_trigger_with_parent_part");
        // sc is run_scenario's own copy, and the job description is written only after this hook,
        // so the change takes effect for this run.
        s.prepare = [kTrigger](World& w, Scenario& sc) {
            sc.job = job_xml("  <completion_trigger_file>../x</completion_trigger_file>\n");
            testutil::write_file(w.slot_file("x"), kTrigger);
        };
        // The refused trigger cannot end the job and the guest idles, so the client has to end it.
        // The outcome then is the quit's, which is itself a sign that the trigger was ignored.
        s.opts = {"--at", "6:quit"};
        s.expect = temporary(kDay, nullptr);
        s.check = [kTrigger](World& w, const ClientResult& r, const Strings&,
                             const std::string& info) {
            EXPECT_TRUE(has_message(r,
                                    "ERROR: refusing the name '../x' of the completion trigger "
                                    "file: it must stay inside 'shared'."))
                << info;
            EXPECT_FALSE(has_message(r, "VM Completion File Detected.")) << info;
            // The content is compared because an accepted trigger would be read and removed; the
            // file has to survive unchanged.
            EXPECT_EQ(testutil::read_file(w.slot_file("x")), kTrigger) << info;
        };
    }
    {
        Scenario& s = add(v, "absolute_completion_trigger");
        // The path depends on this World's temporary directory, which does not exist yet when the
        // table is built.
        s.prepare = [kTrigger](World& w, Scenario& sc) {
            sc.job = job_xml("  <completion_trigger_file>" + host_file(w) +
                             "</completion_trigger_file>\n");
            testutil::write_file(host_file(w), kTrigger);
        };
        s.opts = {"--at", "6:quit"};
        s.expect = temporary(kDay, nullptr);
        s.check = [kTrigger](World& w, const ClientResult& r, const Strings&,
                             const std::string& info) {
            EXPECT_TRUE(
                has_message_containing(r, "ERROR: refusing the name '" + host_file(w) + "'"))
                << info;
            EXPECT_FALSE(has_message(r, "VM Completion File Detected.")) << info;
            EXPECT_EQ(testutil::read_file(host_file(w)), kTrigger) << info;
        };
    }
    {
        // The slot's shared directory holds a link to a host file where the
        // trickle trigger is expected: it is neither sent nor deleted.
        Scenario& s = add(v, "trickle_trigger_linked_to_a_host_file");
        s.job = job_xml("  <trickle_trigger_file>tr</trickle_trigger_file>\n");
        // 13 s, so that the look at the trickle triggers in the tenth second happens while the
        // link is there.
        s.guest = guest_done_after(13);
        s.prepare = [](World& w, Scenario&) {
            testutil::write_file(host_file(w), "<secret/>");
            // The directory has to exist for the link, so it is made before drennik starts. The
            // result needs no check of its own: without the directory the symlink call below fails
            // and is asserted.
            mkdir(w.slot_file("shared").c_str(), 0755);
            ASSERT_EQ(symlink(host_file(w).c_str(), w.slot_file("shared/tr").c_str()), 0);
        };
        s.expect = finished(0);
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            EXPECT_EQ(r.report["trickles"].size(), 0u) << info;
            EXPECT_FALSE(has_message(r, "Reporting a trickle. (tr)")) << info;
            EXPECT_TRUE(has_message_containing(r,
                                               "ERROR: refusing 'shared/tr' as the trickle "
                                               "trigger file"))
                << info;
            EXPECT_EQ(testutil::read_file(host_file(w)), "<secret/>") << info;
        };
    }
    {
        Scenario& s = add(v, "completion_trigger_linked_to_a_host_file");
        s.prepare = [kTrigger](World& w, Scenario&) {
            testutil::write_file(host_file(w), kTrigger);
            mkdir(w.slot_file("shared").c_str(), 0755);
            // "done" is the name under which the other guests write their completion file. The
            // guest of this scenario writes none, so the link is the only thing drennik can find
            // there.
            ASSERT_EQ(symlink(host_file(w).c_str(), w.slot_file("shared/done").c_str()), 0);
        };
        s.opts = {"--at", "6:quit"};
        s.expect = temporary(kDay, nullptr);
        s.check = [kTrigger](World& w, const ClientResult& r, const Strings&,
                             const std::string& info) {
            EXPECT_FALSE(has_message(r, "VM Completion File Detected.")) << info;
            EXPECT_EQ(testutil::read_file(host_file(w)), kTrigger) << info;
        };
    }
    {
        Scenario& s = add(v, "upload_linked_to_a_host_file");
        s.job = job_xml("  <intermediate_upload_file>up</intermediate_upload_file>\n");
        s.guest = guest_done_after(13);
        s.prepare = [](World& w, Scenario&) {
            testutil::write_file(host_file(w), "private");
            mkdir(w.slot_file("shared").c_str(), 0755);
            ASSERT_EQ(symlink(host_file(w).c_str(), w.slot_file("shared/up").c_str()), 0);
        };
        s.expect = finished(0);
        s.check = [](World& w, const ClientResult& r, const Strings&, const std::string& info) {
            // The link must not be reported at all: with the report the client would be asked to
            // send the file it points to.
            EXPECT_EQ(r.report["uploads"].size(), 0u) << info;
            EXPECT_FALSE(has_message(r, "Reporting an intermediate file. (up)")) << info;
            EXPECT_EQ(testutil::read_file(host_file(w)), "private") << info;
        };
    }
    return v;
}

class RefusedFileTest : public ::testing::TestWithParam<Scenario> {};

// The outcome alone would not show that a host file was changed or removed, so each scenario of
// this table reads its file again after the run or looks at what the client received.
TEST_P(RefusedFileTest, StaysUntouched) {
    run_scenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(E2E, RefusedFileTest, ::testing::ValuesIn(refused_files()), scenario_name);

}  // namespace
