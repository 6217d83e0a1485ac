// The ends of the job and the two sequences the loop repeats. Each exit
// returns DRIVER_EXITED so that a step can `return` through it; with the
// real runtime the process has ended before that.
#include "drennik.h"
#include "vboxlogging.h"

int driver_finish(DRIVER_STATE& st, int status) {
    st.runtime->finish(status);
    return DRIVER_EXITED;
}

int driver_finish_message(DRIVER_STATE& st, int status, const std::string& message,
                          bool is_notice) {
    st.runtime->finish_message(status, message.c_str(), is_notice);
    return DRIVER_EXITED;
}

int driver_temporary_exit(DRIVER_STATE& st, int delay, const char* reason, bool is_notice) {
    st.runtime->temporary_exit(delay, reason, is_notice);
    return DRIVER_EXITED;
}

int driver_checkpoint_now(DRIVER_STATE& st) {
    // The loop reads the VM's CPU time every tenth pass only; a checkpoint
    // taken between two reads must not record an older figure (in a run's
    // first passes, 0: the next run would then not restore the snapshot).
    st.cpu_time = st.vm->get_vm_cpu_time() + st.starting_cpu_time;
    int r = st.vm->create_snapshot(st.elapsed_time);
    if (r) return r;
    return driver_record_checkpoint(st);
}

int driver_record_checkpoint(DRIVER_STATE& st) {
    // A checkpoint the record does not hold is no checkpoint: a restart
    // would go on from the older record, so the client must not count this
    // one's CPU time as safe. The record logs why it failed.
    int r = st.checkpoint.update(st.elapsed_time, st.cpu_time);
    if (r) {
        vboxlog_msg("ERROR: Checkpoint could not be recorded and is not reported as completed. (%d)",
                    r);
        return r;
    }
    // Without automatic checkpoints no snapshot was taken: the record alone
    // is not worth a line every checkpoint period.
    if (!st.vm->disable_automatic_checkpoints) vboxlog_msg("Checkpoint completed.");
    st.runtime->checkpoint_completed();
    return 0;
}

int driver_unmanageable(DRIVER_STATE& st, const char* error_line) {
    vboxlog_msg("%s", error_line);
    st.vm->poweroff();
    return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY, "VM job unmanageable, restarting later.",
                                 false);
}
