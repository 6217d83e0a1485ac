// The driver's runtime services when it runs as the program.
#include "drennik.h"
#include "orvik_api.h"
#include "util.h"
#include "vboxlogging.h"

namespace {

void runtime_finish(int status) {
    orvik_finish(status);
}

void runtime_finish_message(int status, const char* message, bool is_notice) {
    orvik_finish_message(status, message, is_notice);
}

// orvik_temporary_exit returns only when it cannot write its file; the
// client would then find neither end file, so end the process with a
// failure status rather than run on without supervision.
void runtime_temporary_exit(int delay, const char* reason, bool is_notice) {
    int r = orvik_temporary_exit(delay, reason, is_notice);
    vboxlog_msg("ERROR: can't request a temporary exit (%d)", r);
    orvik_exit(1);
}

int runtime_get_init_data(APP_INIT_DATA* aid) {
    return orvik_get_init_data_p(aid);
}

const DRIVER_OPS kRuntimeOps = {
    dtime,
    orvik_sleep,
    runtime_finish,
    runtime_finish_message,
    runtime_temporary_exit,
    orvik_time_to_checkpoint,
    orvik_checkpoint_completed,
    orvik_report_app_status,
    orvik_report_app_status_aux,
    orvik_write_graphics_status,
    orvik_parse_init_data_file,
    runtime_get_init_data,
};

}  // namespace

const DRIVER_OPS& runtime_driver_ops() {
    return kRuntimeOps;
}
