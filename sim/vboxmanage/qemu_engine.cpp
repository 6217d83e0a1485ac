/*
 * Runs a guest in a QEMU child process: start() prepares the overlay image, builds the command
 * line, sets up the CPU cap, forks, and then connects to QEMU's QMP socket. The guest's serial
 * console comes back through a pipe that read_console() empties without blocking, while commands
 * go through qmp_call(), which first makes sure QEMU is not stopped by the duty cycle. `pid_`,
 * `reaped_`, `status_` and `usage_` are shared by the methods that follow the child's life.
 * ended() and kill() are the two places that reap it, and both let go of the cap once that is
 * done.
 */
#include "qemu_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "simsup/clock.h"
#include "simsup/files.h"

using namespace simsup;

namespace sim {
namespace {

// A console line longer than this is cut: the guest is input too.
constexpr size_t kMaxConsoleLine = 4096;
// An unfinished answer that grows past this makes qmp_read_line() fail, so the buffer does not
// grow without end.
constexpr size_t kMaxQmpLine = 1u << 20;

// Deadlines use the monotonic clock, so setting the host's time does not move them; the duty cycle
// is given times from it too.
double now_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// QEMU's option syntax splits at commas; a comma in a value is doubled.
std::string opt_value(const std::string& v) {
    // So "a,b" becomes "a,,b" and stays one value.
    std::string out;
    for (char c : v) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

void close_fds_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    // Where close_range() is not available the descriptors are closed one by one, up to 1024 if
    // the system names no limit.
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd)
        ::close(static_cast<int>(fd));
}

// Runs argv[0] (found on PATH) with stdin /dev/null and stdout and stderr
// to `out_fd`; its exit status, or -1 when it could not run or was killed.
int run_tool(const std::vector<std::string>& args, int out_fd) {
    // The pointers lead into `args`, which must stay unchanged until the exec. The array is built
    // before the fork, so the child need not allocate memory.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        // _exit() leaves the parent's exit handlers and unflushed stdio buffers alone. 127 is the
        // shell's status for a command that could not be run.
        if (null < 0 || ::dup2(null, 0) < 0) ::_exit(127);
        if (out_fd >= 0 && (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0)) ::_exit(127);
        close_fds_from(3);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool kvm_usable() {
    // Opening the device tests the permission as well: /dev/kvm may exist and still be closed to
    // this user.
    int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Each failure returns false with `error` set. Once QEMU has been forked, a failing path has
// either seen it end or calls kill(), so no half-started QEMU is left behind.
bool QemuEngine::start(const QemuSetup& s, double timeout, std::string& error) {
    std::string kernel = s.kit_dir + "/vmlinuz";
    std::string initrd = s.kit_dir + "/initramfs.cpio.gz";
    if (s.kit_dir.empty() || !orvik_file_exists(kernel.c_str()) ||
        !orvik_file_exists(initrd.c_str())) {
        error = "the guest kit is missing in '" + s.kit_dir + "' (sim/qemu/build-kit builds it)";
        return false;
    }
    if (s.disk.empty() || s.overlay.empty()) {
        error = "the machine has no hard disk";
        return false;
    }
    // Opened for appending, so the messages of qemu-img and QEMU follow each other in one file and
    // those of earlier starts are kept.
    unique_fd err_fd(::open(s.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (s.keep_overlay) {
        if (!orvik_file_exists(s.overlay.c_str())) {
            error = "the image '" + s.overlay + "' that holds the machine's state is missing";
            return false;
        }
    } else {
        // The program text fits in far less; past the image's end the guest
        // reads zeros, which end the program.
        ::unlink(s.overlay.c_str());
        // The machine's disk is only the raw backing file: what the guest writes goes into the
        // overlay, which starts empty.
        if (run_tool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", s.disk, "-F", "raw",
                      s.overlay, "1M"},
                     err_fd.get()) != 0) {
            error = "qemu-img could not create the overlay '" + s.overlay + "'";
            return false;
        }
    }

    // "auto" takes KVM if it can be opened here and now, else QEMU's own emulation; any other
    // value is passed on as it is.
    accel_ = s.accel == "auto" ? (kvm_usable() ? "kvm" : "tcg") : s.accel;
    // An abstract socket: its name has no length limit of the machine
    // folder's path, and it goes away with QEMU.
    std::string qmp_name = "orvik-sim-qemu-" + std::to_string(::getpid());
    // panic=-1 makes a panicking guest kernel reboot at once, and -no-reboot turns that into an
    // end of QEMU, so a crashed guest does not hang. The serial console is QEMU's stdout, which
    // becomes the pipe below. wait=off lets QEMU go on before anyone has connected to the QMP
    // socket.
    std::vector<std::string> args = {
        "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
        "-no-reboot", "-accel", accel_, "-m", std::to_string(s.memory_mb),
        "-kernel", kernel, "-initrd", initrd,
        "-append", "console=ttyS0 quiet panic=-1",
        "-serial", "stdio",
        "-drive",
        "file=" + opt_value(s.overlay) + ",format=qcow2,if=virtio,node-name=" + kOverlayNode,
        "-chardev", "socket,id=qmp,abstract=on,server=on,wait=off,path=" + qmp_name,
        "-mon", "chardev=qmp,mode=control"};
    // -loadvm would insist on a snapshot of every writable drive, the
    // floppy's too: QEMU starts stopped and loads the overlay's alone.
    if (!s.loadvm.empty()) args.push_back("-S");
    if (!s.floppy.empty()) {
        args.push_back("-drive");
        args.push_back("file=" + opt_value(s.floppy) + ",format=raw,if=floppy,index=0");
    }
    // The host's CPU model can only be passed through under KVM; emulation keeps QEMU's default
    // model.
    if (accel_ == "kvm") {
        args.push_back("-cpu");
        args.push_back("host");
    }
    if (!s.shared_dir.empty()) {
        args.push_back("-fsdev");
        args.push_back("local,id=shared,security_model=none,path=" + opt_value(s.shared_dir));
        args.push_back("-device");
        args.push_back("virtio-9p-pci,fsdev=shared,mount_tag=shared");
    }
    add_net_args(s, args);
    // Built after the last argument was added: growing `args` would move the strings and leave
    // these pointers dangling.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The group and its quota are ready before QEMU runs its first
    // instruction outside it.
    cap_.prepare(s.cap_by, s.cap_group, kVcpus, s.cpu_cap);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    unique_fd rd(p[0]), wr(p[1]);
    // Taken before the fork for the child to compare with. If the parent died before prctl() took
    // effect, no death signal would ever come, and only the changed parent pid shows it.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        cap_.gone();
        return false;
    }
    if (pid == 0) {
        // QEMU dies with the VM process, as a machine does with its own.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Blocked signals and ignored ones outlast an exec, so QEMU would inherit this process's
        // choices.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(wr.get(), 1) < 0) ::_exit(127);
        // Without an error file, stderr goes to /dev/null. dup2() gives copies without
        // close-on-exec, so 0, 1 and 2 survive the exec.
        if (err_fd.valid() ? ::dup2(err_fd.get(), 2) < 0 : ::dup2(null, 2) < 0) ::_exit(127);
        close_fds_from(3);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    reaped_ = false;
    started_at_ = now_mono();
    cap_.attach(pid);
    // While this process held a write end too, the console would never report its end after QEMU
    // is gone.
    wr.reset();
    ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
    console_ = std::move(rd);

    // One deadline covers both connecting and the greeting.
    double deadline = now_mono() + timeout;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks an abstract name. The length must end
    // with the name's last character, since zero bytes after it would count as part of the name.
    std::memcpy(addr.sun_path + 1, qmp_name.data(), qmp_name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + qmp_name.size());
    for (;;) {
        bool normal = false;
        // Checked before each try, so a QEMU that refuses its arguments is reported at once and
        // not after the whole timeout.
        if (ended(normal)) {
            error = "QEMU ended while starting (see '" + s.stderr_file + "')";
            return false;
        }
        unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            qmp_ = std::move(fd);
            break;
        }
        if (now_mono() > deadline) {
            error = "QEMU's control channel did not open";
            kill();
            return false;
        }
        orvik_sleep(0.05);
    }
    std::string greeting;
    // QMP begins with a greeting line and accepts no other command until qmp_capabilities has been
    // answered.
    if (!qmp_read_line(greeting, deadline) || greeting.find("\"QMP\"") == std::string::npos ||
        !qmp("qmp_capabilities", error)) {
        if (error.empty()) error = "QEMU's control channel did not greet";
        kill();
        return false;
    }
    if (!s.loadvm.empty() && !load_snapshot(s.loadvm, error)) {
        kill();
        return false;
    }
    return true;
}

// True means the console is still open and empty for now, false that it has ended. An unfinished
// line stays in `console_buf_` for the next call.
bool QemuEngine::read_console(std::vector<std::string>& lines) {
    if (!console_.valid()) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(console_.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            // Text the guest left without a newline is still handed out as the last line.
            if (!console_buf_.empty()) lines.push_back(console_buf_);
            console_buf_.clear();
            console_.reset();
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\r') continue;
            // A full line is handed out and `c` begins the next one. If `c` is the newline itself
            // it only ends the line, so exactly 4096 characters and a newline give one line and no
            // empty one after it.
            if (c == '\n' || console_buf_.size() >= kMaxConsoleLine) {
                lines.push_back(console_buf_);
                console_buf_.clear();
                if (c == '\n') continue;
            }
            console_buf_ += c;
        }
    }
}

bool QemuEngine::qmp_read_line(std::string& line, double deadline) {
    for (;;) {
        // One read may bring several lines or part of one; what is left over waits in `qmp_buf_`
        // for the next call.
        size_t nl = qmp_buf_.find('\n');
        if (nl != std::string::npos) {
            line = qmp_buf_.substr(0, nl);
            qmp_buf_.erase(0, nl + 1);
            return true;
        }
        if (qmp_buf_.size() > kMaxQmpLine) return false;
        double left = deadline - now_mono();
        if (left <= 0) return false;
        pollfd p{qmp_.get(), POLLIN, 0};
        // The extra millisecond rounds up: with 0.4 ms left a plain cast would give 0, and the
        // loop would spin until the deadline.
        int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(qmp_.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        qmp_buf_.append(buf, static_cast<size_t>(n));
    }
}

bool QemuEngine::qmp(const std::string& command, std::string& error, double timeout) {
    std::string answer;
    // The command goes into the JSON text unescaped, so it must be a plain command name; one with
    // arguments needs its own message through qmp_call().
    return qmp_call(command, "{\"execute\":\"" + command + "\"}", answer, error, timeout);
}

bool QemuEngine::qmp_call(const std::string& command, const std::string& message,
                          std::string& answer, std::string& error, double timeout) {
    if (!qmp_.valid()) {
        error = "QEMU's control channel is closed";
        return false;
    }
    // A QEMU stopped by the duty cycle would not answer.
    cap_.duty().run_now(now_mono());
    std::string msg = message + "\n";
    // MSG_NOSIGNAL turns a write to an ended QEMU into an error here instead of a SIGPIPE that
    // would end this process.
    if (::send(qmp_.get(), msg.data(), msg.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(msg.size())) {
        error = std::string("QMP: ") + std::strerror(errno);
        return false;
    }
    double deadline = now_mono() + timeout;
    std::string line;
    // Events come in between; the answer is the first line that is none.
    while (qmp_read_line(line, deadline)) {
        if (line.find("\"event\"") != std::string::npos) continue;
        if (line.find("\"return\"") != std::string::npos) {
            answer = line;
            return true;
        }
        // Any other line, such as a QMP error object, is the refusal itself; it goes into the
        // message cut to 200 characters.
        error = "QMP " + command + ": " + line.substr(0, 200);
        return false;
    }
    error = "QMP " + command + ": no answer";
    return false;
}

bool QemuEngine::pause(std::string& error) {
    // The hold comes only after QEMU has confirmed the stop; if it refuses, the guest still
    // computes and the cap stays in force.
    if (!qmp("stop", error)) return false;
    // Its virtual CPUs stand still: nothing to cap.
    cap_.duty().hold(true);
    return true;
}

bool QemuEngine::resume(std::string& error) {
    if (!qmp("cont", error)) return false;
    cap_.duty().hold(false);
    return true;
}

double QemuEngine::cpu_seconds() const {
    // While QEMU lives the figure comes from /proc. Once it is reaped that entry is gone, and the
    // usage wait4() stored takes its place.
    if (pid_ >= 0 && !reaped_) return process_cpu_seconds(pid_);
    if (started_at_ == 0) return -1;
    // Seconds and microseconds are added up separately: 1.7 s of user and 0.6 s of system time
    // give 1 + 1300000 / 1e6 = 2.3.
    return static_cast<double>(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
           static_cast<double>(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) / 1e6;
}

void QemuEngine::quit() {
    if (pid_ < 0) return;
    std::string error;
    // The result is not needed: whether QEMU answers or not, the loop below waits up to ten
    // seconds for its end and kill() settles the rest.
    qmp("quit", error, 5);
    double deadline = now_mono() + 10;
    bool normal = false;
    while (!ended(normal) && now_mono() < deadline)
        orvik_sleep(0.02);
    kill();
}

void QemuEngine::kill() {
    if (pid_ < 0) return;
    // A reaped pid may already belong to another process, so it gets no signal. SIGKILL also ends
    // a QEMU that the duty cycle has stopped.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        while (::wait4(pid_, &status_, 0, &usage_) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    reaped_ = true;
    // Only after the wait: the control group cannot be removed while QEMU is still in it.
    cap_.gone();
    qmp_.reset();
}

bool QemuEngine::ended(bool& normal) {
    // Without a process `normal` is left as the caller set it.
    if (pid_ < 0) return true;
    if (!reaped_) {
        pid_t r = ::wait4(pid_, &status_, WNOHANG, &usage_);
        // 0 means the child is still running. An interrupted call is treated the same way, and the
        // next call asks again.
        if (r == 0) return false;
        if (r < 0 && errno == EINTR) return false;
        reaped_ = true;
        cap_.gone();
    }
    // `status_` is kept from the reaping, so later calls give the same answer until kill() clears
    // `pid_`. An end by a signal is not normal.
    normal = WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    return true;
}

}  // namespace sim
