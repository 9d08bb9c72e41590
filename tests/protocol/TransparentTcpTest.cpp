// The transparent channel between two TCP server ports of a running socket
// manager: the channel steps as bytes arrive, a 2 ms tick as fallback, and
// a sender much faster than the channel is held by TCP instead of losing
// bytes.
#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "port/network/LoopbackPeer.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpTestPort.h"
#include "protocol/TransparentChannel.h"
#include "StandInCore.h"

using namespace kavex::test;

namespace {

// The core's side of a transparent channel: its I/O service, run by the
// test on its own thread.
class RunningCore : public StandInCore {
public:
    RunningCore() : StandInCore("TransparentTcp") {}
    CDatabaseEngine& GetDatabase() override { throw std::logic_error("no database"); }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
};

std::string RandomBytes(std::size_t n)
{
    std::mt19937 random(7);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

} // namespace

TEST(TransparentTcp, OneMegabyteArrivesWholeAndInOrder)
{
    RunningCore core;
    Gateway::Port::Network::SocketManagerImpl manager;
    manager.SetListenAddress("127.0.0.1");
    const uint16_t numberA = FreePort(), numberB = FreePort();
    TcpTestPort a(&manager, TcpTestPort::Server(numberA, "0.0.0.0"), "TransparentTcp.A");
    TcpTestPort b(&manager, TcpTestPort::Server(numberB, "0.0.0.0"), "TransparentTcp.B");
    {
        TransparentChannel channel(&core, nullptr, SetupNode());
        channel.AddPort(a.port);
        channel.AddPort(b.port);
        channel.EnableStepOnReceive();
        manager.Start();
        a.port->Configure();
        b.port->Configure();

        auto work = boost::asio::make_work_guard(core.GetIoService());
        std::thread service([&] { core.GetIoService().run(); });
        std::atomic<bool> ticking{true};
        std::thread tick([&] {
            while (ticking) {
                channel.channelMain();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });

        PeerSocket to = PeerSocket::Connect(numberA);
        PeerSocket from = PeerSocket::Connect(numberB);
        ASSERT_TRUE(to.IsValid() && from.IsValid());
        ASSERT_TRUE(WaitUntil([&] { return a.opened == 1 && b.opened == 1; }));

        const std::string sent = RandomBytes(1 << 20);
        std::thread sender([&] { to.Send(sent); });
        const std::string received = from.Read(sent.size(), 20000);
        sender.join();
        ticking = false;
        tick.join();
        channel.DisableStepOnReceive();
        work.reset();
        core.GetIoService().stop();
        service.join();
        ASSERT_EQ(sent.size(), received.size());
        EXPECT_TRUE(sent == received) << "the bytes arrived out of order or changed";
    }
    manager.RequestStop();
    manager.Join();
}
