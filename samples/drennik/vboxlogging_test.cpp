/*
 * Captures what the logger writes to standard error and matches all of it against a pattern,
 * because the time in the prefix differs from run to run. The process id does not, so kPrefix
 * spells it out.
 */
#include "vboxlogging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "testutil.h"

namespace {

const std::string kPrefix =
    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \()" + std::to_string(getpid()) + R"(\): )";

TEST(VboxLogTest, WritesPrefixMessageAndLineBreak) {
    int n = -1;
    std::string out = testutil::capture_stderr([&] { n = vboxlog_msg("hello"); });
    EXPECT_EQ(n, 5);  // the message alone, without prefix and line break
    EXPECT_TRUE(std::regex_match(out, std::regex(kPrefix + "hello\n"))) << out;
}

TEST(VboxLogTest, FormatsArguments) {
    int n = -1;
    std::string out =
        testutil::capture_stderr([&] { n = vboxlog_msg("Detected: %s (%d)", "x", 42); });
    // "Detected: x (42)" is 16 characters long, counted after the arguments are filled in.
    EXPECT_EQ(n, 16);
    EXPECT_TRUE(std::regex_match(out, std::regex(kPrefix + R"(Detected: x \(42\)\n)"))) << out;
}

TEST(VboxLogTest, NullFormatWritesNothing) {
    int n = -1;
    std::string out = testutil::capture_stderr([&] { n = vboxlog_msg(nullptr); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, "");
}

TEST(VboxLogTest, LeadingLineBreakLeavesPrefixAlone) {
    std::string out =
        testutil::capture_stderr([&] { vboxlog_msg("\n%s", "   NOTE: two\n    lines\n"); });
    // The message brings its own final line break and the logger adds another, so the output ends
    // in two.
    EXPECT_TRUE(std::regex_match(out, std::regex(kPrefix + "\n   NOTE: two\n    lines\n\n")))
        << out;
}

}  // namespace
