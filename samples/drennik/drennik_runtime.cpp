// The driver's runtime when it runs as the program: each call forwarded to
// the client runtime's own function.
#include "drennik_runtime.h"

#include "orvik_api.h"
#include "vboxlogging.h"

namespace {

class ClientRuntime final : public DRIVER_RUNTIME {
  public:
    DRIVER_CLIENT_STATUS client_status() override {
        DRIVER_CLIENT_STATUS s;
        s.no_heartbeat = orvik_status.no_heartbeat != 0;
        s.suspended = orvik_status.suspended != 0;
        s.network_suspended = orvik_status.network_suspended != 0;
        s.quit_request = orvik_status.quit_request != 0;
        s.abort_request = orvik_status.abort_request != 0;
        s.reread_app_info = orvik_status.reread_app_info != 0;
        return s;
    }
    void set_reread_app_info(bool reread) override {
        orvik_status.reread_app_info = reread ? 1 : 0;
    }

    unsigned long request_sequence() override { return orvik_request_sequence(); }
    // The runtime's wait is by the host's clock. A driver on a clock of its
    // own (a test's) sleeps on that one instead, so that the clock sees the
    // whole wait; a request that came meanwhile is answered at its end.
    unsigned long wait_for_request(Clock& clock, double seconds, unsigned long seen) override {
        if (&clock != &Clock::system()) {
            clock.sleep(seconds);
            return orvik_request_sequence();
        }
        return orvik_wait_for_request(seconds, seen);
    }

    void finish(int status) override { orvik_finish(status); }
    void finish_message(int status, const char* message, bool is_notice) override {
        orvik_finish_message(status, message, is_notice);
    }
    // orvik_temporary_exit returns only when it cannot write its file; the
    // client would then find neither end file, so end the process with a
    // failure status rather than run on without supervision.
    void temporary_exit(int delay, const char* reason, bool is_notice) override {
        int r = orvik_temporary_exit(delay, reason, is_notice);
        vboxlog_msg("ERROR: can't request a temporary exit (%d)", r);
        orvik_exit(1);
    }

    bool time_to_checkpoint() override { return orvik_time_to_checkpoint(); }
    int checkpoint_completed() override { return orvik_checkpoint_completed(); }

    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override {
        return orvik_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
    }
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override {
        return orvik_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                           bytes_sent, bytes_received);
    }
    int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) override {
        return orvik_write_graphics_status(cpu_time, elapsed_time, fraction_done);
    }

    int parse_init_data_file() override { return orvik_parse_init_data_file(); }
    int get_init_data(APP_INIT_DATA& aid) override { return orvik_get_init_data_p(&aid); }
    bool is_standalone() override { return orvik_is_standalone() != 0; }

    int send_trickle_up(const char* variety, const char* text) override {
        return orvik_send_trickle_up(variety, text);
    }
    bool trickle_up_pending() override { return orvik_trickle_up_pending(); }
    int withdraw_trickle_up() override { return orvik_withdraw_trickle_up(); }
    int upload_file(const std::string& name) override {
        std::string n = name;
        return orvik_upload_file(n);
    }
    int upload_status(const std::string& name) override {
        std::string n = name;
        return orvik_upload_status(n);
    }

    void web_graphics_url(const char* url) override { orvik_web_graphics_url(url); }
    void remote_desktop_addr(const char* addr) override { orvik_remote_desktop_addr(addr); }
};

}  // namespace

DRIVER_RUNTIME& client_runtime() {
    // Never destroyed: the runtime ends the process without running
    // destructors, and the timer thread may outlive main's return.
    static ClientRuntime* const runtime = new ClientRuntime();
    return *runtime;
}
