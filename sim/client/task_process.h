// The task's process: started without a shell in its own process group,
// watched without blocking, and never left behind.
#ifndef DRENNIK_SIM_CLIENT_TASK_PROCESS_H
#define DRENNIK_SIM_CLIENT_TASK_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

// How a process ended, decoded from its wait status in one place.
struct TASK_EXIT {
    bool signaled = false;
    int status = 0;  // exit code, or 128 + the signal number
    int signal = 0;  // 0 unless signaled
};
TASK_EXIT decode_wait_status(int wstatus);

class TASK_PROCESS {
  public:
    TASK_PROCESS() = default;
    // A task still running here is killed (its whole group) and reaped.
    ~TASK_PROCESS();
    TASK_PROCESS(const TASK_PROCESS&) = delete;
    TASK_PROCESS& operator=(const TASK_PROCESS&) = delete;

    // Runs program (a path, or a name looked up on PATH) with args after
    // argv[0], in dir, stdin from /dev/null, stdout and stderr appended to
    // dir/stdout.txt and dir/stderr.txt, default signal handling and an
    // empty signal mask, in a new process group. Returns 0, -147 (fork
    // failed) or -148 with err set when the program could not be run (the
    // child is reaped then).
    int start(const std::string& program, const std::vector<std::string>& args,
              const std::string& dir, std::string& err);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Reaps the task if it has ended: true and how, once.
    bool poll(TASK_EXIT& e);
    // Sends sig to the task's process group.
    void kill_group(int sig) const;

  private:
    pid_t pid_ = -1;
};

#endif  // DRENNIK_SIM_CLIENT_TASK_PROCESS_H
