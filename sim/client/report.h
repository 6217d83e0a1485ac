// What one client session saw, and its JSON report.
#ifndef DRENNIK_SIM_CLIENT_REPORT_H
#define DRENNIK_SIM_CLIENT_REPORT_H

#include <string>
#include <vector>

// "orvik_finish_called" as read after the task ended.
struct FINISH_INFO {
    int status = 0;
    bool has_message = false;  // false: the file had only the status line
    std::string message;
    bool notice = false;
};

// "orvik_temporary_exit" as read after the task ended.
struct TEMPORARY_EXIT_INFO {
    int delay = 0;
    bool has_reason = false;
    std::string reason;
    bool notice = false;
};

struct TRICKLE_INFO {
    std::string variety;
    std::string body;
};

// The last status message of the task. Values a message does not carry
// keep those of the one before (the task sends some of them only when set).
struct STATUS_VALUES {
    double current_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = 0;
    double other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    std::string text;  // the raw last message
};

struct EVENT {
    double t = 0;  // seconds from the first start
    std::string what;
};

struct SESSION_RESULT {
    std::string outcome = "no_exit_file";  // finished, temporary_exit, no_exit_file, signal
    int exit_status = 0;                   // the last run's; 128 + N for signal N
    int signal = 0;
    bool has_finish = false;
    FINISH_INFO finish;
    std::vector<TEMPORARY_EXIT_INFO> temporary_exits;
    int runs = 0;
    std::vector<TRICKLE_INFO> trickles;
    std::vector<std::string> uploads;
    std::string web_graphics_url;
    std::string remote_desktop_addr;
    STATUS_VALUES last_status;
    int status_messages = 0;
    std::vector<EVENT> events;
    std::string slot;     // absolute
    std::string project;  // absolute
    // Why the session ended where it did (not in the report as such: they
    // go into its result and meaning).
    bool stopped = false;       // SIGINT or SIGTERM
    bool timed_out = false;     // --timeout
    bool start_failed = false;  // the task could not be started
};

// A JSON string literal of s, quotes included: \" \\ and the short escapes,
// every other control character (and DEL) as \u00XX. Bytes of 128 and more
// pass through, so UTF-8 text stays readable.
std::string json_string(const std::string& s);

// The report as one JSON object (keys in a fixed order, see --help); its
// result, status and meaning are summarize_outcome's.
std::string report_json(const SESSION_RESULT& r);

// Writes the report to path through a temporary file in the same
// directory and a rename, so a reader never sees half a report. Returns 0,
// -108 (cannot create), -105 (write failed) or -109 (rename failed).
int write_report(const std::string& path, const SESSION_RESULT& r);

#endif  // DRENNIK_SIM_CLIENT_REPORT_H
