/*
 * Turns the text of a guest image into statements and plays them against a budget of elapsed
 * seconds. Parsing never fails as a whole: a bad line becomes a statement that reports its error
 * when its turn comes. The interpreter keeps all progress in one position, spends the given time
 * statement by statement, and reaches the machine only through the host interface. A separate part
 * burns real CPU time, in the calling thread or in a forked child that takes its share of a core
 * as text lines over a pipe.
 */
#include "guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simsup/unique_fd.h"

using namespace simsup;

namespace sim {
namespace {

const char kMagic[] = "#!sim-guest";
// Finite on purpose, so that callers can compare it and do arithmetic with it like any other
// delay.
constexpr double kNever = 1e18;
// Timers wake a little early or late; a statement this close to its end is
// done, so that the loop never spins on a remainder of rounding noise.
constexpr double kSlack = 1e-6;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Takes the next word of `rest` (blanks before it skipped) and leaves the
// text after its first blank in `rest`.
std::string take_word(std::string& rest) {
    size_t b = 0;
    while (b < rest.size() && is_blank(rest[b]))
        ++b;
    size_t e = b;
    while (e < rest.size() && !is_blank(rest[e]))
        ++e;
    std::string w = rest.substr(b, e - b);
    // The whole run of blanks after the word goes, not just one. `write f   hi` therefore yields
    // the text "hi", and trailing blanks leave `rest` empty, which the checks for extra arguments
    // rely on.
    size_t after = e;
    while (after < rest.size() && is_blank(rest[after]))
        ++after;
    rest = rest.substr(after);
    return w;
}

// The whole word must be a number: "5s" fails on the leftover "s", "1e999" on the range error, and
// "inf" and "nan" on the finite test. `out` is written only on success.
bool parse_amount(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

GuestStatement parse_statement(const std::string& line, int source_line) {
    GuestStatement s;
    s.source_line = source_line;
    std::string rest = line;
    std::string word = take_word(rest);
    // The lambdas capture `s` by reference and return a copy, so fields filled in before the
    // error, such as `file`, stay in the result.
    auto invalid = [&](const std::string& why) {
        s.op = GuestOp::Invalid;
        s.error = why;
        return s;
    };
    auto amount_op = [&](GuestOp op, const char* what) {
        std::string a = take_word(rest);
        if (!parse_amount(a, s.amount) || !rest.empty()) {
            return invalid("'" + word + "' needs one number of " + what);
        }
        s.op = op;
        return s;
    };
    if (word == "boot") return amount_op(GuestOp::Boot, "seconds");
    if (word == "sleep") return amount_op(GuestOp::Sleep, "seconds");
    if (word == "compute") return amount_op(GuestOp::Compute, "seconds");
    if (word == "send") return amount_op(GuestOp::Send, "bytes");
    if (word == "receive") return amount_op(GuestOp::Receive, "bytes");
    // The rest of the line is kept as written: unlike `write`, `append` and `serve`, escapes are
    // not resolved here.
    if (word == "log") {
        s.op = GuestOp::Log;
        s.text = rest;
        return s;
    }
    if (word == "write" || word == "append") {
        s.file = take_word(rest);
        if (s.file.empty()) return invalid("'" + word + "' needs a file name");
        s.op = word == "write" ? GuestOp::Write : GuestOp::Append;
        s.text = unescape_text(rest);
        return s;
    }
    if (word == "remove" || word == "floppy") {
        s.file = take_word(rest);
        if (s.file.empty() || !rest.empty()) return invalid("'" + word + "' needs one file name");
        s.op = word == "remove" ? GuestOp::Remove : GuestOp::Floppy;
        return s;
    }
    if (word == "progress") {
        s.file = take_word(rest);
        // The fraction is parsed only to check it. The original spelling is stored, so "0.50"
        // reaches the file as "0.50" and not as "0.5".
        s.text = take_word(rest);
        double f = 0;
        if (s.file.empty() || !parse_amount(s.text, f) || !rest.empty()) {
            return invalid("'progress' needs a file name and a fraction");
        }
        s.op = GuestOp::Progress;
        return s;
    }
    if (word == "serve") {
        std::string p = take_word(rest);
        char* end = nullptr;
        long port = std::strtol(p.c_str(), &end, 10);
        // A number too large for long comes back from strtol as LONG_MAX and fails the upper
        // bound, so errno need not be looked at.
        if (p.empty() || *end != '\0' || port < 1 || port > 65535) {
            return invalid("'serve' needs a port number (1-65535) and a text");
        }
        s.op = GuestOp::Serve;
        s.port = static_cast<int>(port);
        s.text = unescape_text(rest);
        return s;
    }
    if (word == "crash" || word == "poweroff") {
        if (!rest.empty()) return invalid("'" + word + "' takes no arguments");
        s.op = word == "crash" ? GuestOp::Crash : GuestOp::Poweroff;
        return s;
    }
    return invalid("unknown statement '" + word + "'");
}

// A FILE of a statement, relative to the shared folder. Refused: empty,
// absolute, or with a ".." part, which would reach outside the folder.
bool safe_relative(const std::string& file) {
    if (file.empty() || file[0] == '/') return false;
    size_t pos = 0;
    // Looks at one part between slashes at a time. For "a/../b" the parts are "a" and then "..",
    // which is refused, while "..x" passes because its length is 3. The `<=` lets an empty part
    // after a final slash through the loop once; compare accepts a position equal to the size.
    while (pos <= file.size()) {
        size_t slash = file.find('/', pos);
        if (slash == std::string::npos) slash = file.size();
        if (file.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return false;
        pos = slash + 1;
    }
    return true;
}

// Writes `text` to `path`, appending or replacing; "" or the error.
std::string put_file(const std::string& path, const std::string& text, bool append) {
    // Creates a missing file but no missing directories; those make open fail, and its error text
    // is returned.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    unique_fd fd(::open(path.c_str(), flags, 0644));
    if (!fd.valid()) return std::strerror(errno);
    size_t off = 0;
    // write may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    while (off < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        off += static_cast<size_t>(n);
    }
    return "";
}

double clock_of(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void close_fds_from(int first) {
    // Falls back to closing descriptors one by one when close_range fails, for example on a kernel
    // without it; 1024 stands in when the limit is unknown.
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd)
        ::close(static_cast<int>(fd));
}

// The child: reads its share of a core (a decimal number a line) from
// descriptor 3 and burns that share of every slice.
[[noreturn]] void burner_main(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl call, no signal would ever come. A changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(0);
    // Also drops the inherited write end of the command pipe. With that copy open in the child,
    // the read below would never see end of file after the parent closes its end.
    close_fds_from(4);
    double share = 0;
    std::string buf;
    for (;;) {
        double start = clock_of(CLOCK_MONOTONIC);
        if (share > 0) burn_cpu(share * kComputeSlice, kComputeSlice);
        // With no share the child blocks until a command comes. Otherwise it waits out the rest of
        // the slice: a share of 0.25 burns 0.0125 s and then polls for at most 37 ms.
        int timeout = -1;
        if (share > 0) {
            double left = start + kComputeSlice - clock_of(CLOCK_MONOTONIC);
            timeout = left > 0 ? static_cast<int>(left * 1000) : 0;
        }
        pollfd p{3, POLLIN, 0};
        // A timeout starts the next slice with the same share, and an interrupted poll does
        // likewise.
        if (::poll(&p, 1, timeout) <= 0) continue;
        char chunk[256];
        ssize_t n = ::read(3, chunk, sizeof(chunk));
        if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
        if (n < 0) continue;
        buf.append(chunk, static_cast<size_t>(n));
        // The last complete line counts.
        size_t nl = buf.rfind('\n');
        if (nl == std::string::npos) continue;
        // With "0.250000\n0.500000\n0.1" in the buffer, `nl` is 17 and `prev` 8, so the share
        // becomes 0.5 and "0.1" waits for its line feed. The test for 0 is needed because `nl - 1`
        // would wrap round and make rfind find the same line feed again.
        size_t prev = nl == 0 ? std::string::npos : buf.rfind('\n', nl - 1);
        size_t from = prev == std::string::npos ? 0 : prev + 1;
        share = std::atof(buf.substr(from, nl - from).c_str());
        buf.erase(0, nl + 1);
    }
}

}  // namespace

void burn_cpu(double seconds, double wall_limit) {
    double c0 = clock_of(CLOCK_THREAD_CPUTIME_ID);
    double w0 = clock_of(CLOCK_MONOTONIC);
    // Volatile, so that the compiler must keep the additions and the loop really uses CPU time.
    volatile unsigned long sink = 0;
    while (clock_of(CLOCK_THREAD_CPUTIME_ID) - c0 < seconds &&
           clock_of(CLOCK_MONOTONIC) - w0 < wall_limit) {
        // A batch of additions between clock readings; either limit can be overrun by about one
        // batch.
        for (unsigned i = 0; i < 20000; ++i)
            sink = sink + i;
    }
}

void CpuBurner::set_share(double share) {
    if (share == share_) return;
    // A child is started only for a positive share. When that fails, `share_` keeps its old value,
    // so the next call with the same share tries again instead of returning at the first line.
    if (pid_ < 0 && (share <= 0 || !start())) return;
    share_ = share;
    char line[32];
    int n = std::snprintf(line, sizeof(line), "%.6f\n", share);
    ssize_t w = ::write(pipe_.get(), line, static_cast<size_t>(n));
    (void)w;
}

// Does nothing without a child, so it can be called repeatedly and again from the destructor.
void CpuBurner::stop() {
    if (pid_ < 0) return;
    pipe_.reset();
    ::kill(pid_, SIGKILL);
    // Waiting collects the killed child, which would otherwise remain as a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Reset so that asking for the former share again is seen as a change and starts a new child.
    share_ = 0;
}

bool CpuBurner::start() {
    int p[2];
    // Close-on-exec keeps both ends out of programs that this process may execute later.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    unique_fd rd(p[0]), wr(p[1]);
    // Taken before the fork, so the child has a pid to compare its current parent with.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child expects its commands on descriptor 3. It leaves through _exit, never returning
        // into the parent's code or running its exit handlers.
        if (::dup2(rd.get(), 3) < 0) ::_exit(0);
        burner_main(parent);
    }
    pid_ = pid;
    pipe_ = std::move(wr);
    return true;
}

bool is_guest_image(const std::string& text) {
    size_t n = std::strlen(kMagic);
    if (text.compare(0, n, kMagic) != 0) return false;
    size_t i = n;
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\r'))
        ++i;
    // Something other than blanks after the magic word refuses the image: "#!sim-guest2" is not a
    // guest.
    return i == text.size() || text[i] == '\n';
}

std::vector<GuestStatement> parse_guest_program(const std::string& text) {
    std::vector<GuestStatement> out;
    size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++number;
        if (number == 1) continue;  // the magic line
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t b = 0;
        while (b < line.size() && is_blank(line[b]))
            ++b;
        if (b == line.size() || line[b] == '#') continue;
        out.push_back(parse_statement(line.substr(b), number));
    }
    return out;
}

std::string unescape_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no partner and is copied. Pairs are consumed from the
        // left, so two backslashes followed by "n" give one backslash and the letter n, not a line
        // feed.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            if (n == 'n' || n == 't' || n == '\\') {
                out += n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Carries out statements that take no guest time. Failures are only reported to the host; the
// caller moves on to the next statement either way.
void Guest::execute(const GuestStatement& s, GuestHost& host) {
    std::string what = s.file.empty() ? "" : " " + s.file;
    switch (s.op) {
        case GuestOp::Log:
            host.guest_log(s.text);
            return;
        case GuestOp::Serve: {
            std::string err;
            if (!host.serve(s.port, s.text, err)) {
                host.guest_error(s.source_line, "serve " + std::to_string(s.port) + ": " + err);
            }
            return;
        }
        case GuestOp::Invalid:
            host.guest_error(s.source_line, s.error);
            return;
        default:
            break;
    }
    // The rest work on a file in the shared folder.
    const char* verb = s.op == GuestOp::Write      ? "write"
                       : s.op == GuestOp::Append   ? "append"
                       : s.op == GuestOp::Remove   ? "remove"
                       : s.op == GuestOp::Progress ? "progress"
                                                   : "floppy";
    std::string dir = host.shared_folder("shared");
    if (dir.empty()) {
        host.guest_error(s.source_line,
                         std::string(verb) + what + ": the machine has no shared folder 'shared'");
        return;
    }
    if (!safe_relative(s.file)) {
        host.guest_error(s.source_line,
                         std::string(verb) + what + ": not a file name inside the shared folder");
        return;
    }
    std::string path = dir + "/" + s.file;
    std::string err;
    switch (s.op) {
        case GuestOp::Write:
            err = put_file(path, s.text, false);
            break;
        case GuestOp::Append:
            err = put_file(path, s.text, true);
            break;
        case GuestOp::Progress:
            err = put_file(path, s.text + "\n", true);
            break;
        case GuestOp::Remove:
            if (::unlink(path.c_str()) != 0) err = std::strerror(errno);
            break;
        case GuestOp::Floppy: {
            std::string message;
            // On failure the host's `err` is reported below and the target file is not touched, so
            // an earlier copy stays.
            if (!host.read_floppy(message, err)) break;
            err = put_file(path, message, false);
            break;
        }
        default:
            break;
    }
    if (!err.empty()) host.guest_error(s.source_line, std::string(verb) + what + ": " + err);
}

// `dt` is the time still to spend, and each finished statement passes its remainder on. With `boot
// 5` current and `dt` 7, the boot ends and 2 seconds go to what follows. Statements without
// duration run even when nothing is left.
GuestStop Guest::run(double dt, GuestHost& host) {
    if (dt < 0) dt = 0;
    while (pos_.line >= 0 && static_cast<size_t>(pos_.line) < program_.size()) {
        const GuestStatement& s = program_[static_cast<size_t>(pos_.line)];
        switch (s.op) {
            case GuestOp::Boot:
            case GuestOp::Sleep: {
                double left = s.amount - pos_.done;
                if (dt + kSlack < left) {
                    pos_.done += dt;
                    return GuestStop::None;
                }
                dt = left > 0 ? dt - left : dt;
                next();
                break;
            }
            case GuestOp::Compute: {
                double rate = host.cpu_cap() / 100.0;
                // Keeps the division below from hitting zero when the host reports no cap.
                if (rate <= 0) rate = 0.01;
                double left = s.amount - pos_.done;
                // CPU seconds are converted to running time. For `compute 3` at a cap of 50 the
                // rate is 0.5 and `wall` is 6; a `dt` of 4 adds 2 to both `done` and `cpu_time`.
                double wall = left / rate;
                if (dt + kSlack < wall) {
                    pos_.done += dt * rate;
                    pos_.cpu_time += dt * rate;
                    return GuestStop::None;
                }
                if (left > 0) pos_.cpu_time += left;
                dt = wall > 0 ? dt - wall : dt;
                next();
                break;
            }
            case GuestOp::Send:
            case GuestOp::Receive: {
                // `done` is cleared with each statement, while the counter runs on across
                // statements. Both grow by the same partial amounts and the end adds only what is
                // left, so no byte is counted twice.
                double& counter = s.op == GuestOp::Send ? pos_.tx_bytes : pos_.rx_bytes;
                // No link, no traffic: the transfer waits for the cable,
                // and the time passes.
                if (!host.link_up()) return GuestStop::None;
                double limit = host.net_limit();
                double left = s.amount - pos_.done;
                // Without a limit the transfer finishes at once and costs no time. At 100 bytes a
                // second, `send 1000` with a `dt` of 4 moves 400 bytes and stays current.
                if (limit > 0 && dt + kSlack < left / limit) {
                    pos_.done += dt * limit;
                    counter += dt * limit;
                    return GuestStop::None;
                }
                if (left > 0) counter += left;
                if (limit > 0 && left > 0) dt -= left / limit;
                next();
                break;
            }
            case GuestOp::Crash:
                // The position is not advanced, so a further run from it would stop at the same
                // crash again.
                return GuestStop::Crash;
            case GuestOp::Poweroff:
                next();
                return GuestStop::Poweroff;
            default:
                execute(s, host);
                next();
                break;
        }
        // Finishing within the slack can leave a tiny negative rest, which must not be charged to
        // the next statement.
        if (dt < 0) dt = 0;
    }
    return GuestStop::None;
}

// Has to mirror the arithmetic of run(), including the fallback rate, or a caller sleeping this
// long would wake at the wrong time. `compute 3` with 1 done at a cap of 50 gives 4 seconds.
double Guest::next_event(GuestHost& host) const {
    if (pos_.line < 0 || static_cast<size_t>(pos_.line) >= program_.size()) return kNever;
    const GuestStatement& s = program_[static_cast<size_t>(pos_.line)];
    double left = s.amount - pos_.done;
    if (left < 0) left = 0;
    switch (s.op) {
        case GuestOp::Boot:
        case GuestOp::Sleep:
            return left;
        case GuestOp::Compute: {
            double rate = host.cpu_cap() / 100.0;
            return left / (rate > 0 ? rate : 0.01);
        }
        case GuestOp::Send:
        case GuestOp::Receive: {
            if (!host.link_up()) return kNever;
            double limit = host.net_limit();
            return limit > 0 ? left / limit : 0;
        }
        default:
            return 0;
    }
}

bool Guest::computing() const {
    return pos_.line >= 0 && static_cast<size_t>(pos_.line) < program_.size() &&
           program_[static_cast<size_t>(pos_.line)].op == GuestOp::Compute;
}

void Guest::resume_services(GuestHost& host) {
    // Stops before the current statement, because run() will carry that one out itself. Only
    // services are repeated: replaying an `append`, for instance, would add its text a second
    // time.
    for (int i = 0; i < pos_.line && static_cast<size_t>(i) < program_.size(); ++i) {
        const GuestStatement& s = program_[static_cast<size_t>(i)];
        if (s.op == GuestOp::Serve) execute(s, host);
    }
}

}  // namespace sim
