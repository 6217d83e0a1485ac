// orvik-test-task: a task program linked with the client runtime whose
// command line scripts what it does, so that one program serves every flow
// the end-to-end tests run through the substitute client.
//
//   orvik-test-task [--mode harness|act|init] STEP...
//
// Modes: harness = the runtime only records the client's requests (the
// options the harness uses); act = the runtime also reports status and
// carries out requests itself; init = orvik_init().
//
// Steps (texts take \n, \t and \\ escapes; TIMEOUT defaults to 90 s):
//   sleep:S  busy:S (burn CPU)  held:S (longest stall of the main thread)
//   wait:[!]FLAG[:TIMEOUT]  watch:S  waitfile:NAME[:TIMEOUT]
//   status:CPU:CKPT:FRAC[:PID:SENT:RECV]  fraction:F  checkpoint[:[!]FLAG]
//   trickle:VARIETY:TEXT  upload:NAME  upload_status:NAME[:TIMEOUT]
//   url:URL  rdp:ADDR  finish:STATUS[:MSG[:notice]]
//   temp_exit:DELAY[:REASON[:notice]]  segv  sigpipe  exit:N
//   once:STEP (STEP only on the first run in this slot)
//
// Every result is one line in "task_log.txt" in the working directory (the
// slot), written at once; the file is appended to, so restarts and a second
// instance add to it. Flag changes of orvik_status are logged as
// "flag NAME VALUE" whenever a step that waits sees them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvik_api.h"
#include "program_info.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

const double kDefaultTimeout = 90;

FILE* task_log = nullptr;

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
    if (!task_log) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(task_log, fmt, ap);
    va_end(ap);
    fputc('\n', task_log);
    fflush(task_log);
}

[[noreturn]] void quit_now(int status) {
    if (task_log) fflush(task_log);
    _exit(status);
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void pause_briefly() {
    // sleep_for resumes after the runtime's SIGALRM every 0.1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Splits "a:b:c" into at most `max` fields; the last one keeps the rest,
// colons included (URLs and addresses have them).
std::vector<std::string> split(const std::string& s, size_t max) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < max) {
        size_t colon = s.find(':', start);
        if (colon == std::string::npos) break;
        out.push_back(s.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

// Numeric fields are checked when the steps are parsed.
double number(const std::string& s) {
    return strtod(s.c_str(), nullptr);
}

bool is_number(const std::string& s) {
    char* end = nullptr;
    strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0';
}

// --- orvik_status watching ---

struct Flag {
    const char* name;
    std::atomic<int> ORVIK_STATUS::*field;
};

const Flag kFlags[] = {
    {"no_heartbeat", &ORVIK_STATUS::no_heartbeat},
    {"suspended", &ORVIK_STATUS::suspended},
    {"quit_request", &ORVIK_STATUS::quit_request},
    {"reread_app_info", &ORVIK_STATUS::reread_app_info},
    {"abort_request", &ORVIK_STATUS::abort_request},
    {"network_suspended", &ORVIK_STATUS::network_suspended},
};
const size_t kNumFlags = sizeof(kFlags) / sizeof(kFlags[0]);

int last_seen[kNumFlags];  // the runtime clears the request flags at start

const Flag* find_flag(const std::string& name) {
    for (const Flag& f : kFlags) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// Logs every flag that changed since the last look; returns the snapshot.
ORVIK_STATUS note_flags() {
    ORVIK_STATUS s;
    orvik_get_status(&s);
    for (size_t i = 0; i < kNumFlags; ++i) {
        int v = (s.*(kFlags[i].field)).load();
        if (v != last_seen[i]) {
            log_line("flag %s %d", kFlags[i].name, v);
            last_seen[i] = v;
        }
    }
    return s;
}

// --- Steps ---

struct Step {
    std::string kind;
    std::vector<std::string> f;  // the fields after the kind
    size_t index = 0;            // position on the command line
};

Clock::time_point step_end;  // when the previous step ended (or the start)

// Waits until the condition `cond` ("NAME": the flag set, "!NAME": clear)
// holds; logs "WHAT COND ok" or "WHAT COND timeout".
bool wait_flag(const char* what, const std::string& cond, double timeout) {
    std::string name = cond;
    bool want_set = true;
    if (!name.empty() && name[0] == '!') {
        want_set = false;
        name.erase(0, 1);
    }
    const Flag* flag = find_flag(name);
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < timeout) {
        ORVIK_STATUS s = note_flags();
        if (((s.*(flag->field)).load() != 0) == want_set) {
            log_line("%s %s ok", what, cond.c_str());
            return true;
        }
        pause_briefly();
    }
    log_line("%s %s timeout", what, cond.c_str());
    return false;
}

void do_wait(const Step& st) {
    wait_flag("wait", st.f[0], st.f.size() > 1 ? number(st.f[1]) : kDefaultTimeout);
}

void do_watch(double seconds) {
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < seconds) {
        note_flags();
        pause_briefly();
    }
}

void do_waitfile(const Step& st) {
    double timeout = st.f.size() > 1 ? number(st.f[1]) : kDefaultTimeout;
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < timeout) {
        note_flags();
        if (access(st.f[0].c_str(), F_OK) == 0) {
            log_line("waitfile %s ok", st.f[0].c_str());
            return;
        }
        pause_briefly();
    }
    log_line("waitfile %s timeout", st.f[0].c_str());
}

// The longest time the main thread did not get to run during the step,
// counted from the end of the previous step: a runtime that holds a
// suspended task in its signal handler shows here.
void do_held(double seconds) {
    Clock::time_point start = Clock::now();
    Clock::time_point prev = step_end;
    double max_gap = 0;
    while (seconds_since(start) < seconds) {
        Clock::time_point now = Clock::now();
        max_gap = std::max(max_gap, std::chrono::duration<double>(now - prev).count());
        prev = now;
        note_flags();
        pause_briefly();
    }
    log_line("held max_gap=%.2f", max_gap);
}

void do_busy(double seconds) {
    Clock::time_point start = Clock::now();
    volatile double x = 0;
    while (seconds_since(start) < seconds) {
        for (int i = 0; i < 100000; ++i)
            x = x + 1;
    }
    log_line("busy done");
}

// The message is sent until accepted, then sent once more until accepted:
// the second acceptance proves the client has read the first copy, so its
// last status is this message whatever the task does next.
void do_status(const Step& st) {
    double cpu = number(st.f[0]), ckpt = number(st.f[1]), frac = number(st.f[2]);
    int pid = 0;
    double sent = 0, recv = 0;
    bool aux = st.f.size() == 6;
    if (aux) {
        pid = static_cast<int>(number(st.f[3]));
        sent = number(st.f[4]);
        recv = number(st.f[5]);
    }
    int rc = 0;
    for (int copy = 0; copy < 2; ++copy) {
        Clock::time_point start = Clock::now();
        do {
            rc = aux ? orvik_report_app_status_aux(cpu, ckpt, frac, pid, sent, recv)
                     : orvik_report_app_status(cpu, ckpt, frac);
            if (rc == 0) break;
            pause_briefly();
        } while (seconds_since(start) < kDefaultTimeout);
    }
    log_line("status %d", rc);
}

// checkpoint[:FLAG]: waits for the countdown, then, inside the critical
// section the checkpoint opens, waits for FLAG (a request the runtime must
// defer until the section ends) before completing it.
void do_checkpoint(const Step& st) {
    Clock::time_point start = Clock::now();
    while (seconds_since(start) < kDefaultTimeout) {
        note_flags();
        if (orvik_time_to_checkpoint()) {
            if (!st.f.empty()) wait_flag("section", st.f[0], kDefaultTimeout);
            log_line("checkpoint %d", orvik_checkpoint_completed());
            return;
        }
        pause_briefly();
    }
    log_line("checkpoint timeout");
}

// Retries while the client has not yet taken the previous trickle (-204),
// logging each different answer once.
void do_trickle(const Step& st) {
    std::string variety = unescape(st.f[0]), text = unescape(st.f[1]);
    Clock::time_point start = Clock::now();
    int last = 1;
    int rc;
    do {
        rc = orvik_send_trickle_up(variety.c_str(), text.c_str());
        if (rc != last) log_line("trickle %s %d", variety.c_str(), rc);
        last = rc;
        if (rc != -204) return;
        pause_briefly();
    } while (seconds_since(start) < kDefaultTimeout);
    log_line("trickle %s timeout", variety.c_str());
}

void do_upload_status(const Step& st) {
    std::string name = st.f[0];
    double timeout = st.f.size() > 1 ? number(st.f[1]) : kDefaultTimeout;
    Clock::time_point start = Clock::now();
    int rc;
    do {
        rc = orvik_upload_status(name);
        if (rc != -161) break;
        pause_briefly();
    } while (seconds_since(start) < timeout);
    log_line("upload_status %s %d", name.c_str(), rc);
}

// finish:STATUS[:MSG[:notice]] and temp_exit:DELAY[:REASON[:notice]]; an
// empty MSG or REASON means none.
void text_and_notice(const Step& st, std::string& text, bool& has_text, bool& notice) {
    std::string rest = st.f.size() > 1 ? st.f[1] : "";
    notice = false;
    const std::string tail = ":notice";
    if (rest.size() >= tail.size() &&
        rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0) {
        notice = true;
        rest.erase(rest.size() - tail.size());
    }
    has_text = !rest.empty();
    text = unescape(rest);
}

void do_sigpipe() {
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler == SIG_IGN) log_line("sigpipe ignored");
    int fds[2];
    if (pipe(fds) != 0) {
        log_line("sigpipe pipe failed");
        return;
    }
    unique_fd write_end(fds[1]);
    close(fds[0]);  // no reader: the write raises SIGPIPE
    ssize_t n = write(write_end.get(), "x", 1);
    int err = errno;
    log_line("sigpipe rc=%d errno=%s", static_cast<int>(n), err == EPIPE ? "EPIPE" : strerror(err));
}

void run_step(const Step& st);

void do_once(const Step& st, const Step& inner) {
    std::string marker = "task_once_" + std::to_string(st.index);
    if (access(marker.c_str(), F_OK) == 0) {
        log_line("once skip %s", inner.kind.c_str());
        return;
    }
    FILE* f = fopen(marker.c_str(), "w");
    if (f) fclose(f);
    run_step(inner);
}

bool parse_step(const std::string& arg, size_t index, Step& st);

void run_step(const Step& st) {
    const std::string& k = st.kind;
    if (k == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(number(st.f[0])));
        log_line("sleep done");
    } else if (k == "busy") {
        do_busy(number(st.f[0]));
    } else if (k == "held") {
        do_held(number(st.f[0]));
    } else if (k == "wait") {
        do_wait(st);
    } else if (k == "watch") {
        do_watch(number(st.f[0]));
        log_line("watch done");
    } else if (k == "waitfile") {
        do_waitfile(st);
    } else if (k == "status") {
        do_status(st);
    } else if (k == "fraction") {
        log_line("fraction %d", orvik_fraction_done(number(st.f[0])));
    } else if (k == "checkpoint") {
        do_checkpoint(st);
    } else if (k == "trickle") {
        do_trickle(st);
    } else if (k == "upload") {
        std::string name = st.f[0];
        log_line("upload %s %d", name.c_str(), orvik_upload_file(name));
    } else if (k == "upload_status") {
        do_upload_status(st);
    } else if (k == "url") {
        orvik_web_graphics_url(unescape(st.f[0]).c_str());
        log_line("url sent");
    } else if (k == "rdp") {
        orvik_remote_desktop_addr(unescape(st.f[0]).c_str());
        log_line("rdp sent");
    } else if (k == "finish") {
        std::string msg;
        bool has_msg, notice;
        text_and_notice(st, msg, has_msg, notice);
        int status = static_cast<int>(number(st.f[0]));
        log_line("finish %d", status);
        if (has_msg || notice)
            orvik_finish_message(status, has_msg ? msg.c_str() : nullptr, notice);
        orvik_finish(status);
    } else if (k == "temp_exit") {
        std::string reason;
        bool has_reason, notice;
        text_and_notice(st, reason, has_reason, notice);
        int delay = static_cast<int>(number(st.f[0]));
        log_line("temp_exit %d", delay);
        int rc = orvik_temporary_exit(delay, has_reason ? reason.c_str() : nullptr, notice);
        log_line("temp_exit returned %d", rc);
    } else if (k == "segv") {
        log_line("segv");
        // A real fault would be caught by the sanitizers' own checks first;
        // the signal itself is what the crash report is about.
        raise(SIGSEGV);
        log_line("segv survived");
        quit_now(3);
    } else if (k == "sigpipe") {
        do_sigpipe();
    } else if (k == "exit") {
        int status = static_cast<int>(number(st.f[0]));
        log_line("exit %d", status);
        quit_now(status);
    } else if (k == "once") {
        Step inner;
        parse_step(st.f[0], st.index, inner);
        do_once(st, inner);
    }
}

// Checks one step's shape; the number of fields each kind takes.
bool parse_step(const std::string& arg, size_t index, Step& st) {
    size_t colon = arg.find(':');
    st.kind = arg.substr(0, colon);
    st.index = index;
    st.f.clear();
    std::string rest = colon == std::string::npos ? "" : arg.substr(colon + 1);
    struct Shape {
        const char* kind;
        size_t min, max;      // fields after the kind
        const char* numeric;  // per field: 'n' a number, '-' any text
    };
    static const Shape shapes[] = {
        {"sleep", 1, 1, "n"},       {"busy", 1, 1, "n"},     {"held", 1, 1, "n"},
        {"wait", 1, 2, "-n"},       {"watch", 1, 1, "n"},    {"waitfile", 1, 2, "-n"},
        {"status", 3, 6, "nnnnnn"}, {"fraction", 1, 1, "n"}, {"checkpoint", 0, 1, "-"},
        {"trickle", 2, 2, "--"},    {"upload", 1, 1, "-"},   {"upload_status", 1, 2, "-n"},
        {"url", 1, 1, "-"},         {"rdp", 1, 1, "-"},      {"finish", 1, 2, "n-"},
        {"temp_exit", 1, 2, "n-"},  {"segv", 0, 0, ""},      {"sigpipe", 0, 0, ""},
        {"exit", 1, 1, "n"},        {"once", 1, 1, "-"},
    };
    for (const Shape& sh : shapes) {
        if (st.kind != sh.kind) continue;
        if (colon != std::string::npos) st.f = split(rest, sh.max);
        if (st.f.size() < sh.min || st.f.size() > sh.max) return false;
        if (st.kind == "status" && st.f.size() != 3 && st.f.size() != 6) return false;
        for (size_t i = 0; i < st.f.size(); ++i) {
            if (sh.numeric[i] == 'n' && !is_number(st.f[i])) return false;
        }
        if ((st.kind == "wait" || (st.kind == "checkpoint" && !st.f.empty())) &&
            !find_flag(st.f[0][0] == '!' ? st.f[0].substr(1) : st.f[0]))
            return false;
        if (st.kind == "once") {
            Step inner;
            return parse_step(st.f[0], index, inner) && inner.kind != "once";
        }
        return true;
    }
    return false;
}

int start_runtime(const std::string& mode) {
    if (mode == "init") return orvik_init();
    ORVIK_OPTIONS opt{};
    opt.owns_slot = 1;
    opt.watch_heartbeat = 1;
    opt.handle_control = 1;
    if (mode == "act") {
        opt.report_status = 1;
        opt.act_on_control = 1;
    }
    return orvik_init_options(&opt);
}

}  // namespace

const char kUsage[] =
    "usage: orvik-test-task [--mode harness|act|init] STEP...\n"
    "       orvik-test-task --help | --version\n"
    "\n"
    "A task program linked with the client runtime, for the end-to-end tests: run by\n"
    "orvik-client in a slot, it carries out its STEPs in order and writes one line per\n"
    "result to task_log.txt in the slot.\n"
    "\n"
    "modes: harness (the runtime records the client's requests), act (it also reports\n"
    "status and carries out requests), init (orvik_init()).\n"
    "steps: sleep:S busy:S held:S wait:[!]FLAG[:TIMEOUT] watch:S waitfile:NAME[:TIMEOUT]\n"
    "  status:CPU:CKPT:FRAC[:PID:SENT:RECV] fraction:F checkpoint[:[!]FLAG]\n"
    "  trickle:VARIETY:TEXT upload:NAME upload_status:NAME[:TIMEOUT] url:URL rdp:ADDR\n"
    "  finish:STATUS[:MSG[:notice]] temp_exit:DELAY[:REASON[:notice]] segv sigpipe exit:N\n"
    "  once:STEP\n";

int main(int argc, char** argv) {
    // Before the runtime or the task log: asked what it is, it touches nothing.
    if (answer_program_info(argc, argv, "orvik-test-task", kUsage)) return 0;
    Clock::time_point started = Clock::now();
    std::string mode = "harness";
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--mode") == 0) {
        mode = argv[2];
        first = 3;
    }
    if (mode != "harness" && mode != "act" && mode != "init") {
        fprintf(stderr, "orvik-test-task: unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::vector<Step> steps;
    for (int i = first; i < argc; ++i) {
        Step st;
        if (!parse_step(argv[i], static_cast<size_t>(i), st)) {
            fprintf(stderr, "orvik-test-task: bad step %s\n", argv[i]);
            return 2;
        }
        steps.push_back(st);
    }

    task_log = fopen("task_log.txt", "ae");
    log_line("begin pid=%d mode=%s", static_cast<int>(getpid()), mode.c_str());
    int rc = start_runtime(mode);
    if (rc != 0) {
        log_line("init failed %d", rc);
        quit_now(4);
    }
    APP_INIT_DATA aid_copy;
    orvik_get_init_data(aid_copy);
    log_line("start pid=%d standalone=%d slot=%d wu_cpu_time=%f client_pid=%d shm_key=%d",
             static_cast<int>(getpid()), orvik_is_standalone(), aid_copy.slot, aid_copy.wu_cpu_time,
             aid_copy.client_pid, aid_copy.shm_key);

    step_end = started;
    for (const Step& st : steps) {
        note_flags();
        run_step(st);
        step_end = Clock::now();
    }
    note_flags();
    log_line("end of steps");
    quit_now(0);
}
