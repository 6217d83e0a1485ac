// startvm: launches the machine's VM process, detached from the caller, and
// waits until it reports the machine running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "control_socket.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "simsup/clock.h"
#include "simsup/proc.h"
#include "simsup/unique_fd.h"
#include "vm_process.h"

using namespace simsup;

namespace sim {
namespace {

const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage startvm <uuid|vmname>... [--type=gui|headless|sdl|separate]\n"
    "                   [--putenv=<name>[=<value>]]\n";
const char kFile[] = "VBoxManageMisc.cpp";

std::string program_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p = buf;
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

void close_fds_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd)
        ::close(static_cast<int>(fd));
}

void write_text(int fd, const char* text) {
    ssize_t n = ::write(fd, text, std::strlen(text));
    (void)n;
}

// The process between us and the VM process. It leaves our session, drops
// every descriptor of ours but the status pipe (descriptor 3), starts the VM
// process in a session of its own, reports its pid, and stays as its parent
// and subreaper: it collects the VM process (and any child the VM process
// leaves behind) as soon as it ends, so that a dead VM process never lingers
// as a zombie that looks alive, and it reports how the VM process ended.
// The time of the VM process's death goes to `death_path` (through
// `death_tmp`, replaced whole), for the service's late notice of it.
void record_death(const char* death_path, const char* death_tmp, pid_t vm) {
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    char text[96];
    int n = std::snprintf(text, sizeof(text), "pid %d\ntime %ld.%06ld\n", static_cast<int>(vm),
                          static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    int fd = ::open(death_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool whole = n > 0 && ::write(fd, text, static_cast<size_t>(n)) == n;
    if (::close(fd) != 0) whole = false;
    if (!whole || ::rename(death_tmp, death_path) != 0) ::unlink(death_tmp);
}

[[noreturn]] void watcher_main(int status_fd, int null_fd, const char* exe, char* const argv[],
                               const char* death_path, const char* death_tmp) {
    ::setsid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
        ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    // Out of the way first: with a closed standard stream, either may sit
    // on 0, 1 or 2.
    int sfd = ::fcntl(status_fd, F_DUPFD, 10);
    int nfd = ::fcntl(null_fd, F_DUPFD, 10);
    if (sfd < 0 || nfd < 0 || ::dup2(nfd, 0) < 0 || ::dup2(nfd, 1) < 0 || ::dup2(nfd, 2) < 0 ||
        ::dup2(sfd, 3) < 0) {
        ::_exit(127);
    }
    close_fds_from(4);
    if (::chdir("/") != 0) ::_exit(127);

    pid_t vm = ::fork();
    if (vm < 0) ::_exit(127);
    if (vm == 0) {
        ::close(3);
        ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(exe, argv);
        ::_exit(127);
    }
    char line[64];
    std::snprintf(line, sizeof(line), "pid %d\n", static_cast<int>(vm));
    write_text(3, line);
    for (;;) {
        // Looked at before it is collected: a killed VM process's death is
        // recorded while it is still a zombie, so that no reader finds it
        // gone without its record.
        siginfo_t info;
        std::memset(&info, 0, sizeof(info));
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: nothing left to collect
        }
        const pid_t done = info.si_pid;
        // A VM process that ends of itself has given up its session first;
        // only one killed by a signal dies holding it.
        bool killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        if (done == vm && killed) record_death(death_path, death_tmp, vm);
        int status = 0;
        while (::waitpid(done, &status, 0) < 0 && errno == EINTR) {
        }
        if (done != vm) continue;
        if (WIFSIGNALED(status)) {
            std::snprintf(line, sizeof(line), "signal %d\n", WTERMSIG(status));
        } else {
            std::snprintf(line, sizeof(line), "exit %d\n", WEXITSTATUS(status));
        }
        write_text(3, line);
        ::close(3);
    }
    ::_exit(0);
}

// Starts the VM process for `m` detached from us. Returns its pid, or -1;
// `status` is the read end of the watcher's report ("exit N" / "signal N"
// when the VM process ends).
int spawn_vm_process(const Machine& m, unique_fd& status) {
    // Everything the children need is made before fork.
    std::string exe = program_dir() + "/VBoxHeadless";
    std::string death = death_record_path(m);
    std::string death_tmp = death + ".tmp";
    std::string args[] = {"VBoxHeadless", "--comment", m.name,  "--startvm",
                          m.uuid,         "--vrde",    "config"};
    char* argv[8];
    for (int i = 0; i < 7; ++i)
        argv[i] = &args[i][0];
    argv[7] = nullptr;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    unique_fd rd(p[0]), wr(p[1]);
    unique_fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) return -1;

    pid_t watcher = ::fork();
    if (watcher < 0) return -1;
    if (watcher == 0) {
        watcher_main(wr.get(), null_fd.get(), exe.c_str(), argv, death.c_str(), death_tmp.c_str());
    }
    wr.reset();

    // "pid N\n", written at once by the watcher.
    std::string got;
    double until = dtime() + 30;
    while (got.find('\n') == std::string::npos && dtime() < until) {
        pollfd pf{rd.get(), POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(rd.get(), buf, sizeof(buf));
        if (n == 0) break;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    // The watcher is reaped by whoever inherits it when we exit; it lives
    // as long as the VM process.
    if (got.compare(0, 4, "pid ") != 0 || got.find('\n') == std::string::npos) return -1;
    int pid = std::atoi(got.c_str() + 4);
    got.erase(0, got.find('\n') + 1);
    status = std::move(rd);
    return pid > 0 ? pid : -1;
}

// The message of the last console error in the machine's VM log ("TEXT
// (STATUS)"), as the VM process reports a device it could not set up; false
// when there is none.
bool last_console_error(const Machine& m, std::string& message) {
    std::string text;
    {
        FILE* f = std::fopen((m.log_folder() + "/VBox.log").c_str(), "re");
        if (!f) return false;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < (1u << 20))
            text.append(buf, n);
        std::fclose(f);
    }
    const std::string head = "aComponent={ConsoleWrap} aText={";
    const std::string tail = "}, preserve=";
    size_t at = text.rfind(head);
    if (at == std::string::npos) return false;
    at += head.size();
    size_t end = text.find(tail, at);
    size_t eol = text.find('\n', at);
    if (end == std::string::npos || (eol != std::string::npos && eol < end)) return false;
    message = text.substr(at, end - at);
    return true;
}

// States in which a VM process has got past its power-up.
bool started_state(const std::string& s) {
    return !s.empty() && s != "starting" && s != "restoring" && s != "poweroff" && s != "aborted";
}

// Waits for the VM process `pid` to come up. True when it did; otherwise
// `how` is the failure text's tail.
bool wait_powered_on(const Machine& m, int pid, unique_fd& status, std::string& how,
                     int& exit_code) {
    std::string report;
    for (;;) {
        Runtime rt;
        if (rt.load(m) && rt.pid == pid && started_state(rt.state)) return true;
        bool ended = false;
        if (status.valid()) {
            pollfd pf{status.get(), POLLIN, 0};
            if (::poll(&pf, 1, 20) > 0) {
                char buf[64];
                ssize_t n = ::read(status.get(), buf, sizeof(buf));
                if (n > 0) {
                    report.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    status.reset();
                }
                ended = report.find('\n') != std::string::npos;
            }
        } else {
            ended = !process_exists(pid);
            if (!ended) orvik_sleep(0.02);
        }
        if (!ended) continue;
        // It may have come up and ended between two looks.
        if (rt.load(m) && rt.pid == pid && started_state(rt.state)) return true;
        int code = 1;
        if (report.compare(0, 7, "signal ") == 0) {
            how = "because of signal " + std::to_string(std::atoi(report.c_str() + 7));
            return false;
        }
        if (report.compare(0, 5, "exit ") == 0) code = std::atoi(report.c_str() + 5);
        // A clean end after power-up: the guest shut down at once.
        if (code == 0) return true;
        exit_code = code;
        char text[64];
        std::snprintf(text, sizeof(text), "with exit code %d (0x%x)", code,
                      static_cast<unsigned>(code));
        how = text;
        return false;
    }
}

int start_one(const std::string& name) {
    Machine m;
    int pid = -1;
    unique_fd status;
    {
        RegistryLock lock;
        if (!load_machine(name, m)) return machine_not_found(name, kFile, 2743);
        if (m.locked()) {
            return error_block("The machine '" + m.name +
                                   "' is already locked by a session (or being locked or "
                                   "unlocked)",
                               VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                               "LaunchVMProcess(a->session, sessionType.raw(), "
                               "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                               727, kFile);
        }
        pid = spawn_vm_process(m, status);
        if (pid < 0) {
            return error_block("Failed to launch the VM process for the machine '" + m.name + "'",
                               NS_ERROR_FAILURE, "MachineWrap", "IMachine",
                               "LaunchVMProcess(a->session, sessionType.raw(), "
                               "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                               727, kFile);
        }
        // The VM process waits for this lock before it reads the settings,
        // so it always finds its own session recorded.
        m.session_pid = pid;
        if (!m.save()) {
            ::kill(pid, SIGKILL);
            return error_block("Could not save the settings of the machine '" + m.name + "'",
                               VBOX_E_FILE_ERROR, "MachineWrap", "IMachine",
                               "LaunchVMProcess(a->session, sessionType.raw(), "
                               "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                               727, kFile);
        }
        svc_log("Launched VM process " + std::to_string(pid) + " for machine '" + m.name + "'");
    }
    std::printf("Waiting for VM \"%s\" to power on...\n", m.name.c_str());
    std::fflush(stdout);

    std::string how;
    int exit_code = 0;
    if (wait_powered_on(m, pid, status, how, exit_code)) {
        std::printf("VM \"%s\" has been successfully started.\n", m.name.c_str());
        std::fflush(stdout);
        return EXIT_OK;
    }
    {
        RegistryLock lock;
        Machine cur;
        if (cur.load(m.settings_file) && reap_dead_session(cur, true)) cur.save();
    }
    std::string console_error;
    if (exit_code == kExitConsoleError && last_console_error(m, console_error)) {
        error_line(console_error);
        error_line(
            "Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface "
            "IConsole");
        return EXIT_RUNTIME_ERROR;
    }
    error_line("The virtual machine '" + m.name + "' has terminated unexpectedly during startup " +
               how);
    error_line(
        "Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface "
        "IMachine");
    return EXIT_RUNTIME_ERROR;
}

}  // namespace

int cmd_startvm(Context& c) {
    std::vector<std::string> names;
    const Args& a = c.args;
    for (size_t i = 0; i < a.size(); ++i) {
        std::string type;
        if (a[i] == "--type" || a[i] == "-type") {
            if (i + 1 >= a.size())
                return syntax_error(kUsage, "Missing argument to '" + a[i] + "'");
            type = a[++i];
        } else if (a[i].compare(0, 7, "--type=") == 0) {
            type = a[i].substr(7);
        } else if (a[i] == "--putenv" || a[i] == "-E") {
            if (i + 1 >= a.size())
                return syntax_error(kUsage, "Missing argument to '" + a[i] + "'");
            ++i;
            continue;
        } else if (a[i].compare(0, 9, "--putenv=") == 0) {
            continue;
        } else if (a[i].size() > 1 && a[i][0] == '-') {
            return syntax_error(kUsage, "Unknown option: " + a[i]);
        } else {
            names.push_back(a[i]);
            continue;
        }
        // Every front end runs headless here: there is no display.
        if (type != "headless" && type != "gui" && type != "sdl" && type != "separate") {
            error_line("Invalid session type '" + type + "'");
            return EXIT_SYNTAX_ERROR;
        }
    }
    if (names.empty()) return syntax_error(kUsage, "Not enough parameters");
    for (const auto& n : names) {
        int rc = start_one(n);
        if (rc != EXIT_OK) return rc;
    }
    return EXIT_OK;
}

}  // namespace sim
