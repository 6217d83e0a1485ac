/*
 * Finds a VM's log and turns its text into events on the wall clock. Log lines carry only the time
 * since the VM process started, so one shared line reader first takes an offset from the "Log
 * opened" line and adds it to each later stamp. State changes and text searches are callbacks on
 * that reader, and get nothing from lines before the anchor. Callers pass in the log's text, so
 * following a growing log means reading it again and parsing it from the start.
 */
#include "vm_log.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

namespace bench {
namespace {

// Calls `each` with the wall-clock time and the text of every stamped line
// after the "Log opened" line, which ties the stamps (time since the VM
// process started) to the wall clock; false when there is none.
bool each_line(const std::string& log,
               const std::function<bool(double at, const char* text)>& each) {
    bool anchored = false;
    double offset = 0;  // wall clock minus log stamp
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        int h, m, s;
        long us;
        int used = 0;
        // %n stores where the text after the stamp begins; lines without a full stamp are skipped.
        if (sscanf(line.c_str(), "%d:%d:%d.%ld %n", &h, &m, &s, &us, &used) != 4 || !used) {
            continue;
        }
        // The fraction counts as microseconds, so it needs six digits: 00:01:02.500000 gives 62.5.
        double stamp = (h * 60.0 + m) * 60.0 + s + us / 1e6;
        const char* text = line.c_str() + used;
        if (strncmp(text, "Log opened ", 11) == 0) {
            struct tm tm {};
            long fraction;
            // %6ld stops after six digits, so any finer ones are ignored.
            if (sscanf(text + 11, "%d-%d-%dT%d:%d:%d.%6ld", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                       &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &fraction) != 7) {
                continue;
            }
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            // timegm reads the date as UTC, whatever the local time zone. A line opened at wall
            // time 1000.5 with stamp 0.5 gives an offset of 1000.
            offset = static_cast<double>(timegm(&tm)) + fraction / 1e6 - stamp;
            anchored = true;
        } else if (anchored && !each(stamp + offset, text)) {
            break;
        }
    }
    return anchored;
}

}  // namespace

double real_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool read_changes(const std::string& log, std::vector<Change>& changes) {
    // Cleared first, so a caller polling with the same vector gets no duplicates, and an
    // unanchored log leaves it empty.
    changes.clear();
    return each_line(log, [&](double at, const char* text) {
        if (strstr(text, "Console: Machine state changed to 'Paused'")) {
            changes.push_back({at, true});
        } else if (strstr(text, "Console: Machine state changed to 'Running'")) {
            changes.push_back({at, false});
        }
        return true;
    });
}

double first_after(const std::vector<Change>& v, bool paused, double after) {
    for (const Change& c : v) {
        if (c.paused == paused && c.at >= after) return c.at;
    }
    return NAN;
}

std::string find_vm_log(const std::string& slot) {
    DIR* d = opendir(slot.c_str());
    if (!d) return "";
    std::string found;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = slot + "/" + e->d_name + "/Logs/VBox.log";
        if (access(path.c_str(), R_OK) == 0) {
            found = path;
            break;
        }
    }
    closedir(d);
    return found;
}

pid_t vm_process_id(const std::string& log) {
    const std::string marker = "Process ID: ";
    size_t at = log.rfind(marker);
    if (at == std::string::npos) return -1;
    // atol gives 0 when no number follows, which also ends up as -1.
    long pid = atol(log.c_str() + at + marker.size());
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

double line_time(const std::string& log, const std::string& text) {
    double found = NAN;
    each_line(log, [&](double at, const char* line) {
        if (!strstr(line, text.c_str())) return true;
        found = at;
        // Returning false stops the reader, so the first match is kept.
        return false;
    });
    return found;
}

}  // namespace bench
