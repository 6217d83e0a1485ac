/*
 * Carries one-line requests and answers between a command and a machine's VM process over an
 * abstract Unix stream socket. Both ends derive the address from the machine's UUID, so client and
 * server must keep using the same name function. The client side connects, sends, reads a line
 * against a monotonic deadline and parses it; the server side must listen first, then pairs each
 * accepted request with one answer, which closes the connection. On top of that, a retry loop
 * consults the machine's settings under the registry lock to tell a process that is still starting
 * from a session that has ended.
 */
#include "control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "home.h"
#include "machine.h"
#include "registry.h"
#include "simsup/clock.h"

using namespace simsup;

namespace sim {
namespace {

// Longest request or answer line accepted; the protocol's lines are short,
// and a peer that sends more is not one of ours.
constexpr size_t kMaxLine = 4096;

// The monotonic clock keeps deadlines right when the wall clock is set; 12 s and 500000000 ns give
// 12.5.
double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns the length that bind and connect must both pass, since every counted byte is part of an
// abstract name. With a 36-character UUID the name has 8 + 36 = 44 bytes, plus one for the leading
// NUL.
socklen_t make_address(const std::string& uuid, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::string name = control_name(uuid);
    if (name.size() > sizeof(addr.sun_path) - 1) name.resize(sizeof(addr.sun_path) - 1);
    // Abstract namespace: a leading NUL, and the length counts the name
    // exactly (no terminating NUL), so nothing is left in the file system
    // by a process that gets killed.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Reads up to the first line feed (not included) or the end of the stream,
// waiting until `deadline` (monotonic). False on a timeout, an error, or a
// line longer than kMaxLine.
bool read_line(int fd, double deadline, std::string& line) {
    line.clear();
    for (;;) {
        double left = deadline - mono_now();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // The added millisecond makes up for truncation: with 0.0004 s left the product becomes 0,
        // and poll would return at once and spin until the deadline.
        int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) continue;
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // A peer may close without a final line feed; what came before counts as the line, but an
        // empty stream is a failure.
        if (n == 0) return !line.empty();
        line.append(buf, static_cast<size_t>(n));
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl);
            return true;
        }
        if (line.size() > kMaxLine) return false;
    }
}

bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process. A send may take only part of the data, hence the offset.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string control_name(const std::string& machine_uuid) {
    return "vboxsim-" + machine_uuid;
}

bool parse_control_reply(const std::string& line, ControlReply& reply) {
    ControlReply r;
    // The blank in the prefix matters: "okay" is not accepted as "ok".
    if (line == "ok" || line.compare(0, 3, "ok ") == 0) {
        r.ok = true;
        size_t pos = 2;
        while (pos < line.size()) {
            size_t start = line.find_first_not_of(' ', pos);
            if (start == std::string::npos) break;
            size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            std::string word = line.substr(start, end - start);
            // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". One word without
            // "=" rejects the whole answer.
            size_t eq = word.find('=');
            if (eq == std::string::npos) return false;
            r.values[word.substr(0, eq)] = word.substr(eq + 1);
            pos = end;
        }
        reply = r;
        return true;
    }
    if (line.compare(0, 6, "error ") != 0) return false;
    // For "error SYM 0x0000000c Not found", s1 is the blank after SYM and s2 the one after the
    // number; the rest, blanks included, is the message, which may be absent.
    size_t s1 = line.find(' ', 6);
    if (s1 == std::string::npos) return false;
    r.symbol = line.substr(6, s1 - 6);
    size_t s2 = line.find(' ', s1 + 1);
    std::string hex =
        line.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
    char* end = nullptr;
    r.code = static_cast<unsigned>(std::strtoul(hex.c_str(), &end, 16));
    // An empty number also leaves end at the terminating NUL, so it needs its own test; the end
    // test rejects trailing characters such as in "0x12zz".
    if (r.symbol.empty() || hex.empty() || *end != '\0') return false;
    r.message = s2 == std::string::npos ? "" : line.substr(s2 + 1);
    reply = r;
    return true;
}

std::string control_ok(const std::map<std::string, std::string>& values) {
    std::string line = "ok";
    for (const auto& v : values)
        line += " " + v.first + "=" + v.second;
    return line;
}

std::string control_error(const std::string& symbol, unsigned code, const std::string& message) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08x", code);
    std::string m = message;
    // The receiver stops at the first line feed, so a message with line breaks would arrive cut
    // short.
    for (char& c : m)
        if (c == '\n' || c == '\r') c = ' ';
    return "error " + symbol + " " + hex + " " + m;
}

bool control_request(const std::string& machine_uuid, const std::string& request,
                     ControlReply& reply, double timeout) {
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_un addr;
    socklen_t len = make_address(machine_uuid, addr);
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    if (!send_all(fd.get(), request + "\n")) return false;
    std::string line;
    if (!read_line(fd.get(), mono_now() + timeout, line)) return false;
    return parse_control_reply(line, reply);
}

bool ControlServer::listen(const std::string& machine_uuid) {
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    sockaddr_un addr;
    socklen_t len = make_address(machine_uuid, addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    if (::listen(fd.get(), 16) != 0) return false;
    // The member takes the descriptor only once bind and listen have succeeded; on an earlier
    // return the local owner closes it.
    listener_ = std::move(fd);
    return true;
}

unique_fd ControlServer::accept_request(std::string& request, double timeout) {
    request.clear();
    if (!listener_.valid()) return unique_fd();
    // The listener is non-blocking, so this returns at once when nothing is pending. The accepted
    // socket does not inherit that flag on Linux, so send_all can block rather than fail with
    // EAGAIN.
    unique_fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return unique_fd();
    // The abstract namespace has no file permissions: only our own user
    // may drive the machine.
    ucred cred;
    socklen_t cl = sizeof(cred);
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
        cred.uid != ::getuid()) {
        return unique_fd();
    }
    if (!read_line(conn.get(), mono_now() + timeout, request)) return unique_fd();
    if (!request.empty() && request.back() == '\r') request.pop_back();
    return conn;
}

void ControlServer::answer(unique_fd& conn, const std::string& line) {
    if (!conn.valid()) return;
    send_all(conn.get(), line + "\n");
    conn.reset();
}

bool load_machine(const std::string& name_or_uuid, Machine& m) {
    Registry reg;
    if (!reg.load()) return false;
    MachineEntry* e = reg.find_machine(name_or_uuid);
    if (!e || !m.load(e->settings_file)) return false;
    if (reap_dead_session(m)) m.save();
    return true;
}

// Each attempt has its own timeout, while the 30 seconds limit how long quick failures, such as a
// refused connection, are retried.
bool ask_vm(const Machine& m, const std::string& request, ControlReply& reply, double timeout) {
    double until = mono_now() + 30;
    for (;;) {
        double started = mono_now();
        if (control_request(m.uuid, request, reply, timeout)) return true;
        // No answer within the whole timeout: hung, not starting.
        if (mono_now() - started >= timeout) return false;
        {
            RegistryLock lock;
            Machine cur;
            if (!cur.load(m.settings_file)) return false;
            if (reap_dead_session(cur)) cur.save();
            // A different pid means that another process now holds the session, so the request
            // meant for the one in `m` must not go to it.
            if (cur.session_pid == 0 || cur.session_pid != m.session_pid) return false;
        }
        if (mono_now() > until) return false;
        orvik_sleep(0.05);
    }
}

}  // namespace sim
