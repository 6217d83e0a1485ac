/*
 * Defines the runtime's global records and hands the task copies of its status and init data.
 */
#include "runtime_state.h"

APP_INIT_DATA aid;
ORVIK_STATUS orvik_status;

namespace orvik_runtime {

RUNTIME_STATE rt;

}  // namespace orvik_runtime

// Loads each atomic singly, so a copy taken during an update may mix two moments; a field omitted
// here would keep its old value.
ORVIK_STATUS& ORVIK_STATUS::operator=(const ORVIK_STATUS& s) {
    no_heartbeat = s.no_heartbeat.load();
    suspended = s.suspended.load();
    quit_request = s.quit_request.load();
    reread_app_info = s.reread_app_info.load();
    abort_request = s.abort_request.load();
    wss = s.wss.load();
    max_wss = s.max_wss.load();
    network_suspended = s.network_suspended.load();
    return *this;
}

int orvik_get_status(ORVIK_STATUS* s) {
    *s = orvik_status;
    return 0;
}

int orvik_get_init_data(APP_INIT_DATA& a) {
    // Takes no lock: call on the main thread, which alone rereads `aid`.
    a = aid;
    return 0;
}

int orvik_get_init_data_p(APP_INIT_DATA* a) {
    *a = aid;
    return 0;
}
