// The periodic general interrogation and time-sync request tasks on a fake
// clock, started by the channel once the core is configured.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "database/messages/CoreToProt.h"
#include "protocol/CChannel.h"

using namespace kavex::test;
namespace pt = boost::posix_time;

namespace {

long long Epoch(const pt::ptime& t) { return (t - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds(); }

pt::ptime At(int day, int hours, int minutes, int seconds)
{
    return pt::ptime(boost::gregorian::date(2026, 1, day), pt::time_duration(hours, minutes, seconds));
}

class PeriodicTasks : public ::testing::Test {
protected:
    explicit PeriodicTasks(const pt::ptime& start = At(5, 10, 37, 12)) : clock(Epoch(start)) {}

    void SetTo(const pt::ptime& t) { clock.Set(timeval{static_cast<time_t>(Epoch(t)), 0}); }
    // Lets time pass until the wall clock reads t (whole seconds).
    void PassTo(const pt::ptime& t) { clock.Advance((Epoch(t) - Gateway::System::Now().tv_sec) * 1000000LL); }
    std::size_t Refreshes(const ScriptedProtocol& protocol)
    {
        return protocol.Received(coreToProt::REFRESH_ALL_VALUES).size();
    }
    void Offset(const std::string& text) { settings.SetValue("protocol.periodical-gi.offset", text); }

    FakeClock clock;
    SettingsOverride settings;
    FakeCore core;
    CChannel channel{&core, nullptr, SetupNode()};
};

} // namespace

// A master started at 10:37:12: a general interrogation at once, then at
// 11:05:00, 12:05:00 ...
TEST_F(PeriodicTasks, InterrogationAtOnceThenPastEachHour)
{
    Offset("00:05:00");
    ScriptedProtocol master(&channel, nullptr);
    LogCapture log("ProtocolTest");
    channel.CoreConfigured();
    core.driver.Settle();
    EXPECT_EQ(Refreshes(master), 1u);
    EXPECT_TRUE(log.Contains("Next periodical GI at 2026-Jan-05 11:05:00"));
    EXPECT_EQ(master.getNextPeriodicGi(), At(5, 11, 5, 0));

    PassTo(At(5, 11, 4, 59));
    core.driver.Settle();
    EXPECT_EQ(Refreshes(master), 1u);
    PassTo(At(5, 11, 5, 0));
    core.driver.Settle();
    EXPECT_EQ(Refreshes(master), 2u);
    EXPECT_EQ(master.getNextPeriodicGi(), At(5, 12, 5, 0));
}

// A slave gets no periodic interrogation.
TEST_F(PeriodicTasks, NoneForASlave)
{
    Offset("00:05:00");
    ScriptedProtocol slave(&channel, nullptr, SetupNode(), false);
    channel.CoreConfigured();
    core.driver.Settle();
    EXPECT_EQ(Refreshes(slave), 0u);
}

// Across midnight the next interrogation falls on the next day; an offset of
// zero gives every full hour; an offset that does not parse is logged and
// the default is used, so the interrogations go on.
TEST_F(PeriodicTasks, NextTimeTable)
{
    const struct {
        pt::ptime start;
        const char* offset;
        pt::ptime next;
        bool error;
    } cases[] = {
        {At(5, 23, 40, 0), "00:05:00", At(6, 0, 5, 0), false},
        {At(5, 10, 37, 12), "00:00:00", At(5, 11, 0, 0), false},
        {At(5, 10, 37, 12), "00:30:00", At(5, 11, 30, 0), false},
        {At(5, 10, 37, 12), "five past", At(5, 11, 5, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        SetTo(c.start);
        Offset(c.offset);
        CChannel own(&core, nullptr, SetupNode());
        ScriptedProtocol master(&own, nullptr);
        LogCapture log("ProtocolTest");
        own.CoreConfigured();
        core.driver.Settle();
        EXPECT_EQ(master.getNextPeriodicGi(), c.next);
        EXPECT_EQ(log.ContainsFragment("protocol.periodical-gi.offset: five past (default, 00:05:00"), c.error);
        PassTo(c.next);
        core.driver.Settle();
        EXPECT_EQ(Refreshes(master), 2u);
    }
}

namespace {

SetupNode TimeSyncNode(const std::string& interval)
{
    return SetupNode(XMLNode::parseString(
        ("<Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"false\">" + interval + "</TimeSync></Protocol>").c_str(),
        "Protocol"));
}

} // namespace

// An interval of 30 seconds: a request at once and then every 30 seconds,
// also when the protocol is not a time-sync source.
TEST_F(PeriodicTasks, TimeSyncRequestsAtTheInterval)
{
    ScriptedProtocol slave(&channel, nullptr, SetupNode(), false);
    slave.Configure(TimeSyncNode("<Interval>00:00:30</Interval>"));
    EXPECT_FALSE(slave.IsTimeSyncSource());
    ASSERT_TRUE(slave.hasTimeSyncInterval());
    channel.CoreConfigured();
    core.driver.Settle();
    EXPECT_TRUE(slave.IsTimeSyncRequested());
    slave.clearTimeSyncRequest();
    clock.AdvanceMs(29000);
    core.driver.Settle();
    EXPECT_FALSE(slave.IsTimeSyncRequested());
    clock.AdvanceMs(1000);
    core.driver.Settle();
    EXPECT_TRUE(slave.IsTimeSyncRequested());
}

// The interval's unit is honoured; an interval of zero, or none, starts no
// task, so the request only follows the channel's forwarding.
TEST_F(PeriodicTasks, IntervalForms)
{
    const struct {
        const char* interval;
        bool set;
        pt::time_duration value;
    } cases[] = {
        {"<Interval unit=\"minute\">5</Interval>", true, pt::minutes(5)},
        {"<Interval unit=\"second\">45</Interval>", true, pt::seconds(45)},
        {"<Interval unit=\"hour\">2</Interval>", true, pt::hours(2)},
        {"<Interval>00:01:00</Interval>", true, pt::minutes(1)},
        {"<Interval unit=\"second\">00:02:00</Interval>", true, pt::minutes(2)},
        {"<Interval unit=\"second\">0</Interval>", false, pt::seconds(0)},
        {"<Interval>00:00:00</Interval>", false, pt::seconds(0)},
        {"", false, pt::seconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        CChannel own(&core, nullptr, SetupNode());
        ScriptedProtocol slave(&own, nullptr, SetupNode(), false);
        slave.Configure(TimeSyncNode(c.interval));
        EXPECT_EQ(slave.hasTimeSyncInterval(), c.set);
        if (c.set) {
            EXPECT_EQ(slave.getTimeSyncInterval(), c.value);
        }
        own.CoreConfigured();
        EXPECT_LT(core.driver.Settle(), 3u);  // never a busy loop
        EXPECT_EQ(slave.IsTimeSyncRequested(), c.set);
    }
}

// The channel forwards a time synchronisation to every other protocol with
// forwarding on.
TEST_F(PeriodicTasks, ForwardedTimeSync)
{
    ScriptedProtocol source(&channel, nullptr, SetupNode(), false);
    ScriptedProtocol target(&channel, nullptr, SetupNode(), false);
    ScriptedProtocol other(&channel, nullptr, SetupNode(), false);
    const SetupNode forwarding = SetupNode(XMLNode::parseString(
        "<Protocol><TimeSync isEnabled=\"1\"><Forwarding>true</Forwarding></TimeSync></Protocol>", "Protocol"));
    source.Configure(forwarding);
    target.Configure(forwarding);
    channel.forwardTimeSync(&source);
    EXPECT_FALSE(source.IsTimeSyncRequested());
    EXPECT_TRUE(target.IsTimeSyncRequested());
    EXPECT_FALSE(other.IsTimeSyncRequested());
}
