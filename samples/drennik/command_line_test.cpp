#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DRENNIK_OPTIONS parse(std::vector<std::string> args) {
    args.insert(args.begin(), "drennik");
    std::vector<const char*> argv;
    for (auto& a : args)
        argv.push_back(a.c_str());
    // A terminating null, as the real argv has: nothing may read it.
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLineTest, ReadsOptions) {
    struct Case {
        std::vector<std::string> args;
        double trickle, nthreads, memory;
        int vmimage;
        bool register_only;
    } cases[] = {
        {{}, 0, 0, 0, 0, false},
        {{"--trickle", "30", "--nthreads", "2"}, 30, 2, 0, 0, false},
        {{"--nthreads", "2.5", "--memory_size_mb", "1024.2"}, 0, 2.5, 1024.2, 0, false},
        {{"--vmimage", "3", "--register_only"}, 0, 0, 0, 3, true},
        // Unknown arguments are passed over without a message.
        {{"--verbose", "x", "--vmimage", "7"}, 0, 0, 0, 7, false},
        // A value argument is compared with the later options of the same
        // step: here "--nthreads" is the value of --trickle (atof gives 0)
        // and is then read as an option itself, taking "4".
        {{"--trickle", "--nthreads", "4"}, 0, 4, 0, 0, false},
        // ...but not with the earlier ones: "--trickle" as the value of
        // --nthreads is not read as --trickle again.
        {{"--nthreads", "--trickle", "9"}, 0, 0, 0, 0, false},
        {{"--memory_size_mb", "--register_only"}, 0, 0, 0, 0, true},
        // An option that needs a value but stands last is ignored.
        {{"--trickle"}, 0, 0, 0, 0, false},
        {{"--register_only", "--vmimage"}, 0, 0, 0, 0, true},
        // Values are read as atof and atoi read them.
        {{"--trickle", "12abc", "--vmimage", "2.9"}, 12, 0, 0, 2, false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        DRENNIK_OPTIONS o = parse(c.args);
        EXPECT_DOUBLE_EQ(o.trickle_period, c.trickle);
        EXPECT_DOUBLE_EQ(o.nthreads, c.nthreads);
        EXPECT_DOUBLE_EQ(o.memory_size_mb, c.memory);
        EXPECT_EQ(o.vmimage, c.vmimage);
        EXPECT_EQ(o.register_only, c.register_only);
    }
}

// The help names every option the command line reads, so that a new one
// cannot be added without being explained.
TEST(CommandLineTest, HelpExplainsEveryOptionAndWhereTheLogGoes) {
    const std::string help = drennik_usage_text();
    for (const char* word : {"--trickle", "--nthreads", "--memory_size_mb", "--vmimage",
                             "--register_only", "--help", "--version", "slot directory",
                             "stderr.txt", "standalone", "man drennik"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(help.back(), '\n');
}

}  // namespace
