// drennik's start-up: from the version line to the VM online and the loop's
// state set, with the start-up's exits.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "drennik.h"
#include "error_numbers.h"
#include "filesys.h"
#include "md5.h"
#include "vboxlogging.h"

namespace {

constexpr double ONLINE_TIMEOUT = 300;

// Where the hardware-acceleration note sends the volunteer.
constexpr char HWACCEL_REFERENCE[] = "https://en.wikipedia.org/wiki/X86_virtualization";

bool has_text(const char* s) {
    return s && *s;
}

// A directory the guest shares with the host: created when missing; a
// problem is logged and the start-up goes on.
void prepare_directory(const std::string& path, const char* label) {
    if (!orvik_file_exists(path.c_str())) {
        int r = orvik_mkdir(path.c_str());
        if (r) vboxlog_msg("ERROR: couldn't create %s directory: %s.", label, orvikerror(r));
    } else if (!is_dir(path.c_str())) {
        vboxlog_msg("ERROR: '%s' exists but is not a directory.", label);
    }
}

void prepare_shared_directories(DRIVER_STATE& st) {
    VBOX_VM& vm = *st.vm;
    std::string scratch;
    VBOX_BASE::get_scratch_directory(scratch);
    prepare_directory("shared", "shared");
    if (!scratch.empty()) prepare_directory(scratch, "scratch");
    for (const std::string& name : vm.copy_to_shared) {
        if (!exchange_name_ok(name, "file to copy to the shared directory")) continue;
        int r = copy_to_shared_file(name);
        if (r == 0) {
            vboxlog_msg("Successfully copied '%s' to the shared directory.", name.c_str());
        } else if (r < 0) {
            vboxlog_msg("Failed to copy '%s' to the shared directory.", name.c_str());
        }
    }
}

}  // namespace

void driver_name_vm_and_files(VBOX_VM& vm, const APP_INIT_DATA& aid, const DRENNIK_OPTIONS& cmdline,
                              bool standalone) {
    vm.vm_task_name = "orvik_";
    vm.disk_image_file = "vm_image.vdi";
    char buf[64];
    // Run by hand in a job's directory: the job's files are the
    // administrator's, to try the job again.
    vm.keep_media_files = standalone;
    if (standalone) {
        vm.vm_task_name += "standalone";
        vm.vm_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_file = buf;
        }
    } else {
        vm.vm_task_name += md5_string(std::string(aid.result_name)).substr(0, 16);
        vm.vm_description = aid.result_name;
        if (cmdline.vmimage) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", cmdline.vmimage, "vdi");
            vm.disk_image_file = buf;
        }
        if (vm.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", aid.slot, "img");
            vm.floppy_image_file = buf;
        }
    }
    if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";

    if (aid.ncpus > 1 || cmdline.nthreads > 1) {
        double n = cmdline.nthreads != 0 ? cmdline.nthreads : aid.ncpus;
        snprintf(buf, sizeof(buf), "%d", static_cast<int>(std::ceil(n)));
        vm.vm_cpus = buf;
    } else {
        vm.vm_cpus = "1";
    }
    if (vm.memory_size_mb > 1 || cmdline.memory_size_mb > 1) {
        double m = cmdline.memory_size_mb != 0 ? cmdline.memory_size_mb : vm.memory_size_mb;
        vm.memory_size_mb = std::ceil(m);
    }
}

namespace {

// The VM's process, for the client to count and control with the task.
// The client's mailbox holds one message: a report it has not made room for
// yet is sent again by the loop with the next status message.
void report_vm_pid(DRIVER_STATE& st) {
    if (st.runtime->report_app_status_aux(st.starting_cpu_time, st.starting_cpu_time,
                                          st.fraction_done, st.vm->vm_pid, 0, 0) != 0) {
        st.network_report_pending = true;
    }
}

// Exit for a condition that may pass: the client runs the job again later.
int run_failed_temporary(DRIVER_STATE& st, const char* message, const char* reason) {
    if (st.vm->vm_pid) report_vm_pid(st);
    st.clock->sleep(5.0);
    if (has_text(message)) vboxlog_msg("\n%s", message);
    return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY, reason, false);
}

// Exit for a condition that will not pass on this host.
int run_failed_final(DRIVER_STATE& st, int status, const char* message, bool dump_logs) {
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);
    if (has_text(message)) vboxlog_msg("\n%s", message);
    if (dump_logs) st.vm->dump_hypervisor_logs(true);
    return driver_finish(st, status);
}

const char kCleanupReason[] = "VM environment needed to be cleaned up.";

// The detail of a job-file note, logged after the parser's own line. The
// three that end the parse are kept in `failure` for after the driver's
// "Cannot parse job file" line.
void log_job_note(const VBOX_JOB_NOTE& n, VBOX_JOB_NOTE& failure) {
    switch (n.kind) {
        case VBOX_JOB_NOTE::UNKNOWN_ELEMENT:
        case VBOX_JOB_NOTE::BAD_VALUE:
        case VBOX_JOB_NOTE::HOST_PORT_MISSING:
        case VBOX_JOB_NOTE::GUEST_PORT_MISSING:
            vboxlog_msg("ERROR: vbox_job.xml line %d: %s.", n.line, vbox_job_note_text(n).c_str());
            break;
        case VBOX_JOB_NOTE::STRAY_TEXT:
        case VBOX_JOB_NOTE::STRAY_END_TAG:
        case VBOX_JOB_NOTE::PORTS_DROPPED:
        case VBOX_JOB_NOTE::NO_FORWARDS:
            vboxlog_msg("NOTE: vbox_job.xml line %d: %s.", n.line, vbox_job_note_text(n).c_str());
            break;
        case VBOX_JOB_NOTE::NOT_A_JOB_FILE:
        case VBOX_JOB_NOTE::NO_END_TAG:
        case VBOX_JOB_NOTE::ITEM_TOO_LONG:
            failure = n;
            break;
        default:
            break;
    }
}

}  // namespace

int driver_checkpoint_offset() {
    // Jobs that start together take their first checkpoints at different
    // times: the seed mixes the start time with the image's age.
    unsigned int seed = static_cast<unsigned int>(time(nullptr));
    struct stat sb;
    if (stat("vm_image.vdi", &sb) == 0) {
        seed = static_cast<unsigned int>(static_cast<unsigned int>(time(nullptr)) *
                                         static_cast<unsigned int>(sb.st_mtime));
    }
    srand(seed);
    int offset = static_cast<int>(rand() / 2147483647.0 * 100000.0) % 600;
    vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)", offset);
    return offset;
}

int driver_run_failed(DRIVER_STATE& st, int r) {
    VBOX_VM& vm = *st.vm;
    // A command ended because the client is gone says nothing about the VM
    // or the host; the job is to run again later, not to fail for good.
    if (st.runtime->client_status().no_heartbeat && r != VBOX_RECOVERABLE_ERROR) {
        return driver_client_lost_at_startup(st);
    }
    if (r == RPC_S_SERVER_UNAVAILABLE_CODE) {
        return run_failed_final(
            st, ERR_EXEC,
            "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
            "critical\n    operation and this job cannot be recovered.\n",
            false);
    }
    if (r == VBOX_E_INVALID_OBJECT_STATE_CODE) {
        return run_failed_temporary(
            st,
            "   NOTE: VM session lock error encountered.\n    ORVIK will be notified that it "
            "needs to clean up the environment.\n    This might be a temporary problem and so "
            "this job will be rescheduled for another time.\n",
            kCleanupReason);
    }
    if (r == ERR_NOT_EXITED) {  // -149: the VM was already running
        return run_failed_temporary(
            st,
            "   NOTE: VM was already running.\n    ORVIK will be notified that it needs to clean "
            "up the environment.\n    This might be a temporary problem and so this job will be "
            "rescheduled for another time.\n",
            kCleanupReason);
    }
    if (r == ERR_INVALID_PARAM) {  // -178: the client is too old for the VM's needs
        return run_failed_temporary(st, nullptr, "Please upgrade ORVIK to the latest version.");
    }
    if (r == VBOX_RECOVERABLE_ERROR) {
        return run_failed_temporary(
            st,
            "    ORVIK will be notified that it needs to clean up the environment.\n    This is a "
            "temporary problem and so this job will be rescheduled for another time.\n",
            kCleanupReason);
    }
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        std::string text =
            "   NOTE: ORVIK has detected that your computer's processor supports hardware "
            "acceleration for\n    virtual machines but the hypervisor failed to successfully "
            "launch with this feature enabled.\n    This means that the hardware acceleration "
            "feature has been disabled in the computer's BIOS.\n    Please enable this feature "
            "in your computer's BIOS.\n    Intel calls it 'VT-x'\n    AMD calls it 'AMD-V'\n    "
            "More information can be found here: ";
        text += HWACCEL_REFERENCE;
        text += "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
        vm.cleanup();
        return run_failed_final(st, ERR_EXEC, text.c_str(), false);
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        vm.cleanup();
        return run_failed_final(
            st, r,
            "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
            "configured to require\n    hardware acceleration for virtual machines, but your "
            "processor does not support the required feature.\n    Please report this issue to "
            "the project so that it can be addresssed.\n",
            false);
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        return run_failed_temporary(
            st,
            "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
            "hardware acceleration\n    for virtual machines feature in exclusive mode.\n",
            "Forign VM Hypervisor locked hardware acceleration features.");
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return run_failed_temporary(
            st,
            "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
            "virtual machine.\n    This might be a temporary problem and so this job will be "
            "rescheduled for another time.\n",
            "VM Hypervisor was unable to allocate enough memory to start VM.");
    }
    vm.cleanup();
    return run_failed_final(st, r, nullptr, true);
}

int driver_startup(DRIVER_STATE& st, int argc, const char* const* argv) {
    VBOX_VM& vm = *st.vm;
    DRIVER_RUNTIME& runtime = *st.runtime;
    Clock& clock = *st.clock;

    // Runtime and controller.
    vboxlog_msg("drennik (%d.%d.%d): starting", DRENNIK_VERSION_MAJOR, DRENNIK_VERSION_MINOR,
                DRENNIK_VERSION_RELEASE);
    runtime.parse_init_data_file();
    runtime.get_init_data(st.aid);
    // Every path the VM is given is built from the slot's: without it none
    // can be, and the job waits for a host where the slot can be read.
    std::string slot;
    if (!vm.get_slot_directory(slot)) {
        int err = errno;
        vboxlog_msg("ERROR: Cannot read the slot directory: %s", strerror(err));
        vboxlog_msg("Rescheduling execution for a later date.");
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY, "Slot directory could not be read.",
                                     false);
    }
    if (vm.initialize()) {
        vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY, "Detection of VM Hypervisor failed.",
                                     false);
    }

    // Command line and features.
    st.cmdline = parse_command_line(argc, argv);
    st.trickle_period = st.cmdline.trickle_period;
    vm.register_only = st.cmdline.register_only;
    st.checkpoint_offset = driver_checkpoint_offset();
    if (st.trickle_period > 0) {
        vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)", st.trickle_period);
    }
    if (!vm.vbox_version_display.empty()) {
        vboxlog_msg("Detected: %s", vm.vbox_version_display.c_str());
    }

    // Environment checks.
    // Without a project directory (standalone) there is no such file; the
    // name would be one at the root of the host.
    if (has_text(st.aid.project_dir)) {
        std::string app_info = std::string(st.aid.project_dir) + "/app_info.xml";
        if (orvik_file_exists(app_info.c_str())) {
            vboxlog_msg("Detected: Anonymous Platform Enabled");
        }
    }
    if (st.aid.using_sandbox) vboxlog_msg("Detected: Sandbox Configuration Enabled");
    if (st.aid.vbox_window || runtime.is_standalone()) {
        vboxlog_msg("Detected: Headless Mode Disabled");
        vm.headless = false;
    }
    if (st.aid.using_sandbox && st.aid.vbox_window) {
        vboxlog_msg("Invalid configuration detected.");
        vboxlog_msg(
            "NOTE: ORVIK cannot be installed as a service and run VirtualBox in headfull mode at "
            "the same time.");
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY,
                                     "Incompatible configuration detected.", false);
    }
    for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (vm.vbox_version.find(bad) != std::string::npos) {
            vboxlog_msg(
                "Incompatible version of VirtualBox detected. Please upgrade to a later version.");
            return driver_temporary_exit(
                st, DRIVER_DEFAULT_DELAY,
                "Incompatible version of VirtualBox detected; please upgrade.", true);
        }
    }
    std::string ready_message;
    if (!vm.is_system_ready(ready_message)) {
        vboxlog_msg(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY, ready_message.c_str(), false);
    }

    // Job description. The parser's own lines say what it passed over;
    // the line after each says where and why, for the project's author.
    VBOX_JOB_NOTE failure;
    int r = static_cast<VBOX_JOB&>(vm).parse(
        [&failure](const VBOX_JOB_NOTE& n) { log_job_note(n, failure); });
    if (r) {
        vboxlog_msg("ERROR: Cannot parse job file: %d", r);
        if (failure.kind != VBOX_JOB_NOTE::TAKEN) {
            vboxlog_msg("ERROR: vbox_job.xml line %d: %s.", failure.line,
                        vbox_job_note_text(failure).c_str());
        }
        return driver_finish(st, r);
    }
    vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)",
                vm.minimum_checkpoint_interval);
    if (vm.enable_shared_directory) prepare_shared_directories(st);

    driver_name_vm_and_files(vm, st.aid, st.cmdline, runtime.is_standalone());
    if (st.aid.vbox_window && !st.aid.using_sandbox) vm.headless = false;

    // Checkpoint state: its ports replace the job's, so that a restarted
    // job keeps the ports it announced and a new one gets fresh ones.
    st.checkpoint.parse();
    st.elapsed_time = st.checkpoint.elapsed_time;
    st.last_checkpoint_elapsed_time = st.checkpoint.elapsed_time;
    st.starting_cpu_time = st.checkpoint.cpu_time;
    st.cpu_time = st.starting_cpu_time;
    st.last_checkpoint_cpu_time = st.starting_cpu_time;
    vm.pf_host_port = st.checkpoint.webapi_port;
    vm.rd_host_port = st.checkpoint.remote_desktop_port;
    if (vm.job_duration != 0 && st.checkpoint.elapsed_time > vm.job_duration) {
        // Without this line the end is silent: a task log would stop after
        // the interval line and give no reason for status 197.
        vboxlog_msg("ERROR: The job has already run %g seconds, past its duration of %g seconds; "
                    "ending with status 197 and no finish file.",
                    st.checkpoint.elapsed_time, vm.job_duration);
        return DRIVER_JOB_TOO_LONG;
    }

    // Bringing the VM up. Only a run that used CPU time has a snapshot
    // worth restoring.
    r = vm.run(st.starting_cpu_time > 0);
    if (r) return driver_run_failed(st, r);

    vboxlog_msg("Reporting VM Process ID to ORVIK.");
    report_vm_pid(st);

    double deadline = clock.now() + ONLINE_TIMEOUT;
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        clock.sleep(1.0);
    } while (clock.now() <= deadline);
    vm.lower_vm_process_priority();
    vm.poll(true);
    if (!vm.online && clock.now() >= deadline) {
        vboxlog_msg("NOTE: VM failed to enter an online state within the timeout period.");
        vboxlog_msg(
            "  This might be a temporary problem and so this job will be rescheduled for another "
            "time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        vm.dump_hypervisor_logs(true);
        return driver_temporary_exit(st, DRIVER_DEFAULT_DELAY,
                                     "VM Hypervisor failed to enter an online state in a timely "
                                     "fashion.",
                                     false);
    }

    // Hand-over to the guest and to the loop.
    set_floppy_image(st.aid, vm);
    report_web_graphics_url(runtime, vm);
    report_remote_desktop_info(runtime, vm);
    st.checkpoint.webapi_port = vm.pf_host_port;
    st.checkpoint.remote_desktop_port = vm.rd_host_port;
    st.checkpoint.update(st.elapsed_time, st.starting_cpu_time);

    // The loop's variables that do not come from the checkpoint.
    st.checkpoint_interval = 0;
    st.fraction_done = 0;
    st.temporary_exit_delay = DRIVER_DEFAULT_DELAY;
    st.exit_code = 0;
    st.is_notice = false;
    st.message.clear();
    st.last_status_report_time = 0;
    st.bytes_sent = 0;
    st.bytes_received = 0;
    st.network_stats_countdown = 600;
    st.loop_count = 1;
    // The first pass applies the preferences and sets the interval.
    runtime.set_reread_app_info(true);
    return DRIVER_CONTINUE;
}
