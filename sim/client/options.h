// The substitute client's command line:
//   orvik-client run [options] JOBDIR
// parsed into CLIENT_OPTIONS. Parsing never exits; usage errors come back
// with a message so that main can print it and exit with status 2.
#ifndef DRENNIK_SIM_CLIENT_OPTIONS_H
#define DRENNIK_SIM_CLIENT_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

// What a scheduled request does. The control requests travel on the
// control channel; the others change what the client itself does.
enum class REQUEST_KIND {
    control,          // text sent on the control channel
    suspend_network,  // heartbeats carry <suspend_network/> from now on
    resume_network,
    stop_heartbeat,
    start_heartbeat,
};

// One --at SECONDS:REQUEST.
struct TIMED_REQUEST {
    double at = 0;     // seconds from the task's first start
    std::string name;  // as given: "suspend", "stop_heartbeat", ...
    REQUEST_KIND kind = REQUEST_KIND::control;
    std::string text;  // the control message, e.g. "<suspend/>"; empty for the others
};

enum class SHM_KIND { mmap, sysv };

struct CLIENT_OPTIONS {
    bool help = false;     // --help: print usage_text() and exit 0
    bool version = false;  // --version (and no --help): print the version and exit 0
    std::string jobdir;    // JOBDIR as given
    std::string slot_dir;  // --slot; empty = a fresh slots/<n> under data_dir
    std::string data_dir = "orvik-data";
    std::string program;            // --program; empty = the default (see default_program)
    std::vector<std::string> args;  // --arg, in order
    std::vector<std::pair<std::string, std::string>> sets;  // --set FIELD=VALUE, in order
    std::vector<TIMED_REQUEST> requests;  // --at, sorted by time (ties keep command-line order)
    int restarts = 3;
    // Restarts of a task that ended without a finish or temporary-exit
    // file (killed, crashed), after max_delay seconds; a real client
    // restarts such a task too.
    int crash_restarts = 0;
    double max_delay = 5;
    SHM_KIND shm = SHM_KIND::mmap;
    bool no_client_pid = false;
    int upload_status = 0;
    std::string report;  // --report FILE; empty = none
    bool quiet = false;
    double timeout = 0;  // seconds from the first start; 0 = none
};

// Parses argv (argv[0] is the program). Returns 0, or 2 with a one-line
// message in err for a usage error: no "run" command, an unknown option, a
// missing or malformed value, a bad --at request, no JOBDIR or more than
// one. --help anywhere sets help and returns 0 at once; else --version
// anywhere sets version and returns 0 at once. Whether JOBDIR holds
// a vbox_job.xml is checked by the caller, which touches the disk.
int parse_options(int argc, const char* const* argv, CLIENT_OPTIONS& o, std::string& err);

// Maps a request name to its kind and control text; false for an unknown one.
bool lookup_request(const std::string& name, TIMED_REQUEST& r);

// The full usage: every option, the requests, the report's fields and the
// exit statuses.
const char* usage_text();

#endif  // DRENNIK_SIM_CLIENT_OPTIONS_H
