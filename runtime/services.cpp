// The task's reports to the client: status messages, checkpoints and
// critical sections, fraction done, network wishes, and the small getters.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "procinfo.h"
#include "runtime_lock.h"
#include "runtime_state.h"
#include "util.h"

using orvik_runtime::rt;

int orvik_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
    if (rt.standalone || !rt.app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    int n = snprintf(msg, sizeof(msg),
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu_time, checkpoint_cpu_time, fraction);
    // Each piece fits: the three lines take well under 200 bytes.
    if (other_pid)
        n += snprintf(msg + n, sizeof(msg) - n, "<other_pid>%d</other_pid>\n", other_pid);
    if (sent) n += snprintf(msg + n, sizeof(msg) - n, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received)
        snprintf(msg + n, sizeof(msg) - n, "<bytes_received>%f</bytes_received>\n", received);
    client_block_lost();  // swaps the pages of a cut file before the write
    // The timer thread may send on the same channel.
    RuntimeLock lock;
    return rt.app_client_shm->shm->app_status.send_msg(msg) ? 0 : ERR_WRITE;
}

int orvik_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return orvik_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

double orvik_worker_thread_cpu_time() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

bool orvik_time_to_checkpoint() {
    if (!rt.ready_to_checkpoint) return false;
    // No quit, abort or suspend may cut the checkpoint short.
    ++rt.in_critical_section;
    return true;
}

int orvik_checkpoint_completed() {
    double cpu = orvik_worker_thread_cpu_time() + aid.wu_cpu_time;
    rt.last_wu_cpu_time = cpu;
    rt.last_checkpoint_cpu_time = cpu;
    rt.time_until_checkpoint = checkpoint_period_seconds();
    orvik_end_critical_section();
    rt.ready_to_checkpoint = false;
    return 0;
}

int orvik_begin_critical_section() {
    ++rt.in_critical_section;
    return 0;
}

int orvik_end_critical_section() {
    // Only the main thread changes the depth; the timer thread reads it.
    if (rt.in_critical_section > 0) --rt.in_critical_section;
    if (rt.in_critical_section || !rt.options.act_on_control) return 0;

    // Carry out what the section held back.
    if (orvik_status.no_heartbeat || orvik_status.quit_request) orvik_exit(0);
    if (orvik_status.abort_request) orvik_exit(194);
    RuntimeLock lock;
    if (!rt.suspend_request) return 0;
    rt.suspend_request = false;
    orvik_status.suspended = 1;
    lock.unlock();
    if (rt.options.control_descendants) suspend_or_resume_descendants(false);
    while (orvik_status.suspended)
        rt.clock->sleep(1.0);
    return 0;
}

int orvik_set_min_checkpoint_period(int seconds) {
    rt.app_min_checkpoint_period = seconds;
    if (rt.time_until_checkpoint < seconds) rt.time_until_checkpoint = seconds;
    return 0;
}

int orvik_fraction_done(double fraction) {
    rt.fraction_done = fraction;
    return 0;
}

double orvik_get_fraction_done() {
    return rt.fraction_done;
}

double orvik_elapsed_time() {
    return rt.running_interrupt_count * 0.1;
}

int orvik_wu_cpu_time(double& cpu) {
    cpu = rt.last_wu_cpu_time;
    return 0;
}

int orvik_need_network() {
    // have_network goes up when the client answers "<network_available/>".
    rt.want_network = true;
    rt.have_network = false;
    return 0;
}

int orvik_network_poll() {
    return rt.have_network ? 1 : 0;
}

int orvik_network_done() {
    rt.want_network = false;
    return 0;
}

int orvik_network_usage(double sent, double received) {
    rt.bytes_sent = sent;
    rt.bytes_received = received;
    return 0;
}

int orvik_register_timer_callback(void (*fn)()) {
    rt.timer_callback = fn;
    return 0;
}
