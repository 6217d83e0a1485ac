/*
 * Opens IPv4 sockets on the loopback address to read what a service sends and to find or occupy a
 * port, and reads the system's socket table to see which addresses listen on one. Both port
 * helpers bind through bind_any_port(), and differ in whether the socket is closed at once or kept
 * for the life of a TakenPort.
 */
#include "tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "testutil.h"

namespace testutil {
namespace {

// The monotonic clock, so a change of the system's date cannot stretch or cut short a wait.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A socket bound to 127.0.0.1 on a port the system picks; -1 on failure.
int bind_any_port(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Port 0 asks the system to choose; getsockname() then tells which port it chose.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

std::string tcp_read(int port, double seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr = loopback(port);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        // The allowance is counted from the moment the connection stands.
        double deadline = now() + seconds;
        char buf[1024];
        for (;;) {
            double left = deadline - now();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            // The cast rounds down, so one millisecond is added: with 0.0004 s left, poll() waits
            // 1 ms instead of returning at once and spinning.
            int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
            // A signal only restarts the round. The time left is worked out anew from the fixed
            // deadline, so interruptions do not lengthen the wait.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // Whatever arrived before the end, the timeout or an error is returned, so the text may be
    // partial.
    return got;
}

// The socket is closed before returning, so another process can take the port before the caller
// does. 0 means that none was found.
int free_tcp_port() {
    int port = 0;
    int fd = bind_any_port(port);
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

TakenPort::TakenPort() {
    int port = 0;
    fd_ = bind_any_port(port);
    // port_ is set only once the socket listens. If listen() fails, fd_ is still kept, so the
    // destructor closes it.
    if (fd_ >= 0 && ::listen(fd_, 4) == 0) port_ = port;
}

TakenPort::~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> tcp_listen_addresses(int port) {
    std::vector<std::string> out;
    std::string table = read_file("/proc/net/tcp");
    size_t pos = table.find('\n');  // the heading
    while (pos != std::string::npos && pos + 1 < table.size()) {
        size_t end = table.find('\n', pos + 1);
        // The last line may lack a newline; npos as the length then takes the rest of the table.
        std::string line = table.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
        // Moved on before the line is examined, so each continue below goes to the next line, and
        // npos ends the loop.
        pos = end;
        // "  0: 0100007F:1F90 00000000:0000 0A ..."
        unsigned addr = 0, lport = 0, raddr = 0, rport = 0, state = 0;
        int slot = 0;
        if (std::sscanf(line.c_str(), " %d: %8X:%4X %8X:%4X %2X", &slot, &addr, &lport, &raddr,
                        &rport, &state) != 6) {
            continue;
        }
        // 0x0A is the listening state. The port is printed as a plain hex number, so 1F90 compares
        // as 8080 with no change of byte order.
        if (state != 0x0A || static_cast<int>(lport) != port) continue;
        // The table holds the address in the host's byte order of the
        // network-order value.
        in_addr a;
        // Stored without htonl: on a little-endian host 0100007F is laid out in memory as 7F 00 00
        // 01, which is 127.0.0.1.
        a.s_addr = addr;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &a, text, sizeof(text))) out.push_back(text);
    }
    return out;
}

}  // namespace testutil
