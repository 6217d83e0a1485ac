// Every program and script of the project answers --help and --version the
// same way: on standard output, with status 0, and without touching the
// directory it was started in (no log, no lock, no trace file). The
// stand-in of VBoxManage answers as the real tool does instead.
#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "program_info.h"
#include "testutil.h"

namespace {

struct Program {
    std::string name;  // what its version line starts with
    std::string path;
};

std::vector<Program> programs() {
    const std::string bench = DRENNIK_BENCH_DIR;
    std::vector<Program> all = {
        {"drennik", DRENNIK_PROGRAM},
        {"orvik-client", DRENNIK_CLIENT},
        {"orvik-test-task", DRENNIK_TEST_TASK},
        {"scripts/test", testutil::source_path("scripts/test")},
        {"scripts/sim-demo", testutil::source_path("scripts/sim-demo")},
        {"bench/run", testutil::source_path("bench/run")},
        {"fuzz/run", testutil::source_path("fuzz/run")},
        {"sim/qemu/build-kit", testutil::source_path("sim/qemu/build-kit")},
    };
    for (const char* b : {"floor_state_poll", "log_poll_bench", "memory_bench", "overhead_bench",
                          "proctable_bench", "qemu_bench", "scale_bench",
                          "suspend_latency_bench"}) {
        all.push_back({b, bench + "/" + b});
    }
    return all;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return {"(cannot be read)"};
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

struct Answer {
    int status = -1;
    std::string out, err;
    std::vector<std::string> left;  // what it left in its working directory
};

// Runs `path arg` in an empty directory, with a VirtualBox user home of its
// own elsewhere (the stand-in keeps its log there).
Answer ask(const std::string& path, const std::string& arg) {
    testutil::TempDir cwd, home;
    Answer a;
    a.status = e2e::run_program_in(cwd.path(), {path, arg}, {"VBOX_USER_HOME=" + home.path()}, 60,
                                   a.out, a.err);
    a.left = entries(cwd.path());
    return a;
}

TEST(ProgramInfo, EveryProgramAnswersHelpAndVersionWithoutTouchingItsDirectory) {
    const std::vector<std::string> none;
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.path);
        for (const char* help : {"--help", "-h"}) {
            Answer a = ask(p.path, help);
            EXPECT_EQ(a.status, 0) << help << "\n" << a.err;
            EXPECT_NE(a.out.find("usage: "), std::string::npos) << help << "\n" << a.out;
            EXPECT_EQ(a.err, "") << help;
            EXPECT_EQ(a.left, none) << help;
        }
        Answer v = ask(p.path, "--version");
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, p.name + " " + kProjectVersion + "\n");
        EXPECT_EQ(v.err, "");
        EXPECT_EQ(v.left, none);
    }
}

// The stand-in is VirtualBox's tool: its version is VirtualBox's, as the
// program reads it, not the project's.
TEST(ProgramInfo, VBoxManageStandInAnswersAsTheRealTool) {
    const std::string tool = std::string(DRENNIK_SIM_BIN_DIR) + "/VBoxManage";
    const std::vector<std::string> none;
    Answer v = ask(tool, "--version");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(std::regex_match(v.out, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+r[0-9]+\n"))) << v.out;
    EXPECT_EQ(v.left, none);
    Answer h = ask(tool, "--help");
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find("Usage:"), std::string::npos) << h.out;
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.left, none);
}

}  // namespace
