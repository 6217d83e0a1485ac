#include "runtime_test_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "init_data.h"
#include "orvik_api.h"
#include "runtime_state.h"
#include "runtime_testing.h"
#include "util.h"

using orvik_runtime::rt;

namespace rtest {
namespace {

const char kProbeFile[] = "probe";

Probe* map_probe(const std::string& path, bool create) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
    if (fd < 0) return nullptr;
    if (create && ftruncate(fd, sizeof(Probe)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(Probe), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Probe*>(p);
}

// --- The fake task (runs in the child) ---

Probe* task_probe = nullptr;

const char* const kClockNames[] = {"host", "instant", "fast", "stepped"};

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void pause_briefly() {
    struct timespec ts = {0, 100000};
    nanosleep(&ts, nullptr);
}

// Blocks SIGALRM on the calling thread for the object's life.
class AlarmBlocked {
  public:
    AlarmBlocked() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
    }
    ~AlarmBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AlarmBlocked(const AlarmBlocked&) = delete;
    AlarmBlocked& operator=(const AlarmBlocked&) = delete;

  private:
    sigset_t saved_;
};

// The fake task's fake clock. Under act_on_control the interval timer's
// handler holds the main thread for as long as the task is suspended;
// striking inside the fake clock's lock it would stop the timer thread's
// ticks too, which the host's clock never does. So the signal waits for
// the way out of the fake clock.
class TaskFakeClock final : public Clock {
  public:
    double now() override {
        AlarmBlocked blocked;
        return fake.now();
    }
    void sleep(double seconds) override {
        AlarmBlocked blocked;
        fake.sleep(seconds);
    }

    FakeClock fake;
};

// Never destroyed: the timer thread sleeps on it until the process ends.
TaskFakeClock* task_clock = nullptr;
// Whether the mover runs the clock on by itself; set before it starts.
bool task_clock_fast = false;

// Moves a held clock: by each step the test asks for and, for a fast
// clock, by 0.1 s every 10 ms of real time.
void* clock_mover(void*) {
    FakeClock& clock = task_clock->fake;
    double next_tick = monotonic_now() + 0.01;
    for (;;) {
        int ms = get(task_probe->clock_step_ms);
        if (ms > 0) {
            size_t sleeps = clock.sleeps().size();
            bool sleeping = clock.wait_for_sleepers(1, 0);
            clock.advance(ms / 1000.0);
            // The tick is over once the sleeper has gone to sleep again.
            double deadline = monotonic_now() + 60;
            while (sleeping && monotonic_now() < deadline &&
                   !(clock.sleeps().size() > sleeps && clock.wait_for_sleepers(1, 0))) {
                pause_briefly();
            }
            set(task_probe->clock_step_ms, 0);
            set(task_probe->clock_steps, get(task_probe->clock_steps) + 1);
        }
        if (task_clock_fast) {
            double now = monotonic_now();
            if (now >= next_tick) {
                clock.advance(0.1);
                // A thread that falls behind catches up no faster.
                next_tick = next_tick + 0.01 > now ? next_tick + 0.01 : now + 0.01;
            }
        }
        pause_briefly();
    }
    return nullptr;
}

// Gives the runtime the task's clock; 0, or 123 for a clock of no name.
int set_task_clock(const std::string& name) {
    TaskClock which = TaskClock::kHost;
    bool known = false;
    for (size_t i = 0; i < sizeof(kClockNames) / sizeof(kClockNames[0]); i++) {
        if (name == kClockNames[i]) {
            which = static_cast<TaskClock>(i);
            known = true;
        }
    }
    if (!known) return 123;
    if (which == TaskClock::kHost) return 0;
    task_clock = new TaskFakeClock;
    task_clock->fake.on_sleep([](double) {
        set(task_probe->clock_slept_ms, static_cast<int>(task_clock->fake.slept() * 1000 + 0.5));
    });
    orvik_testing::set_clock(task_clock);
    if (which == TaskClock::kInstant) return 0;
    task_clock->fake.hold(true);
    // The mover inherits SIGALRM blocked: the interval timer's signal must
    // find the main thread, as in a task of the runtime's own.
    AlarmBlocked blocked;
    pthread_t mover;
    task_clock_fast = which == TaskClock::kFast;
    if (pthread_create(&mover, nullptr, clock_mover, nullptr) != 0) return 124;
    pthread_detach(mover);
    return 0;
}

// On the timer thread, once a second.
void task_timer_callback() {
    int ticks = rt.interrupt_count;
    set(task_probe->ticks, ticks);
    if (orvik_status.no_heartbeat && get(task_probe->first_dead_tick) == 0) {
        set(task_probe->first_dead_tick, ticks);
    }
}

int start_runtime(const std::string& preset) {
    if (preset == "init") return orvik_init();
    if (preset == "parallel") return orvik_init_parallel();
    if (preset == "init_descendants") {
        ORVIK_OPTIONS o{0, 1, 1, 1, 1, 1, 0, 1};
        return orvik_init_options(&o);
    }
    ORVIK_OPTIONS o{0, 1, 1, 1, 0, 0, 0, 0};
    if (preset == "harness_status") o.report_status = 1;
    return orvik_init_options(&o);
}

// A child of the task that only waits to be signalled.
int spawn_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

// The main loop of CMD_BUSY_IN_CLIB; never returns. Each pass holds the
// stdio lock of standard error across a system call, as a log line does
// while it is written to a slow disk, and then takes time stamps, each
// under the C library's time-zone lock. The interval timer's signal thus
// nearly always finds the stdio lock taken, and sometimes the other.
[[noreturn]] void busy_in_clib() {
    for (;;) {
        flockfile(stderr);
        // Formats nothing: the log stays as it is.
        fprintf(stderr, "%s", "");
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, nullptr);
        funlockfile(stderr);
        for (int i = 0; i < 100; i++) {
            time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
        }
        set(task_probe->main_loops, get(task_probe->main_loops) + 1);
    }
}

int carry_out(Command cmd, int arg) {
    switch (cmd) {
        case CMD_FINISH:
            orvik_finish(arg);
        case CMD_BEGIN_CS:
            return orvik_begin_critical_section();
        case CMD_END_CS:
            return orvik_end_critical_section();
        case CMD_TRICKLE_UP:
            return orvik_send_trickle_up("progress", "<p>7</p>\n");
        case CMD_UPLOAD: {
            std::string name = "result.dat";
            return orvik_upload_file(name);
        }
        case CMD_UPLOAD_STATUS: {
            std::string name = "result.dat";
            return orvik_upload_status(name);
        }
        case CMD_ADDRESSES:
            orvik_web_graphics_url("http://localhost:8080/");
            orvik_remote_desktop_addr("localhost:5901");
            return 0;
        case CMD_NETWORK:
            orvik_need_network();
            orvik_fraction_done(0.5);
            orvik_network_usage(100, 200);
            return 0;
        case CMD_NETWORK_POLL:
            return orvik_network_poll();
        case CMD_SPAWN_CHILD:
            return spawn_sleeper();
        case CMD_BUSY_IN_CLIB:
            busy_in_clib();
        case CMD_REQUEST_SEQUENCE:
            return static_cast<int>(orvik_request_sequence());
        case CMD_WAIT_FOR_REQUEST:
            return static_cast<int>(
                orvik_wait_for_request(120, static_cast<unsigned long>(arg)));
        case CMD_NONE:
            break;
    }
    return 0;
}

// args: slot directory, start-up preset, clock (TaskClock by name).
int task_main(const std::vector<std::string>& args) {
    if (args.size() != 3 || chdir(args[0].c_str()) != 0) return 120;
    task_probe = map_probe(kProbeFile, false);
    if (!task_probe) return 121;
    if (int retval = set_task_clock(args[2])) return retval;
    orvik_register_timer_callback(task_timer_callback);
    int retval = start_runtime(args[1]);
    set(task_probe->ready, retval ? retval : 1);
    if (retval) return 122;
    set(task_probe->pid, getpid());
    set(task_probe->standalone, orvik_is_standalone());
    set(task_probe->watch_heartbeat, rt.options.watch_heartbeat);
    for (;;) {
        set(task_probe->main_loops, get(task_probe->main_loops) + 1);
        set(task_probe->suspended, orvik_status.suspended);
        set(task_probe->quit_request, orvik_status.quit_request);
        set(task_probe->abort_request, orvik_status.abort_request);
        set(task_probe->no_heartbeat, orvik_status.no_heartbeat);
        set(task_probe->reread_app_info, orvik_status.reread_app_info);
        int cmd = get(task_probe->command);
        if (cmd) {
            set(task_probe->command, CMD_NONE);
            int result = carry_out(static_cast<Command>(cmd), get(task_probe->arg));
            set(task_probe->result, result);
            set(task_probe->done, get(task_probe->done) + 1);
        }
        orvik_sleep(0.01);
    }
}

testutil::ChildMode task_mode("runtime_task", task_main);

}  // namespace

int get(const int& field) {
    return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}
void set(int& field, int value) {
    __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}

FakeClient::FakeClient(const SlotSetup& setup) {
    if (setup.init_data) {
        APP_INIT_DATA aid_file;
        aid_file.shm_key = -1;
        aid_file.slot = 3;
        aid_file.client_pid = setup.client_pid;
        aid_file.checkpoint_period = setup.checkpoint_period;
        aid_file.wu_cpu_time = setup.wu_cpu_time;
        aid_file.fraction_done_start = setup.fraction_done_start;
        aid_file.fraction_done_end = setup.fraction_done_end;
        FILE* f = fopen(file("init_data.xml").c_str(), "w");
        if (f) {
            write_init_data_file(f, aid_file);
            fclose(f);
        }
    }
    if (setup.mmap_size > 0) {
        void* p = nullptr;
        if (create_shmem_mmap(file("orvik_mmap_file").c_str(), setup.mmap_size, &p) == 0) {
            if (setup.mmap_size >= APP_CLIENT_SHM_SIZE) {
                shm_ = static_cast<SHARED_MEM*>(p);
                shm_size_ = setup.mmap_size;
            } else {
                munmap(p, setup.mmap_size);
            }
        }
    }
    probe_ = map_probe(file(kProbeFile), true);
    if (!probe_) abort();
}

FakeClient::~FakeClient() {
    // waitpid tells a child that still runs (0) from one already reaped.
    if (task_pid_ > 0 && waitpid(task_pid_, nullptr, WNOHANG) == 0) {
        kill(task_pid_, SIGKILL);
        testutil::wait_child(task_pid_);
    }
    // The task of fork mode runs below the monitor.
    int task = get(probe_->pid);
    if (task > 0 && task != task_pid_ && !process_ended(task)) kill(task, SIGKILL);
    if (shm_) munmap(shm_, shm_size_);
    munmap(probe_, sizeof(Probe));
    // The task's standard error goes into the slot, and so do the reports
    // of a sanitizer build; they must not vanish with the directory.
    std::string log = slot_log(*this);
    for (const char* mark :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        if (log.find(mark) != std::string::npos) ADD_FAILURE() << "in the task's log:\n" << log;
    }
}

std::string FakeClient::read(const std::string& name) const {
    return testutil::read_file(file(name));
}

bool FakeClient::exists(const std::string& name) const {
    struct stat sb;
    return stat(file(name).c_str(), &sb) == 0;
}

bool FakeClient::send(MSG_CHANNEL& ch, const std::string& text) {
    return ch.send_msg(text.c_str());
}

bool FakeClient::wait_msg(MSG_CHANNEL& ch, std::string& text, double seconds) {
    char buf[MSG_CHANNEL_SIZE];
    bool got = testutil::wait_until([&] { return ch.get_msg(buf); }, seconds);
    text = got ? buf : "";
    return got;
}

bool FakeClient::wait_taken(MSG_CHANNEL& ch, double seconds) {
    return testutil::wait_until([&] { return !ch.has_msg(); }, seconds);
}

int FakeClient::start_task(const std::string& preset, TaskClock clock) {
    task_pid_ = testutil::spawn_child("runtime_task",
                                      {dir(), preset, kClockNames[static_cast<int>(clock)]});
    return task_pid_;
}

double FakeClient::clock_slept() const {
    return get(probe_->clock_slept_ms) / 1000.0;
}

bool FakeClient::step_clock(double seconds) {
    int before = get(probe_->clock_steps);
    set(probe_->clock_step_ms, static_cast<int>(seconds * 1000 + 0.5));
    double deadline = monotonic_now() + 60;
    for (int i = 0;; i++) {
        if (get(probe_->clock_steps) > before) return true;
        // Looked for now and then: the look reads /proc.
        if (i % 100 == 0 && (process_ended(task_pid_) || monotonic_now() > deadline)) {
            return get(probe_->clock_steps) > before;
        }
        pause_briefly();
    }
}

void FakeClient::post(Command cmd, int arg) {
    set(probe_->arg, arg);
    set(probe_->command, cmd);
}

bool FakeClient::run(Command cmd, int arg, int* result) {
    int before = get(probe_->done);
    post(cmd, arg);
    if (!testutil::wait_until([&] { return get(probe_->done) > before; }, 60)) return false;
    if (result) *result = get(probe_->result);
    return true;
}

bool FakeClient::main_loop_advances(int n, double seconds) {
    int start = get(probe_->main_loops);
    return testutil::wait_until([&] { return get(probe_->main_loops) >= start + n; }, seconds);
}

bool FakeClient::main_loop_held(double seconds) {
    // A running loop passes every 10 ms; one that has not moved for half
    // a second is held.
    return testutil::wait_until(
        [&] {
            int before = get(probe_->main_loops);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return get(probe_->main_loops) == before;
        },
        seconds);
}

std::string slot_log(const FakeClient& c) {
    return c.read("stderr.txt");
}

int wait_exit(int pid, double seconds) {
    int status = 0;
    bool ended =
        testutil::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        testutil::wait_child(pid);
        return -2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

namespace {

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return 0;
    std::string stat;
    std::getline(in, stat);
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : '?';
}

}  // namespace

bool process_ended(int pid) {
    char state = process_state(pid);
    return state == 0 || state == 'Z';
}

bool process_stopped(int pid) {
    return process_state(pid) == 'T';
}

}  // namespace rtest
