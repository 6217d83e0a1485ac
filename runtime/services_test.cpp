// The application services and the timer thread's steps, called directly
// in the test process against a fake client's block (no timer thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "filesys.h"
#include "orvik_api.h"
#include "runtime_state.h"
#include "runtime_test_util.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "util.h"

using orvik_runtime::rt;

namespace {

using testutil::read_file;
using testutil::write_file;

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cd_.reset(new testutil::ScopedChdir(client_.dir()));
        shm_.shm = client_.shm();
        rt.app_client_shm = &shm_;
        rt.standalone = false;
        rt.options = ORVIK_OPTIONS{0, 1, 1, 1, 0, 0, 0, 0};
        orvik_status = ORVIK_STATUS();
        rt.interrupt_count = 0;
        rt.heartbeat_giveup_count = 0;
        rt.in_critical_section = 0;
        rt.suspend_request = false;
        rt.ready_to_checkpoint = false;
        rt.time_until_checkpoint = 0;
        rt.app_min_checkpoint_period = 0;
        rt.fraction_done = -1;
        rt.have_new_trickle_up = false;
        rt.have_new_upload_file = false;
        rt.handle_trickle_downs = false;
        rt.have_trickle_down = false;
        rt.want_network = false;
        rt.have_network = false;
        rt.bytes_sent = 0;
        rt.bytes_received = 0;
        rt.send_web_graphics_url = false;
        rt.send_remote_desktop_addr = false;
        rt.upload_file_status.clear();
        rt.aid_fraction_done_start = 0;
        rt.aid_fraction_done_end = 1;
    }
    void TearDown() override {
        rt.app_client_shm = nullptr;
        rt.standalone = false;
    }

    std::string take(MSG_CHANNEL& ch) {
        char buf[MSG_CHANNEL_SIZE];
        return ch.get_msg(buf) ? buf : "(none)";
    }

    rtest::FakeClient client_;
    APP_CLIENT_SHM shm_;
    std::unique_ptr<testutil::ScopedChdir> cd_;
};

TEST_F(ServicesTest, ReportAppStatusTexts) {
    const std::string base =
        "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\n"
        "<fraction_done>2.500000e-01</fraction_done>\n";
    EXPECT_EQ(orvik_report_app_status(1.5, 0.5, 0.25), 0);
    EXPECT_EQ(take(shm_.shm->app_status), base);
    EXPECT_EQ(orvik_report_app_status_aux(1.5, 0.5, 0.25, 4711, 100, 0.5), 0);
    EXPECT_EQ(take(shm_.shm->app_status),
              base +
                  "<other_pid>4711</other_pid>\n<bytes_sent>100.000000</bytes_sent>\n"
                  "<bytes_received>0.500000</bytes_received>\n");
    // The fraction is the caller's, not scaled into the task's part.
    rt.aid_fraction_done_start = 0.5;
    EXPECT_EQ(orvik_report_app_status_aux(1.5, 0.5, 0.25, 0, 0, 7), 0);
    EXPECT_EQ(take(shm_.shm->app_status), base + "<bytes_received>7.000000</bytes_received>\n");

    // A full channel drops the message and keeps the waiting one.
    ASSERT_TRUE(shm_.shm->app_status.send_msg("waiting"));
    EXPECT_EQ(orvik_report_app_status(2, 1, 0.5), -103);
    EXPECT_EQ(take(shm_.shm->app_status), "waiting");

    rt.standalone = true;
    EXPECT_EQ(orvik_report_app_status(1, 1, 1), 0);
    EXPECT_EQ(take(shm_.shm->app_status), "(none)");
}

TEST_F(ServicesTest, TimerStatusMessageScalesFraction) {
    rt.aid_fraction_done_start = 0.2;
    rt.aid_fraction_done_end = 0.6;
    update_app_progress(3, 2);
    // No fraction reported yet: no fraction line.
    EXPECT_EQ(take(shm_.shm->app_status),
              "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n");
    orvik_fraction_done(0.5);
    orvik_need_network();
    orvik_network_usage(0, 64);
    update_app_progress(3, 2);
    EXPECT_EQ(take(shm_.shm->app_status),
              "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<want_network>1</want_network>\n"
              "<fraction_done>4.000000e-01</fraction_done>\n"
              "<bytes_received>64.000000</bytes_received>\n");
    rt.standalone = true;
    update_app_progress(3, 2);
    EXPECT_EQ(take(shm_.shm->app_status), "(none)");
}

TEST_F(ServicesTest, CheckpointCountdownAndCriticalSections) {
    aid.checkpoint_period = 0;
    aid.wu_cpu_time = 100;
    EXPECT_FALSE(orvik_time_to_checkpoint());
    EXPECT_EQ(rt.in_critical_section, 0);

    orvik_begin_critical_section();
    rt.ready_to_checkpoint = true;
    EXPECT_TRUE(orvik_time_to_checkpoint());
    EXPECT_EQ(rt.in_critical_section, 2);
    EXPECT_EQ(orvik_checkpoint_completed(), 0);
    // Back where it was before the checkpoint, the countdown restarted.
    EXPECT_EQ(rt.in_critical_section, 1);
    EXPECT_FALSE(rt.ready_to_checkpoint);
    EXPECT_EQ(rt.time_until_checkpoint, 300);
    EXPECT_GE(rt.last_checkpoint_cpu_time, 100);
    EXPECT_EQ(rt.last_checkpoint_cpu_time.load(), rt.last_wu_cpu_time.load());
    double cpu = 0;
    orvik_wu_cpu_time(cpu);
    EXPECT_EQ(cpu, rt.last_wu_cpu_time);

    orvik_end_critical_section();
    orvik_end_critical_section();
    EXPECT_EQ(rt.in_critical_section, 0);

    // A task's minimum raises the countdown and the next period.
    rt.time_until_checkpoint = 5;
    orvik_set_min_checkpoint_period(600);
    EXPECT_EQ(rt.time_until_checkpoint, 600);
    orvik_set_min_checkpoint_period(10);
    EXPECT_EQ(rt.time_until_checkpoint, 600);
    rt.app_min_checkpoint_period = 0;
}

// A suspend that a critical section held back is carried out at its end:
// the call waits, a second at a time on the runtime's clock, until the
// client resumes the task.
TEST_F(ServicesTest, SuspendAtTheEndOfACriticalSectionWaitsOnTheRuntimesClock) {
    FakeClock clock;
    orvik_testing::set_clock(&clock);
    clock.on_sleep([&](double) {
        if (clock.sleeps().size() == 3) orvik_status.suspended = 0;  // the client resumes
    });
    rt.options.act_on_control = 1;
    orvik_begin_critical_section();
    handle_control_msg("<suspend/>");
    EXPECT_EQ(orvik_status.suspended, 0);
    EXPECT_TRUE(rt.suspend_request);

    EXPECT_EQ(orvik_end_critical_section(), 0);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_FALSE(rt.suspend_request);
    EXPECT_EQ(orvik_status.suspended, 0);
    orvik_testing::set_clock(nullptr);
}

TEST_F(ServicesTest, ControlMessagesAreRecorded) {
    struct Case {
        const char* msg;
        int act_on_control;
        int critical_section;
        int suspended_before;
        // after:
        int suspended;
        bool suspend_request;
        int quit_request;
        int abort_request;
        int reread_app_info;
    } cases[] = {
        {"<suspend/>", 0, 0, 0, 1, false, 0, 0, 0},
        {"<resume/>", 0, 0, 1, 0, false, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 1, 0, false, 0, 0, 0},
        {"<quit/>", 0, 0, 0, 0, false, 1, 0, 0},
        {"<abort/>", 0, 0, 0, 0, false, 0, 1, 0},
        {"<reread_app_info/>", 0, 0, 0, 0, false, 0, 0, 1},
        {"x<suspend/>y<quit/>", 0, 0, 0, 1, false, 1, 0, 0},
        // In a critical section a suspend waits for its end, and quit and
        // abort are only recorded.
        {"<suspend/>", 1, 1, 0, 0, true, 0, 0, 0},
        {"<suspend/><resume/>", 1, 1, 0, 0, false, 0, 0, 0},
        {"<quit/>", 1, 1, 0, 0, false, 1, 0, 0},
        {"<abort/>", 1, 1, 0, 0, false, 0, 1, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.msg) + (k.act_on_control ? " acting" : ""));
        SetUp();
        rt.options.act_on_control = k.act_on_control;
        rt.in_critical_section = k.critical_section;
        orvik_status.suspended = k.suspended_before;
        handle_control_msg(k.msg);
        EXPECT_EQ(orvik_status.suspended, k.suspended);
        EXPECT_EQ(rt.suspend_request, k.suspend_request);
        EXPECT_EQ(orvik_status.quit_request, k.quit_request);
        EXPECT_EQ(orvik_status.abort_request, k.abort_request);
        EXPECT_EQ(orvik_status.reread_app_info, k.reread_app_info);
    }

    // A pending quit is taken up again with any later message.
    SetUp();
    rt.options.act_on_control = 1;
    rt.in_critical_section = 1;
    handle_control_msg("<quit/>");
    orvik_status.quit_request = 1;
    handle_control_msg("<reread_app_info/>");
    EXPECT_EQ(orvik_status.quit_request, 1);
    EXPECT_EQ(orvik_status.reread_app_info, 1);

    orvik_need_network();
    EXPECT_EQ(orvik_network_poll(), 0);
    handle_control_msg("<network_available/>");
    EXPECT_EQ(orvik_network_poll(), 1);
}

TEST_F(ServicesTest, HeartbeatMessages) {
    struct Case {
        const char* msg;
        int giveup;  // expected heartbeat_giveup_count with interrupt_count 50
        double wss;
        double max_wss;
        int network_suspended;
    } cases[] = {
        {"<heartbeat/>", 350, 0, 0, 0},
        // Memory sizes alone neither postpone the give-up nor keep the flag.
        {"<wss>1.5e9</wss>", 7, 1.5e9, 0, 0},
        {"<heartbeat/><max_wss>2e9</max_wss><suspend_network/>", 350, 0, 2e9, 1},
        {"<suspend_network>1</suspend_network>", 7, 0, 0, 1},
        {"<suspend_network>0</suspend_network>", 7, 0, 0, 0},
        {"<wss>abc</wss><max_wss>inf</max_wss>", 7, 0, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.msg);
        SetUp();
        rt.interrupt_count = 50;
        rt.heartbeat_giveup_count = 7;
        orvik_status.network_suspended = 1;
        ASSERT_TRUE(shm_.shm->heartbeat.send_msg(k.msg));
        handle_heartbeat_msg();
        EXPECT_FALSE(shm_.shm->heartbeat.has_msg());
        EXPECT_EQ(rt.heartbeat_giveup_count, k.giveup);
        EXPECT_EQ(orvik_status.wss, k.wss);
        EXPECT_EQ(orvik_status.max_wss, k.max_wss);
        EXPECT_EQ(orvik_status.network_suspended, k.network_suspended);
    }
    // No message: nothing changes.
    handle_heartbeat_msg();
    EXPECT_EQ(orvik_status.network_suspended, 0);
}

TEST_F(ServicesTest, TrickleUp) {
    EXPECT_EQ(orvik_send_trickle_up("hello", ""), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>hello</variety>\n");
    EXPECT_TRUE(rt.have_new_trickle_up);

    // Until the client takes the file, a new message is refused whole.
    rt.have_new_trickle_up = false;
    EXPECT_EQ(orvik_send_trickle_up("second", "<x/>"), -204);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>hello</variety>\n");
    EXPECT_FALSE(rt.have_new_trickle_up);

    ASSERT_EQ(orvik_delete_file("trickle_up.xml"), 0);
    EXPECT_EQ(orvik_send_trickle_up("second", "<x>1</x>\n<y/>"), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>second</variety>\n<x>1</x>\n<y/>");
}

// Pending until the client takes it; one taken back is neither announced
// nor there any more, and the next may be sent.
TEST_F(ServicesTest, TrickleUpPendingAndWithdrawn) {
    EXPECT_FALSE(orvik_trickle_up_pending());
    EXPECT_EQ(orvik_withdraw_trickle_up(), -161);
    ASSERT_EQ(orvik_send_trickle_up("one", "1"), 0);
    EXPECT_TRUE(orvik_trickle_up_pending());
    EXPECT_EQ(orvik_withdraw_trickle_up(), 0);
    EXPECT_FALSE(orvik_trickle_up_pending());
    EXPECT_FALSE(rt.have_new_trickle_up);
    EXPECT_FALSE(orvik_file_exists("trickle_up.xml"));
    EXPECT_EQ(orvik_withdraw_trickle_up(), -161);
    ASSERT_EQ(orvik_send_trickle_up("two", "2"), 0);
    ASSERT_EQ(orvik_delete_file("trickle_up.xml"), 0);  // the client takes it
    EXPECT_FALSE(orvik_trickle_up_pending());
}

TEST_F(ServicesTest, UploadRequestsAndResults) {
    std::string name = "out.tgz";
    EXPECT_EQ(orvik_upload_file(name), 0);
    EXPECT_TRUE(orvik_file_exists("orvik_ufr_out.tgz"));
    EXPECT_EQ(read_file("orvik_ufr_out.tgz"), "");
    EXPECT_TRUE(rt.have_new_upload_file);
    EXPECT_TRUE(rt.handle_trickle_downs);
    // A name that does not fit the request's name is refused, not cut.
    std::string long_name(246, 'n');
    EXPECT_EQ(orvik_upload_file(long_name), -118);
    EXPECT_EQ(orvik_upload_file(long_name.erase(245)), 0);

    write_file("orvik_ufs_out.tgz", "<status>0</status>\n");
    write_file("orvik_ufs_bad.dat", "<status>-161</status>\n");
    write_file("orvik_ufs_hex.dat", "<status>0x10</status>\nsecond line\n");
    write_file("orvik_ufs_junk.dat", "<status>none</status>\n");
    write_file("orvik_ufs_late.dat", "\n<status>3</status>\n");
    write_file("other_ufs_x", "<status>9</status>\n");
    std::string log = testutil::capture_stderr([] { handle_upload_file_status(); });
    EXPECT_NE(log.find(" handle_upload_file_status: can't parse <status>none</status>\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" handle_upload_file_status: can't parse \n"), std::string::npos) << log;

    std::string out = "out.tgz", bad = "bad.dat", hex = "hex.dat", junk = "junk.dat",
                never = "never.dat";
    EXPECT_EQ(orvik_upload_status(out), 0);
    EXPECT_EQ(orvik_upload_status(hex), 16);
    EXPECT_EQ(orvik_upload_status(junk), -161);
    EXPECT_EQ(orvik_upload_status(never), -161);
    // The client's -161 is an entry of its own.
    EXPECT_EQ(orvik_upload_status(bad), -161);
    bool found = false;
    for (const auto& u : rt.upload_file_status)
        found = found || (u.name == "bad.dat" && u.status == -161);
    EXPECT_TRUE(found);
    EXPECT_EQ(rt.upload_file_status.size(), 3u);
    // A repeated notice appends again; the first match wins.
    write_file("orvik_ufs_out.tgz", "<status>-127</status>\n");
    testutil::capture_stderr([] { handle_upload_file_status(); });
    EXPECT_EQ(rt.upload_file_status.size(), 6u);
    EXPECT_EQ(orvik_upload_status(out), 0);
}

TEST_F(ServicesTest, TrickleDownNames) {
    char buf[64];
    EXPECT_FALSE(orvik_receive_trickle_down(buf, sizeof(buf)));
    EXPECT_TRUE(rt.handle_trickle_downs);
    write_file("trickle_down_1", "a");
    write_file("x_trickle_down_2", "b");
    write_file("unrelated", "c");
    rt.have_trickle_down = true;
    std::vector<std::string> got;
    while (orvik_receive_trickle_down(buf, sizeof(buf)))
        got.push_back(buf);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"trickle_down_1", "x_trickle_down_2"}));
    EXPECT_FALSE(rt.have_trickle_down);
    EXPECT_FALSE(orvik_receive_trickle_down(buf, sizeof(buf)));
}

TEST_F(ServicesTest, AddressesAreStoredOnlyWithAClient) {
    rt.standalone = true;
    orvik_web_graphics_url("http://a/");
    orvik_remote_desktop_addr("b:1");
    EXPECT_FALSE(rt.send_web_graphics_url);
    EXPECT_FALSE(rt.send_remote_desktop_addr);
    rt.standalone = false;
    std::string url(300, 'u');
    orvik_web_graphics_url(url.c_str());
    orvik_remote_desktop_addr("localhost:5900");
    EXPECT_TRUE(rt.send_web_graphics_url);
    EXPECT_TRUE(rt.send_remote_desktop_addr);
    EXPECT_EQ(std::string(rt.web_graphics_url), url.substr(0, 255));
    EXPECT_STREQ(rt.remote_desktop_addr, "localhost:5900");
}

TEST_F(ServicesTest, GraphicsStatusRoundTrip) {
    orvik_status.suspended = 1;
    orvik_status.abort_request = 1;
    orvik_status.network_suspended = 1;
    double before = dtime();
    ASSERT_EQ(orvik_write_graphics_status(12.5, 30.25, 0.75), 0);
    std::string text = read_file("graphics_status.xml");
    size_t a = text.find("    <updated_time>"), b = text.find("</updated_time>\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(text.substr(0, a) + text.substr(b + 16),
              "<graphics_status>\n"
              "    <cpu_time>12.500000</cpu_time>\n"
              "    <elapsed_time>30.250000</elapsed_time>\n"
              "    <fraction_done>0.750000</fraction_done>\n"
              "    <orvik_status>\n"
              "        <no_heartbeat>0</no_heartbeat>\n"
              "        <suspended>1</suspended>\n"
              "        <quit_request>0</quit_request>\n"
              "        <abort_request>1</abort_request>\n"
              "        <network_suspended>1</network_suspended>\n"
              "    </orvik_status>\n"
              "</graphics_status>\n");

    double updated = 0, cpu = 0, elapsed = 0, fraction = 0;
    ORVIK_STATUS s;
    s.quit_request = 1;  // overwritten by the file
    ASSERT_EQ(orvik_parse_graphics_status(updated, cpu, elapsed, fraction, s), 0);
    EXPECT_GE(updated, before - 1);
    EXPECT_EQ(cpu, 12.5);
    EXPECT_EQ(elapsed, 30.25);
    EXPECT_EQ(fraction, 0.75);
    EXPECT_EQ(s.suspended, 1);
    EXPECT_EQ(s.quit_request, 0);
    EXPECT_EQ(s.abort_request, 1);
    EXPECT_EQ(s.network_suspended, 1);
    EXPECT_EQ(s.no_heartbeat, 0);

    write_file("graphics_status.xml", "<graphics_status>\n<cpu_time>1</cpu_time>\n");
    EXPECT_EQ(orvik_parse_graphics_status(updated, cpu, elapsed, fraction, s), -112);
    ASSERT_EQ(orvik_delete_file("graphics_status.xml"), 0);
    EXPECT_EQ(orvik_parse_graphics_status(updated, cpu, elapsed, fraction, s), -108);
}

TEST_F(ServicesTest, GraphicsSharedMemory) {
    aid.slot = 6;
    EXPECT_EQ(orvik_graphics_get_shmem("viewer"), nullptr);
    char* made = static_cast<char*>(orvik_graphics_make_shmem("viewer", 100));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(orvik_file_exists("orvik_viewer_6"));
    strcpy(made, "frame 1");
    char* got = static_cast<char*>(orvik_graphics_get_shmem("viewer"));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "frame 1");
    aid.slot = 0;
}

}  // namespace
