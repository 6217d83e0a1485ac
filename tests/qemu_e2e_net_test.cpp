// A real guest's network under drennik, unchanged: the job's web
// application and a further port forward reach services of the guest
// through QEMU's user network, and the remote desktop is QEMU's VNC server.
// Skipped where QEMU or the guest kit is not there.
#include <signal.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "qemu_e2e_util.h"
#include "tcp_probe.h"
#include "testutil.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::World;

// The number after `marker` in the task's log once it is there; 0 when it
// does not come within `seconds`.
int number_logged_after(World& w, const std::string& marker, double seconds) {
    std::string log;
    bool logged = testutil::wait_until(
        [&] {
            log = testutil::read_file(w.slot_file("stderr.txt"));
            return log.find(marker) != std::string::npos;
        },
        seconds);
    return logged ? std::atoi(log.c_str() + log.find(marker) + marker.size()) : 0;
}

TEST(QemuE2ENet, GuestServicesAndRemoteDesktopReachTheHost) {
    std::string why = qemu_e2e::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    int extra = testutil::free_tcp_port();
    ASSERT_GT(extra, 0);
    World w;
    w.sim_conf(qemu_e2e::engine_line());
    w.job_description(
        drennik_e2e::job_xml("  <enable_network/>\n"
                             "  <pf_guest_port>80</pf_guest_port>\n"
                             "  <enable_remotedesktop/>\n"
                             "  <port_forward>\n"
                             "    <host_port>" +
                             std::to_string(extra) +
                             "</host_port>\n"
                             "    <guest_port>8080</guest_port>\n"
                             "  </port_forward>\n"));
    w.guest(
        "boot 0.5\n"
        "serve 80 the web application\\n\n"
        "serve 8080 the other service\\n\n"
        "sleep 600\n");
    ClientResult r;
    std::string web_answer, extra_answer, vnc_answer;
    {
        e2e::ClientSetup setup = w.setup();
        setup.timeout = 400;
        e2e::ClientRun run(w.job(), setup, w.client_opts({}), {});
        ASSERT_TRUE(run.started());
        int web =
            number_logged_after(w, "Detected: Web Application Enabled (http://localhost:", 300);
        int desktop = number_logged_after(w, "Detected: Remote Desktop Enabled (localhost:", 300);
        EXPECT_GT(web, 0);
        EXPECT_GT(desktop, 0);
        // The guest boots for a while before it serves.
        testutil::wait_until(
            [&] {
                web_answer = testutil::tcp_read(web, 5);
                return web_answer == "the web application\n";
            },
            300);
        testutil::wait_until(
            [&] {
                extra_answer = testutil::tcp_read(extra, 5);
                return extra_answer == "the other service\n";
            },
            120);
        vnc_answer = testutil::tcp_read(desktop, 10);
        // The client asks the task to quit.
        ::kill(run.pid(), SIGUSR1);
        r = run.finish();
    }
    std::string info = drennik_e2e::describe(r, w.replay());
    EXPECT_EQ(web_answer, "the web application\n") << info;
    EXPECT_EQ(extra_answer, "the other service\n") << info;
    EXPECT_EQ(vnc_answer.substr(0, 4), "RFB ") << info;
    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), "temporary_exit") << info;
    std::string logs = e2e::vm_logs(w.job().slot_dir());
    EXPECT_NE(logs.find("QEMU: the guest runs under " + qemu_e2e::accel()), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("NAT: set redirect TCP host 127.0.0.1:" + std::to_string(extra) +
                        " => guest port 8080"),
              std::string::npos)
        << logs;
}

}  // namespace
