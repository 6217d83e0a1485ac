// scripts/run-sample as a user runs it: what it answers to --help and
// --version without touching anything, and the outcome it prints for jobs
// that succeed and fail, as the client's report gives it.
#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_util.h"
#include "program_info.h"
#include "testutil.h"

namespace {

using testutil::TempDir;
using testutil::write_file;

// The checked-in script in the source tree is run directly, while each test's BUILD_DIR points it
// at this build's programs.
const std::string kScript = std::string(DRENNIK_SOURCE_DIR) + "/scripts/run-sample";

// A directory that cannot be opened counts as not empty, so a scratch directory that has vanished
// fails the check instead of passing it.
bool empty_dir(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    int entries = 0;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // readdir lists these two even for a directory with nothing in it.
        if (n != "." && n != "..") entries++;
    }
    closedir(d);
    return entries == 0;
}

TEST(RunSample, HelpAndVersionTouchNothing) {
    TempDir tmp;
    std::string scratch = tmp.file("tmp");
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    // Were the script to go on, it would make its data directory in TMPDIR
    // and run the sample from this build.
    const std::vector<std::string> env = {"BUILD_DIR=" + std::string(DRENNIK_BINARY_DIR),
                                          "SKIP_BUILD=1", "TMPDIR=" + scratch, "DATA_DIR="};
    const std::string version = std::string("run-sample ") + kProjectVersion + "\n";
    // Help wins over version whatever the order: "--version --help" expects the help text. Both
    // options must also work after a job directory, where the script could otherwise start the
    // job.
    struct CASE {
        std::vector<std::string> args;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"examples/jobs/short", "--help"}, true},
        {{"--version", "--help"}, true},
        {{"--version"}, false},
        {{"examples/jobs/short", "--version"}, false},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> argv = {kScript};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(e2e::run_program(argv, env, 30, &out), 0) << c.args[0] << "\n" << out;
        if (c.help) {
            // Searching backwards from position 0 can match only at the start, so a warning
            // printed before the help text fails the test.
            EXPECT_EQ(out.rfind("Runs the short sample job", 0), 0u) << out;
            EXPECT_NE(out.find("scripts/run-sample --help | --version"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, version);
        }
        // The cases share one scratch directory, so something left behind by one also fails those
        // after it; the first case reported is the one to look at.
        EXPECT_TRUE(empty_dir(scratch)) << c.args[0];
    }
    std::string out;
    // Status 2 keeps a usage error apart from the 1 that a failed job gives.
    EXPECT_EQ(e2e::run_program({kScript, "--verbose"}, env, 30, &out), 2) << out;
    EXPECT_NE(out.find("unknown option '--verbose'"), std::string::npos) << out;
    EXPECT_TRUE(empty_dir(scratch));
}

struct OUTCOME_CASE {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters that
    // GoogleTest accepts there.
    const char* name;
    const char* job_extra;  // elements added to the job file
    // Goes straight into the image file. A doubled backslash before n in the literal leaves the
    // two characters \n inside one write command, while a plain \n ends the program line.
    const char* guest;      // the guest's program after its boot
    // Not the status named in the outcome line: the temporary exit reports status 0 there, yet the
    // script exits with 1 because the job did not finish.
    int exit_status;
    const char* outcome;  // the script's outcome line
};

class RunSampleOutcome : public ::testing::TestWithParam<OUTCOME_CASE> {};

TEST_P(RunSampleOutcome, SaysSucceededOrFailedWithTheStatusAndItsMeaning) {
    const OUTCOME_CASE& c = GetParam();
    TempDir tmp;
    std::string job = tmp.file("job");
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    write_file(job + "/vbox_job.xml",
               std::string("<vbox_job>\n<os_name>Linux26</os_name>\n"
                           "<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
                           "<completion_trigger_file>completion</completion_trigger_file>\n") +
                   c.job_extra + "</vbox_job>\n");
    write_file(job + "/vm_image.vdi", std::string("#!sim-guest\nboot 1\n") + c.guest);
    std::string out;
    // With no restarts allowed, a temporary exit becomes the final outcome instead of leading to
    // another run.
    int status =
        e2e::run_program({kScript, job, "--", "--quiet", "--restarts", "0", "--timeout", "120"},
                         {"BUILD_DIR=" + std::string(DRENNIK_BINARY_DIR), "SKIP_BUILD=1",
                          "DATA_DIR=" + tmp.file("data")},
                         240, &out);
    EXPECT_EQ(status, c.exit_status) << out;
    // The newlines on both sides make the whole line match, so a meaning cut short at a comma or
    // quote, or followed by extra text, fails.
    EXPECT_NE(out.find(std::string("\noutcome:        ") + c.outcome + "\n"), std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, RunSampleOutcome,
    ::testing::Values(
        OUTCOME_CASE{"Succeeded", "", "write completion 0\\n0\\ndone\\n\n", 0,
                     "succeeded (status 0: the job succeeded)"},
        OUTCOME_CASE{"GuestFailed", "", "write completion 1\\n0\\nbroken\\n\n", 1,
                     "failed (status 1: the guest reported failure in its completion file)"},
        // The meaning holds commas, quotes and brackets of the guest's own
        // text: the script shows it whole.
        OUTCOME_CASE{"TemporaryExitWithoutRestart",
                     "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
                     "write later 3600\\n1\\nwaiting for \"input\", (then) more\\n\nsleep 600\n", 1,
                     "failed (status 0: the task asked to be run again in 3600 s (waiting for "
                     "\"input\", (then) more), and no restart was left (--restarts))"}),
    [](const ::testing::TestParamInfo<OUTCOME_CASE>& i) { return std::string(i.param.name); });

}  // namespace
