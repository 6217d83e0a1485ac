#include "backend_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "runtime_testing.h"

extern char** environ;

namespace backendtest {

namespace {

// Sets or (with had == false) removes an environment variable.
void restore_env(const char* name, bool had, const std::string& value) {
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// Both ends of a pipe, closed when the object goes away.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

// The back end's tests run the runner's retry pauses on a fake clock, so a
// retry of a locked command comes at once, inside the moment the stand-in
// still holds a machine's lock after its VM process ended the session; the
// retry would then fail as often as it is tried. That moment is tested where
// real time passes (the stand-in's own tests and the end-to-end runs), so
// here it is off unless a test sets it first (the first setting counts).
const char kNoLockAfterSession[] = "vm unlock-delay 0\n";

}  // namespace

TaskWorld::TaskWorld() {
    cd_.reset(new testutil::ScopedChdir(slot_.path()));

    const char* h = getenv("VBOX_USER_HOME");
    had_home_ = h != nullptr;
    if (h) old_home_ = h;
    setenv("VBOX_USER_HOME", home_.path().c_str(), 1);

    const char* p = getenv("PATH");
    old_path_ = p ? p : "";
    std::string path = DRENNIK_SIM_BIN_DIR;
    if (!old_path_.empty()) path += ":" + old_path_;
    setenv("PATH", path.c_str(), 1);

    // Assignment frees any preferences text the record held.
    aid = APP_INIT_DATA();
    snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", project_.path().c_str());
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "test_result");
    aid.slot = 0;
    sim_conf("");
}

TaskWorld::~TaskWorld() {
    // VM processes run detached; without this they would outlive the test
    // and keep the home (about to be removed) busy.
    vbm({"simctl", "kill-all"});
    aid = APP_INIT_DATA();
    restore_env("VBOX_USER_HOME", had_home_, old_home_);
    setenv("PATH", old_path_.c_str(), 1);
    cd_.reset();
}

void TaskWorld::sim_conf(const std::string& text) const {
    testutil::write_file(home_.file("sim.conf"), text + kNoLockAfterSession);
}

void TaskWorld::guest_image(const std::string& name, const std::string& program) const {
    testutil::write_file(slot_.file(name), "#!sim-guest\n" + program);
}

std::vector<std::string> TaskWorld::replay() const {
    std::vector<std::string> lines;
    std::istringstream in(testutil::read_file(slot_.file("vbox_replay.txt")));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string TaskWorld::vbm(const std::vector<std::string>& args, int* status) const {
    if (status) *status = -1;
    std::string program = std::string(DRENNIK_SIM_BIN_DIR) + "/VBoxManage";
    std::vector<std::string> full = {program, "-q"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Pipe out;
    if (out.fd[0] < 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    out.close_end(1);
    if (rc != 0) return "";

    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out.fd[0], buf, sizeof(buf));
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return text;
}

}  // namespace backendtest
