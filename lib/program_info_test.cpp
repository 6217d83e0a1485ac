/*
 * Checks the argument scan against a table of command lines, and the version line by printing it
 * into memory.
 */
#include "program_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(ProgramInfo, WholeWordsOnlyAndHelpWins) {
    struct Case {
        std::vector<const char*> args;
        PROGRAM_INFO_REQUEST want;
    };
    const Case cases[] = {
        {{"p"}, PROGRAM_INFO_NONE},
        {{"p", "--trickle", "5"}, PROGRAM_INFO_NONE},
        {{"p", "--helpful", "--versions", "-help"}, PROGRAM_INFO_NONE},
        {{"p", "--help"}, PROGRAM_INFO_HELP},
        {{"p", "-h"}, PROGRAM_INFO_HELP},
        {{"p", "--version"}, PROGRAM_INFO_VERSION},
        {{"p", "--version", "--help"}, PROGRAM_INFO_HELP},
        {{"p", "--nthreads", "2", "--version"}, PROGRAM_INFO_VERSION},
    };
    for (const Case& c : cases) {
        // The vectors hold no closing null, so the size passed as argc is what bounds the scan.
        EXPECT_EQ(program_info_request(static_cast<int>(c.args.size()), c.args.data()), c.want)
            << c.args.size() << " args, last " << c.args.back();
    }
}

TEST(ProgramInfo, VersionLineIsTheProjectVersion) {
    char buf[128] = {};
    // The stream gets 127 of the 128 zeroed bytes, so the last stays a terminator.
    FILE* f = fmemopen(buf, sizeof buf - 1, "w");
    ASSERT_NE(f, nullptr);
    print_program_version(f, "drennik");
    // Closing flushes the stream; before that, buf may still lack the text.
    fclose(f);
    EXPECT_EQ(std::string(buf), std::string("drennik ") + kProjectVersion + "\n");
    EXPECT_NE(strchr(kProjectVersion, '.'), nullptr);
}
