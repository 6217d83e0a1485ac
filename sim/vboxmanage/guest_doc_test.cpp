// The guest language as sim/README.md teaches it: every example block there
// (a fenced block after a "<!-- sim-guest example -->" line) parses with the
// stand-in's own parser, the examples show every statement, and a whole
// example program runs to its end without an error line.
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest.h"
#include "testutil.h"

namespace sim {
namespace {

const char kMarker[] = "<!-- sim-guest example -->";

struct DocBlock {
    int line = 0;  // of the marker in the README
    std::string text;
};

// The example blocks of the README; a marker not followed by a fenced
// block is a fault of the document, reported through `errors`.
std::vector<DocBlock> example_blocks(const std::string& doc, std::vector<std::string>& errors) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < doc.size()) {
        size_t nl = doc.find('\n', pos);
        if (nl == std::string::npos) nl = doc.size();
        lines.push_back(doc.substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::vector<DocBlock> blocks;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] != kMarker) continue;
        DocBlock b;
        b.line = static_cast<int>(i) + 1;
        if (i + 1 >= lines.size() || lines[i + 1] != "```") {
            errors.push_back("line " + std::to_string(b.line) + ": no ``` block after the marker");
            continue;
        }
        size_t j = i + 2;
        while (j < lines.size() && lines[j] != "```")
            b.text += lines[j++] + "\n";
        if (j >= lines.size()) {
            errors.push_back("line " + std::to_string(b.line) + ": the block is not closed");
            continue;
        }
        blocks.push_back(b);
        i = j;
    }
    return blocks;
}

bool whole_program(const DocBlock& b) {
    return b.text.compare(0, 11, "#!sim-guest") == 0;
}

std::vector<GuestStatement> parse_block(const DocBlock& b) {
    return parse_guest_program(whole_program(b) ? b.text : "#!sim-guest\n" + b.text);
}

// The README's line of a statement's line in its block (a block of single
// statements was parsed behind an added "#!sim-guest" line).
int readme_line(const DocBlock& b, int source_line) {
    return b.line + source_line + (whole_program(b) ? 1 : 0);
}

std::vector<DocBlock> readme_blocks() {
    std::string doc = testutil::read_file(testutil::source_path("sim/README.md"));
    EXPECT_FALSE(doc.empty()) << "sim/README.md cannot be read";
    std::vector<std::string> errors;
    std::vector<DocBlock> blocks = example_blocks(doc, errors);
    for (const std::string& e : errors)
        ADD_FAILURE() << "sim/README.md " << e;
    return blocks;
}

TEST(GuestLanguageDoc, ExamplesParseAndShowEveryStatement) {
    std::vector<DocBlock> blocks = readme_blocks();
    ASSERT_FALSE(blocks.empty()) << "no example block in sim/README.md";
    std::set<GuestOp> shown;
    int programs = 0;
    for (const DocBlock& b : blocks) {
        if (whole_program(b)) {
            programs++;
            EXPECT_TRUE(is_guest_image(b.text)) << "README line " << b.line;
        }
        std::vector<GuestStatement> statements = parse_block(b);
        EXPECT_FALSE(statements.empty()) << "README line " << b.line << ": an empty example";
        for (const GuestStatement& s : statements) {
            EXPECT_NE(s.op, GuestOp::Invalid)
                << "sim/README.md line " << readme_line(b, s.source_line) << ": " << s.error;
            shown.insert(s.op);
        }
    }
    EXPECT_GE(programs, 1) << "no whole program among the examples";
    const std::pair<GuestOp, const char*> every[] = {
        {GuestOp::Boot, "boot"},     {GuestOp::Sleep, "sleep"},       {GuestOp::Compute, "compute"},
        {GuestOp::Log, "log"},       {GuestOp::Write, "write"},       {GuestOp::Append, "append"},
        {GuestOp::Remove, "remove"}, {GuestOp::Progress, "progress"}, {GuestOp::Floppy, "floppy"},
        {GuestOp::Send, "send"},     {GuestOp::Receive, "receive"},   {GuestOp::Serve, "serve"},
        {GuestOp::Crash, "crash"},   {GuestOp::Poweroff, "poweroff"},
    };
    // A statement added to the language and not to this list is caught too.
    EXPECT_EQ(std::size(every), static_cast<size_t>(GuestOp::Invalid));
    for (const auto& [op, name] : every)
        EXPECT_EQ(shown.count(op), 1u) << "no example in sim/README.md shows '" << name << "'";
}

// A machine with the share, a floppy message, a cable and no limits.
struct DocHost : GuestHost {
    std::string folder;
    std::vector<std::string> errors;
    void guest_log(const std::string&) override {}
    void guest_error(int line, const std::string& m) override {
        errors.push_back(std::to_string(line) + ": " + m);
    }
    std::string shared_folder(const std::string& name) override {
        return name == "shared" ? folder : "";
    }
    bool read_floppy(std::string& text, std::string&) override {
        text = "a message from the host";
        return true;
    }
    bool serve(int, const std::string&, std::string&) override { return true; }
    bool link_up() override { return true; }
    double net_limit() override { return 0; }
    int cpu_cap() override { return 100; }
};

TEST(GuestLanguageDoc, WholeExampleProgramsRunWithoutAnErrorLine) {
    for (const DocBlock& b : readme_blocks()) {
        if (!whole_program(b)) continue;
        testutil::TempDir share;
        DocHost host;
        host.folder = share.path();
        Guest guest(parse_block(b), GuestPosition());
        // Guest time is only counted here: a day of it passes at once.
        for (int i = 0; i < 1000 && static_cast<size_t>(guest.position().line) < guest.size();
             i++) {
            if (guest.run(86400, host) != GuestStop::None) break;
        }
        EXPECT_EQ(static_cast<size_t>(guest.position().line), guest.size())
            << "README line " << b.line << ": the program did not run to its end";
        for (const std::string& e : host.errors) {
            int n = std::stoi(e);
            ADD_FAILURE() << "sim/README.md line " << readme_line(b, n) << ": "
                          << e.substr(e.find(": ") + 2);
        }
    }
}

}  // namespace
}  // namespace sim
