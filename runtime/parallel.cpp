// The monitor of fork mode: the parent process talks to the client and
// relays its requests to the child that runs the task, by signals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "diagnostics.h"
#include "runtime_state.h"
#include "util.h"

using orvik_runtime::rt;

namespace {

// orvik_finish takes an exit status; a raw wait status would be cut to its
// low byte by the exit and report a failed task (exit 1 = 256) as a success.
int task_exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return DIAG_SIGNAL_EXIT_CODE;
}

}  // namespace

void parallel_master(int child_pid) {
    char buf[MSG_CHANNEL_SIZE];
    for (;;) {
        rt.clock->sleep(0.1);
        int count = ++rt.interrupt_count;
        if (rt.app_client_shm) {
            client_block_lost();  // before the reads: a cut file would fault
            handle_heartbeat_msg();
            if (rt.app_client_shm->shm->process_control_request.get_msg(buf)) {
                if (strstr(buf, "<suspend/>")) {
                    kill(child_pid, SIGSTOP);
                } else if (strstr(buf, "<resume/>")) {
                    kill(child_pid, SIGCONT);
                } else if (strstr(buf, "<quit/>")) {
                    break;
                } else if (strstr(buf, "<abort/>")) {
                    kill(child_pid, SIGKILL);
                    orvik_exit(194);
                }
            }
            if (client_dead()) break;
        }
        if (count % 10 == 0) {
            int status;
            if (waitpid(child_pid, &status, WNOHANG) == child_pid) {
                orvik_finish(task_exit_status(status));
            }
        }
    }
    kill(child_pid, SIGKILL);
    orvik_exit(0);
}
