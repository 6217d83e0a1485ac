// The many-task table, the SVG timeline and the program's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"
#include "testutil.h"

namespace {

using namespace triage;
using namespace testutil;

// Reads and then diagnoses, the order main uses, but from text in memory, so a test can give a
// name and a log that no fixture file holds.
TASK task_from(const std::string& name, const std::string& log) {
    TASK task = read_task_log(name, log);
    diagnose_task(task);
    return task;
}

TASK fixture(const std::string& name) {
    return task_from(name, read_file(std::string(TRIAGE_TESTDATA) + "/" + name));
}

// The logs added last must come first and the most frequent cause, three completed runs, must come
// last, so neither input order nor an order by count alone would pass.
TEST(TriageSummary, CausesAreCountedWorstFirstThenByCount) {
    std::vector<TASK> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(fixture("finish_completed.txt"));
    for (int i = 0; i < 2; ++i) tasks.push_back(fixture("temporary_client_quit.txt"));
    tasks.push_back(fixture("cut.txt"));
    tasks.push_back(fixture("crash.txt"));
    for (int i = 0; i < 2; ++i) tasks.push_back(fixture("finish_extensions_disabled.txt"));
    const std::vector<CAUSE_COUNT> counts = count_causes(tasks);
    // Reduced to pairs of key and count, so that one comparison covers the order, the counts and
    // the absence of further causes.
    std::vector<std::pair<std::string, size_t>> got;
    for (const CAUSE_COUNT& c : counts) got.emplace_back(c.cause->key, c.tasks.size());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"vm_extensions_disabled", 2},
                                                                {"drennik_crashed", 1},
                                                                {"no_end", 1},
                                                                {"client_quit", 2},
                                                                {"completed", 3}}));
}

// A small check of XML well-formedness: every tag closed in order, every
// attribute quoted, no bare '<' or '&' in text.
bool well_formed(const std::string& doc, std::string& why) {
    // Names of the elements still open, innermost last; a closing tag must match the last one.
    std::vector<std::string> open;
    size_t i = 0;
    // The declaration has no closing tag and ends in "?", not "/", so the loop would take it for
    // an element left open.
    if (doc.compare(0, 5, "<?xml") == 0) i = doc.find("?>") + 2;
    while (i < doc.size()) {
        if (doc[i] == '&') {
            size_t semi = doc.find(';', i);
            // Without a semicolon the entity is the bare "&", which fails the comparison below, so
            // semi is a real position wherever semi + 1 is used. Numeric references are refused as
            // well.
            const std::string ent = doc.substr(i, semi == std::string::npos ? 1 : semi - i + 1);
            if (ent != "&amp;" && ent != "&lt;" && ent != "&gt;" && ent != "&quot;" &&
                ent != "&apos;") {
                why = "bad entity at " + std::to_string(i);
                return false;
            }
            i = semi + 1;
            continue;
        }
        // Stricter than XML, which allows most bare ">" in text; here it shows text that missed
        // the escaping.
        if (doc[i] == '>') {
            why = "bare > at " + std::to_string(i);
            return false;
        }
        if (doc[i] != '<') {
            ++i;
            continue;
        }
        size_t end = i + 1;
        // Holds the quote character that opened the attribute value, or 0 outside one. A ">"
        // within quotes does not end the tag, and the other kind of quote does not end the value.
        char quote = 0;
        for (; end < doc.size(); ++end) {
            if (quote) {
                if (doc[end] == quote) quote = 0;
                else if (doc[end] == '<') {
                    why = "< in an attribute at " + std::to_string(end);
                    return false;
                }
            } else if (doc[end] == '"' || doc[end] == '\'') {
                quote = doc[end];
            } else if (doc[end] == '<') {
                why = "< inside a tag at " + std::to_string(end);
                return false;
            } else if (doc[end] == '>') {
                break;
            }
        }
        if (end >= doc.size()) {
            why = "unclosed tag";
            return false;
        }
        std::string tag = doc.substr(i + 1, end - i - 1);
        i = end + 1;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) {
                why = "</" + tag.substr(1) + "> closes " + (open.empty() ? "nothing" : open.back());
                return false;
            }
            // A tag ending in "/" reaches neither this branch nor the next, as it opens and closes
            // at once.
            open.pop_back();
        } else if (tag.back() != '/') {
            // Only the name is kept: "g id='a'" is pushed as "g", which "</g>" then matches. A tag
            // without a blank is kept whole.
            open.push_back(tag.substr(0, tag.find_first_of(" \n")));
        }
    }
    if (!open.empty()) why = "<" + open.back() + "> not closed";
    return open.empty();
}

TEST(TriageSvg, TimelineIsWellFormedAndEscapesTheHostsText) {
    std::vector<TASK> tasks;
    tasks.push_back(fixture("two_runs.txt"));
    // The name and the exit message carry markup, control bytes and bytes that are not valid
    // UTF-8, since both end up in the drawing.
    tasks.push_back(task_from(
        "host <&\"'> \x01\xff.txt",
        "2026-12-22 10:00:00 (10): drennik (7.7.26169): starting\n"
        "2026-12-22 10:00:05 (10): VM state change detected. (old = 'poweroff', new = 'running')\n"
        "2026-12-22 10:00:09 (10): Checkpoint completed.\n"
        "10:00:10 (10): called orvik_temporary_exit(60, notice): </text><script>&x \x02\x80\n"));
    const std::string svg = tasks_svg(tasks);
    std::string why;
    EXPECT_TRUE(well_formed(svg, why)) << why << "\n" << svg;
    // Both checks are needed: the first alone would also pass if the message were dropped instead
    // of escaped.
    EXPECT_EQ(svg.find("<script>"), std::string::npos);
    EXPECT_NE(svg.find("&lt;/text&gt;&lt;script&gt;&amp;x"), std::string::npos);
    // The raw bytes 0x01, 0xff, 0x02 and 0x80 given above must not come through; only line feeds
    // and printable ASCII may.
    for (unsigned char c : svg) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
    EXPECT_NE(svg.find("version=\"1.1\""), std::string::npos);
    // States, checkpoints, exits and a legend.
    EXPECT_NE(svg.find("<title>checkpoint</title>"), std::string::npos);
    EXPECT_NE(svg.find(">running</text>"), std::string::npos);
    EXPECT_NE(svg.find(">suspended</text>"), std::string::npos);
    EXPECT_NE(svg.find("final status 0"), std::string::npos);
}

TEST(TriageJson, HostileTextStaysInsideItsStrings) {
    std::vector<TASK> tasks;
    // The log has no start line, yet its exit must still be read as a run's end with a cause and a
    // reason.
    tasks.push_back(task_from("a\"b\\c", "10:00:10 (10): called orvik_temporary_exit(60): \"x\"\x01\n"));
    const std::string json = tasks_json(tasks);
    EXPECT_NE(json.find("\"name\":\"a\\\"b\\\\c\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"reason\":\"\\\"x\\\"\\u0001\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"cause\":\"other_temporary_exit\""), std::string::npos) << json;
}

// Appends to out, so callers clear it before they check a new output. The shell splits args, and
// standard error is dropped, which leaves only the report. Returns -1 when the program could not
// be started or did not exit by itself.
int run_program(const std::string& args, std::string& out) {
    const std::string cmd = std::string(TRIAGE_PROGRAM) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A program ended by a signal has no exit status; -1 keeps a crash from passing for one of the
    // expected values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TriageProgram, ExitStatusesTellAnalysedNothingReadableAndUsage) {
    TempDir dir;
    std::string out;
    EXPECT_EQ(run_program(std::string(TRIAGE_TESTDATA) + "/crash.txt", out), 0);
    EXPECT_NE(out.find("drennik_crashed"), std::string::npos) << out;
    out.clear();
    // A whole folder with both output forms at once: the JSON goes to standard output and the SVG
    // to its own file, so neither may spoil the other.
    EXPECT_EQ(run_program("--json --svg " + dir.file("t.svg") + " " + TRIAGE_TESTDATA, out), 0);
    EXPECT_EQ(out.compare(0, 10, "{\"tasks\":["), 0);
    std::string why;
    EXPECT_TRUE(well_formed(read_file(dir.file("t.svg")), why)) << why;
    out.clear();
    EXPECT_EQ(run_program(dir.file("missing"), out), 1);
    // A file that exists but holds no run counts as nothing readable, just like the missing path
    // above.
    write_file(dir.file("empty.txt"), "");
    EXPECT_EQ(run_program(dir.file("empty.txt"), out), 1);
    EXPECT_EQ(run_program("", out), 2);
    EXPECT_EQ(run_program("--svg", out), 2);
    EXPECT_EQ(run_program("--bogus x", out), 2);
    out.clear();
    EXPECT_EQ(run_program("--version", out), 0);
    EXPECT_EQ(out.compare(0, 15, "drennik-triage "), 0) << out;
}

}  // namespace
