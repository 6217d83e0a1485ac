// The guest interpreter on its own, with a fake machine around it.
#include "guest.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace sim {
namespace {

// Each answer the guest can get from its machine is a plain field, so a test can pull the cable or
// change a limit between two runs of the same guest. What the guest reports back is collected in
// call order for the checks.
struct FakeHost : GuestHost {
    std::string shared;  // "" = no shared folder
    bool link = true;
    double limit = 0;
    int cap = 100;
    std::string floppy = "floppy message";
    std::vector<std::string> logs, errors;
    std::vector<std::pair<int, std::string>> served;

    void guest_log(const std::string& t) override { logs.push_back(t); }
    void guest_error(int line, const std::string& m) override {
        // Line and message are joined into one string, so a check such as "3: unknown statement
        // 'jump'" covers both.
        errors.push_back(std::to_string(line) + ": " + m);
    }
    std::string shared_folder(const std::string& name) override {
        return name == "shared" ? shared : "";
    }
    bool read_floppy(std::string& text, std::string& error) override {
        // An empty text stands for a machine without a floppy: the call fails and hands over the
        // reason.
        if (floppy.empty()) {
            error = "no floppy";
            return false;
        }
        text = floppy;
        return true;
    }
    bool serve(int port, const std::string& text, std::string&) override {
        served.emplace_back(port, text);
        return true;
    }
    bool link_up() override { return link; }
    double net_limit() override { return limit; }
    int cpu_cap() override { return cap; }
};

Guest make_guest(const std::string& body, const GuestPosition& at = GuestPosition()) {
    return Guest(parse_guest_program("#!sim-guest\n#uuid: 1234\n" + body), at);
}

TEST(GuestProgram, RecognisesImagesAndSkipsCommentsAndBlankLines) {
    EXPECT_TRUE(is_guest_image("#!sim-guest\nboot 1\n"));
    EXPECT_TRUE(is_guest_image("#!sim-guest\r\n"));
    EXPECT_FALSE(is_guest_image("#!sim-guests\n"));
    // The literal is split because E is a hex digit too and would otherwise be read as part of the
    // \x7f escape.
    EXPECT_FALSE(
        is_guest_image(std::string("\x7f"
                                   "ELF",
                                   4)));
    auto p = parse_guest_program(
        "#!sim-guest\n#uuid: x\n\n  # note\nboot 2\n\tsleep 1.5\r\n"
        "write f a # not a comment\n");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].op, GuestOp::Boot);
    EXPECT_EQ(p[0].source_line, 5);
    EXPECT_DOUBLE_EQ(p[1].amount, 1.5);
    // A # starts a comment only as the first thing on a line; inside a statement's text it is
    // kept.
    EXPECT_EQ(p[2].text, "a # not a comment");
}

TEST(GuestProgram, InvalidStatementsKeepTheirPlaceAndSayWhy) {
    struct Case {
        const char* line;
        const char* why;
    } cases[] = {
        {"jump 3", "unknown statement 'jump'"},
        {"sleep", "needs one number"},
        {"sleep -1", "needs one number"},
        {"compute 1 2", "needs one number"},
        {"send lots", "needs one number"},
        {"write", "needs a file name"},
        {"remove a b", "needs one file name"},
        {"progress f half", "needs a file name and a fraction"},
        {"serve 70000 x", "port number"},
        {"crash now", "takes no arguments"},
    };
    for (const auto& c : cases) {
        auto p = parse_guest_program(std::string("#!sim-guest\n") + c.line + "\nlog after\n");
        // The bad line still takes a place in the list, so the statements after it keep their
        // numbers.
        ASSERT_EQ(p.size(), 2u) << c.line;
        EXPECT_EQ(p[0].op, GuestOp::Invalid) << c.line;
        EXPECT_NE(p[0].error.find(c.why), std::string::npos) << c.line << ": " << p[0].error;
    }
    // An invalid statement is reported when its turn comes and skipped.
    FakeHost h;
    Guest g = make_guest("jump\nlog after\n");
    // Statements that take no time are carried out even when the run is given 0 seconds.
    g.run(0, h);
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0], "3: unknown statement 'jump'");
    EXPECT_EQ(h.logs, std::vector<std::string>{"after"});
}

// A doubled backslash is used up as a pair, so an n after it stays a plain letter. An unknown
// escape and a lone backslash at the end come out unchanged.
TEST(GuestProgram, Escapes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"}, {"a\\nb", "a\nb"},  {"a\\tb", "a\tb"},
        {"a\\\\n", "a\\n"}, {"a\\xb", "a\\xb"}, {"end\\", "end\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unescape_text(c.in), c.out) << c.in;
}

TEST(GuestRun, TimeAdvancesStatementByStatement) {
    FakeHost h;
    Guest g = make_guest("boot 1\nlog one\nsleep 2\nlog two\n");
    EXPECT_DOUBLE_EQ(g.next_event(h), 1);
    g.run(0.4, h);
    EXPECT_EQ(g.position().line, 0);
    EXPECT_DOUBLE_EQ(g.position().done, 0.4);
    EXPECT_DOUBLE_EQ(g.next_event(h), 0.6);
    // The rest of boot, the log, and 0.5 s of the sleep in one step.
    g.run(1.1, h);
    EXPECT_EQ(h.logs, std::vector<std::string>{"one"});
    EXPECT_EQ(g.position().line, 2);
    // 0.4 + 1.1 gives 1.5 s in all; boot used 1 s of it, which leaves 0.5 s for the sleep.
    EXPECT_NEAR(g.position().done, 0.5, 1e-9);
    // 0.5 + 1.5 ends the 2 s sleep exactly, and the log after it still belongs to the same run.
    g.run(1.5, h);
    EXPECT_EQ(h.logs.size(), 2u);
    // The end of the program: the guest idles.
    EXPECT_EQ(g.position().line, 4);
    EXPECT_GT(g.next_event(h), 1e9);
    EXPECT_EQ(g.run(100, h), GuestStop::None);
}

TEST(GuestRun, ResumesFromAPosition) {
    FakeHost h;
    GuestPosition at;
    at.line = 1;
    // With 1.5 of the sleep's 2 s already done, 0.5 s remain. The log before the sleep must not
    // appear again.
    at.done = 1.5;
    Guest g = make_guest("log boot\nsleep 2\nlog woke\n", at);
    EXPECT_DOUBLE_EQ(g.next_event(h), 0.5);
    g.run(0.5, h);
    EXPECT_EQ(h.logs, std::vector<std::string>{"woke"});
}

TEST(GuestRun, ComputeIsSlowedByTheExecutionCap) {
    FakeHost h;
    h.cap = 50;
    Guest g = make_guest("compute 1\nlog done\n");
    EXPECT_TRUE(g.computing());
    // At a cap of 50 one CPU second takes 1 / 0.5 = 2 seconds of guest time. The position's done
    // and cpu_time count CPU seconds, so a run of 1 s adds only 0.5 to both.
    EXPECT_DOUBLE_EQ(g.next_event(h), 2);
    g.run(1, h);
    EXPECT_NEAR(g.position().done, 0.5, 1e-9);
    EXPECT_NEAR(g.position().cpu_time, 0.5, 1e-9);
    h.cap = 100;
    // The cap is asked for anew on each call: the 0.5 CPU seconds left now take 0.5 s.
    EXPECT_DOUBLE_EQ(g.next_event(h), 0.5);
    g.run(0.5, h);
    EXPECT_FALSE(g.computing());
    EXPECT_NEAR(g.position().cpu_time, 1, 1e-9);
    EXPECT_EQ(h.logs.size(), 1u);
}

TEST(GuestRun, TrafficMovesOnlyOnALinkAndWithinTheLimit) {
    FakeHost h;
    h.link = false;
    Guest g = make_guest("send 1000\nreceive 300\nlog done\n");
    // Ten seconds without a cable move nothing and earn no credit; the guest stays at the send.
    g.run(10, h);
    EXPECT_EQ(g.position().tx_bytes, 0);
    EXPECT_GT(g.next_event(h), 1e9);  // waits for the cable
    h.link = true;
    h.limit = 100;
    // 1000 bytes at a limit of 100 take 10 s, so the run of 4 s below moves 400.
    EXPECT_DOUBLE_EQ(g.next_event(h), 10);
    g.run(4, h);
    EXPECT_NEAR(g.position().tx_bytes, 400, 1e-6);
    h.limit = 0;  // no limit: the rest at once
    // A limit of 0 means unlimited, so the last 600 bytes, the whole receive and the log fit into
    // a run of no time.
    g.run(0, h);
    EXPECT_NEAR(g.position().tx_bytes, 1000, 1e-6);
    EXPECT_NEAR(g.position().rx_bytes, 300, 1e-6);
    EXPECT_EQ(h.logs.size(), 1u);
    g.reset_counters();
    EXPECT_EQ(g.position().tx_bytes, 0);
}

TEST(GuestRun, FilesInTheSharedFolder) {
    testutil::TempDir dir;
    FakeHost h;
    h.shared = dir.path();
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // A doubled backslash here reaches the guest as an escape in the text, while a single \n ends
    // the statement.
    Guest g = make_guest(
        "write out.txt line\\n\nappend out.txt more\\tx\\n\nprogress p.txt 0.25\n"
        "progress p.txt 1\nwrite sub/deep.txt d\nwrite gone.txt x\nremove gone.txt\n"
        "floppy msg.txt\n");
    g.run(0, h);
    // The message is only built when the check fails, so errors[0] is not touched while the list
    // is empty.
    EXPECT_TRUE(h.errors.empty()) << h.errors[0];
    EXPECT_EQ(testutil::read_file(dir.file("out.txt")), "line\nmore\tx\n");
    // Each progress statement adds a line to the file rather than replacing the one before.
    EXPECT_EQ(testutil::read_file(dir.file("p.txt")), "0.25\n1\n");
    EXPECT_EQ(testutil::read_file(dir.file("sub/deep.txt")), "d");
    struct stat st;
    EXPECT_NE(stat(dir.file("gone.txt").c_str(), &st), 0);
    EXPECT_EQ(testutil::read_file(dir.file("msg.txt")), "floppy message");
}

TEST(GuestRun, FileStatementsThatCannotBeDoneAreSkipped) {
    testutil::TempDir dir;
    FakeHost h;
    h.shared = dir.path();
    h.floppy = "";
    Guest g = make_guest(
        "write ../escape.txt x\nwrite /tmp/abs.txt x\nwrite a/../../b x\nremove missing.txt\n"
        "write nodir/f.txt x\nfloppy m.txt\nlog still running\n");
    g.run(0, h);
    // One error for each statement before the log: three names that lead out of the folder, a file
    // that is not there, a missing directory and the empty floppy. None of them stops the program.
    ASSERT_EQ(h.errors.size(), 6u);
    EXPECT_NE(h.errors[0].find("not a file name inside the shared folder"), std::string::npos);
    EXPECT_NE(h.errors[2].find("not a file name inside the shared folder"), std::string::npos);
    EXPECT_NE(h.errors[3].find("remove missing.txt"), std::string::npos);
    EXPECT_NE(h.errors[5].find("no floppy"), std::string::npos);
    EXPECT_EQ(h.logs, std::vector<std::string>{"still running"});
    struct stat st;
    // This is the place beside the shared folder where the first write would have landed.
    EXPECT_NE(stat((dir.path() + "/../escape.txt").c_str(), &st), 0);

    // Without a folder named "shared" nothing is written anywhere.
    FakeHost none;
    Guest g2 = make_guest("write out.txt x\n");
    g2.run(0, none);
    ASSERT_EQ(none.errors.size(), 1u);
    EXPECT_EQ(none.errors[0], "3: write out.txt: the machine has no shared folder 'shared'");
}

TEST(GuestRun, CrashPoweroffAndServices) {
    FakeHost h;
    Guest g = make_guest("serve 22 hello\\n\nserve 80 web\npoweroff\nlog never\n");
    EXPECT_EQ(g.run(0, h), GuestStop::Poweroff);
    ASSERT_EQ(h.served.size(), 2u);
    // The host gets the text with its escapes already resolved.
    EXPECT_EQ(h.served[0], std::make_pair(22, std::string("hello\n")));
    EXPECT_TRUE(h.logs.empty());

    // Resumed past them, the guest serves the same ports again.
    FakeHost h2;
    GuestPosition at;
    at.line = 2;
    Guest resumed = make_guest("serve 22 hello\nserve 80 web\nsleep 9\n", at);
    // A guest started at a position does not run the statements before it, so its ports need this
    // separate call.
    resumed.resume_services(h2);
    EXPECT_EQ(h2.served.size(), 2u);

    FakeHost h3;
    Guest crash = make_guest("log a\ncrash\nlog b\n");
    // The crash ends the run at once, though time is left, and the statement after it is not
    // reached.
    EXPECT_EQ(crash.run(5, h3), GuestStop::Crash);
    EXPECT_EQ(h3.logs, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace sim
