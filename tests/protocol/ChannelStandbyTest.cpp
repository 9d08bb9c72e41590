// The connection a master's channel makes to its device (a TCP client port
// through the socket manager, to a listener of the test's own on loopback)
// exists only while this gateway may act: the standby of a pair holds none,
// and the side that begins to act makes it at once. One table across the
// channel kinds; a channel of a slave (a centre-facing protocol) keeps its
// connection whatever the side's state. The kernel judges: the listener's
// queue holds no connection of the standby, and the accepted end reads the
// close.
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "Wait.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"
#include "protocol/Channel2.h"
#include "system/ActingGate.h"

using namespace kavex::test;

namespace {

constexpr const char* kClosedLine = "connection to the device closed: this gateway is the standby of its pair";
constexpr const char* kNoneLine = "no connection to the device: this gateway is the standby of its pair";

void MayAct(bool may)
{
    Gateway::System::SetActingLease(may ? Gateway::System::SteadyMs() + 3600 * 1000 : 0);
}

// A listening socket on 127.0.0.1, at a free port.
struct Listener {
    Listener()
    {
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(descriptor, 4) == 0 &&
            ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (accepted >= 0)
            ::close(accepted);
        ::close(descriptor);
    }
    // A connection waits in the listener's queue.
    bool Waiting() const
    {
        pollfd ready{descriptor, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    bool Accept()
    {
        accepted = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted >= 0;
    }
    // The accepted connection was closed by the other end.
    bool PeerClosed() const
    {
        pollfd ready{accepted, POLLIN, 0};
        uint8_t byte = 0;
        return ::poll(&ready, 1, 0) == 1 && ::recv(accepted, &byte, 1, MSG_DONTWAIT) == 0;
    }

    int descriptor = -1;
    int accepted = -1;
    uint16_t port = 0;
};

const char* const kMasterXml = "<Protocol><Type isMaster=\"true\">MODBUS</Type><PollingTimeout>500</PollingTimeout></Protocol>";

} // namespace

TEST(ChannelStandby, AMastersConnectionToItsDeviceExistsOnlyWhileTheSideMayAct)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    struct Case {
        const char* name;
        bool channel2;  // a Channel2 (a protocol doing its own I/O), else a byte channel
        bool master;
    };
    const Case cases[] = {
        {"byte channel of a master (104, 101 controlling station)", false, true},
        {"Channel2 of a master (Modbus, SPA-Bus, meters)", true, true},
        {"byte channel of a slave (a centre's road)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;  // stands: no retry delay of the socket manager runs out
        FakeCore core;
        LogCapture log{""};
        Listener device;
        ASSERT_NE(device.port, 0);
        Gateway::Port::Network::SocketManagerImpl sockets;
        sockets.SetSelectTimeout(5);
        sockets.Start();
        std::unique_ptr<CChannel> channel = c.channel2 ? std::make_unique<Channel2>(&core, nullptr, SetupNode())
                                                       : std::make_unique<CChannel>(&core, nullptr, SetupNode());
        Gateway::Port::Network::TcpIpClientSetup setup(nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"),
                                                       device.port);
        TestBuffers buffers;
        auto port = std::make_shared<Gateway::Port::Network::TcpIpPort>(&sockets, &setup, &buffers.pair);
        channel->AddPort(port);
        std::unique_ptr<CProtocol> protocol;
        if (c.channel2) {
            auto own = std::make_unique<ScriptedChannel2Protocol>(channel.get(), nullptr);
            own->Configure(SetupNode(XMLNode::parseString(kMasterXml, "Protocol")));
            protocol = std::move(own);
        } else {
            protocol = std::make_unique<ScriptedProtocol>(channel.get(), nullptr, SetupNode(), c.master);
        }
        ASSERT_EQ(protocol->isMaster(), c.master);
        const auto stepUntil = [&](const std::function<bool()>& done) {
            return WaitUntil([&] {
                channel->channelMain();
                return done();
            });
        };

        // Started as the standby.
        MayAct(false);
        channel->CoreConfigured();
        if (c.master) {
            ASSERT_TRUE(stepUntil([&] { return log.Contains(kNoneLine); }));
            EXPECT_FALSE(device.Waiting()) << "the standby connected";
            MayAct(true);
        }
        // Acting (or a slave's channel): connected, and at once.
        ASSERT_TRUE(stepUntil([&] { return port->IsOpen(); }));
        ASSERT_TRUE(device.Accept());

        MayAct(false);
        if (c.master) {
            ASSERT_TRUE(stepUntil([&] { return !port->IsOpen(); }));
            ASSERT_TRUE(WaitUntil([&] { return device.PeerClosed(); }));
            std::size_t closed = 0, warnings = 0;
            for (const CapturedLine& line : log.Lines()) {
                closed += line.message == kClosedLine && line.level == "INFO";
                warnings += line.level == "WARN" || line.level == "ERROR";
            }
            EXPECT_EQ(closed, 1u);
            EXPECT_EQ(warnings, 0u);
            // Acting again: made again at once.
            MayAct(true);
            ASSERT_TRUE(stepUntil([&] { return port->IsOpen(); }));
            ASSERT_TRUE(WaitUntil([&] { return device.Waiting(); }));
        } else {
            for (int i = 0; i < 20; ++i)
                channel->channelMain();
            EXPECT_TRUE(port->IsOpen());
            EXPECT_FALSE(device.PeerClosed());
            EXPECT_FALSE(log.ContainsFragment("connection to the device"));
        }
        sockets.RequestStop();
        sockets.Join();
        protocol.reset();
        channel.reset();
    }
}
