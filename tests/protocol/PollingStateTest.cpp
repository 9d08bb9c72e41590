// Timeouts, removal from polling, the retry after the remove time, the status
// DI and the return to polling when a TCP/IP port reopens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/date_time/posix_time/conversion.hpp>

#include "FakeClock.h"
#include "LogCapture.h"
#include "MasterLine.h"
#include "ProtocolTestSupport.h"
#include "Wait.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "protocol/CChannel.h"
#include "protocol/Channel2.h"
#include "protocol/CommandRules.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupStatusDi.h"
#include "system/ActingGate.h"
#include "system/ServiceStateWatch.h"

using namespace kavex::test;

namespace {

const std::vector<std::string> kStateLines = {
    "Timeout",          "Timeout, suppressing following timeout messages!",
    "Remove from polling", "Connected", "Refresh all values", "Enable polling", "Reset communication"};

std::vector<std::string> StateLines(const LogCapture& log)
{
    std::vector<std::string> lines;
    for (const auto& message : log.Messages())
        if (std::find(kStateLines.begin(), kStateLines.end(), message) != kStateLines.end())
            lines.push_back(message);
    return lines;
}

// A master with status DI 7 and links to DI 1, AI 0 and counter 0 on a
// channel whose setup removes after 3 timeouts for 20 s.
class PollingState : public ::testing::Test, protected MasterLine {
protected:
    PollingState()
    {
        protocolSetup.addSetup(std::make_unique<CSetupStatusDi>(core.objects.getDigitalInput(7)));
        auto links = std::make_unique<CSetupMasterObjects>();
        links->addDigitalInput(core.objects.getDigitalInput(1), 10, 0, "");
        links->addAnalogInput(core.objects.getAnalogInput(0), 11, 0, 0.0f, 1.0f, "");
        links->addCounterInput(core.objects.getCounterInput(0), 12, 0, "");
        protocolSetup.addSetup(std::move(links));
    }

    // Current values without the not-topical flag for the master's objects.
    void FreshValues(CProtocol& protocol)
    {
        Database::SDigitalInput di;
        di.value = 1;
        Database::SAnalogInput ai;
        Database::SCounterInput cn;
        core.database->addDigitalInput(1, di, false, protocol.getEventLogger());
        core.database->addAnalogInput(0, ai, false, protocol.getEventLogger());
        core.database->addCounterInput(0, cn, false, protocol.getEventLogger());
    }

    uint8_t StatusDi()
    {
        Database::SDigitalInput value;
        core.database->getDigitalInputValue(7, value);
        return value.value;
    }
};

} // namespace

// Remove count 3, a master timing out on every poll: "Timeout" twice, the
// suppression line, "Remove from polling", status DI 2, its objects not
// topical; after the remove time one retry poll, and a success brings
// "Connected", status DI 1 and a refresh of all values. The removal and
// the return are each reported once as a change of what the gateway
// serves (a pair's side counts its faults from it).
TEST_F(PollingState, RemovalAndReturn)
{
    auto port = std::make_shared<MemoryPort>("A");
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    FreshValues(protocol);
    LogCapture log("ProtocolTest");
    protocol.lastResult = -1;
    const uint64_t changes = Gateway::System::ServiceStateChanges();
    const auto reported = [&] { return Gateway::System::ServiceStateChanges() - changes; };

    for (int i = 0; i < 6; ++i)
        channel.channelMain();
    EXPECT_EQ(protocol.calls.size(), 3u);
    EXPECT_EQ(reported(), 1u) << "the removal";
    EXPECT_EQ(StateLines(log), (std::vector<std::string>{"Timeout", "Timeout",
                                                         "Timeout, suppressing following timeout messages!",
                                                         "Remove from polling", "Reset communication"}));
    EXPECT_TRUE(protocol.isRemovedFromPolling());
    EXPECT_TRUE(protocol.isInitialized());  // forced
    EXPECT_EQ(StatusDi(), 2);
    Database::SDigitalInput di;
    Database::SAnalogInput ai;
    Database::SCounterInput cn;
    core.database->getDigitalInputValue(1, di);
    core.database->getAnalogInputValue(0, ai);
    core.database->getCounterInputValue(0, cn);
    EXPECT_TRUE(di.notTopical);
    EXPECT_TRUE(ai.notTopical);
    EXPECT_TRUE(cn.notTopical);

    // Still waiting: no poll.
    clock.AdvanceMs(19000);
    channel.channelMain();
    EXPECT_EQ(protocol.calls.size(), 3u);

    // Remove time over: one retry poll, which succeeds.
    log.Clear();
    clock.AdvanceMs(2000);
    protocol.lastResult = 1;
    channel.channelMain();
    EXPECT_EQ(protocol.calls.size(), 4u);
    EXPECT_EQ(StateLines(log), (std::vector<std::string>{"Connected", "Refresh all values"}));
    EXPECT_EQ(StatusDi(), 1);
    EXPECT_EQ(protocol.Received(coreToProt::REFRESH_ALL_VALUES).size(), 1u);
    EXPECT_EQ(protocol.getPollingState(), CProtocol::POLLING_ACTIVE);
    EXPECT_EQ(reported(), 2u) << "the return";

    // A further success changes nothing and logs nothing.
    log.Clear();
    channel.channelMain();
    EXPECT_TRUE(StateLines(log).empty());
    EXPECT_EQ(reported(), 2u);
}

// The standby of a pair of gateways polls nothing: its masters are not
// stepped (no timeout counts, nothing is removed from polling) and what the
// port receives meanwhile is dropped; once the side is active they poll.
TEST_F(PollingState, TheStandbyOfAPairPollsNothing)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    auto port = std::make_shared<MemoryPort>("A");
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    protocol.lastResult = -1;
    Gateway::System::SetActingLease(0);
    port->Receive({0x01, 0x02, 0x03});  // another master's answer, overheard
    for (int i = 0; i < 6; ++i)
        channel.channelMain();
    EXPECT_TRUE(protocol.calls.empty());
    EXPECT_FALSE(protocol.isRemovedFromPolling());

    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    protocol.lastResult = 1;
    channel.channelMain();
    ASSERT_EQ(protocol.calls.size(), 1u);
    EXPECT_TRUE(protocol.calls[0].rx.empty()) << "the overheard bytes were dropped";
}

// A channel whose protocols drive their own I/O (Modbus, IEC 62056-21,
// SPA-Bus, the event generator, virtual objects) steps no master on the
// standby either; once the side is active it does.
TEST_F(PollingState, AChannelThatStepsItselfPollsNothingOnTheStandby)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    Channel2 own{&core, &channelSetup, SetupNode(XMLNode::parseString("<Channel comment=\"own\"/>", "Channel"))};
    ScriptedProtocol protocol(&own, &protocolSetup);
    core.Register(protocol);
    protocol.lastResult = 1;
    Gateway::System::SetActingLease(0);
    for (int i = 0; i < 6; ++i)
        own.channelMain();
    EXPECT_TRUE(protocol.calls.empty());

    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    own.channelMain();
    EXPECT_EQ(protocol.calls.size(), 1u);
}

// A retry that times out again removes the master once more without a second
// status-DI write, log line or not-topical marking.
TEST_F(PollingState, FailedRetryWaitsAgainQuietly)
{
    auto port = std::make_shared<MemoryPort>("A");
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    protocol.lastResult = -1;
    for (int i = 0; i < 5; ++i)
        channel.channelMain();
    LogCapture log("ProtocolTest");
    clock.AdvanceMs(21000);
    for (int i = 0; i < 4; ++i)
        channel.channelMain();
    EXPECT_EQ(protocol.calls.size(), 4u);
    EXPECT_TRUE(StateLines(log).empty());
    EXPECT_EQ(protocol.getPollingState(), CProtocol::POLLING_WAIT_REMOVE_TIME);
}

// A slave is never removed and never marks objects not topical; its status
// DI goes to 2 on the first timeout after start, time-tagged with that
// moment and its fraction of a second (a 104 slave sends it as M_SP_TB_1
// with its milliseconds).
TEST_F(PollingState, SlaveIsNeverRemoved)
{
    auto port = std::make_shared<MemoryPort>("A");
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup, SetupNode(), false);
    core.Register(protocol);
    FreshValues(protocol);
    clock.Advance(5123456);
    protocol.lastResult = -1;
    for (int i = 0; i < 10; ++i)
        channel.channelMain();
    EXPECT_FALSE(protocol.isRemovedFromPolling());
    EXPECT_EQ(StatusDi(), 2);
    Database::SDigitalInput status;
    core.database->getDigitalInputValue(7, status);
    EXPECT_EQ(status.time, boost::posix_time::from_time_t(1767225605) + boost::posix_time::microseconds(123456));
    Database::SDigitalInput di;
    core.database->getDigitalInputValue(1, di);
    EXPECT_FALSE(di.notTopical);
    EXPECT_EQ(protocol.calls.size(), 10u);
}

// Two timeouts within the back-off: the second sets the port-retry time to
// the first timeout plus the polling timeout.
TEST_F(PollingState, SecondTimeoutWithinTheBackOffDelaysThePortRetry)
{
    ScriptedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    clock.AdvanceMs(5000);  // well after the configuration
    const auto first = CProtocol::getMonotonicTime();
    protocol.increaseTimeoutCounter();
    EXPECT_FALSE(protocol.hasPortRetryTime());
    protocol.increaseTimeoutCounter();
    ASSERT_TRUE(protocol.hasPortRetryTime());
    EXPECT_EQ(protocol.takePortRetryTime(), first + boost::posix_time::milliseconds(500));
    EXPECT_FALSE(protocol.hasPortRetryTime());
}

// The levels of the timeout lines. A master's timeouts are warnings (the
// next poll may be answered) and its removal from polling is the error. A
// slave whose TCP connection its peer has ended (the port logged the close
// and its reason) counts that as a timeout at debug level: an ordinary
// disconnect. A slave whose port is still open, or not a TCP port, warns.
TEST_F(PollingState, TimeoutLinesWarnAndAnEndedSlaveConnectionIsDebug)
{
    struct Case {
        const char* name;
        bool master;
        bool tcp;
        bool open;
        const char* timeoutLevel;
        bool removed;
    };
    const Case cases[] = {
        {"master, serial", true, false, true, "WARN", true},
        {"master, TCP connection lost", true, true, false, "WARN", true},
        {"slave, TCP connection ended by its peer", false, true, false, "DEBUG", false},
        {"slave, TCP connection open", false, true, true, "WARN", false},
        {"slave, serial", false, false, true, "WARN", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CChannel line{&core, &channelSetup, SetupNode(XMLNode::parseString("<Channel comment=\"line\"/>", "Channel"))};
        std::shared_ptr<Gateway::Port::Port> port;
        if (c.tcp)
            port = std::make_shared<MemoryTcpIpPort>(c.open);
        else
            port = std::make_shared<MemoryPort>("A");
        line.AddPort(port);
        ScriptedProtocol protocol(&line, &protocolSetup, SetupNode(), c.master);
        core.Register(protocol);
        protocol.lastResult = -1;
        LogCapture log("ProtocolTest");
        // A closed port is retried after the polling timeout.
        for (int i = 0; i < 6; ++i) {
            line.channelMain();
            clock.AdvanceMs(600);
        }
        std::vector<std::pair<std::string, std::string>> lines;
        for (const auto& captured : log.Lines())
            if (std::find(kStateLines.begin(), kStateLines.end(), captured.message) != kStateLines.end() &&
                captured.message.rfind("Timeout", 0) == 0)
                lines.emplace_back(captured.message, captured.level);
        EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                             {"Timeout", c.timeoutLevel},
                             {"Timeout", c.timeoutLevel},
                             {"Timeout, suppressing following timeout messages!", c.timeoutLevel}}));
        bool removalIsError = false;
        for (const auto& captured : log.Lines())
            if (captured.message == "Remove from polling")
                removalIsError = captured.level == "ERROR";
        EXPECT_EQ(removalIsError, c.removed);
        core.protocols.pop_back();
    }
}

// Remove count 1 (type "IEC104"): the first timeout logs the suppression
// line and closes the lone open TCP/IP port with "Force disconnect".
TEST_F(PollingState, RemoveCountOneForcesADisconnect)
{
    auto port = std::make_shared<MemoryTcpIpPort>();
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    protocol.Configure(SetupNode(
        XMLNode::parseString("<Protocol><Type isMaster=\"1\">IEC104</Type><TimeoutRemoveCount>9</TimeoutRemoveCount>"
                             "</Protocol>",
                             "Protocol")));
    EXPECT_EQ(protocol.getTimeoutRemoveCount(), 1u);
    LogCapture log("ProtocolTest");
    protocol.lastResult = -1;
    channel.channelMain();
    EXPECT_EQ(StateLines(log), (std::vector<std::string>{"Timeout, suppressing following timeout messages!"}));
    EXPECT_EQ(port->Closes(), (std::vector<std::string>{"Force disconnect"}));
    EXPECT_FALSE(port->IsOpen());
}

// The removed master on a channel with one open TCP/IP port: the port is
// closed with "Removed from polling".
TEST_F(PollingState, RemovedMasterClosesItsTcpIpPort)
{
    auto port = std::make_shared<MemoryTcpIpPort>(false);
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    for (int i = 0; i < 3; ++i)
        protocol.increaseTimeoutCounter();  // port closed: no forced disconnect
    port->SetOpen();
    channel.channelMain();
    EXPECT_EQ(port->Closes(), (std::vector<std::string>{"Removed from polling"}));
}

// The TCP/IP port of a removed master reopens: "Enable polling", state
// retry, counter at remove count - 1, "Reset communication".
TEST_F(PollingState, ReopenedTcpIpPortPutsTheMasterBackIntoPolling)
{
    auto port = std::make_shared<MemoryTcpIpPort>(false);
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    protocol.RemoveFromPolling();
    protocol.ResetCommunicationDone();
    LogCapture log("ProtocolTest");
    const uint64_t changes = Gateway::System::ServiceStateChanges();
    port->PortIsOpen();  // emits opened; the channel posts its handling to its strand
    core.driver.Settle();
    EXPECT_EQ(StateLines(log), (std::vector<std::string>{"Enable polling", "Reset communication"}));
    EXPECT_EQ(protocol.getPollingState(), CProtocol::POLLING_RETRY);
    EXPECT_EQ(protocol.getTimeoutCounter(), 2u);
    EXPECT_FALSE(protocol.isRemovedFromPolling());
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changes, 2u) << "the port opened, the master back in polling";
}

// The port-opened handling waits for a polling step in progress (it needs
// the channel's lock), so it never changes the polling state under a step.
TEST_F(PollingState, ReopenedPortWaitsForTheStepInProgress)
{
    auto port = std::make_shared<MemoryTcpIpPort>(false);
    channel.AddPort(port);
    ScriptedProtocol protocol(&channel, &protocolSetup);
    protocol.RemoveFromPolling();

    std::unique_lock<std::recursive_mutex> step(channel.getMutex());  // a step in progress
    port->PortIsOpen();
    std::atomic<bool> ran{false};
    std::thread pool([&] {
        core.driver.io().run_one();
        ran = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(ran);
    EXPECT_EQ(protocol.getPollingState(), CProtocol::POLLING_REMOVED);
    step.unlock();
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
    pool.join();
    EXPECT_EQ(protocol.getPollingState(), CProtocol::POLLING_RETRY);
}

// Reset requests log once; the confirmation always logs.
TEST_F(PollingState, ResetCommunicationLogsOnce)
{
    ScriptedProtocol protocol(&channel, &protocolSetup);
    LogCapture log("ProtocolTest");
    protocol.ResetCommunication();
    protocol.ResetCommunication();
    protocol.ResetCommunicationDone();
    protocol.ResetCommunicationDone();
    EXPECT_EQ(StateLines(log), (std::vector<std::string>{"Reset communication"}));
    const std::vector<std::string> messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Reset communication done"), 2);
}

// A side of a pair that may not act hands no command to a device, whatever
// road gave it. A command queued for a master when the side yields is
// withdrawn at the channel's next step on the standby, and one given while
// the side is standby is never queued: either way its commander gets one
// negative answer at once, and the device gets nothing, not even once the
// side acts again. Both kinds of channel (a byte channel whose masters the
// core feeds, one whose masters step themselves), digital and analog.
TEST(StandbyCommands, ACommandQueuedAtTheYieldOrGivenOnTheStandbyReachesNoDevice)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    const auto acting = [] { Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000); };
    const struct {
        const char* what;
        bool selfStepping;
        bool digital;
        bool givenOnTheStandby;
    } cases[] = {
        {"byte channel, DO queued at the yield", false, true, false},
        {"byte channel, AO queued at the yield", false, false, false},
        {"self-stepping channel, DO queued at the yield", true, true, false},
        {"self-stepping channel, AO queued at the yield", true, false, false},
        {"byte channel, DO given on the standby", false, true, true},
        {"self-stepping channel, AO given on the standby", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct Rig : MasterLine {
            Channel2 own{&core, &channelSetup, SetupNode(XMLNode::parseString("<Channel comment=\"own\"/>", "Channel"))};
            CChannel commanderChannel{&core, nullptr, SetupNode()};
        } rig;
        CChannel& line = c.selfStepping ? static_cast<CChannel&>(rig.own) : rig.channel;
        line.AddIndexToDoMap(0, 1);
        line.AddIndexToAoMap(0, 1);
        ScriptedProtocol device(&line, &rig.protocolSetup);
        ScriptedProtocol commander(&rig.commanderChannel, nullptr, SetupNode(), false);
        rig.core.Register(device);
        rig.core.Register(commander);
        CDatabaseEngine& database = *rig.core.database;
        const uint32_t deviceBuffer = device.getEventBufferId();
        const auto queued = [&] {
            return c.digital ? database.hasDigitalOutputCommands(deviceBuffer)
                             : database.hasAnalogOutputCommands(deviceBuffer);
        };
        const auto command = [&] {
            if (c.digital)
                commander.AddDigitalOutputCommand(1, 2, false, true, false, 0);
            else
                commander.AddAnalogOutputCommand(1, 0.5f, false, true, false);
        };
        acting();
        if (c.givenOnTheStandby) {
            Gateway::System::SetActingLease(0);
            command();
            EXPECT_FALSE(queued()) << "a command given on the standby is queued";
        } else {
            command();
            ASSERT_TRUE(queued());
            Gateway::System::SetActingLease(0);
            line.channelMain();
            EXPECT_FALSE(queued()) << "the yield left the command queued";
        }
        // One negative answer, at once.
        std::vector<int32_t> answers;
        if (c.digital) {
            Database::SDigitalOutputResponse response;
            while (commander.GetDigitalOutputResponse(response) >= 0)
                answers.push_back(response.responseType);
        } else {
            Database::SAnalogOutputResponse response;
            while (commander.GetAnalogOutputResponse(response) >= 0)
                answers.push_back(response.responseType);
        }
        EXPECT_EQ(answers, std::vector<int32_t>{Database::ResponseExecNack});
        // Acting again, the device's master finds nothing to carry out.
        acting();
        line.channelMain();
        Database::SDigitalOutputCommand digital;
        Database::SAnalogOutputCommand analog;
        EXPECT_LT(device.GetDigitalOutputCommand(digital), 0);
        EXPECT_LT(device.GetAnalogOutputCommand(analog), 0);
    }
}

// The master itself asks whether its side may act before it takes a queued
// command: between the yield and the channel's next step (which withdraws
// what is queued) a master that steps finds the command still queued, and
// hands it to no device. Once the side acts again it is there to take.
TEST(StandbyCommands, AMasterOnTheStandbyTakesNoQueuedCommandBeforeTheWithdrawal)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    for (const bool digital : {true, false}) {
        SCOPED_TRACE(digital ? "DO" : "AO");
        MasterLine rig;
        rig.channel.AddIndexToDoMap(0, 1);
        rig.channel.AddIndexToAoMap(0, 1);
        CChannel commanders{&rig.core, nullptr, SetupNode()};
        ScriptedProtocol device(&rig.channel, &rig.protocolSetup);
        ScriptedProtocol commander(&commanders, nullptr, SetupNode(), false);
        rig.core.Register(device);
        rig.core.Register(commander);
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
        if (digital)
            commander.AddDigitalOutputCommand(1, 2, false, true, false, 0);
        else
            commander.AddAnalogOutputCommand(1, 0.5f, false, true, false);
        Gateway::System::SetActingLease(0);
        Database::SDigitalOutputCommand d;
        Database::SAnalogOutputCommand a;
        EXPECT_LT(device.GetDigitalOutputCommand(d), 0) << "the standby's master took a switching command";
        EXPECT_LT(device.GetAnalogOutputCommand(a), 0) << "the standby's master took a set-point";
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
        EXPECT_GE(digital ? device.GetDigitalOutputCommand(d) : device.GetAnalogOutputCommand(a), 0)
            << "the command was taken from the queue on the standby";
    }
}

// A road checks that its side may act before it passes a command on; the
// side yields between that check and the database, which refuses the
// command for the standby. Each refusal is counted under its own rule: the
// burst of the select rule (another commander's select stands) and the one
// of the pair's standby rule are two WARN lines, each naming its rule and
// counting only its refusals, once the burst is over.
TEST(StandbyCommands, ARefusalAtTheYieldIsCountedUnderThePairsRuleNotTheSelectRule)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    MasterLine rig;
    rig.channel.AddIndexToDoMap(0, 1);
    rig.channel.AddIndexToDoMap(1, 2);
    CChannel commanders{&rig.core, nullptr, SetupNode()};
    ScriptedProtocol device(&rig.channel, &rig.protocolSetup);
    ScriptedProtocol holder(&commanders, nullptr, SetupNode(), false);
    ScriptedProtocol commander(&commanders, nullptr, SetupNode(), false);
    commander.setLogger(log4cxx::Logger::getLogger("Gateway.scada"));
    rig.core.Register(device);
    rig.core.Register(holder);
    rig.core.Register(commander);
    LogCapture log;
    const auto warnings = [&] {
        std::vector<std::string> lines;
        for (const auto& line : log.Lines())
            if (line.level == "WARN")
                lines.push_back(line.message);
        return lines;
    };
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    // Another commander's select of DO 1 stands: the select rule refuses.
    holder.AddDigitalOutputCommand(1, 2, true, true, false, 0);
    commander.AddDigitalOutputCommand(1, 2, false, true, false, 0);
    // The road's check passes; the side yields before the database has the
    // command.
    ASSERT_TRUE(CDatabaseEngine::TakesCommands());
    Gateway::System::SetActingLease(0);
    commander.AddDigitalOutputCommand(2, 1, false, true, false, 0);
    commander.AddDigitalOutputCommand(2, 2, false, true, false, 0);
    std::vector<int32_t> answers;
    Database::SDigitalOutputResponse response;
    while (commander.GetDigitalOutputResponse(response) >= 0)
        answers.push_back(response.responseType);
    EXPECT_EQ(answers, std::vector<int32_t>(3, Database::ResponseExecNack));
    EXPECT_TRUE(warnings().empty()) << "the bursts go on";
    rig.clock.AdvanceMs(Gateway::Commands::RefusalLog::kQuietMs);
    commander.GetDigitalOutputResponse(response);
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Command refused on the select rule of Gateway.scada: DO 1 execute: the output is "
                              "selected by another commander",
                              "Commands refused on the pair's standby rule of Gateway.scada: 2 in a burst, the "
                              "first: DO 2 execute: this gateway is the standby of its pair"}));
}
