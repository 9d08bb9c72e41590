// The time module protocol against a module simulator on a pseudo-terminal:
// the link port is a real serial port whose service step the test runs,
// the tunnelled ports are the gateway's ports 3, 4 and 5, and the time the
// module reports ends in a step of the (fake) system clock.
#include <memory>
#include <string>
#include <vector>

#include <cstdlib>

#include <gtest/gtest.h>

#include "../CoprocessorTestSupport.h"
#include "ModuleSimulator.h"
#include "ModuleTestLink.h"
#include "PtyPair.h"
#include "RtcModuleTestSupport.h"
#include "Wait.h"
#include "coprocessor/clock/TimeConversions.h"
#include "coprocessor/module/RtcModule.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/Channel2.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupProtocol.h"

namespace {

using kavex::test::module::ByteVector;
using kavex::test::module::LinkBuffers;
using kavex::test::module::ModuleCore;
using kavex::test::module::ModuleSimulator;
using kavex::test::module::ParseXml;
using kavex::test::module::TunnelledPortXml;
using protocol::Qv7::RtcModule;

class RtcModuleOnPty : public ::testing::Test {
protected:
    RtcModuleOnPty()
    {
        for (unsigned name : {3u, 4u, 5u}) {
            const char* parity = name == 3 ? "even" : name == 4 ? "odd" : "none";
            gatewayPorts.push_back(core.ports.Create(
                ParseXml(TunnelledPortXml(name, name == 3 ? 9600 : name == 4 ? 19200 : 115200, parity,
                                          name == 4 ? 7 : 8, name == 4 ? 2 : 1),
                         "Port"),
                false));
        }
        // The board's link port: name 14, 115200 8N1, hardware flow control.
        linkPort = core.ports.Create(ParseXml("<Port class='SerialPort'><Name>14</Name><Baudrate>115200</Baudrate>"
                                              "<DataBits>8</DataBits><StopBits>1</StopBits><Parity>none</Parity>"
                                              "<FlowControl>none</FlowControl></Port>",
                                              "Port"),
                                     false);
        channel.AddPort(linkPort);
        protocolSetup.addSetup(std::make_unique<CSetupGeneralConf>(0, 1, 1, 2, false, false, 0, false, 500));
        rtc = std::make_unique<RtcModule>(&channel, &protocolSetup, SetupNode());
        rtc->AddVirtualPort(3, 0);
        rtc->AddVirtualPort(4, 1);
        rtc->AddVirtualPort(5, 2);
        simulator.clock = [] { return protocol::Qv7::UniversalNow() + boost::posix_time::seconds(4); };
    }

    // The port service step, run by the test instead of the port service
    // thread (whose pauses would run on the fake clock): opens and serves
    // the link port, binds the virtual ports.
    void ServePorts()
    {
        linkPort->ReadWrite();
        for (uint32_t i = 0; i < 3; ++i)
            rtc->GetVirtualPort(i)->ReadWrite();
    }

    bool Ready()
    {
        return kavex::test::WaitUntil([&] {
            ServePorts();
            for (uint32_t i = 0; i < 3; ++i) {
                if (!rtc->GetVirtualPort(i)->IsOpen())
                    return false;
            }
            return linkPort->IsOpen();
        });
    }

    // One exchange through the channel's polling step: the gateway sends,
    // the module answers, the gateway takes the answer; then the poll delay
    // passes.
    void Exchange(int advanceMs = 11)
    {
        channel.channelMain();
        ServePorts();
        ASSERT_TRUE(simulator.AnswerNext());
        ASSERT_TRUE(kavex::test::WaitUntil([&] {
            ServePorts();
            channel.channelMain();
            return rtc->GetState() == RtcModule::PollDelay;
        }));
        clock.AdvanceMs(advanceMs);
    }

    ByteVector GatewayPortReceived(int i) { return LinkBuffers::Take(*gatewayPorts[i]->GetIoBuffer()->GetIn()); }

    kavex::test::PtyPair pty;
    kavex::test::RecordingClock clock;  // whole milliseconds from the start
    kavex::test::DataTree data;
    ModuleCore core{pty.SlavePath()};
    Channel2 channel{&core, nullptr, ParseXml("<Channel comment='Rtc'/>", "Channel")};
    Gateway::Port::PortPtr linkPort;
    CSetupProtocol protocolSetup{CSetupProtocol::RTC_MODULE, 0, true, 0};
    std::vector<Gateway::Port::PortPtr> gatewayPorts;
    ModuleSimulator simulator{pty, 5};
    std::unique_ptr<RtcModule> rtc;
};

TEST_F(RtcModuleOnPty, IdentificationConfigurationPortsAndTime)
{
    ASSERT_TRUE(Ready());
    Exchange();
    EXPECT_EQ(kavex::test::module::Hex("C0 08 99 7F C0"), simulator.firstLine);

    // The identification brings the port and GPS configuration.
    Exchange();
    Exchange();
    using Config = ModuleSimulator::PortConfig;
    EXPECT_EQ((Config{9600, 2, 8, 1}), simulator.portConfigs[0]);
    EXPECT_EQ((Config{19200, 1, 7, 2}), simulator.portConfigs[1]);
    EXPECT_EQ((Config{115200, 0, 8, 1}), simulator.portConfigs[2]);
    EXPECT_EQ(2, simulator.gpsPortKind);

    // Bytes both ways on the three tunnelled ports.
    const std::string text = "module port 1 received this";
    simulator.toGateway[1].assign(text.begin(), text.end());
    simulator.toGateway[0] = {0xC0, 0xDB};
    for (uint8_t byte : {0x10, 0xC0, 0x20})
        gatewayPorts[2]->Write(byte);
    const std::string request = "a request for the device on module port 0, longer than one packet holds";
    for (char c : request)
        gatewayPorts[0]->Write(static_cast<uint8_t>(c));
    for (int i = 0; i < 5; ++i)
        Exchange();
    EXPECT_EQ(ByteVector(text.begin(), text.end()), GatewayPortReceived(1));
    EXPECT_EQ(kavex::test::module::Hex("C0 DB"), GatewayPortReceived(0));
    EXPECT_EQ(ByteVector(request.begin(), request.end()), simulator.fromGateway[0]);
    EXPECT_EQ(kavex::test::module::Hex("10 C0 20"), simulator.fromGateway[2]);
    EXPECT_EQ(0u, simulator.fromGateway.count(1));

    // The first time request after 10 s; from the first valid answer on one
    // every 333 ms. The module's time plus one second is 5 s ahead of the
    // system clock: the 90th valid exchange steps the clock by that.
    EXPECT_EQ(0, simulator.timeRequests);
    clock.AdvanceMs(10000);
    Exchange(334);
    EXPECT_EQ(1, simulator.timeRequests);
    boost::posix_time::ptime beforeStep;
    for (int i = 1; i < 90 && core.timeSyncs.empty(); ++i) {
        beforeStep = protocol::Qv7::UniversalNow();
        Exchange(334);
    }
    EXPECT_EQ(90, simulator.timeRequests);
    ASSERT_EQ(1u, core.timeSyncs.size());
    EXPECT_EQ("GPS", core.timeSyncs[0].sourceName);
    EXPECT_TRUE(core.timeSyncs[0].noForwarding);
    // Measured against whole-second local stamps: 5 s to within a second.
    const boost::posix_time::time_duration error =
        core.timeSyncs[0].time - (beforeStep + boost::posix_time::seconds(5));
    EXPECT_LT(std::abs(error.total_milliseconds()), 1000) << error;
    EXPECT_FALSE(core.timeInvalid);
}

TEST_F(RtcModuleOnPty, SilentModuleIsRetriedAtTheResponseTimeoutWithoutBlocking)
{
    ASSERT_TRUE(Ready());
    const std::string identification = "\xC0\x08\x99\x7F\xC0";
    channel.channelMain();
    ServePorts();
    EXPECT_EQ(identification, pty.Receive(identification.size()));
    // Waiting steps return at once and send nothing.
    for (int i = 0; i < 100; ++i)
        channel.channelMain();
    EXPECT_EQ(0u, rtc->getTimeoutCounter());
    clock.AdvanceMs(501);
    channel.channelMain();
    EXPECT_EQ(1u, rtc->getTimeoutCounter());
    channel.channelMain();
    ServePorts();
    EXPECT_EQ(identification, pty.Receive(identification.size()));
    // The module comes back: the exchange completes and the count is reset.
    pty.Send(std::string("\xC0\x00\xAA\xF6\xC0", 5));
    ASSERT_TRUE(kavex::test::WaitUntil([&] {
        ServePorts();
        channel.channelMain();
        return rtc->GetState() == RtcModule::PollDelay;
    }));
    EXPECT_EQ(0u, rtc->getTimeoutCounter());
}

} // namespace
