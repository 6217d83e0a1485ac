#include "free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <string>

#include "unique_fd.h"

namespace {

TEST(NetworkSocket, StreamSocketClosedOnExec) {
    int fd = -1;
    ASSERT_EQ(orvik_socket(fd, AF_INET), 0);
    unique_fd sock(fd);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof(type);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
}

TEST(NetworkSocket, FailureIsReportedWithATimeStamp) {
    int fd = 0;
    testing::internal::CaptureStderr();
    int retval = orvik_socket(fd, -1);  // no such address family
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, -153);
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"(^\d\d-[A-Z][a-z][a-z]-\d{4} \d\d:\d\d:\d\d: socket: .+\n$)")))
        << err;
}

// Binds a fresh socket to the port on the given address; true on success.
bool can_bind(uint32_t host, int port) {
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(host);
    return bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
}

// The port is free only at the moment of the call; another process may
// take it before the test binds it, so one retry is allowed.
TEST(NetworkGetPort, GivesAPortThatCanBeBound) {
    struct Case {
        bool is_remote;
        uint32_t host;
    };
    for (Case c : {Case{false, INADDR_LOOPBACK}, Case{true, INADDR_ANY}}) {
        bool bound = false;
        for (int attempt = 0; attempt < 2 && !bound; attempt++) {
            int port = 0;
            ASSERT_EQ(orvik_get_port(c.is_remote, port), 0);
            ASSERT_GT(port, 0);
            ASSERT_LT(port, 65536);
            bound = can_bind(c.host, port);
        }
        EXPECT_TRUE(bound) << "is_remote " << c.is_remote;
    }
}

}  // namespace
