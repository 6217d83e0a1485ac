// Saved states and snapshots with memory under QEMU: snapshots of the
// overlay alone, made, loaded and dropped by QMP's snapshot jobs. The
// monitor's savevm/loadvm/delvm (and -loadvm) take every writable drive in,
// and the floppy image, raw and written in place as the host's side of the
// channel reads and writes it, can hold no snapshot: with it they fail.
#include <time.h>

#include <cstdio>
#include <map>

#include "qemu_engine.h"
#include "qmp_json.h"
#include "simsup/clock.h"

using namespace simsup;

namespace sim {
namespace {

double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void skip_space(const std::string& t, size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        ++i;
}

// Reads the JSON string at t[i] ('"'); escapes are undone as far as an
// error text needs (\uXXXX becomes '?'). False when it does not end.
bool read_string(const std::string& t, size_t& i, std::string& out) {
    if (i >= t.size() || t[i] != '"') return false;
    out.clear();
    for (++i; i < t.size(); ++i) {
        char c = t[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= t.size()) return false;
        char e = t[i];
        if (e == 'n')
            out += '\n';
        else if (e == 't')
            out += '\t';
        else if (e == 'r')
            out += '\r';
        else if (e == 'u') {
            out += '?';
            i += 4;
        } else {
            out += e;
        }
    }
    return false;
}

// Steps over the JSON value at t[i]; false when it does not end.
bool skip_value(const std::string& t, size_t& i) {
    std::string ignored;
    if (i < t.size() && t[i] == '"') return read_string(t, i, ignored);
    int depth = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '"') {
            if (!read_string(t, i, ignored)) return false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return true;
            if (--depth == 0) {
                ++i;
                return true;
            }
        } else if (c == ',' && depth == 0) {
            return true;
        }
        ++i;
    }
    return depth == 0;
}

// The string members of the object at t[i] ('{'); others are stepped over.
bool read_object(const std::string& t, size_t& i, std::map<std::string, std::string>& fields) {
    if (i >= t.size() || t[i] != '{') return false;
    ++i;
    for (;;) {
        skip_space(t, i);
        if (i < t.size() && t[i] == '}') {
            ++i;
            return true;
        }
        std::string key, value;
        if (!read_string(t, i, key)) return false;
        skip_space(t, i);
        if (i >= t.size() || t[i] != ':') return false;
        ++i;
        skip_space(t, i);
        if (i < t.size() && t[i] == '"') {
            if (!read_string(t, i, value)) return false;
            fields[key] = value;
        } else if (!skip_value(t, i)) {
            return false;
        }
        skip_space(t, i);
        if (i < t.size() && t[i] == ',') ++i;
    }
}

// The job `id` in a query-jobs answer ({"return": [{...}, ...]}); false when
// it is not there.
bool find_job(const std::string& answer, const std::string& id,
              std::map<std::string, std::string>& job) {
    size_t i = answer.find("\"return\"");
    if (i == std::string::npos) return false;
    i = answer.find('[', i);
    if (i == std::string::npos) return false;
    ++i;
    for (;;) {
        skip_space(answer, i);
        if (i >= answer.size() || answer[i] != '{') return false;
        job.clear();
        if (!read_object(answer, i, job)) return false;
        if (job["id"] == id) return true;
        skip_space(answer, i);
        if (i < answer.size() && answer[i] == ',') ++i;
    }
}

}  // namespace

bool QemuEngine::snapshot_job(const std::string& command, const std::string& tag, double timeout,
                              std::string& error) {
    std::string id = "orvik-snapshot-" + std::to_string(++jobs_);
    std::string node = qmp_json_string(kOverlayNode);
    std::string args = "{\"job-id\":" + qmp_json_string(id) + ",\"tag\":" + qmp_json_string(tag);
    if (command != "snapshot-delete") args += ",\"vmstate\":" + node;
    args += ",\"devices\":[" + node + "]}";
    std::string answer;
    if (!qmp_call(command, "{\"execute\":" + qmp_json_string(command) + ",\"arguments\":" + args + "}",
                  answer, error, 10)) {
        return false;
    }
    double deadline = mono_now() + timeout;
    for (;;) {
        if (!qmp_call("query-jobs", "{\"execute\":\"query-jobs\"}", answer, error, 10))
            return false;
        std::map<std::string, std::string> job;
        if (!find_job(answer, id, job)) {
            error = command + " '" + tag + "': QEMU lost the job";
            return false;
        }
        if (job["status"] == "concluded") {
            std::string ignored;
            qmp_call("job-dismiss",
                     "{\"execute\":\"job-dismiss\",\"arguments\":{\"id\":" + qmp_json_string(id) + "}}",
                     answer, ignored, 10);
            auto e = job.find("error");
            if (e == job.end()) return true;
            error = e->second;
            return false;
        }
        bool normal = false;
        if (ended(normal)) {
            error = command + " '" + tag + "': QEMU ended";
            return false;
        }
        if (mono_now() > deadline) {
            std::string ignored;
            qmp_call("job-cancel",
                     "{\"execute\":\"job-cancel\",\"arguments\":{\"id\":" + qmp_json_string(id) + "}}",
                     answer, ignored, 10);
            error = command + " '" + tag + "' did not end in " +
                    std::to_string(static_cast<int>(timeout)) + " s";
            return false;
        }
        orvik_sleep(0.05);
    }
}

bool QemuEngine::save_snapshot(const std::string& tag, bool& blocked, std::string& error) {
    blocked = false;
    // Writing the memory takes long under emulation on a busy host.
    const double kSaveTimeout = 300;
    if (!snapshot_job("snapshot-save", tag, kSaveTimeout, error)) {
        // The job will not overwrite: an older snapshot of the name goes.
        if (error.find("already exists") != std::string::npos) {
            if (!delete_snapshot(tag, error)) return false;
            if (snapshot_job("snapshot-save", tag, kSaveTimeout, error)) return true;
        }
        // The 9p share's migration blocker ("... VirtFS ... mount_tag ...").
        blocked = error.find("VirtFS") != std::string::npos ||
                  error.find("mount_tag") != std::string::npos;
        return false;
    }
    return true;
}

bool QemuEngine::delete_snapshot(const std::string& tag, std::string& error) {
    return snapshot_job("snapshot-delete", tag, 60, error);
}

bool QemuEngine::load_snapshot(const std::string& tag, std::string& error) {
    // Reading the memory back under emulation on a busy host, as saving.
    if (!snapshot_job("snapshot-load", tag, 300, error)) {
        error = "the overlay's snapshot '" + tag + "' did not load: " + error;
        return false;
    }
    return qmp("cont", error);
}

}  // namespace sim
