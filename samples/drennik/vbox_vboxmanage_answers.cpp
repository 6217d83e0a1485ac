#include "vbox_vboxmanage_answers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "parse.h"
#include "vbox_common.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

std::string stripped(std::string s) {
    strip_whitespace(s);
    return s;
}

// The text from `at` up to the first `close` after it, or to the end.
std::string up_to(const std::string& text, size_t at, char close) {
    size_t end = text.find(close, at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// States in which the VM process runs the guest (or is about to): the VM is
// online and its log worth following.
bool is_running_type(const std::string& s) {
    return s == "running" || s == "starting" || s == "stopping" || s == "livesnapshotting" ||
           s == "deletingsnapshotlive" || s == "deletingsnapshotlivepaused";
}

// A line "KEY=VALUE" of the listing, the quotes around either taken off.
bool split_line(const std::string& line, std::string& key, std::string& value) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] != '"') {
        if (eq == std::string::npos) return false;
        key = line.substr(0, eq);
    } else {
        size_t close = line.find('"', 1);
        if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=')
            return false;
        key = line.substr(1, close - 1);
        eq = close + 1;
    }
    value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return true;
}

// True for the key of a device slot, "<controller>-<port>-<device>".
bool is_device_key(const std::string& key) {
    size_t last = key.rfind('-');
    if (last == std::string::npos || last + 1 >= key.size()) return false;
    size_t mid = key.rfind('-', last - 1);
    if (mid == std::string::npos || mid == 0 || mid + 1 >= last) return false;
    for (size_t i = mid + 1; i < key.size(); ++i)
        if (i != last && (key[i] < '0' || key[i] > '9')) return false;
    return true;
}

}  // namespace

int status_from_output(const std::string& output) {
    int status = 0;
    std::string::size_type start = output.find("(0x");
    if (start != std::string::npos) {
        ++start;
        std::string hex = up_to(output, start, ')');
        // Kept to 32 bits like the tool's own codes, which have the top bit
        // set and so read as negative numbers.
        status = static_cast<int>(static_cast<uint32_t>(std::strtoull(hex.c_str(), nullptr, 16)));
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        status = RPC_S_SERVER_UNAVAILABLE_CODE;
    }
    return status;
}

bool machine_not_running(const std::string& output) {
    static const std::string kError = ": error: Machine '";
    static const std::string kNotRunning = "' is not currently running";
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.back() == '.') line.pop_back();
        // The tool's own name starts the line; the machine's name may hold
        // anything, so the ending is matched last.
        size_t at = line.find(kError);
        if (at == std::string::npos) continue;
        const std::string tool = line.substr(0, at);
        if (tool != "VBoxManage" && tool != "VBoxManage.exe") continue;
        if (line.size() < at + kError.size() + kNotRunning.size()) continue;
        if (line.compare(line.size() - kNotRunning.size(), kNotRunning.size(), kNotRunning) == 0)
            return true;
    }
    return false;
}

VERSION_ANSWER version_from_output(const std::string& output) {
    std::string text;
    for (char c : output) {
        if (c != '\n' && c != '\r') text += c;
    }

    VERSION_ANSWER answer;
    char buf[256];
    int vmaj = 0, vmin = 0, vrel = 0;
    if (sscanf(text.c_str(), "%d.%d.%d", &vmaj, &vmin, &vrel) == 3) {
        snprintf(buf, sizeof(buf), "%d.%d.%d", vmaj, vmin, vrel);
        answer.version = buf;
        snprintf(buf, sizeof(buf), "VirtualBox VboxManage Interface (Version: %d.%d.%d)", vmaj,
                 vmin, vrel);
        answer.display = buf;
    } else {
        answer.version = "Unknown";
        answer.display = "VirtualBox VboxManage Interface (Version: Unknown)";
    }
    return answer;
}

bool vm_state_from_output(const std::string& output, std::string& state) {
    const std::string marker = "VMState=\"";
    size_t pos = output.find(marker);
    if (pos == std::string::npos) return false;
    state = up_to(output, pos + marker.size(), '"');
    return true;
}

namespace {

// The VM process is gone without powering the VM off. "aborted-saved" is
// such an end while a saved state existed: VirtualBox keeps that state, so
// the next start resumes from it, but the task's run has ended all the same.
bool is_crashed_state(const std::string& s) {
    return s == "aborted" || s == "aborted-saved" || s == "gurumeditation";
}

}  // namespace

VM_STATE_FLAGS flags_for_state(const std::string& s) {
    VM_STATE_FLAGS f;
    if (is_running_type(s)) {
        // A live deletion from a paused VM still counts as running: the
        // guest is not ours to resume until the deletion is over.
        f.online = true;
    } else if (s == "paused") {
        f.online = f.suspended = true;
    } else if (s == "saving") {
        f.online = f.saving = true;
    } else if (s == "restoring") {
        f.online = f.restoring = true;
    } else if (is_crashed_state(s)) {
        f.crashed = true;
    }
    return f;
}

bool is_offline_state(const std::string& s) {
    return !is_running_type(s) && s != "paused" && s != "saving" && s != "restoring" &&
           !is_crashed_state(s);
}

std::vector<std::string> stale_snapshot_ids(const std::string& output, bool delete_active) {
    std::vector<std::string> ids;
    // With a line feed in front, every line, the first too, runs from one
    // line feed to the next.
    const std::string text = " \n" + output;
    size_t stop = text.rfind('\n');
    while (stop != std::string::npos && stop > 0) {
        size_t start = text.rfind('\n', stop - 1);
        if (start == std::string::npos) break;
        const std::string line = text.substr(start, stop - start);
        stop = start;

        if (contains(line, "does not have any snapshots")) break;
        if (!delete_active && contains(line, "*")) continue;  // the current one stays
        const char marker[] = "(UUID: ";
        size_t id_at = line.find(marker);
        if (id_at == std::string::npos) continue;
        ids.push_back(up_to(line, id_at + sizeof(marker) - 1, ')'));
    }
    return ids;
}

bool disk_holder_id(const std::string& output, std::string& id) {
    const std::string marker = "(UUID: ";
    size_t at = output.find(marker);
    if (at == std::string::npos) return false;
    id = up_to(output, at + marker.size(), ')');
    return true;
}

bool disk_answer_says_registered(const std::string& output) {
    return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

double sum_statistics_counters(const std::string& output) {
    const std::string marker = "c=\"";
    double sum = 0;
    for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at)) {
        at += marker.size();
        // atof, so that a value that is no number counts as nothing rather
        // than failing the whole reading.
        sum += std::atof(up_to(output, at, '"').c_str());
    }
    return sum;
}

HOST_ANSWER host_answer(const std::string& output) {
    HOST_ANSWER a;
    a.empty = output.empty();
    a.no_processor_count = !contains(output, "Processor count:");
    a.modules_not_loaded =
        contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
        contains(output, "WARNING: The VirtualBox kernel modules are not loaded.");
    a.incompatible_libraries =
        contains(output, "Warning: program compiled against ") && contains(output, " using older ");
    return a;
}

bool says_object_not_found(const std::string& output) {
    return contains(output, "VBOX_E_OBJECT_NOT_FOUND");
}

bool names_vm(const std::string& output, const std::string& name) {
    return contains(output, ("name=\"" + name + "\"").c_str());
}

bool remote_desktop_pack_listed(const std::string& output,
                                const std::vector<std::string>& pack_names) {
    // One block a pack: "Pack no. N:" with the name, then its own lines.
    // The module must be the pack's own, so each block is judged alone.
    std::string name, module;
    bool in_pack = false, usable = true;
    auto carries_it = [&]() {
        if (!in_pack || !usable || module != "VBoxVRDP") return false;
        return std::find(pack_names.begin(), pack_names.end(), name) != pack_names.end();
    };
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::string value;
        if (line.compare(0, 8, "Pack no.") == 0) {
            if (carries_it()) return true;
            size_t colon = line.find(':');
            name = colon == std::string::npos ? "" : stripped(line.substr(colon + 1));
            module.clear();
            in_pack = true;
            usable = true;
        } else if (line.compare(0, 12, "VRDE Module:") == 0) {
            module = stripped(line.substr(12));
        } else if (line.compare(0, 7, "Usable:") == 0) {
            usable = stripped(line.substr(7)) != "false";
        }
    }
    return carries_it();
}

bool value_after(const std::string& output, const char* marker, std::string& value) {
    size_t pos = output.find(marker);
    if (pos == std::string::npos) return false;
    value = up_to(output, pos + std::string(marker).size(), '\n');
    strip_whitespace(value);
    return true;
}

MEDIA_ANSWER media_from_output(const std::string& output) {
    MEDIA_ANSWER st;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string key, value;
        if (!split_line(line, key, value)) continue;
        if (key.compare(0, 12, "SnapshotName") == 0) st.snapshots = true;
        if (key == "CfgFile") st.settings_file = value;
        if (is_device_key(key) && value != "none" && value != "emptydrive") st.attached = true;
    }
    return st;
}

}  // namespace vboxmanage
