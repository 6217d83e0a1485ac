/*
 * Starts a machine's remote-desktop endpoint, or picks a port for QEMU to serve it on. Both entry
 * points first ask whether a server can be loaded, then expand the machine's port list and try the
 * ports in order until one accepts a listening socket. They differ in what they hand back: one
 * gives the open socket to its caller, the other just the number.
 */
#include "vrde_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "version_traits.h"

namespace sim {
namespace {

// "3389", "5000-5010", "5000,5010-5012": every port in order; empty when
// the list is malformed.
std::vector<int> ports_of(const std::string& list) {
    std::vector<int> ports;
    size_t start = 0;
    // The bound includes the end of the string so that a trailing comma counts as an empty item:
    // "5000," reaches start 5, equal to its size, and the list is rejected.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
        size_t dash = item.find('-');
        std::string lo_text = item.substr(0, dash);
        std::string hi_text = dash == std::string::npos ? lo_text : item.substr(dash + 1);
        // Five digits at most keep std::stoi within int, so it cannot throw. A second dash fails
        // here too, as in "1-2-3", where hi_text is "2-3".
        if (lo_text.empty() || hi_text.empty() || lo_text.size() > 5 || hi_text.size() > 5 ||
            lo_text.find_first_not_of("0123456789") != std::string::npos ||
            hi_text.find_first_not_of("0123456789") != std::string::npos) {
            return {};
        }
        int lo = std::stoi(lo_text), hi = std::stoi(hi_text);
        if (lo < 1 || hi > 65535 || hi < lo) return {};
        // The cap covers the whole list: "1-65535" yields ports 1 to 1024, and later items are
        // still checked but add nothing.
        for (int p = lo; p <= hi && ports.size() < 1024; ++p)
            ports.push_back(p);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ports;
}

simsup::unique_fd listen_on(const std::string& address, int port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only a numeric IPv4 address passes; an empty one keeps INADDR_ANY. inet_pton leaves errno
    // alone when the text is malformed, so it is set here for the callers' log lines.
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        errno = EADDRNOTAVAIL;
        return simsup::unique_fd();
    }
    simsup::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    // The order matters: SO_REUSEADDR affects only a bind that follows it.
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return simsup::unique_fd();
    }
    return fd;
}

}  // namespace

namespace {

// Whether the release has a server to load; the log says which.
bool vrde_loaded(const Machine& m, const SimConf& conf, VmLog& log) {
    // A machine with its server off returns before anything is logged.
    if (!m.vrde) return false;
    bool in_base = has_trait(conf.version, Trait::kVrdpInBase);
    if (!in_base && !conf.extpack) {
        log.line(
            "VRDE: the VRDE server could not be loaded: no extension pack providing one is "
            "installed (VERR_NOT_FOUND)");
        return false;
    }
    log.line(std::string("VRDE: loaded version 4 of the server from ") +
             (in_base ? "the base package" : "'" + extpack_name(conf.version) + "'"));
    return true;
}

}  // namespace

simsup::unique_fd start_vrde_server(const Machine& m, const SimConf& conf, VmLog& log) {
    if (!vrde_loaded(m, conf, log)) return simsup::unique_fd();
    std::vector<int> ports = ports_of(m.vrdeport);
    for (int port : ports) {
        simsup::unique_fd fd = listen_on(m.vrdeaddress, port);
        if (fd.valid()) {
            log.line("VRDP: TCP server listening on port " + std::to_string(port) + ".");
            return fd;
        }
    }
    log.line("VRDP: TCP server failed to listen on port(s) " + m.vrdeport + " (" +
             std::strerror(errno) + ")");
    return simsup::unique_fd();
}

int vrde_port_for_qemu(const Machine& m, const SimConf& conf, VmLog& log, std::string& address) {
    if (!vrde_loaded(m, conf, log)) return 0;
    // Never all interfaces: a volunteer's guest is not shown to the network.
    address = m.vrdeaddress.empty() ? "127.0.0.1" : m.vrdeaddress;
    std::string why = "Address already in use";
    for (int port : ports_of(m.vrdeport)) {
        // With "3389,5900" the first port is skipped and 5900 is tried.
        if (port < kQemuVncFirstPort) {
            why = "QEMU's VNC server listens on ports from " + std::to_string(kQemuVncFirstPort);
            continue;
        }
        // A look at whether the port is free; QEMU binds it a moment later.
        simsup::unique_fd fd = listen_on(address, port);
        if (fd.valid()) {
            log.line("VRDP: TCP server listening on port " + std::to_string(port) + ".");
            return port;
        }
        // A later port overwrites this, so the log gives the reason of the last one tried.
        why = std::strerror(errno);
    }
    log.line("VRDP: TCP server failed to listen on port(s) " + m.vrdeport + " (" + why + ")");
    return 0;
}

}  // namespace sim
