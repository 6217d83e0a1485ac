// drennik: runs the job's virtual machine as one task of the ORVIK client.
#include <unistd.h>

#include <cstdio>

#include "command_line.h"
#include "diagnostics.h"
#include "drennik.h"
#include "orvik_api.h"
#include "program_info.h"
#include "vbox_vboxmanage.h"

int main(int argc, char** argv) {
    // Asked what it is, drennik answers before it touches anything: no log
    // file, no lock, no VM in whatever directory the user stands in.
    if (answer_program_info(argc, argv, "drennik", drennik_usage_text())) return 0;

    // Standard error, where every log line goes, is appended to the slot's
    // stderr.txt.
    orvik_init_diagnostics(0x227);

    // The runtime only records the client's requests; the loop acts on them,
    // since suspending this process would not suspend the VM.
    ORVIK_OPTIONS options{};
    options.owns_slot = 1;
    options.watch_heartbeat = 1;
    options.handle_control = 1;
    orvik_init_options(&options);

    // A command still running when the client is gone is ended, so that the
    // driver can leave instead of waiting for a command without a deadline.
    driver_install_cancel_check(&client_runtime());

    DRIVER_STATE st;
    st.runtime = &client_runtime();
    st.clock = &Clock::system();
    // The controller lives as long as the process, which ends through the
    // runtime without running destructors.
    st.vm = new vboxmanage::VBOX_VM();

    switch (driver_startup(st, argc, argv)) {
        case DRIVER_JOB_TOO_LONG:
            // The job has already run past its duration: end with 197 and no
            // finish file. Not through a return: static destructors would run
            // under the runtime's timer thread.
            fflush(nullptr);
            _exit(197);
        case DRIVER_EXITED:
            return 1;
        default:
            break;
    }
    driver_loop(st);
    return 1;
}
