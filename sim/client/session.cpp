#include "session.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "host_probe.h"
#include "outcome.h"
#include "simsup/clock.h"
#include "simsup/files.h"
#include "task_files.h"
#include "xml_edit.h"

using namespace simsup;

namespace {

// Set by the SIGINT and SIGTERM handler; read by the loop.
volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) {
    g_stop_signal = sig;
}

// Counted by the SIGUSR1 handler: each one asks the running task to quit,
// without the client itself stopping (it restarts the task as after any
// temporary exit).
volatile sig_atomic_t g_quit_signals = 0;

void on_quit_signal(int) {
    g_quit_signals = g_quit_signals + 1;
}

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps up to `seconds`; a stop signal cuts it short.
void nap(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
}

std::string trim_end(const char* text) {
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The text between <tag> and </tag>, as the task sent it (unescaped).
bool tag_text(const std::string& msg, const std::string& tag, std::string& out) {
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t b = msg.find(open);
    if (b == std::string::npos) return false;
    b += open.size();
    size_t e = msg.find(close, b);
    if (e == std::string::npos) return false;
    out = msg.substr(b, e - b);
    return true;
}

// Resident bytes of a process, 0 when unknown.
double resident_bytes(pid_t pid) {
    std::string statm;
    if (!read_proc_file("/proc/" + std::to_string(pid) + "/statm", statm)) return 0;
    double size = 0, resident = 0;
    if (sscanf(statm.c_str(), "%lf %lf", &size, &resident) != 2) return 0;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::string format_seconds(double s) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%g", s);
    return buf;
}

}  // namespace

std::string temporary_exit_event(double delay, double wait, int restarts_used_up) {
    std::string what = "temporary exit " + format_seconds(delay) + " s";
    if (wait >= 0) {
        what += ", restart in " + format_seconds(wait) + " s";
        // The client waits less than asked on purpose: a restart seconds
        // after a request for a day's wait says so.
        if (wait < delay) what += " (shortened by --max-delay)";
    } else if (restarts_used_up >= 0) {
        what += ", no restart left (--restarts " + std::to_string(restarts_used_up) + ")";
    }
    return what;
}

void install_stop_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a sleeping loop wakes up at once.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_quit_signal;
    sigaction(SIGUSR1, &sa, nullptr);
}

SESSION::SESSION(const CLIENT_OPTIONS& o, const SLOT_INFO& s, SHARED_BLOCK& block,
                 std::string init_xml, const std::string& result_name, DISPLAY& display)
    : o_(o),
      s_(s),
      block_(block),
      init_xml_(std::move(init_xml)),
      result_name_(result_name),
      display_(display) {}

double SESSION::now() const {
    return monotonic() - t0_;
}

void SESSION::add_event(const std::string& what) {
    double t = std::round(now() * 10) / 10;
    r_->events.push_back({t, what});
    display_.event(t, what);
}

void SESSION::redraw(const char* state) {
    display_.tick(now(), state);
}

int SESSION::run(SESSION_RESULT& r) {
    r_ = &r;
    r.slot = s_.slot_dir;
    r.project = s_.project_dir;
    t0_ = monotonic();
    while (true) {
        std::string err;
        if (!start_run(err)) {
            fprintf(stderr, "orvik-client: %s\n", err.c_str());
            r.outcome = "no_exit_file";
            r.exit_status = 127;
            r.start_failed = true;
            break;
        }
        TASK_EXIT e = run_loop();
        bool restart = false;
        double wait = 0;
        after_exit(e, restart, wait);
        if (!restart || !wait_between_runs(wait)) break;
    }
    r.stopped = g_stop_signal != 0;
    r.timed_out = timed_out_;
    display_.finish();
    OUTCOME_SUMMARY o = summarize_outcome(r);
    // Shown, not an event of the report: the report has it in its own fields.
    display_.event(std::round(now() * 10) / 10, "result: " + outcome_line(o));
    return o.succeeded ? 0 : 1;
}

bool SESSION::start_run(std::string& err) {
    if (r_->runs > 0) {
        // A new run continues the work of the last checkpoint, as the
        // client tells it through wu_cpu_time.
        if (r_->status_messages > 0) {
            char cpu[64];
            snprintf(cpu, sizeof(cpu), "%f", r_->last_status.checkpoint_cpu_time);
            set_init_data_field(init_xml_, "wu_cpu_time", cpu);
        }
        if (write_init_data(s_.slot_dir, init_xml_) != 0) {
            err = "cannot rewrite " + s_.slot_dir + "/init_data.xml";
            return false;
        }
        block_.reset();
    }
    r_->runs++;
    suspended_ = false;
    display_.new_run();
    if (task_.start(o_.program, o_.args, s_.slot_dir, err) != 0) return false;
    add_event("start run " + std::to_string(r_->runs) + " pid " + std::to_string(task_.pid()));
    next_heartbeat_ = now();
    return true;
}

TASK_EXIT SESSION::run_loop() {
    double next_tick = now();
    TASK_EXIT e;
    while (!task_.poll(e)) {
        tick();
        redraw(suspended_ ? "suspended" : "running");
        next_tick += 0.1;
        double delay = next_tick - now();
        // A loop that fell behind (a stopped client, a slow disk) picks up
        // the rhythm again instead of racing through the missed ticks.
        if (delay < -1) next_tick = now();
        nap(delay);
    }
    // What the task sent just before it ended.
    read_channels();
    return e;
}

void SESSION::tick() {
    double t = now();
    if (g_stop_signal && quit_deadline_ < 0) {
        // The client is shutting down: the task is asked to quit before
        // anything else still queued.
        control_queue_.push_front("<quit/>");
        quit_deadline_ = t + 10;
    }
    if (quit_deadline_ >= 0 && t >= quit_deadline_) task_.kill_group(SIGKILL);
    if (o_.timeout > 0 && t >= o_.timeout && !timed_out_) {
        timed_out_ = true;
        task_.kill_group(SIGKILL);
    }

    read_channels();
    if (!g_stop_signal) apply_due_requests();
    while (quit_signals_seen_ != g_quit_signals) {
        quit_signals_seen_++;
        control_queue_.push_back("<quit/>");
    }
    if (!control_queue_.empty() &&
        block_.shm()->process_control_request.send_msg(control_queue_.front().c_str())) {
        const std::string& text = control_queue_.front();
        if (text == "<suspend/>") suspended_ = true;
        if (text == "<resume/>") suspended_ = false;
        add_event("send control: " + text);
        control_queue_.pop_front();
    }
    if (upload_status_due_ && block_.shm()->trickle_down.send_msg("<upload_file_status/>")) {
        upload_status_due_ = false;
        add_event("send trickle_down: <upload_file_status/>");
    }
    if (t >= next_heartbeat_) {
        // From this one, not from the schedule: after a stall the task
        // gets no burst of heartbeats.
        next_heartbeat_ = t + 1;
        if (heartbeat_on_) send_heartbeat();
    }
}

void SESSION::apply_due_requests() {
    double t = now();
    while (next_request_ < o_.requests.size() && o_.requests[next_request_].at <= t) {
        const TIMED_REQUEST& q = o_.requests[next_request_++];
        switch (q.kind) {
            case REQUEST_KIND::control:
                control_queue_.push_back(q.text);
                break;
            case REQUEST_KIND::suspend_network:
                network_suspended_ = true;
                add_event("suspend network");
                break;
            case REQUEST_KIND::resume_network:
                network_suspended_ = false;
                add_event("resume network");
                break;
            case REQUEST_KIND::stop_heartbeat:
                heartbeat_on_ = false;
                add_event("stop heartbeat");
                break;
            case REQUEST_KIND::start_heartbeat:
                heartbeat_on_ = true;
                add_event("start heartbeat");
                break;
        }
    }
}

void SESSION::send_heartbeat() {
    char msg[256];
    snprintf(msg, sizeof(msg), "<heartbeat/><wss>%f</wss>%s", resident_bytes(task_.pid()),
             network_suspended_ ? "<suspend_network/>" : "");
    // A heartbeat the task has not taken yet says the same; this one is
    // dropped and the next second tries again.
    block_.shm()->heartbeat.send_msg(msg);
}

void SESSION::read_channels() {
    SHARED_CHANNELS* shm = block_.shm();
    char buf[kChannelBytes];
    if (shm->app_status.get_msg(buf)) {
        r_->status_messages++;
        STATUS_VALUES& v = r_->last_status;
        parse_status_message(buf, v);
        // The report keeps the last fraction of any message; the display
        // needs to know whether this one brought one.
        bool has_fraction = strstr(buf, "<fraction_done>") != nullptr;
        display_.report(has_fraction ? v.fraction_done : -1, v.current_cpu_time,
                        v.checkpoint_cpu_time);
    }
    if (shm->trickle_up.get_msg(buf)) {
        std::string text = trim_end(buf);
        add_event("recv trickle_up: " + text);
        if (text.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle();
        if (text.find("<have_new_upload_file/>") != std::string::npos) answer_uploads();
    }
    if (shm->display_info.get_msg(buf)) {
        std::string text = trim_end(buf);
        add_event("recv display_info: " + text);
        tag_text(text, "web_graphics_url", r_->web_graphics_url);
        tag_text(text, "remote_desktop_addr", r_->remote_desktop_addr);
    }
}

void SESSION::collect_trickle() {
    std::string path = s_.slot_dir + "/trickle_up.xml";
    std::string text;
    if (read_file_string(path.c_str(), text) != 0) return;
    TRICKLE_INFO t = parse_trickle_text(text);
    r_->trickles.push_back(t);
    add_event("trickle " + t.variety);

    std::string dir = s_.data_dir + "/trickles";
    // The result name may come from --set: it names a file, never a path.
    std::string base = result_name_;
    std::replace(base.begin(), base.end(), '/', '_');
    if (base.empty() || base[0] == '.') base = "result" + base;
    orvik_mkdir(dir.c_str());
    // Never over a trickle of an earlier session of the same job.
    for (size_t n = r_->trickles.size() - 1;; n++) {
        std::string dst = dir + "/" + base + "_" + std::to_string(n) + ".xml";
        if (orvik_file_exists(dst.c_str())) continue;
        if (rename(path.c_str(), dst.c_str()) != 0) {
            fprintf(stderr, "orvik-client: cannot move %s to %s: %s\n", path.c_str(), dst.c_str(),
                    strerror(errno));
            unlink(path.c_str());
        }
        break;
    }
}

void SESSION::answer_uploads() {
    const std::string prefix = "orvik_ufr_";
    std::vector<std::string> names;
    DirScanner scan(s_.slot_dir);
    std::string name;
    while (scan.scan(name)) {
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size()) {
            names.push_back(name.substr(prefix.size()));
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string ufs = s_.slot_dir + "/orvik_ufs_" + n;
        FILE* f = fopen(ufs.c_str(), "we");
        bool ok = f && fprintf(f, "<status>%d</status>\n", o_.upload_status) > 0;
        if (f && fclose(f) != 0) ok = false;
        if (!ok) {
            fprintf(stderr, "orvik-client: cannot write %s\n", ufs.c_str());
            continue;
        }
        r_->uploads.push_back(n);
        add_event("upload " + n);
        unlink((s_.slot_dir + "/" + prefix + n).c_str());
    }
    upload_status_due_ = true;
}

void SESSION::after_exit(const TASK_EXIT& e, bool& restart, double& wait) {
    SESSION_RESULT& r = *r_;
    r.exit_status = e.status;
    r.signal = e.signal;
    add_event("exit run " + std::to_string(r.runs) + (e.signaled ? " signal " : " status ") +
              std::to_string(e.signaled ? e.signal : e.status));

    std::string finish_path = s_.slot_dir + "/orvik_finish_called";
    std::string temp_path = s_.slot_dir + "/orvik_temporary_exit";
    std::string text;
    bool finished = false, temporary = false;
    if (read_file_string(finish_path.c_str(), text) == 0) {
        FINISH_INFO f;
        // A status line that does not read leaves the exit code.
        f.status = e.status;
        parse_finish_text(text, f);
        r.finish = f;
        r.has_finish = finished = true;
        unlink(finish_path.c_str());
        add_event("finish " + std::to_string(f.status));
    } else if (read_file_string(temp_path.c_str(), text) == 0) {
        TEMPORARY_EXIT_INFO t;
        parse_temporary_exit_text(text, t);
        r.temporary_exits.push_back(t);
        temporary = true;
        unlink(temp_path.c_str());
    }

    restart = false;
    if (!finished && !temporary && crash_restarts_done_ < o_.crash_restarts && !g_stop_signal &&
        !timed_out_) {
        // Neither file: the task died in the middle of its work and is
        // started again to go on from its last checkpoint, after a pause
        // that lets whatever it left running settle.
        crash_restarts_done_++;
        wait = o_.max_delay;
        restart = true;
        add_event("restart after crash in " + format_seconds(wait) + " s");
    }
    if (e.signaled) {
        r.outcome = "signal";
    } else if (finished) {
        r.outcome = "finished";
    } else if (temporary) {
        r.outcome = "temporary_exit";
        double delay = std::max(r.temporary_exits.back().delay, 0);
        int used_up = -1;
        if (restarts_done_ < o_.restarts && !g_stop_signal && !timed_out_) {
            restarts_done_++;
            wait = std::min(delay, o_.max_delay);
            restart = true;
        } else if (!g_stop_signal && !timed_out_) {
            used_up = o_.restarts;
        }
        add_event(temporary_exit_event(delay, restart ? wait : -1, used_up));
    } else {
        r.outcome = "no_exit_file";
    }
}

bool SESSION::wait_between_runs(double seconds) {
    double end = now() + seconds;
    while (now() < end) {
        if (g_stop_signal) return false;
        if (o_.timeout > 0 && now() >= o_.timeout) {
            timed_out_ = true;
            return false;
        }
        redraw("restarting");
        nap(std::min(0.1, end - now()));
    }
    return !g_stop_signal;
}
