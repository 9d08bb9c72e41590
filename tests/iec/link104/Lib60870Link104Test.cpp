// lib60870-C, an independent IEC 60870-5-104 stack, judges our 104 link
// procedure over TCP on 127.0.0.1: its client plays the control centre for
// our controlled station, its server the substation for our controlling
// station. Both run threadless in the test's own loop.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
#include "cs104_slave.h"
}

#include "iec/link104/Iec104Link.h"
#include "iec/link104/PeerLoop.h"
#include "iec/link104/TestLink.h"

using Iec::Iec104Link;
using Iec::LinkResult;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;
using kavex::test::iec::RecordingHost;
using kavex::test::iec::RingConnection;
using kavex::test::iec::RunUntil;

namespace {

// A connection whose rings are pumped to and from a TCP socket.
struct SocketConnection : RingConnection {
    explicit SocketConnection(int socket) : RingConnection(2000, 20), fd(socket)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~SocketConnection() override { ::close(fd); }
    void Pump()
    {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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
    int fd;
};

int Listen(uint16_t& port)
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

uint16_t FreePort()
{
    uint16_t port = 0;
    ::close(Listen(port));
    return port;
}

struct ClientRecord : kavex::test::iec::PeerRecord {
    bool startCon = false;
    bool stopCon = false;
    bool closed = false;
};

void OnConnection(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
{
    auto* r = static_cast<ClientRecord*>(parameter);
    r->startCon |= event == CS104_CONNECTION_STARTDT_CON_RECEIVED;
    r->stopCon |= event == CS104_CONNECTION_STOPDT_CON_RECEIVED;
    r->closed |= event == CS104_CONNECTION_CLOSED;
}

std::string SinglePoint(int ioa)
{
    std::vector<uint8_t> a = Bytes("01 01 03 00 01 00");
    a.push_back(static_cast<uint8_t>(ioa));
    a.push_back(static_cast<uint8_t>(ioa >> 8));
    a.push_back(0);
    a.push_back(1);
    return Hex(a);
}

TEST(Lib60870Link104, ControlCentreTakesOurEventsAndSendsAnInterrogation)
{
    uint16_t port = 0;
    const int listener = Listen(port);
    ClientRecord record;
    CS104_Connection client = CS104_Connection_create("127.0.0.1", port);
    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> owner(client, [](CS104_Connection c) {
        CS104_Connection_stopThreadless(c);
        CS104_Connection_destroy(c);
    });
    CS104_Connection_setASDUReceivedHandler(client, kavex::test::iec::RecordAsdu,
                                            static_cast<kavex::test::iec::PeerRecord*>(&record));
    CS104_Connection_setConnectionHandler(client, OnConnection, &record);
    ASSERT_TRUE(CS104_Connection_startThreadless(client));
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(accepted, 0);

    RecordingHost host;
    SocketConnection connection(accepted);
    Iec104Link link(host, false, {12, 8, 10});  // the peer's own k and w
    link.AddConnection(connection);
    std::vector<std::pair<uint64_t, bool>> outcomes;
    link.SetFrameOutcome([&](uint64_t tag, bool confirmed) { outcomes.emplace_back(tag, confirmed); });

    uint8_t rx[256];
    uint32_t rxLength = 0;
    std::vector<std::string> received;
    std::string offer;
    int next = 1;
    const int events = 60;
    auto once = [&] {
        CS104_Connection_run(client, 0);
        connection.Pump();
        if (offer.empty() && next <= events && record.startCon)
            offer = SinglePoint(next);
        const auto tx = Bytes(offer);
        const LinkResult r = link.Step(rx, &rxLength, 252, tx.data(), static_cast<uint32_t>(tx.size()), true);
        if (r == LinkResult::AsduReceived)
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + rxLength)));
        if (r == LinkResult::ConfirmedPositive && !link.IsTransmitPending() && !offer.empty()) {
            offer.clear();
            ++next;
        }
        connection.Pump();
    };

    CS104_Connection_sendStartDT(client);
    ASSERT_TRUE(RunUntil(once, [&] { return record.ioas.size() == static_cast<std::size_t>(events); }));
    for (int i = 0; i < events; ++i)
        EXPECT_EQ(record.ioas[static_cast<std::size_t>(i)], i + 1);
    // Its I frame carries its acknowledgement of the rest: the peer
    // confirmed every frame (at most k = 12 outstanding on the way).
    CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(RunUntil(once, [&] { return !received.empty(); }));
    EXPECT_EQ(received[0], "64 01 06 00 01 00 00 00 00 14");
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(events));
    for (const auto& o : outcomes)
        EXPECT_TRUE(o.second);
    // Our acknowledgement reaches it: it goes on sending without closing.
    CS104_Connection_sendStopDT(client);
    ASSERT_TRUE(RunUntil(once, [&] { return record.stopCon; }));
    EXPECT_FALSE(record.closed);
    EXPECT_EQ(link.GetActiveConnection(), nullptr);
}

bool OnInterrogation(void*, IMasterConnection connection, CS101_ASDU asdu, uint8_t)
{
    IMasterConnection_sendACT_CON(connection, asdu, false);
    CS101_AppLayerParameters alp = IMasterConnection_getApplicationLayerParameters(connection);
    CS101_ASDU reply = CS101_ASDU_create(alp, false, CS101_COT_INTERROGATED_BY_STATION, 0, 1, false, false);
    for (int ioa = 100; ioa < 103; ++ioa) {
        InformationObject io =
            reinterpret_cast<InformationObject>(SinglePointInformation_create(nullptr, ioa, true, IEC60870_QUALITY_GOOD));
        CS101_ASDU_addInformationObject(reply, io);
        InformationObject_destroy(io);
    }
    IMasterConnection_sendASDU(connection, reply);
    CS101_ASDU_destroy(reply);
    IMasterConnection_sendACT_TERM(connection, asdu);
    return true;
}

TEST(Lib60870Link104, SubstationAnswersOurInterrogation)
{
    const uint16_t port = FreePort();
    CS104_Slave server = CS104_Slave_create(10, 10);
    std::unique_ptr<sCS104_Slave, void (*)(CS104_Slave)> owner(server, [](CS104_Slave s) {
        CS104_Slave_stopThreadless(s);
        CS104_Slave_destroy(s);
    });
    CS104_Slave_setLocalAddress(server, "127.0.0.1");
    CS104_Slave_setLocalPort(server, port);
    CS104_Slave_setInterrogationHandler(server, OnInterrogation, nullptr);
    CS104_Slave_startThreadless(server);
    ASSERT_TRUE(CS104_Slave_isRunning(server));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    RecordingHost host;
    SocketConnection connection(fd);
    Iec104Link link(host, true, {12, 8, 10});
    link.AddConnection(connection);
    uint8_t rx[256];
    uint32_t rxLength = 0;
    std::vector<std::string> received;
    std::string offer;
    auto once = [&] {
        CS104_Slave_tick(server);
        connection.Pump();
        const auto tx = Bytes(offer);
        const LinkResult r = link.Step(rx, &rxLength, 252, tx.data(), static_cast<uint32_t>(tx.size()), false);
        if (r == LinkResult::AsduReceived)
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + rxLength)));
        if (r == LinkResult::ConfirmedPositive && !link.IsTransmitPending())
            offer.clear();
        connection.Pump();
    };
    ASSERT_TRUE(RunUntil(once, [&] { return link.GetActiveConnection() != nullptr; }));
    offer = "64 01 06 00 01 00 00 00 00 14";
    ASSERT_TRUE(RunUntil(once, [&] { return received.size() >= 3; }));
    EXPECT_EQ(received[0], "64 01 07 00 01 00 00 00 00 14");
    EXPECT_EQ(received[1].substr(0, 18), "01 03 14 00 01 00 ");
    EXPECT_EQ(received[2], "64 01 0A 00 01 00 00 00 00 14");
    // The acknowledgements we sent kept the server's window open.
    EXPECT_EQ(link.GetUnconfirmedCount(), 0u);
}

} // namespace

#endif
