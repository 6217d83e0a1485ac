#include "free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "clock.h"
#include "error_numbers.h"
#include "unique_fd.h"
#include "util.h"

int orvik_socket(int& fd, int family) {
#ifdef SOCK_CLOEXEC
    // Atomic, so a child started by another thread meanwhile can't inherit it.
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    fd = socket(family, SOCK_STREAM, 0);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd < 0) {
        // Forming the time stamp may read the time-zone files and touch errno.
        int saved = errno;
        char prefix[128];
        snprintf(prefix, sizeof(prefix), "%s: socket", time_to_string(Clock::system().now()));
        errno = saved;
        perror(prefix);
        return ERR_SOCKET;
    }
    return 0;
}

int orvik_get_port(bool is_remote, int& port) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(0);  // the system picks a free one
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);

    int raw;
    int retval = orvik_socket(raw, AF_INET);
    if (retval) return retval;
    unique_fd sock(raw);

    if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        return ERR_BIND;
    }
    // Without the bound address there is no port to give; returning 0 as a
    // port would look like success.
    socklen_t len = sizeof(addr);
    if (getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    return 0;
}
