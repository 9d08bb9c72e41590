// The IEC 104 slave of the demo gateway in front of control centres as they
// really connect: STARTDT act in the same instant the connection opens,
// hundreds of connect / STARTDT / reset cycles one after the other, and a
// new connection while the old one is still open. The gateway runs as a
// process on a copy of the demo tree (GatewayProcess); the control centres
// are lib60870-C's CS104 client and, where lib60870 cannot be made to
// misbehave (a reset instead of a close, a second connection beside the
// first), a client of raw APDU bytes. Every connection must keep its own
// sequence numbers from 0 and stay open until the control centre ends it.
//
// The test seam test.port-handler-delay holds back the handlers that a
// port's opened and closed notifications post: the gateway's polling step
// then meets a new connection before them, every time, instead of by
// chance under load.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"

#ifdef KAVEX_HAVE_LIB60870
#include "cs104_connection.h"
#endif

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::PeerSocket;
using kavex::test::TempDir;
using kavex::test::WaitUntil;

// The demo slave's station interrogation: common address 1 in two octets,
// cause in two, object address in three.
const std::string kInterrogation("\x64\x01\x06\x00\x01\x00\x00\x00\x00\x14", 10);

// One APDU as the raw client reads it.
struct Apdu {
    std::string bytes;
    bool IsI() const { return (Control(0) & 0x01) == 0; }
    bool IsU(uint8_t function) const { return Control(0) == function; }
    uint16_t SendNumber() const { return static_cast<uint16_t>((Control(0) | Control(1) << 8) >> 1); }
    uint16_t ReceiveNumber() const { return static_cast<uint16_t>((Control(2) | Control(3) << 8) >> 1); }
    uint8_t Type() const { return bytes.size() > 6 ? static_cast<uint8_t>(bytes[6]) : 0; }
    uint8_t Cause() const { return bytes.size() > 8 ? static_cast<uint8_t>(bytes[8]) & 0x3F : 0; }
    uint8_t Control(std::size_t i) const { return static_cast<uint8_t>(bytes[2 + i]); }
};

// A control centre of raw APDU bytes on one connection. It numbers its own
// I frames and checks the numbers of the station's: the first I frame of
// the connection carries N(S) 0, each next one the next number.
class RawClient {
public:
    explicit RawClient(uint16_t port) : m_socket(PeerSocket::Connect(port)) {}

    bool IsValid() const { return m_socket.IsValid(); }
    bool StartDt() const { return m_socket.Send(std::string("\x68\x04\x07\x00\x00\x00", 6)); }
    bool SendAsdu(const std::string& asdu)
    {
        std::string apdu = {'\x68', static_cast<char>(asdu.size() + 4)};
        apdu += static_cast<char>((m_sent << 1) & 0xFF);
        apdu += static_cast<char>((m_sent >> 7) & 0xFF);
        apdu += static_cast<char>((m_received << 1) & 0xFF);
        apdu += static_cast<char>((m_received >> 7) & 0xFF);
        ++m_sent;
        return m_socket.Send(apdu + asdu);
    }
    // The next APDU within the time, or nothing (the connection ended or
    // stayed silent).
    std::optional<Apdu> Next(int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (m_pending.size() >= 2 && m_pending.size() >= static_cast<uint8_t>(m_pending[1]) + 2u) {
                const std::size_t length = static_cast<uint8_t>(m_pending[1]) + 2u;
                Apdu apdu{m_pending.substr(0, length)};
                m_pending.erase(0, length);
                if (apdu.bytes[0] != '\x68' || length < 6) {
                    m_errors.push_back("not an APDU");
                    return std::nullopt;
                }
                if (apdu.IsI()) {
                    if (apdu.SendNumber() != m_received)
                        m_errors.push_back("N(S) " + std::to_string(apdu.SendNumber()) + " where " +
                                           std::to_string(m_received) + " was due");
                    if (apdu.ReceiveNumber() > m_sent)
                        m_errors.push_back("N(R) " + std::to_string(apdu.ReceiveNumber()) + " beyond the " +
                                           std::to_string(m_sent) + " I frames sent");
                    m_received = static_cast<uint16_t>((m_received + 1) & 0x7FFF);
                    // Acknowledged after every w = 8 I frames, as a control
                    // centre with the usual parameters does: frames left
                    // unconfirmed by earlier connections are sent again
                    // first and would otherwise fill the window k.
                    if (++m_unacknowledged == 8) {
                        m_unacknowledged = 0;
                        const char s[] = {'\x68', '\x04', '\x01', '\x00', static_cast<char>((m_received << 1) & 0xFF),
                                          static_cast<char>((m_received >> 7) & 0xFF)};
                        m_socket.Send(std::string(s, sizeof s));
                    }
                }
                return apdu;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            // What has arrived, without waiting for more.
            pollfd watch{m_socket.Fd(), POLLIN, 0};
            if (poll(&watch, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            const ssize_t n = recv(m_socket.Fd(), chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            m_pending.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads until an APDU meets the condition; false when the connection
    // ends or stays silent first.
    template <class Condition>
    bool ReadUntil(Condition condition, int timeoutMs = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            const std::optional<Apdu> apdu = Next(static_cast<int>(left.count()));
            if (!apdu)
                return false;
            if (condition(*apdu))
                return true;
        }
    }
    // The station has closed the connection: its end of stream or reset is
    // waiting (nothing else is read).
    bool ClosedByStation() const
    {
        pollfd watch{m_socket.Fd(), POLLIN, 0};
        if (poll(&watch, 1, 0) <= 0)
            return false;
        char byte;
        const ssize_t n = recv(m_socket.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Ends the connection with a reset, as a control centre that dies does.
    void Reset()
    {
        const linger abort{1, 0};
        setsockopt(m_socket.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        m_socket.Close();
    }
    bool WaitClosed(int timeoutMs) const { return m_socket.WaitClosed(timeoutMs); }
    const std::vector<std::string>& Errors() const { return m_errors; }

private:
    PeerSocket m_socket;
    std::string m_pending;
    uint16_t m_sent = 0;
    uint16_t m_received = 0;
    uint16_t m_unacknowledged = 0;
    std::vector<std::string> m_errors;
};

// Lines of the gateway's output that tell of a connection it closed or of a
// sequence number it refused.
std::vector<std::string> ConnectionFaults(const std::string& out)
{
    static const char* const faults[] = {"Close connection, Force disconnect", "Close connection, Removed from polling",
                                         "invalid message counter", "invalid message send count",
                                         "invalid message receive count", "rejected, old connection still active"};
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        for (const char* fault : faults)
            if (line.find(fault) != std::string::npos)
                lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

class ImpoliteConnections : public GatewayProcess {
protected:
    // The demo gateway beside the demo's Modbus device, its port handlers
    // held back by delayMs (0: at once), its IEC 104 slave listening.
    void StartGateway(uint32_t delayMs)
    {
        m_device = std::make_unique<ChildProcess>(tmp.Path(),
                                                  std::vector<std::string>{std::to_string(modbusPort), "1"},
                                                  KAVEX_MODBUS_DEMO_DEVICE, "device.txt");
        ASSERT_TRUE(WaitUntil(
            [&] { return TempDir::Read(tmp / "device.txt").find("Modbus TCP device on") != std::string::npos; },
            20000));
        for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
            tmp.Write(std::string("demo/run/var/stats/") + counter, "0\n");
        if (delayMs > 0)
            SetOption("test.port-handler-delay = " + std::to_string(delayMs));
        m_gateway = std::make_unique<ChildProcess>(tmp.Path(), Args());
        ASSERT_TRUE(m_gateway->Prints("Configure() done")) << m_gateway->Out();
        ASSERT_TRUE(m_gateway->Prints("Socket listener created for 127.0.0.1:" + std::to_string(iec104Port)))
            << m_gateway->Out();
    }
    void TearDown() override
    {
        m_gateway.reset();
        m_device.reset();
        GatewayProcess::TearDown();
    }

    std::unique_ptr<ChildProcess> m_device;
    std::unique_ptr<ChildProcess> m_gateway;
};

// 200 times: connect, STARTDT act at once, a station interrogation, and a
// reset before its answer ends, the next connection following at once. The
// port handlers run 20 ms late, so the handlers of one connection meet the
// next one. Every connection is confirmed, numbers its I frames from 0, and
// is never closed by the gateway.
TEST_F(ImpoliteConnections, ConnectStartDtResetCyclesKeepEveryConnection)
{
    StartGateway(20);
    int confirmed = 0, answered = 0, closedByGateway = 0;
    std::vector<std::string> errors;
    for (int cycle = 0; cycle < 200; ++cycle) {
        RawClient client(iec104Port);
        ASSERT_TRUE(client.IsValid()) << "cycle " << cycle;
        ASSERT_TRUE(client.StartDt());
        if (client.ReadUntil([](const Apdu& a) { return a.IsU(0x0B); }))
            ++confirmed;
        client.SendAsdu(kInterrogation);
        // The interrogation's confirmation (negative until the gateway is
        // initialised): the station's first I frames of this connection.
        if (client.ReadUntil([](const Apdu& a) { return a.IsI() && a.Type() == 100 && a.Cause() == 7; }))
            ++answered;
        if (client.ClosedByStation())
            ++closedByGateway;
        for (const auto& e : client.Errors())
            errors.push_back("cycle " + std::to_string(cycle) + ": " + e);
        client.Reset();
    }
    EXPECT_EQ(200, confirmed);
    EXPECT_EQ(200, answered);
    EXPECT_EQ(0, closedByGateway);
    EXPECT_EQ("", Joined(errors));
    // A last connection after all of them is served as the first was.
    RawClient last(iec104Port);
    ASSERT_TRUE(last.StartDt());
    EXPECT_TRUE(last.ReadUntil([](const Apdu& a) { return a.IsU(0x0B); }));
    EXPECT_EQ("", Joined(ConnectionFaults(m_gateway->Out())));
}

// A control centre connects again while its old connection is still open
// (its address is admitted): the new connection replaces the old one, which
// the gateway closes; the new one sends STARTDT act at once and is served
// with its own numbers from 0, and stays open.
TEST_F(ImpoliteConnections, NewConnectionReplacesTheOpenOne)
{
    StartGateway(20);
    auto old = std::make_unique<RawClient>(iec104Port);
    ASSERT_TRUE(old->StartDt());
    ASSERT_TRUE(old->ReadUntil([](const Apdu& a) { return a.IsU(0x0B); }));
    std::vector<std::string> errors;
    int served = 0, oldClosed = 0;
    for (int round = 0; round < 50; ++round) {
        // The old connection has unconfirmed I frames when it is replaced.
        old->SendAsdu(kInterrogation);
        auto next = std::make_unique<RawClient>(iec104Port);
        ASSERT_TRUE(next->IsValid());
        ASSERT_TRUE(next->StartDt());
        const bool confirmed = next->ReadUntil([](const Apdu& a) { return a.IsU(0x0B); });
        next->SendAsdu(kInterrogation);
        if (confirmed &&
            next->ReadUntil([](const Apdu& a) { return a.IsI() && a.Type() == 100 && a.Cause() == 7; }))
            ++served;
        if (old->WaitClosed(5000))
            ++oldClosed;
        for (const auto& e : next->Errors())
            errors.push_back("round " + std::to_string(round) + ": " + e);
        old = std::move(next);
    }
    EXPECT_EQ(50, served);
    EXPECT_EQ(50, oldClosed);
    EXPECT_EQ("", Joined(errors));
    // The last one stays: nothing closes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(old->ClosedByStation());
    const std::string out = m_gateway->Out();
    EXPECT_EQ("", Joined(ConnectionFaults(out)));
    EXPECT_NE(out.find("force close old connection."), std::string::npos);
}

#ifdef KAVEX_HAVE_LIB60870

// What lib60870-C's client met on its connection.
struct ClientRecord {
    std::mutex mutex;
    int closed = 0;
    int startDtConfirmed = 0;
    int interrogationsDone = 0;

    static void OnConnection(void* self, CS104_Connection, CS104_ConnectionEvent event)
    {
        auto& r = *static_cast<ClientRecord*>(self);
        std::lock_guard<std::mutex> hold(r.mutex);
        if (event == CS104_CONNECTION_CLOSED)
            ++r.closed;
        if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED)
            ++r.startDtConfirmed;
    }
    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        auto& r = *static_cast<ClientRecord*>(self);
        std::lock_guard<std::mutex> hold(r.mutex);
        const int cot = CS101_ASDU_getCOT(asdu);
        if (CS101_ASDU_getTypeID(asdu) == C_IC_NA_1 &&
            (cot == CS101_COT_ACTIVATION_TERMINATION || CS101_ASDU_isNegative(asdu)))
            ++r.interrogationsDone;
        return true;
    }
    template <class Condition>
    bool Wait(Condition condition, int timeoutMs = 10000)
    {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(mutex);
                return condition();
            },
            timeoutMs);
    }
};

// lib60870-C's client sends STARTDT act the instant its connection is open
// and asks at once for a station interrogation; the handler of the port's
// opened notification runs 1.5 s later, long after the station's first I
// frames. The connection's numbers were set before its first byte: the
// second interrogation, 2 s later, is answered on the same connection, and
// neither side refuses a sequence number.
TEST_F(ImpoliteConnections, StartDtAtOnceBeforeTheOpenedHandlerRuns)
{
    StartGateway(1500);
    ClientRecord record;
    std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)> connection(
        CS104_Connection_create("127.0.0.1", iec104Port), CS104_Connection_destroy);
    CS104_Connection client = connection.get();
    CS104_Connection_setConnectTimeout(client, 5000);
    CS104_Connection_setConnectionHandler(client, &ClientRecord::OnConnection, &record);
    CS104_Connection_setASDUReceivedHandler(client, &ClientRecord::OnAsdu, &record);
    ASSERT_TRUE(CS104_Connection_connect(client)) << m_gateway->Out();
    CS104_Connection_sendStartDT(client);
    CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    EXPECT_TRUE(record.Wait([&] { return record.startDtConfirmed == 1 && record.interrogationsDone == 1; }))
        << m_gateway->Out();
    // The opened handler has run by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    CS104_Connection_sendInterrogationCommand(client, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    EXPECT_TRUE(record.Wait([&] { return record.interrogationsDone == 2; })) << m_gateway->Out();
    {
        std::lock_guard<std::mutex> hold(record.mutex);
        EXPECT_EQ(0, record.closed);
    }
    EXPECT_EQ("", Joined(ConnectionFaults(m_gateway->Out())));
}

#endif

} // namespace
