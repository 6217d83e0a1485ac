// The slot path and the VM's files: slot paths of any length name the VM's
// folder, its media and the shared folder inside the slot, never at the
// root of the host or beside the slot; a VM whose creation failed half-way
// is made afresh by the next run, with its disk and shared folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"

namespace {

namespace fs = std::filesystem;

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::index_containing;
using drennik_e2e::job_xml;
using drennik_e2e::read_argv_log;
using drennik_e2e::Strings;
using drennik_e2e::World;

const char kSentinel[] = "sentinel: not the job's\n";

// A directory below `root` whose absolute path is exactly `length`
// characters, made of names short enough for any file system.
std::string deep_directory(const std::string& root, size_t length) {
    std::string path = root;
    while (path.size() < length) {
        size_t left = length - path.size();  // "/" and a name
        size_t name = left - 1 > 200 ? 200 : left - 1;
        // Never leave a remainder that cannot hold "/" and one character.
        if (left - 1 - name == 1) --name;
        path += "/" + std::string(name, 'd');
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return "";
    }
    return path;
}

// The directories from `root` down to the slot's parent.
Strings ancestors(const std::string& root, const std::string& slot) {
    Strings dirs;
    for (size_t at = root.size(); at != std::string::npos && at < slot.size();
         at = slot.find('/', at + 1))
        dirs.push_back(slot.substr(0, at));
    return dirs;
}

bool inside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() + 1 && path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The arguments of a command that name a file or folder: the values of the
// path options and the file operands of the media and registration
// commands.
Strings path_arguments(const Strings& cmd) {
    Strings paths;
    for (size_t i = 1; i + 1 < cmd.size(); ++i)
        if (cmd[i] == "--basefolder" || cmd[i] == "--medium" || cmd[i] == "--hostpath")
            paths.push_back(cmd[i + 1]);
    // The stand-in's argv record starts with the program and "-q".
    size_t sub = 1;
    while (sub < cmd.size() && cmd[sub].compare(0, 1, "-") == 0)
        ++sub;
    if (sub + 1 < cmd.size() && (cmd[sub] == "registervm" || cmd[sub] == "showhdinfo"))
        paths.push_back(cmd[sub + 1]);
    if (sub + 2 < cmd.size() && cmd[sub] == "closemedium") paths.push_back(cmd[sub + 2]);
    return paths;
}

std::string shown(const Strings& cmd) {
    std::string s;
    for (const std::string& a : cmd)
        s += "[" + a + "] ";
    return s;
}

class SlotPathLengthTest : public ::testing::TestWithParam<size_t> {};

TEST_P(SlotPathLengthTest, EveryPathStaysInsideTheSlot) {
    const size_t length = GetParam();
    World w;
    // No guest additions: the one medium that lies outside the slot.
    w.sim_conf("guest-additions none\n");
    const std::string root = w.job().dir() + "/deep";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const std::string slot = deep_directory(root, length);
    ASSERT_EQ(slot.size(), length);
    // Files named like the job's beside the slot and above it: a path cut
    // short would name one of them.
    const Strings above = ancestors(root, slot);
    for (const std::string& dir : above)
        testutil::write_file(dir + "/vm_image.vdi", kSentinel);

    w.job_description(job_xml());
    w.guest("boot 1\nsleep 2\nwrite done 0\\n0\\n\nsleep 600\n");
    const std::string argv_log = w.job().dir() + "/argv.log";
    e2e::ClientSetup setup = w.setup();
    setup.env.push_back("SIM_ARGV_LOG=" + argv_log);
    ClientResult r;
    {
        e2e::ClientRun run(w.job(), setup, w.client_opts({"--slot", slot}), {});
        ASSERT_TRUE(run.started());
        r = run.finish();
    }
    const std::vector<Strings> commands = read_argv_log(argv_log);
    std::string info = r.describe() + "\n--- slot stderr.txt:\n" +
                       testutil::read_file(slot + "/stderr.txt") + "\n--- commands:\n";
    for (const Strings& c : commands)
        info += shown(c) + "\n";

    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;

    bool created = false;
    for (const Strings& cmd : commands) {
        for (const std::string& p : path_arguments(cmd))
            EXPECT_TRUE(p == slot || inside(p, slot))
                << "a path outside the slot: [" << p << "] in " << shown(cmd) << "\n"
                << info;
        for (size_t i = 0; i + 1 < cmd.size(); ++i)
            if (cmd[i] == "--basefolder") created = cmd[i + 1] == slot;
    }
    EXPECT_TRUE(created) << "no VM was created in the slot\n" << info;
    for (const std::string& dir : above)
        EXPECT_EQ(testutil::read_file(dir + "/vm_image.vdi"), kSentinel) << dir << "\n" << info;
    e2e::expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(Reliability, SlotPathLengthTest, ::testing::Values(255, 256, 4000),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             return "Length" + std::to_string(i.param);
                         });

// The first run creates the VM and fails to configure it: a 64-bit guest on
// a host without hardware acceleration, a temporary exit. The next run, on
// a host that has it, must create the VM afresh, with its disk and its
// shared folder, not start the half-made one.
TEST(SlotFilesE2E, RestartAfterAFailedCreationCreatesTheVmAfresh) {
    World w;
    w.sim_conf("guest-additions none\n");
    w.job_description(
        "<vbox_job>\n"
        "  <os_name>Linux26_64</os_name>\n"
        "  <memory_size_mb>64</memory_size_mb>\n"
        "  <enable_shared_directory/>\n"
        "  <completion_trigger_file>done</completion_trigger_file>\n"
        "</vbox_job>\n");
    w.guest("boot 1\nsleep 2\nwrite done 0\\n0\\n\nsleep 600\n");

    ClientResult first = w.run({"--set", "host_info.p_features=fpu sse2"});
    ASSERT_TRUE(first.report.valid()) << first.describe();
    ASSERT_EQ(first.report["outcome"].str(), "temporary_exit") << first.describe();
    ASSERT_EQ(first.report["temporary_exits"].size(), 1u) << first.describe();
    EXPECT_EQ(first.report["temporary_exits"][0]["reason"].str(),
              "Please upgrade ORVIK to the latest version.")
        << first.describe();
    const Strings after_first = w.replay();
    EXPECT_TRUE(fs::exists(w.slot_file("vm_image.vdi"))) << describe(first, after_first);

    ClientResult r = w.run({"--set", "host_info.p_features=fpu vmx sse2"});
    const Strings replay = w.replay();
    std::string info = describe(r, replay);
    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;

    const Strings second(replay.begin() + static_cast<long>(after_first.size()), replay.end());
    int create = index_containing(second, "createvm");
    EXPECT_GE(create, 0) << "the second run did not create the VM\n" << info;
    EXPECT_LT(index_containing(second, " registervm "), 0) << info;
    int disk = index_containing(second, "--medium \"" + w.slot_file("vm_image.vdi") + "\"");
    int shared = index_containing(second, "--hostpath \"" + w.slot_file("shared") + "\"");
    int start = index_containing(second, "startvm");
    EXPECT_GT(disk, create) << info;
    EXPECT_GT(shared, create) << info;
    EXPECT_GT(start, disk) << info;
    EXPECT_GT(start, shared) << info;
    e2e::expect_clean(r);
}

}  // namespace
