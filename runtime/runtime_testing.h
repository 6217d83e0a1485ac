// What a test may set up and look at of the runtime's state, for tests of
// the runtime and of the programs that link it. The runtime's own record
// (runtime_state.h) stays private to the runtime's sources.
//
// Main thread only, and (but for the readers) before orvik_init_options
// or in a process whose timer thread has not been started: nothing here
// is meant to change under a running timer thread.
#ifndef DRENNIK_RUNTIME_RUNTIME_TESTING_H
#define DRENNIK_RUNTIME_RUNTIME_TESTING_H

#include "clock.h"
#include "init_data.h"
#include "orvik_api.h"
#include "shmem.h"

// The runtime's init data record, read from "init_data.xml" at start-up.
// The program takes copies (orvik_get_init_data); a test fills the record
// in as a start-up would have.
extern APP_INIT_DATA aid;

// Steps of the timer thread's tick, for a test or fuzz target that feeds
// the channels and files itself: the heartbeat channel's message, one
// control-request message, and the client's "orvik_ufs_" upload results.
void handle_heartbeat_msg();
void handle_control_msg(const char* msg);
void handle_upload_file_status();

namespace orvik_testing {

// The clock the runtime tells the time by and waits on (the slot-lock
// wait, the timer thread's ticks, the wait of a finish, a suspension at the
// end of a critical section, the fork monitor's pace). Null puts back the
// host's clock. The clock must outlive the process's use of the runtime.
void set_clock(Clock* clock);

// Standalone mode: no client, no shared block, no messages.
void set_standalone(bool standalone);
// The options in effect, as orvik_init_options would leave them.
void set_options(const ORVIK_OPTIONS& options);
// The client's shared block; null for none.
void set_client_shm(APP_CLIENT_SHM* shm);

// The addresses stored for the timer thread to send: whether one waits to
// go out, and its text.
bool web_graphics_url_waiting();
const char* web_graphics_url();
bool remote_desktop_addr_waiting();
const char* remote_desktop_addr();
// No address stored, none waiting.
void clear_addresses();

// Forgets the client's upload results read so far.
void clear_upload_status();

}  // namespace orvik_testing

#endif  // DRENNIK_RUNTIME_RUNTIME_TESTING_H
