// The guest's last words before the job ends: its progress and the trickles
// it left in "shared".
//
// In the loop a trickle trigger is read every tenth pass, and the runtime
// holds one trickle at a time until the client takes it; the completion
// trigger is acted on in the very pass it appears. A guest that writes its
// trickles and its completion together would otherwise have them left
// unread, or refused for the one still waiting, and its last progress
// never reported.
#include <string>
#include <vector>

#include "drennik.h"
#include "error_numbers.h"
#include "vboxlogging.h"

namespace {

// How often the wait looks whether the client has taken the trickle: the
// client reads its mailboxes about as often.
constexpr double POLL_SECONDS = 0.1;

double last_progress(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (vm.job_duration != 0) {
        st.fraction_done = st.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(st.fraction_done, vm);
    }
    if (st.fraction_done > 1) st.fraction_done = 1;
    return st.fraction_done;
}

bool report_progress(DRIVER_STATE& st) {
    return st.runtime->report_app_status(st.cpu_time, st.last_checkpoint_cpu_time,
                                         st.fraction_done) == 0;
}

// The triggers there are now, in the job's order.
std::vector<std::string> present_triggers(const VBOX_VM& vm) {
    std::vector<std::string> names;
    for (const std::string& name : vm.trickle_trigger_files) {
        if (shared_file_exists(name, "trickle trigger file")) names.push_back(name);
    }
    return names;
}

enum HANDOVER { HANDED, BUSY, DONE_WITH };

// Hands the trigger's text to the runtime. HANDED: the runtime holds it and
// the trigger stays until the client has taken it; BUSY: the client has not
// yet taken the previous one; DONE_WITH: nothing to send (gone, unreadable,
// or a send that failed for good, logged; the trigger deleted).
HANDOVER hand_over(DRIVER_RUNTIME& runtime, const std::string& name) {
    std::string text;
    int found = read_trickle_trigger(name, text);
    if (found == 0) return DONE_WITH;
    if (found > 0) {
        int r = runtime.send_trickle_up(name.c_str(), text.c_str());
        if (r == 0) return HANDED;
        if (r == ERR_IN_PROGRESS) {
            keep_trickle_trigger(name);
            return BUSY;
        }
        vboxlog_msg("orvik_send_trickle_up() failed: %s (%d)", orvikerror(r), r);
    }
    drop_trickle_trigger(name);
    return DONE_WITH;
}

}  // namespace

void driver_last_exchange(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    DRIVER_RUNTIME& runtime = *st.runtime;
    Clock& clock = *st.clock;
    last_progress(st);
    if (runtime.is_standalone()) {
        // Nobody takes a trickle, nor reads a status: no reason to wait.
        // The VM is off by now: no trigger is being written any more.
        check_trickle_triggers(runtime, vm, nullptr);
        report_progress(st);
        return;
    }

    std::vector<std::string> triggers = present_triggers(vm);
    bool progress_sent = report_progress(st);
    // A trickle the loop handed over and the client has not yet taken
    // holds up the others; it is waited for too.
    int count = static_cast<int>(triggers.size()) + (runtime.trickle_up_pending() ? 1 : 0);
    if (count == 0 && progress_sent) return;
    if (count > 0) {
        vboxlog_msg("NOTE: Waiting up to %d seconds for %d trickle message(s) to reach the client.",
                    DRIVER_TRICKLE_WAIT_SECONDS, count);
    }

    const double deadline = clock.now() + DRIVER_TRICKLE_WAIT_SECONDS;
    std::string handed;  // the trigger whose trickle the runtime holds
    size_t next = 0;     // the first trigger not yet handed over
    for (;;) {
        if (!runtime.trickle_up_pending()) {
            // Taken: only now is the trigger done with.
            if (!handed.empty()) drop_trickle_trigger(handed);
            handed.clear();
            while (handed.empty() && next < triggers.size()) {
                HANDOVER h = hand_over(runtime, triggers[next]);
                if (h == BUSY) break;
                if (h == HANDED) handed = triggers[next];
                ++next;
            }
        }
        if (!progress_sent) progress_sent = report_progress(st);
        if (progress_sent && handed.empty() && next == triggers.size() &&
            !runtime.trickle_up_pending()) {
            return;
        }
        if (clock.now() >= deadline) break;
        clock.sleep(POLL_SECONDS);
    }

    // What the client has not taken stays for a later run: the trigger in
    // "shared", never also the runtime's copy, which would be sent twice.
    std::vector<std::string> unsent;
    if (!handed.empty()) {
        if (runtime.withdraw_trickle_up() == 0) {
            unsent.push_back(handed);
        } else {
            drop_trickle_trigger(handed);  // taken at the last moment
        }
    }
    for (size_t i = next; i < triggers.size(); ++i) {
        if (shared_file_exists(triggers[i], "trickle trigger file")) unsent.push_back(triggers[i]);
    }
    for (const std::string& name : unsent) {
        vboxlog_msg(
            "ERROR: Trickle '%s' could not be sent before the job ended; its trigger file stays "
            "in 'shared'.",
            name.c_str());
    }
}
