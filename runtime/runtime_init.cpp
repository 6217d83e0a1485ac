// Start-up of the runtime: options, the slot lock, the init data, the
// shared block or standalone mode, then the timer thread.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "runtime_state.h"
#include "util.h"

std::atomic<int> aid_client_pid{0};
std::atomic<double> aid_fraction_done_start{0};
std::atomic<double> aid_fraction_done_end{1};
bool have_whole_init_data = false;

namespace {

const char kLockFile[] = "orvik_lockfile";
const char kInitDataFile[] = "init_data.xml";
const char kMmapFile[] = "orvik_mmap_file";
// Standard error appended to stderr.txt in the slot, unbuffered.
const int kDiagFlags = 551;
// How long a second instance waits for the slot before it gives up.
const int kLockWaitSeconds = 35;

void publish_init_data() {
    aid_client_pid = aid.client_pid;
    aid_fraction_done_start = aid.fraction_done_start;
    aid_fraction_done_end = aid.fraction_done_end;
}

// Takes the slot lock; a second instance in the slot waits once, then
// leaves with a temporary exit so the client retries it later.
void lock_slot() {
    char buf[256];
    int retval = file_lock.lock(kLockFile);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
            orvik_msg_prefix(buf, sizeof(buf)), retval, kLockWaitSeconds);
    orvik_sleep(kLockWaitSeconds);
    retval = file_lock.lock(kLockFile);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
            orvik_msg_prefix(buf, sizeof(buf)), retval);
    orvik_temporary_exit(
        600, "Waiting to acquire slot directory lock.  Another instance may be running.", false);
    // Its file could not be written (logged): end all the same, for the
    // task must not run in a slot it has not locked.
    orvik_exit(1);
}

void attach_client_shm() {
    char buf[256];
    app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval;
    if (aid.shm_key == -1) {
        // The client may cut the file while the task runs; the timer
        // thread watches its size through the descriptor kept here.
        retval = attach_shmem_mmap_watched(kMmapFile, &p, &app_client_shm_size, &app_client_shm_fd);
    } else {
        retval = attach_shmem(aid.shm_key, &p);
    }
    if (retval == 0 && p) {
        app_client_shm->shm = static_cast<SHARED_MEM*>(p);
        return;
    }
    delete app_client_shm;
    app_client_shm = nullptr;
    fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
            orvik_msg_prefix(buf, sizeof(buf)), -1);
    standalone = true;
}

// The reader takes any number, "inf" and "nan" among them; casting those
// (or anything past an int) to whole seconds is undefined. Not a number
// and values below 0 count as no period given, larger ones as the longest.
double sane_checkpoint_period(double period) {
    if (!(period > 0)) return 0;
    return period > kMaxCheckpointPeriod ? kMaxCheckpointPeriod : period;
}

}  // namespace

int checkpoint_period_seconds() {
    int period = static_cast<int>(sane_checkpoint_period(aid.checkpoint_period));
    int min = app_min_checkpoint_period;
    if (min > period) period = min;
    return period ? period : 300;
}

int orvik_parse_init_data_file() {
    char buf[256];
    // Read into a record of its own: the one in use stays until the new one
    // is whole, so a file the client is rewriting, or a cut one, never
    // takes away the throttles, the client's pid or the earlier CPU time.
    APP_INIT_DATA fresh;
    fresh.checkpoint_period = 300;
    const char* outcome =
        have_whole_init_data ? "keeping the init data read before" : "running in standalone mode";
    int retval = ERR_FOPEN;
    FILE* f = orvik_file_exists(kInitDataFile) ? orvik_fopen(kInitDataFile, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - %s\n", orvik_msg_prefix(buf, sizeof(buf)),
                outcome);
    } else {
        retval = parse_init_data_file(f, fresh);
        fclose(f);
        if (retval) {
            fprintf(stderr, "%s Can't parse init data file - %s\n",
                    orvik_msg_prefix(buf, sizeof(buf)), outcome);
        }
    }
    if (retval == 0) {
        double period = sane_checkpoint_period(fresh.checkpoint_period);
        if (period != fresh.checkpoint_period) {
            fprintf(stderr, "%s checkpoint_period %g in init data is out of range; using %g\n",
                    orvik_msg_prefix(buf, sizeof(buf)), fresh.checkpoint_period, period);
            fresh.checkpoint_period = period;
        }
    }
    // A failed first read still leaves its defaults (and whatever it got)
    // for a task that then runs alone; a failed re-read leaves all as it was.
    if (retval == 0 || !have_whole_init_data) {
        aid = fresh;
        publish_init_data();
    }
    if (retval == 0) have_whole_init_data = true;
    return retval;
}

int orvik_init_options_general(ORVIK_OPTIONS& opt) {
    char buf[256];
    options = opt;
    if (!diagnostics_is_initialized()) {
        int retval = orvik_init_diagnostics(kDiagFlags);
        if (retval) return retval;
    }
    orvik_status.no_heartbeat = 0;
    orvik_status.suspended = 0;
    orvik_status.quit_request = 0;
    orvik_status.abort_request = 0;

    if (options.owns_slot) lock_slot();

    if (orvik_parse_init_data_file()) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                orvik_msg_prefix(buf, sizeof(buf)));
    } else {
        attach_client_shm();
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_period_seconds();
    // Without a client nobody sends heartbeats.
    if (standalone) options.watch_heartbeat = 0;
    heartbeat_giveup_count = interrupt_count + 300;
    return 0;
}

int orvik_init_options(ORVIK_OPTIONS* opt) {
    ORVIK_OPTIONS o = *opt;
    if (o.fork_monitor) {
        pid_t child = fork();
        if (child < 0) return ERR_FORK;
        if (child > 0) {
            // The monitor relays the client's requests by signals; the
            // status messages come from the task itself.
            ORVIK_OPTIONS monitor = o;
            monitor.report_status = 0;
            int retval = orvik_init_options_general(monitor);
            if (retval) {
                kill(child, SIGKILL);
                return retval;
            }
            parallel_master(child);
        }
        // The task runs under the monitor, which owns the slot and talks
        // to the client.
        o.owns_slot = 0;
        o.watch_heartbeat = 0;
        o.handle_control = 0;
        o.fork_monitor = 0;
        o.control_descendants = 0;
    }
    int retval = orvik_init_options_general(o);
    if (retval) return retval;
    return start_timer_thread();
}

int orvik_init() {
    ORVIK_OPTIONS o{0, 1, 1, 1, 1, 1, 0, 0};
    return orvik_init_options(&o);
}

int orvik_init_parallel() {
    ORVIK_OPTIONS o{0, 1, 1, 1, 1, 1, 1, 0};
    return orvik_init_options(&o);
}

int orvik_is_standalone() {
    return standalone ? 1 : 0;
}
