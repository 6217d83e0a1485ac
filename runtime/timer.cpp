// The timer thread, which keeps the task in touch with the client every
// 0.1 s (and ends the process when the client asks), and the main thread's
// SIGALRM handler, which holds the main thread while the task is suspended.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "diagnostics.h"
#include "filesys.h"
#include "runtime_lock.h"
#include "runtime_state.h"
#include "util.h"

using orvik_runtime::rt;

// The thread's stack is kept small; every buffer on it is at most a few
// KiB. Sanitizer builds need more room for their instrumentation.
#ifndef ORVIK_TIMER_STACK_SIZE
#define ORVIK_TIMER_STACK_SIZE 32768
#endif

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the SIGALRM handler reads these atomics");

namespace {

double process_cpu_time() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

void send_progress() {
    rt.last_wu_cpu_time = process_cpu_time() + rt.initial_wu_cpu_time;
    update_app_progress(rt.last_wu_cpu_time, rt.last_checkpoint_cpu_time);
}

void read_trickle_down_channel() {
    char buf[MSG_CHANNEL_SIZE];
    if (!rt.app_client_shm->shm->trickle_down.get_msg(buf)) return;
    orvik_info("Received Trickle Down Message");
    if (strstr(buf, "<have_trickle_down/>")) rt.have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

// How often a trickle file the client has not taken is looked for (and
// announced again): the client takes a file within moments of its notice.
const int kTrickleRecheckTicks = 100;

void send_trickle_up_notice() {
    char buf[64];
    buf[0] = 0;
    if (rt.have_new_trickle_up) strcat(buf, "<have_new_trickle_up/>\n");
    if (rt.have_new_upload_file) strcat(buf, "<have_new_upload_file/>\n");
    orvik_info("Sending Trickle Up Message");
    if (rt.app_client_shm->shm->trickle_up.send_msg(buf)) {
        rt.have_new_trickle_up = false;
        rt.have_new_upload_file = false;
        rt.next_trickle_check = rt.interrupt_count + kTrickleRecheckTicks;
    }
}

// A trickle file is there until the client takes it, and a new trickle
// is refused while it is; one whose notice was lost (sent in the last
// second of an earlier run, or read and dropped by the client) would
// block them for good. So it is announced again while it stays and no
// notice waits unread. The file is written whole (renamed into place), so
// it is never announced half-written.
void announce_pending_trickle_up(int count) {
    if (rt.have_new_trickle_up || count < rt.next_trickle_check) return;
    rt.next_trickle_check = count + kTrickleRecheckTicks;
    if (rt.app_client_shm->shm->trickle_up.has_msg()) return;
    if (orvik_file_exists(kTrickleUpFile)) rt.have_new_trickle_up = true;
}

// A flag whose channel is busy stays up for the next second. The flag is
// lowered under the lock that the setter raises it under, so a newer text
// stored meanwhile raises it again instead of being lost.
void send_display_info() {
    char buf[MSG_CHANNEL_SIZE];
    MSG_CHANNEL& ch = rt.app_client_shm->shm->display_info;
    if (rt.send_web_graphics_url && !ch.has_msg()) {
        {
            RuntimeLock lock;
            snprintf(buf, sizeof(buf), "<web_graphics_url>%s</web_graphics_url>",
                     rt.web_graphics_url);
            rt.send_web_graphics_url = false;
        }
        ch.send_msg(buf);
    }
    if (rt.send_remote_desktop_addr && !ch.has_msg()) {
        {
            RuntimeLock lock;
            snprintf(buf, sizeof(buf), "<remote_desktop_addr>%s</remote_desktop_addr>",
                     rt.remote_desktop_addr);
            rt.send_remote_desktop_addr = false;
        }
        ch.send_msg(buf);
    }
}

// One pass of the timer thread, after its 0.1 s sleep.
void timer_tick() {
    if (rt.orvik_disable_timer_thread) return;
    // First, so that nothing below touches a file the client has cut.
    if (rt.app_client_shm) client_block_lost();
    if (rt.finishing) {
        // The last status message; from now on the thread only sleeps.
        if (rt.options.report_status) send_progress();
        // A trickle of the last second still gets its one chance.
        if (!rt.standalone && rt.app_client_shm &&
            (rt.have_new_trickle_up || rt.have_new_upload_file)) {
            send_trickle_up_notice();
        }
        rt.orvik_disable_timer_thread = true;
        return;
    }

    int count = ++rt.interrupt_count;
    if (!orvik_status.suspended) ++rt.running_interrupt_count;

    if (rt.app_client_shm) {
        if (rt.options.watch_heartbeat) handle_heartbeat_msg();
        if (rt.handle_trickle_downs) read_trickle_down_channel();
        if (rt.options.handle_control) {
            char buf[MSG_CHANNEL_SIZE];
            if (rt.app_client_shm->shm->process_control_request.get_msg(buf))
                handle_control_msg(buf);
        }
    }

    if (count % 10) return;

    // Once a second from here on.
    if (!rt.ready_to_checkpoint) {
        if (--rt.time_until_checkpoint <= 0) rt.ready_to_checkpoint = true;
    }

    // Once the client is known to be gone there is nothing more to learn:
    // the flag stays up, and the log says so once.
    const char* death = nullptr;
    if (rt.options.watch_heartbeat && !orvik_status.no_heartbeat) death = client_death();
    if (death) {
        bool act = rt.options.act_on_control && !rt.in_critical_section;
        // Before the lines: a main thread held in the suspend hold may keep
        // the locks they take, and claiming the exit lets it go.
        if (act) claim_exit(0);
        char buf[256];
        fprintf(stderr, "%s%s", orvik_msg_prefix(buf, sizeof(buf)), death);
        fprintf(stderr, "%s timer handler: client dead, exiting\n",
                orvik_msg_prefix(buf, sizeof(buf)));
        if (act) exit_from_timer_thread(0);
        orvik_status.no_heartbeat = 1;
        record_request();
    }

    if (rt.options.report_status && !orvik_status.suspended) send_progress();

    if (!rt.standalone && rt.app_client_shm) {
        announce_pending_trickle_up(count);
        if (rt.have_new_trickle_up || rt.have_new_upload_file) send_trickle_up_notice();
    }

    void (*callback)() = rt.timer_callback;
    if (callback) callback();

    if (rt.app_client_shm) send_display_info();
}

}  // namespace

void* timer_thread(void*) {
    // The interval timer's signal must always reach the main thread.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) {
        rt.clock->sleep(0.1);
        timer_tick();
    }
    return nullptr;
}

void exit_from_timer_thread(int status) {
    claim_exit(status);
    orvik_exit(status);
}

// The signal strikes the main thread wherever it is: inside malloc, or
// within stdio or the time-zone code with their locks taken. So the handler
// only reads lock-free atomics and sleeps; everything else of a quit, an
// abort or a dead client (the lines, the lock file, the descendants, the
// flush) is done by the timer thread, which ends the process itself.
void worker_signal_handler(int) {
    if (!rt.options.act_on_control) return;
    int saved_errno = errno;
    // Holds the main thread while the task is suspended. An exit begun
    // meanwhile lets it go: held, it could keep a lock that the exit needs.
    while (orvik_status.suspended && !rt.in_critical_section && !rt.worker_thread_exit_flag) {
        struct timespec ts = {0, 100000000};
        nanosleep(&ts, nullptr);
    }
    errno = saved_errno;
}

int start_timer_thread() {
    char buf[256];
    rt.worker_thread_handle = pthread_self();

    // Without it the main thread's wait for a request sleeps its time out:
    // the task still works, and acts on requests a little later.
    open_request_wake();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ORVIK_TIMER_STACK_SIZE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The new thread inherits a mask with SIGALRM blocked, so not even its
    // first instants can take the signal meant for the main thread.
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved);
    int retval = pthread_create(&rt.timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                orvik_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("orvik start_timer_thread() sigaction");
        return retval;
    }

    // The interval timer is needed only where the handler holds the main
    // thread while the task is suspended; otherwise the handler has nothing
    // to do, and ten wake-ups a second of a task that sleeps most of the
    // time would be pure overhead on the host.
    if (!rt.options.act_on_control) return 0;
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("orvik start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}
