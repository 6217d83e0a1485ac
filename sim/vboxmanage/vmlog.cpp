/*
 * Writes the log of a VM process: it moves the older logs aside, opens a fresh one and appends
 * stamped lines to it. open() has to come first, since line() drops its text while there is no
 * valid descriptor. The header and every later message go through line(), which takes its prefix
 * from stamp(). The functions for power-up errors and state names only build text and leave the
 * writing to the caller.
 */
#include "vmlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "simsup/clock.h"
#include "version_traits.h"

using namespace simsup;

namespace sim {
namespace {

// As many old logs as the real tool keeps by default.
constexpr int kHistory = 3;

// Tries the full path first and climbs to the parent only on ENOENT, so an existing folder costs
// one call. For "a/b/c" with only "a" present, it recurses to make "a/b" and then retries "a/b/c".
// Errors are not reported here; they show up when VmLog::open() cannot create its file.
void make_dirs(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return;
    if (errno != ENOENT) return;
    size_t slash = dir.find_last_of('/');
    // Ends the recursion at a bare relative name or directly below the root, where there is no
    // parent left to create.
    if (slash == std::string::npos || slash == 0) return;
    make_dirs(dir.substr(0, slash));
    ::mkdir(dir.c_str(), 0755);
}

std::string log_state_name_impl(const std::string& s) {
    static const char* const names[][2] = {
        {"starting", "Starting"},
        {"running", "Running"},
        {"paused", "Paused"},
        {"saving", "Saving"},
        {"saved", "Saved"},
        {"stopping", "Stopping"},
        {"poweroff", "PoweredOff"},
        {"restoring", "Restoring"},
        {"livesnapshotting", "LiveSnapshotting"},
        {"deletingsnapshotlive", "DeletingSnapshotOnline"},
        {"deletingsnapshotlivepaused", "DeletingSnapshotPaused"},
        {"aborted", "Aborted"},
    };
    for (const auto& n : names)
        if (s == n[0]) return n[1];
    // A state without an entry goes into the log unchanged.
    return s;
}

// The message of a failed power-up for a marker of `vm start-fail`.
void start_fail_text(const std::string& marker, std::string& text, int& detail) {
    static const struct {
        const char* marker;
        const char* text;
        int detail;
    } known[] = {
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes", -4033},
        {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS.", -4022},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is disabled in the BIOS.", -4021},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR.", -4005},
        {"VERR_VMX_NO_VMX", "VT-x is not available", -4009},
        {"VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor", -4011},
        {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)", -4051},
        {"VERR_SVM_NO_SVM", "AMD-V is not available", -4050},
        {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor", -4052},
        {"VERR_NEM_NOT_AVAILABLE", "Not in a hypervisor partition (HVP=0)", -6801},
        {"VERR_EM_NO_MEMORY", "Unable to allocate and lock memory", -1120},
        {"VERR_NO_MEMORY", "Out of memory", -8},
    };
    // The marker has to match exactly. Any other one gets the general text and detail -1, and the
    // caller still prints the marker itself beside it.
    for (const auto& k : known) {
        if (marker == k.marker) {
            text = k.text;
            detail = k.detail;
            return;
        }
    }
    text = "The virtual machine failed to power up";
    detail = -1;
}

std::string host_ram_text() {
    struct sysinfo si;
    if (::sysinfo(&si) != 0) return "unknown";
    // sysinfo() counts memory in blocks of mem_unit bytes, so each count is scaled before the
    // division to MB.
    double unit = static_cast<double>(si.mem_unit);
    double total = static_cast<double>(si.totalram) * unit / (1024 * 1024);
    double avail = static_cast<double>(si.freeram + si.bufferram) * unit / (1024 * 1024);
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%.0fMB (%.1fGB) total, %.0fMB (%.1fGB) available", total,
                  total / 1024, avail, avail / 1024);
    return buf;
}

std::string utc_now_text() {
    double now = dtime();
    time_t secs = static_cast<time_t>(now);
    struct tm tm;
    gmtime_r(&secs, &tm);
    // The fraction of the second is cut to microseconds; the literal "000" in the format pads it
    // to nine digits, so .25 s prints as ".250000000Z".
    long us = static_cast<long>((now - static_cast<double>(secs)) * 1e6);
    if (us > 999999) us = 999999;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%06ld000Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
    return buf;
}

}  // namespace

std::string log_state_name(const std::string& state) {
    return log_state_name_impl(state);
}

void write_log_header(VmLog& log, const LogHeader& h) {
    VersionText t = split_version_text(h.version);
    // Release "7.0.14" with revision "161095" gives "7.0.14 r161095"; an empty revision leaves out
    // the " r" as well.
    std::string version = t.release + (t.revision.empty() ? "" : " r" + t.revision);
    log.line("VirtualBox VM " + version + " linux.amd64 (Jan 16 2024 13:12:34) release log");
    log.line("Log opened " + utc_now_text());
    log.line("Build Type: release");
    log.line("OS Product: Linux");
    struct utsname u;
    if (::uname(&u) == 0) log.line(std::string("OS Release: ") + u.release);
    log.line("Host RAM: " + host_ram_text());
    log.line("Executable: " + h.executable);
    // getpid() names the caller, so the header must be written from the process the log belongs
    // to.
    if (h.with_pid) log.line("Process ID: " + std::to_string(::getpid()));
    log.line("Package type: LINUX_64BITS_GENERIC");
    log.line("Installed Extension Packs:");
    if (h.extpack) {
        // Once the remote-desktop server is in the base package the pack
        // names no module for it.
        std::string vrde = has_trait(h.version, Trait::kVrdpInBase) ? "" : "VBoxVRDP";
        log.line("  " + extpack_name(h.version) + " (Version: " + version +
                 "; VRDE Module: " + vrde + ")");
    } else {
        log.line("  None installed!");
    }
    log.line("VM: Name: " + h.machine_name + ", UUID: " + h.machine_uuid);
}

std::string power_up_error_line(const std::string& marker) {
    std::string text;
    int detail = 0;
    start_fail_text(marker, text, detail);
    return console_error_line(text, marker, detail);
}

// For "VERR_VMX_NO_VMX" the line ends in "aText={VT-x is not available (VERR_VMX_NO_VMX)},
// preserve=false aResultDetail=-4009".
std::string console_error_line(const std::string& text, const std::string& marker, int detail) {
    return std::string(
               "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
               "aIID={872da645-4a9b-4d10-9a1c-e9b3f52a6d51} ") +
           "aComponent={ConsoleWrap} aText={" + text + " (" + marker +
           ")}, preserve=false aResultDetail=" + std::to_string(detail);
}

std::string power_up_failed_line(const std::string& marker, const std::string& version) {
    std::string rc = has_trait(version, Trait::kPowerUpHrc) ? "hrc" : "rc";
    return "Power up failed (vrc=" + marker + ", " + rc + "=NS_ERROR_FAILURE (0X80004005))";
}

double mono_time() {
    timespec ts;
    // Setting the wall clock does not move this clock, so the stamps in the log do not jump with
    // it.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool VmLog::open(const std::string& folder) {
    make_dirs(folder);
    std::string base = folder + "/VBox.log";
    // Runs from the oldest to the newest: .2 to .3, .1 to .2, then VBox.log to .1. In the other
    // order each rename would overwrite a log that had not been moved yet.
    for (int i = kHistory - 1; i >= 0; --i) {
        std::string from = i == 0 ? base : base + "." + std::to_string(i);
        std::string to = base + "." + std::to_string(i + 1);
        // rename() replaces the oldest; a missing one is simply skipped.
        ::rename(from.c_str(), to.c_str());
    }
    // O_APPEND puts each write at the current end of the file, also when another descriptor writes
    // to the same log. O_CLOEXEC keeps this descriptor out of programs started with exec.
    fd_.reset(::open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    return fd_.valid();
}

// Works in whole microseconds so that all fields come from one value: 3725.5 s becomes 3725500000
// us and prints as "01:02:05.500000". Hours are not wrapped at 24.
std::string VmLog::stamp() const {
    double t = mono_time() - start_;
    if (t < 0) t = 0;
    long long us = static_cast<long long>(t * 1e6);
    long long secs = us / 1000000;
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld.%06lld", secs / 3600, secs / 60 % 60,
                  secs % 60, us % 1000000);
    return buf;
}

void VmLog::line(const std::string& text) {
    if (!fd_.valid()) return;
    // The whole line is built first, so that one write() can normally carry it.
    std::string l = stamp() + " ";
    for (char c : text)
        l += (c == '\n' || c == '\r') ? ' ' : c;
    l += '\n';
    size_t off = 0;
    // Goes round again only after a short write or an interrupting signal; on another error the
    // rest of the line is dropped and the caller is not told.
    while (off < l.size()) {
        ssize_t n = ::write(fd_.get(), l.data() + off, l.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace sim
