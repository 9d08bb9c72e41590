#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TcpTestPort.h"
#include "object/model/TypeCode.h"
#include "port/network/SocketManagerImpl.h"
#include "port/setup/SetupXmlForTest.h"
#include "system/ServiceStateWatch.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace tcp_ip_port_test {

using Gateway::Port::Network::SocketManagerImpl;
using kavex::test::LogCapture;
using kavex::test::TcpTestPort;
using kavex::test::Printed;

namespace {

} // namespace

// The thread of the manager is not started here: the port's own behaviour is
// driven the way the manager's thread drives it.
class TcpIpPortTest : public ::testing::Test {
protected:
    SocketManagerImpl m_manager;
    LogCapture m_log{"test.tcpport"};
};

// Opening begins a new connection with both buffers empty (nothing of the
// earlier connection is sent on it or taken as its own), then writes the
// identification text when there is one.
TEST_F(TcpIpPortTest, OpeningSendsTheDeviceIdentificationOnlyWhenInUseWithText)
{
    struct Case {
        const char* child;
        bool logged;
        const char* out;  // the out buffer afterwards; null: empty
    } const cases[] = {
        {"", false, nullptr},
        {"<GprsDeviceIdentification><![CDATA[ID-1]]></GprsDeviceIdentification>", false, nullptr},
        {"<GprsDeviceIdentification inUse='0'><![CDATA[ID-1]]></GprsDeviceIdentification>", false, nullptr},
        {"<GprsDeviceIdentification inUse='1'>no clear section</GprsDeviceIdentification>", true, nullptr},
        {"<GprsDeviceIdentification inUse='1'><![CDATA[ID-1 \"x\"]]></GprsDeviceIdentification>", true,
         "ID-1 \"x\""},
        {"<GprsDeviceIdentification inUse='true'><![CDATA[T]]></GprsDeviceIdentification>", true, "T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child);
        TcpTestPort port(&m_manager, TcpTestPort::Server(2404, "10.1.2.0"), "test.tcpport");
        port.setup->SetSetup(kavex::test::ParseSetup(
            std::string("<Port class='TcpIpServer'>") + c.child + "</Port>", "Port"));
        port.in.Push('i');
        port.out.Push('o');
        int toSend = 0;
        port.port->dataToSend.connect([&] { ++toSend; });
        m_log.Clear();

        port.port->PortIsOpen();
        EXPECT_TRUE(port.port->IsOpen());
        EXPECT_EQ(1, port.opened);
        EXPECT_EQ(c.logged ? 1u : 0u, m_log.Lines().size());
        if (c.logged) {
            EXPECT_TRUE(m_log.Contains("Send GPRS TDC connect ID"));
        }
        std::string out;
        while (!port.out.IsEmpty())
            out += static_cast<char>(port.out.Pop());
        EXPECT_EQ(c.out ? c.out : "", out);
        EXPECT_EQ(0u, port.in.Size());
        EXPECT_EQ(1u, port.port->GetConnectionId());
        EXPECT_EQ(c.out ? 1 : 0, toSend);
    }
}

// Each connection the port opens has an identity greater than the last:
// bytes are taken and written only for the port's current connection, and
// a close or a write named for an earlier one does nothing.
TEST_F(TcpIpPortTest, BytesAndWritesNameTheirConnection)
{
    TcpTestPort port(&m_manager, TcpTestPort::Server(2404, "10.1.2.0"), "test.tcpport");
    EXPECT_EQ(0u, port.port->GetConnectionId());
    port.port->PortIsOpen();
    const uint64_t first = port.port->GetConnectionId();
    EXPECT_TRUE(port.port->IsConnectionOpen(first));
    port.in.Push('a');
    uint8_t bytes[4] = {};
    EXPECT_EQ(1u, port.port->TakeReceived(first, bytes, sizeof bytes));
    EXPECT_EQ('a', bytes[0]);

    port.port->NotifyClosed();
    EXPECT_FALSE(port.port->IsConnectionOpen(first));
    port.port->PortIsOpen();
    const uint64_t second = port.port->GetConnectionId();
    EXPECT_GT(second, first);
    EXPECT_FALSE(port.port->IsConnectionOpen(first));
    EXPECT_TRUE(port.port->IsConnectionOpen(second));
    port.in.Push('b');
    EXPECT_EQ(0u, port.port->TakeReceived(first, bytes, sizeof bytes));
    EXPECT_EQ(1u, port.in.Size());
    EXPECT_FALSE(port.port->WriteToConnection(first, bytes, 1));
    EXPECT_TRUE(port.out.IsEmpty());
    EXPECT_TRUE(port.port->WriteToConnection(second, bytes, 1));
    EXPECT_EQ(1u, port.out.Size());
    EXPECT_EQ(1u, port.port->TakeReceived(second, bytes, sizeof bytes));
    EXPECT_EQ('b', bytes[0]);
}

// Bytes the connection's socket holds that the manager's thread has not
// read yet are on their way to the in buffer: a master whose response timer
// runs out meanwhile waits for them. Without a socket, nothing is.
TEST_F(TcpIpPortTest, BytesTheSocketHoldsAreOnTheirWay)
{
    TcpTestPort port(&m_manager, TcpTestPort::Server(2404, "10.1.2.0"), "test.tcpport");
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    EXPECT_FALSE(port.port->IsInputOnItsWay());
    port.port->SetDescriptor(ends[0]);
    EXPECT_FALSE(port.port->IsInputOnItsWay());
    ASSERT_EQ(::write(ends[1], "ab", 2), 2);
    EXPECT_TRUE(port.port->IsInputOnItsWay());
    char taken[2];
    ASSERT_EQ(::read(ends[0], taken, sizeof taken), 2);
    EXPECT_FALSE(port.port->IsInputOnItsWay());
    ASSERT_EQ(::write(ends[1], "c", 1), 1);
    port.port->SetDescriptor(-1);
    EXPECT_FALSE(port.port->IsInputOnItsWay());
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST_F(TcpIpPortTest, ClosedAndConnectFailedClearTheOpenFlag)
{
    TcpTestPort port(&m_manager, TcpTestPort::Client("192.168.010.001", 502), "test.tcpport");
    EXPECT_EQ(Gateway::Object::TypeCode::TcpIpPort, port.port->GetType());
    EXPECT_EQ("192.168.010.001:502", Printed(*port.port));
    EXPECT_FALSE(port.port->IsOpen());
    // Each change of the open state is reported (a pair's side counts its
    // faults from it), and only a change.
    const uint64_t changes = Gateway::System::ServiceStateChanges();
    port.port->PortIsOpen();
    EXPECT_TRUE(port.port->IsOpen());
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changes, 1u);
    port.port->NotifyConnectFailed();
    EXPECT_FALSE(port.port->IsOpen());
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changes, 2u);
    port.port->NotifyConnectFailed();
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changes, 2u) << "closed already";
    port.port->PortIsOpen();
    port.port->NotifyClosed();
    EXPECT_FALSE(port.port->IsOpen());
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changes, 4u);

    // ReadWrite moves nothing; Close without a connection does nothing.
    port.in.Push(1);
    port.out.Push(2);
    port.port->ReadWrite();
    port.port->Close("nothing to close");
    EXPECT_EQ(1u, port.in.Size());
    EXPECT_EQ(1u, port.out.Size());
    EXPECT_EQ(1, port.closed);  // the one notified above
    port.port->ClearBuffers();
    EXPECT_TRUE(port.in.IsEmpty());
    EXPECT_TRUE(port.out.IsEmpty());
}

// The identity of a connection and the port's open state change together.
// While the port begins its next connection (here: while it empties its
// buffers for it), another thread asks whether the earlier connection is
// open: it must never find it so. A channel's step that did would take the
// new line for the earlier connection, find that connection gone the moment
// after and count a loss of its link that never happened.
TEST_F(TcpIpPortTest, TheEarlierConnectionNeverReadsOpenWhileTheNextBegins)
{
    using Gateway::Port::Network::TcpIpPort;
    struct ProbingPort : TcpIpPort {
        using TcpIpPort::TcpIpPort;
        void ClearBuffers() override
        {
            if (probing) {
                const uint64_t earlier = GetConnectionId();
                answer = std::async(std::launch::async, [this, earlier] { return IsConnectionOpen(earlier); });
                // Time enough for the other thread to answer, unless it has
                // to wait for the new connection to be begun.
                answer.wait_for(std::chrono::milliseconds(100));
            }
            TcpIpPort::ClearBuffers();
        }
        bool probing = false;
        std::future<bool> answer;
    };
    TcpTestPort rings(&m_manager, TcpTestPort::Client("127.0.0.1", 2404), "test.tcpport");
    ProbingPort port(&m_manager, rings.setup.get(), &rings.buffers);
    port.probing = true;
    for (int connection = 1; connection <= 2; ++connection) {
        port.PortIsOpen();
        ASSERT_TRUE(port.answer.valid());
        EXPECT_FALSE(port.answer.get()) << "connection " << connection - 1 << " read open while "
                                        << connection << " began";
        EXPECT_TRUE(port.IsConnectionOpen(port.GetConnectionId()));
        port.NotifyClosed();
    }
}

} // namespace tcp_ip_port_test
