// The SPA-Bus master as the gateway runs it: created by the protocol
// factory, polled by its channel on a serial port that is one end of a
// pseudo-terminal, with a relay simulator on the other end and the time
// broadcast instance on the same line.
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "FieldTestSupport.h"
#include "RelaySimulator.h"
#include "Wait.h"
#include "field/spabus/Registration.h"
#include "field/spabus/SpaBusMasterProtocol.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test::spabus {
namespace {

using boost::posix_time::time_from_string;

class SpaBusOnPty : public ::testing::Test {
protected:
    SpaBusOnPty()
    {
        Gateway::Field::RegisterSpaBusProtocols();
        auto add = [&](std::unique_ptr<CSetupObjectBase> object, uint32_t channel, char category) {
            object->setObjectAddress(channel);
            object->setSubType(category);
            CSetupObjectBase* raw = object.get();
            core.objects.addObject(std::move(object));
            return raw;
        };
        auto links = std::make_unique<CSetupMasterObjects>();
        for (uint32_t n = 1; n <= 3; ++n)
            links->addDigitalInput(add(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 64, 64), 1, 'I'),
                                   n, 0, "");
        // Event-driven: ON at event 1, OFF at event 2 of channel 4.
        links->addDigitalInput(add(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 1, 2), 4, 'I'),
                               1, 0, "");
        links->addAnalogInput(add(std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f), 2, 'V'),
                              1, 0, 0.0f, 100.0f, "");
        links->addCounterInput(add(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false), 3, 'C'), 1, 0, "");
        links->addDigitalOutput(add(std::make_unique<CSetupObjectDigitalOutput>(false), 1, 'O'), 1, 0, false, false, "");
        core.Build();

        relaySetup.addSetup(std::make_unique<CSetupGeneralConf>(5, 0, 0, 0, false, false, 0, false, 500));
        relaySetup.addSetup(std::move(links));
        broadcastSetup.addSetup(std::make_unique<CSetupGeneralConf>(255, 0, 0, 0, false, false, 20, false, 500));
        channel.AddPort(line.port);
        const std::string codes = "<Address onEvent='64' offEvent='64' medEvent='64' errorEvent='64'/>";
        const SetupNode device = field::Xml(
            "<Device><Protocol><Type isMaster='1'/></Protocol><Objects><Object Type='DI'>" + codes +
                "</Object><Object Type='DI'>" + codes + "</Object><Object Type='DI'>" + codes +
                "</Object><Object Type='DI'>" + codes + "</Object><Object Type='DO'><Address>1</Address></Object>"
                "</Objects></Device>",
            "Device");
        master.reset(ProtocolFactory::Instance().Create(&channel, &relaySetup, device));
        broadcaster.reset(ProtocolFactory::Instance().Create(&channel, &broadcastSetup, field::Xml("<Device/>", "Device")));
        core.Register(*master);
        core.Register(*broadcaster);
        commander = std::make_unique<field::Commander>(&commanderChannel);
        core.Register(*commander);

        relay.items = {{"1I1", "1"}, {"1I2", "0"}, {"1I3", "1"}, {"4I1", "1"}, {"2V1", "25"}, {"3C1", "4711"}};
    }

    // One pass of the port service, the channel and the relay; 20 ms of
    // fake time (the relay answers within a pass or two, well inside the
    // 500 ms response time).
    void Pass()
    {
        try {
            line.port->ReadWrite();
        } catch (const std::exception&) {
        }
        channel.channelMain();
        relay.Serve();
        clock.AdvanceMs(20);
    }
    template <class Condition>
    bool PassUntil(Condition condition, int passes = 2000)
    {
        for (int i = 0; i < passes; ++i) {
            if (condition())
                return true;
            Pass();
        }
        return condition();
    }

    FakeClock clock{1767262830};  // 2026-01-01 10:20:30 UTC
    PtyPair pty;
    field::PtyLine line{pty};
    field::FieldCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
    Channel2 commanderChannel{&core, nullptr, SetupNode()};
    CSetupProtocol relaySetup{CSetupProtocol::SPABUS_MASTER, 0, true, 0};
    CSetupProtocol broadcastSetup{CSetupProtocol::SPABUS_MASTER, 0, true, 0};
    std::unique_ptr<CProtocol> master;
    std::unique_ptr<CProtocol> broadcaster;
    std::unique_ptr<field::Commander> commander;
    RelaySimulator relay{pty, "5"};
};

TEST_F(SpaBusOnPty, ValuesEventsCommandsAndTimeBroadcast)
{
    ASSERT_NE(nullptr, dynamic_cast<SpaBusMasterProtocol*>(master.get()));
    EXPECT_EQ(7u, master->GetProtocolKind());
    // The first drain finds nothing; the drain at the end of the GI cycle
    // brings an OFF event and a slave reset.
    relay.eventReplies = {"", "20.500 4E2/21.000 0E50"};
    ASSERT_TRUE(PassUntil([&] { return !relay.writes.empty(); }));
    EXPECT_EQ("C:0", relay.writes[0]);
    // One cycle reads every object, then the event buffer: the refresh the
    // channel asks when the first drain connects the relay is served by
    // that cycle, not by a second one.
    EXPECT_EQ(std::vector<std::string>({"0L", "3C1", "1I1/3", "4I1", "2V1", "0L"}), relay.reads);
    EXPECT_EQ(4711, core.Cn(0).value);
    EXPECT_EQ(2, core.Di(0).value);
    EXPECT_EQ(1, core.Di(1).value);
    EXPECT_EQ(2, core.Di(2).value);
    EXPECT_FLOAT_EQ(0.25f, core.Ai(0).value);
    EXPECT_TRUE(core.Ai(0).normalized);
    EXPECT_EQ(1, core.Di(3).value);
    EXPECT_EQ(time_from_string("2026-01-01 10:20:20.500"), core.Di(3).getTime());

    // A command: select answered at once, the execute written to the relay.
    commander->AddDigitalOutputCommand(0, 2, true, true, false, 0);
    ASSERT_TRUE(PassUntil([&] { return commander->NextResponse() == 0; }));
    commander->AddDigitalOutputCommand(0, 2, false, true, false, 0);
    ASSERT_TRUE(PassUntil([&] { return commander->NextResponse() == 4; }));
    EXPECT_EQ("1O1:1", relay.writes.back());

    // The broadcast instance on the same line sends the local time.
    ASSERT_TRUE(PassUntil([&] { return !relay.broadcasts.empty(); }));
    EXPECT_EQ("26-01-01 10.2", relay.broadcasts[0].substr(0, 13));
    EXPECT_EQ(".000", relay.broadcasts[0].substr(17));
    EXPECT_EQ(0, relay.badFrames);
}

} // namespace
} // namespace kavex::test::spabus
