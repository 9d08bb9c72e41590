#pragma once
// The TCP side of the tests that let lib60870-C judge our 104 link: a link
// connection pumped to and from a socket on 127.0.0.1, a listener on a free
// port, a threadless lib60870-C client with the record of what it got, and
// the bytes of a single point our link sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "cs104_connection.h"
}

#include "iec/link104/PeerLoop.h"
#include "iec/link104/TestLink.h"

namespace kavex::test::iec {

// A connection whose rings are pumped to and from a TCP socket.
struct SocketConnection : RingConnection {
    // noDelay: frames go out at once, as the gateway's sockets send them.
    // endClosesPort: the peer's end of the stream closes the port.
    SocketConnection(uint32_t receiveTimeoutMs = 2000, uint32_t idleTimeoutS = 20, bool noDelay = false,
                     bool endClosesPort = false)
        : RingConnection(receiveTimeoutMs, idleTimeoutS), noDelay(noDelay), endClosesPort(endClosesPort)
    {
    }
    explicit SocketConnection(int socket) : SocketConnection() { Attach(socket); }
    ~SocketConnection() override { Close(); }
    // A new TCP connection on this port: what the adapter does when the
    // port opens again.
    void Attach(int socket)
    {
        Close();
        fd = socket;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (noDelay) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        rx.clear();
        tx.clear();
        connected = portOpen = true;
        PortConnected();
    }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        portOpen = false;
    }
    void Pump()
    {
        if (fd < 0)
            return;
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 && endClosesPort)
                portOpen = false;
            if (n <= 0)
                break;
            rx.insert(rx.end(), buf, buf + n);
        }
        std::size_t at = 0;
        while (at < tx.size()) {
            const ssize_t n = ::send(fd, tx.data() + at, tx.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        tx.erase(tx.begin(), tx.begin() + static_cast<std::ptrdiff_t>(at));
    }
    int fd = -1;
    const bool noDelay;
    const bool endClosesPort;
};

// A listening socket on 127.0.0.1 and a free port chosen by the system.
inline int Listen(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline uint16_t FreePort()
{
    uint16_t port = 0;
    ::close(Listen(port));
    return port;
}

// What a lib60870-C client saw of its connection.
struct ClientRecord : PeerRecord {
    bool startCon = false;
    bool stopCon = false;
    bool closed = false;
};

inline void OnConnectionEvent(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
{
    auto* r = static_cast<ClientRecord*>(parameter);
    r->startCon |= event == CS104_CONNECTION_STARTDT_CON_RECEIVED;
    r->stopCon |= event == CS104_CONNECTION_STOPDT_CON_RECEIVED;
    r->closed |= event == CS104_CONNECTION_CLOSED;
}

// A lib60870-C client on 127.0.0.1, threadless: the test runs it with
// CS104_Connection_run in its own loop. It records the ASDUs and the
// connection events it gets. Without parameters it keeps lib60870-C's own
// (k = 12, w = 8, t1 = 15 s, t2 = 10 s, t3 = 20 s).
struct ThreadlessClient {
    explicit ThreadlessClient(uint16_t port, const sCS104_APCIParameters* parameters = nullptr)
        : client(CS104_Connection_create("127.0.0.1", port), [](CS104_Connection c) {
              CS104_Connection_stopThreadless(c);
              CS104_Connection_destroy(c);
          })
    {
        if (parameters) {
            sCS104_APCIParameters p = *parameters;
            CS104_Connection_setAPCIParameters(client.get(), &p);
        }
        CS104_Connection_setASDUReceivedHandler(client.get(), RecordAsdu, static_cast<PeerRecord*>(&record));
        CS104_Connection_setConnectionHandler(client.get(), OnConnectionEvent, &record);
        started = CS104_Connection_startThreadless(client.get());
    }
    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> client;
    ClientRecord record;
    bool started = false;
};

// The ASDU of a spontaneous single point (on) at an object address.
inline std::string SinglePoint(int ioa)
{
    std::vector<uint8_t> a = Bytes("01 01 03 00 01 00");
    a.push_back(static_cast<uint8_t>(ioa));
    a.push_back(static_cast<uint8_t>(ioa >> 8));
    a.push_back(0);
    a.push_back(1);
    return Hex(a);
}

} // namespace kavex::test::iec
