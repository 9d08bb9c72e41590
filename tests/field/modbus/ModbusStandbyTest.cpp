// One box of a pair of gateways and a Modbus TCP device that serves one
// client at a time (libmodbus's slave side: the next connection waits in the
// listener's queue until the served one ends). The box's master channel
// holds no connection to the device while the box may not act, so the
// other box (a libmodbus client here) is served; once the box may act it
// connects at once and reads, and once it may not any more its connection
// ends as soon as its open request has its answer or its time-out.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <modbus/modbus.h>

#include "LibmodbusSlave.h"
#include "LogCapture.h"
#include "ModbusTestSupport.h"
#include "Wait.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"
#include "protocol/StepSchedule.h"
#include "system/ActingGate.h"

namespace kavex::test::modbus {
namespace {

using Ring = Gateway::Port::CircularBufferTemplate<65535>;

constexpr const char* kClosedLine = "connection to the device closed: this gateway is the standby of its pair";
constexpr const char* kNoneLine = "no connection to the device: this gateway is the standby of its pair";

void MayAct(bool may)
{
    Gateway::System::SetActingLease(may ? Gateway::System::SteadyMs() + 3600 * 1000 : 0);
}

// The other box of the pair, acting: a libmodbus client that connects,
// reads holding register 40002 of unit 1 and goes. -1: not served (its
// connection waits behind another client's) or refused.
int OtherBoxReads(uint16_t port)
{
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    if (client == nullptr)
        return -1;
    modbus_set_slave(client, 1);
    modbus_set_response_timeout(client, 1, 0);
    uint16_t value = 0;
    int answer = -1;
    if (modbus_connect(client) == 0 && modbus_read_registers(client, 1, 1, &value) == 1)
        answer = value;
    modbus_close(client);
    modbus_free(client);
    return answer;
}

// The box's port: the lease can be made to lapse as the master's next
// request goes to it, after the master asked for the lease and before the
// socket manager's pass takes the bytes (a side held up between the two).
class LapsingPort : public Gateway::Port::Network::TcpIpPort {
public:
    using TcpIpPort::TcpIpPort;
    using TcpIpPort::Write;
    void Write(const uint8_t* data, uint32_t length) override
    {
        if (lapseAtNextWrite.exchange(false))
            MayAct(false);
        TcpIpPort::Write(data, length);
    }
    std::atomic<bool> lapseAtNextWrite{false};
};

class StandbyBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The box starts as the standby of its pair, as every side does.
        MayAct(false);
        device = LibmodbusSlave::Tcp(1);
        setup = std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(
            nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"), device->Port());
        port = std::make_shared<LapsingPort>(&sockets, setup.get(), &buffers);
        bench = std::make_unique<MasterBench>(port);
        register40002 = bench->objects.Ai(40002, 0);
        bench->Start(TcpDeviceOptions());
        sockets.SetSelectTimeout(5);
        sockets.Start();
        // As the gateway starts a master's channel: its port writes only
        // while the side may act, and is registered with the socket manager.
        bench->channel.CoreConfigured();
        // Its first start: the socket manager makes no connection for it.
        ASSERT_TRUE(RunUntil([&] { return Lines(kNoneLine, "INFO") == 1; })) << "the standby connected to the device";
    }
    void TearDown() override
    {
        sockets.RequestStop();
        sockets.Join();
        bench.reset();
        port.reset();
        Gateway::System::ClearActingGate();
    }
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = DefaultWaitMs)
    {
        return bench->StepChannelUntil(done, advanceMs, timeoutMs);
    }
    // The register's value as the box's database holds it.
    bool Holds(uint16_t value)
    {
        return std::abs(bench->core.Ai(register40002).value * 32767 - value) < 1e-2;
    }
    std::size_t Lines(const std::string& text, const char* level = nullptr) { return log.Count(text, level); }
    // The warnings and errors logged, one a line, but for a late answer of
    // the device (a device thread held up on a loaded machine answers after
    // the request's time on the fake clock: its warning is the device's).
    std::string Warnings()
    {
        std::string text;
        for (const CapturedLine& line : log.Lines())
            if ((line.level == "WARN" || line.level == "ERROR") && line.message.rfind("Response dropped", 0) != 0)
                text += line.level + " " + line.message + "\n";
        return text;
    }
    // Connections the gateway made ("Connected to ...").
    std::size_t Connections()
    {
        std::size_t n = 0;
        for (const CapturedLine& line : log.Lines())
            n += line.message.rfind("Connected to ", 0) == 0;
        return n;
    }

    LogCapture log{""};
    libcpp::Communication::ThreadSafeBuffer in{new Ring};
    libcpp::Communication::ThreadSafeBuffer out{new Ring};
    Gateway::Port::IoBufferImpl buffers{&in, &out};
    std::unique_ptr<LibmodbusSlave> device;
    std::unique_ptr<Gateway::Port::Network::TcpIpClientSetup> setup;
    std::shared_ptr<LapsingPort> port;
    Gateway::Port::Network::SocketManagerImpl sockets;
    std::unique_ptr<MasterBench> bench;
    uint32_t register40002 = 0;
    int advanceMs = 1;
};

TEST_F(StandbyBox, HoldsNoConnectionWhileItMayNotActSoTheOtherBoxIsServed)
{
    device->SetHoldingRegister(1, 111);
    // Started as the standby (SetUp): no connection reached the device.
    EXPECT_EQ(device->Accepted(), 0u);
    EXPECT_EQ(OtherBoxReads(device->Port()), 111) << "the device serves the standby, not the active box";

    // The box may act: it connects at once (the fake clock stands, so no
    // retry delay runs out) and reads.
    MayAct(true);
    advanceMs = 0;
    ASSERT_TRUE(RunUntil([&] { return port->IsOpen(); })) << "not connected at once";
    advanceMs = 1;
    device->SetHoldingRegister(1, 222);
    ASSERT_TRUE(RunUntil([&] { return Holds(222); }));
    const std::size_t accepted = device->Accepted();

    // Standby again: the connection ends, and the other box is served.
    MayAct(false);
    ASSERT_TRUE(RunUntil([&] { return !port->IsOpen(); }));
    EXPECT_EQ(Lines(kClosedLine, "INFO"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return !device->HasClient(); }));
    device->SetHoldingRegister(1, 333);
    EXPECT_EQ(OtherBoxReads(device->Port()), 333);

    // No retry connects the standby, whatever time passes (retries wait 1
    // to 8 s on the fake clock), and its master is not stepped: nothing is
    // counted against the device, its objects keep their quality.
    advanceMs = 100;
    EXPECT_FALSE(RunUntil([&] { return device->Accepted() != accepted + 1 || port->IsOpen(); }, 300))
        << "the standby connected again";
    EXPECT_FALSE(bench->Master().isRemovedFromPolling());
    EXPECT_FALSE(bench->core.Ai(register40002).notTopical);
    EXPECT_FALSE(bench->core.Ai(register40002).invalid);

    // Active again: connected at once, and the value read anew.
    MayAct(true);
    advanceMs = 0;
    ASSERT_TRUE(RunUntil([&] { return port->IsOpen(); })) << "not connected at once";
    advanceMs = 1;
    ASSERT_TRUE(RunUntil([&] { return Holds(333); }));
    EXPECT_TRUE(log.ContainsFragment("connection to the device made again"));
    // A planned close is no fault: no warning, no removal from polling.
    EXPECT_EQ(Warnings(), "");
    EXPECT_FALSE(log.ContainsFragment("Remove from polling"));
    EXPECT_EQ(bench->Master().getTimeoutCounter(), 0u);
}

// The standby polls nothing: once it has let go of the device its channel
// asks the main tick for no step, however much time passes, until the side
// may act; then a step is owed at once. Before, the master's poll, never
// sent, was due at every step and the tick ran every tick period.
TEST_F(StandbyBox, AsksTheTickForNoStepUntilItMayAct)
{
    advanceMs = 100;
    ASSERT_TRUE(RunUntil([&] { return bench->channel.NextStepIn() == StepSchedule::kNever; }, 5000))
        << "a step is due every " << bench->channel.NextStepIn().count() << " ms";
    EXPECT_FALSE(RunUntil([&] { return bench->channel.NextStepIn() != StepSchedule::kNever; }, 300))
        << "a standby's step asked for another";
    MayAct(true);
    EXPECT_LE(bench->channel.NextStepIn(), StepSchedule::kNow) << "the side that may act waits to poll";
    advanceMs = 1;
    device->SetHoldingRegister(1, 123);
    ASSERT_TRUE(RunUntil([&] { return Holds(123); }));
    // The polling master owes its steps again.
    EXPECT_NE(bench->channel.NextStepIn(), StepSchedule::kNever);
}

// A request out when the side stops acting keeps its connection until it
// has its answer or its time-out: the device answers this side, and its
// answer (a value) is not thrown away by a close ahead of it.
TEST_F(StandbyBox, ARequestOutAtTheYieldKeepsTheConnectionUntilItTimesOut)
{
    MayAct(true);
    device->SetHoldingRegister(1, 444);
    ASSERT_TRUE(RunUntil([&] { return Holds(444); }));
    device->Misbehave(LibmodbusSlave::Misbehaviour::NoAnswer, 0, 0);
    ASSERT_TRUE(RunUntil([&] { return device->Misbehaved(); }));
    MayAct(false);
    // The fake clock stands: the request's wait does not end.
    advanceMs = 0;
    EXPECT_FALSE(RunUntil([&] { return !port->IsOpen(); }, 200)) << "closed while a request waited for its answer";
    // The request's time-out is owed a step.
    EXPECT_NE(bench->channel.NextStepIn(), StepSchedule::kNever);
    EXPECT_EQ(Lines(kClosedLine), 0u);
    // Its time-out ends it, and then the connection, which no retry makes
    // again while the side may not act.
    advanceMs = 5;
    ASSERT_TRUE(RunUntil([&] { return !port->IsOpen(); }));
    advanceMs = 100;
    EXPECT_FALSE(RunUntil([&] { return port->IsOpen(); }, 300)) << "the standby connected again";
    ASSERT_TRUE(WaitUntil([&] { return !device->HasClient(); }));
    EXPECT_EQ(OtherBoxReads(device->Port()), 444);
    EXPECT_EQ(Lines(kNoneLine, "INFO"), 2u) << "held once at the start, once after the close";
}

// The lease lapses as a request goes to the port: the socket manager sends
// none of it, so no answer can come. The master waits for none (the fake
// clock stands: no polling timeout runs out), counts no time-out, fails no
// read, and the channel lets the connection go as the standby's; acting
// again, the box reads at once. Before, the standby waited a polling timeout
// for the answer, then closed the connection as if the line held the
// request, its objects a read failed the poorer; a side that acted again
// within that time waited the rest of it.
TEST_F(StandbyBox, ARequestTheLapsedLeaseKeptFromTheDeviceIsNotAwaited)
{
    MayAct(true);
    device->SetHoldingRegister(1, 444);
    ASSERT_TRUE(RunUntil([&] { return Holds(444); }));
    advanceMs = 0;
    ASSERT_TRUE(RunUntil([&] { return !bench->Master().AwaitsAnswer(); }));
    const std::size_t requests = device->RequestCount();
    port->lapseAtNextWrite = true;
    ASSERT_TRUE(RunUntil([&] { return !Gateway::System::MayAct(); })) << "no request written";
    ASSERT_TRUE(RunUntil([&] { return !bench->Master().AwaitsAnswer(); })) << "the request that never left awaited";
    ASSERT_TRUE(RunUntil([&] { return !port->IsOpen(); }));
    EXPECT_EQ(Lines(kClosedLine, "INFO"), 1u);
    EXPECT_FALSE(log.ContainsFragment("request unanswered"));
    EXPECT_EQ(device->RequestCount(), requests) << "the request reached the device";

    MayAct(true);
    device->SetHoldingRegister(1, 555);
    ASSERT_TRUE(RunUntil([&] { return Holds(555); }));
    EXPECT_EQ(bench->Master().getTimeoutCounter(), 0u);
    EXPECT_FALSE(bench->core.Ai(register40002).notTopical);
    EXPECT_EQ(Warnings(), "");
}

// A device this side lost while it acted (out of polling: a lost field line
// for the pair's choice) is reached again by the standby: its port connects
// as before, the device is back in polling once the connection is made, and
// the connection ends at once. Without it a standby whose line healed would
// count it lost until it acted again.
TEST_F(StandbyBox, ADeviceLostWhileActingIsReachedAgainThenLetGo)
{
    MayAct(true);
    device->SetHoldingRegister(1, 555);
    ASSERT_TRUE(RunUntil([&] { return Holds(555); }));
    device->SetSilent(true);
    advanceMs = 20;
    ASSERT_TRUE(RunUntil([&] { return bench->Master().isRemovedFromPolling(); }));
    MayAct(false);
    device->SetSilent(false);
    ASSERT_TRUE(RunUntil([&] { return !bench->Master().isRemovedFromPolling(); })) << "the lost device was not reached";
    ASSERT_TRUE(RunUntil([&] { return !port->IsOpen() && Lines(kClosedLine, "INFO") == 1; }));
    const std::size_t connections = Connections();
    advanceMs = 100;
    EXPECT_FALSE(RunUntil([&] { return Connections() != connections || port->IsOpen(); }, 300))
        << "the standby connected again";
    EXPECT_EQ(OtherBoxReads(device->Port()), 555);
}

} // namespace
} // namespace kavex::test::modbus
