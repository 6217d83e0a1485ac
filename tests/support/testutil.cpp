/*
 * Gives tests scratch directories, file access, captured stderr, polling, and child processes that
 * run the test binary again. A child run passes through one registry: ChildMode objects fill it,
 * child_argv puts the mode's name on a command line, spawn_child executes that, and
 * dispatch_child_mode in the new process looks the name up. Because exec starts a fresh image, the
 * registration has to run again there before dispatch_child_mode is called, and nothing else set
 * up in the parent's memory reaches the child.
 */
#include "testutil.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace testutil {
namespace {

const char kChildFlag[] = "--drennik-test-child=";

// Built on first call, so ChildMode objects in different source files can register during static
// initialisation in whatever order those files are initialised.
std::map<std::string, ChildMain>& child_modes() {
    static std::map<std::string, ChildMain> modes;
    return modes;
}

std::string self_exe() {
    char buf[4096];
    // readlink writes no terminator; the spare byte leaves room for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "/proc/self/exe";
    buf[n] = '\0';
    return buf;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

}  // namespace

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/drennik-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and its result points
    // into tmpl.
    char* made = mkdtemp(&tmpl[0]);
    if (!made) {
        perror("mkdtemp");
        abort();
    }
    path_ = made;
}

TempDir::~TempDir() {
    // For looking at what a test left (a task's slot, its logs) afterwards.
    const char* keep = getenv("DRENNIK_KEEP_TEST_DIRS");
    if (keep && *keep) {
        fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    // FTW_DEPTH visits a directory after its contents, since remove only deletes empty ones;
    // FTW_PHYS deletes symbolic links without following them.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

ScopedChdir::ScopedChdir(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) old_ = buf;
    if (chdir(dir.c_str()) != 0) {
        perror("chdir");
        abort();
    }
}

ScopedChdir::~ScopedChdir() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) perror("chdir back");
}

std::string source_path(const std::string& relative) {
    return std::string(DRENNIK_SOURCE_DIR) + "/" + relative;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string capture_stderr(const std::function<void()>& fn) {
    TempDir dir;
    std::string path = dir.file("stderr.txt");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || fd < 0) {
        perror("capture_stderr");
        abort();
    }
    dup2(fd, 2);
    close(fd);
    fn();
    // Must come before descriptor 2 is restored, or buffered text would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return read_file(path);
}

std::vector<std::string> log_messages(const std::string& log) {
    std::vector<std::string> msgs;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find("): ");
        // Skips the three characters of the separator: "(42): ready" gives "ready". A line without
        // it is kept whole.
        msgs.push_back(p == std::string::npos ? line : line.substr(p + 3));
    }
    return msgs;
}

ChildMode::ChildMode(const std::string& name, ChildMain fn) {
    child_modes()[name] = std::move(fn);
}

std::vector<std::string> child_argv(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{self_exe(), kChildFlag + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int spawn_child(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = child_argv(name, args);
    std::vector<char*> cargv;
    // These pointers refer to the strings in argv, which must stay unchanged until execv.
    for (auto& a : argv)
        cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execv(cargv[0], cargv.data());
        // Avoids running the parent's exit handlers and flushing its copied buffers; the caller
        // sees a failed exec as status 127, not -1.
        _exit(127);
    }
    return pid;
}

int wait_child(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, SIGKILL (9) gives 137, the same value as a plain exit with 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int run_child(const std::string& name, const std::vector<std::string>& args) {
    int pid = spawn_child(name, args);
    return pid < 0 ? -1 : wait_child(pid);
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (cond()) return true;
        // Checks once more, as the condition may have come true since the last call.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void dispatch_child_mode(int argc, char** argv) {
    if (argc < 2 || strncmp(argv[1], kChildFlag, strlen(kChildFlag)) != 0) return;
    std::string name = argv[1] + strlen(kChildFlag);
    auto it = child_modes().find(name);
    if (it == child_modes().end()) {
        fprintf(stderr, "unknown child mode %s\n", name.c_str());
        _exit(126);
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    int rc = it->second(args);
    // _exit does not flush stdio, so the mode's buffered output would be lost without this.
    fflush(nullptr);
    _exit(rc);
}

}  // namespace testutil
