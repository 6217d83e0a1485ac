// drennik, unchanged, quitting a job that has the floppy channel while its
// real guest counts: the saved state leaves the floppy image out, and the
// next run's guest counts on from where it stood. Skipped where QEMU or the
// kit is not there.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "qemu_e2e_util.h"
#include "testutil.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::World;

TEST(QemuFloppySaveE2E, QuitOfAJobWithTheFloppyChannelResumesTheGuestsCount) {
    std::string why = qemu_e2e::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    World w;
    w.sim_conf(qemu_e2e::engine_line());
    const int kLast = 14;
    w.job_description(
        drennik_e2e::job_xml("  <enable_vm_savestate_usage/>\n  <enable_floppyio/>\n"));
    std::string guest = "boot 0.5\nfloppy fl.txt\n";
    for (int i = 1; i <= kLast; ++i)
        guest += "write count " + std::to_string(i) + "\nsleep 1\n";
    w.guest(guest + "write done 0\\n0\\n\nsleep 600\n");
    auto count = [&] {
        return std::atoi(testutil::read_file(w.slot_file("shared/count")).c_str());
    };
    std::vector<int> seen;
    auto watch = [&](int n, double seconds) {
        return testutil::wait_until(
            [&] {
                int c = count();
                if (c > 0 && (seen.empty() || seen.back() != c)) seen.push_back(c);
                return c >= n;
            },
            seconds);
    };

    e2e::ClientRun run(w.job(), w.setup(), w.client_opts({"--restarts", "1", "--timeout", "400"}),
                       {});
    ASSERT_TRUE(run.started());
    // A guest that never counts says why only in the logs: keep them.
    ASSERT_TRUE(watch(3, 240)) << "stderr.txt:\n"
                               << testutil::read_file(w.slot_file("stderr.txt"))
                               << e2e::vm_logs(w.job().slot_dir());
    ASSERT_EQ(::kill(run.pid(), SIGUSR1), 0);
    ASSERT_TRUE(run.wait_stdout("restart in", 180));
    int at_quit = count();
    seen.clear();
    bool counted_on = watch(kLast, 300);
    ClientResult r = run.finish();
    std::string counts;
    for (int v : seen)
        counts += " " + std::to_string(v);
    std::string info = drennik_e2e::describe(r, w.replay()) + "counts seen:" + counts +
                       "\ncount at the quit: " + std::to_string(at_quit) + "\n";
    std::string logs = e2e::vm_logs(w.job().slot_dir());
    ASSERT_TRUE(counted_on) << info << logs;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["runs"].num(), 2) << info;
    ASSERT_FALSE(seen.empty()) << info;
    EXPECT_GE(*std::min_element(seen.begin(), seen.end()), at_quit - 1) << info;
    EXPECT_NE(testutil::read_file(w.slot_file("shared/fl.txt")).find("<app_init_data>"),
              std::string::npos)
        << info << logs;
    EXPECT_NE(logs.find("QEMU: the guest resumes from the overlay's snapshot"), std::string::npos)
        << logs;
}

}  // namespace
