// The floor of supervising a VM: nothing but the state query, once a
// second. It starts `VBoxManage -q showvminfo NAME --machinereadable` (found
// on PATH, no shell), reads its output through a pipe, picks the state line
// out and collects the child, paced to whole seconds from its start, for
// SECONDS seconds (or until SIGTERM). What a supervisor spends beyond this
// is its own overhead.
//   floor_state_poll NAME SECONDS
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "program_info.h"

extern char** environ;

namespace {

volatile sig_atomic_t stop = 0;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One state query; the VMState value, or "" when it failed.
std::string query(const char* name) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    char arg0[] = "VBoxManage", quiet[] = "-q", cmd[] = "showvminfo", mr[] = "--machinereadable";
    char* argv[] = {arg0, quiet, cmd, const_cast<char*>(name), mr, nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "VBoxManage", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(p[0], buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    close(p[0]);
    size_t at = out.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    size_t end = out.find('"', at);
    return end == std::string::npos ? "" : out.substr(at, end - at);
}

}  // namespace

int main(int argc, char** argv) {
    if (answer_program_info(argc, argv, "floor_state_poll",
                            "usage: floor_state_poll NAME SECONDS\n"
                            "       floor_state_poll --help | --version\n"
                            "\n"
                            "The floor of supervising a VM, for overhead_bench: nothing but\n"
                            "VBoxManage -q showvminfo NAME --machinereadable (found on PATH)\n"
                            "once a second for SECONDS seconds, or until SIGTERM.\n")) {
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: floor_state_poll NAME SECONDS\n");
        return 2;
    }
    const char* name = argv[1];
    double seconds = atof(argv[2]);
    struct sigaction sa {};
    sa.sa_handler = [](int) { stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    double start = now();
    long passes = 0, failed = 0;
    for (long tick = 0; !stop && tick < seconds; ++tick) {
        double due = start + static_cast<double>(tick);
        double wait = due - now();
        if (wait > 0) {
            timespec ts;
            ts.tv_sec = static_cast<time_t>(wait);
            ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
            if (nanosleep(&ts, nullptr) != 0 && stop) break;
        }
        ++passes;
        if (query(name).empty()) ++failed;
    }
    fprintf(stderr, "floor_state_poll: %ld queries, %ld without a state\n", passes, failed);
    return failed == passes ? 1 : 0;
}
