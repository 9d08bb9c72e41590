// The socket manager against real sockets on 127.0.0.1: the other end of
// every connection is a plain socket of the test, never a port of ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <mutex>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "HeldLoop.h"
#include "LoopbackPeer.h"
#include "TcpTestPort.h"
#include "object/model/TypeCode.h"
#include "object/registry/TemplateLocator.h"
#include "port/Manager.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/setup/SetupXmlForTest.h"
#include "port/network/SocketManager.h"
#include "port/network/SocketManagerImpl.h"
#include "port/serial/PortError.h"
#include "system/ActingGate.h"
#include "system/grants/MachineGrants.h"
#include "system/grants/NeighbourQueue.h"
#include "system/watchdog/Watchdog.h"

using Gateway::Port::Network::IpAddress;
using Gateway::Port::Network::SocketManagerImpl;
using kavex::test::FreePort;
using kavex::test::HeldPort;
using kavex::test::LogCapture;
using kavex::test::PeerListener;
using kavex::test::PeerSocket;
using kavex::test::TcpTestPort;
using kavex::test::WaitUntil;

TEST(ClientMask, TrailingZeroOctetsAreWildcards)
{
    struct Case {
        const char* mask;
        const char* client;
        bool admitted;
    } const cases[] = {
        {"0.0.0.0", "192.168.1.20", true},
        {"10.0.0.0", "10.200.3.4", true},
        {"10.0.0.0", "11.0.0.0", false},
        {"10.1.0.0", "10.1.7.9", true},
        {"10.1.0.0", "10.2.7.9", false},
        {"10.1.2.0", "10.1.2.255", true},
        {"10.1.2.0", "10.1.3.1", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        // Only a trailing run of zeros is a wildcard.
        {"10.0.5.0", "10.0.5.77", true},
        {"10.0.5.0", "10.1.5.77", false},
        {"10.0.0.5", "10.9.9.5", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.admitted, SocketManagerImpl::IsClientAllowed(IpAddress(c.mask), IpAddress(c.client)))
            << c.mask << " / " << c.client;
}

TEST(ClientMask, MostSpecificMaskIsOfferedTheClientFirst)
{
    std::vector<std::string> masks = {"0.0.0.0", "10.0.0.0", "192.168.1.0", "10.1.0.0", "10.1.2.3", "10.0.5.0"};
    std::vector<IpAddress> sorted(masks.begin(), masks.end());
    std::stable_sort(sorted.begin(), sorted.end(), SocketManagerImpl::MaskOrder);
    std::vector<std::string> order;
    for (const IpAddress& mask : sorted)
        order.push_back(mask.ToString());
    EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "10.0.5.0", "192.168.1.0", "10.1.0.0", "10.0.0.0", "0.0.0.0"}),
              order);
}

namespace {

// Counts the kicks of the socket thread. The counter is shared with the
// test: the thread may kick once more after the test body has ended.
class CountingWatchdog : public Gateway::System::Watchdog {
public:
    explicit CountingWatchdog(std::shared_ptr<std::atomic<int>> kicks) : m_kicks(std::move(kicks)) {}
    void Kick() override { ++*m_kicks; }
    bool IsOk() const override { return true; }

private:
    std::shared_ptr<std::atomic<int>> m_kicks;
};

// The socket manager with a hook that runs once inside the wait of a pass,
// after the pass has built its poll set: what another thread does while the
// socket thread waits.
class HookedSocketManager : public SocketManagerImpl {
public:
    // The socket thread calls Poll until it is joined: join before this
    // part of the object goes.
    ~HookedSocketManager() override { Join(); }

    // Runs hook in the next wait; answers at once.
    void DuringNextWait(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> hold(m_hookLock);
        m_hook = std::move(hook);
    }
    // The number of waits begun so far.
    int Waits() const { return m_waits.load(); }

protected:
    int Poll(pollfd* descriptors, std::size_t count, int timeoutMs) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(m_hookLock);
            hook.swap(m_hook);
        }
        if (hook)
            hook();
        ++m_waits;
        return SocketManagerImpl::Poll(descriptors, count, timeoutMs);
    }

private:
    std::mutex m_hookLock;
    std::function<void()> m_hook;
    std::atomic<int> m_waits{0};
};

// A byte sequence without a period, so a piece sent twice or left out shows.
std::string Unrepeating(std::size_t count, uint32_t seed)
{
    std::string bytes(count, '\0');
    for (char& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// The bytes waiting to be read on a descriptor, taken without waiting.
std::string Available(int descriptor)
{
    std::string bytes;
    char chunk[256];
    ssize_t n;
    while ((n = recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
}

bool IsOpenDescriptor(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

} // namespace

class SocketManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_manager.SetListenAddress("127.0.0.1");
        m_manager.SetSelectTimeout(30);
    }

    TcpTestPort& Add(std::unique_ptr<Gateway::Port::PortSetup> setup, const std::string& name = "a")
    {
        m_ports.emplace_back(std::make_unique<TcpTestPort>(&m_manager, std::move(setup), "test.tcp." + name));
        return *m_ports.back();
    }
    TcpTestPort& AddServer(uint16_t number, const std::string& mask, uint32_t forceClose = 1,
                           const std::string& name = "a")
    {
        return Add(TcpTestPort::Server(number, mask, forceClose), name);
    }
    // A server port "a" on every address, configured, and the manager
    // started.
    TcpTestPort& StartServer(uint16_t number)
    {
        TcpTestPort& a = AddServer(number, "0.0.0.0");
        a.port->Configure();
        m_manager.Start();
        return a;
    }

    // A server port started, a centre connected to it with a small window
    // (a receive buffer of 4096 bytes), and the accepted end of its
    // connection (own: -1 where any step failed), whose send buffer is made
    // large: its kernel takes at once whatever the gateway writes.
    struct Centre {
        TcpTestPort* port;
        uint16_t number;
        PeerSocket socket;
        int own = -1;
    };
    Centre StartServerWithCentre() { return ServerWithCentre("a", true); }
    // The same on one more server port, named name; start: the manager is
    // started with it (once per test).
    Centre ServerWithCentre(const std::string& name, bool start)
    {
        const uint16_t number = FreePort();
        TcpTestPort& a = AddServer(number, "0.0.0.0", 1, name);
        a.port->Configure();
        if (start)
            m_manager.Start();
        Centre centre{&a, number, PeerSocket::Connect(number, kavex::test::PeerWaitMs, 4096), -1};
        if (!centre.socket.IsValid() || !WaitUntil([&] { return a.port->IsOpen(); }))
            return centre;
        const int own = centre.socket.FindOtherEnd();
        const int sendBuffer = 1 << 20;
        if (own >= 0 && setsockopt(own, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) == 0)
            centre.own = own;
        return centre;
    }

    bool PortLogged(const std::string& text) { return WaitUntil([&] { return m_portLog.Contains(text); }); }
    // What the manager logged, a line each.
    std::string ManagerText()
    {
        std::string text;
        for (const std::string& message : m_managerLog.Messages())
            text += message + "\n";
        return text;
    }
    bool ManagerLogged(const std::string& text)
    {
        return WaitUntil([&] { return m_managerLog.Contains(text); });
    }
    std::vector<std::string> LinesOf(const std::string& logger)
    {
        std::vector<std::string> lines;
        for (const auto& line : m_portLog.Lines())
            if (line.logger == logger)
                lines.push_back(line.message);
        return lines;
    }

    // The retry timers run on this clock; polls and sockets on real time.
    kavex::test::FakeClock m_clock;
    LogCapture m_managerLog{"Gateway.Port.SocketManager"};
    LogCapture m_portLog{"test.tcp"};
    std::list<std::unique_ptr<TcpTestPort>> m_ports;
    // Declared last: destroyed (and its thread joined) before the ports.
    HookedSocketManager m_manager;
};

TEST_F(SocketManagerTest, ServerPortMovesBytesBothWaysAndReportsItsConnection)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    EXPECT_TRUE(PortLogged("Socket listener created for 0.0.0.0:" + std::to_string(number)));

    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(client.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    EXPECT_TRUE(m_manager.IsConnected(a.port.get()));
    EXPECT_TRUE(WaitUntil([&] { return a.opened == 1; }));
    EXPECT_TRUE(PortLogged("Incoming connection from 127.0.0.1 established."));

    // Client to port, with the dump of the received bytes.
    ASSERT_TRUE(client.Send(std::string("\x01\xAB\xFF", 3)));
    ASSERT_TRUE(WaitUntil([&] { return a.in.Size() == 3; }));
    EXPECT_EQ(std::string("\x01\xAB\xFF", 3), a.TakeIn());
    EXPECT_TRUE(WaitUntil([&] { return a.dataReceived >= 1; }));
    EXPECT_TRUE(PortLogged(" 01 AB FF"));

    // Port to client: 20000 bytes leave in pieces of at most 16383 bytes.
    std::string reply(20000, '\0');
    for (std::size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<char>(i * 7);
    a.Write(reply);
    EXPECT_EQ(reply, client.Read(reply.size()));
    std::size_t largest = 0;
    auto dumped = [&] {
        std::size_t total = 0;
        for (const std::string& dump : LinesOf("test.tcp.a.write")) {
            largest = std::max(largest, dump.size());
            total += dump.size();
        }
        return total;
    };
    EXPECT_TRUE(WaitUntil([&] { return dumped() == 3u * reply.size(); }));
    EXPECT_LE(largest, 3u * 16383);

    // The peer closes: the port hears of it, the listener stays.
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return a.closed == 1; }));
    EXPECT_FALSE(a.port->IsOpen());
    EXPECT_FALSE(m_manager.IsConnected(a.port.get()));
    EXPECT_TRUE(PortLogged("Close connection, connection reset by peer"));
    EXPECT_TRUE(ManagerLogged("Failed to receive data, because Connection reset by peer (remote)."));
    EXPECT_EQ(1u, m_manager.ListenerCount());
}

namespace {

// What the work after a pass does in the test below (the pass hooks are plain
// functions).
std::function<void()> g_afterPass;
std::mutex g_afterPassLock;

void RunAfterPass()
{
    std::function<void()> work;
    {
        std::lock_guard<std::mutex> hold(g_afterPassLock);
        work.swap(g_afterPass);
    }
    if (work)
        work();
}

} // namespace

// Output that the work after a pass writes (a channel stepped on the socket
// thread) leaves at once: not after the rest of that work and the next poll.
TEST_F(SocketManagerTest, OutputWrittenByTheWorkAfterAPassIsSentAtOnce)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = AddServer(number, "0.0.0.0");
    a.port->Configure();
    Gateway::Port::Network::SetPassHooks([] {}, &RunAfterPass);
    m_manager.Start();
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(client.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));

    std::promise<uint32_t> left;
    {
        std::lock_guard<std::mutex> hold(g_afterPassLock);
        g_afterPass = [&] {
            a.Write("answer");
            left.set_value(a.out.Size());
        };
    }
    auto future = left.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(10)));
    Gateway::Port::Network::SetPassHooks(nullptr, nullptr);
    EXPECT_EQ(0u, future.get()) << "the output waited for the next pass";
    EXPECT_EQ("answer", client.Read(6));
}

TEST_F(SocketManagerTest, CloseFromAnotherThreadEndsTheConnectionAndTheNextClientIsAccepted)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = AddServer(number, "127.0.0.0");
    a.port->Configure();
    m_manager.Start();
    PeerSocket first = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));

    a.port->Close("Removed from polling");
    EXPECT_FALSE(a.port->IsOpen());
    EXPECT_FALSE(m_manager.IsConnected(a.port.get()));
    EXPECT_EQ(1, a.closed);
    EXPECT_TRUE(m_portLog.Contains("Close connection, Removed from polling"));
    EXPECT_TRUE(first.WaitClosed());
    a.port->Close("again");  // no connection: nothing happens
    EXPECT_EQ(1, a.closed);

    PeerSocket second = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    a.Write("hi");
    EXPECT_EQ("hi", second.Read(2));
}

// A channel that writes its last answers to a centre and then ends the
// connection (a 104 station whose side of a pair yields) while a pass holds
// the manager: the answers wait in the port's out buffer for the socket
// thread, and reach the peer ahead of the close, not never. Written here from
// inside the pass, where the write cannot be sent at once either. A client
// port's connection keeps the opposite rule (see
// ClientConnectionGivenUpWithBytesUntakenIsResetNotDeliveredLater).
TEST_F(SocketManagerTest, OutputWaitingWhenTheGatewayEndsAnAcceptedConnectionReachesThePeerFirst)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(client.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));

    const std::string answers = "confirmation" + Unrepeating(300, 5) + "termination";
    std::promise<uint32_t> waiting;
    m_manager.DuringNextWait([&] {
        a.Write(answers);
        const uint32_t left = a.out.Size();
        a.port->Close("this gateway became the standby of its pair");
        waiting.set_value(left);
    });
    auto future = waiting.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(10)));
    ASSERT_EQ(answers.size(), future.get()) << "the write was sent at once: the case is not made";
    EXPECT_EQ(1, a.closed);
    const std::string got = client.Read(answers.size(), 2000);
    EXPECT_EQ(got.size(), answers.size());
    EXPECT_TRUE(got == answers) << "the peer got other bytes than those written";
    EXPECT_TRUE(client.WaitClosed());
}

TEST_F(SocketManagerTest, FailedCloseLeavesNoDeadDescriptorBehind)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket first = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));

    // Someone closed the accepted socket behind the manager's back, so the
    // manager's own close fails.
    const int accepted = first.FindOtherEnd();
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(0, ::close(accepted));
    try {
        a.port->Close("gone");
        ADD_FAILURE() << "the failed close is not reported";
    } catch (const libcpp::Communication::PortError& e) {
        EXPECT_STREQ("Failed to close, because Bad file descriptor.", e.what());
    }
    EXPECT_FALSE(m_manager.IsConnected(a.port.get()));
    EXPECT_EQ(1, a.closed);

    // The manager goes on serving: the next client is accepted and heard.
    PeerSocket second = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    ASSERT_TRUE(second.Send("ok"));
    EXPECT_TRUE(WaitUntil([&] { return a.in.Size() == 2; }));
}

TEST_F(SocketManagerTest, NewClientForcesTheOldConnectionClosed)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = AddServer(number, "0.0.0.0", 1);
    a.port->Configure();
    m_manager.Start();
    PeerSocket first = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.opened == 1; }));

    PeerSocket second = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.opened == 2; }));
    EXPECT_TRUE(m_portLog.Contains("Incoming connection from 127.0.0.1, force close old connection."));
    EXPECT_TRUE(m_portLog.Contains("Close connection, "));
    EXPECT_EQ(1, a.closed);
    EXPECT_TRUE(a.port->IsOpen());
    EXPECT_TRUE(first.WaitClosed());

    ASSERT_TRUE(second.Send("new"));
    ASSERT_TRUE(WaitUntil([&] { return a.in.Size() == 3; }));
    EXPECT_EQ("new", a.TakeIn());
}

// A close named for the connection a new client replaced leaves the new
// one open; named for the new one, it closes it. The port knows each
// connection's peer by address and port number.
TEST_F(SocketManagerTest, CloseNamingAnEarlierConnectionLeavesTheNewOneOpen)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = AddServer(number, "0.0.0.0", 1);
    a.port->Configure();
    m_manager.Start();
    PeerSocket first = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.opened == 1; }));
    const uint64_t earlier = a.port->GetConnectionId();
    auto localPort = [](const PeerSocket& peer) {
        sockaddr_in mine{};
        socklen_t length = sizeof mine;
        getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&mine), &length);
        return std::to_string(ntohs(mine.sin_port));
    };
    EXPECT_EQ("127.0.0.1:" + localPort(first), a.port->GetPeerName());

    PeerSocket second = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.opened == 2; }));
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_EQ("127.0.0.1:" + localPort(second), a.port->GetPeerName());
    a.port->CloseConnection(earlier, "late");
    EXPECT_TRUE(a.port->IsOpen());
    EXPECT_FALSE(m_portLog.Contains("Close connection, late"));
    ASSERT_TRUE(second.Send("on"));
    ASSERT_TRUE(WaitUntil([&] { return a.in.Size() == 2; }));

    a.port->CloseConnection(a.port->GetConnectionId(), "now");
    EXPECT_FALSE(a.port->IsOpen());
    EXPECT_TRUE(m_portLog.Contains("Close connection, now"));
    EXPECT_TRUE(second.WaitClosed());
}

// A control centre that connects, is served and closes, again and again:
// every connection is accepted and served. (How fast: bench_sockets, the
// connect cycles.)
TEST_F(SocketManagerTest, SequentialClientsAreEachAcceptedAndServed)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = AddServer(number, "127.0.0.1", 1);
    a.port->dataReceived.connect([&] {
        const std::string bytes = a.TakeIn();
        a.Write(bytes);
    });
    a.port->Configure();
    m_manager.Start();
    ASSERT_TRUE(PortLogged("Socket listener created for 127.0.0.1:" + std::to_string(number)));
    int served = 0;
    for (int i = 0; i < 200; ++i) {
        PeerSocket client = PeerSocket::Connect(number);
        ASSERT_TRUE(client.IsValid()) << i;
        if (client.Send("x") && client.Read(1) == "x")
            ++served;
    }
    EXPECT_EQ(200, served);
    EXPECT_TRUE(WaitUntil([&] { return a.opened == 200; }));
}

namespace {

// The listening socket of this process on a port of 127.0.0.1; -1 when none.
int ListenerOf(uint16_t number)
{
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ntohs(address.sin_port) == number)
            return fd;
    }
    return -1;
}

// Connections a listener's queue holds, made and not accepted yet (what
// the kernel reports for a listening socket).
int QueuedConnections(int listener)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return static_cast<int>(info.tcpi_unacked);
}

} // namespace

// Clients that connect and close at once while the socket thread is busy
// wait in the listener's queue for the next pass. The queue holds a pass's
// worth of them: none has its connection request dropped (which would cost
// it the wait for its retry), and the pass accepts them all.
TEST_F(SocketManagerTest, QuickClientsWaitInTheListenQueueWhileThePassIsBusy)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = AddServer(number, "127.0.0.1", 1);
    a.port->Configure();
    m_manager.Start();
    ASSERT_TRUE(PortLogged("Socket listener created for 127.0.0.1:" + std::to_string(number)));
    const int listener = ListenerOf(number);
    ASSERT_GE(listener, 0);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    m_manager.DuringNextWait([released, &holding] {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
    constexpr int kClients = 16;
    int connected = 0;
    for (int i = 0; i < kClients; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address = kavex::test::Loopback(number);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // A request the full queue dropped is answered only by the retry a
        // second later: the client gives up before.
        pollfd writable{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (poll(&writable, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            ++connected;
        close(fd);
    }
    EXPECT_EQ(connected, kClients);
    EXPECT_EQ(QueuedConnections(listener), kClients);
    release.set_value();
    EXPECT_TRUE(WaitUntil([&] { return a.opened == kClients; })) << a.opened << " of " << kClients << " accepted";
}

TEST_F(SocketManagerTest, RefusedClientIsClosedAndTheOpenConnectionStays)
{
    struct Case {
        const char* mask;
        uint32_t forceClose;
        bool openFirst;  // a first client holds the port open
        const char* warning;  // on the port's logger; with %1% the port number
    } const cases[] = {
        {"10.1.2.0", 1, false, "Incoming connection from 127.0.0.1 to port %1% refused: no client-mask admits it"},
        {"127.0.0.2", 1, false, "Incoming connection from 127.0.0.1 to port %1% refused: no client-mask admits it"},
        {"0.0.0.0", 0, true, "Incoming connection from 127.0.0.1 rejected, old connection still active."},
    };
    m_manager.Start();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        const uint16_t number = FreePort();
        TcpTestPort& port = AddServer(number, c.mask, c.forceClose, "p" + std::to_string(index++));
        port.port->Configure();
        // Each case in a minute of its own: refusals are warned of once per
        // address and minute.
        m_clock.AdvanceMs(61000);
        m_managerLog.Clear();
        m_portLog.Clear();
        PeerSocket first;
        if (c.openFirst) {
            first = PeerSocket::Connect(number);
            ASSERT_TRUE(WaitUntil([&] { return port.port->IsOpen(); }));
        }
        PeerSocket refused = PeerSocket::Connect(number);
        ASSERT_TRUE(refused.IsValid());  // the backlog took it; then it is closed
        EXPECT_TRUE(refused.WaitClosed());
        std::string warning = c.warning;
        if (const auto at = warning.find("%1%"); at != std::string::npos)
            warning.replace(at, 3, std::to_string(number));
        EXPECT_TRUE(PortLogged(warning));
        EXPECT_EQ(c.openFirst ? 1 : 0, port.opened);
        EXPECT_EQ(0, port.closed);
        if (c.openFirst) {
            port.Write("still");
            EXPECT_EQ("still", first.Read(5));
        }
        // A refusal is a peer's matter: a warning, no error line.
        for (const auto& line : m_managerLog.Lines())
            EXPECT_NE(line.level, "ERROR") << line.message;
        for (const auto& line : m_portLog.Lines())
            EXPECT_NE(line.level, "ERROR") << line.message;
    }
}

// A centre's connection is the centre's: on a port open to every client
// (mask 0.0.0.0) only its own front-end, coming back from the same address,
// takes it over; a local client (127.0.0.1) is refused as often as it tries,
// with one warning a minute, and the centre's connection stays. Where the
// client mask names the centre's addresses (127.0.0.0 here), any of them may
// take over.
TEST_F(SocketManagerTest, OnlyTheCentresAddressTakesItsConnectionOver)
{
    struct Case {
        const char* mask;
        bool localTakesOver;
    } const cases[] = {{"0.0.0.0", false}, {"127.0.0.0", true}};
    m_manager.Start();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        const uint16_t number = FreePort();
        TcpTestPort& port = AddServer(number, c.mask, 1, "t" + std::to_string(index++));
        port.port->Configure();
        m_clock.AdvanceMs(61000);
        m_portLog.Clear();
        PeerSocket centre = PeerSocket::ConnectFrom(number, "127.0.0.2");
        ASSERT_TRUE(centre.IsValid());
        ASSERT_TRUE(WaitUntil([&] { return port.opened == 1; }));
        const std::string rejected = "Incoming connection from 127.0.0.1 rejected, old connection still active.";
        auto lines = [&](const std::string& text, const char* level) {
            int n = 0;
            for (const auto& line : m_portLog.Lines())
                n += line.message.rfind(text, 0) == 0 && line.level == level ? 1 : 0;
            return n;
        };
        if (!c.localTakesOver) {
            for (int i = 0; i < 20; ++i) {
                PeerSocket local = PeerSocket::Connect(number);
                ASSERT_TRUE(local.IsValid());
                EXPECT_TRUE(local.WaitClosed());
            }
            EXPECT_TRUE(WaitUntil([&] { return lines(rejected, "DEBUG") == 19; }));
            EXPECT_EQ(lines(rejected, "WARN"), 1) << "one warning per address and minute";
            EXPECT_EQ(port.opened, 1);
            EXPECT_EQ(port.closed, 0);
            port.Write("still");
            EXPECT_EQ(centre.Read(5), "still");
            // The centre's front-end back from its own address takes over.
            PeerSocket again = PeerSocket::ConnectFrom(number, "127.0.0.2");
            ASSERT_TRUE(WaitUntil([&] { return port.opened == 2; }));
            EXPECT_EQ(port.closed, 1);
            EXPECT_TRUE(centre.WaitClosed());
            EXPECT_TRUE(PortLogged("Incoming connection from 127.0.0.2, force close old connection."));
        } else {
            PeerSocket local = PeerSocket::Connect(number);
            ASSERT_TRUE(WaitUntil([&] { return port.opened == 2; }));
            EXPECT_EQ(port.closed, 1);
            EXPECT_TRUE(centre.WaitClosed());
            EXPECT_TRUE(PortLogged("Incoming connection from 127.0.0.1, force close old connection."));
        }
    }
}

// A client that no client mask admits is closed before a byte is read or
// written, and a client that keeps coming back is warned of once per address
// and minute: the next minute's warning counts the refusals in between.
TEST_F(SocketManagerTest, RefusedClientsAreWarnedOfOncePerAddressAndMinute)
{
    const uint16_t number = FreePort();
    TcpTestPort& port = AddServer(number, "10.1.2.0");
    port.port->Configure();
    m_manager.Start();
    ASSERT_TRUE(WaitUntil([&] { return m_manager.ListenerCount() == 1; }));
    const std::string refusal =
        "Incoming connection from 127.0.0.1 to port " + std::to_string(number) + " refused: no client-mask admits it";
    auto warnings = [&] {
        std::vector<std::string> found;
        for (const auto& line : m_portLog.Lines())
            if (line.level == "WARN" || line.level == "ERROR")
                found.push_back(line.message);
        return found;
    };
    auto refuse = [&](int count) {
        for (int i = 0; i < count; ++i) {
            PeerSocket client = PeerSocket::Connect(number);
            ASSERT_TRUE(client.IsValid());
            // What the client sends is never read, and it is closed without
            // a byte written to it.
            client.Send(std::string("\x68\x04\x07\x00\x00\x00", 6));
            EXPECT_EQ(client.Read(1), "");
            EXPECT_TRUE(client.WaitClosed());
        }
    };
    refuse(50);
    // Every refusal is logged after its close: the other 49 as debug lines.
    auto refusals = [&] {
        const auto lines = m_portLog.Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& line) { return line.message.rfind(refusal, 0) == 0; });
    };
    EXPECT_TRUE(WaitUntil([&] { return refusals() == 50; }));
    EXPECT_EQ(warnings(), std::vector<std::string>{refusal});
    EXPECT_EQ(port.opened, 0);
    EXPECT_EQ(port.in.Size(), 0u);

    m_clock.AdvanceMs(60000);
    refuse(1);
    // The warning follows the close.
    const std::vector<std::string> expected{refusal, refusal + " (49 more refused in the last minute)"};
    EXPECT_TRUE(WaitUntil([&] { return warnings().size() >= 2; }));
    EXPECT_EQ(warnings(), expected);
}

// The ports of a redundancy group share a listener: each client takes the
// group's first free port (none is closed for another, though the XML form's
// force close is on); while all hold a connection, further clients are
// refused with one warning per burst and a count when a port is free again.
TEST_F(SocketManagerTest, RedundancyGroupTakesOneClientPerPortAndRefusesTheRestOnce)
{
    const uint16_t number = FreePort();
    auto grouped = [&](const std::string& name, const std::string& mask) -> TcpTestPort& {
        auto setup = TcpTestPort::Server(number, mask, 1);
        static_cast<Gateway::Port::Network::TcpIpServerSetup&>(*setup).SetRedundancyGroup(3);
        return Add(std::move(setup), name);
    };
    TcpTestPort& a = grouped("a", "127.0.0.1");
    TcpTestPort& b = grouped("b", "127.0.0.1");
    // A port of another mask on the same listener gets nothing of the group.
    TcpTestPort& other = AddServer(number, "0.0.0.0", 1, "other");
    a.port->Configure();
    b.port->Configure();
    other.port->Configure();
    m_manager.Start();

    PeerSocket first = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    PeerSocket second = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return b.port->IsOpen(); }));
    const std::string full = "Incoming connection from 127.0.0.1 rejected, all 2 connections of the redundancy group active.";
    for (int i = 0; i < 3; ++i) {
        PeerSocket refused = PeerSocket::Connect(number);
        ASSERT_TRUE(refused.IsValid());
        EXPECT_TRUE(refused.WaitClosed());
    }
    EXPECT_TRUE(PortLogged(full));
    int warnings = 0;
    for (const std::string& line : m_portLog.Messages())
        warnings += line == full ? 1 : 0;
    EXPECT_EQ(1, warnings);
    EXPECT_FALSE(m_portLog.Contains("force close"));
    EXPECT_EQ(0, other.opened);
    EXPECT_EQ(0, a.closed);
    EXPECT_EQ(0, b.closed);
    // Each connection is its port's own.
    ASSERT_TRUE(first.Send("to a"));
    ASSERT_TRUE(second.Send("to b!"));
    ASSERT_TRUE(WaitUntil([&] { return a.in.Size() == 4 && b.in.Size() == 5; }));
    b.Write("from b");
    EXPECT_EQ("from b", second.Read(6));

    // The first connection ends: the burst's count, and the next client
    // takes the free port.
    first.Close();
    ASSERT_TRUE(WaitUntil([&] { return a.closed == 1; }));
    EXPECT_TRUE(PortLogged("2 more incoming connections rejected while the redundancy group was full."));
    PeerSocket third = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.opened == 2; }));
    EXPECT_TRUE(b.port->IsOpen());
    EXPECT_EQ(0, other.opened);
}

TEST_F(SocketManagerTest, ListenerSharedByPortNumberGivesTheClientToTheMostSpecificMask)
{
    const uint16_t number = FreePort();
    // Registered least specific first: the order must not decide.
    TcpTestPort& any = AddServer(number, "0.0.0.0", 1, "any");
    TcpTestPort& net = AddServer(number, "127.0.0.0", 1, "net");
    TcpTestPort& host = AddServer(number, "127.0.0.1", 1, "host");
    any.port->Configure();
    net.port->Configure();
    host.port->Configure();
    m_manager.Start();

    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return host.port->IsOpen(); }));
    EXPECT_EQ(1u, m_manager.ListenerCount());
    EXPECT_EQ(0, any.opened);
    EXPECT_EQ(0, net.opened);
    int joined = 0;
    for (const std::string& line : m_portLog.Messages())
        joined += line == "Socket listener already exists" ? 1 : 0;
    EXPECT_EQ(2, joined);
    ASSERT_TRUE(client.Send("to host"));
    ASSERT_TRUE(WaitUntil([&] { return host.in.Size() == 7; }));
    EXPECT_TRUE(any.in.IsEmpty());
}

// A server port listens where its setup says and nowhere else: without the
// gateway-wide address, a port whose interface has no address listens on
// 127.0.0.1 only; every address only when its own listen address says so.
// (A listener on 127.0.0.1 does not take a connection to 127.0.0.2; one on
// every address does.)
TEST_F(SocketManagerTest, ServerListensOnlyWhereItsSetupSays)
{
    auto reaches = [](const char* address, uint16_t number) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(number);
        inet_pton(AF_INET, address, &to.sin_addr);
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        return connected;
    };
    struct Case {
        const char* listen;  // the port's own listen address; "" none
        bool on1, on2;       // reachable on 127.0.0.1, on 127.0.0.2
    } const cases[] = {
        {"", true, false},
        {"127.0.0.2", false, true},
        {"0.0.0.0", true, true},
        {"::", true, true},
    };
    m_manager.SetListenAddress("");
    m_manager.Start();
    int index = 0;
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    const bool ipv6 = probe >= 0;
    if (ipv6)
        close(probe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        if (!ipv6 && std::string(c.listen) == "::")
            continue;  // no IPv6 on this machine
        // Held on every address: the wildcard cases bind all of them.
        const HeldPort number;
        // Where the server must not be reachable, the test holds the address
        // and port itself (bound, not listening): no other process can then
        // listen there and answer in the server's place, and a connection
        // there is refused whatever else runs beside the test. A server on
        // another address of the same port binds beside it; the guard binds
        // beside the held port as the server does, with SO_REUSEADDR.
        std::vector<int> guards;
        for (const auto& [address, reachable] : {std::pair{"127.0.0.1", c.on1}, std::pair{"127.0.0.2", c.on2}}) {
            if (reachable)
                continue;
            const int guard = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(guard, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(number);
            inet_pton(AF_INET, address, &at.sin_addr);
            ASSERT_EQ(0, bind(guard, reinterpret_cast<sockaddr*>(&at), sizeof at)) << address;
            guards.push_back(guard);
        }
        auto setup = TcpTestPort::Server(number, "0.0.0.0");
        static_cast<Gateway::Port::Network::TcpIpServerSetup&>(*setup).SetListenAddress(c.listen);
        TcpTestPort& port = Add(std::move(setup), "l" + std::to_string(index++));
        port.port->Configure();
        ASSERT_TRUE(WaitUntil([&] { return m_manager.ListenerCount() == static_cast<std::size_t>(index); }));
        EXPECT_EQ(reaches("127.0.0.1", number), c.on1);
        EXPECT_EQ(reaches("127.0.0.2", number), c.on2);
        for (const int guard : guards)
            close(guard);
    }
}

TEST_F(SocketManagerTest, ListenerThatCannotBindIsRetriedAfterItsDelay)
{
    auto occupier = std::make_unique<PeerListener>();
    const uint16_t number = occupier->Port();
    TcpTestPort& a = StartServer(number);
    EXPECT_TRUE(PortLogged("Failed to bind socket, because Address already in use., retry in 1 seconds"));
    EXPECT_EQ(0u, m_manager.ListenerCount());

    occupier.reset();
    m_clock.AdvanceMs(1001);
    ASSERT_TRUE(WaitUntil([&] { return m_manager.ListenerCount() == 1; }));
    PeerSocket client = PeerSocket::Connect(number);
    EXPECT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
}

TEST_F(SocketManagerTest, ClientPortConnectsExchangesAndReconnectsOneSecondAfterLosingItsPeer)
{
    PeerListener server;
    TcpTestPort& c = Add(TcpTestPort::Client("127.0.0.1", server.Port()));
    c.port->Configure();
    m_manager.Start();

    PeerSocket peer = server.Accept();
    ASSERT_TRUE(peer.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return c.port->IsOpen(); }));
    EXPECT_TRUE(m_portLog.Contains("Connecting to 127.0.0.1:" + std::to_string(server.Port())));
    ASSERT_TRUE(peer.Send("ask"));
    ASSERT_TRUE(WaitUntil([&] { return c.in.Size() == 3; }));
    EXPECT_EQ("ask", c.TakeIn());
    c.Write("answer");
    EXPECT_EQ("answer", peer.Read(6));

    peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return c.closed == 1; }));
    EXPECT_FALSE(c.port->IsOpen());
    EXPECT_FALSE(server.Accept(100).IsValid());  // waits for its delay
    m_clock.AdvanceMs(1001);
    PeerSocket again = server.Accept();
    ASSERT_TRUE(again.IsValid());
    EXPECT_TRUE(WaitUntil([&] { return c.opened == 2; }));
}

// A client connection given up while its peer has not taken what was sent
// (the device's line cut, the kernel still holding the request) is reset:
// the held bytes never reach the peer later. Its peer here reads nothing
// until the port has closed, then reads what it can.
TEST_F(SocketManagerTest, ClientConnectionGivenUpWithBytesUntakenIsResetNotDeliveredLater)
{
    PeerListener server;
    TcpTestPort& c = Add(TcpTestPort::Client("127.0.0.1", server.Port()));
    c.port->Configure();
    m_manager.Start();
    PeerSocket peer = server.Accept();
    ASSERT_TRUE(peer.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return c.port->IsOpen(); }));
    const int small = 4096, large = 1 << 20;
    ASSERT_EQ(0, setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    const int own = peer.FindOtherEnd();
    ASSERT_GE(own, 0);
    ASSERT_EQ(0, setsockopt(own, SOL_SOCKET, SO_SNDBUF, &large, sizeof large));

    // Every byte written has left the port: the peer holds some, the kernel
    // the rest.
    const std::string bytes = Unrepeating(30000, 3);
    c.Write(bytes);
    int held = 0, taken = 0;
    ASSERT_TRUE(WaitUntil([&] {
        ioctl(own, SIOCOUTQ, &held);
        ioctl(peer.Fd(), SIOCINQ, &taken);
        return held > 0 && static_cast<std::size_t>(held + taken) == bytes.size();
    })) << held << " held, " << taken << " taken";
    c.port->Close("given up");
    ASSERT_TRUE(WaitUntil([&] { return c.closed == 1; }));

    // An orderly close would hand the peer every byte in the end.
    EXPECT_LT(peer.Read(bytes.size(), 2000).size(), bytes.size()) << "the bytes held at the close reached the peer";
}

// A centre's connection that the gateway ends (this side of a pair became
// the standby) while the centre has stopped taking what was sent: a cut
// line, or a centre that stopped reading. What the centre had not taken is
// never delivered later, when the line heals or it reads again: the
// connection is reset. The centre reads what its own end held at the close
// and no byte more.
TEST_F(SocketManagerTest, CentresConnectionEndedWhileItsPeerTakesNothingIsResetNotDeliveredLater)
{
    const struct {
        const char* name;
        // The accepted socket's send buffer: large, the kernel takes every
        // byte and probes the shut window; small, the socket takes no more
        // and the rest waits in the manager.
        int sendBuffer;
        std::size_t written;
    } cases[] = {{"the kernel holds the bytes, its window probes unanswered", 1 << 20, 30000},
                 {"the socket takes no more", 4096, 60000}};
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSocket centre = PeerSocket::Connect(number, kavex::test::PeerWaitMs, 4096);
        ASSERT_TRUE(centre.IsValid());
        ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
        const int own = centre.FindOtherEnd();
        ASSERT_GE(own, 0);
        ASSERT_EQ(0, setsockopt(own, SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof c.sendBuffer));

        const std::string bytes = Unrepeating(c.written, 3);
        a.Write(bytes);
        // The centre's window is shut and the kernel has found it so: its
        // window probe (or retransmission) timer has fired.
        ASSERT_TRUE(WaitUntil([&] {
            int held = 0;
            tcp_info info{};
            socklen_t length = sizeof info;
            ioctl(own, SIOCOUTQ, &held);
            getsockopt(own, IPPROTO_TCP, TCP_INFO, &info, &length);
            return held > 0 && (info.tcpi_probes != 0 || info.tcpi_backoff != 0);
        }));
        const int closedBefore = a.closed;
        a.port->Close("this gateway became the standby of its pair");
        ASSERT_TRUE(WaitUntil([&] { return a.closed == closedBefore + 1; }));

        // An orderly close would hand the centre every byte the kernel held
        // and then end the stream; a reset drops what the kernel held and
        // ends the stream with the reset.
        std::string got;
        int end = 0;
        for (;;) {
            pollfd watch{centre.Fd(), POLLIN, 0};
            if (poll(&watch, 1, 2000) <= 0)
                break;
            char chunk[4096];
            const ssize_t n = recv(centre.Fd(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                end = n == 0 ? -1 : errno;
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(ECONNRESET, end) << "the connection was not reset (-1: ended in order, 0: not ended)";
        EXPECT_TRUE(bytes.compare(0, got.size(), got) == 0);
        EXPECT_TRUE(bytes.compare(0, got.size(), got) == 0);
    }
}

// The acting lease of a side of a pair: it acts from the start, and
// Yield() ends its turn as a lapsed lease or an order does.
struct ActingSide {
    ActingSide() { Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000); }
    ~ActingSide() { Gateway::System::ClearActingGate(); }
    void Yield() { Gateway::System::SetActingLease(0); }
};

// Reads a connection to its end, sliceBytes at a time with pauseMs between
// slices (a centre behind a slow link), until 3 s pass without a byte.
// Answers how the stream ended: -1 in order, an errno (ECONNRESET: reset),
// 0 not ended.
int ReadToEnd(int centre, std::string& got, std::size_t sliceBytes, int pauseMs)
{
    for (;;) {
        pollfd watch{centre, POLLIN, 0};
        if (poll(&watch, 1, 3000) <= 0)
            return 0;
        char chunk[4096];
        const ssize_t n = recv(centre, chunk, std::min(sizeof chunk, sliceBytes), 0);
        if (n <= 0)
            return n == 0 ? -1 : errno;
        got.append(chunk, static_cast<std::size_t>(n));
        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

// The kernel's timer for the connection (retransmission or window probe)
// has fired: it has found the peer silent.
bool KernelFoundPeerSilent(int descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_retransmits != 0 || info.tcpi_probes != 0 || info.tcpi_backoff != 0;
}

// A side of a pair that stops acting a moment after its centre was cut off:
// the frames it wrote in that moment are held by its kernel, and no timer
// has fired yet. They must never reach the centre when its line heals: the
// new active side has sent newer values by then. The cut is made here by a
// centre that stops reading, so that its window shuts and the kernel holds
// the bytes (on loopback the kernel acknowledges whatever reaches the
// peer's socket, so no cut can be made without privileges); the line heals
// when the centre reads again, a second later.
TEST_F(SocketManagerTest, FramesHeldForACentreCutOffJustBeforeTheSideStoppedActingNeverReachItWhenItsLineHeals)
{
    const Centre line = StartServerWithCentre();
    ASSERT_GE(line.own, 0);
    TcpTestPort& a = *line.port;
    const int own = line.own;
    ActingSide side;

    const std::string bytes = Unrepeating(30000, 5);
    a.Write(bytes);
    // Every byte is in the centre's end (taken) or held by the side's
    // kernel, and the centre's window is shut.
    int taken = 0;
    ASSERT_TRUE(WaitUntil([&] {
        int held = 0;
        ioctl(own, SIOCOUTQ, &held);
        ioctl(line.socket.Fd(), SIOCINQ, &taken);
        return held > 0 && static_cast<std::size_t>(held + taken) == bytes.size();
    }));
    side.Yield();
    const bool youngAtTheClose = !KernelFoundPeerSilent(own);
    a.port->Close("this gateway became the standby of its pair");
    ASSERT_TRUE(WaitUntil([&] { return a.closed == 1; }));
    if (!youngAtTheClose)
        GTEST_SKIP() << "the kernel had found the centre silent before the close: the case is not made";
    // The port serves the centre's next connection meanwhile.
    PeerSocket next = PeerSocket::Connect(line.number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    a.Write("next");
    EXPECT_EQ("next", next.Read(4));

    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string got;
    const int end = ReadToEnd(line.socket.Fd(), got, 4096, 0);
    EXPECT_EQ(ECONNRESET, end) << "the connection was not reset (-1: ended in order, 0: not ended)";
    EXPECT_LE(got.size(), static_cast<std::size_t>(taken)) << "bytes held at the close reached the centre";
    EXPECT_TRUE(bytes.compare(0, got.size(), got) == 0);
}

// The kernel's neighbour table as a side sees it whose own link lost its
// carrier: the next hop toward every peer is unresolved (a queue may wait
// below the connection). Each call is recorded; a drop succeeds unless
// refused is set.
class UnresolvedNeighbours {
public:
    struct Call {
        std::string peer;
        bool drop;
    };
    explicit UnresolvedNeighbours(std::string refused = "") : m_refused(std::move(refused))
    {
        m_before = Gateway::System::SetNeighbourQueueHandler([this](const std::string& peer, bool drop) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_calls.push_back({peer, drop});
            Gateway::System::NeighbourQueue queue;
            queue.looked = true;
            queue.nextHop = "192.0.2.1";
            queue.device = "st0";
            queue.unresolved = !m_resolved;
            queue.resolved = m_resolved;
            if (m_resolved)
                return queue;
            if (drop && m_refused.empty())
                queue.dropped = 1;
            else if (drop)
                queue.error = m_refused;
            return queue;
        });
    }
    ~UnresolvedNeighbours() { Gateway::System::SetNeighbourQueueHandler(m_before); }
    // The link is back: every next hop resolved, nothing queued.
    void Resolve()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_resolved = true;
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_calls;
    }
    int Drops()
    {
        int drops = 0;
        for (const Call& call : Calls())
            drops += call.drop;
        return drops;
    }

private:
    std::string m_refused;
    bool m_resolved = false;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    Gateway::System::NeighbourQueueHandler m_before;
};

// The resets sent again for connections whose sockets are gone, recorded
// (none is sent).
class RecordedResets {
public:
    RecordedResets()
    {
        m_before = Gateway::System::SetTcpResetHandler([this](const Gateway::System::TcpEnds& ends) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_sent.push_back(ends);
            return std::string();
        });
    }
    ~RecordedResets() { Gateway::System::SetTcpResetHandler(m_before); }
    std::vector<Gateway::System::TcpEnds> Sent()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_sent;
    }

private:
    std::mutex m_mutex;
    std::vector<Gateway::System::TcpEnds> m_sent;
    Gateway::System::TcpResetHandler m_before;
};

// A side that may no longer act ends a centre's connection while its kernel
// holds bytes the centre has not acknowledged and the next hop toward the
// centre is unresolved (this box's own link lost its carrier): nothing sent
// can reach the centre before that link comes back, when the queue below
// the connection would go out. The connection is reset at once (not held
// for the centre's acknowledgements), and with the "network" grant the
// queue is dropped after the reset; the reset's line says none of the bytes
// will reach the centre only where that holds.
TEST_F(SocketManagerTest, CentresConnectionEndedWhileItsNextHopIsUnresolvedIsResetAtOnceAndItsQueueDropped)
{
    using Gateway::System::MachineAction;
    const struct {
        const char* name;
        Gateway::System::MachineGrants grants;
        const char* refused;  // the kernel's refusal of the drop
        const char* resetLine;  // the end of the reset's line
        const char* other;  // the line of the drop (or its failure)
        int drops;  // drops asked: at the yield and after the reset
    } cases[] = {
        {"granted", {MachineAction::Network}, "", "none of them will reach the centre",
         "Dropped 1 unresolved neighbour entry (192.0.2.1 on st0) toward 127.0.0.1:", 2},
        {"not granted", {}, "", "copies the kernel queued for the centre's unresolved next hop (192.0.2.1 on st0) may "
                                "still reach it when that link comes back", "", 0},
        {"granted, refused by the kernel", {MachineAction::Network}, "deleting the neighbour entry: Operation not permitted",
         "may still reach it when that link comes back",
         "below the connection was not dropped: deleting the neighbour entry: Operation not permitted", 2},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Gateway::System::ScopedMachineGrants grants(c.grants);
        const Centre line = ServerWithCentre(c.name, first);
        first = false;
        ASSERT_GE(line.own, 0);
        TcpTestPort& a = *line.port;
        ActingSide side;
        UnresolvedNeighbours neighbours(c.refused);
        RecordedResets resets;
        // Bytes the centre has not acknowledged, its window shut, before
        // the kernel has found it silent.
        a.Write(Unrepeating(30000, 11));
        ASSERT_TRUE(WaitUntil([&] {
            int held = 0;
            ioctl(line.own, SIOCOUTQ, &held);
            return held > 0;
        }));
        side.Yield();
        a.port->Close("this gateway became the standby of its pair");
        ASSERT_TRUE(WaitUntil([&] { return a.closed == 1; }));
        // Reset at the close: the centre finds it so at once, before any
        // timer of the kernel could have decided.
        std::string got;
        EXPECT_EQ(ECONNRESET, ReadToEnd(line.socket.Fd(), got, 65536, 0));
        EXPECT_TRUE(WaitUntil([&] { return m_managerLog.ContainsFragment(c.resetLine); })) << ManagerText();
        if (*c.other != '\0') {
            EXPECT_TRUE(WaitUntil([&] { return m_managerLog.ContainsFragment(c.other); })) << ManagerText();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A drop at the yield and one after the reset; where the reset went
        // with the queue, the entry made anew while it waits is dropped
        // again at each look (what the kernel still put there would
        // otherwise reach the centre at that entry's next try).
        const bool waits = c.drops > 0 && *c.refused == '\0';
        if (waits)
            EXPECT_GT(neighbours.Drops(), c.drops) << "dropped again while the reset waits";
        else
            EXPECT_EQ(c.drops, neighbours.Drops()) << "a drop at the yield and one after the reset";
        for (const auto& call : neighbours.Calls())
            EXPECT_EQ("127.0.0.1", call.peer);
        // A refused drop is one warning a drop; no other.
        const std::string warnings = m_managerLog.WarningsAndErrors();
        const std::size_t warned = static_cast<std::size_t>(std::count(warnings.begin(), warnings.end(), '\n'));
        EXPECT_EQ(*c.refused != '\0' ? static_cast<std::size_t>(c.drops) : 0u, warned) << warnings;
        EXPECT_EQ(c.drops == 0 || *c.refused != '\0', ManagerText().find("Dropped") == std::string::npos);
        // The reset went with the queue dropped after it: it is sent again
        // once the next hop is resolved (only where the drop was done).
        EXPECT_EQ(0u, resets.Sent().size()) << "sent again while the next hop is unresolved";
        neighbours.Resolve();
        const std::size_t again = c.drops > 0 && *c.refused == '\0' ? 1 : 0;
        EXPECT_TRUE(WaitUntil([&] { return resets.Sent().size() == again; }, 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(again, resets.Sent().size());
        if (again) {
            EXPECT_EQ("127.0.0.1", resets.Sent().front().peer);
            EXPECT_EQ(line.number, resets.Sent().front().localPort) << "the centre's connection, on the server's port";
        }
        // Sent: nothing more is dropped.
        const int dropped = neighbours.Drops();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(dropped, neighbours.Drops());
        m_managerLog.Clear();
    }
}

// At the yield, the queues toward the peers of every connection a centre
// holds are dropped once (the connections themselves end later, after the
// answers owed), where "network" is granted; without it nothing is tried.
TEST_F(SocketManagerTest, AtTheYieldTheQueuesTowardTheCentresAreDroppedOnceWhereTheNetworkIsGranted)
{
    using Gateway::System::MachineAction;
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "not granted");
        const Gateway::System::ScopedMachineGrants grants(granted ? Gateway::System::MachineGrants{MachineAction::Network}
                                                                  : Gateway::System::MachineGrants{});
        const Centre line = ServerWithCentre(granted ? "granted" : "not granted", granted);
        ASSERT_GE(line.own, 0);
        ActingSide side;
        UnresolvedNeighbours neighbours;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(0u, neighbours.Calls().size()) << "nothing is dropped while the side acts";
        side.Yield();
        if (granted) {
            EXPECT_TRUE(WaitUntil([&] { return neighbours.Drops() == 1; }));
            EXPECT_TRUE(WaitUntil([&] {
                return m_managerLog.ContainsFragment("Dropped 1 unresolved neighbour entry (192.0.2.1 on st0) toward "
                                                     "127.0.0.1:");
            })) << ManagerText();
        }
        // Once per yield, the connection still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(granted ? 1 : 0, neighbours.Drops());
        EXPECT_TRUE(line.port->port->IsOpen());
        EXPECT_EQ(granted ? 1u : 0u, neighbours.Calls().size()) << "without the grant nothing is tried";
        m_managerLog.Clear();
    }
}

// A side whose own link lost its carrier stops acting while its master's
// request waits below the connection to the device (the next hop toward
// it unresolved): with "network" granted, that queue is dropped at the
// yield, as the centres' are, and again after the connection's reset when
// the master lets the device go, so no request of the old side reaches the
// device when the link comes back. So is a connection the master gave up a
// moment before the yield, while the side still acted. The reset went with
// that queue: it is sent again once the next hop is resolved, so the device
// (which may serve one client at a time) ends the old connection then, not
// when it next sends. Without the grant nothing is dropped and nothing sent
// again.
TEST_F(SocketManagerTest, ADeviceConnectionOfASideThatStopsActingLeavesNothingQueuedWhereTheNetworkIsGranted)
{
    using Gateway::System::MachineAction;
    PeerListener server(0, 4096);
    bool started = false;
    const struct {
        const char* name;
        bool granted;
        // The master gave the device up while the side still acted (its
        // requests timed out), a moment before the yield.
        bool givenUpFirst;
    } cases[] = {{"granted", true, false}, {"granted, given up before the yield", true, true},
                 {"not granted", false, false}, {"not granted, given up before the yield", false, true}};
    for (const auto& k : cases) {
        const bool granted = k.granted;
        SCOPED_TRACE(k.name);
        const Gateway::System::ScopedMachineGrants grants(granted ? Gateway::System::MachineGrants{MachineAction::Network}
                                                                  : Gateway::System::MachineGrants{});
        ActingSide side;
        TcpTestPort& c = Add(TcpTestPort::Client("127.0.0.1", server.Port()), k.name);
        c.port->SetWritesOnlyWhileActing(true);
        c.port->Configure();
        if (!started)
            m_manager.Start();
        started = true;
        PeerSocket device = server.Accept();
        ASSERT_TRUE(device.IsValid());
        ASSERT_TRUE(WaitUntil([&] { return c.port->IsOpen(); }));
        const int own = device.FindOtherEnd();
        ASSERT_GE(own, 0);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(0, getsockname(own, reinterpret_cast<sockaddr*>(&local), &length));
        UnresolvedNeighbours neighbours;
        RecordedResets resets;
        // Requests the device has not acknowledged (its window shut).
        c.Write(Unrepeating(30000, 13));
        ASSERT_TRUE(WaitUntil([&] {
            int held = 0;
            ioctl(own, SIOCOUTQ, &held);
            return c.out.IsEmpty() && held > 0;
        }));
        std::string got;
        if (k.givenUpFirst) {
            c.port->HoldConnection(true);
            EXPECT_EQ(ECONNRESET, ReadToEnd(device.Fd(), got, 65536, 0));
        }
        EXPECT_EQ(0, neighbours.Drops()) << "nothing is dropped while the side acts";
        // The yield comes (on the pair's thread) as the socket thread begins
        // a wait with nothing due (up to a second).
        std::promise<void> yielded;
        m_manager.DuringNextWait([&] {
            std::thread([&] { side.Yield(); }).join();
            yielded.set_value();
        });
        ASSERT_EQ(std::future_status::ready, yielded.get_future().wait_for(std::chrono::seconds(10)));
        if (granted) {
            EXPECT_TRUE(WaitUntil([&] { return neighbours.Drops() >= 1; }, 500)) << "dropped at the yield, at once";
        }
        // The master lets the device go (its request's time-out).
        if (!k.givenUpFirst) {
            c.port->HoldConnection(true);
            EXPECT_EQ(ECONNRESET, ReadToEnd(device.Fd(), got, 65536, 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A drop at the yield, and one after a reset that follows it; then,
        // while the reset waits to be sent again, the entry made anew is
        // dropped again at each look: a copy of the last request the kernel
        // put there after the drop never reaches the device.
        if (granted)
            EXPECT_GT(neighbours.Drops(), k.givenUpFirst ? 1 : 2) << "dropped again while the reset waits";
        else
            EXPECT_EQ(0, neighbours.Drops());
        EXPECT_EQ(0u, resets.Sent().size()) << "sent again while the next hop is still unresolved";
        neighbours.Resolve();
        if (granted) {
            ASSERT_TRUE(WaitUntil([&] { return resets.Sent().size() == 1; }, 2000)) << ManagerText();
            const Gateway::System::TcpEnds ends = resets.Sent().front();
            EXPECT_EQ("127.0.0.1", ends.peer);
            EXPECT_EQ(server.Port(), ends.peerPort);
            EXPECT_EQ(ntohs(local.sin_port), ends.localPort);
            EXPECT_TRUE(ManagerLogged("The reset of the connection of 127.0.0.1:" + std::to_string(server.Port()) +
                                      " sent again (192.0.2.1 on st0): the one sent at its end went with the queue "
                                      "dropped"))
                << ManagerText();
        }
        const int dropped = neighbours.Drops();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(granted ? 1u : 0u, resets.Sent().size()) << "once";
        EXPECT_EQ(dropped, neighbours.Drops()) << "nothing dropped once the reset went";
        EXPECT_EQ("", m_managerLog.WarningsAndErrors());
        m_managerLog.Clear();
    }
}

// The same close where the centre is reachable behind a slow link: the
// backlog of frames the side sent while it acted is still in its kernel
// when it writes the answers owed to the order that made it yield and ends
// the connection. The centre acknowledges as it takes, slowly: it gets the
// whole stream, the owed answers last, and its end in order.
TEST_F(SocketManagerTest, AnswersOwedAtTheCloseReachACentreBehindASlowLinkAndTheConnectionEndsInOrder)
{
    const Centre line = StartServerWithCentre();
    ASSERT_GE(line.own, 0);
    TcpTestPort& a = *line.port;
    const int own = line.own;
    ActingSide side;

    std::string got;
    int end = 0;
    std::thread slowLink([&] { end = ReadToEnd(line.socket.Fd(), got, 512, 2); });
    const std::string backlog = Unrepeating(60000, 7);
    const std::string answers = "confirmation" + Unrepeating(300, 9) + "termination";
    a.Write(backlog);
    side.Yield();
    a.Write(answers);
    ASSERT_TRUE(WaitUntil([&] {
        int held = 0;
        ioctl(own, SIOCOUTQ, &held);
        return a.out.Size() == 0 && held > static_cast<int>(answers.size());
    }));
    a.port->Close("this gateway became the standby of its pair");
    slowLink.join();

    EXPECT_EQ(-1, end) << "the connection did not end in order (an errno: reset, 0: not ended)";
    EXPECT_EQ(backlog.size() + answers.size(), got.size());
    EXPECT_TRUE(got == backlog + answers) << "the centre got other bytes than those written";
}

// A side of a pair whose master handed a request to its port while the
// lease lasted, and that was held up (a loaded machine, a frozen process)
// until the lease had lapsed before the socket thread took it: its partner
// may poll the device by then, so the request never leaves. What the master
// hands over once the side may act again does.
TEST_F(SocketManagerTest, MastersRequestLeavesOnlyWhileTheGatewayMayAct)
{
    struct Lease {
        Lease() { Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000); }
        ~Lease() { Gateway::System::ClearActingGate(); }
    } lease;
    PeerListener server;
    TcpTestPort& c = Add(TcpTestPort::Client("127.0.0.1", server.Port()));
    c.port->SetWritesOnlyWhileActing(true);
    c.port->Configure();
    m_manager.Start();
    PeerSocket device = server.Accept();
    ASSERT_TRUE(device.IsValid());
    ASSERT_TRUE(WaitUntil([&] { return c.port->IsOpen(); }));

    std::promise<void> handedOver;
    m_manager.DuringNextWait([&] {
        ASSERT_TRUE(Gateway::System::MayAct());
        c.Write("held request");
        Gateway::System::SetActingLease(Gateway::System::SteadyMs());  // lapsed
        handedOver.set_value();
    });
    ASSERT_EQ(std::future_status::ready, handedOver.get_future().wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(WaitUntil([&] { return c.out.IsEmpty(); }));

    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    c.Write("next");
    EXPECT_EQ("next", device.Read(4)) << "a request went out after the lease had lapsed";
    EXPECT_TRUE(m_portLog.Contains("12 byte(s) to the device not sent: this gateway may no longer act"));
}

TEST_F(SocketManagerTest, ClientPortToAClosedPortAnnouncesGrowingRetries)
{
    const uint16_t number = FreePort();
    TcpTestPort& c = Add(TcpTestPort::Client("127.0.0.1", number));
    c.port->Configure();
    m_manager.Start();

    // Loopback may refuse at once or after the connect was in progress;
    // either way the port is retried after 1 s, then 2 s.
    const std::string target = "127.0.0.1:" + std::to_string(number);
    auto announcedWithin = [&](int seconds) {
        return WaitUntil([&] {
            const std::string tail = "retry in " + std::to_string(seconds) + " seconds";
            return m_portLog.Contains("Failed to connect to " + target + ", " + tail) ||
                   m_portLog.Contains("Failed to connect, because Connection refused.,  " + tail);
        });
    };
    ASSERT_TRUE(announcedWithin(1));
    EXPECT_FALSE(c.port->IsOpen());
    m_clock.AdvanceMs(1001);
    EXPECT_TRUE(announcedWithin(2));
    EXPECT_EQ(0, c.opened);

    // A peer that stays away is one warning, not one a try; the connection
    // that ends the burst says how many failed, and the next burst warns
    // again.
    auto levelOf = [&](const std::string& fragment) {
        std::vector<std::string> levels;
        for (const auto& line : m_portLog.Lines())
            if (line.message.find(fragment) != std::string::npos)
                levels.push_back(line.level);
        return levels;
    };
    EXPECT_EQ(levelOf("retry in 1 seconds"), std::vector<std::string>{"WARN"});
    EXPECT_EQ(levelOf("retry in 2 seconds"), std::vector<std::string>{"DEBUG"});
    EXPECT_EQ(levelOf("Connecting to"), (std::vector<std::string>{"INFO", "DEBUG"}));
    {
        PeerListener server(number);
        m_clock.AdvanceMs(2001);
        PeerSocket peer = server.Accept();
        ASSERT_TRUE(peer.IsValid());
        ASSERT_TRUE(WaitUntil([&] { return c.opened == 1; }));
        EXPECT_TRUE(m_portLog.Contains("Connected to " + target + " again after 2 failed attempts"));
    }
    ASSERT_TRUE(WaitUntil([&] { return c.closed == 1; }));
    const std::size_t before = levelOf("retry in").size();
    ASSERT_TRUE(WaitUntil([&] {
        m_clock.AdvanceMs(1001);
        return levelOf("retry in").size() > before;
    }));
    EXPECT_EQ(levelOf("retry in")[before], "WARN");
}

TEST_F(SocketManagerTest, UnRegisteredPortsAreNeitherServedNorRetried)
{
    const uint16_t serverNumber = FreePort();
    const uint16_t closedNumber = FreePort();
    TcpTestPort& server = AddServer(serverNumber, "0.0.0.0", 1, "server");
    TcpTestPort& client = Add(TcpTestPort::Client("127.0.0.1", closedNumber), "client");
    server.port->Configure();
    client.port->Configure();
    m_manager.Start();
    PeerSocket peer = PeerSocket::Connect(serverNumber);
    ASSERT_TRUE(WaitUntil([&] { return server.port->IsOpen(); }));
    ASSERT_TRUE(WaitUntil([&] { return m_portLog.ContainsFragment("retry in 1 seconds"); }));

    m_manager.UnRegister(server.port.get());
    m_manager.UnRegister(client.port.get());
    EXPECT_EQ(1, server.closed);
    EXPECT_FALSE(server.port->IsOpen());
    EXPECT_EQ(0u, m_manager.ListenerCount());
    EXPECT_TRUE(peer.WaitClosed());
    m_clock.AdvanceMs(60000);
    EXPECT_FALSE(WaitUntil([&] { return m_portLog.ContainsFragment("retry in 2 seconds"); }, 100));
}

TEST_F(SocketManagerTest, PortReleasedWhileTheThreadRunsIsWithdrawn)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket peer = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));

    // The channel lets go of its port: the thread must never touch it again.
    m_ports.clear();
    EXPECT_EQ(0u, m_manager.ListenerCount());
    EXPECT_FALSE(m_manager.IsConnected(nullptr));
    EXPECT_TRUE(peer.WaitClosed());
    peer.Send("late bytes");
    // A further pass of the thread runs over the withdrawn port's old places.
    EXPECT_FALSE(WaitUntil([&] { return m_managerLog.ContainsFragment("Incoming connection"); }, 100));
}

TEST_F(SocketManagerTest, PeerThatStopsReadingStallsNoOtherPort)
{
    const uint16_t slowNumber = FreePort();
    const uint16_t otherNumber = FreePort();
    TcpTestPort& slow = AddServer(slowNumber, "0.0.0.0", 1, "slow");
    TcpTestPort& other = AddServer(otherNumber, "0.0.0.0", 1, "other");
    slow.port->Configure();
    other.port->Configure();
    m_manager.Start();
    PeerSocket sleeper = PeerSocket::Connect(slowNumber, kavex::test::PeerWaitMs, 4096);
    ASSERT_TRUE(WaitUntil([&] { return slow.port->IsOpen(); }));
    // Small buffers on both ends, as on a board short of memory: a send of a
    // full pass (16383 bytes) no longer fits when the socket reports room.
    const int accepted = sleeper.FindOtherEnd();
    ASSERT_GE(accepted, 0);
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));

    // More than both ends can buffer; the socket's send queue then stops
    // moving. (The out buffer is not looked at: a send that blocks would hold
    // its mutex.)
    slow.Write(std::string(60000, 'x'));
    int lastQueued = -1;
    int unchanged = 0;
    const bool stuck = WaitUntil([&] {
        int queued = 0;
        ioctl(accepted, SIOCOUTQ, &queued);
        unchanged = queued > 0 && queued == lastQueued ? unchanged + 1 : 0;
        lastQueued = queued;
        return unchanged > 50;
    });
    ASSERT_TRUE(stuck);

    // The thread still serves everything else, and callers get its lock.
    auto connected = std::async(std::launch::async, [&] { return m_manager.IsConnected(slow.port.get()); });
    PeerSocket client = PeerSocket::Connect(otherNumber);
    EXPECT_TRUE(WaitUntil([&] { return other.port->IsOpen(); }, 2000));
    other.Write("through");
    EXPECT_EQ("through", client.Read(7, 2000));
    EXPECT_EQ(std::future_status::ready, connected.wait_for(std::chrono::seconds(2)));
    // Lets a send that blocks go, so that a regression fails instead of
    // hanging the test.
    sleeper.Close();
    EXPECT_TRUE(connected.get());
}

// A peer that stops reading while more is queued than both ends can buffer,
// and then reads everything: it receives exactly the bytes written, in
// order, although the socket took most of them in pieces.
TEST_F(SocketManagerTest, SlowPeerFinallyReceivesExactlyTheBytesWrittenInOrder)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket sleeper = PeerSocket::Connect(number, kavex::test::PeerWaitMs, 4096);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    const int accepted = sleeper.FindOtherEnd();
    ASSERT_GE(accepted, 0);
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));

    const std::string first = Unrepeating(60000, 1);
    a.Write(first);
    int lastQueued = -1;
    int unchanged = 0;
    ASSERT_TRUE(WaitUntil([&] {
        int queued = 0;
        ioctl(accepted, SIOCOUTQ, &queued);
        unchanged = queued > 0 && queued == lastQueued ? unchanged + 1 : 0;
        lastQueued = queued;
        return unchanged > 50;
    }));
    // Some bytes still wait in the port while the peer reads nothing.
    EXPECT_FALSE(a.out.IsEmpty());

    const std::string received = sleeper.Read(first.size());
    ASSERT_EQ(received.size(), first.size());
    EXPECT_TRUE(received == first) << "first difference at byte "
                                   << std::mismatch(first.begin(), first.end(), received.begin()).first - first.begin();

    // The connection goes on in order after the back-pressure.
    const std::string second = Unrepeating(30000, 2);
    a.Write(second);
    EXPECT_TRUE(sleeper.Read(second.size()) == second);
}

// A connection closed by another thread while the socket thread waits, its
// descriptor number taken over at once by another part of the process (here
// a socket pair with bytes waiting): the thread must neither read those
// bytes nor close that descriptor.
TEST_F(SocketManagerTest, DescriptorClosedWhileThePollWaitsIsNotTouchedAfterReuse)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    const int accepted = client.FindOtherEnd();
    ASSERT_GE(accepted, 0);

    int pair[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    std::atomic<bool> reused{false};
    m_manager.DuringNextWait([&] {
        a.port->Close("closed by the channel");
        // The number of the closed connection now names the other socket,
        // which has bytes to read.
        if (dup2(pair[0], accepted) == accepted && send(pair[1], "theirs", 6, 0) == 6)
            reused = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return reused.load(); }));
    const int waits = m_manager.Waits();
    ASSERT_TRUE(WaitUntil([&] { return m_manager.Waits() >= waits + 2; }));

    EXPECT_EQ(1, a.closed);
    EXPECT_TRUE(a.in.IsEmpty());
    EXPECT_TRUE(IsOpenDescriptor(accepted));
    EXPECT_EQ("theirs", Available(accepted));
    EXPECT_TRUE(client.WaitClosed());
    ::close(accepted);
    ::close(pair[0]);
    ::close(pair[1]);
}

// After CloseConnection the descriptor is no longer the manager's: when its
// number is reused, neither a pass nor the manager's destruction closes it.
TEST_F(SocketManagerTest, DescriptorOfAClosedConnectionIsNotClosedAgainAfterReuse)
{
    const uint16_t number = FreePort();
    auto manager = std::make_unique<SocketManagerImpl>();
    manager->SetListenAddress("127.0.0.1");
    manager->SetSelectTimeout(5);
    TcpTestPort a(manager.get(), TcpTestPort::Server(number, "0.0.0.0"), "test.tcp.a");
    a.port->Configure();
    manager->Start();
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    const int accepted = client.FindOtherEnd();
    ASSERT_GE(accepted, 0);

    a.port->Close("closed by the channel");
    int pair[2] = {-1, -1};
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ASSERT_EQ(accepted, dup2(pair[0], accepted));
    ASSERT_EQ(6, send(pair[1], "theirs", 6, 0));
    ASSERT_TRUE(client.WaitClosed());

    manager->UnRegister(a.port.get());
    manager->Join();
    manager.reset();
    EXPECT_TRUE(IsOpenDescriptor(accepted));
    EXPECT_EQ("theirs", Available(accepted));
    EXPECT_TRUE(a.in.IsEmpty());
    ::close(accepted);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(SocketManagerTest, DescriptorsAbove1023AreServed)
{
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "the descriptor limit of this process is below 1200";
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));

    // Occupy every descriptor below 1024, so the listener and the accepted
    // socket get numbers that a select set cannot hold.
    std::vector<int> fillers;
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    fillers.push_back(base);
    for (int fd = base; fd < 1024;) {
        fd = ::dup(base);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(client.IsValid());
    EXPECT_GE(client.Fd(), 1024);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    ASSERT_TRUE(client.Send("far"));
    EXPECT_TRUE(WaitUntil([&] { return a.in.Size() == 3; }));
    a.Write("away");
    EXPECT_EQ("away", client.Read(4));

    client.Close();
    m_manager.Join();
    for (int fd : fillers)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(SocketManagerTest, RegisterTwiceBeforeThePassQueuesOnceAndEveryPassKicksTheWatchdog)
{
    auto kicks = std::make_shared<std::atomic<int>>(0);
    m_manager.SetWatchdog(std::make_unique<CountingWatchdog>(kicks));
    const uint16_t number = FreePort();
    TcpTestPort& a = AddServer(number, "0.0.0.0");
    a.port->Configure();
    a.port->Configure();
    EXPECT_TRUE(m_portLog.Contains("Register() Port 0.0.0.0:" + std::to_string(number) + " already registered "));
    EXPECT_FALSE(m_manager.IsConnected(a.port.get()));
    EXPECT_THROW(m_manager.GetIoService(), std::logic_error);

    m_manager.Start();
    ASSERT_TRUE(WaitUntil([&] { return m_manager.ListenerCount() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return *kicks >= 3; }));
    // Registered again once it is served: it keeps its one place.
    a.port->Configure();
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
    int created = 0;
    for (const std::string& line : m_portLog.Messages())
        created += line.rfind("Socket listener", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1, created);
}

// A client that sends more than the port's ring holds is held back by TCP
// until the channel takes bytes. While held back, the connection costs no
// passes (the wait is the select timeout, here 10 s); the channel taking
// bytes (dataTaken) wakes the thread, and every byte arrives in order.
TEST_F(SocketManagerTest, HeldBackConnectionIsReadAgainWhenTheChannelTakesBytes)
{
    m_manager.SetSelectTimeout(10000);
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));

    const std::size_t ring = a.in.Capacity();
    const std::string sent = Unrepeating(ring + 30000, 7);
    auto sending = std::async(std::launch::async, [&] { return client.Send(sent); });
    ASSERT_TRUE(WaitUntil([&] { return a.in.Size() == ring; }));
    EXPECT_TRUE(WaitUntil([&] { return a.port->IsReceiveHeldBack(); })) << "the port says it is held back";
    const int waits = m_manager.Waits();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(m_manager.Waits() - waits, 2) << "a held-back connection is not polled on a timer";

    std::string got = a.TakeIn();
    a.port->NotifyDataTaken();
    ASSERT_TRUE(WaitUntil([&] {
        got += a.TakeIn();
        return got.size() >= sent.size();
    }));
    EXPECT_TRUE(sending.get());
    EXPECT_TRUE(got == sent) << "every byte once, in order";
    EXPECT_TRUE(WaitUntil([&] { return !a.port->IsReceiveHeldBack(); }));
}

// With no timer of its own running (no port waiting for its retry or its
// start, no TLS) the thread passes about once a second rather than on every
// select timeout (30 ms here): whatever needs it wakes it, a client's
// connection at once.
TEST_F(SocketManagerTest, IdleManagerWaitsForWhatWakesIt)
{
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    ASSERT_TRUE(WaitUntil([&] { return m_manager.ListenerCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int waits = m_manager.Waits();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(m_manager.Waits() - waits, 2) << "an idle manager passes on its select timeout";
    PeerSocket client = PeerSocket::Connect(number);
    EXPECT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));
}

// A peer that resets its connection while the connection is held back for
// want of room is seen at once: the port is closed and told so.
TEST_F(SocketManagerTest, ResetWhileHeldBackIsSeen)
{
    m_manager.SetSelectTimeout(10000);
    const uint16_t number = FreePort();
    TcpTestPort& a = StartServer(number);
    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return a.port->IsOpen(); }));

    const std::size_t ring = a.in.Capacity();
    ASSERT_TRUE(client.Send(Unrepeating(ring + 1000, 3)));
    ASSERT_TRUE(WaitUntil([&] { return a.in.Size() == ring; }));
    const linger reset{1, 0};
    ASSERT_EQ(0, setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
    client.Close();
    EXPECT_TRUE(WaitUntil([&] { return a.closed == 1; }));
    EXPECT_FALSE(m_manager.IsConnected(a.port.get()));
    EXPECT_TRUE(PortLogged("Close connection, Connection reset by peer"));
}

TEST(TcpIpServerPort, MadeByThePortManagerServesAnOutsideClient)
{
    std::atomic<int> opened{0};
    std::atomic<int> received{0};
    Gateway::TemplateLocator<Gateway::IdImpl> registry;
    Gateway::Port::Manager manager(
        &registry, kavex::test::ParseSetup("<Ports/>", "Ports"), nullptr,
        kavex::test::ParseSetup("<Interfaces><Interface name='eth0'><IpAddress>127.0.0.1</IpAddress>"
                                "<Netmask>255.0.0.0</Netmask></Interface></Interfaces>",
                                "Interfaces"));
    dynamic_cast<SocketManagerImpl&>(manager.GetSocketManager()).SetListenAddress("127.0.0.1");
    const uint16_t number = FreePort();
    const Gateway::Port::PortPtr port = manager.Create(
        kavex::test::ParseSetup("<Port class='TcpIpServer'><Interface>eth0</Interface><PortNumber>" +
                                    std::to_string(number) +
                                    "</PortNumber><ClientIpMask>127.0.0.1</ClientIpMask>"
                                    "<ReadWriteMode>auto</ReadWriteMode></Port>",
                                "Port"),
        false);
    ASSERT_EQ(Gateway::Object::TypeCode::TcpIpPort, port->GetType());
    port->opened.connect([&] { ++opened; });
    port->dataReceived.connect([&] { ++received; });
    port->Configure();

    PeerSocket client = PeerSocket::Connect(number);
    ASSERT_TRUE(WaitUntil([&] { return port->IsOpen(); }));
    // The open flag is set just before the notification runs on the socket
    // thread: wait for the notification itself.
    EXPECT_TRUE(WaitUntil([&] { return opened == 1; }));
    ASSERT_TRUE(client.Send("request"));
    Gateway::Port::Buffer& in = *port->GetIoBuffer()->GetIn();
    ASSERT_TRUE(WaitUntil([&] { return in.Size() == 7; }));
    EXPECT_TRUE(WaitUntil([&] { return received >= 1; }));
    const uint8_t reply[] = {0x68, 0x04, 0x43, 0x00, 0x00, 0x00};
    port->Write(reply, sizeof reply);
    EXPECT_EQ(std::string("\x68\x04\x43\x00\x00\x00", 6), client.Read(6));
}

// The socket manager's passes feed the service manager's watchdog; a pass
// held stops the feeding.
TEST_F(SocketManagerTest, AHeldPassStopsTheWatchdogFeeding)
{
    m_manager.Start();
    kavex::test::ExpectAHeldLoopStopsTheFeeding("socket-manager", nullptr);
}

// A descriptor its owner serves itself (a client library's socket) is in the
// thread's poll set only while watched: ready, it is reported once, outside
// the manager's lock (the report may watch again at once), and left out of
// the set until watched again, so an unread socket makes no busy loop; an
// unwatched one is never reported.
TEST_F(SocketManagerTest, WatchedDescriptorIsReportedOnceUntilWatchedAgain)
{
    int pair[2], idle[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, idle), 0);
    m_manager.Start();
    std::atomic<int> reports{0};
    const int owner = 0, other = 0;
    auto report = [&] { ++reports; };
    m_manager.WatchOnce(&owner, pair[0], POLLIN, report);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return reports.load() == 1; }));

    // Still readable (nobody read it), no longer watched: later passes (a
    // watch of another owner makes one) do not report it again.
    const int waits = m_manager.Waits();
    m_manager.WatchOnce(&other, idle[0], POLLIN, [] {});
    ASSERT_TRUE(WaitUntil([&] { return m_manager.Waits() >= waits + 2; }));
    EXPECT_EQ(reports.load(), 1);

    // Watched again from inside its own report: reported again.
    m_manager.WatchOnce(&owner, pair[0], POLLIN, [&] {
        ++reports;
        m_manager.WatchOnce(&owner, pair[0], POLLIN, report);
    });
    ASSERT_TRUE(WaitUntil([&] { return reports.load() == 3; }));

    // Unwatched: nothing more, however readable.
    Available(pair[0]);
    m_manager.Unwatch(&owner);
    ASSERT_EQ(::write(pair[1], "y", 1), 1);
    const int later = m_manager.Waits();
    m_manager.WatchOnce(&other, idle[0], POLLOUT | POLLIN, [] {});
    ASSERT_TRUE(WaitUntil([&] { return m_manager.Waits() >= later + 2; }));
    EXPECT_EQ(reports.load(), 3);
    m_manager.Unwatch(&other);
    for (int fd : {pair[0], pair[1], idle[0], idle[1]})
        ::close(fd);
}
