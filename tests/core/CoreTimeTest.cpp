// Time synchronisation, the time-invalid state and the core's general
// interrogation.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ClockSteps.h"
#include "CoreFixture.h"
#include "LogCapture.h"
#include "core/CoreSupport.h"
#include "system/time/Timer.h"
#include "system/grants/MachineGrants.h"

using namespace kavex::test;
namespace pt = boost::posix_time;
using boost::gregorian::date;

namespace {

long long Us(const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec; }

const char* const kForwardingDevices =
    "<Channel id=\"chan_0\">"
    "<Device id=\"dev_0_0\"><Protocol><TimeSync isEnabled=\"1\"><Forwarding>1</Forwarding></TimeSync></Protocol></Device>"
    "<Device id=\"dev_0_1\"><Protocol><TimeSync isEnabled=\"1\"><Forwarding>1</Forwarding></TimeSync></Protocol></Device>"
    "</Channel>";

} // namespace

// Times up to 2012 are refused and change nothing. A step of +2 s sets the
// clock and leaves a running timer's remaining time as it was; a step back
// of 1.5 s likewise. The log shows the signed difference.
TEST_F(CoreTest, TimeSyncSetsTheClockAndLeavesTimers)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Clock});
    Build(SetupXml(""));
    LogCapture log("Gateway");
    libcpp::Timer timer(10000);
    const pt::ptime now = Gateway::Core::NowUtc();

    try {
        core->TimeSync(pt::ptime(date(2012, 12, 31), pt::hours(23)), pt::seconds(0), nullptr, "old", true);
        ADD_FAILURE() << "a time in 2012 was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid time for syncing");
    }
    EXPECT_TRUE(clock.SetTimeCalls().empty());

    core->TimeSync(now, pt::seconds(2), nullptr, "test", true);
    ASSERT_EQ(clock.SetTimeCalls().size(), 1u);
    EXPECT_EQ(Us(clock.SetTimeCalls()[0]), Us(Gateway::Core::ToTimeval(now)) + 2000000);
    EXPECT_EQ(Us(Gateway::System::Now()), Us(Gateway::Core::ToTimeval(now)) + 2000000);
    EXPECT_EQ(timer.GetRemaining(), 10001);
    EXPECT_TRUE(log.ContainsFragment("(difference: 00:00:02, source: test)"));

    core->TimeSync(Gateway::Core::NowUtc() - pt::milliseconds(1500), pt::seconds(0), nullptr, "back", true);
    EXPECT_EQ(timer.GetRemaining(), 10001);
    EXPECT_TRUE(log.ContainsFragment("(difference: -00:00:01.500000, source: back)"));

    EXPECT_NO_THROW(core->TimeSync(pt::ptime(date(2013, 1, 1)), pt::seconds(0), nullptr, "new", true));
}

// A step of any size, either way, set or only logged (log-only mode, where
// the clock stays), is one INFO line and nothing else, and moves no timer: a
// running timer ends after its own length.
TEST_F(CoreTest, AClockStepIsOneInfoLineAndMovesNoTimer)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Clock});
    Build(SetupXml(""));
    for (const ClockStep& step : kClockSteps) {
        for (const bool logOnly : {false, true}) {
            SCOPED_TRACE(std::string(step.name) + (logOnly ? ", log-only" : ", set"));
            clock.LogOnlySetTime(logOnly);
            LogCapture log("");
            libcpp::Timer timer(10000);
            const long long before = Us(Gateway::System::Now());
            core->TimeSync(Gateway::Core::NowUtc() + pt::microseconds(step.us), pt::seconds(0), nullptr, "centre",
                           true);
            EXPECT_EQ(Us(Gateway::System::Now()), logOnly ? before : before + step.us);
            EXPECT_EQ(timer.GetRemaining(), 10001);
            clock.AdvanceMs(10000);
            EXPECT_FALSE(timer.IsExpired());
            clock.AdvanceMs(1);
            EXPECT_TRUE(timer.IsExpired());
            std::vector<std::string> above;
            for (const CapturedLine& line : log.Lines())
                if (line.level != "DEBUG" && line.level != "TRACE")
                    above.push_back(line.level + " " + line.message);
            ASSERT_EQ(above.size(), 1u) << testing::PrintToString(above);
            EXPECT_EQ(above[0].rfind("INFO Synchronized time from: ", 0), 0u) << above[0];
        }
    }
    clock.LogOnlySetTime(false);
}

// A time received from one protocol raises the time-sync request of the
// others that forward time, not of the source; with noForward of none.
TEST_F(CoreTest, TimeSyncForwarding)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Clock});
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType, kMasterType}); };
    Build(SetupXml(kForwardingDevices));
    core->Configure();
    CProtocol* source = core->Protocols().at(0);
    CProtocol* other = core->Protocols().at(1);
    ASSERT_TRUE(other->IsTimeSyncTarget());
    source->clearTimeSyncRequest();
    other->clearTimeSyncRequest();

    core->TimeSync(Gateway::Core::NowUtc(), pt::seconds(0), source, "chan", true);
    EXPECT_FALSE(other->IsTimeSyncRequested());
    core->TimeSync(Gateway::Core::NowUtc(), pt::seconds(0), source, "chan", false);
    EXPECT_TRUE(other->IsTimeSyncRequested());
    EXPECT_FALSE(source->IsTimeSyncRequested());
}

// Without the plant's clock grant a received time is not taken: the clock
// and the timers stay, nothing is forwarded, and a warning names the key.
TEST_F(CoreTest, TimeSyncWithoutTheClockGrantLeavesTheClock)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType, kMasterType}); };
    Build(SetupXml(kForwardingDevices));
    core->Configure();
    CProtocol* source = core->Protocols().at(0);
    CProtocol* other = core->Protocols().at(1);
    other->clearTimeSyncRequest();
    LogCapture log("Gateway");
    const long long before = Us(Gateway::System::Now());
    EXPECT_NO_THROW(
        core->TimeSync(Gateway::Core::NowUtc() + pt::seconds(30), pt::seconds(0), source, "chan_0", false));
    EXPECT_TRUE(clock.SetTimeCalls().empty());
    EXPECT_EQ(Us(Gateway::System::Now()), before);
    EXPECT_FALSE(other->IsTimeSyncRequested());
    EXPECT_TRUE(log.Contains(
        "Time synchronisation from chan_0 refused: \"clock\" is not granted by the plant (machine-actions)"));
}

// A clock that refuses the new time: the failure reaches the caller, no
// success line is logged, no timer is shifted and nothing is forwarded.
TEST_F(CoreTest, AFailingClockSettingIsAFailure)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Clock});
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType, kMasterType}); };
    Build(SetupXml(kForwardingDevices));
    core->Configure();
    CProtocol* source = core->Protocols().at(0);
    CProtocol* other = core->Protocols().at(1);
    other->clearTimeSyncRequest();
    LogCapture log("Gateway");
    libcpp::Timer timer(10000);
    const long long before = Us(Gateway::System::Now());
    clock.FailSetTime(true);
    try {
        core->TimeSync(Gateway::Core::NowUtc() + pt::seconds(30), pt::seconds(0), source, "chan", false);
        ADD_FAILURE() << "a failed clock setting was taken as done";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Setting system time failed: Operation not permitted");
    }
    EXPECT_EQ(clock.SetTimeCalls().size(), 1u);
    EXPECT_EQ(Us(Gateway::System::Now()), before);
    EXPECT_EQ(timer.GetRemaining(), 10001);
    EXPECT_FALSE(log.ContainsFragment("Synchronized time"));
    EXPECT_FALSE(other->IsTimeSyncRequested());
}

// The time-invalid state logs only its changes.
TEST_F(CoreTest, TimeInvalidLogsChangesOnly)
{
    Build(SetupXml(""));
    LogCapture log("Gateway");
    core->SetTimeInvalid();
    core->SetTimeInvalid();
    EXPECT_TRUE(core->IsTimeInvalid());
    core->ClearTimeInvalid();
    core->ClearTimeInvalid();
    EXPECT_FALSE(core->IsTimeInvalid());
    std::vector<std::string> core;
    for (const CapturedLine& line : log.Lines())
        if (line.logger == "Gateway")
            core.push_back(line.message);
    EXPECT_EQ(core, (std::vector<std::string>{"Set time invalid", "Clear time invalid"}));
}

// A general interrogation reaches every other initialised master with GI
// forwarding; a second one within the 30 s guard is refused, whoever asks;
// after the guard a new one runs.
TEST_F(CoreTest, GeneralInterrogationGuard)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType, kMasterType});
        s.AddChannel({kSlaveType}, false);
    };
    Build(SetupXml(""));
    core->Configure();
    CProtocol* ready = core->Protocols().at(0);
    CProtocol* notReady = core->Protocols().at(1);
    CProtocol* slave = core->Protocols().at(2);
    ready->setAsInitialized();
    slave->setAsInitialized();
    LogCapture log("Gateway");

    core->RefreshAllValues(slave);
    EXPECT_TRUE(ready->isRefreshAllValues());
    EXPECT_FALSE(notReady->isRefreshAllValues());
    EXPECT_FALSE(slave->isRefreshAllValues());
    ready->clearRefreshAllValues();

    Advance(10000, 1000);
    core->RefreshAllValues(ready);
    EXPECT_FALSE(ready->isRefreshAllValues());
    EXPECT_TRUE(log.ContainsFragment(" - ignored, GI already in progress"));

    Advance(19000, 1000);
    core->RefreshAllValues(slave);
    EXPECT_FALSE(ready->isRefreshAllValues());
    Advance(2000, 1000);
    core->RefreshAllValues(slave);
    EXPECT_TRUE(ready->isRefreshAllValues());
}

// A forwarded interrogation is over once every device it went to has ended
// its own: the devices answer within 0.1 s, and the next interrogation, a
// moment later, is served and goes to them again. A device whose protocol
// does not tell the end of its interrogation is not waited for.
TEST_F(CoreTest, GeneralInterrogationEndsWhenEveryDeviceHasEndedItsOwn)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType, kMasterType, kMasterType});
        s.AddChannel({kSlaveType}, false);
    };
    Build(SetupXml(""));
    core->Configure();
    auto* first = dynamic_cast<FakeProtocol*>(core->Protocols().at(0));
    auto* second = dynamic_cast<FakeProtocol*>(core->Protocols().at(1));
    auto* silent = dynamic_cast<FakeProtocol*>(core->Protocols().at(2));
    CProtocol* centre = core->Protocols().at(3);
    ASSERT_TRUE(first && second && silent);
    silent->endsInterrogation = false;
    for (CProtocol* protocol : core->Protocols())
        protocol->setAsInitialized();
    LogCapture log("Gateway");
    auto forwarded = [&] {
        const bool all = first->isRefreshAllValues() && second->isRefreshAllValues() && silent->isRefreshAllValues();
        for (CProtocol* protocol : {first, second, silent})
            protocol->clearRefreshAllValues();
        return all;
    };

    core->RefreshAllValues(centre);
    EXPECT_TRUE(forwarded());
    Advance(50, 10);
    first->InterrogationEnded();
    // One device has still to end its own.
    core->RefreshAllValues(centre);
    EXPECT_FALSE(second->isRefreshAllValues());
    EXPECT_TRUE(log.ContainsFragment(" - ignored, GI already in progress"));
    Advance(50, 10);
    second->InterrogationEnded();
    log.Clear();
    Advance(100, 10);
    core->RefreshAllValues(centre);
    EXPECT_TRUE(forwarded());
    EXPECT_FALSE(log.ContainsFragment("GI already in progress"));
    EXPECT_TRUE(log.Contains("General interrogation by: "));

    // The new interrogation waits for its devices' ends again.
    log.Clear();
    core->RefreshAllValues(centre);
    EXPECT_FALSE(first->isRefreshAllValues());
    EXPECT_TRUE(log.ContainsFragment(" - ignored, GI already in progress"));
}

// A device that ends its interrogation late, on purpose after the bound:
// until the bound the interrogation stays in progress; once the bound has
// passed the next one is served, and the late end changes nothing.
TEST_F(CoreTest, GeneralInterrogationOfALateDeviceEndsAtTheBound)
{
    setup->Fill = [](FakeSetup& s) {
        s.AddChannel({kMasterType, kMasterType});
        s.AddChannel({kSlaveType}, false);
    };
    Build(SetupXml(""));
    core->Configure();
    CProtocol* quick = core->Protocols().at(0);
    CProtocol* late = core->Protocols().at(1);
    CProtocol* centre = core->Protocols().at(2);
    for (CProtocol* protocol : core->Protocols())
        protocol->setAsInitialized();
    LogCapture log("Gateway");

    core->RefreshAllValues(centre);
    quick->clearRefreshAllValues();
    late->clearRefreshAllValues();
    Advance(100, 10);
    quick->InterrogationEnded();
    Advance(29800, 1000);
    core->RefreshAllValues(centre);
    EXPECT_FALSE(quick->isRefreshAllValues());
    EXPECT_TRUE(log.ContainsFragment(" - ignored, GI already in progress"));
    Advance(200, 10);
    EXPECT_TRUE(log.ContainsFragment("General interrogation: not ended by every device within 30 s, given up"));
    late->InterrogationEnded();
    log.Clear();
    core->RefreshAllValues(centre);
    EXPECT_TRUE(quick->isRefreshAllValues());
    EXPECT_TRUE(late->isRefreshAllValues());
    EXPECT_FALSE(log.ContainsFragment("GI already in progress"));
}

// Protocols are found by id; a missing one is an error.
TEST_F(CoreTest, FindProtocol)
{
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType, kMasterType}); };
    Build(SetupXml(""));
    core->Configure();
    EXPECT_EQ(core->FindProtocol("prot_0_1"), core->Protocols().at(1));
    EXPECT_THROW(core->FindProtocol("prot_9_9"), std::runtime_error);
}
