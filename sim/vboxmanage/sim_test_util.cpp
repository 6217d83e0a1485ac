#include "sim_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "unique_fd.h"

extern char** environ;

namespace simtest {
namespace {

// How long the output pipes may stay open after VBoxManage itself has
// ended. Longer means a process it started (a VM) kept our descriptors,
// which the tool must never let happen.
constexpr int kPipeGraceMs = 10000;

std::vector<std::string> child_env(const std::string& home) {
    std::vector<std::string> env;
    std::string path = std::string(DRENNIK_SIM_BIN_DIR);
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "VBOX_USER_HOME=", 15) == 0) continue;
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            path += ":" + std::string(*e + 5);
            continue;
        }
        env.emplace_back(*e);
    }
    env.push_back("VBOX_USER_HOME=" + home);
    env.push_back("PATH=" + path);
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads both pipes until they close, so that neither fills up while we
// wait on the other.
void drain(unique_fd& out_fd, unique_fd& err_fd, pid_t pid, Run& run) {
    int status = 0;
    bool exited = false;
    auto exit_time = std::chrono::steady_clock::now();
    while (out_fd.valid() || err_fd.valid()) {
        pollfd fds[2];
        int n = 0;
        if (out_fd.valid()) fds[n++] = {out_fd.get(), POLLIN, 0};
        if (err_fd.valid()) fds[n++] = {err_fd.get(), POLLIN, 0};
        int r = poll(fds, static_cast<nfds_t>(n), 100);
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < n && r > 0; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            bool is_out = out_fd.valid() && fds[i].fd == out_fd.get();
            char buf[8192];
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (got > 0) {
                (is_out ? run.out : run.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (is_out ? out_fd : err_fd).reset();
            }
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            exit_time = std::chrono::steady_clock::now();
        }
        if (exited && std::chrono::steady_clock::now() - exit_time >
                          std::chrono::milliseconds(kPipeGraceMs)) {
            ADD_FAILURE() << "VBoxManage ended but its output stays open: "
                             "a process it started holds the caller's descriptors";
            break;
        }
    }
    if (!exited) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    run.status = decode_status(status);
}

}  // namespace

std::string sim_bin(const std::string& name) {
    return std::string(DRENNIK_SIM_BIN_DIR) + "/" + name;
}

SimHome::SimHome() = default;

SimHome::~SimHome() {
    // Ends the VMs before the folders go; a sub-command that does not exist
    // yet just fails.
    vbm({"simctl", "kill-all"});
}

void SimHome::conf(const std::string& text) const {
    testutil::write_file(home_.file("sim.conf"), text);
}

Run SimHome::vbm(const std::vector<std::string>& args) const {
    Run run;
    // Everything the child needs is built before fork: the test binary may
    // have threads, and a forked child may only call async-signal-safe code.
    std::string exe = sim_bin("VBoxManage");
    std::vector<std::string> argv_s{"VBoxManage"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_env(home());
    std::vector<char*> argv = c_strings(argv_s);
    std::vector<char*> envp = c_strings(env_s);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    unique_fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return run;
    unique_fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    unique_fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd.valid()) return run;

    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(null_fd.get(), 0) < 0 || dup2(out_w.get(), 1) < 0 || dup2(err_w.get(), 2) < 0) {
            _exit(127);
        }
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    out_w.reset();
    err_w.reset();
    drain(out_r, err_r, pid, run);
    return run;
}

}  // namespace simtest
