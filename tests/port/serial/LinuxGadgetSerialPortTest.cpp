/*
 * Steps a gadget serial port over a pseudo-terminal on a fake clock to check its quiet-line rule:
 * once more than 5000 ms pass without traffic, a step fails and closes the port, and a later step
 * reopens it. PortWatch counts the openings and closings, and the pty's master end shows what was
 * sent.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "PtyPair.h"
#include "Wait.h"
#include "SerialTestSupport.h"
#include "port/serial/FixedSerialPortFinder.h"
#include "port/serial/LinuxGadgetSerialPort.h"

using libcpp::Communication::LinuxGadgetSerialPort;
using namespace kavex::test;

namespace {

class GadgetPortOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port holds plain pointers to the setup and the buffer pair. Both are declared before
        // it, so they are destroyed after it.
        port = std::make_shared<LinuxGadgetSerialPort>(
            std::make_unique<Gateway::Port::FixedSerialPortFinder>(pty.SlavePath()), setup.get(),
            &buffers.pair);
        watch = std::make_unique<PortWatch>(*port);
    }

    FakeClock clock;
    LogCapture log{"test.serial.port"};
    PtyPair pty;
    SerialBuffers buffers;
    std::unique_ptr<libcpp::Configuration::SerialPortConf> setup = LineSetup();
    std::shared_ptr<LinuxGadgetSerialPort> port;
    std::unique_ptr<PortWatch> watch;
};

TEST_F(GadgetPortOnPty, AQuietLineIsReopenedAndEachOpenSendsAZeroByte)
{
    EXPECT_EQ("", StepError(*port));
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(std::string(1, '\0'), pty.Receive(1));

    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        clock.AdvanceMs(5000);
        EXPECT_EQ("", StepError(*port));
        // Exactly 5000 ms of quiet is still accepted; the least bit more closes the line.
        clock.Advance(1);
        EXPECT_EQ("Failed to read/write, because no data detected.", StepError(*port));
        EXPECT_EQ(cycle, watch->closed);
        EXPECT_TRUE(log.Contains("Close, Failed to read/write, because no data detected."));
        clock.AdvanceMs(1001);  // the delay is back at 500 after each open
        EXPECT_EQ("", StepError(*port));
        EXPECT_EQ(cycle + 1, watch->opened);
        EXPECT_EQ(std::string(1, '\0'), pty.Receive(1));
    }
}

TEST_F(GadgetPortOnPty, BytesWaitingInEitherBufferKeepTheLineOpen)
{
    port->ReadWrite();
    // Takes the zero byte sent at opening, so that the later Receive sees only the reply.
    pty.Receive(1);

    pty.Send("?");
    ASSERT_TRUE(WaitUntil([&] {
        port->ReadWrite();
        return !buffers.in.IsEmpty();
    }));
    // Received bytes still waiting for the channel count as traffic.
    clock.AdvanceMs(4000);
    // The unread byte restarts the quiet time at each step; otherwise the second step, 8000 ms on,
    // would fail.
    EXPECT_EQ("", StepError(*port));
    clock.AdvanceMs(4000);
    EXPECT_EQ("", StepError(*port));
    buffers.in.Clear();

    // So does a reply still queued when a step starts.
    clock.AdvanceMs(4000);
    buffers.out.Push('!');
    EXPECT_EQ("", StepError(*port));
    EXPECT_EQ("!", pty.Receive(1));
    clock.AdvanceMs(4000);
    EXPECT_EQ("", StepError(*port));
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(0, watch->closed);

    // The last traffic was the reply, 4000 ms before the previous step, so this makes 5001 ms.
    clock.AdvanceMs(1001);
    EXPECT_EQ("Failed to read/write, because no data detected.", StepError(*port));
}

} // namespace
