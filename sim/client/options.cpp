/*
 * Turns the command line into CLIENT_OPTIONS and holds the usage text. parse_options scans the
 * line for help, then again for the version, and only then requires the run command and walks the
 * options from left to right, gathering the other arguments as JOBDIR candidates. Bad input leaves
 * through usage(), which sets the message and yields 2, so the first mistake met is the one
 * reported. By then o may hold values already stored, even the refused one, so it is meaningful
 * only after a return of 0.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct REQUEST_NAME {
    const char* name;
    REQUEST_KIND kind;
    const char* text;
};

// The text is empty for the kinds that change the client's own behaviour, as nothing goes out on
// the control channel for them. A request added here also belongs in usage_text() and in the table
// of options_test.cpp.
const REQUEST_NAME kRequests[] = {
    {"suspend", REQUEST_KIND::control, "<suspend/>"},
    {"resume", REQUEST_KIND::control, "<resume/>"},
    {"quit", REQUEST_KIND::control, "<quit/>"},
    {"abort", REQUEST_KIND::control, "<abort/>"},
    {"reread_app_info", REQUEST_KIND::control, "<reread_app_info/>"},
    {"network_available", REQUEST_KIND::control, "<network_available/>"},
    {"suspend_network", REQUEST_KIND::suspend_network, ""},
    {"resume_network", REQUEST_KIND::resume_network, ""},
    {"stop_heartbeat", REQUEST_KIND::stop_heartbeat, ""},
    {"start_heartbeat", REQUEST_KIND::start_heartbeat, ""},
};

// Whole-string numbers only: "5x" or "" is a usage error, not 5 or 0.
bool to_double(const std::string& s, double& x) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    // *end is the first character not consumed, so 5x stops at x and fails. strtod reads nan and
    // inf without an error, hence isfinite. x is written only after these checks, so a refused
    // text leaves it as it was.
    if (errno || *end || !std::isfinite(v)) return false;
    x = v;
    return true;
}

bool to_int(const std::string& s, int& x) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // Where long has 64 bits, 3000000000 parses without an error and only the explicit bounds keep
    // it from the narrowing cast; where long has 32 bits, errno reports it.
    if (errno || *end || v > 2147483647L || v < -2147483647L - 1) return false;
    x = static_cast<int>(v);
    return true;
}

// Letters, digits and underscores only: the name stands for an XML element, and a name that is
// empty or holds markup characters could not be one.
bool is_field_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        // The cast matters where char is signed: isalnum is undefined for negative values other
        // than EOF, which bytes above 127 would become.
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// FIELD, global_preferences.FIELD or host_info.FIELD.
bool is_set_target(const std::string& field) {
    // Splits at the first dot, so a second one stays in the last part and is refused there:
    // host_info.a.b fails on a.b. A name without a dot is taken as a field of the init data
    // itself.
    size_t dot = field.find('.');
    if (dot == std::string::npos) return is_field_name(field);
    std::string parent = field.substr(0, dot);
    if (parent != "global_preferences" && parent != "host_info") return false;
    return is_field_name(field.substr(dot + 1));
}

int usage(std::string& err, const std::string& msg) {
    err = msg;
    return 2;
}

}  // namespace

// Leaves r.at alone, which lets parse_options fill the time first and the rest here. An unknown
// name changes nothing in r. The match is exact, so case counts and an empty name finds nothing.
bool lookup_request(const std::string& name, TIMED_REQUEST& r) {
    for (const auto& q : kRequests) {
        if (name == q.name) {
            r.name = name;
            r.kind = q.kind;
            r.text = q.text;
            return true;
        }
    }
    return false;
}

int parse_options(int argc, const char* const* argv, CLIENT_OPTIONS& o, std::string& err) {
    // Runs before anything is checked, so help comes even from a line with an unknown option or no
    // command. It looks at arguments whatever their role, including one that follows --arg as its
    // value.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            o.help = true;
            return 0;
        }
    }
    // A loop of its own, so that help wins even when --version stands before it.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--version")) {
            o.version = true;
            return 0;
        }
    }
    if (argc < 2) return usage(err, "missing command (orvik-client run [options] JOBDIR)");
    if (strcmp(argv[1], "run") != 0) return usage(err, std::string("unknown command: ") + argv[1]);

    std::vector<std::string> positional;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // Anything not starting with two dashes is a JOBDIR candidate, a single-dash word
        // included: run -x job fails for having two of them, not for an unknown option.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (arg == "--") {
                for (i++; i < argc; i++)
                    positional.push_back(argv[i]);
                break;
            }
            positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        // Only the first = separates name and value: --set=slot=4 gives --set and slot=4.
        // inline_value records that an = was there, since --slot= and --slot both leave value
        // empty here but only the second takes the next argument.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }

        // Switches take no value.
        if (name == "--no-client-pid" || name == "--quiet") {
            if (inline_value) return usage(err, name + " takes no value");
            (name == "--quiet" ? o.quiet : o.no_client_pid) = true;
            continue;
        }

        // An option with a value needs an entry here and a branch below. With the entry alone its
        // value would be consumed and dropped without a word.
        static const char* const kWithValue[] = {
            "--slot",   "--data",     "--program",        "--arg", "--set",
            "--at",     "--restarts", "--max-delay",      "--shm", "--upload-status",
            "--report", "--timeout",  "--crash-restarts",
        };
        if (std::find_if(std::begin(kWithValue), std::end(kWithValue),
                         [&](const char* n) { return name == n; }) == std::end(kWithValue)) {
            return usage(err, "unknown option: " + name);
        }
        if (!inline_value) {
            if (i + 1 >= argc) return usage(err, name + " needs a value");
            // The next argument is taken whatever it looks like, so --arg --mode passes --mode to
            // the task. Moving i keeps it from being parsed again as an option.
            value = argv[++i];
        }

        if (name == "--slot" || name == "--data" || name == "--program" || name == "--report") {
            // An empty slot_dir, program or report means the option was not given, so an empty
            // value could not be told from its absence.
            if (value.empty()) return usage(err, name + " needs a non-empty value");
            std::string& target = name == "--slot"      ? o.slot_dir
                                  : name == "--data"    ? o.data_dir
                                  : name == "--program" ? o.program
                                                        : o.report;
            target = value;
        } else if (name == "--arg") {
            o.args.push_back(value);
        } else if (name == "--set") {
            // The first = ends the field, so host_info.p_model=a=b sets a=b. The value may be
            // empty; the field may not.
            size_t e = value.find('=');
            if (e == std::string::npos || !is_set_target(value.substr(0, e))) {
                return usage(err,
                             "bad --set (FIELD=VALUE, global_preferences.FIELD=VALUE or "
                             "host_info.FIELD=VALUE): " +
                                 value);
            }
            o.sets.emplace_back(value.substr(0, e), value.substr(e + 1));
        } else if (name == "--at") {
            size_t c = value.find(':');
            TIMED_REQUEST r;
            // The order of these tests counts: the colon is checked before c is used to cut, and
            // to_double fills r.at before it is compared with 0.
            if (c == std::string::npos || !to_double(value.substr(0, c), r.at) || r.at < 0 ||
                !lookup_request(value.substr(c + 1), r)) {
                return usage(err, "bad --at (SECONDS:REQUEST): " + value);
            }
            o.requests.push_back(r);
        } else if (name == "--restarts") {
            if (!to_int(value, o.restarts) || o.restarts < 0) {
                return usage(err, "bad --restarts: " + value);
            }
        } else if (name == "--crash-restarts") {
            if (!to_int(value, o.crash_restarts) || o.crash_restarts < 0) {
                return usage(err, "bad --crash-restarts: " + value);
            }
        } else if (name == "--upload-status") {
            if (!to_int(value, o.upload_status)) return usage(err, "bad --upload-status: " + value);
        } else if (name == "--max-delay" || name == "--timeout") {
            double& target = name == "--timeout" ? o.timeout : o.max_delay;
            if (!to_double(value, target) || target < 0) {
                return usage(err, "bad " + name + ": " + value);
            }
        } else if (name == "--shm") {
            if (value == "mmap") {
                o.shm = SHM_KIND::mmap;
            } else if (value == "sysv") {
                o.shm = SHM_KIND::sysv;
            } else {
                return usage(err, "bad --shm (mmap or sysv): " + value);
            }
        }
    }
    // Checked after the loop, so a bad option is reported ahead of a missing or second JOBDIR.
    if (positional.empty()) return usage(err, "missing JOBDIR");
    if (positional.size() > 1) return usage(err, "more than one JOBDIR: " + positional[1]);
    o.jobdir = positional[0];
    // Requests keep the command line's order among equal times.
    std::stable_sort(o.requests.begin(), o.requests.end(),
                     [](const TIMED_REQUEST& a, const TIMED_REQUEST& b) { return a.at < b.at; });
    return 0;
}

// One string literal with static storage, so the caller never frees it. The defaults are plain
// text that does not follow the initialisers in CLIENT_OPTIONS: a changed default, such as 3
// restarts, must be edited here too.
const char* usage_text() {
    return "usage: orvik-client run [options] JOBDIR\n"
           "       orvik-client --help | --version\n"
           "\n"
           "Runs the job in JOBDIR (vbox_job.xml and the job's other files) as one task,\n"
           "the way the client does: a project directory with the job's files, a slot with\n"
           "a soft-link file vbox_job.xml, copies of the other files, init_data.xml and the\n"
           "shared block; then the task program in the slot, heartbeats every second,\n"
           "scheduled requests, status, trickle, upload and display messages, and the\n"
           "restarts after temporary exits.\n"
           "\n"
           "options:\n"
           "  --program PATH        task program (default: drennik of this build, else on PATH)\n"
           "  --arg A               argument for the task (repeatable, in order)\n"
           "  --data DIR            where projects/, slots/ and trickles/ go (default "
           "./orvik-data)\n"
           "  --slot DIR            use this slot directory (slot number 0 unless --set slot=N)\n"
           "  --set FIELD=VALUE     set an init data field; also global_preferences.FIELD and\n"
           "                        host_info.FIELD (repeatable); the value is XML-escaped\n"
           "  --at SECONDS:REQUEST  send REQUEST at SECONDS from the first start (repeatable);\n"
           "                        one due between runs waits for the next run\n"
           "  --restarts N          restarts after temporary exits (default 3)\n"
           "  --crash-restarts N    restarts of a task that ended without a finish or\n"
           "                        temporary-exit file, after --max-delay seconds (default 0)\n"
           "  --max-delay S         cap on a temporary exit's delay (default 5)\n"
           "  --shm mmap|sysv       shared block as orvik_mmap_file (default) or System V segment\n"
           "  --no-client-pid       leave client_pid 0 in init_data.xml\n"
           "  --upload-status N     status written into every orvik_ufs_ file (default 0)\n"
           "  --timeout S           SIGKILL the task's process group S seconds after the first\n"
           "                        start (default 0: never); outcome \"signal\"\n"
           "  --report FILE         write the JSON report to FILE at the end\n"
           "  --quiet               events only: no live line on a terminal, no progress\n"
           "                        lines elsewhere\n"
           "  --help                this text\n"
           "  --version             the version\n"
           "\n"
           "requests:\n"
           "  suspend, resume, quit, abort, reread_app_info, network_available (sent on the\n"
           "  control channel); suspend_network, resume_network (heartbeats carry\n"
           "  <suspend_network/> in between); stop_heartbeat, start_heartbeat\n"
           "\n"
           "report fields:\n"
           "  outcome (finished, temporary_exit when the restarts ran out, no_exit_file,\n"
           "  signal), result (succeeded or failed, as the exit status says), status (the\n"
           "  finish file's, else the exit code), meaning (of that status, one line),\n"
           "  exit_status (of the last run; 128+N for signal N), signal, finish\n"
           "  {status, message, notice} or null, temporary_exits [{delay, reason, notice}],\n"
           "  runs, trickles [{variety, body}], uploads [names], display {web_graphics_url,\n"
           "  remote_desktop_addr}, last_status {current_cpu_time, checkpoint_cpu_time,\n"
           "  fraction_done, other_pid, bytes_sent, bytes_received, text}, status_messages\n"
           "  (count), events [{t, what}], slot, project.\n"
           "  Events list every request sent and every message received, with t in seconds\n"
           "  from the first start; heartbeats and status messages are not listed (status\n"
           "  messages are counted in status_messages).\n"
           "\n"
           "SIGUSR1 sends <quit/> to the running task; the client goes on (and restarts the\n"
           "task as after any temporary exit).\n"
           "On SIGINT or SIGTERM the client sends <quit/>, waits up to 10 s for the task,\n"
           "then kills it, writes the report and exits 1.\n"
           "\n"
           "output: each event one line \"[  12.3] what\"; on a terminal a live line below\n"
           "them (progress, the task's elapsed time over its runs, an estimate of the time\n"
           "left, CPU times, state), elsewhere a progress line every 5 s and at each change\n"
           "of state; at the end \"result: succeeded|failed (status N: meaning)\".\n"
           "\n"
           "exit status: 0 when the task finished with status 0, 1 otherwise, 2 for a usage\n"
           "error.\n";
}
