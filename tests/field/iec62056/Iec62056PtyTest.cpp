// The IEC 62056-21 master and slave as the gateway runs them: made by the
// protocol factory, polled by their channel on a serial port that is one end
// of a pseudo-terminal; a meter simulator and a meter reader on the other.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../spabus/FieldTestSupport.h"
#include "FakeClock.h"
#include "MeterSimulator.h"
#include "field/iec62056/Iec62056Master.h"
#include "field/iec62056/Iec62056Slave.h"
#include "field/iec62056/Registration.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test::iec62056 {
namespace {

class Iec62056OnPty : public ::testing::Test {
protected:
    // Makes the protocol of the type on the pty line (delay 100 ms,
    // response time 1000 ms, link address 7).
    void Make(CSetupProtocol::EProtocol type, std::unique_ptr<CSetupMasterObjects> links = nullptr)
    {
        Gateway::Field::RegisterIec62056Protocols();
        core.Build();
        setup = std::make_unique<CSetupProtocol>(type, 0, true, 0);
        setup->addSetup(std::make_unique<CSetupGeneralConf>(7, 0, 0, 0, false, false, 100, false, 1000));
        if (links)
            setup->addSetup(std::move(links));
        channel.AddPort(line.port);
        protocol.reset(ProtocolFactory::Instance().Create(
            &channel, setup.get(), field::Xml("<Device><Protocol><Type isMaster='1'/></Protocol></Device>", "Device")));
        core.Register(*protocol);
        protocol->ConfigureFromSetup();
    }
    // The port service and the channel; 10 ms of fake time.
    void Pass()
    {
        try {
            line.port->ReadWrite();
        } catch (const std::exception&) {
        }
        channel.channelMain();
        clock.AdvanceMs(10);
    }

    FakeClock clock;
    PtyPair pty;
    field::PtyLine line{pty, 2400};
    field::FieldCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
    std::unique_ptr<CSetupProtocol> setup;
    std::unique_ptr<CProtocol> protocol;
};

TEST_F(Iec62056OnPty, MasterReadsTheMeter)
{
    auto links = std::make_unique<CSetupMasterObjects>();
    auto counter = std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false);
    auto analog = std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f);
    links->addCounterInput(counter.get(), 1, 0, "1.8.0");
    links->addAnalogInput(analog.get(), 2, 0, 0.0f, 0.0f, "32.7.0");
    core.objects.addObject(std::move(counter));
    core.objects.addObject(std::move(analog));
    Make(CSetupProtocol::IEC62056_MASTER, std::move(links));
    ASSERT_NE(nullptr, dynamic_cast<Gateway::Protocol::Iec62056::Master*>(protocol.get()));
    EXPECT_EQ(8u, protocol->GetProtocolKind());

    // The meter offers 9600 baud ("5"); the line runs at 2400 ("3").
    MeterSimulator meter(pty, "7", "/XYZ5Meter 1\r\n", "1.8.0(001234.5*kWh)\r\n32.7.0(230.1*V)\r\n");
    for (int i = 0; i < 300 && core.Cn(0).value == 0; ++i) {
        Pass();
        meter.Serve();
    }
    EXPECT_EQ(1234, core.Cn(0).value);
    EXPECT_FLOAT_EQ(230.1f, core.Ai(0).value);
    ASSERT_EQ(1u, meter.optionSelects.size());
    EXPECT_EQ(std::string("\x06" "030\r\n"), meter.optionSelects[0]);
    EXPECT_EQ("7", meter.requests.at(0));
    EXPECT_TRUE(protocol->isInitialized());
}

TEST_F(Iec62056OnPty, SlaveAnswersAMeterReader)
{
    Make(CSetupProtocol::IEC62056_SLAVE);
    ASSERT_NE(nullptr, dynamic_cast<Gateway::Protocol::Iec62056::Slave*>(protocol.get()));
    EXPECT_EQ(8u, protocol->GetProtocolKind());
    // Opening the port flushes what the line held.
    Pass();
    ASSERT_TRUE(line.port->IsOpen());
    auto exchange = [&](const std::string& message, std::size_t want) {
        pty.Send(message);
        std::string got;
        for (int i = 0; i < 100 && got.size() < want; ++i) {
            Pass();
            got += pty.Receive(want - got.size(), 1);
        }
        return got;
    };
    EXPECT_EQ("/OVN0QV7Lin_19062\r\n", exchange("/?7!\r\n", 19));
    for (int i = 0; i < 20; ++i)
        Pass();
    const std::string expected = DataMessage("0.9.0(1.337)\r\n0.8.0(1)\r\n");
    EXPECT_EQ(expected, exchange("\x06" "050\r\n", expected.size()));
    EXPECT_EQ(0x3D, static_cast<unsigned char>(expected.back()));
}

} // namespace
} // namespace kavex::test::iec62056
