// The supervision loop: one pass about every second until the job ends.
// Every end of the job is an exit from inside a pass.
#include <algorithm>
#include <cstdio>

#include "drennik.h"
#include "vboxlogging.h"

namespace {

constexpr double STATUS_REPORT_PERIOD = 6000;  // seconds of elapsed time
constexpr int NETWORK_STATS_PERIOD = 600;      // passes

// Quit or lost client: save or power off the VM, be restarted later.
int quit(DRIVER_STATE& st) {
    driver_leaving();
    st.vm->reset_vm_process_priority();
    if (st.vm->enable_vm_savestate_usage) {
        driver_checkpoint_now(st);
        st.vm->stop();
    } else {
        st.vm->poweroff();
    }
    return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY, nullptr, false);
}

int abort_job(DRIVER_STATE& st) {
    st.vm->reset_vm_process_priority();
    st.vm->cleanup();
    st.vm->dump_hypervisor_logs(true);
    return driver_finish(st, 194);
}

int guest_completed(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    vboxlog_msg("VM Completion File Detected.");
    read_completion_file_info(st.exit_code, st.is_notice, st.message, vm);
    if (!st.message.empty()) vboxlog_msg("VM Completion Message: %s.", st.message.c_str());
    vm.reset_vm_process_priority();
    vm.cleanup();
    driver_last_exchange(st);
    int status = static_cast<int>(st.exit_code);
    if (st.is_notice) return driver_finish_message(st, status, st.message, true);
    return driver_finish(st, status);
}

int guest_asked_temporary_exit(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    vboxlog_msg("VM Temporary Exit File Detected.");
    read_temporary_exit_file_info(st.temporary_exit_delay, st.is_notice, st.message, vm);
    if (!st.message.empty()) vboxlog_msg("VM Temporary Exit Message: %s.", st.message.c_str());
    delete_temporary_exit_trigger_file(vm);
    vm.reset_vm_process_priority();
    driver_checkpoint_now(st);
    vm.poweroff();
    // The next run would send the trickles too, but only after the delay
    // the guest asked for, which may be days.
    driver_last_exchange(st);
    if (st.is_notice) {
        return driver_temporary_exit(st, st.temporary_exit_delay, st.message.c_str(), true);
    }
    return driver_temporary_exit(st, st.temporary_exit_delay, nullptr, false);
}

// The VM is no longer running: find out why and end the job accordingly.
int vm_ended(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (vm.is_logged_failure_host_out_of_memory()) {
        vboxlog_msg("NOTE: VirtualBox has failed to allocate enough memory to continue.");
        vboxlog_msg(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY,
                                     "VM Hypervisor was unable to allocate enough memory.", false);
    }
    vm.cleanup();
    if (vm.crashed || vm.job_duration > st.elapsed_time) {
        vboxlog_msg("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
        vm.get_vm_exit_code(st.exit_code);
        return driver_finish(st, st.exit_code ? static_cast<int>(st.exit_code) : 194);
    }
    vboxlog_msg("Virtual machine exited.");
    vm.dump_hypervisor_logs(false);
    driver_last_exchange(st);
    return driver_finish(st, 0);
}

int guest_out_of_memory(DRIVER_STATE& st) {
    vboxlog_msg("ERROR: VM reports there is not enough memory to finish the task.");
    st.vm->reset_vm_process_priority();
    st.vm->dump_hypervisor_logs(true);
    st.vm->poweroff();
    return driver_finish(st, 205);
}

void status_report(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (vm.job_duration != 0) vboxlog_msg("Status Report: Job Duration: '%f'", vm.job_duration);
    if (st.elapsed_time != 0) vboxlog_msg("Status Report: Elapsed Time: '%f'", st.elapsed_time);
    vboxlog_msg("Status Report: CPU Time: '%f'", st.cpu_time);
    if (st.aid.global_prefs.daily_xfer_limit_mb != 0) {
        vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'", st.bytes_sent);
        vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'", st.bytes_received);
    }
    vm.dump_hypervisor_status_reports();
    st.last_status_report_time = st.elapsed_time;
}

int job_duration_reached(DRIVER_STATE& st) {
    // Said before the VM is removed, so that its removal reads as the
    // planned end it is and not as a failure.
    vboxlog_msg("Status Report: Job duration of %g seconds reached; the job is done.",
                st.vm->job_duration);
    st.vm->cleanup();
    driver_last_exchange(st);
    if (st.vm->enable_cern_dataformat) {
        // The marker is a courtesy to the project's validator; the job is
        // complete whether or not it can be written.
        FILE* out = fopen("output", "w");
        if (out) {
            fputs("Work Unit completed!\n", out);
            fclose(out);
        }
    }
    return driver_finish(st, 0);
}

// The VM follows the client: paused while the client suspends the job,
// running otherwise. A refusal because of the VM's state means the VM is
// not where the driver believes it is; any other failure is tried again at
// the next chance.
int resume_vm(DRIVER_STATE& st) {
    if (st.vm->resume() == VBOX_E_INVALID_OBJECT_STATE_CODE) {
        return driver_unmanageable(
            st, "ERROR: VM task failed to resume, rescheduling task for a later time.");
    }
    return DRIVER_CONTINUE;
}

int pause_vm(DRIVER_STATE& st) {
    if (st.vm->pause() == VBOX_E_INVALID_OBJECT_STATE_CODE) {
        return driver_unmanageable(
            st, "ERROR: VM task failed to pause, rescheduling task for a later time.");
    }
    return DRIVER_CONTINUE;
}

// Step 9: what a pass does while the client lets the job run.
int running_pass(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    if (vm.suspended && resume_vm(st) == DRIVER_EXITED) return DRIVER_EXITED;
    // The VM's CPU time and the guest's trickles and uploads are costly to
    // look at; every tenth pass is often enough.
    if (st.loop_count % 10 == 0) {
        st.cpu_time = vm.get_vm_cpu_time();
        check_trickle_triggers(*st.runtime, vm, st.clock);
        check_intermediate_uploads(*st.runtime, vm, *st.clock);
        st.cpu_time += st.starting_cpu_time;
    }
    if (vm.job_duration != 0) {
        st.fraction_done = st.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(st.fraction_done, vm);
    }
    if (st.fraction_done > 1) st.fraction_done = 1;
    if (st.network_report_pending) {
        // The client's mailbox holds one message: a plain status sent first
        // would take the counts' place in every pass, so the counts ride on
        // this pass's status message.
        st.network_report_pending = st.runtime->report_app_status_aux(
                                        st.cpu_time, st.last_checkpoint_cpu_time, st.fraction_done,
                                        vm.vm_pid, st.bytes_sent, st.bytes_received) != 0;
    } else {
        st.runtime->report_app_status(st.cpu_time, st.last_checkpoint_cpu_time, st.fraction_done);
    }
    if (st.elapsed_time - st.last_status_report_time >= STATUS_REPORT_PERIOD) status_report(st);
    if (driver_checkpoint(st) == DRIVER_EXITED) return DRIVER_EXITED;
    if (st.trickle_period != 0) {
        check_trickle_period(*st.runtime, st.elapsed_time, st.trickle_period);
    }
    if (st.runtime->client_status().reread_app_info) {
        st.runtime->set_reread_app_info(false);
        driver_apply_preferences(st);
    }
    if (vm.job_duration != 0 && st.elapsed_time > vm.job_duration) return job_duration_reached(st);
    return DRIVER_CONTINUE;
}

// A request the client made while the pass waits: only what it asks for is
// done, the rest of a pass waits for the next one.
int act_on_request(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    DRIVER_CLIENT_STATUS client = st.runtime->client_status();
    if (client.no_heartbeat || client.quit_request) return quit(st);
    if (client.abort_request) return abort_job(st);
    // The pass or an earlier request may have brought the VM where the
    // client wants it already (the controller's flag follows its pause and
    // resume), and a second pause would only fail.
    if (client.suspended && !vm.suspended) return pause_vm(st);
    if (!client.suspended && vm.suspended) return resume_vm(st);
    return DRIVER_CONTINUE;
}

// The rest of the pass's second. A volunteer who suspends the job wants the
// machine back now, not at the next pass, so each request that comes
// meanwhile (or came while the pass ran, after `seen`) is acted on at once;
// the next pass still comes at the second's end, so that the VM's state is
// polled once a second whatever the client asks.
int wait_out_pass(DRIVER_STATE& st, double seconds, unsigned long seen) {
    Clock& clock = *st.clock;
    const double deadline = clock.now() + seconds;
    double left = seconds;
    for (;;) {
        unsigned long latest = st.runtime->wait_for_request(clock, left, seen);
        if (latest == seen) return DRIVER_CONTINUE;
        seen = latest;
        if (act_on_request(st) == DRIVER_EXITED) return DRIVER_EXITED;
        // Never more than the pass's second, whatever the clock did.
        left = std::min(seconds, deadline - clock.now());
        if (!(left > 0)) return DRIVER_CONTINUE;
    }
}

}  // namespace

void driver_apply_preferences(DRIVER_STATE& st) {
    vboxlog_msg("Preference change detected");
    st.runtime->parse_init_data_file();
    st.runtime->get_init_data(st.aid);
    set_throttles(st.aid, *st.vm);
    st.checkpoint_interval = std::max(st.vm->minimum_checkpoint_interval, st.aid.checkpoint_period);
    vboxlog_msg(
        "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
        "(Vbox_job.xml: %d seconds))",
        static_cast<int>(st.checkpoint_interval), static_cast<int>(st.aid.checkpoint_period),
        static_cast<int>(st.vm->minimum_checkpoint_interval));
}

int driver_checkpoint(DRIVER_STATE& st) {
    // The client's permission is asked first: it opens the critical section
    // that the completed checkpoint closes.
    if (!st.runtime->time_to_checkpoint()) return DRIVER_CONTINUE;
    if (!(st.elapsed_time >=
              st.checkpoint_interval + st.last_checkpoint_elapsed_time + st.checkpoint_offset ||
          st.vm->disable_automatic_checkpoints)) {
        return DRIVER_CONTINUE;
    }
    int r = st.vm->create_snapshot(st.elapsed_time);
    st.checkpoint_offset = std::min(0.0, st.checkpoint_offset);
    // A snapshot ended because the client is gone: leave as for a lost
    // client, not as for a VM that cannot be managed.
    if (r && st.runtime->client_status().no_heartbeat) return quit(st);
    if (r) {
        vboxlog_msg(
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", r);
        st.vm->poweroff();
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY,
                                     "VM job unmanageable, restarting later.", false);
    }
    r = driver_record_checkpoint(st);
    // Also after a failed record the next try waits an interval: each try
    // takes a snapshot, and a full disk seldom clears within a second. The
    // job runs on; the next checkpoint that is recorded makes the record and
    // the snapshot agree again.
    st.last_checkpoint_elapsed_time = st.elapsed_time;
    if (r == 0) st.last_checkpoint_cpu_time = st.cpu_time;
    return DRIVER_CONTINUE;
}

void driver_network_statistics(DRIVER_STATE& st, bool status_sent) {
    VBOX_VM& vm = *st.vm;
    bool report_now = false;
    bool counts_read = false;
    if (st.aid.global_prefs.daily_xfer_limit_mb != 0 && vm.enable_network && !vm.suspended) {
        if (st.network_stats_countdown - 1 > 0) {
            st.network_stats_countdown--;
        } else {
            double sent = 0, received = 0;
            if (vm.get_vm_network_bytes_sent(sent) == 0 && sent != st.bytes_sent) {
                st.bytes_sent = sent;
                st.network_report_pending = true;
                counts_read = true;
            }
            st.network_stats_countdown = NETWORK_STATS_PERIOD;
            if (vm.get_vm_network_bytes_received(received) == 0 && received != st.bytes_received) {
                st.bytes_received = received;
                report_now = true;
            }
        }
    }
    // A report the client did not take is repeated in every pass: here, or
    // in the pass's status message when there was one.
    if (report_now || (st.network_report_pending && (counts_read || !status_sent))) {
        st.network_report_pending = st.runtime->report_app_status_aux(
                                        st.cpu_time, st.last_checkpoint_cpu_time, st.fraction_done,
                                        vm.vm_pid, st.bytes_sent, st.bytes_received) != 0;
    }
}

int driver_pass(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    DRIVER_RUNTIME& runtime = *st.runtime;
    Clock& clock = *st.clock;
    double t0 = clock.now();
    // Before the client's status is first read: a request from here on is
    // new to the wait at the pass's end, which acts on it if the pass did
    // not see it.
    const unsigned long seen = runtime.request_sequence();

    if (vm.poll(true)) {
        // The poll may have been the command ended for a lost client.
        if (runtime.client_status().no_heartbeat) return quit(st);
        vboxlog_msg(
            "ERROR: Drennik lost communication with VirtualBox, rescheduling task for a later "
            "time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY,
                                     "VM job unmanageable, restarting later.", false);
    }
    if (vm.enable_graphics_support) {
        runtime.write_graphics_status(st.cpu_time, st.elapsed_time, st.fraction_done);
    }

    // The client's requests and the guest's triggers, whether or not the
    // job is suspended.
    DRIVER_CLIENT_STATUS client = runtime.client_status();
    if (client.no_heartbeat || client.quit_request) return quit(st);
    if (client.abort_request) return abort_job(st);
    // A trigger the guest may still be writing waits for a later pass;
    // once the VM is off, what the guest left is all there will be. The
    // temporary exit also waits while a completion is being written.
    if (completion_file_exists(vm)) {
        if (!vm.online || !completion_file_unsettled(vm, clock)) return guest_completed(st);
    } else if (temporary_exit_file_exists(vm) &&
               (!vm.online || !temporary_exit_file_unsettled(vm, clock))) {
        return guest_asked_temporary_exit(st);
    }
    if (!vm.online) return vm_ended(st);
    if (vm.is_logged_failure_guest_job_out_of_memory()) return guest_out_of_memory(st);

    bool client_suspended = runtime.client_status().suspended;
    if (!client_suspended) {
        if (running_pass(st) == DRIVER_EXITED) return DRIVER_EXITED;
    } else if (!vm.suspended && pause_vm(st) == DRIVER_EXITED) {
        return DRIVER_EXITED;
    }

    if (vm.enable_network) {
        bool want_suspended = runtime.client_status().network_suspended;
        if (want_suspended && !vm.network_suspended) vm.set_network_access(false);
        if (!want_suspended && vm.network_suspended) vm.set_network_access(true);
    }
    driver_network_statistics(st, !client_suspended);

    // Pace the pass to one second; a pass that took implausibly long (or a
    // clock that went backwards) counts as none.
    double d = clock.now() - t0;
    if (d < 0 || d > 60) d = 0;
    double s = 1 - d;
    if (s > 0 && wait_out_pass(st, s, seen) == DRIVER_EXITED) return DRIVER_EXITED;
    if (!runtime.client_status().suspended && !vm.suspended) st.elapsed_time += s > 0 ? 1 : d;
    st.loop_count++;
    return DRIVER_CONTINUE;
}

int driver_loop(DRIVER_STATE& st) {
    while (driver_pass(st) == DRIVER_CONTINUE) {
    }
    return DRIVER_EXITED;
}
