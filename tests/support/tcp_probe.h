// TCP on the loopback address for tests that reach a guest's service
// through a forwarded port, or need a port that is free or taken.
#ifndef DRENNIK_TESTS_SUPPORT_TCP_PROBE_H
#define DRENNIK_TESTS_SUPPORT_TCP_PROBE_H

#include <string>
#include <vector>

namespace testutil {

// What 127.0.0.1:port sends, read until it ends the connection or
// `seconds` have passed; nothing is sent to it. "" when it cannot be
// reached.
std::string tcp_read(int port, double seconds);

// A port of 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// Holds a port of 127.0.0.1 taken (bound and listening) while it lives.
class TakenPort {
  public:
    TakenPort();
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    int port() const { return port_; }  // 0: none could be taken

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The local addresses ("127.0.0.1", "0.0.0.0") of the IPv4 sockets that
// listen on `port`, from /proc/net/tcp.
std::vector<std::string> tcp_listen_addresses(int port);

}  // namespace testutil

#endif  // DRENNIK_TESTS_SUPPORT_TCP_PROBE_H
