/*
 * Finds and creates the user's home directory and provides the small services built on it: a
 * shared log, a lock between processes, identifiers, time text and path folding. The log and the
 * lock both get their file names through home_file, which asks user_home on each call, so the
 * environment is read and the directory made anew each time. Nothing is cached, and a relative
 * VBOX_USER_HOME follows the working directory of the moment.
 */
#include "home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "simsup/clock.h"
#include "simsup/unique_fd.h"

using namespace simsup;

namespace sim {
namespace {

// mkdir -p: the home given by VBOX_USER_HOME may sit in a folder that does
// not exist yet either.
void make_dirs(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
    // Only a missing parent is worth climbing for; with any other error, such as a denied
    // permission, making the parents would not help.
    if (errno != ENOENT) return;
    size_t slash = dir.find_last_of('/');
    // The climb ends at the root or at a relative name without a slash.
    if (slash == std::string::npos || slash == 0) return;
    make_dirs(dir.substr(0, slash));
    ::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::string user_home() {
    std::string home;
    const char* env = std::getenv("VBOX_USER_HOME");
    // A variable that is set but empty counts as not set.
    if (env && *env) {
        home = absolute_path(env);
    } else {
        const char* h = std::getenv("HOME");
        home = absolute_path(std::string(h && *h ? h : "/") + "/.VirtualBox");
    }
    make_dirs(home);
    return home;
}

std::string home_file(const std::string& name) {
    return user_home() + "/" + name;
}

void svc_log(const std::string& text) {
    double now = dtime();
    time_t secs = static_cast<time_t>(now);
    struct tm tm;
    localtime_r(&secs, &tm);
    char stamp[64];
    int ms = static_cast<int>((now - static_cast<double>(secs)) * 1000);
    // The product can round up to 1000, which would need a fourth digit.
    if (ms > 999) ms = 999;
    std::snprintf(stamp, sizeof(stamp),
                  "%04d-%02d-%02d %02d:%02d:%02d.%03d %d: ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, static_cast<int>(getpid()));
    std::string line = stamp;
    // Line breaks in the text become spaces, so one call gives exactly one line.
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    // One write on an O_APPEND descriptor: lines of concurrent commands
    // never interleave.
    unique_fd fd(
        ::open(home_file("VBoxSVC.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return;
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    (void)n;
}

RegistryLock::RegistryLock()
    : fd_(::open(home_file("VirtualBox.xml.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) return;
    // A signal can interrupt the wait for the lock, which is then simply taken up again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

RegistryLock::~RegistryLock() {
    if (fd_ < 0) return;
    // Unlock explicitly: a child forked meanwhile shares the descriptor
    // until its exec, and must not keep the lock alive.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::string new_uuid() {
    unsigned char b[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
    // there.
    while (got < sizeof(b)) {
        ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No entropy source: still unique enough for a simulation.
            for (; got < sizeof(b); ++got)
                b[got] = static_cast<unsigned char>(std::rand());
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Sets the version 4 and variant bits and keeps the other bits random: 0xab becomes 0x4b here,
    // and 0xff becomes 0xbf in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof(out),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::string state_time_text(double t) {
    double whole = std::floor(t);
    // The clock has microseconds; digits beyond are noise of the double.
    long long us = std::llround((t - whole) * 1e6);
    time_t secs = static_cast<time_t>(whole);
    // Rounding can reach a full second: 10.9999997 gives 1000000 microseconds, which must become
    // second 11 with fraction 0.
    if (us >= 1000000) {
        us -= 1000000;
        ++secs;
    }
    struct tm tm;
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%09lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us * 1000);
    return buf;
}

// Works on the text alone, so the path need not exist. From /home/u, "../x//y/./z" becomes
// "/home/x/y/z".
std::string absolute_path(const std::string& path) {
    std::string full;
    if (!path.empty() && path[0] == '/') {
        full = path;
    } else {
        char buf[4096];
        full = getcwd(buf, sizeof(buf)) ? buf : "/";
        full += "/" + path;
    }
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t slash = full.find('/', pos);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root has nothing to remove and is dropped, as "/.." is "/".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out;
}

}  // namespace sim
