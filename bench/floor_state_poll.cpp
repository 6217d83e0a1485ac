// The floor of supervising a VM: the least a supervisor of the job must do,
// once a second, paced to whole seconds from its start, for SECONDS seconds
// (or until SIGTERM). Always the state query: `VBoxManage -q showvminfo NAME
// --machinereadable` (found on PATH, no shell), its output read through a
// pipe, the state line picked out, the child collected. For a busy job, as
// the options ask:
//   --progress FILE          the guest's progress file read (its last 32
//                            bytes, where the last number is)
//   --log SOURCE COPY        the bytes the VM log SOURCE gained appended to
//                            COPY (begun again when SOURCE is another file
//                            or shrank)
//   --snapshot VM AT PREV    once, in the first pass AT seconds or more from
//                            the start: `snapshot VM take NAME` and then
//                            `snapshot VM delete PREV`, a checkpoint's
//                            snapshot and the removal of the one before
// What a supervisor spends beyond this is its own overhead.
//   floor_state_poll [OPTIONS] NAME SECONDS
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program_info.h"
#include "unique_fd.h"

extern char** environ;

namespace {

volatile sig_atomic_t stop = 0;

const char kUsage[] =
    "usage: floor_state_poll [--progress FILE] [--log SOURCE COPY]\n"
    "                        [--snapshot VM AT PREVIOUS] NAME SECONDS\n"
    "       floor_state_poll --help | --version\n";

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `VBoxManage -q ARGS...` and collects it; its output (errors too) in
// `out`, at most 1 MiB of it. True when it exited with 0.
bool vboxmanage(const std::vector<std::string>& args, std::string& out) {
    out.clear();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    unique_fd read_end(p[0]), write_end(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<std::string> words = {"VBoxManage", "-q"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "VBoxManage", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    write_end.reset();
    if (rc != 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(read_end.get(), buf, sizeof(buf));
        if (n > 0) {
            if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One state query; the VMState value, or "" when it failed.
std::string query(const std::string& name) {
    std::string out;
    vboxmanage({"showvminfo", name, "--machinereadable"}, out);
    size_t at = out.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    size_t end = out.find('"', at);
    return end == std::string::npos ? "" : out.substr(at, end - at);
}

// Reads exactly `len` bytes at `offset`; false on an error or a short file.
bool read_at(int fd, char* buf, size_t len, off_t offset) {
    while (len > 0) {
        ssize_t n = pread(fd, buf, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// The last number among the lines of the file's last 32 bytes; false when
// the file cannot be read (the fraction then stays as it was).
bool read_progress(const std::string& path, double& fraction) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return false;
    off_t from = st.st_size > 32 ? st.st_size - 32 : 0;
    char buf[33];
    size_t len = static_cast<size_t>(st.st_size - from);
    if (!read_at(fd.get(), buf, len, from)) return false;
    buf[len] = '\0';
    double value = 0;
    for (char* line = buf; line && *line;) {
        char* eol = strchr(line, '\n');
        if (eol) *eol = '\0';
        double v;
        if (sscanf(line, "%lf", &v) == 1) value = v;
        line = eol ? eol + 1 : nullptr;
    }
    fraction = value < 0 ? 0 : value > 1 ? 1 : value;
    return true;
}

// The copy of a VM log, brought up to date once a second with what the log
// gained since.
class LogCopy {
  public:
    bool open_copy(const std::string& source, const std::string& copy) {
        source_ = source;
        copy_.reset(open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
        return copy_.valid();
    }
    // False when the copy could not be written; a source that is missing
    // or unreadable for now is no failure.
    bool update() {
        unique_fd src(open(source_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!src.valid() || fstat(src.get(), &st) != 0) return true;
        if (st.st_dev != dev_ || st.st_ino != ino_ || st.st_size < offset_) {
            // A new log (VirtualBox rotates it at each start) or one begun
            // again: the copy starts over.
            if (ftruncate(copy_.get(), 0) != 0) return false;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            offset_ = 0;
        }
        char buf[65536];
        while (offset_ < st.st_size) {
            size_t want = static_cast<size_t>(st.st_size - offset_);
            if (want > sizeof(buf)) want = sizeof(buf);
            ssize_t n = pread(src.get(), buf, want, offset_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (write(copy_.get(), buf, static_cast<size_t>(n)) != n) return false;
            offset_ += n;
            copied_ += n;
        }
        return true;
    }
    long long copied() const { return copied_; }

  private:
    std::string source_;
    unique_fd copy_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t offset_ = 0;
    long long copied_ = 0;
};

struct Options {
    std::string name;
    double seconds = 0;
    std::string progress;
    std::string log_source, log_copy;
    std::string snapshot_vm, snapshot_previous;
    double snapshot_at = -1;
};

bool parse(int argc, char** argv, Options& o) {
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        if (a == "--progress" && need(1)) {
            o.progress = argv[++i];
        } else if (a == "--log" && need(2)) {
            o.log_source = argv[++i];
            o.log_copy = argv[++i];
        } else if (a == "--snapshot" && need(3)) {
            o.snapshot_vm = argv[++i];
            char* end = nullptr;
            o.snapshot_at = strtod(argv[++i], &end);
            if (!end || *end || o.snapshot_at < 0) return false;
            o.snapshot_previous = argv[++i];
        } else if (a.compare(0, 2, "--") == 0) {
            return false;
        } else {
            rest.push_back(a);
        }
    }
    if (rest.size() != 2 || rest[0].empty()) return false;
    o.name = rest[0];
    char* end = nullptr;
    o.seconds = strtod(rest[1].c_str(), &end);
    return end && !*end && o.seconds > 0 && o.log_source.empty() == o.log_copy.empty() &&
           (o.snapshot_vm.empty() || !o.snapshot_previous.empty());
}

// A checkpoint's snapshot: the new one taken, the one before removed. What
// failed goes to standard error.
bool snapshot(const Options& o, double at) {
    std::string name = "floor_" + std::to_string(static_cast<long>(at)), out;
    if (!vboxmanage({"snapshot", o.snapshot_vm, "take", name}, out)) {
        fprintf(stderr, "floor_state_poll: snapshot take %s failed: %s", name.c_str(), out.c_str());
        return false;
    }
    if (!vboxmanage({"snapshot", o.snapshot_vm, "delete", o.snapshot_previous}, out)) {
        fprintf(stderr, "floor_state_poll: snapshot delete %s failed: %s",
                o.snapshot_previous.c_str(), out.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (answer_program_info(
            argc, argv, "floor_state_poll",
            (std::string(kUsage) +
             "\n"
             "The floor of supervising a VM, for overhead_bench: once a second for SECONDS\n"
             "seconds, or until SIGTERM, VBoxManage -q showvminfo NAME --machinereadable\n"
             "(found on PATH) and, as asked: the last 32 bytes of the progress FILE read;\n"
             "what the VM log SOURCE gained appended to COPY; once, AT seconds or more from\n"
             "the start, snapshot VM take and snapshot VM delete PREVIOUS.\n")
                .c_str())) {
        return 0;
    }
    Options o;
    if (!parse(argc, argv, o)) {
        fputs(kUsage, stderr);
        return 2;
    }
    LogCopy log;
    if (!o.log_source.empty() && !log.open_copy(o.log_source, o.log_copy)) {
        fprintf(stderr, "floor_state_poll: cannot write %s: %s\n", o.log_copy.c_str(),
                strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    double start = now();
    long passes = 0, failed = 0, progress_reads = 0;
    double fraction = 0, snapshot_done_at = -1;
    bool log_ok = true, snapshot_ok = true;
    for (long tick = 0; !stop && tick < o.seconds; ++tick) {
        double due = start + static_cast<double>(tick);
        double wait = due - now();
        if (wait > 0) {
            timespec ts;
            ts.tv_sec = static_cast<time_t>(wait);
            ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
            if (nanosleep(&ts, nullptr) != 0 && stop) break;
        }
        ++passes;
        if (query(o.name).empty()) ++failed;
        if (!o.progress.empty() && read_progress(o.progress, fraction)) ++progress_reads;
        if (!o.log_source.empty() && log_ok) log_ok = log.update();
        if (!o.snapshot_vm.empty() && snapshot_done_at < 0 && tick >= o.snapshot_at) {
            snapshot_done_at = static_cast<double>(tick);
            snapshot_ok = snapshot(o, snapshot_done_at);
        }
    }
    fprintf(stderr, "floor_state_poll: %ld queries, %ld without a state\n", passes, failed);
    if (!o.progress.empty())
        fprintf(stderr, "floor_state_poll: progress read %ld times, last %.4f\n", progress_reads,
                fraction);
    if (!o.log_source.empty())
        fprintf(stderr, "floor_state_poll: %lld bytes of the VM log copied%s\n", log.copied(),
                log_ok ? "" : ", then the copy could not be written");
    if (!o.snapshot_vm.empty()) {
        if (snapshot_done_at < 0) {
            fprintf(stderr, "floor_state_poll: no snapshot taken (ended first)\n");
        } else {
            fprintf(stderr, "floor_state_poll: snapshot %s at %.0f s\n",
                    snapshot_ok ? "taken and the previous one deleted" : "FAILED",
                    snapshot_done_at);
        }
    }
    return failed == passes || !log_ok || !snapshot_ok ? 1 : 0;
}
