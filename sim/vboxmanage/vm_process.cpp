#include "vm_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "control_socket.h"
#include "floppy_channel.h"
#include "guest.h"
#include "home.h"
#include "machine.h"
#include "nat_rule.h"
#include "output.h"
#include "qemu_engine.h"
#include "qemu_overlay.h"
#include "registry.h"
#include "simconf.h"
#include "simsup/clock.h"
#include "simsup/files.h"
#include "simsup/unique_fd.h"
#include "vmlog.h"
#include "vrde_server.h"

using namespace simsup;

namespace sim {
namespace {

// A bridged NIC is attached to the host interface of its name when the
// machine powers up; an empty name or one the host does not have fails it.
bool bridged_interface_missing(const Machine& m, const SimConf& conf) {
    if (m.nic1 != "bridged") return false;
    if (m.bridgeadapter1.empty()) return true;
    for (const auto& name : conf.bridged)
        if (name == m.bridgeadapter1) return false;
    return true;
}

constexpr double kNever = 1e18;
// A guest program image larger than this is not read.
constexpr size_t kMaxImage = 16u << 20;

// A real VM process runs many threads (a virtual CPU each, devices,
// timers); the scheduling priority, for one, is kept per thread, so what is
// done to the VM's process must reach them all. These only wait.
constexpr int kIdleThreads = 2;

void* idle_thread(void*) {
    for (;;)
        ::pause();  // every signal blocked: never returns
    return nullptr;
}

// Started with every signal blocked, so that the stop signals always reach
// the main thread, which waits for them in ppoll(). False when a thread
// could not be started.
bool start_idle_threads() {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool ok = true;
    for (int i = 0; i < kIdleThreads && ok; ++i) {
        pthread_t t;
        ok = pthread_create(&t, &attr, idle_thread, nullptr) == 0;
    }
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return ok;
}

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) {
    g_stop_signal = sig;
}

std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> w;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t b = line.find_first_not_of(' ', pos);
        if (b == std::string::npos) break;
        size_t e = line.find(' ', b);
        if (e == std::string::npos) e = line.size();
        w.push_back(line.substr(b, e - b));
        pos = e;
    }
    return w;
}

// A name of the overlay's snapshots as the requests carry it: a uuid, with
// the prefix of its kind or not. Anything else would be read as more than
// one word by QEMU's monitor.
bool tag_like(const std::string& t) {
    if (t.empty() || t.size() > 80) return false;
    for (char c : t) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-' || c == '{' || c == '}';
        if (!ok) return false;
    }
    return true;
}

class VmProcess : public GuestHost {
  public:
    VmProcess(std::string target, std::string exe)
        : target_(std::move(target)), exe_(std::move(exe)), start_(mono_time()), log_(start_) {}

    int run();

    // GuestHost
    void guest_log(const std::string& text) override { log_.line("VMMDev: Guest Log: " + text); }
    void guest_error(int line, const std::string& message) override {
        log_.line("GuestProgram: line " + std::to_string(line) + ": " + message +
                  "; statement skipped");
    }
    std::string shared_folder(const std::string& name) override {
        for (const auto& sf : m_.shared_folders)
            if (sf.name == name) return sf.hostpath;
        return "";
    }
    bool read_floppy(std::string& text, std::string& error) override;
    std::string floppy_medium() const;
    bool serve(int port, const std::string& text, std::string& error) override;
    bool link_up() override { return link_ && m_.nic1 != "none" && m_.nic1 != "null"; }
    double net_limit() override { return net_limit_ > 0 ? net_limit_ : 0; }
    int cpu_cap() override { return cap_; }

  private:
    // A host port forwarded to a service, by the NAT rule of this name.
    struct Forward {
        std::string rule;
        unique_fd fd;
    };
    struct Service {
        int guest_port = 0;
        std::string text;
        std::vector<Forward> listeners;
    };

    bool open_control();
    bool take_machine();
    void write_header();
    void load_program(const GuestPosition& start);
    bool start_qemu(std::string& error);
    void start_qemu_net();
    void qemu_forward(const NatRule& r, bool add);
    bool open_forward(const NatRule& r, Service& svc, std::string& error);
    bool change_nat(const std::string& value, std::string& error);
    void log_qemu_usage();
    void sync_qemu();
    void pump_console(double seconds);
    bool save_guest(const std::string& tag, bool running, bool leave_stopped,
                    std::string& error);
    void drop_resumed_state();
    void console_line(const std::string& line);
    [[noreturn]] void guest_panicked();
    void set_state(const std::string& s);
    void save_runtime();
    void sync();
    void handle_guest_stop(GuestStop stop);
    int fail_start(const std::string& marker);
    int fail_console(const std::string& text, const std::string& marker, int detail);
    void loop();
    void wait(double timeout);
    void handle_request(const std::string& request, unique_fd& conn);
    void answer_service(Service& s, int fd);
    void dump_counters();
    void power_down();
    void begin_save(unique_fd& conn);
    void end_save();
    void finish(const std::string& state, bool keep_position);
    [[noreturn]] void die(const std::string& marker);

    std::string target_;
    std::string exe_;
    double start_;
    VmLog log_;
    ControlServer server_;
    Machine m_;
    SimConf conf_;
    Guest guest_;
    std::string state_;
    double last_ = 0;  // when the guest was last advanced (monotonic)
    double restore_until_ = 0;
    // While "saving": when the memory is written, and the savestate request
    // that waits for it (answered then; a caller that gave up meanwhile does
    // not stop the save).
    double save_until_ = 0;
    unique_fd save_request_;
    double abort_at_ = kNever;
    std::string abort_marker_;
    int cap_ = 100;
    bool link_ = true;
    std::string net_group_;
    double net_limit_ = 0;
    CpuBurner burner_;
    double next_slice_ = 0;
    std::vector<Service> services_;
    unique_fd vrde_;
    sigset_t wait_mask_;  // the mask ppoll() waits with: stop signals let through
    bool ending_ = false;
    // Set with `engine qemu`: the guest runs for real and guest_ only
    // holds the program for the answers that still come from it.
    std::unique_ptr<QemuEngine> qemu_;
    std::string disk_;  // the first hard disk's image
    // The real guest's byte counters as it last reported them, and where
    // a statistics reset left them.
    double qemu_rx_ = 0, qemu_tx_ = 0;
    double qemu_rx_base_ = 0, qemu_tx_base_ = 0;
    // The overlay's snapshot this run resumed from ("" = it booted), and
    // the one its savestate wrote, which the settings then name.
    std::string loaded_tag_;
    std::string save_tag_;
    // The real guest's kernel panicked (its console said so): the machine
    // crashes as a simulated guest's crash statement makes it.
    bool panicked_ = false;
};

// How long a save waits for the guest to give its 9p share up.
constexpr double kSaveRetrySeconds = 60;

bool VmProcess::open_control() {
    // A VM process of the machine's previous run may still be on its way
    // out; it gives the name up before it gives up the session.
    double until = mono_time() + 10;
    for (;;) {
        if (server_.listen(m_.uuid)) return true;
        if (errno != EADDRINUSE || mono_time() > until) return false;
        orvik_sleep(0.05);
    }
}

bool VmProcess::take_machine() {
    RegistryLock lock;
    Registry reg;
    if (!reg.load()) return false;
    MachineEntry* e = reg.find_machine(target_);
    if (!e || !m_.load(e->settings_file)) return false;
    int me = static_cast<int>(::getpid());
    if (m_.session_pid != me) {
        // Started without startvm: take the session as the real VM process
        // does, unless another process holds it.
        if (m_.session_pid != 0 && !reap_dead_session(m_)) return false;
        m_.session_pid = me;
        if (!m_.save()) return false;
    }
    conf_.load();
    return true;
}

void VmProcess::write_header() {
    LogHeader h;
    h.version = conf_.version;
    h.extpack = conf_.extpack;
    h.executable = exe_;
    h.with_pid = !conf_.vm_event("no-pid");
    h.machine_name = m_.name;
    h.machine_uuid = m_.uuid;
    write_log_header(log_, h);
}

void VmProcess::load_program(const GuestPosition& start) {
    // The first hard disk: the lowest controller (in the order they were
    // added), then port, then device.
    const Attachment* first = nullptr;
    auto rank = [&](const Attachment& a) {
        size_t c = 0;
        while (c < m_.controllers.size() && m_.controllers[c].name != a.controller)
            ++c;
        return std::make_tuple(c, a.port, a.device);
    };
    for (const auto& a : m_.attachments) {
        if (a.type != "hdd" || a.medium.empty()) continue;
        if (!first || rank(a) < rank(*first)) first = &a;
    }
    std::string text;
    if (first) disk_ = first->medium;
    if (first) {
        unique_fd fd(::open(first->medium.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[65536];
        ssize_t n;
        while (fd.valid() && text.size() < kMaxImage &&
               (n = ::read(fd.get(), buf, sizeof(buf))) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            text.append(buf, static_cast<size_t>(n));
            // Only an image that starts as a program is read on.
            if (text.size() >= 12 && !is_guest_image(text.substr(0, text.find('\n')))) break;
        }
    }
    if (!first || !is_guest_image(text.substr(0, text.find('\n')))) {
        log_.line("GuestProgram: no guest program on the first hard disk; the guest idles");
        guest_ = Guest({}, start);
        return;
    }
    std::vector<GuestStatement> program = parse_guest_program(text);
    log_.line("GuestProgram: " + std::to_string(program.size()) + " statements in '" +
              first->medium + "'");
    guest_ = Guest(std::move(program), start);
}

void VmProcess::save_runtime() {
    Runtime rt;
    rt.pid = static_cast<int>(::getpid());
    rt.state = state_;
    rt.state_change_time = dtime();
    rt.position = guest_.position();
    rt.link_up = link_;
    rt.cpuexecutioncap = cap_;
    rt.save(m_);
}

void VmProcess::set_state(const std::string& s) {
    state_ = s;
    log_.line("Console: Machine state changed to '" + log_state_name(s) + "'");
    save_runtime();
}

void VmProcess::sync() {
    double now = mono_time();
    double dt = now - last_;
    last_ = now;
    if (qemu_) return sync_qemu();
    if (state_ != "running") return;
    GuestStop stop = guest_.run(dt, *this);
    if (stop != GuestStop::None) handle_guest_stop(stop);
}

// The directory of the guest kit: beside the stand-ins' bin directory, where
// the build puts it.
std::string qemu_kit_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    return exe.substr(0, slash) + "/../qemu-kit";
}

// QEMU only says that a forward could not be set up; the system's own
// reason, when binding the address fails here too, says why.
std::string forward_failure(const QemuForward& f, const std::string& qemu_said) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(f.host_port));
    if (::inet_pton(AF_INET, f.host_ip.c_str(), &addr.sin_addr) != 1) return qemu_said;
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (fd.valid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return std::strerror(errno);
    }
    return qemu_said;
}

bool VmProcess::start_qemu(std::string& error) {
    QemuSetup s;
    s.kit_dir = qemu_kit_dir();
    s.disk = disk_;
    s.overlay = qemu_overlay_path(m_);
    std::string dir = s.overlay.substr(0, s.overlay.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    if (has_saved_state(m_.state)) s.loadvm = m_.saved_tag;
    // The snapshots' memory lives in the overlay: kept while one has some.
    s.keep_overlay = !s.loadvm.empty() ||
                     (qemu_overlay_needed(m_) && orvik_file_exists(s.overlay.c_str()));
    s.shared_dir = shared_folder("shared");
    s.floppy = floppy_medium();
    s.stderr_file = m_.log_folder() + "/qemu.log";
    s.accel = conf_.engine_accel;
    s.memory_mb = std::min(512, std::max(128, m_.memory));
    s.nic = m_.nic1;
    s.vnc_port = vrde_port_for_qemu(m_, conf_, log_, s.vnc_address);
    s.cpu_cap = cap_;
    s.cap_by = conf_.qemu_cap;
    // Named from the machine's UUID, so that the next start of the machine
    // finds the group a VM process that died left behind.
    if (!m_.uuid.empty()) s.cap_group = "orvik-sim-" + m_.uuid;
    qemu_.reset(new QemuEngine);
    if (!qemu_->start(s, 60, error)) {
        qemu_.reset();
        return false;
    }
    log_.line("QEMU: the guest runs under " + qemu_->accel());
    const std::string& why = qemu_->cpu_cap().no_group_reason();
    if (!why.empty()) log_.line("QEMU: " + why + "; the CPU cap stops and continues QEMU");
    log_.line(qemu_->cpu_cap().describe());
    start_qemu_net();
    loaded_tag_ = s.loadvm;
    return true;
}

// What QEMU used, for whoever compares runs under different caps.
void VmProcess::log_qemu_usage() {
    double cpu = qemu_->cpu_seconds();
    if (cpu < 0) return;
    char buf[160];
    std::snprintf(buf, sizeof(buf), "QEMU: %.2f s of CPU time in %.2f s", cpu,
                  mono_time() - qemu_->started_at());
    log_.line(buf);
}

// The cable as the machine has it, and the NAT forwards, each one alone:
// one whose host port is taken fails with its line and the machine runs
// on. A rule without a host address binds the loopback address only under
// QEMU: the volunteer's guest is never reachable from the network.
void VmProcess::start_qemu_net() {
    std::string error;
    if (!link_ && m_.nic1 != "none" && !qemu_->set_link(false, error)) log_.line("QEMU: " + error);
    for (const auto& r : m_.natpf1)
        qemu_forward(r, true);
}

void VmProcess::qemu_forward(const NatRule& r, bool add) {
    if (m_.nic1 != "nat" || r.proto != "tcp") return;
    QemuForward f;
    f.host_ip = r.host_ip.empty() ? "127.0.0.1" : r.host_ip;
    f.host_port = r.host_port;
    f.guest_ip = r.guest_ip;
    f.guest_port = r.guest_port;
    std::string where = f.host_ip + ":" + std::to_string(f.host_port);
    std::string guest = " guest port " + std::to_string(f.guest_port);
    std::string error;
    if (!add) {
        // A forward that failed to come up is not there to remove.
        if (qemu_->remove_forward(f, error)) {
            log_.line("NAT: removed redirect TCP host " + where + " =>" + guest);
        } else {
            log_.line("QEMU: " + error);
        }
    } else if (!qemu_->add_forward(f, error)) {
        log_.line("NAT: failed to redirect TCP " + where + " ->" + guest + " (" +
                  forward_failure(f, error) + ")");
    } else {
        log_.line("NAT: set redirect TCP host " + where + " =>" + guest);
    }
}

// Reads and handles what the console shows for `seconds`, or until QEMU
// ends.
void VmProcess::pump_console(double seconds) {
    double until = mono_time() + seconds;
    for (;;) {
        std::vector<std::string> lines;
        bool open = qemu_->read_console(lines);
        for (const auto& l : lines)
            console_line(l);
        bool normal = false;
        double left = until - mono_time();
        if (!open || left <= 0 || qemu_->ended(normal)) return;
        pollfd p{qemu_->console_fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    }
}

// Saves the real guest into the overlay's snapshot `tag`. QEMU refuses
// while the guest has its 9p share mounted, which the init does only for
// each change: the guest then runs a moment to finish it and the save is
// tried again, for a bounded time. `running`: the guest runs now. With
// `leave_stopped` it stands still from the save on (it is to be ended);
// otherwise it keeps its run state. A failure leaves that as it was.
bool VmProcess::save_guest(const std::string& tag, bool running, bool leave_stopped,
                           std::string& error) {
    bool was_running = running;
    bool stopped = !was_running;
    if (leave_stopped && !stopped) {
        if (!qemu_->pause(error)) return false;
        stopped = true;
    }
    double deadline = mono_time() + kSaveRetrySeconds;
    double t0 = mono_time();
    for (int attempt = 1;; ++attempt) {
        bool blocked = false;
        if (qemu_->save_snapshot(tag, blocked, error)) {
            char took[64];
            std::snprintf(took, sizeof(took), "%.2f", mono_time() - t0);
            log_.line("QEMU: the machine was saved into '" + tag + "' (attempt " +
                      std::to_string(attempt) + ", " + took + " s)");
            return true;
        }
        bool normal = false;
        if (!blocked || mono_time() > deadline || qemu_->ended(normal)) {
            if (blocked) {
                error = "the guest kept its shared folder mounted for " +
                        std::to_string(static_cast<int>(kSaveRetrySeconds)) + " seconds";
            }
            std::string e;
            if (stopped && was_running) qemu_->resume(e);
            return false;
        }
        std::string e;
        if (stopped && !qemu_->resume(e)) {
            error = e;
            return false;
        }
        pump_console(0.3);
        if (stopped && !qemu_->pause(e)) {
            error = e;
            return false;
        }
    }
}

// A saved state is used up once the guest runs on from it; a snapshot's
// memory stays for the snapshot.
void VmProcess::drop_resumed_state() {
    if (!qemu_ || loaded_tag_.empty()) return;
    std::string tag = loaded_tag_;
    loaded_tag_.clear();
    Machine cur;
    {
        RegistryLock lock;
        if (!cur.load(m_.settings_file)) return;
    }
    for (const auto& snap : cur.snapshots)
        if (snap.tag == tag) return;
    std::string error;
    if (!qemu_->delete_snapshot(tag, error)) log_.line("QEMU: " + error);
}

// The init of the real guest reports on the console; the rest of what the
// console shows is the guest kernel's, kept for whoever reads the log.
void VmProcess::console_line(const std::string& line) {
    const std::string tag = "SIMGUEST ";
    if (line.compare(0, tag.size(), tag) != 0) {
        if (!line.empty()) log_.line("QEMU: console: " + line);
        // The kernel's own line; a guest log line that says the same is
        // only a log line.
        if (line.find("Kernel panic - not syncing") != std::string::npos) panicked_ = true;
        return;
    }
    std::string rest = line.substr(tag.size());
    size_t sp = rest.find(' ');
    std::string verb = rest.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
    if (verb == "log") {
        guest_log(arg);
    } else if (verb == "error") {
        size_t e = arg.find(' ');
        int number = std::atoi(arg.substr(0, e).c_str());
        guest_error(number, e == std::string::npos ? "" : arg.substr(e + 1));
    } else if (verb == "ready") {
        log_.line("QEMU: the guest's init runs " + arg + " statements");
    } else if (verb == "net") {
        // Counters only: not worth a log line each.
        std::vector<std::string> w = words_of(arg);
        if (w.size() == 2) {
            qemu_rx_ = std::max(0.0, std::atof(w[0].c_str()));
            qemu_tx_ = std::max(0.0, std::atof(w[1].c_str()));
        }
    } else if (verb == "done") {
        log_.line("QEMU: the guest program has ended; the guest idles");
    } else {
        log_.line("QEMU: console: " + line);
    }
}

void VmProcess::sync_qemu() {
    qemu_->cpu_cap().duty().tick(mono_time());
    std::vector<std::string> lines;
    qemu_->read_console(lines);
    for (const auto& l : lines)
        console_line(l);
    if (panicked_) guest_panicked();
    bool normal = false;
    if (!qemu_->ended(normal)) return;
    if (!normal) {
        // Killed or failed: the machine dies with it, as with a VM
        // process that crashed.
        log_.line("QEMU: the emulator ended abnormally");
        die("");
    }
    std::vector<std::string> rest;
    while (qemu_->read_console(rest)) {
    }
    for (const auto& l : rest)
        console_line(l);
    // A panic reboots the guest, which ends QEMU as a power-off would.
    if (panicked_) guest_panicked();
    handle_guest_stop(GuestStop::Poweroff);
}

void VmProcess::guest_panicked() {
    log_.line("QEMU: the guest's kernel panicked");
    qemu_->kill();
    die("");
}

void VmProcess::handle_guest_stop(GuestStop stop) {
    if (stop == GuestStop::Crash) die("");
    log_.line("VMMDev: Guest requested power off");
    power_down();
}

int VmProcess::fail_start(const std::string& marker) {
    log_.line(power_up_error_line(marker));
    bool was_saved = has_saved_state(m_.state);
    set_state("poweroff");
    log_.line(power_up_failed_line(marker, conf_.version));
    // A saved machine keeps its saved state when it cannot be restored.
    finish(was_saved ? "" : "poweroff", false);
    return 1;
}

// A device that cannot be set up fails the power-up from the console: the
// machine stays as it was and the VM process ends, reporting the error in
// the log only.
int VmProcess::fail_console(const std::string& text, const std::string& marker, int detail) {
    log_.line(console_error_line(text, marker, detail));
    bool was_saved = has_saved_state(m_.state);
    set_state("poweroff");
    log_.line(power_up_failed_line(marker, conf_.version));
    finish(was_saved ? "" : "poweroff", false);
    return kExitConsoleError;
}

void VmProcess::dump_counters() {
    if (m_.nic1 == "none") return;
    const GuestPosition& p = guest_.position();
    char line[160];
    std::snprintf(line, sizeof(line), "/Devices/e1000#0/ReceiveBytes %10.0f bytes",
                  std::floor(p.rx_bytes));
    log_.line(line);
    std::snprintf(line, sizeof(line), "/Devices/e1000#0/TransmitBytes %10.0f bytes",
                  std::floor(p.tx_bytes));
    log_.line(line);
}

void VmProcess::power_down() {
    set_state("stopping");
    dump_counters();
    set_state("poweroff");
    finish("poweroff", false);
}

// A save writes the whole memory of the machine, which takes its time: the
// state is "saving" until then, the guest stands still, and the savestate
// command waits for the end.
void VmProcess::begin_save(unique_fd& conn) {
    SimConf now;
    now.load();
    std::string before = state_;
    set_state("saving");
    dump_counters();
    if (qemu_) {
        // The real save's time is the time it takes.
        std::string tag = "saved-" + new_uuid();
        std::string error;
        if (!save_guest(tag, before == "running", true, error)) {
            log_.line("QEMU: the machine could not be saved: " + error);
            set_state(before);
            last_ = mono_time();
            ControlServer::answer(
                conn, control_error(NS_ERROR_FAILURE.symbol, NS_ERROR_FAILURE.code,
                                    "Failed to save the machine state: " + error));
            return;
        }
        save_tag_ = tag;
        save_until_ = mono_time();
        save_request_ = std::move(conn);
        return;
    }
    double seconds = now.save_seconds();
    if (seconds < 0) seconds = std::max(0, m_.memory) / now.save_rate();
    save_until_ = mono_time() + seconds;
    save_request_ = std::move(conn);
}

void VmProcess::end_save() {
    set_state("saved");
    finish("saved", true);
    ControlServer::answer(save_request_, control_ok());
}

void VmProcess::finish(const std::string& state, bool keep_position) {
    if (qemu_) {
        log_qemu_usage();
        qemu_->quit();
        qemu_.reset();
    }
    // Every log line is written by now: the machine's next VM process may
    // rotate the log as soon as the session is given up below.
    server_.close();
    services_.clear();
    burner_.stop();
    SimConf now;
    now.load();
    {
        RegistryLock lock;
        Machine cur;
        if (cur.load(m_.settings_file) && cur.session_pid == static_cast<int>(::getpid())) {
            if (!state.empty()) {
                cur.state = state;
                cur.state_change_time = dtime();
                cur.saved_position = keep_position ? guest_.position() : GuestPosition();
                cur.saved_tag = keep_position ? save_tag_ : "";
            }
            cur.session_pid = 0;
            // The service lets the session go a moment after the process
            // has: whoever acts on the end of a power-off at once meets
            // the lock.
            cur.unlock_until = dtime() + now.unlock_delay();
            cur.cpuexecutioncap = cap_;
            cur.cableconnected1 = link_;
            cur.save();
        }
        // Under the lock: no new VM process of this machine has written a
        // report of its own yet.
        ::unlink(Runtime::path(m_).c_str());
    }
    ending_ = true;
}

void VmProcess::die(const std::string& marker) {
    if (!marker.empty()) {
        const std::string bang(80, '!');
        log_.line(bang);
        log_.line("!!");
        log_.line("!!         VCPU0: Guru Meditation -1 (" + marker + ")");
        log_.line("!!");
        log_.line(bang);
    }
    // Dies as a crashed VM process does: no final state, no clean-up; the
    // burner child follows through its parent-death signal.
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
}

std::string VmProcess::floppy_medium() const {
    for (const auto& a : m_.attachments) {
        bool floppy_bus = false;
        for (const auto& c : m_.controllers)
            if (c.name == a.controller && c.bus == "floppy") floppy_bus = true;
        if ((a.type == "fdd" || floppy_bus) && !a.medium.empty()) return a.medium;
    }
    return "";
}

bool VmProcess::read_floppy(std::string& text, std::string& error) {
    std::string image = floppy_medium();
    if (image.empty()) {
        error = "the machine has no floppy disk";
        return false;
    }
    return floppy::take_message(image, floppy::Side::Guest, text, error);
}

bool VmProcess::serve(int port, const std::string& text, std::string& error) {
    for (auto& s : services_) {
        if (s.guest_port == port) {
            s.text = text;
            return true;
        }
    }
    Service svc;
    svc.guest_port = port;
    svc.text = text;
    bool ok = true;
    for (const auto& r : m_.natpf1) {
        if (r.guest_port == port && !open_forward(r, svc, error)) ok = false;
    }
    services_.push_back(std::move(svc));
    if (!error.empty() && error.back() == ' ') error.pop_back();
    return ok;
}

// Only the NAT engine forwards host ports; with another attachment the
// guest serves, but nobody on the host reaches it.
bool VmProcess::open_forward(const NatRule& r, Service& svc, std::string& error) {
    if (m_.nic1 != "nat" || r.proto != "tcp") return true;
    int port = svc.guest_port;
    std::string where = (r.host_ip.empty() ? "*" : r.host_ip) + ":" + std::to_string(r.host_port);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(r.host_port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!r.host_ip.empty() && ::inet_pton(AF_INET, r.host_ip.c_str(), &addr.sin_addr) != 1) {
        error += "NAT: bad host address '" + r.host_ip + "'. ";
        return false;
    }
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        error += "NAT: failed to redirect TCP " + where + " -> guest port " + std::to_string(port) +
                 " (" + std::strerror(errno) + "). ";
        return false;
    }
    log_.line("NAT: set redirect TCP host " + where + " => guest port " + std::to_string(port));
    svc.listeners.push_back({r.name, std::move(fd)});
    return true;
}

// A rule added to or removed from the running machine's NAT engine takes
// effect at once; the settings keep the rules they had.
bool VmProcess::change_nat(const std::string& value, std::string& error) {
    const std::string del = "delete ";
    if (value.compare(0, del.size(), del) == 0) {
        std::string name = value.substr(del.size());
        for (size_t i = 0; i < m_.natpf1.size(); ++i) {
            if (m_.natpf1[i].name != name) continue;
            NatRule r = m_.natpf1[i];
            m_.natpf1.erase(m_.natpf1.begin() + static_cast<long>(i));
            if (qemu_) qemu_forward(r, false);
            for (auto& svc : services_) {
                auto& l = svc.listeners;
                l.erase(std::remove_if(l.begin(), l.end(),
                                       [&](const Forward& f) { return f.rule == name; }),
                        l.end());
            }
            return true;
        }
        error = "A NAT rule of this name does not exist";
        return false;
    }
    NatRule rule;
    if (!parse_nat_rule(value, rule, error)) return false;
    error = nat_rule_conflict(m_.natpf1, rule);
    if (!error.empty()) return false;
    m_.natpf1.push_back(rule);
    if (qemu_) {
        qemu_forward(rule, true);
        return true;
    }
    for (auto& svc : services_) {
        std::string why;
        if (svc.guest_port == rule.guest_port && !open_forward(rule, svc, why)) {
            if (!why.empty() && why.back() == ' ') why.pop_back();
            log_.line(why);
        }
    }
    return true;
}

void VmProcess::answer_service(Service& s, int fd) {
    for (;;) {
        unique_fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn.valid()) return;
        // Without a cable the guest cannot answer: the connection just ends.
        if (!link_up()) continue;
        ssize_t n = ::send(conn.get(), s.text.data(), s.text.size(), MSG_NOSIGNAL);
        (void)n;
        ::shutdown(conn.get(), SHUT_WR);
    }
}

void VmProcess::handle_request(const std::string& request, unique_fd& conn) {
    sync();
    if (ending_) {
        ControlServer::answer(
            conn, control_error(VBOX_E_INVALID_VM_STATE.symbol, VBOX_E_INVALID_VM_STATE.code,
                                "The machine is not running"));
        return;
    }
    std::vector<std::string> w = words_of(request);
    std::string verb = w.empty() ? "" : w[0];
    auto invalid_state = [&](const std::string& message) {
        ControlServer::answer(conn, control_error(VBOX_E_INVALID_VM_STATE.symbol,
                                                  VBOX_E_INVALID_VM_STATE.code, message));
    };
    bool online = state_ == "running" || state_ == "paused";
    if (verb == "pause") {
        if (state_ != "running")
            return invalid_state("Invalid machine state: " + log_state_name(state_));
        std::string error;
        if (qemu_ && !qemu_->pause(error)) {
            log_.line("QEMU: " + error);
            return invalid_state(error);
        }
        set_state("paused");
        ControlServer::answer(conn, control_ok());
    } else if (verb == "resume") {
        if (state_ != "paused") {
            return invalid_state("Cannot resume the machine as it is not paused (machine state: " +
                                 log_state_name(state_) + ")");
        }
        std::string error;
        if (qemu_ && !qemu_->resume(error)) {
            log_.line("QEMU: " + error);
            return invalid_state(error);
        }
        set_state("running");
        last_ = mono_time();
        ControlServer::answer(conn, control_ok());
    } else if (verb == "poweroff") {
        // The memory being written cannot be dropped half-way.
        if (state_ == "saving") {
            return invalid_state("Invalid machine state: " + log_state_name(state_) +
                                 " (must be Running, Paused or Stuck)");
        }
        SimConf now;
        now.load();
        if (!now.vm_ignores("poweroff")) power_down();
        ControlServer::answer(conn, control_ok());
    } else if (verb == "savestate") {
        if (!online) {
            return invalid_state(
                "Cannot save the execution state as the machine is not running or paused "
                "(machine state: " +
                log_state_name(state_) + ")");
        }
        SimConf now;
        now.load();
        if (now.vm_ignores("savestate")) return ControlServer::answer(conn, control_ok());
        begin_save(conn);
    } else if (verb == "cpuexecutioncap" && w.size() == 2) {
        int n = std::atoi(w[1].c_str());
        if (n < 1 || n > 100) {
            ControlServer::answer(conn, control_error(E_INVALIDARG.symbol, E_INVALIDARG.code,
                                                      "Invalid CPU execution cap value: " + w[1] +
                                                          " (must be in range [1, 100])"));
            return;
        }
        cap_ = n;
        if (qemu_) {
            qemu_->cpu_cap().set(n);
            log_.line(qemu_->cpu_cap().describe());
        }
        save_runtime();
        ControlServer::answer(conn, control_ok());
    } else if (verb == "setlinkstate1" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        bool up = w[1] == "on";
        std::string error;
        if (qemu_ && m_.nic1 != "none" && !qemu_->set_link(up, error)) {
            log_.line("QEMU: " + error);
            return invalid_state(error);
        }
        link_ = up;
        log_.line(std::string("e1000#0: link ") + (link_ ? "up" : "down"));
        save_runtime();
        ControlServer::answer(conn, control_ok());
    } else if (verb == "natpf1" && w.size() >= 2) {
        std::string error;
        if (!change_nat(request.substr(request.find("natpf1") + 7), error)) {
            return ControlServer::answer(
                conn, control_error(E_INVALIDARG.symbol, E_INVALIDARG.code, error));
        }
        ControlServer::answer(conn, control_ok());
    } else if (verb == "bandwidth" && w.size() == 3) {
        if (w[1] == net_group_) net_limit_ = std::atof(w[2].c_str());
        ControlServer::answer(conn, control_ok());
    } else if (verb == "snapshot" || verb == "deletesnapshot") {
        if (!online) return invalid_state("Invalid machine state: " + log_state_name(state_));
        std::string before = state_;
        if (verb == "snapshot") {
            set_state("livesnapshotting");
        } else {
            set_state(before == "paused" ? "deletingsnapshotlivepaused" : "deletingsnapshotlive");
        }
        GuestPosition p = guest_.position();
        std::string tag, error;
        if (qemu_ && verb == "snapshot") {
            // The snapshot's memory, under a name tied to its uuid.
            tag = "snap-" + (w.size() > 1 && tag_like(w[1]) ? w[1] : new_uuid());
            if (!save_guest(tag, before == "running", false, error)) {
                log_.line("QEMU: the snapshot could not be taken: " + error);
                set_state(before);
                last_ = mono_time();
                return ControlServer::answer(
                    conn, control_error(NS_ERROR_FAILURE.symbol, NS_ERROR_FAILURE.code,
                                        "Failed to take the snapshot: " + error));
            }
        } else if (qemu_ && w.size() > 1 && tag_like(w[1]) &&
                   !qemu_->delete_snapshot(w[1], error)) {
            // Only room in the overlay is lost.
            log_.line("QEMU: " + error);
        }
        set_state(before);
        last_ = mono_time();
        std::map<std::string, std::string> v;
        if (verb == "snapshot") {
            v = {{"line", std::to_string(p.line)},
                 {"done", num(p.done)},
                 {"cpu_time", num(p.cpu_time)},
                 {"tx_bytes", num(p.tx_bytes)},
                 {"rx_bytes", num(p.rx_bytes)}};
            if (!tag.empty()) v["tag"] = tag;
        }
        ControlServer::answer(conn, control_ok(v));
    } else if (verb == "stats" || verb == "resetstats") {
        if (verb == "resetstats") guest_.reset_counters();
        double tx = guest_.position().tx_bytes, rx = guest_.position().rx_bytes;
        if (qemu_) {
            // What the real guest's card counted, as it last reported.
            if (verb == "resetstats") {
                qemu_tx_base_ = qemu_tx_;
                qemu_rx_base_ = qemu_rx_;
            }
            tx = std::max(0.0, qemu_tx_ - qemu_tx_base_);
            rx = std::max(0.0, qemu_rx_ - qemu_rx_base_);
        }
        ControlServer::answer(conn, control_ok({{"tx_bytes", num(std::floor(tx))},
                                                {"rx_bytes", num(std::floor(rx))}}));
    } else {
        ControlServer::answer(conn, control_error(NS_ERROR_FAILURE.symbol, NS_ERROR_FAILURE.code,
                                                  "Unknown request '" + request + "'"));
    }
}

void VmProcess::wait(double timeout) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owners;  // service index, descriptor
    fds.push_back({server_.fd(), POLLIN, 0});
    size_t first_service = 1;
    if (qemu_) {
        // Also while paused: what the console had before is still read.
        if (qemu_->console_fd() >= 0) {
            fds.push_back({qemu_->console_fd(), POLLIN, 0});
            first_service = 2;
        }
        // QEMU's end is seen at the next look.
        timeout = std::min(timeout, 0.1);
        timeout = std::min(timeout, qemu_->cpu_cap().duty().next_event() - mono_time());
    }
    // A paused guest answers nobody; connections wait in the backlog.
    if (state_ == "running") {
        for (size_t i = 0; i < services_.size(); ++i) {
            for (const auto& l : services_[i].listeners) {
                fds.push_back({l.fd.get(), POLLIN, 0});
                owners.emplace_back(i, l.fd.get());
            }
        }
    }
    timespec ts;
    timespec* tp = nullptr;
    if (timeout < kNever / 2) {
        if (timeout < 0) timeout = 0;
        // A little late rather than early: an early wake finds nothing due.
        timeout += 0.0005;
        ts.tv_sec = static_cast<time_t>(timeout);
        ts.tv_nsec = static_cast<long>((timeout - static_cast<double>(ts.tv_sec)) * 1e9);
        tp = &ts;
    }
    int r = ::ppoll(fds.data(), fds.size(), tp, &wait_mask_);
    if (r <= 0) return;
    if (fds[0].revents & POLLIN) {
        std::string request;
        unique_fd conn = server_.accept_request(request);
        if (conn.valid()) handle_request(request, conn);
        return;  // the services may have changed
    }
    for (size_t i = first_service; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
            answer_service(services_[owners[i - first_service].first], fds[i].fd);
        }
    }
}

void VmProcess::loop() {
    while (!ending_) {
        sync();
        if (ending_) break;
        if (g_stop_signal) {
            log_.line("VBoxHeadless: received signal " + std::to_string(g_stop_signal) +
                      ", powering off");
            power_down();
            break;
        }
        double now = mono_time();
        if (now >= abort_at_) die(abort_marker_);
        if (state_ == "restoring" && now >= restore_until_) {
            set_state("running");
            last_ = mono_time();
            guest_.resume_services(*this);
            drop_resumed_state();
            continue;
        }
        if (state_ == "saving" && now >= save_until_) {
            end_save();
            break;
        }
        bool computing = !qemu_ && state_ == "running" && guest_.computing();
        burner_.set_share(computing ? cap_ / 200.0 : 0);
        double timeout = kNever;
        if (state_ == "running") {
            timeout = qemu_ ? kNever : guest_.next_event(*this);
            if (computing) {
                if (now >= next_slice_) {
                    burn_cpu(cap_ / 200.0 * kComputeSlice, kComputeSlice);
                    next_slice_ = now + kComputeSlice;
                    now = mono_time();
                }
                timeout = std::min(timeout, next_slice_ - now);
            }
        }
        if (state_ == "restoring") timeout = std::min(timeout, restore_until_ - now);
        if (state_ == "saving") timeout = std::min(timeout, save_until_ - now);
        if (abort_at_ < kNever) timeout = std::min(timeout, abort_at_ - now);
        wait(timeout);
    }
}

int VmProcess::run() {
    // Stop signals are let through only while waiting, so that a power-off
    // they ask for starts from a consistent point.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
        sigaddset(&stop_set, sig);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::sigprocmask(SIG_BLOCK, &stop_set, &wait_mask_);
    sigdelset(&wait_mask_, SIGTERM);
    sigdelset(&wait_mask_, SIGINT);
    sigdelset(&wait_mask_, SIGHUP);

    if (!take_machine()) {
        std::fprintf(stderr, "VBoxHeadless: error: cannot take the session of machine '%s'\n",
                     target_.c_str());
        return 1;
    }
    if (!open_control()) {
        // Without the channel nobody could stop it: give the session back.
        std::fprintf(stderr, "VBoxHeadless: error: the machine's control channel is in use\n");
        finish("", false);
        return 1;
    }
    if (!start_idle_threads()) {
        std::fprintf(stderr, "VBoxHeadless: error: cannot start the machine's threads\n");
        finish("", false);
        return 1;
    }
    log_.open(m_.log_folder());
    // What the process itself has to say on stderr (a sanitizer's report
    // in a checked build) belongs in its log rather than in /dev/null.
    if (log_.fd() >= 0) ::dup2(log_.fd(), 2);
    write_header();
    cap_ = std::min(100, std::max(1, m_.cpuexecutioncap));
    link_ = m_.cableconnected1;
    // Only the group the NIC belongs to limits its traffic; an unassigned
    // NIC runs at full speed whatever groups the machine has.
    for (const auto& g : m_.bandwidth_groups) {
        if (g.type == "network" && g.name == m_.nicbandwidthgroup1) {
            net_group_ = g.name;
            net_limit_ = g.bytes_per_sec;
            break;
        }
    }
    if (const VmEvent* e = conf_.vm_event("abort-after")) {
        abort_at_ = start_ + std::atof(e->args[0].c_str());
        if (e->args.size() > 1) abort_marker_ = e->args[1];
    }

    bool from_saved = has_saved_state(m_.state);
    set_state(from_saved ? "restoring" : "starting");
    if (const VmEvent* e = conf_.vm_event("start-fail")) return fail_start(e->args[0]);
    if (bridged_interface_missing(m_, conf_)) {
        return fail_console(
            "Nonexistent host networking interface, name '" + m_.bridgeadapter1 + "'",
            "VERR_INTERNAL_ERROR", -225);
    }
    load_program(from_saved ? m_.saved_position : GuestPosition());
    if (conf_.engine == "qemu") {
        std::string error;
        if (!start_qemu(error)) {
            return fail_console("The machine could not be started under QEMU: " + error,
                                "VERR_NOT_SUPPORTED", -37);
        }
        if (!loaded_tag_.empty()) {
            log_.line("QEMU: the guest resumes from the overlay's snapshot '" + loaded_tag_ + "'");
        } else if (from_saved) {
            log_.line("QEMU: the saved state holds no memory of the guest; the guest boots afresh");
        }
    }
    // Under QEMU its own VNC server is the remote desktop.
    if (!qemu_) vrde_ = start_vrde_server(m_, conf_, log_);
    last_ = mono_time();
    if (from_saved) {
        const VmEvent* slow = conf_.vm_event("slow-restore");
        restore_until_ = mono_time() + (slow ? std::atof(slow->args[0].c_str()) : 0);
    } else {
        set_state("running");
        last_ = mono_time();
    }
    loop();
    return 0;
}

}  // namespace

int run_vm_process(const std::string& name_or_uuid, const std::string& executable) {
    VmProcess vm(name_or_uuid, executable);
    return vm.run();
}

}  // namespace sim
