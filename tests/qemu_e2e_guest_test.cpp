// What a job's guest does, done by a real Linux guest under QEMU and seen
// through the substitute client and drennik: a suspension that holds the
// guest's clock, the guest's own temporary exit, a trickle and an
// intermediate upload, the start-up data on the floppy, and a crash.
// Skipped where QEMU or the guest kit is not there.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "qemu_e2e_util.h"
#include "testutil.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::has_message;
using drennik_e2e::index_containing;
using drennik_e2e::Strings;
using drennik_e2e::World;

// A real guest boots in seconds, but several may share the machine: the
// client and the test give it minutes.
constexpr double kRealGuestTimeout = 400;

class QemuGuestE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = qemu_e2e::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        w_.sim_conf(qemu_e2e::engine_line());
    }

    e2e::ClientSetup setup() const {
        e2e::ClientSetup s = w_.setup();
        s.timeout = kRealGuestTimeout;
        return s;
    }
    ClientResult run(const Strings& opts = {}) {
        e2e::ClientRun client(w_.job(), setup(), w_.client_opts(opts), {});
        EXPECT_TRUE(client.started());
        return client.finish();
    }
    std::string logs() { return e2e::vm_logs(w_.job().slot_dir()); }
    std::string info(const ClientResult& r) {
        return drennik_e2e::describe(r, w_.replay()) + "\n" + logs();
    }
    // The guest's own line in the VM's log: proof that QEMU ran it.
    void expect_real_guest() {
        std::string l = logs();
        EXPECT_NE(l.find("QEMU: the guest runs under " + qemu_e2e::accel()), std::string::npos)
            << l;
    }

    World w_;
};

// The log of the VM process now running the task's VM (drennik copies VM
// logs into the slot too, which vm_logs() also collects).
std::string current_vm_log(const std::string& slot) {
    for (const std::string& dir : e2e::machine_dirs(slot)) {
        std::string log = testutil::read_file(dir + "/Logs/VBox.log");
        if (!log.empty()) return log;
    }
    return "";
}

TEST_F(QemuGuestE2E, SuspendedTaskHoldsTheGuestsClock) {
    // A tick a second, far longer than the run.
    std::string program = "boot 0.5\n";
    for (int i = 0; i < 300; ++i)
        program += "append ticks t\nsleep 1\n";
    w_.guest(program);
    w_.job_description(drennik_e2e::job_xml());
    const std::string ticks = w_.slot_file("shared/ticks");
    auto ticked = [&] { return testutil::read_file(ticks).size(); };

    e2e::ClientRun client(w_.job(), setup(),
                          w_.client_opts({"--at", "60:suspend", "--at", "80:resume",
                                          "--at", "110:quit"}),
                          {});
    ASSERT_TRUE(client.started());
    const std::string paused = "Machine state changed to 'Paused'";
    const std::string running = "Machine state changed to 'Running'";
    auto log = [&] { return current_vm_log(w_.job().slot_dir()); };
    auto resumed = [&] {
        std::string l = log();
        size_t p = l.find(paused);
        return p != std::string::npos && l.find(running, p) != std::string::npos;
    };
    ASSERT_TRUE(testutil::wait_until([&] { return log().find(paused) != std::string::npos; }, 300))
        << logs();
    // A write already on its way as the machine stopped may still land.
    ::sleep(1);
    size_t at_pause = ticked();
    ::sleep(10);
    size_t later = ticked();
    bool still_paused = !resumed();
    ASSERT_TRUE(testutil::wait_until(resumed, 300)) << logs();
    // The guest's clock goes on after the resume.
    EXPECT_TRUE(testutil::wait_until([&] { return ticked() > later; }, 120)) << logs();
    ClientResult r = client.finish();
    std::string why = info(r);

    EXPECT_TRUE(still_paused) << "the resume came before the window ended\n" << why;
    EXPECT_GE(at_pause, 1u) << "the guest had not ticked before the suspension\n" << why;
    EXPECT_LE(later, at_pause + 1) << "ticks while suspended\n" << why;
    EXPECT_EQ(r.report["outcome"].str(), "temporary_exit") << why;
    drennik_e2e::expect_replay_in_order(w_.replay(), {"startvm", " pause", " resume", "poweroff"},
                                        why);
    expect_real_guest();
}

TEST_F(QemuGuestE2E, GuestAsksForATemporaryExit) {
    w_.job_description(
        drennik_e2e::job_xml("  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"));
    w_.guest("boot 0.5\nsleep 1\nwrite later 600\\n1\\ncome back\\n\nsleep 600\n");
    ClientResult r = run();
    std::string why = info(r);

    ASSERT_TRUE(r.report.valid()) << why;
    EXPECT_EQ(r.report["outcome"].str(), "temporary_exit") << why;
    const testutil::JsonValue& t = r.report["temporary_exits"];
    ASSERT_GE(t.size(), 1u) << why;
    EXPECT_EQ(t[t.size() - 1]["delay"].num(), 600) << why;
    EXPECT_EQ(t[t.size() - 1]["reason"].str(), "come back") << why;
    EXPECT_TRUE(t[t.size() - 1]["notice"].boolean()) << why;
    EXPECT_TRUE(has_message(r, "VM Temporary Exit File Detected.")) << why;
    EXPECT_NE(::access(w_.slot_file("shared/later").c_str(), F_OK), 0) << why;
    drennik_e2e::expect_replay_in_order(w_.replay(), {"startvm", " take orvik_", "poweroff"}, why);
    expect_real_guest();
}

TEST_F(QemuGuestE2E, GuestSendsATrickleAndAnIntermediateUpload) {
    w_.job_description(drennik_e2e::job_xml(
        "  <trickle_trigger_file>tr</trickle_trigger_file>\n"
        "  <intermediate_upload_file>result.dat</intermediate_upload_file>\n"));
    w_.guest("boot 0.5\nwrite tr <x>1</x>\nwrite result.dat 42\\n\nsleep 24\n"
             "write done 0\\n0\\n\nsleep 600\n");
    ClientResult r = run();
    std::string why = info(r);

    ASSERT_TRUE(r.report.valid()) << why;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << why;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << why;
    const testutil::JsonValue& t = r.report["trickles"];
    ASSERT_EQ(t.size(), 1u) << why;
    EXPECT_EQ(t[0]["variety"].str(), "tr") << why;
    EXPECT_EQ(t[0]["body"].str(), "<x>1</x>") << why;
    const testutil::JsonValue& u = r.report["uploads"];
    ASSERT_EQ(u.size(), 1u) << why;
    EXPECT_EQ(u[0].str(), "result.dat") << why;
    EXPECT_TRUE(has_message(r, "Reporting a trickle. (tr)")) << why;
    EXPECT_TRUE(has_message(r, "Intermediate file uploaded. (result.dat)")) << why;
    EXPECT_NE(::access(w_.slot_file("shared/tr").c_str(), F_OK), 0) << why;
    EXPECT_EQ(testutil::read_file(w_.slot_file("shared/result.dat")), "42\n") << why;
    expect_real_guest();
}

TEST_F(QemuGuestE2E, GuestTakesTheStartUpDataFromTheFloppy) {
    w_.job_description(drennik_e2e::job_xml("  <enable_floppyio/>\n"));
    w_.guest("boot 0.5\nsleep 2\nfloppy fl.txt\nsleep 5\nwrite done 0\\n0\\n\nsleep 600\n");
    e2e::ClientRun client(w_.job(), setup(), w_.client_opts({}), {});
    ASSERT_TRUE(client.started());
    // The guest took the message on the image drennik wrote (which goes
    // with the VM at the end): the host's control byte is cleared there
    // before the text reaches the share.
    bool took = testutil::wait_until(
        [&] { return ::access(w_.slot_file("shared/fl.txt").c_str(), F_OK) == 0; }, 300);
    std::string img = testutil::read_file(w_.slot_file("vm_floppy_0.img"));
    ClientResult r = client.finish();
    std::string why = info(r);

    ASSERT_TRUE(took) << why;
    ASSERT_GT(img.size(), 28670u) << why;
    EXPECT_EQ(img[28670], '\0') << why;
    ASSERT_TRUE(r.report.valid()) << why;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << why;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << why;
    std::string fl = testutil::read_file(w_.slot_file("shared/fl.txt"));
    EXPECT_NE(fl.find("<app_init_data>"), std::string::npos) << fl << "\n" << why;
    EXPECT_NE(fl.find("<result_name>"), std::string::npos) << fl << "\n" << why;
    EXPECT_EQ(logs().find("GuestProgram: line"), std::string::npos) << why;
    expect_real_guest();
}

TEST_F(QemuGuestE2E, GuestCrashEndsTheTaskAsACrashedMachine) {
    w_.job_description(drennik_e2e::job_xml());
    w_.guest("boot 0.5\nsleep 1\ncrash\n");
    ClientResult r = run();
    std::string why = info(r);

    ASSERT_TRUE(r.report.valid()) << why;
    EXPECT_EQ(r.report["outcome"].str(), "finished") << why;
    EXPECT_NE(r.report["finish"]["status"].num(), 0) << why;
    EXPECT_TRUE(has_message(r, "VM Premature Shutdown Detected.")) << why;
    drennik_e2e::expect_replay_in_order(w_.replay(), {"startvm", "unregistervm"}, why);
    EXPECT_NE(logs().find("QEMU: the guest's kernel panicked"), std::string::npos) << why;
    expect_real_guest();
}

}  // namespace
