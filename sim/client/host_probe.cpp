/*
 * Fills a HOST_FACTS record with what the system tells about the machine: processor, memory,
 * operating system, host name, disk space and time zone. probe_host asks the system calls and
 * reads the text files, and hands the text to parsers that touch no files themselves. A source
 * that fails or lacks a value leaves its fields as they were, so one missing file does not spoil
 * the rest.
 */
#include "host_probe.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "simsup/clock.h"

using namespace simsup;

namespace {

// Text that does not fit is cut at size - 1 characters, and the result is still terminated.
void copy_text(char* dst, size_t size, const std::string& s) {
    snprintf(dst, size, "%s", s.c_str());
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Needed for blank text: substr would throw if given npos as its start.
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// "key : value" lines of /proc files; false for a line without a colon.
bool split_line(const std::string& line, std::string& key, std::string& value) {
    // Splits at the first colon, so a value may contain colons itself.
    size_t c = line.find(':');
    if (c == std::string::npos) return false;
    key = trim(line.substr(0, c));
    value = trim(line.substr(c + 1));
    return true;
}

// The first number of a value such as "16314672 kB" or "512 KB", in bytes.
double kib_value(const std::string& value) {
    // strtod stops at the unit, so "512 KB" gives 512 * 1024 = 524288; text without a number gives
    // 0.
    return strtod(value.c_str(), nullptr) * 1024.0;
}

}  // namespace

bool read_proc_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

void parse_cpuinfo(const std::string& text, HOST_FACTS& h) {
    std::istringstream in(text);
    std::string line, key, value;
    std::string vendor, model, flags;
    double cache = 0;
    int processors = 0;
    while (std::getline(in, line)) {
        if (!split_line(line, key, value)) continue;
        // The comparison is case-sensitive: "processor" counts a processor, while "Processor"
        // below is taken as model text.
        if (key == "processor") processors++;
        // Only the first processor's description; the others repeat it.
        if (processors > 1) continue;
        if ((key == "vendor_id" || key == "CPU implementer") && vendor.empty()) vendor = value;
        if ((key == "model name" || key == "Processor" || key == "cpu model") && model.empty()) {
            model = value;
        }
        if ((key == "flags" || key == "Features") && flags.empty()) flags = value;
        if (key == "cache size" && cache == 0) cache = kib_value(value);
    }
    if (!vendor.empty()) copy_text(h.p_vendor, sizeof(h.p_vendor), vendor);
    if (!model.empty()) copy_text(h.p_model, sizeof(h.p_model), model);
    if (cache > 0) h.m_cache = cache;
    // Only a fallback: a count already in the record, such as the one probe_host gets from
    // sysconf, wins.
    if (processors > 0 && h.p_ncpus == 0) h.p_ncpus = processors;
    if (!flags.empty()) {
        // A modern flag list is longer than the record holds; a flag cut in
        // half would read as a different flag, so cut at a blank.
        if (flags.size() > sizeof(h.p_features) - 1) {
            // The search starts at the last index that may hold the terminator, so a blank exactly
            // there keeps the full size - 1 characters. With no blank at all nothing is kept.
            size_t cut = flags.rfind(' ', sizeof(h.p_features) - 1);
            flags.resize(cut == std::string::npos ? 0 : cut);
        }
        copy_text(h.p_features, sizeof(h.p_features), flags);
    }
}

void parse_meminfo(const std::string& text, HOST_FACTS& h) {
    std::istringstream in(text);
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (!split_line(line, key, value)) continue;
        if (key == "MemTotal") h.m_nbytes = kib_value(value);
        if (key == "SwapTotal") h.m_swap = kib_value(value);
    }
}

std::string os_release_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Including the "=" keeps a key from matching a longer one that begins with it.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string v = trim(line.substr(key.size() + 1));
        // Quotes are removed only as a matching pair; the length check keeps a single quote
        // character from counting as both.
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
            v = v.substr(1, v.size() - 2);
        }
        return v;
    }
    return "";
}

// The record must be initialised before the call, because zero or empty fields are read as "not
// known yet" and filled with fallbacks, while benchmark figures already there are kept.
void probe_host(HOST_FACTS& h, const std::string& disk_dir) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) h.p_ncpus = static_cast<int>(n);

    std::string text;
    if (read_proc_file("/proc/cpuinfo", text)) parse_cpuinfo(text, h);
    if (read_proc_file("/proc/meminfo", text)) parse_meminfo(text, h);

    struct utsname u;
    if (uname(&u) == 0) {
        copy_text(h.os_name, sizeof(h.os_name), u.sysname);
        std::string version = u.release;
        // The distribution tells the user more than the kernel alone.
        if (read_proc_file("/etc/os-release", text)) {
            std::string pretty = os_release_value(text, "PRETTY_NAME");
            if (!pretty.empty()) version += " [" + pretty + "]";
        }
        copy_text(h.os_version, sizeof(h.os_version), version);
        // Runs after parse_cpuinfo, so the bare machine type is used only when no model name was
        // found.
        if (!h.p_model[0]) copy_text(h.p_model, sizeof(h.p_model), u.machine);
    }

    char name[256] = "";
    // The last byte is held back and stays 0, so the name is terminated even if it was cut.
    if (gethostname(name, sizeof(name) - 1) == 0)
        copy_text(h.domain_name, sizeof(h.domain_name), name);

    struct statvfs vfs;
    if (statvfs(disk_dir.c_str(), &vfs) == 0) {
        // Converted before multiplying, so a large disk cannot overflow an integer type.
        h.d_total = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
        // f_bavail leaves out the blocks reserved for the superuser, so this can be less than all
        // free space.
        h.d_free = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    }

    time_t now = time(nullptr);
    struct tm lt;
    // Seconds east of UTC, with daylight saving included if it applies now.
    if (localtime_r(&now, &lt)) h.timezone = static_cast<int>(lt.tm_gmtoff);

    // The client's benchmark figures before its first benchmark run.
    if (h.p_fpops == 0) h.p_fpops = 1e9;
    if (h.p_iops == 0) h.p_iops = 1e9;
    if (h.p_membw == 0) h.p_membw = 1e9;
    if (h.p_calculated == 0) h.p_calculated = dtime();
}
