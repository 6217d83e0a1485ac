// Start-up of the runtime: options, the slot lock, the init data, the
// shared block or standalone mode, then the timer thread.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "runtime_state.h"
#include "unique_fd.h"
#include "util.h"

using orvik_runtime::rt;

namespace {

const char kLockFile[] = "orvik_lockfile";
const char kInitDataFile[] = "init_data.xml";
const char kMmapFile[] = "orvik_mmap_file";
// Standard error appended to stderr.txt in the slot, unbuffered.
const int kDiagFlags = 551;
// How long a second instance waits for the slot before it gives up.
const int kLockWaitSeconds = 35;
// When the client starts a task again after its init data did not read.
const int kInitDataRetrySeconds = 300;

// Kills and reaps the forked task of a monitor that will not take the
// slot: the task must not run, unsupervised, in a slot it does not own.
void end_task_without_lock() {
    if (rt.task_without_lock <= 0) return;
    kill(rt.task_without_lock, SIGKILL);
    while (waitpid(rt.task_without_lock, nullptr, 0) < 0 && errno == EINTR) {
    }
    rt.task_without_lock = 0;
}

void publish_init_data() {
    rt.aid_client_pid = aid.client_pid;
    rt.aid_fraction_done_start = aid.fraction_done_start;
    rt.aid_fraction_done_end = aid.fraction_done_end;
}

// Takes the slot lock; a second instance in the slot waits once, then
// leaves with a temporary exit so the client retries it later.
void lock_slot() {
    char buf[256];
    int retval = rt.file_lock.lock(kLockFile);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
            orvik_msg_prefix(buf, sizeof(buf)), retval, kLockWaitSeconds);
    rt.clock->sleep(kLockWaitSeconds);
    retval = rt.file_lock.lock(kLockFile);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
            orvik_msg_prefix(buf, sizeof(buf)), retval);
    end_task_without_lock();
    orvik_temporary_exit(
        600, "Waiting to acquire slot directory lock.  Another instance may be running.", false);
    // Its file could not be written (logged): end all the same, for the
    // task must not run in a slot it has not locked.
    orvik_exit(1);
}

// The client wrote an init data file that cannot be read. Standalone mode
// would leave the task without a heartbeat, control requests or status
// messages, out of the client's reach, so ask to be started again instead:
// a file the client left cut short is likely whole by the next start.
void leave_on_unusable_init_data(int error) {
    char buf[256];
    fprintf(stderr,
            "%s Init data file there but unusable (%d) - not running in standalone mode, where "
            "the client could not control the task; temporary exit (%ds)\n",
            orvik_msg_prefix(buf, sizeof(buf)), error, kInitDataRetrySeconds);
    orvik_temporary_exit(kInitDataRetrySeconds, "Can't read the init data file.", false);
    // Its file could not be written (logged): end all the same.
    orvik_exit(1);
}

void attach_client_shm() {
    char buf[256];
    rt.app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval;
    if (aid.shm_key == -1) {
        // The client may cut the file while the task runs; the timer
        // thread watches its size through the descriptor kept here.
        retval = attach_shmem_mmap_watched(kMmapFile, &p, &rt.app_client_shm_size,
                                           &rt.app_client_shm_fd);
    } else {
        retval = attach_shmem(aid.shm_key, &p);
    }
    if (retval == 0 && p) {
        rt.app_client_shm->shm = static_cast<SHARED_MEM*>(p);
        shmem_watch_block(p, rt.app_client_shm_size, rt.app_client_shm_fd);
        return;
    }
    delete rt.app_client_shm;
    rt.app_client_shm = nullptr;
    fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
            orvik_msg_prefix(buf, sizeof(buf)), -1);
    rt.standalone = true;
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
    int min = rt.app_min_checkpoint_period;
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
    const char* outcome = rt.have_whole_init_data ? "keeping the init data read before"
                                                  : "running in standalone mode";
    int retval = ERR_FOPEN;
    FILE* f = orvik_file_exists(kInitDataFile) ? orvik_fopen(kInitDataFile, "r") : nullptr;
    if (!f) {
        if (rt.have_whole_init_data || !rt.standalone_note_written) {
            fprintf(stderr, "%s Can't open init data file - %s\n",
                    orvik_msg_prefix(buf, sizeof(buf)), outcome);
        }
        if (!rt.have_whole_init_data) rt.standalone_note_written = true;
    } else {
        retval = parse_init_data_file(f, fresh);
        fclose(f);
        if (retval) {
            // A re-read keeps what it had; a first read that fails ends
            // the start-up (see the caller), so its code is what matters.
            if (rt.have_whole_init_data) {
                fprintf(stderr, "%s Can't parse init data file - %s\n",
                        orvik_msg_prefix(buf, sizeof(buf)), outcome);
            } else {
                fprintf(stderr, "%s Can't parse init data file (%d)\n",
                        orvik_msg_prefix(buf, sizeof(buf)), retval);
            }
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
    if (retval == 0 || !rt.have_whole_init_data) {
        aid = fresh;
        publish_init_data();
    }
    if (retval == 0) rt.have_whole_init_data = true;
    return retval;
}

int orvik_init_options_general(ORVIK_OPTIONS& opt) {
    char buf[256];
    rt.options = opt;
    if (!diagnostics_is_initialized()) {
        int retval = orvik_init_diagnostics(kDiagFlags);
        if (retval) return retval;
    }
    orvik_status.no_heartbeat = 0;
    orvik_status.suspended = 0;
    orvik_status.quit_request = 0;
    orvik_status.abort_request = 0;

    if (rt.options.owns_slot) lock_slot();

    int retval = orvik_parse_init_data_file();
    // Only a missing file means there is no client.
    if (retval && orvik_file_exists(kInitDataFile)) leave_on_unusable_init_data(retval);
    if (retval) {
        rt.standalone = true;
    } else if (rt.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                orvik_msg_prefix(buf, sizeof(buf)));
    } else {
        attach_client_shm();
    }

    rt.initial_wu_cpu_time = aid.wu_cpu_time;
    rt.last_checkpoint_cpu_time = aid.wu_cpu_time;
    rt.last_wu_cpu_time = aid.wu_cpu_time;
    rt.fraction_done = -1;
    rt.time_until_checkpoint = checkpoint_period_seconds();
    // Without a client nobody sends heartbeats.
    if (rt.standalone) rt.options.watch_heartbeat = 0;
    rt.heartbeat_giveup_count = rt.interrupt_count + 300;
    return 0;
}

int orvik_init_options(ORVIK_OPTIONS* opt) {
    ORVIK_OPTIONS o = *opt;
    if (o.fork_monitor) {
        // The task waits at this gate until the monitor holds the slot: a
        // byte means go on, the end of the stream (the monitor gave up or
        // died) means leave without having touched the slot. A socket, so
        // that the monitor's send to a task already gone is an error, not
        // a SIGPIPE.
        int gate[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) return ERR_SOCKET;
        unique_fd monitor_end(gate[0]), task_end(gate[1]);
        const pid_t monitor_pid = getpid();
        pid_t child = fork();
        if (child < 0) return ERR_FORK;
        if (child > 0) {
            task_end.reset();
            rt.task_without_lock = child;
            // The monitor relays the client's requests by signals; the
            // status messages come from the task itself.
            ORVIK_OPTIONS monitor = o;
            monitor.report_status = 0;
            int retval = orvik_init_options_general(monitor);
            if (retval) {
                end_task_without_lock();
                return retval;
            }
            rt.task_without_lock = 0;
            const char go = 1;
            ssize_t n;
            do {
                n = send(monitor_end.get(), &go, 1, MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            monitor_end.reset();
            // The send fails only when the task has already ended; the
            // monitor then reports that end like any other.
            parallel_master(child);
        }
        monitor_end.reset();
        // A task whose monitor is gone is under nobody's control.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != monitor_pid) _exit(0);
        char go = 0;
        ssize_t n;
        do {
            n = read(task_end.get(), &go, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) _exit(0);
        task_end.reset();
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
    return rt.standalone ? 1 : 0;
}
