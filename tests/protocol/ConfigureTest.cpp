// The protocol's common options, its loggers and its time zone.
#include <gtest/gtest.h>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "protocol/CChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupProtocol.h"

using namespace kavex::test;
namespace pt = boost::posix_time;

namespace {

const char* const kChannel =
    "<Channel id=\"chan_1\" comment=\"line\">"
    "<Timezone>CET+1CEST+1,M3.5.0/02:00,M10.5.0/03:00</Timezone>"
    "<Device id=\"dev_1_0\"><Protocol comment=\"meter\">"
    "<Type isMaster=\"1\">IEC104</Type><TimeoutRemoveCount>7</TimeoutRemoveCount>"
    "<PollingTimeout>250</PollingTimeout><TimeoutRemoveTime>33</TimeoutRemoveTime>"
    "<GeneralInterrogationForwarding>0</GeneralInterrogationForwarding>"
    "<TimeSync isEnabled=\"true\"><Interval unit=\"minute\">5</Interval><Forwarding>1</Forwarding></TimeSync>"
    "</Protocol></Device>"
    "</Channel>";

class Configure : public ::testing::Test {
protected:
    FakeClock clock;
    FakeCore core;
};

} // namespace

// Every common option read from the "Protocol" element; the type "IEC104"
// makes the remove count 1 whatever "TimeoutRemoveCount" says.
TEST_F(Configure, CommonOptions)
{
    const SetupNode channelNode(XMLNode::parseString(kChannel, "Channel"));
    CChannel channel(&core, nullptr, channelNode);
    ScriptedProtocol protocol(&channel, nullptr, channelNode.FindById("dev_1_0"), false);
    LogCapture log("ProtocolTest");
    protocol.ConfigureFromSetup();
    EXPECT_TRUE(protocol.isMaster());
    EXPECT_EQ(protocol.getComment(), "meter");
    EXPECT_EQ(protocol.getTimeoutRemoveCount(), 1u);
    EXPECT_EQ(protocol.getPollingTimeout(), pt::milliseconds(250));
    EXPECT_EQ(protocol.getTimeoutRemoveTime(), pt::seconds(33));
    EXPECT_FALSE(protocol.isGiForwarding());
    EXPECT_TRUE(protocol.IsTimeSyncSource());
    EXPECT_TRUE(protocol.IsTimeSyncTarget());
    EXPECT_EQ(protocol.getTimeSyncInterval(), pt::minutes(5));
    EXPECT_EQ(protocol.getTimeZone()->std_zone_abbrev(), "CET");
    EXPECT_TRUE(log.Contains("Timeout remove count: 1"));
    EXPECT_TRUE(log.Contains("Timesync: yes interval: 00:05:00 forwarding: yes"));
    EXPECT_TRUE(log.Contains("Timezone: CET+1CEST+1,M3.5.0/02:00,M10.5.0/03:00"));
}

// Missing elements keep their defaults with a DEBUG line each (a default
// taken is nothing an operator needs); the zone falls back to the core's;
// forwarding falls back to the general block.
TEST_F(Configure, MissingOptionsKeepTheirDefaults)
{
    const SetupNode channelNode(
        XMLNode::parseString("<Channel><Device id=\"d\"><Protocol><TimeSync isEnabled=\"0\"/></Protocol></Device>"
                             "</Channel>",
                             "Channel"));
    CChannel channel(&core, nullptr, channelNode);
    CSetupProtocol setup(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    setup.addSetup(std::make_unique<CSetupGeneralConf>(1, 1, 1, 2, true, false, 0, false, 100));
    ScriptedProtocol protocol(&channel, &setup, channelNode.FindById("d"), false);
    LogCapture log("ProtocolTest");
    protocol.ConfigureFromSetup();
    EXPECT_EQ(protocol.getTimeoutRemoveCount(), 5u);
    EXPECT_EQ(protocol.getPollingTimeout(), pt::milliseconds(500));
    EXPECT_EQ(protocol.getTimeoutRemoveTime(), pt::seconds(20));
    EXPECT_TRUE(protocol.isGiForwarding());
    EXPECT_FALSE(protocol.IsTimeSyncSource());
    EXPECT_FALSE(protocol.hasTimeSyncInterval());
    EXPECT_TRUE(protocol.IsTimeSyncTarget());
    EXPECT_TRUE(log.ContainsFragment("Timezone: UTC+00 (default, "));
    EXPECT_TRUE(log.ContainsFragment("Timeout remove count: 5 (default, "));
    EXPECT_TRUE(log.ContainsFragment("Polling timeout: 500 (default, "));
    EXPECT_TRUE(log.ContainsFragment("GI forwarding: enabled (default, Empty node)"));
    for (const auto& line : log.Lines())
        if (line.message.find("(default, ") != std::string::npos) {
            EXPECT_EQ(line.level, "DEBUG") << line.message;
        }
    ASSERT_TRUE(protocol.getTimeZone());
}

// A setting whose text is wrong keeps its default too, but that is the
// setup's error.
TEST_F(Configure, AWrongSettingIsAnError)
{
    const SetupNode channelNode(XMLNode::parseString(
        "<Channel><Device id=\"d\"><Protocol><PollingTimeout>soon</PollingTimeout></Protocol></Device></Channel>",
        "Channel"));
    CChannel channel(&core, nullptr, channelNode);
    CSetupProtocol setup(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0);
    setup.addSetup(std::make_unique<CSetupGeneralConf>(1, 1, 1, 2, true, false, 0, false, 100));
    ScriptedProtocol protocol(&channel, &setup, channelNode.FindById("d"), false);
    LogCapture log("ProtocolTest");
    protocol.ConfigureFromSetup();
    EXPECT_EQ(protocol.getPollingTimeout(), pt::milliseconds(500));
    bool found = false;
    for (const auto& line : log.Lines())
        if (line.message.rfind("Polling timeout: 500 (default, ", 0) == 0) {
            found = true;
            EXPECT_EQ(line.level, "ERROR") << line.message;
        }
    EXPECT_TRUE(found);
}

// A protocol alone on its channel logs on the channel's logger; with two
// devices on the channel each logs on a child named after its "logger"
// attribute or its comment.
TEST_F(Configure, LoggerNames)
{
    const SetupNode alone(XMLNode::parseString(
        "<Channel comment=\"line\"><Device id=\"a\"><Protocol comment=\"x\"/></Device></Channel>", "Channel"));
    CChannel single(&core, nullptr, alone);
    ScriptedProtocol lone(&single, nullptr, alone.FindById("a"));
    EXPECT_EQ(lone.GetLogger(), single.getLogger());

    const SetupNode two(XMLNode::parseString("<Channel comment=\"bus\"><Device id=\"a\" logger=\"relay\"><Protocol/>"
                                             "</Device><Device id=\"b\"><Protocol comment=\"meter\"/></Device>"
                                             "</Channel>",
                                             "Channel"));
    CChannel shared(&core, nullptr, two);
    ScriptedProtocol relay(&shared, nullptr, two.FindById("a"));
    ScriptedProtocol meter(&shared, nullptr, two.FindById("b"));
    EXPECT_EQ(relay.GetLogger()->getName(), "ProtocolTest.bus.relay");
    EXPECT_EQ(meter.GetLogger()->getName(), "ProtocolTest.bus.meter");
    EXPECT_EQ(meter.getSetupLogger()->getName(), "ProtocolTest.bus.meter.setup");
    EXPECT_EQ(meter.getEventLogger().getLogger()->getName(), "ProtocolTest.bus.meter.db");
}

// Device times in the protocol's zone: the hour that repeats at the end of
// summer time converts, the hour skipped at its start throws.
TEST_F(Configure, LocalTimeToUtc)
{
    CChannel channel(&core, nullptr, SetupNode());
    ScriptedProtocol protocol(&channel, nullptr);
    protocol.setTimezone("CET+1CEST+1,M3.5.0/02:00,M10.5.0/03:00");
    EXPECT_EQ(protocol.localTimeToUtc(boost::gregorian::date(2026, 7, 1), pt::hours(12)),
              pt::ptime(boost::gregorian::date(2026, 7, 1), pt::hours(10)));
    EXPECT_THROW(protocol.localTimeToUtc(boost::gregorian::date(2026, 3, 29), pt::minutes(150)),
                 boost::local_time::time_label_invalid);
    // 25 October 2026, 02:30 happens twice; in January the present moment is winter time.
    EXPECT_EQ(protocol.localTimeToUtc(boost::gregorian::date(2026, 10, 25), pt::minutes(150)),
              pt::ptime(boost::gregorian::date(2026, 10, 25), pt::minutes(90)));
}
