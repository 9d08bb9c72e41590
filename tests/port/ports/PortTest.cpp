/*
 * Checks what ports have in common: writes that fill the out buffer and announce it, signals,
 * loggers and the counting of lost input. FakePort serves as the concrete port, since it moves no
 * data and leaves the buffers as the test filled them. The setup and buffers belong to the test
 * and are handed to the port as pointers, so they have to outlive it. Further tests cover the
 * connection state with its change counter and the abstract AnyPort.
 */
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "PortsTestSupport.h"
#include "object/model/TypeCode.h"
#include "port/AnyPort.h"
#include "port/ConnectionState.h"
#include "system/ServiceStateWatch.h"
#include "port/FakePort.h"
#include "port/buffer/BufferTemplate.h"
#include "port/setup/NoPortSetup.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace port_test {

using Gateway::Port::ConnectionState;
using Gateway::Port::FakePort;
using Gateway::Port::NoPortSetup;
using kavex::test::Contents;
using kavex::test::OwnedPair;
using kavex::test::Printed;
using kavex::test::Xml;

namespace {

// A fake port over buffers the test owns, counting its five signals.
class PortBase : public ::testing::Test {
protected:
    // The port already holds the address of m_setup when the element is set here; it reads the
    // setup through that pointer, so the later change is visible to it.
    PortBase()
    {
        m_setup.SetSetup(Xml("<Port class='Modem'><Name>COM7</Name></Port>", "Port"));
        // The order of this list fixes the meaning of the five numbers that the tests compare with
        // Counts().
        for (auto* signal : {&m_port.dataReceived, &m_port.closed, &m_port.connectFailed,
                             &m_port.opened, &m_port.dataToSend}) {
            // The handler keeps the index and not a reference to the counter, because later
            // push_back calls may move the vector's elements.
            const std::size_t index = m_counts.size();
            m_counts.push_back(0);
            signal->connect([this, index] { ++m_counts[index]; });
        }
    }
    // dataReceived, closed, connectFailed, opened, dataToSend
    std::vector<int> Counts() const { return m_counts; }

    NoPortSetup m_setup;
    OwnedPair m_buffers;
    // Declared after the setup and the buffers whose addresses it takes, so it is destroyed before
    // them.
    FakePort m_port{&m_setup, &m_buffers.pair};
    std::vector<int> m_counts;
};

// A handler of dataToSend may rely on finding the complete write in the out buffer, not just its
// first byte.
TEST_F(PortBase, WritesPushInOrderAndAnnounceOnceAfterTheLastByte)
{
    Gateway::Port::BufferTemplate<4> three;
    for (uint8_t b : {0x68, 0x04, 0x43})
        three.Push(b);
    const Gateway::Port::BufferTemplate<4> empty{};
    const uint8_t bytes[] = {0x10, 0x5B, 0x01};

    struct Case {
        const char* what;
        std::function<void(FakePort&)> write;
        std::string expected;
        int signals;
    };
    // The two empty writes differ: a length of 0 raises no signal, while an empty buffer still
    // raises one. A handler must therefore cope with having nothing to send.
    const Case cases[] = {
        {"pointer, length 0", [&](FakePort& p) { p.Write(bytes, 0); }, "", 0},
        {"empty buffer", [&](FakePort& p) { p.Write(empty); }, "", 1},
        {"one byte", [&](FakePort& p) { p.Write(uint8_t{0xE5}); }, "\xE5", 1},
        {"pointer, 3 bytes", [&](FakePort& p) { p.Write(bytes, 3); }, "\x10\x5B\x01", 1},
        {"buffer of 3", [&](FakePort& p) { p.Write(three); }, "\x68\x04\x43", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffers are shared by all rows, so what the previous row wrote has to go first.
        m_buffers.out.Clear();
        std::vector<std::string> seenAtSignal;
        // Records the out buffer as it is at the moment of the signal. If the signal came too
        // early, a shorter text would be stored.
        auto watch = m_port.dataToSend.connect([&] { seenAtSignal.push_back(Contents(m_buffers.out)); });
        c.write(m_port);
        // The handler refers to seenAtSignal, which ends with this round of the loop while m_port
        // lives on, so it must be disconnected here.
        watch.disconnect();
        EXPECT_EQ(Contents(m_buffers.out), c.expected);
        // Stops the test on a wrong count, so that the element read below is sure to exist.
        ASSERT_EQ(static_cast<int>(seenAtSignal.size()), c.signals);
        if (c.signals == 1) {
            EXPECT_EQ(seenAtSignal[0], c.expected);  // emitted after the last byte
        }
        EXPECT_TRUE(m_buffers.in.IsEmpty());
    }
}

TEST_F(PortBase, EachNotificationRaisesItsOwnSignal)
{
    m_port.NotifyDataReceived();
    m_port.NotifyClosed();
    m_port.NotifyClosed();
    m_port.NotifyConnectFailed();
    m_port.NotifyOpened();
    m_port.PortIsOpen();
    m_port.NotifyDataToSend();
    // In the order of Counts(): two for closed from the two NotifyClosed() calls, and two for
    // opened because PortIsOpen() raises the same signal as NotifyOpened().
    EXPECT_EQ(Counts(), (std::vector<int>{1, 2, 1, 2, 1}));
    EXPECT_TRUE(m_buffers.out.IsEmpty());  // NotifyDataToSend writes nothing
}

TEST_F(PortBase, LoggersStartAsRootAndEmptyAndAreReplaced)
{
    // The port's own logger can be used from the start, but the read and write loggers are null
    // until they are set, so code using them has to check first.
    EXPECT_EQ(m_port.GetLogger(), log4cxx::Logger::getRootLogger());
    EXPECT_EQ(m_port.GetReadLogger(), nullptr);
    EXPECT_EQ(m_port.GetWriteLogger(), nullptr);

    const auto port = log4cxx::Logger::getLogger("ch1.port2");
    const auto read = log4cxx::Logger::getLogger("ch1.port2.read");
    const auto write = log4cxx::Logger::getLogger("ch1.port2.write");
    m_port.SetLogger(port);
    m_port.SetReadLogger(read);
    m_port.SetWriteLogger(write);
    EXPECT_EQ(m_port.GetLogger(), port);
    // Goes through the const overload, which has to return the same logger.
    EXPECT_EQ(std::as_const(m_port).GetLogger(), port);
    EXPECT_EQ(m_port.GetReadLogger(), read);
    EXPECT_EQ(m_port.GetWriteLogger(), write);
}

TEST_F(PortBase, SetupIsThePortElementAndConfigureChangesNothing)
{
    EXPECT_EQ(m_port.GetSetup().GetChild("Name").GetText<std::string>(), "COM7");
    m_port.Configure();
    // The counters have been connected since the fixture was built, so a signal raised by
    // Configure() would show up here.
    EXPECT_EQ(Counts(), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(m_buffers.in.IsEmpty());
    EXPECT_TRUE(m_buffers.out.IsEmpty());
}

// Bytes of a line that cannot be held back: a full in ring keeps the newest,
// the lost ones are counted, and a burst of losses is logged once, by the
// first report that loses nothing.
TEST_F(PortBase, UnheldInputKeepsTheNewestBytesAndLogsEachBurstOnce)
{
    // The port must log under the same name that the capture below listens to, or no line would be
    // seen.
    m_port.SetLogger(log4cxx::Logger::getLogger("port.unheld"));
    kavex::test::LogCapture log("port.unheld");
    std::string sent;
    // Sends the next n letters of a repeating alphabet and remembers them in sent, so the kept
    // bytes can be compared with the end of the whole stream. n may be at most 64, the size of the
    // local array.
    auto push = [&](uint32_t n) {
        uint8_t bytes[64];
        for (uint32_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<uint8_t>('A' + (sent.size() % 26));
            sent.push_back(static_cast<char>(bytes[i]));
        }
        return m_port.PushUnheld(bytes, n);
    };
    EXPECT_EQ(push(40), 0u);
    m_port.ReportReceiveLoss(0);
    // The ring holds 64 bytes and 40 are in it, so 40 more lose 16 and the next 10 lose 10,
    // together 26. The sum is the same whichever of the two calls runs first.
    const uint32_t lost = push(40) + push(10);
    EXPECT_EQ(lost, 26u);
    // Losses reported in a row are only added up; the total waits for the report of 0 that ends
    // the burst.
    m_port.ReportReceiveLoss(16);
    m_port.ReportReceiveLoss(10);
    EXPECT_TRUE(log.Lines().empty()) << "the burst is still going on";
    m_port.ReportReceiveLoss(0);
    // With no new loss since the last line, another report of 0 logs nothing.
    m_port.ReportReceiveLoss(0);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Receive buffer full, 26 received bytes lost"});
    EXPECT_EQ(m_port.GetDroppedCount(), 26u);
    // 90 bytes were sent and 26 lost, so the last 64 have to be there, in order.
    EXPECT_EQ(Contents(*m_buffers.pair.GetIn()), sent.substr(sent.size() - 64));
}

TEST(FakePortTest, StaysOpenTakesWritesAndMovesNothing)
{
    NoPortSetup setup;
    OwnedPair buffers;
    std::vector<std::string> signals;
    {
        // The inner block ends the port's life before the checks that follow it, which use the
        // setup and buffers again.
        FakePort port(&setup, &buffers.pair);
        port.dataToSend.connect([&] { signals.push_back("dataToSend"); });
        port.closed.connect([&] { signals.push_back("closed"); });
        port.connectFailed.connect([&] { signals.push_back("connectFailed"); });

        EXPECT_EQ(port.GetType(), Gateway::Object::TypeCode::FakePort);
        EXPECT_EQ(Printed(port), "Fake port");
        EXPECT_EQ(port.GetPortSetup(), &setup);
        EXPECT_EQ(port.GetIoBuffer(), &buffers.pair);

        const uint8_t bytes[] = {1, 2, 3};
        port.Write(bytes, 3);
        buffers.in.Push(9);  // from another component
        // Has nothing to carry data to: the three written bytes stay in the out buffer and the
        // foreign one in the in buffer.
        port.ReadWrite();
        EXPECT_EQ(buffers.out.Size(), 3u);
        EXPECT_EQ(buffers.in.Size(), 1u);

        // Neither closes the port nor raises the closed signal, as the list of signals shows at
        // the end.
        port.Close("Removed from polling");
        EXPECT_TRUE(port.IsOpen());

        port.ClearBuffers();
        EXPECT_TRUE(buffers.in.IsEmpty());
        EXPECT_TRUE(buffers.out.IsEmpty());
    }
    // The single entry comes from the one Write(); ReadWrite(), Close(), ClearBuffers() and the
    // destructor added none.
    EXPECT_EQ(signals, std::vector<std::string>{"dataToSend"});
    // The setup and the pair outlive the port.
    buffers.pair.PushOut(7);
    EXPECT_EQ(buffers.out.Size(), 1u);
    EXPECT_EQ(setup.GetType(), Gateway::Object::TypeCode::NoPortSetup);
}

TEST(PortSignals, DestroyingThePortDisconnectsItsHandlers)
{
    NoPortSetup setup;
    OwnedPair buffers;
    // Held by pointer so that the port can be destroyed while the connection object is still in
    // scope.
    auto port = std::make_unique<FakePort>(&setup, &buffers.pair);
    const Gateway::Port::PortConnection connection = port->opened.connect([] {});
    EXPECT_TRUE(connection.connected());
    EXPECT_EQ(port->opened.num_slots(), 1u);
    port.reset();
    EXPECT_FALSE(connection.connected());
    connection.disconnect();  // harmless afterwards
}

// Whoever calls Write() has to expect exceptions from handlers. The data is already in the out
// buffer by then, so writing it again would send it twice.
TEST(PortSignals, AThrowingHandlerReachesTheCodeThatEmits)
{
    NoPortSetup setup;
    OwnedPair buffers;
    FakePort port(&setup, &buffers.pair);
    port.dataToSend.connect([] { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(port.Write(uint8_t{1}), std::runtime_error);
    EXPECT_EQ(buffers.out.Size(), 1u);  // the byte was pushed before the emission
}

// A line that opens or closes is reported as a change of what the gateway
// serves (a pair's side counts its faults from it); a change between two
// states of a closed line is none.
TEST(ConnectionStateTest, CodesAndPrintedNames)
{
    ConnectionState state;
    const auto printed = [&] {
        std::ostringstream out;
        state.Print(out);
        return out.str();
    };
    // Only differences from this starting value are compared, so changes counted earlier do not
    // matter.
    const uint64_t changes = Gateway::System::ServiceStateChanges();
    const auto reported = [&] { return Gateway::System::ServiceStateChanges() - changes; };
    // A new state begins as Retry, code 12, and counts as not connected; 11 is Connected and 13
    // Disconnected.
    EXPECT_EQ(state.GetState(), 12);
    EXPECT_FALSE(state.IsConnected());
    EXPECT_EQ(printed(), "Retry");

    state.SetConnected();
    EXPECT_EQ(std::as_const(state).GetState(), 11);
    EXPECT_TRUE(state.IsConnected());
    EXPECT_EQ(printed(), "Connected");
    EXPECT_EQ(reported(), 1u);
    state.SetConnected();
    // Setting the state it already has is no change and must not be counted again.
    EXPECT_EQ(reported(), 1u);

    state.SetDisconnected();
    EXPECT_EQ(state.GetState(), 13);
    EXPECT_FALSE(state.IsConnected());
    EXPECT_EQ(printed(), "Disconnected");
    EXPECT_EQ(reported(), 2u);

    state.SetRetry();
    EXPECT_EQ(printed(), "Retry");
    // Disconnected and Retry both mean a closed line, so going from one to the other leaves the
    // count at 2.
    EXPECT_EQ(reported(), 2u);
    state.SetConnected();
    state.SetRetry();
    // Opening adds the third change and falling back to Retry the fourth, so leaving Connected
    // counts for Retry just as for Disconnected.
    EXPECT_EQ(reported(), 4u);
}

// The abstract kind only adds its code and printed form.
class SomePort : public Gateway::Port::AnyPort {
public:
    // Passes itself as the context, which GetContext() later hands back.
    SomePort() : AnyPort(this) {}
    // Null on purpose: GetSetup() of the base has to cope with it and return an empty node.
    Gateway::Port::PortSetup* GetPortSetup() override { return nullptr; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return nullptr; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return nullptr; }
    bool IsOpen() override { return false; }
    void ClearBuffers() override {}
    void Close(const std::string&) override {}
    void ReadWrite() override {}
};

TEST(AnyPortTest, CodePrintAndEmptyMembers)
{
    SomePort port;
    EXPECT_EQ(port.GetType(), Gateway::Object::TypeCode::AnyPort);
    // The blank at the end belongs to the expected text.
    EXPECT_EQ(Printed(port), "AnyPort ");
    EXPECT_EQ(port.GetContext(), &port);
    EXPECT_EQ(port.GetOwned(), nullptr);
    EXPECT_TRUE(port.GetSetup().isEmpty());  // no port setup, no node
}

} // namespace

} // namespace port_test
