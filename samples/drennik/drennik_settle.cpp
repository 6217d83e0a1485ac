// Whether a file the guest writes into "shared" is still being written.
//
// A guest writes its triggers with an ordinary create, truncate and write,
// and the host sees the file appear empty before the text arrives: acted
// on at first sight, a completion written as a failure can end the job as
// a success. A file counts as written once it has not changed for about a
// second: its modification time (the share's files carry the host's times)
// lies a second in the past, or a look about a pass ago found the same size
// and time. A bare empty signal thus waits a second at most; a file whose
// time lies in the future, or that keeps changing, is waited for a few
// seconds at most and then taken as it is.
#include <sys/stat.h>

#include <map>
#include <string>

#include "drennik.h"

namespace {

struct SIGHTING {
    long long size = 0;
    long long mtime_ns = 0;
    double first_seen = 0;       // of this file, whatever it held since
    double unchanged_since = 0;  // of its present size and time
};

// By what and name: the job names a few files, so this stays small.
std::map<std::string, SIGHTING>& sightings() {
    static std::map<std::string, SIGHTING> seen;
    return seen;
}

std::string sighting_key(const std::string& name, const char* what) {
    return std::string(what) + '\n' + name;
}

}  // namespace

void shared_file_forget(const std::string& name, const char* what) {
    // Looked at for every absent trigger of a pass: no key built for nothing.
    if (sightings().empty()) return;
    sightings().erase(sighting_key(name, what));
}

bool shared_file_unsettled_as(const std::string& name, const char* what, const struct stat* st,
                              Clock& clock) {
    if (!st) {
        // Absent or refused: the caller finds that out for itself.
        shared_file_forget(name, what);
        return false;
    }
    const std::string key = sighting_key(name, what);
    const long long size = static_cast<long long>(st->st_size);
    const long long mtime_ns =
        static_cast<long long>(st->st_mtim.tv_sec) * 1000000000LL + st->st_mtim.tv_nsec;
    const double now = clock.now();
    auto it = sightings().find(key);
    if (it == sightings().end()) {
        SIGHTING first;
        first.first_seen = now;
        first.unchanged_since = now;
        first.size = size;
        first.mtime_ns = mtime_ns;
        it = sightings().emplace(key, first).first;
    } else if (it->second.size != size || it->second.mtime_ns != mtime_ns) {
        it->second.size = size;
        it->second.mtime_ns = mtime_ns;
        it->second.unchanged_since = now;
    }
    const SIGHTING& s = it->second;
    const double mtime = static_cast<double>(mtime_ns) / 1e9;
    bool settled = mtime <= now - DRIVER_SETTLE_SECONDS ||
                   now - s.unchanged_since >= DRIVER_SETTLE_RECHECK_SECONDS ||
                   now - s.first_seen >= DRIVER_SETTLE_LIMIT_SECONDS;
    // The caller acts on it now; what the guest writes there later is a
    // new file, watched afresh.
    if (settled) sightings().erase(it);
    return !settled;
}

void driver_reset_settle_watch() {
    sightings().clear();
}
