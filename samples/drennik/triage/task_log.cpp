// Reading a log into runs. Runs are told apart by process id: a second copy
// of the task started in the same slot writes its lines between those of
// the first, and the runtime writes its first lines before drennik's start
// line. Lines without a prefix (dumped logs, notes of several lines, a
// crash report) belong to the run that wrote last.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "log_line.h"
#include "task_log.h"

namespace triage {

namespace {

// A log line is bounded so that a file of one huge line costs no more than
// its bytes; what matters of a line is at its start.
const size_t kMaxLine = 4096;

// Which dumped log the lines without a prefix belong to, from its heading until something ends it.
enum DUMP_SECTION { DUMP_NONE, DUMP_SYSTEM, DUMP_VM, DUMP_STARTUP, DUMP_TRACE };

bool starts_with(const std::string& s, const char* p) {
    return s.compare(0, strlen(p), p) == 0;
}

bool ends_with(const std::string& s, const char* p) {
    size_t n = strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The text between quotes after `key` ("new = 'running'").
std::string quoted_after(const std::string& s, const char* key) {
    size_t at = s.find(key);
    if (at == std::string::npos) return std::string();
    at += strlen(key);
    size_t end = s.find('\'', at);
    return end == std::string::npos ? std::string() : s.substr(at, end - at);
}

bool is_fatal_signal_line(const std::string& s) {
    static const char* const lines[] = {"SIGINT: ", "SIGILL: ", "SIGABRT: ", "SIGBUS: ",
                                        "SIGSEGV: ", "SIGSYS: ", "unknown signal "};
    for (const char* l : lines) {
        if (starts_with(s, l)) return true;
    }
    return false;
}

bool is_online_state(const std::string& state) {
    return state == "running" || state == "livesnapshotting" || state == "teleporting";
}

bool is_offline_state(const std::string& state) {
    return state == "poweroff" || state == "aborted" || state == "saved" ||
           state == "aborted-saved" || state == "stuck" || state == "inaccessible";
}

// A run being read, with the state needed only while reading. Each run has its own, so when two
// processes write in turn, a dump or VM state of one does not affect the other. Only the run
// member goes into the TASK.
struct RUN_BUILDER {
    RUN run;
    DUMP_SECTION section = DUMP_NONE;
    std::string vm_state = "poweroff";
    bool crash_pending = false;

    void add_event(EVENT_KIND kind, double time, size_t line, const std::string& text) {
        run.events.push_back(EVENT{kind, time, line, text});
    }

    void end_with(const RUN_END& end, double time, size_t line, const std::string& text) {
        // A later end replaces an earlier one, while each leaves its own exit event.
        run.end = end;
        add_event(EVENT_EXIT, time, line, text);
    }

    // Looks at the old state as well as the new: paused to running is a resume, poweroff to
    // running is online, and one offline state after another gives no event. vm_state is therefore
    // updated last.
    void on_state(const std::string& state, double time, size_t line, const std::string& text) {
        const bool was_online = is_online_state(vm_state);
        if (is_online_state(state)) {
            add_event(vm_state == "paused" ? EVENT_RESUME : EVENT_ONLINE, time, line, text);
        } else if (state == "paused") {
            add_event(EVENT_SUSPEND, time, line, text);
        } else if (is_offline_state(state) && (was_online || vm_state == "paused")) {
            add_event(EVENT_OFFLINE, time, line, text);
        }
        vm_state = state;
    }

    // A prefixed line of this run, outside the dumped logs.
    void on_message(const LOG_LINE& l, double time, size_t line) {
        const std::string& s = l.text;
        run.texts.push_back(s);
        if (l.writer == WRITER_HARNESS) {
            if (starts_with(s, "drennik (") && ends_with(s, "): starting")) {
                run.has_start_line = true;
                // The 9 is the length of "drennik (". For "drennik (1.2): starting", with 23
                // characters, this takes 23 - 9 - 11 = 3 of them, "1.2". The two matches cannot
                // overlap, as one ends with an opening parenthesis and the other begins with a
                // closing one, so the length cannot go below 0.
                run.version = s.substr(9, s.size() - 9 - strlen("): starting"));
                add_event(EVENT_START, time, line, s);
            } else if (starts_with(s, "Successfully started VM.")) {
                add_event(EVENT_VM_STARTED, time, line, s);
            } else if (starts_with(s, "VM state change detected.")) {
                on_state(quoted_after(s, "new = '"), time, line, s);
            } else if (s == "Checkpoint completed.") {
                add_event(EVENT_CHECKPOINT, time, line, s);
            } else if (s == "Restore completed.") {
                add_event(EVENT_RESTORE, time, line, s);
            } else if (s == "Stopping VM." || s == "Powering off VM.") {
                add_event(EVENT_STOP, time, line, s);
            } else if (starts_with(s, "ERROR: ") || starts_with(s, "Error in ")) {
                add_event(EVENT_ERROR, time, line, s);
            }
            return;
        }
        // Library messages stop here: they are kept in run.texts but make no event and no end.
        if (l.writer != WRITER_RUNTIME) return;
        int n = 0;
        if (sscanf(s.c_str(), "called orvik_finish(%d)", &n) == 1) {
            RUN_END end;
            end.kind = END_FINAL;
            end.status = n;
            end_with(end, time, line, s);
        } else if (starts_with(s, "called orvik_temporary_exit(")) {
            RUN_END end;
            end.kind = END_TEMPORARY;
            // atoi stops at the first character that is no digit, so "called
            // orvik_temporary_exit(86400, notice): low memory" gives a delay of 86400, sets notice
            // and leaves "low memory" as the reason.
            end.delay = atoi(s.c_str() + strlen("called orvik_temporary_exit("));
            size_t close = s.find(')');
            if (close != std::string::npos) {
                // Searched only up to the first closing parenthesis, so the same words in the
                // reason do not set the flag.
                end.notice = s.substr(0, close).find(", notice") != std::string::npos;
                if (s.compare(close, 3, "): ") == 0) end.reason = s.substr(close + 3);
            }
            end_with(end, time, line, s);
        } else if (s == "timer handler: client dead, exiting" ||
                   starts_with(s, "ORVIK client no longer exists") ||
                   starts_with(s, "No heartbeat from client") ||
                   starts_with(s, "Shared memory file cut short of the block")) {
            add_event(EVENT_CLIENT_LOST, time, line, s);
        }
    }

    // A line without a prefix.
    void on_plain(const std::string& raw, double time, size_t line) {
        const std::string t = trimmed(raw);
        if (t == "Hypervisor System Log:") {
            section = DUMP_SYSTEM;
            return;
        }
        if (t == "VM Execution Log:") {
            section = DUMP_VM;
            return;
        }
        if (t == "VM Startup Log:") {
            section = DUMP_STARTUP;
            return;
        }
        if (t == "VM Trace Log:") {
            section = DUMP_TRACE;
            return;
        }
        int code = 0;
        // This line also closes whichever dump is open, so the plain lines after it count as the
        // run's own again.
        if (sscanf(t.c_str(), "VM Exit Code: %d", &code) == 1) {
            run.vm_exit_code = code;
            section = DUMP_NONE;
            run.texts.push_back(t);
            return;
        }
        if (section == DUMP_VM) {
            run.vm_log += raw;
            run.vm_log += '\n';
            return;
        }
        // Lines of the remaining dumps are dropped, so a signal name quoted there is not taken for
        // a crash.
        if (section != DUMP_NONE) return;
        run.texts.push_back(t);
        if (is_fatal_signal_line(t)) {
            crash_pending = true;
            // Reset in full, so that a delay or reason from an earlier exit call does not stay
            // beside the crash.
            run.end = RUN_END();
            run.end.kind = END_CRASH;
            run.end.status = 193;
            run.end.signal = t;
            add_event(EVENT_EXIT, time, line, t);
        }
    }

    void on_line(const LOG_LINE& l, const std::string& raw, double time, size_t line) {
        // Line numbers begin at 1, so 0 means no line yet. The pid comes from the first line alone
        // and is 0 when that line's prefix names none.
        if (run.first_line == 0) {
            run.first_line = line;
            run.pid = l.pid;
        }
        run.last_line = line;
        if (time >= 0) {
            if (run.first_time < 0) run.first_time = time;
            run.last_time = time;
        }
        if (l.writer == WRITER_NONE) {
            on_plain(raw, time, line);
            return;
        }
        // The trace's records are prefixed lines with no message of their
        // own; any other prefixed line ends the dump.
        if (section == DUMP_TRACE && l.writer == WRITER_HARNESS && l.text.empty()) return;
        // A prefixed line without a message leaves the dump open and is dropped. One with a
        // message ends the dump and is handled as the run's own.
        if (section != DUMP_NONE && !l.text.empty()) section = DUMP_NONE;
        if (section != DUMP_NONE) return;
        on_message(l, time, line);
    }
};

// Turns the prefixes' clock readings into one time line.
struct CLOCK {
    // One CLOCK serves the whole log, because runtime lines carry no date and take their day from
    // dated lines before them, whichever run wrote those.
    long day = 0;
    int last_second = -1;
    double time_of(const LOG_LINE& l) {
        if (l.second_of_day < 0) {
            return last_second < 0 ? -1 : static_cast<double>(day) * 86400 + last_second;
        }
        // Half a day of tolerance tells midnight from lines slightly out of order. After 23:59:50
        // (86390) a reading of 00:00:05 gives 5 + 43200 < 86390 and so a new day, while 09:59:58
        // after 10:00:00 stays in the same day.
        if (l.has_date) {
            day = l.day;
        } else if (last_second >= 0 && l.second_of_day + 43200 < last_second) {
            ++day;  // a runtime line past midnight
        }
        last_second = l.second_of_day;
        return static_cast<double>(day) * 86400 + l.second_of_day;
    }
};

}  // namespace

const char* event_kind_name(EVENT_KIND kind) {
    // Indexed by EVENT_KIND, so the order has to follow the enum; a kind added without a name
    // would leave a null pointer.
    static const char* const names[EVENT_KIND_COUNT] = {
        "start",   "vm_started", "online", "suspend",     "resume", "checkpoint",
        "restore", "stop",       "offline", "client_lost", "error",  "exit"};
    return kind >= 0 && kind < EVENT_KIND_COUNT ? names[kind] : "?";
}

bool RUN::has_line(const char* text) const {
    for (const std::string& t : texts) {
        // Matches any part of a line. Lines inside the dumped logs are not searched, as on_plain
        // keeps them out of texts.
        if (t.find(text) != std::string::npos) return true;
    }
    return false;
}

TASK read_task_log(const std::string& name, const std::string& text) {
    TASK task;
    task.name = name;
    std::vector<RUN_BUILDER> builders;
    // Indices and not pointers, since adding a builder may move the others in memory.
    std::map<int, size_t> open_by_pid;  // pid -> index in builders
    size_t current = SIZE_MAX;          // the run that wrote last
    CLOCK clock;

    size_t start = 0, line_no = 0;
    while (start < text.size()) {
        size_t eol = text.find('\n', start);
        size_t end = eol == std::string::npos ? text.size() : eol;
        // The rest of a longer line is skipped, as start moves past its line feed and not just
        // past the bound.
        std::string raw = text.substr(start, std::min(end - start, kMaxLine));
        start = end + 1;
        ++line_no;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();

        LOG_LINE l = parse_log_line(raw);
        const double time = clock.time_of(l);
        const bool is_start_line = l.writer == WRITER_HARNESS && starts_with(l.text, "drennik (") &&
                                   ends_with(l.text, "): starting");
        size_t target = current;
        if (l.writer == WRITER_HARNESS || l.writer == WRITER_RUNTIME) {
            auto it = open_by_pid.find(l.pid);
            if (it != open_by_pid.end()) {
                // The runtime writes before the start line, so a start line for a known id joins
                // the open run unless that run already has a start line or an end. An id of 812
                // that starts twice therefore gives two runs.
                const RUN& r = builders[it->second].run;
                // The same id starting again is a new process that got the
                // id of an old one.
                const bool reused =
                    is_start_line && (r.has_start_line || r.end.kind != END_NONE);
                target = reused ? SIZE_MAX : it->second;
            } else {
                target = SIZE_MAX;
            }
            if (target == SIZE_MAX) {
                builders.emplace_back();
                target = builders.size() - 1;
                // Replaces the entry of an older run with this id, so later lines go to the new
                // one.
                open_by_pid[l.pid] = target;
            }
        } else if (target == SIZE_MAX) {
            // Blank lines at the head of a log open no run. A run opened just below is not entered
            // in open_by_pid, so the first harness or runtime line after it begins another.
            if (trimmed(raw).empty()) continue;
            builders.emplace_back();
            target = builders.size() - 1;
        }
        current = target;
        builders[target].on_line(l, raw, time, line_no);
    }
    for (RUN_BUILDER& b : builders) {
        if (b.run.events.empty() || b.run.events.front().kind != EVENT_START) {
            // A run without drennik's start line (the runtime gave up
            // before it) begins with its first line all the same.
            b.run.events.insert(b.run.events.begin(),
                                EVENT{EVENT_START, b.run.first_time, b.run.first_line, ""});
        }
        // The runs keep the order in which their first lines stand in the log.
        task.runs.push_back(std::move(b.run));
    }
    return task;
}

}  // namespace triage
