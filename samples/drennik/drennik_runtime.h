// What the driver asks of the client runtime, as one interface: the
// client's requests it reads, the ends of the job, checkpoints, status
// reports, the init data, trickles, uploads and the addresses it announces.
// The program uses client_runtime(), which forwards each call to the
// runtime's own function; a test gives the driver a double that records
// what it was told and answers from fields. Time is not the runtime's: the
// driver tells it and waits by its Clock.
#ifndef DRENNIK_HARNESS_DRENNIK_RUNTIME_H
#define DRENNIK_HARNESS_DRENNIK_RUNTIME_H

#include <string>

#include "clock.h"
#include "init_data.h"

// What the client asks of the task at this moment (a copy of the
// runtime's status; the timer thread changes the original at any time).
struct DRIVER_CLIENT_STATUS {
    bool no_heartbeat = false;  // the client is gone
    bool suspended = false;
    bool network_suspended = false;
    bool quit_request = false;
    bool abort_request = false;
    bool reread_app_info = false;  // the preferences changed
};

class DRIVER_RUNTIME {
  public:
    virtual ~DRIVER_RUNTIME() = default;

    virtual DRIVER_CLIENT_STATUS client_status() = 0;
    // Raised by the start-up so that the first pass applies the
    // preferences; cleared by the pass that applies them.
    virtual void set_reread_app_info(bool reread) = 0;

    // The number of the client's last request that the driver acts on at
    // once (a suspend, resume, quit or abort, or the client found gone); 0
    // before the first. Taken before the status is read, it tells a later
    // wait which requests are new.
    virtual unsigned long request_sequence() = 0;
    // Waits `seconds` by `clock`, or less: it returns as soon as a request
    // numbered above `seen` has come (at once when one came before the
    // call). Returns the number of the last request. A command is never
    // waited on this way; only the pacing of the loop is.
    virtual unsigned long wait_for_request(Clock& clock, double seconds, unsigned long seen) = 0;

    // The ends of the job. With the real runtime they do not return: a
    // temporary exit that cannot be requested ends the process with 1.
    virtual void finish(int status) = 0;
    virtual void finish_message(int status, const char* message, bool is_notice) = 0;
    virtual void temporary_exit(int delay, const char* reason, bool is_notice) = 0;

    virtual bool time_to_checkpoint() = 0;
    virtual int checkpoint_completed() = 0;

    virtual int report_app_status(double cpu_time, double checkpoint_cpu_time,
                                  double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                      double fraction_done, int other_pid, double bytes_sent,
                                      double bytes_received) = 0;
    virtual int write_graphics_status(double cpu_time, double elapsed_time,
                                      double fraction_done) = 0;

    virtual int parse_init_data_file() = 0;
    virtual int get_init_data(APP_INIT_DATA& aid) = 0;
    virtual bool is_standalone() = 0;

    virtual int send_trickle_up(const char* variety, const char* text) = 0;
    // The trickle last sent has not yet been taken by the client.
    virtual bool trickle_up_pending() = 0;
    // Takes back a trickle the client has not taken: 0, or -161 when the
    // client had taken it.
    virtual int withdraw_trickle_up() = 0;
    virtual int upload_file(const std::string& name) = 0;
    virtual int upload_status(const std::string& name) = 0;

    virtual void web_graphics_url(const char* url) = 0;
    virtual void remote_desktop_addr(const char* addr) = 0;
};

// The client runtime of this process. Never destroyed.
DRIVER_RUNTIME& client_runtime();

#endif  // DRENNIK_HARNESS_DRENNIK_RUNTIME_H
