/*
 * Reads and writes fields of the shared record rt directly; only the two clear functions take
 * RuntimeLock, holding it until they return.
 */
#include "runtime_testing.h"

#include "runtime_lock.h"
#include "runtime_state.h"

using orvik_runtime::rt;

namespace orvik_testing {

void set_clock(Clock* clock) {
    rt.clock = clock ? clock : &Clock::system();
}

void set_standalone(bool standalone) {
    rt.standalone = standalone;
}

void set_options(const ORVIK_OPTIONS& options) {
    rt.options = options;
}

void set_client_shm(APP_CLIENT_SHM* shm) {
    rt.app_client_shm = shm;
}

bool web_graphics_url_waiting() {
    return rt.send_web_graphics_url;
}

// Returns a pointer into rt, not a copy, so clear_addresses() also empties the text a caller still
// holds.
const char* web_graphics_url() {
    return rt.web_graphics_url;
}

bool remote_desktop_addr_waiting() {
    return rt.send_remote_desktop_addr;
}

const char* remote_desktop_addr() {
    return rt.remote_desktop_addr;
}

void clear_addresses() {
    RuntimeLock lock;
    rt.send_web_graphics_url = false;
    rt.send_remote_desktop_addr = false;
    // A zero first byte makes the C string empty; the bytes after it stay.
    rt.web_graphics_url[0] = 0;
    rt.remote_desktop_addr[0] = 0;
}

void clear_upload_status() {
    RuntimeLock lock;
    rt.upload_file_status.clear();
}

}  // namespace orvik_testing
