/*
 * Runs parse_options on hand-made command lines and compares the filled CLIENT_OPTIONS, the return
 * value and the message. The parse helper stands in for the shell and adds the program name. Each
 * case starts from fresh options, as parse_options stores into what it is given and does not reset
 * it. Nothing here starts a task or touches the disk.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int parse(std::vector<std::string> args, CLIENT_OPTIONS& o, std::string& err) {
    // Inserted before the pointers are taken, as growing the vector could move the strings and
    // leave the pointers dangling. args is a copy that outlives the call, and parse_options keeps
    // strings of its own.
    args.insert(args.begin(), "orvik-client");
    std::vector<const char*> argv;
    for (auto& a : args)
        argv.push_back(a.c_str());
    return parse_options(static_cast<int>(argv.size()), argv.data(), o, err);
}

TEST(ClientOptions, DefaultsAndEveryOption) {
    CLIENT_OPTIONS d;
    std::string err;
    // The shortest kind of valid line; the checks after it pin the defaults.
    ASSERT_EQ(parse({"run", "job"}, d, err), 0) << err;
    EXPECT_EQ(d.jobdir, "job");
    EXPECT_EQ(d.data_dir, "orvik-data");
    EXPECT_EQ(d.restarts, 3);
    EXPECT_EQ(d.crash_restarts, 0);
    EXPECT_EQ(d.max_delay, 5);
    EXPECT_EQ(d.shm, SHM_KIND::mmap);
    EXPECT_EQ(d.upload_status, 0);
    EXPECT_EQ(d.timeout, 0);
    EXPECT_FALSE(d.quiet || d.no_client_pid || d.help);
    EXPECT_TRUE(d.program.empty() && d.slot_dir.empty() && d.report.empty());

    CLIENT_OPTIONS o;
    // Mixes both spellings of a value, --data=D and --slot S, and gives --arg a value that itself
    // looks like an option. The times are out of order and two are equal, to exercise the sort.
    ASSERT_EQ(parse({"run",
                     "--slot",
                     "S",
                     "--data=D",
                     "--program",
                     "/bin/p",
                     "--arg",
                     "--mode",
                     "--arg",
                     "harness",
                     "--set",
                     "slot=4",
                     "--set",
                     "host_info.p_model=a=b",
                     "--set",
                     "global_preferences.cpu_usage_limit=",
                     "--at",
                     "2.5:suspend",
                     "--at",
                     "1:stop_heartbeat",
                     "--at",
                     "2.5:resume",
                     "--restarts",
                     "0",
                     "--crash-restarts=7",
                     "--max-delay",
                     "0.5",
                     "--shm",
                     "sysv",
                     "--no-client-pid",
                     "--upload-status",
                     "-161",
                     "--report",
                     "r.json",
                     "--quiet",
                     "--timeout",
                     "30",
                     "jobdir"},
                    o, err),
              0)
        << err;
    EXPECT_EQ(o.slot_dir, "S");
    EXPECT_EQ(o.data_dir, "D");
    EXPECT_EQ(o.program, "/bin/p");
    EXPECT_EQ(o.args, (std::vector<std::string>{"--mode", "harness"}));
    ASSERT_EQ(o.sets.size(), 3u);
    EXPECT_EQ(o.sets[0], std::make_pair(std::string("slot"), std::string("4")));
    // Cut at the first =, so the second belongs to the value.
    EXPECT_EQ(o.sets[1], std::make_pair(std::string("host_info.p_model"), std::string("a=b")));
    EXPECT_EQ(o.sets[2].second, "");
    // Sorted by time; equal times keep the command line's order.
    ASSERT_EQ(o.requests.size(), 3u);
    // Given as 2.5 suspend, 1 stop_heartbeat, 2.5 resume: the request at 1 moves to the front, and
    // suspend stays ahead of resume.
    EXPECT_EQ(o.requests[0].name, "stop_heartbeat");
    EXPECT_EQ(o.requests[0].kind, REQUEST_KIND::stop_heartbeat);
    EXPECT_EQ(o.requests[1].text, "<suspend/>");
    EXPECT_EQ(o.requests[1].at, 2.5);
    EXPECT_EQ(o.requests[2].text, "<resume/>");
    EXPECT_EQ(o.restarts, 0);
    EXPECT_EQ(o.crash_restarts, 7);
    EXPECT_EQ(o.max_delay, 0.5);
    EXPECT_EQ(o.shm, SHM_KIND::sysv);
    EXPECT_TRUE(o.no_client_pid && o.quiet);
    // The leading dash does not make it an option: the argument after --upload-status is taken as
    // its value.
    EXPECT_EQ(o.upload_status, -161);
    EXPECT_EQ(o.report, "r.json");
    EXPECT_EQ(o.timeout, 30);
    EXPECT_EQ(o.jobdir, "jobdir");
}

TEST(ClientOptions, EveryRequestHasItsMessage) {
    const struct {
        const char* name;
        REQUEST_KIND kind;
        const char* text;
    } cases[] = {
        {"suspend", REQUEST_KIND::control, "<suspend/>"},
        {"resume", REQUEST_KIND::control, "<resume/>"},
        {"quit", REQUEST_KIND::control, "<quit/>"},
        {"abort", REQUEST_KIND::control, "<abort/>"},
        {"reread_app_info", REQUEST_KIND::control, "<reread_app_info/>"},
        {"network_available", REQUEST_KIND::control, "<network_available/>"},
        {"suspend_network", REQUEST_KIND::suspend_network, ""},
        {"resume_network", REQUEST_KIND::resume_network, ""},
        {"stop_heartbeat", REQUEST_KIND::stop_heartbeat, ""},
        {"start_heartbeat", REQUEST_KIND::start_heartbeat, ""},
    };
    for (const auto& c : cases) {
        CLIENT_OPTIONS o;
        std::string err;
        // Time 0 is still accepted, as only negative times are refused.
        ASSERT_EQ(parse({"run", "--at", std::string("0:") + c.name, "job"}, o, err), 0) << c.name;
        ASSERT_EQ(o.requests.size(), 1u);
        EXPECT_EQ(o.requests[0].kind, c.kind) << c.name;
        EXPECT_EQ(o.requests[0].text, c.text) << c.name;
    }
}

TEST(ClientOptions, HelpWinsOverEverythingElse) {
    // The line with --bogus shows that help is found before options are checked, and the last one
    // that it beats --version even when it comes second.
    for (auto args : std::vector<std::vector<std::string>>{{"--help"},
                                                           {"run", "--help"},
                                                           {"run", "--bogus", "--help"},
                                                           {"-h"},
                                                           {"--version", "--help"}}) {
        CLIENT_OPTIONS o;
        std::string err;
        EXPECT_EQ(parse(args, o, err), 0);
        EXPECT_TRUE(o.help);
        EXPECT_FALSE(o.version);
    }
    // No run command is needed for --version, and an unknown option does not get in its way.
    for (auto args : std::vector<std::vector<std::string>>{
             {"--version"}, {"run", "--bogus", "--version"}}) {
        CLIENT_OPTIONS o;
        std::string err;
        EXPECT_EQ(parse(args, o, err), 0);
        EXPECT_TRUE(o.version);
        EXPECT_FALSE(o.help);
    }
    // The searches below look for names only, so a changed description or default would still
    // pass.
    std::string text = usage_text();
    for (const char* word :
         {"--slot",          "--data",          "--set",           "--at",
          "--restarts",      "--max-delay",     "--shm",           "--no-client-pid",
          "--upload-status", "--report",        "--quiet",         "--timeout",
          "--program",       "--arg",           "reread_app_info", "network_available",
          "start_heartbeat", "status_messages", "temporary_exits", "exit status"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word;
    }
    for (const char* word : {"--crash-restarts", "SIGUSR1"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(ClientOptions, UsageErrors) {
    // Each line has one mistake. The empty one leaves only the program name, so the command is
    // missing; -x counts as a first JOBDIR and job as a second; a trailing --slot has no argument
    // to take; sleep is not a request; nan is read by strtod but refused as not finite; and 1.5
    // stops the integer parse at the dot.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"start", "job"},
        {"run"},
        {"run", "a", "b"},
        {"run", "--bogus", "job"},
        {"run", "-x", "job"},
        {"run", "job", "--slot"},
        {"run", "--slot=", "job"},
        {"run", "--quiet=1", "job"},
        {"run", "--at", "5", "job"},
        {"run", "--at", "x:suspend", "job"},
        {"run", "--at", "-1:suspend", "job"},
        {"run", "--at", "1:sleep", "job"},
        {"run", "--at", "1:", "job"},
        {"run", "--set", "slot", "job"},
        {"run", "--set", "=4", "job"},
        {"run", "--set", "proxy_info.x=1", "job"},
        {"run", "--set", "host_info.=1", "job"},
        {"run", "--set", "a<b=1", "job"},
        {"run", "--restarts", "-1", "job"},
        {"run", "--crash-restarts", "-1", "job"},
        {"run", "--restarts", "2x", "job"},
        {"run", "--max-delay", "", "job"},
        {"run", "--max-delay", "nan", "job"},
        {"run", "--timeout", "-3", "job"},
        {"run", "--upload-status", "1.5", "job"},
        {"run", "--shm", "posix", "job"},
    };
    for (const auto& args : bad) {
        CLIENT_OPTIONS o;
        std::string err;
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        EXPECT_EQ(parse(args, o, err), 2) << line;
        // A code of 2 without a message would leave the caller nothing to print.
        EXPECT_FALSE(err.empty()) << line;
    }
}

}  // namespace
