// The client runtime's interface for a task program.
#ifndef DRENNIK_RUNTIME_ORVIK_API_H
#define DRENNIK_RUNTIME_ORVIK_API_H

#include "init_data.h"

// What the client currently asks of the task. The runtime's timer thread
// writes the flags (one writer each); the main thread reads them and clears
// only reread_app_info.
struct ORVIK_STATUS {
    int no_heartbeat;     // the client died or stopped sending heartbeats
    int suspended;        // the client wants the task paused
    int quit_request;     // stop now, resume later
    int reread_app_info;  // read the init data again; the reader clears it
    int abort_request;    // end the task for good
    double wss;           // working-set size, bytes, as the client reports it
    double max_wss;
    int network_suspended;  // the task should not use the network
};

extern ORVIK_STATUS orvik_status;

// Copy the runtime's init data record (read from "init_data.xml" at start)
// into the caller's record. Every part of the program that needs the init
// data works on such a copy. Both return 0. Main thread only: the record is
// re-read there when the preferences change.
int orvik_get_init_data(APP_INIT_DATA& a);
int orvik_get_init_data_p(APP_INIT_DATA* a);

#endif  // DRENNIK_RUNTIME_ORVIK_API_H
