// drennik, unchanged, across runs of one job whose real guest counts: a quit
// with the saved state in use and a checkpoint followed by a killed drennik.
// The guest writes 1, 2, 3, ... into "shared/count", one a second; what the
// next run's guest writes shows whether it went on from the saved memory,
// started over, or kept running. Skipped where QEMU or the kit is not there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "qemu_e2e_util.h"
#include "testutil.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::World;

// Counts to `upto`, a second apart, then completes the job.
std::string counting_guest(int upto) {
    std::string p = "boot 0.5\n";
    for (int i = 1; i <= upto; ++i)
        p += "write count " + std::to_string(i) + "\nsleep 1\n";
    return p + "write done 0\\n0\\n\nsleep 600\n";
}

class QemuSnapshotE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = qemu_e2e::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        w_.sim_conf(qemu_e2e::engine_line());
    }

    int count() const {
        return std::atoi(testutil::read_file(w_.slot_file("shared/count")).c_str());
    }
    // Waits until `cond` holds, keeping each new count seen meanwhile.
    bool watch(const std::function<bool()>& cond, double seconds) {
        return testutil::wait_until(
            [&] {
                int c = count();
                if (c > 0 && (seen_.empty() || seen_.back() != c)) seen_.push_back(c);
                return cond();
            },
            seconds);
    }
    std::string seen_text() const {
        std::string t = "counts seen:";
        for (int v : seen_)
            t += " " + std::to_string(v);
        return t + "\n";
    }
    int stderr_count(const std::string& line) const {
        std::string text = testutil::read_file(w_.slot_file("stderr.txt"));
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }

    World w_;
    std::vector<int> seen_;
};

// The client asks drennik to quit; drennik snapshots and saves the VM, the
// client starts the task again, and the restored guest counts on from where
// it stood instead of booting and counting from 1.
TEST_F(QemuSnapshotE2E, QuitWithSavedStateResumesTheGuestsCount) {
    const int kLast = 14;
    w_.job_description(drennik_e2e::job_xml("  <enable_vm_savestate_usage/>\n"));
    w_.guest(counting_guest(kLast));
    e2e::ClientRun run(w_.job(), w_.setup(),
                       w_.client_opts({"--restarts", "1", "--timeout", "400"}), {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(watch([&] { return count() >= 3; }, 240)) << seen_text();
    ASSERT_EQ(::kill(run.pid(), SIGUSR1), 0);
    ASSERT_TRUE(run.wait_stdout("restart in", 180)) << seen_text();
    int at_quit = count();
    seen_.clear();
    bool counted_on = watch([&] { return count() >= kLast; }, 300);
    ClientResult r = run.finish();
    std::string info = drennik_e2e::describe(r, w_.replay()) + seen_text() +
                       "count at the quit: " + std::to_string(at_quit) + "\n";
    std::string logs = e2e::vm_logs(w_.job().slot_dir());
    ASSERT_TRUE(counted_on) << info << logs;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["runs"].num(), 2) << info;
    ASSERT_FALSE(seen_.empty()) << info;
    // From the snapshot taken with the guest paused at the quit: no
    // earlier than a count before the last one written.
    EXPECT_GE(*std::min_element(seen_.begin(), seen_.end()), at_quit - 1) << info;
    EXPECT_GE(at_quit, 3) << info;
    EXPECT_NE(logs.find("QEMU: the guest resumes from the overlay's snapshot"), std::string::npos)
        << logs;
}

// drennik takes a periodic checkpoint and is killed a few counts later,
// leaving its VM running. The next run powers the VM off, restores the
// checkpoint and starts it: the count goes back to the checkpoint's and on,
// neither from 1 (a fresh boot) nor from where the killed run's guest was.
TEST_F(QemuSnapshotE2E, CheckpointIsRestoredAfterDrennikWasKilled) {
    const int kLast = 60;
    w_.job_description(
        drennik_e2e::job_xml("  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"));
    // The first checkpoint waits for an offset that the image's
    // modification time seeds: an image of the epoch, put in the slot
    // where the client leaves it as it is (it copies only the job's files),
    // has the same offset in every run.
    ::mkdir(w_.job().slot_dir().c_str(), 0755);
    std::string image = w_.slot_file("vm_image.vdi");
    testutil::write_file(image, drennik_e2e::guest_image(counting_guest(kLast)));
    timespec epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), epoch, 0), 0);
    const std::string kDone = "Checkpoint completed.";
    int at_checkpoint = 0, at_kill = 0;
    {
        // Checkpoints 30 s apart: the first that comes while the guest
        // counts (on a busy host the boot can outlast the first offset),
        // the next well after the kill.
        e2e::ClientRun run(w_.job(), w_.setup(),
                           w_.client_opts({"--timeout", "400", "--set", "checkpoint_period=30"}),
                           {});
        ASSERT_TRUE(run.started());
        int checkpoints = 0;
        ASSERT_TRUE(watch(
            [&] {
                int n = stderr_count(kDone);
                if (n > checkpoints) {
                    checkpoints = n;
                    at_checkpoint = count();
                }
                return at_checkpoint > 0;
            },
            300))
            << seen_text() << testutil::read_file(w_.slot_file("stderr.txt"));
        ASSERT_TRUE(watch([&] { return count() >= at_checkpoint + 4; }, 120)) << seen_text();
        ASSERT_EQ(stderr_count(kDone), checkpoints) << "another checkpoint came before the kill";
        int pid = w_.first_task_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        at_kill = count();
        ClientResult killed = run.finish();
        EXPECT_EQ(killed.report["outcome"].str(), "signal") << killed.describe();
    }
    ASSERT_GT(at_checkpoint, 0);

    seen_.clear();
    e2e::ClientRun run(w_.job(), w_.setup(),
                       w_.client_opts({"--timeout", "400", "--set", "checkpoint_period=600"}), {});
    ASSERT_TRUE(run.started());
    bool counted_on = watch([&] { return count() >= kLast; }, 300);
    ClientResult r = run.finish();
    drennik_e2e::Strings replay = w_.replay();
    std::string info = drennik_e2e::describe(r, replay) + seen_text() +
                       "count at the checkpoint: " + std::to_string(at_checkpoint) +
                       ", at the kill: " + std::to_string(at_kill) + "\n";
    std::string logs = e2e::vm_logs(w_.job().slot_dir());
    ASSERT_TRUE(counted_on) << info << logs;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    drennik_e2e::expect_replay_in_order(replay, {" poweroff", "restorecurrent", "startvm"}, info);
    int lowest = *std::min_element(seen_.begin(), seen_.end());
    // The snapshot was taken with the guest paused, at most a count or two
    // before the one read when the checkpoint had completed.
    EXPECT_GE(lowest, at_checkpoint - 1) << info;
    EXPECT_LE(lowest, at_checkpoint + 1) << info;
    EXPECT_NE(logs.find("QEMU: the guest resumes from the overlay's snapshot 'snap-"),
              std::string::npos)
        << logs;
}

}  // namespace
