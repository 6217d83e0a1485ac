/*
 * Tests the JSON report and the parsers of the files a task leaves for the client. The report
 * tests build a SESSION_RESULT by hand, turn it into JSON and read it back with the test parser,
 * so they check both the text and what a reader makes of it. The task file tests feed text
 * straight to the parsers, with no file or running task involved. Where a parser fills in an
 * existing struct, the tests also check what it leaves unchanged.
 */
#include "report.h"
#include "outcome.h"

#include <gtest/gtest.h>

#include "json.h"
#include "task_files.h"
#include "testutil.h"

namespace {

TEST(ClientReport, JsonStringEscapes) {
    // The inputs are std::string rather than char pointers because two rows pass an explicit
    // length; without it, the one with a zero byte would end at "nul".
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain <x/> text", "\"plain <x/> text\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"\b\f", "\"\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.in), c.out);
        // And a reader gets the text back.
        testutil::JsonValue v = testutil::parse_json(json_string(c.in));
        // Guards against an expected literal that is itself wrong: the escaped text must also
        // decode to the input.
        EXPECT_EQ(v.str(), c.in) << c.out;
    }
}

// An untouched SESSION_RESULT must give a complete, valid report, with all keys present and empty
// lists as arrays. The second half fills in the fields and compares them after parsing.
TEST(ClientReport, ShapeOfAnEmptyAndAFullReport) {
    SESSION_RESULT empty;
    testutil::JsonValue e = testutil::parse_json(report_json(empty));
    ASSERT_TRUE(e.is_object()) << e.error();
    // Compares the order as well as the names, so a key that is added, removed or moved in
    // report_json has to be changed here too.
    EXPECT_EQ(e.keys(), (std::vector<std::string>{
                            "outcome", "result", "status", "meaning", "exit_status", "signal",
                            "finish", "temporary_exits", "runs", "trickles", "uploads", "display",
                            "last_status", "status_messages", "events", "slot", "project"}));
    // The default outcome is "no_exit_file", so an exit status of 0 alone does not count as
    // success.
    EXPECT_EQ(e["result"].str(), "failed");
    EXPECT_TRUE(e["finish"].is_null());
    EXPECT_EQ(e["temporary_exits"].size(), 0u);
    EXPECT_TRUE(e["events"].is_array());
    EXPECT_EQ(e["display"]["web_graphics_url"].str(), "");
    EXPECT_EQ(e["last_status"].keys(),
              (std::vector<std::string>{"current_cpu_time", "checkpoint_cpu_time", "fraction_done",
                                        "other_pid", "bytes_sent", "bytes_received", "text"}));

    SESSION_RESULT r;
    r.outcome = "finished";
    r.exit_status = 137;
    r.signal = 9;
    r.has_finish = true;
    // The low byte of -5 is 251, which does not match the exit code of 137, so the meaning gains
    // the remark on the exit code. "status" must still be -5, from the finish file.
    r.finish.status = -5;
    r.finish.has_message = false;
    r.finish.notice = true;
    // One exit has a reason with quotes to escape, the other has none and must give null. Two
    // entries also exercise the comma between elements.
    r.temporary_exits.push_back({60, true, "back \"soon\"", true});
    r.temporary_exits.push_back({5, false, "", false});
    r.runs = 3;
    r.trickles.push_back({"v", "line1\nline2\n"});
    r.uploads = {"a.dat", "b\tc"};
    r.web_graphics_url = "http://localhost:1/";
    r.last_status.fraction_done = 0.25;
    r.last_status.checkpoint_cpu_time = 1e300 * 1e300;  // not finite: still valid JSON
    r.last_status.text = "<fraction_done>2.5e-01</fraction_done>\n";
    r.status_messages = 7;
    r.events.push_back({0.04, "start run 1 pid 5"});
    r.events.push_back({12.35, "recv trickle_up: <have_new_trickle_up/>"});
    r.slot = "/s";
    r.project = "/p";
    testutil::JsonValue j = testutil::parse_json(report_json(r));
    ASSERT_TRUE(j.is_object()) << j.error();
    EXPECT_EQ(j["outcome"].str(), "finished");
    EXPECT_EQ(j["result"].str(), "failed");
    EXPECT_EQ(j["status"].num(), -5);
    // Compared with the function's own result, since the wording is tested in outcome_test.cpp.
    EXPECT_EQ(j["meaning"].str(), summarize_outcome(r).meaning);
    EXPECT_EQ(j["exit_status"].num(), 137);
    EXPECT_EQ(j["signal"].num(), 9);
    EXPECT_EQ(j["finish"]["status"].num(), -5);
    EXPECT_TRUE(j["finish"]["message"].is_null());
    EXPECT_TRUE(j["finish"]["notice"].boolean());
    ASSERT_EQ(j["temporary_exits"].size(), 2u);
    EXPECT_EQ(j["temporary_exits"][0]["reason"].str(), "back \"soon\"");
    EXPECT_TRUE(j["temporary_exits"][1]["reason"].is_null());
    EXPECT_FALSE(j["temporary_exits"][1]["notice"].boolean());
    EXPECT_EQ(j["runs"].num(), 3);
    EXPECT_EQ(j["trickles"][0]["body"].str(), "line1\nline2\n");
    EXPECT_EQ(j["uploads"][1].str(), "b\tc");
    EXPECT_EQ(j["display"]["web_graphics_url"].str(), "http://localhost:1/");
    EXPECT_EQ(j["last_status"]["fraction_done"].num(), 0.25);
    // The infinite value set above must arrive as a number, not as a bare word that breaks the
    // parse.
    EXPECT_TRUE(j["last_status"]["checkpoint_cpu_time"].is_number());
    EXPECT_EQ(j["last_status"]["text"].str(), r.last_status.text);
    EXPECT_EQ(j["status_messages"].num(), 7);
    ASSERT_EQ(j["events"].size(), 2u);
    EXPECT_EQ(j["events"][0]["t"].num(), 0.0);
    // 12.35 has no exact binary form; the nearest double lies just below it, so one decimal gives
    // 12.3 and not 12.4.
    EXPECT_EQ(j["events"][1]["t"].num(), 12.3);
    EXPECT_EQ(j["events"][1]["what"].str(), "recv trickle_up: <have_new_trickle_up/>");
    EXPECT_EQ(j["slot"].str(), "/s");

    testutil::TempDir dir;
    std::string path = dir.file("report.json");
    ASSERT_EQ(write_report(path, r), 0);
    // The file must hold the report byte for byte, with nothing added by the trip through the
    // temporary file.
    EXPECT_EQ(testutil::read_file(path), report_json(r));
    // The directory does not exist, so the temporary file cannot be created and the call returns
    // an error.
    EXPECT_NE(write_report(dir.file("missing/report.json"), r), 0);
}

// The rows follow the file's lines: status, message, then the word "notice". An empty second line
// still counts as a message, a missing one does not, and "NOTICE" in capitals is not accepted as a
// notice.
TEST(ClientTaskFiles, FinishFile) {
    const struct {
        const char* text;
        int rc, status;
        bool has_message;
        const char* message;
        bool notice;
    } cases[] = {
        {"0\n", 0, 0, false, "", false},
        {"0", 0, 0, false, "", false},
        {"-197\nVM failed\nnotice\n", 0, -197, true, "VM failed", true},
        {"1\nno notice\n\n", 0, 1, true, "no notice", false},
        {"1\nmissing third line\n", 0, 1, true, "missing third line", false},
        {"3\n\n\n", 0, 3, true, "", false},
        {"2\nmsg\nNOTICE\n", 0, 2, true, "msg", false},
        {"", -126, 99, false, "", false},
        {"x1\nm\n", -126, 99, true, "m", false},
    };
    for (const auto& c : cases) {
        FINISH_INFO f;
        // A value no row has in its text. Seeing 99 afterwards proves that a status that cannot be
        // parsed leaves the field alone, while 0 could also be the default.
        f.status = 99;
        EXPECT_EQ(parse_finish_text(c.text, f), c.rc) << c.text;
        EXPECT_EQ(f.status, c.status) << c.text;
        // Checked on failure too: "x1" is no status and gives -126, yet the message "m" after it
        // is still expected.
        EXPECT_EQ(f.has_message, c.has_message) << c.text;
        EXPECT_EQ(f.message, c.message) << c.text;
        EXPECT_EQ(f.notice, c.notice) << c.text;
    }
}

// The same three-line layout with a delay in place of the status. The long reason has a double
// space and full stops, which must be kept as they are.
TEST(ClientTaskFiles, TemporaryExitFile) {
    const struct {
        const char* text;
        int rc, delay;
        bool has_reason;
        const char* reason;
        bool notice;
    } cases[] = {
        {"86400\n", 0, 86400, false, "", false},
        {"600\nWaiting to acquire slot directory lock.  Another instance may be running.\n", 0, 600,
         true, "Waiting to acquire slot directory lock.  Another instance may be running.", false},
        {"60\nback later\nnotice\n", 0, 60, true, "back later", true},
        {"abc\n", -126, 7, false, "", false},
    };
    for (const auto& c : cases) {
        TEMPORARY_EXIT_INFO t;
        // Works like the 99 above: "abc" must return -126 and leave the 7 in place.
        t.delay = 7;
        EXPECT_EQ(parse_temporary_exit_text(c.text, t), c.rc) << c.text;
        EXPECT_EQ(t.delay, c.delay) << c.text;
        EXPECT_EQ(t.has_reason, c.has_reason) << c.text;
        EXPECT_EQ(t.reason, c.reason) << c.text;
        EXPECT_EQ(t.notice, c.notice) << c.text;
    }
}

TEST(ClientTaskFiles, TrickleAndStatusMessages) {
    // The variety line is taken out of the body, and the rest keeps its line breaks.
    TRICKLE_INFO t = parse_trickle_text("<variety>orvik_stats</variety>\n<a>1</a>\nmore\n");
    EXPECT_EQ(t.variety, "orvik_stats");
    EXPECT_EQ(t.body, "<a>1</a>\nmore\n");
    t = parse_trickle_text("<variety>empty</variety>\n");
    EXPECT_EQ(t.variety, "empty");
    EXPECT_EQ(t.body, "");
    // Without a variety line at the start, the first line is not dropped: the whole text becomes
    // the body.
    t = parse_trickle_text("no variety\nline\n");
    EXPECT_EQ(t.variety, "");
    EXPECT_EQ(t.body, "no variety\nline\n");

    STATUS_VALUES v;
    std::string first =
        "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n<other_pid>4321</other_pid>\n"
        "<bytes_sent>100.000000</bytes_sent>\n<bytes_received>200.000000</bytes_received>\n";
    parse_status_message(first, v);
    EXPECT_EQ(v.current_cpu_time, 12.5);
    EXPECT_EQ(v.checkpoint_cpu_time, 10);
    EXPECT_EQ(v.fraction_done, 0.5);
    EXPECT_EQ(v.other_pid, 4321);
    EXPECT_EQ(v.bytes_sent, 100);
    EXPECT_EQ(v.bytes_received, 200);
    std::string second =
        "<current_cpu_time>2.0e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>nan</checkpoint_cpu_time>\n";
    // Uses the same struct as the first call on purpose, because a message updates the values it
    // carries and the others must persist.
    parse_status_message(second, v);
    EXPECT_EQ(v.current_cpu_time, 20);
    EXPECT_EQ(v.checkpoint_cpu_time, 10);  // not a finite number: kept
    // The second message has no fraction, so the 0.5 from the first one stays.
    EXPECT_EQ(v.fraction_done, 0.5);
    // The raw text is replaced and not appended to, unlike the numbers, which may come from
    // different messages.
    EXPECT_EQ(v.text, second);
}

}  // namespace
