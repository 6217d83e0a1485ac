// One client session: the task run in its slot, again after each temporary
// exit while restarts remain, with the client's side of the shared block
// served every 0.1 s.
#ifndef DRENNIK_SIM_CLIENT_SESSION_H
#define DRENNIK_SIM_CLIENT_SESSION_H

#include <deque>
#include <string>

#include "display.h"
#include "options.h"
#include "report.h"
#include "slot_setup.h"
#include "task_process.h"

// SIGINT and SIGTERM set a flag that the session polls, SIGUSR1 counts a
// quit request for the running task (the handlers do nothing else). Call
// once before SESSION::run.
void install_stop_handlers();

// The event of a temporary exit that asked for `delay` seconds: the task
// restarts after `wait` seconds (< 0: it does not), and when it does not
// because --restarts N were used up, restarts_used_up is N (else -1).
std::string temporary_exit_event(double delay, double wait, int restarts_used_up);

class SESSION {
  public:
    // init_xml: the init data text as written for the first run (after
    // --set); result_name names the collected trickle files. All objects
    // must outlive the session.
    SESSION(const CLIENT_OPTIONS& o, const SLOT_INFO& s, SHARED_BLOCK& block, std::string init_xml,
            const std::string& result_name, DISPLAY& display);
    SESSION(const SESSION&) = delete;
    SESSION& operator=(const SESSION&) = delete;

    // Runs until the task finishes, ends without restart, is killed, or
    // the client is stopped. Returns the client's exit status: 0 when the
    // task finished with status 0 (exit code and finish file both), else 1.
    int run(SESSION_RESULT& r);

  private:
    double now() const;  // seconds since the first start
    void add_event(const std::string& what);
    bool start_run(std::string& err);
    TASK_EXIT run_loop();
    void tick();
    void apply_due_requests();
    void send_heartbeat();
    void read_channels();
    void collect_trickle();
    void answer_uploads();
    void after_exit(const TASK_EXIT& e, bool& restart, double& wait);
    bool wait_between_runs(double seconds);
    void redraw(const char* state);

    const CLIENT_OPTIONS& o_;
    const SLOT_INFO& s_;
    SHARED_BLOCK& block_;
    std::string init_xml_;
    std::string result_name_;
    DISPLAY& display_;
    SESSION_RESULT* r_ = nullptr;

    TASK_PROCESS task_;
    double t0_ = 0;            // monotonic time of the first start
    size_t next_request_ = 0;  // into o_.requests
    std::deque<std::string> control_queue_;
    bool heartbeat_on_ = true;
    bool network_suspended_ = false;
    bool suspended_ = false;          // a suspend was sent and no resume since
    bool upload_status_due_ = false;  // <upload_file_status/> waits for trickle_down
    double next_heartbeat_ = 0;
    double quit_deadline_ = -1;  // after a stop signal: when to kill the task
    bool timed_out_ = false;
    int restarts_done_ = 0;
    int crash_restarts_done_ = 0;
    int quit_signals_seen_ = 0;  // SIGUSR1s turned into <quit/>
};

#endif  // DRENNIK_SIM_CLIENT_SESSION_H
