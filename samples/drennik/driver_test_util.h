// Doubles for tests of the driver: a controller that records the operations
// asked of it and answers from a script, and a runtime that records what
// the driver told it. The driver's time is a FakeClock (fake_clock.h).
#ifndef DRENNIK_HARNESS_DRIVER_TEST_UTIL_H
#define DRENNIK_HARNESS_DRIVER_TEST_UTIL_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drennik.h"
#include "error_numbers.h"
#include "fake_clock.h"

namespace drivertest {

// Every operation appends its name (and arguments, as in "set_cpu_usage 75")
// to `calls`. Results come from `results` by operation name, 0 when absent.
// poll() runs `on_poll` (when set) before it answers, so a test can change
// the state the driver will see. A run() that succeeds gives the VM the
// process id `pid_once_running`, as the real controller learns it only
// once the VM has started.
class FakeVM : public VBOX_VM {
  public:
    FakeVM();

    std::vector<std::string> calls;
    std::map<std::string, int> results;
    std::map<std::string, bool> logged;  // "host_out_of_memory" etc.
    std::function<void(FakeVM&)> on_poll;
    double vm_cpu_time = 0;
    unsigned long vm_exit_code = 0;
    double net_sent = 0, net_received = 0;
    std::string system_ready_message = "ready";
    int pid_once_running = 4711;
    // pause() and resume() that succeed leave `suspended` as they made it,
    // as the back end's do; otherwise only a poll changes it.
    bool power_sets_state = false;

    // How many times `name` (the first word of a call) was called.
    int count(const std::string& name) const;
    bool called(const std::string& name) const { return count(name) > 0; }

    int initialize() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    int poll(bool log_state) override;
    int start() override;
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    int run(bool do_restore_snapshot) override;
    void cleanup() override;
    void dump_hypervisor_logs(bool include_error_logs) override;
    void dump_hypervisor_status_reports() override;
    int is_registered() override;
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    bool is_logged_failure_vm_extensions_disabled() override;
    bool is_logged_failure_vm_extensions_in_use() override;
    bool is_logged_failure_vm_extensions_not_supported() override;
    bool is_logged_failure_vm_powerup() override;
    bool is_logged_failure_host_out_of_memory() override;
    bool is_logged_failure_guest_job_out_of_memory() override;
    int get_guest_additions(std::string& dir) override;
    int get_default_network_interface(std::string& iface) override;
    int get_vm_network_bytes_sent(double& sent) override;
    int get_vm_network_bytes_received(double& received) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    double get_vm_cpu_time() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    int set_network_usage(int kilobytes) override;
    int read_floppy(std::string& data) override;
    int write_floppy(std::string& data) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

  private:
    int record(const std::string& call, const std::string& name);
};

// A runtime that records what the driver told it and answers from its
// fields. Its client status is what client_status() answers; the driver's
// set_reread_app_info() writes it. A subclass may override any call (and
// call the recording one).
//
// The client's requests are scripted: each changes `client` and counts as
// one request (request_sequence()). request() makes one at once, from a
// hook inside a pass (the controller double's, the clock's); request_at()
// makes one when the driver's clock reaches `at` while the driver waits for
// requests, or at the start of the first wait after that moment (it came
// while the pass ran). A wait sleeps on the driver's clock up to the next
// request that falls within it, else for its whole time.
class FakeRuntime : public DRIVER_RUNTIME {
  public:
    using CHANGE = std::function<void(DRIVER_CLIENT_STATUS&)>;

    DRIVER_CLIENT_STATUS client;
    unsigned long sequence = 0;  // request_sequence()
    int waits = 0;               // calls of wait_for_request()
    void request(const CHANGE& change);
    void request_at(double at, const CHANGE& change);
    bool standalone = false;                   // is_standalone()
    bool checkpoint_allowed = false;           // time_to_checkpoint()
    int report_result = 0;                     // of both status reports
    int parse_result = 0;                      // of parse_init_data_file()
    APP_INIT_DATA next_aid;                    // what get_init_data() copies out
    int trickle_result = 0;                    // of send_trickle_up()
    bool trickle_pending = false;              // trickle_up_pending()
    int trickles_withdrawn = 0;                // withdraw_trickle_up() that found one
    int upload_result = 0;                     // of upload_file()
    int upload_status_result = ERR_NOT_FOUND;  // of upload_status(): no result yet

    struct EXIT {
        std::string kind;  // "finish", "finish_message" or "temporary_exit"
        int value = 0;     // status or delay
        std::string text;  // message or reason ("" for none)
        bool has_text = false;
        bool is_notice = false;
    };
    std::vector<EXIT> exits;
    std::vector<std::string> reports;  // "status cpu ckpt frac" / "aux cpu ckpt frac pid sent recv"
    std::vector<std::string> trickles;  // "variety\ntext"
    std::vector<std::string> uploads;   // the names asked for
    std::string web_graphics;           // the last address given, "" for none
    std::string remote_desktop;
    int checkpoints_completed = 0;
    int graphics_writes = 0;
    int parses = 0;

    DRIVER_CLIENT_STATUS client_status() override;
    void set_reread_app_info(bool reread) override;
    unsigned long request_sequence() override;
    unsigned long wait_for_request(Clock& clock, double seconds, unsigned long seen) override;
    void finish(int status) override;
    void finish_message(int status, const char* message, bool is_notice) override;
    void temporary_exit(int delay, const char* reason, bool is_notice) override;
    bool time_to_checkpoint() override;
    int checkpoint_completed() override;
    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override;
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override;
    int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) override;
    int parse_init_data_file() override;
    int get_init_data(APP_INIT_DATA& aid) override;
    bool is_standalone() override;
    int send_trickle_up(const char* variety, const char* text) override;
    bool trickle_up_pending() override;
    int withdraw_trickle_up() override;
    int upload_file(const std::string& name) override;
    int upload_status(const std::string& name) override;
    void web_graphics_url(const char* url) override;
    void remote_desktop_addr(const char* addr) override;

  private:
    struct TIMED_REQUEST {
        double at;
        CHANGE change;
    };
    std::vector<TIMED_REQUEST> timed_;  // in the order of `at`
};

// A state ready for driver_pass(): the controller online, the given runtime
// and clock, loop variables at their initial values.
void prepare_state(DRIVER_STATE& st, FakeVM& vm, DRIVER_RUNTIME& runtime, Clock& clock);

// Clears the driver's marks of a lost client and removes its cancel check.
void clear_client_status();

// An expected end of the job; text nullptr stands for no reason.
struct WantedExit {
    const char* kind;
    int value;
    const char* text;
    bool is_notice;
};
// The runtime was told exactly that one exit (GoogleTest failures otherwise).
void expect_exit(const FakeRuntime& rt, const WantedExit& want);

// The checkpoint file as the driver left it; the fields stay 0 without one.
VBOX_CHECKPOINT read_checkpoint();

// Writes a file as a guest that finished writing it long before the
// driver's clock looks (its modification time `mtime`, in seconds since the
// epoch), or at that time when the test gives one.
void write_guest_file(const std::string& path, const std::string& content, double mtime = 1);
// Sets the modification time of path (GoogleTest failure otherwise).
void set_mtime(const std::string& path, double mtime);

}  // namespace drivertest

#endif  // DRENNIK_HARNESS_DRIVER_TEST_UTIL_H
