// A reset sent again for a connection whose socket is gone: a socket in TCP
// repair mode takes the connection's place and is closed with a reset. On
// loopback, with the sockets of this test only: the connection's first
// socket is closed in repair mode (no reset, no end: the peer keeps its
// connection, as a centre or device does whose reset was dropped below the
// connection), and the peer learns the end from the reset sent again.
// Needs CAP_NET_ADMIN (the "network" grant's): skipped without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "system/grants/TcpReset.h"

namespace tcp_reset_test {

using Gateway::System::TcpEnds;

// A listener on 127.0.0.1 (a free port), a client connected to it, and the
// accepted end.
struct Connection {
    int listener = -1, client = -1, accepted = -1;
    Connection()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return;
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            return;
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Connection()
    {
        for (int fd : {listener, client, accepted})
            if (fd >= 0)
                ::close(fd);
    }
};

// Closes a socket without a word to its peer (in repair mode).
bool CloseSilently(int& fd)
{
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
        return false;
    ::close(fd);
    fd = -1;
    return true;
}

// How the peer's connection ended within the time: an errno (ECONNRESET:
// reset), -1 in order, 0 not ended.
int EndSeen(int fd, int withinMs)
{
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, withinMs) <= 0)
        return 0;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 ? -1 : n < 0 ? errno : 0;
}

// The side that ends the connection is either end (the accepted one is a
// centre's connection: its local port is a listener's); its sequence number
// exact, or ahead within the peer's window (bytes the peer never got: the
// peer answers with an acknowledgement, which the kernel answers with a
// reset of the exact number).
TEST(TcpReset, APeerWhoseConnectionEndedSilentlyLearnsItsEndFromTheResetSentAgain)
{
    const struct {
        const char* name;
        bool acceptedEnds;
        uint32_t ahead;
    } cases[] = {{"a centre's connection, exact", true, 0},
                 {"a device's connection, exact", false, 0},
                 {"a centre's connection, ahead within the window", true, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        ASSERT_GE(connection.accepted, 0) << std::strerror(errno);
        int& ending = c.acceptedEnds ? connection.accepted : connection.client;
        const int peer = c.acceptedEnds ? connection.client : connection.accepted;
        ASSERT_EQ(::send(ending, "before", 6, 0), 6);
        char got[6];
        ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 6);
        TcpEnds ends;
        const std::string error = Gateway::System::ReadTcpEnds(ending, ends);
        if (error.find("Operation not permitted") != std::string::npos)
            GTEST_SKIP() << "TCP repair needs CAP_NET_ADMIN: " << error;
        ASSERT_EQ("", error);
        EXPECT_EQ("127.0.0.1", ends.local);
        EXPECT_EQ("127.0.0.1", ends.peer);
        // The socket still serves after the read.
        ASSERT_EQ(::send(ending, "after", 5, 0), 5);
        ASSERT_EQ(::recv(peer, got, 5, MSG_WAITALL), 5);
        ends.sendSequence += 5 + c.ahead;
        ASSERT_TRUE(CloseSilently(ending));
        EXPECT_EQ(0, EndSeen(peer, 200)) << "the peer heard of the silent close";
        EXPECT_EQ("", Gateway::System::KernelTcpReset(ends));
        EXPECT_EQ(ECONNRESET, EndSeen(peer, 2000));
    }
}

} // namespace tcp_reset_test
