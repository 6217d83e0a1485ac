/*
 * Limits the CPU time of one process, by a quota on a control group or by stopping and continuing
 * it in turn. QemuCpuCap holds both means and uses one at a time: prepare() makes the group before
 * the process exists, attach() puts the pid into it or hands the pid to the duty cycle, and set()
 * switches to the duty cycle when the group refuses a new quota. DutyCycle has no thread or timer:
 * it moves on when tick() is called with a monotonic time, and next_event() tells when that is
 * due. A group is held exactly while CpuCgroup::dir_ is not empty, and the choice of means follows
 * from that.
 */
#include "qemu_cpu_cap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "simsup/unique_fd.h"

using simsup::unique_fd;

namespace sim {
namespace {

// Seconds, later than any monotonic reading: next_event() returns it when no tick has anything to
// do.
constexpr double kFar = 1e18;
constexpr long kPeriodUs = 100000;
// The kernel refuses a quota under a millisecond.
constexpr long kMinQuotaUs = 1000;

double now_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An interrupted nanosleep writes the time left back into `ts`, so the loop sleeps only the rest
// and not the whole time again.
void nap(double seconds) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Kernel files are small; anything past `max` is not ours to read.
bool read_small(const std::string& path, std::string& out, size_t max = 1u << 20) {
    out.clear();
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buf[4096];
    // `max` is checked before each read, so the text can pass it by almost one buffer; a longer
    // file is cut there and still counts as read.
    while (out.size() < max) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A control file takes one write of the whole value.
bool write_text(const std::string& path, const std::string& text) {
    // There is no O_CREAT: a control file the kernel does not offer makes this fail instead of
    // appearing as a plain file.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    ssize_t n;
    do {
        n = ::write(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // A short write is a failure and is not continued, since the kernel would take the rest as a
    // value of its own.
    return n == static_cast<ssize_t>(text.size());
}

// Empty pieces are kept and there is at least one piece, even for empty text: "a,,b" gives three,
// "" gives one empty string. Callers rely on this when they take [0] unchecked.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t e = s.find(sep, pos);
        out.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos) return out;
        pos = e + 1;
    }
}

bool has_item(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A name that is one plain path component.
bool plain_name(const std::string& name) {
    // The slash is not among the allowed characters, so a name cannot lead out of the directory it
    // is appended to.
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

struct Mount {
    int version;
    std::string dir;
};

// The cgroup mounts that can take the cpu controller: v2 ones first.
std::vector<Mount> cpu_mounts() {
    std::string text;
    std::vector<Mount> v2, v1;
    if (!read_small("/proc/self/mounts", text)) return v2;
    for (const auto& line : split(text, '\n')) {
        // The fields are device, mount point, type and options. A v1 hierarchy names its
        // controllers among the options, as in "rw,cpu,cpuacct", and whole items are compared so
        // that "cpuacct" or "cpuset" alone is no match.
        std::vector<std::string> f = split(line, ' ');
        // A mount point with an escaped character is not one we would make.
        if (f.size() < 4 || f[1].empty() || f[1][0] != '/' || f[1].find('\\') != std::string::npos)
            continue;
        if (f[2] == "cgroup2") v2.push_back({2, f[1]});
        if (f[2] == "cgroup" && has_item(split(f[3], ','), "cpu")) v1.push_back({1, f[1]});
    }
    v2.insert(v2.end(), v1.begin(), v1.end());
    return v2;
}

// This process's own group directory under the mount; "" when it has none.
std::string own_group(const Mount& m) {
    std::string text;
    if (!read_small("/proc/self/cgroup", text)) return "";
    for (const auto& line : split(text, '\n')) {
        // A line reads id:controllers:path, in v2 "0::/some/path". Only the first two colons
        // separate, so the path may hold more of them.
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        bool match = m.version == 2 ? id == "0" && controllers.empty()
                                    : has_item(split(controllers, ','), "cpu");
        // A path with "/.." is what the kernel shows for a group outside our cgroup namespace; it
        // cannot be reached below this mount.
        if (!match || path.empty() || path[0] != '/' || path.find("/..") != std::string::npos)
            continue;
        // The root group gives the bare mount directory with no slash added; create() compares
        // against m.dir to recognize it.
        return path == "/" ? m.dir : m.dir + path;
    }
    return "";
}

// Moves every process of the group `dir` into `to` (a group that may hold
// processes: this process's own).
void empty_group(const std::string& dir, const std::string& to) {
    std::string procs;
    if (!read_small(dir + "/cgroup.procs", procs)) return;
    // The kernel takes one pid per write. A failed write is passed over, as the process may have
    // ended since the list was read; remove_group() reads the list again on each round.
    for (const auto& p : split(procs, '\n'))
        if (!p.empty()) write_text(to + "/cgroup.procs", p);
}

// A group is removed only once its last process has left; a process that
// was killed a moment ago leaves shortly.
bool remove_group(const std::string& dir, const std::string& to) {
    double until = now_mono() + 3;
    for (;;) {
        empty_group(dir, to);
        // A group that is already gone counts as removed. Only EBUSY, the answer for a group still
        // in use, is worth another try, every 50 ms for about three seconds.
        if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
        if (errno != EBUSY || now_mono() > until) return false;
        nap(0.05);
    }
}

}  // namespace

bool CpuCgroup::create(const std::string& name, std::string& why) {
    // One object holds at most one group, so an earlier one goes before `dir_` is set again.
    remove();
    if (!plain_name(name)) {
        why = "no name for a control group";
        return false;
    }
    // The reason is set up front and stands if every mount is passed over; a stale group that
    // stays replaces it, and success clears it.
    why = "no writable control group hierarchy with the cpu controller";
    for (const Mount& m : cpu_mounts()) {
        std::string own = own_group(m);
        if (own.empty()) continue;
        std::string parent = own;
        std::string control = m.version == 2 ? "cpu.max" : "cpu.cfs_quota_us";
        if (m.version == 2) {
            // The host's choice of controllers is left as it is: a child of
            // our group where it hands cpu down (only the root group does
            // while it holds processes), else a sibling where our parent
            // hands cpu to us.
            std::string sub, have;
            // A failed read leaves the string empty, which then counts as a list without cpu.
            read_small(own + "/cgroup.subtree_control", sub);
            read_small(own + "/cgroup.controllers", have);
            if (!has_item(split(split(sub, '\n')[0], ' '), "cpu")) {
                size_t slash = own.rfind('/');
                // At the root of the mount a sibling would lie outside the hierarchy. Otherwise
                // the last component is cut: for "/sys/fs/cgroup/a/b" the new group goes into
                // "/sys/fs/cgroup/a". Our own cgroup.controllers lists cpu only if that parent
                // hands it down, so the sibling gets it too.
                if (own == m.dir || slash == std::string::npos || slash == 0 ||
                    !has_item(split(split(have, '\n')[0], ' '), "cpu"))
                    continue;
                parent = own.substr(0, slash);
            }
        }
        std::string dir = parent + "/" + name;
        if (exists(dir) && !remove_group(dir, own)) {
            why = "the stale control group " + dir + " cannot be removed";
            continue;
        }
        if (::mkdir(dir.c_str(), 0755) != 0) continue;
        // The kernel fills a new group with its control files at mkdir; if the quota file is not
        // there, the cpu controller is not active in it.
        bool ok = exists(dir + "/" + control);
        if (ok && m.version == 1)
            ok = write_text(dir + "/cpu.cfs_period_us", std::to_string(kPeriodUs));
        if (!ok) {
            ::rmdir(dir.c_str());
            continue;
        }
        // Set only once the group is usable: from here valid() is true and remove() is responsible
        // for the directory.
        dir_ = dir;
        home_ = own;
        version_ = m.version;
        why.clear();
        return true;
    }
    return false;
}

bool CpuCgroup::add(int pid) {
    // The pid must be positive because writing 0 to cgroup.procs would move the writing process,
    // that is ourselves.
    return valid() && pid > 0 && write_text(dir_ + "/cgroup.procs", std::to_string(pid));
}

bool CpuCgroup::set_cap(int percent, int vcpus) {
    if (!valid()) return false;
    long quota = -1;
    if (percent < 100) {
        // The quota is CPU time per period over all virtual CPUs: 30 % with 2 of them gives 30 * 2
        // * 100000 / 100 = 60000 us in every 100000 us. The minimum also catches a percent of 0 or
        // less.
        quota = std::max(kMinQuotaUs,
                         static_cast<long>(percent) * std::max(1, vcpus) * kPeriodUs / 100);
    }
    std::string period = std::to_string(kPeriodUs);
    if (version_ == 2) {
        // The -1 that means no limit in v1 is spelled "max" in v2, giving "max 100000". In both
        // branches `setting_` changes only after the write was accepted, so the log shows what is
        // in force.
        std::string value = (quota < 0 ? std::string("max") : std::to_string(quota)) + " " + period;
        if (!write_text(dir_ + "/cpu.max", value)) return false;
        setting_ = "cpu.max " + value;
    } else {
        if (!write_text(dir_ + "/cpu.cfs_quota_us", std::to_string(quota))) return false;
        setting_ = "cpu.cfs_quota_us " + std::to_string(quota) + " of cpu.cfs_period_us " + period;
    }
    return true;
}

void CpuCgroup::remove() {
    if (!valid()) return;
    // `home_` is where leftover processes go, so it is cleared only afterwards. The group is
    // forgotten whatever the result; create() deals with a leftover of the same name.
    remove_group(dir_, home_);
    dir_.clear();
    home_.clear();
    version_ = 0;
    setting_.clear();
}

void DutyCycle::signal(int sig) {
    // kill() with 0 or -1 would reach a whole process group or every process we may signal, so no
    // pid means no signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

void DutyCycle::attach(int pid) {
    // The previous process is continued while its pid is still known. The cap stays as set, so
    // set_cap() may come before or after attach().
    detach();
    pid_ = pid;
    next_ = -1;
}

void DutyCycle::detach() {
    if (stopped_) signal(SIGCONT);
    stopped_ = false;
    pid_ = -1;
    next_ = -1;
}

void DutyCycle::set_cap(int percent) {
    percent_ = std::max(1, std::min(100, percent));
    // The new share starts with a run phase at the next tick, whatever phase the old one was in.
    if (stopped_) signal(SIGCONT);
    stopped_ = false;
    next_ = -1;
}

void DutyCycle::hold(bool held) {
    held_ = held;
    if (stopped_) signal(SIGCONT);
    stopped_ = false;
    next_ = -1;
}

void DutyCycle::run_now(double now) {
    // Nothing to do without a cycle: detach(), set_cap() and hold() have each continued the
    // process already.
    if (!cycling()) return;
    if (stopped_) signal(SIGCONT);
    stopped_ = false;
    // With a period of 0.1 s and a cap of 30, a call at 20.0 puts the next stop at 20.03.
    next_ = now + period_ * percent_ / 100.0;
}

void DutyCycle::tick(double now) {
    if (!cycling()) {
        if (stopped_) signal(SIGCONT);
        stopped_ = false;
        return;
    }
    // The first tick only starts the clock: the process is already running, so its run phase
    // counts from now.
    if (next_ < 0) {
        next_ = now + period_ * percent_ / 100.0;
        return;
    }
    if (now < next_) return;
    // Each phase is timed from when it really began: a late tick (a busy
    // host, a long request) shortens neither the run nor the stop after it.
    if (stopped_) {
        signal(SIGCONT);
        stopped_ = false;
        next_ = now + period_ * percent_ / 100.0;
    } else {
        // With a period of 0.1 s and a cap of 30 the process runs 0.03 s and then stands for 0.07
        // s.
        signal(SIGSTOP);
        stopped_ = true;
        next_ = now + period_ * (100 - percent_) / 100.0;
    }
}

double DutyCycle::next_event() const {
    // 0 lies in the past, so a cycle that has not begun asks for a tick at once.
    if (cycling()) return next_ < 0 ? 0 : next_;
    return stopped_ ? 0 : kFar;
}

void QemuCpuCap::prepare(const std::string& mode, const std::string& group, int vcpus,
                         int percent) {
    gone();
    vcpus_ = std::max(1, vcpus);
    percent_ = std::max(1, std::min(100, percent));
    why_.clear();
    if (mode == "duty") return;
    if (group.empty()) {
        why_ = "no name for a control group";
        return;
    }
    // The quota is set while the group is still empty, so the process never runs in it uncapped.
    // If that fails the group is dropped, and attach() then finds none and takes the duty cycle.
    if (cgroup_.create(group, why_) && !cgroup_.set_cap(percent_, vcpus_)) {
        why_ = "the control group " + cgroup_.dir() + " takes no quota";
        cgroup_.remove();
    }
}

void QemuCpuCap::attach(int pid) {
    pid_ = pid;
    if (cgroup_.valid() && !cgroup_.add(pid)) {
        why_ = "QEMU cannot be moved into the control group " + cgroup_.dir();
        cgroup_.remove();
    }
    // With a group the duty cycle gets no pid and no cap, otherwise both would limit the process
    // and the shares would multiply.
    duty_.set_cap(cgroup_.valid() ? 100 : percent_);
    duty_.attach(cgroup_.valid() ? -1 : pid);
}

void QemuCpuCap::set(int percent) {
    percent_ = std::max(1, std::min(100, percent));
    if (cgroup_.valid()) {
        if (cgroup_.set_cap(percent_, vcpus_)) return;
        // The group stopped taking the quota: the duty cycle takes over.
        why_ = "the control group " + cgroup_.dir() + " takes no quota";
        cgroup_.remove();
        // The duty cycle had no pid while the group did the work. Before the fork there is none to
        // give either, and attach() hands it over later.
        if (pid_ > 0) duty_.attach(pid_);
    }
    duty_.set_cap(percent_);
}

void QemuCpuCap::gone() {
    duty_.detach();
    cgroup_.remove();
    // A later set() must not give the duty cycle the pid of an ended process.
    pid_ = -1;
}

std::string QemuCpuCap::describe() const {
    std::string head = "QEMU: CPU cap " + std::to_string(percent_) + " % by ";
    if (cgroup_.valid()) {
        return head + "the control group " + cgroup_.dir() + " (cgroup v" +
               std::to_string(cgroup_.version()) + ", " + cgroup_.setting() + ")";
    }
    if (percent_ >= 100) return head + "stopping and continuing QEMU: never stopped";
    char ms[32];
    std::snprintf(ms, sizeof(ms), "%g", duty_.period() * 1000);
    return head + "stopping and continuing QEMU: runs " + std::to_string(percent_) +
           " % of every " + ms + " ms";
}

double process_cpu_seconds(int pid) {
    std::string stat;
    if (pid <= 0 || !read_small("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return -1;
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'. utime and stime are the 14th and 15th.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // The text after ") " starts at field 3, the state, so field n is f[n - 3]: utime is f[11],
    // stime is f[12], and 13 items are needed.
    std::vector<std::string> f = split(stat.substr(close + 2), ' ');
    if (f.size() < 13) return -1;
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return -1;
    double t = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
    // For example, 250 ticks at 100 ticks a second are 2.5 s.
    return t / static_cast<double>(ticks);
}

}  // namespace sim
