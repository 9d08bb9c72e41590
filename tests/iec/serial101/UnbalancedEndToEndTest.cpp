// Unbalanced IEC 60870-5-101 end to end on a serial line of pseudo-terminals:
// a whole station of ours (adapter, FT1.2 link layer, application layer,
// channel, database, POSIX serial port) against lib60870-C, an independent
// stack (a test peer only). Our master polls its slave; its master polls our
// slave, and a reply lost on the line is answered again from the stored
// reply when the master repeats its request. tshark judges every frame we
// sent.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "LogCapture.h"
#include "iec/app/LayerRig.h"
#include "iec/link104/PeerLoop.h"
#include "iec/serial101/LineChecks.h"
#include "iec/serial101/SerialLine.h"
#include "iec/serial101/SerialPeers.h"
#include "iec/serial101/SerialStation.h"
#include "iec/serial101/Unservable.h"
#include "system/ActingGate.h"
#include "iec/PairSide.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace unbalanced_end_to_end_test {

using namespace kavex::test::iec;

namespace {

std::vector<uint8_t> Frame(const std::string& hex) { return Bytes(hex); }

class Serial101Master : public ::testing::Test {
protected:
    Serial101Master() : Serial101Master(ShortRemoveTime()) {}
    // A master on a link of these settings.
    explicit Serial101Master(const SerialLink& link)
        : station{core, CSetupProtocol::IEC101_UB_MASTER, line.OurPath(), true, link}
    {
    }
    void SetUp() override
    {
        for (uint32_t i = 0; i < 8; ++i)
            station.masterObjects->addDigitalInput(core.objects.getDigitalInput(i), 100 + i, 0, "");
        station.masterObjects->addDigitalOutput(core.objects.getDigitalOutput(0), 5000, 0, false, false, "");
        station.Start();
        commander.setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(&commander);
    }
    void TearDown() override
    {
        ExpectCleanFrames(line);
        DumpOnRequest(log, line);
    }
    bool Run(const std::function<bool()>& done, int seconds = 5)
    {
        return RunUntil(
            [&] {
                peer.Run();
                line.Pump();
                station.Pump();
                line.Pump();
            },
            done, seconds);
    }

    // The plant's remove time is short here: the tests that lose the
    // device wait for it to run out before the device is polled again.
    static SerialLink ShortRemoveTime()
    {
        SerialLink link;
        link.removeTimeS = kRemoveTimeS;
        return link;
    }
    static constexpr uint32_t kRemoveTimeS = 2;

    kavex::test::LogCapture log;
    SerialLine line;
    SerialCore core;
    SerialStation station;
    PeerSlave peer{line.PeerPath(), IEC60870_LINK_LAYER_UNBALANCED};
    CChannel commanderChannel{&core, nullptr, SetupNode()};
    RigProtocol commander{&commanderChannel, nullptr};
};

// Whether our station has polled for class 2 data.
bool PolledClass2(const SerialLine& line)
{
    for (const auto& f : line.Frames(SerialLine::FromUs))
        if (ControlOf(f) >= 0 && (ControlOf(f) & 0x5F) == 0x5B)
            return true;
    return false;
}

// The link comes up (status, reset, then class 1 first), the interrogation
// fills the database, and the polls go on with class 2 once the slave no
// longer demands access.
TEST_F(Serial101Master, LinkResetPollsAndInterrogation)
{
    ASSERT_TRUE(Run([&] { return core.Di(7) == 1 && core.Di(6) == 2 && PolledClass2(line); }));
    EXPECT_GE(peer.interrogations, 1);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(core.Di(i), i % 2 == 0 ? 2 : 1) << i;

    const auto ours = line.Frames(SerialLine::FromUs);
    ASSERT_GE(ours.size(), 4u);
    EXPECT_EQ(ours[0], Frame("10 49 03 4C 16"));  // request status of link
    EXPECT_EQ(ours[1], Frame("10 40 03 43 16"));  // reset of remote link
    EXPECT_EQ(ours[2], Frame("10 7A 03 7D 16"));  // class 1, FCB 1
    // Every frame with FCV after an answered one toggles FCB; class 1 is
    // asked for while the last answer demanded access (ACD).
    int lastFcb = -1;
    bool acd = true;
    for (const auto& p : line.passed) {
        const int control = ControlOf(p.octets);
        if (p.side == SerialLine::FromPeer) {
            acd = control >= 0 && (control & 0x20);
            continue;
        }
        if (control < 0 || !(control & 0x10))
            continue;
        const int fcb = (control >> 5) & 1;
        if (lastFcb >= 0) {
            EXPECT_NE(fcb, lastFcb) << Hex(p.octets);
        }
        lastFcb = fcb;
        if (acd && p.octets[0] == 0x10) {
            EXPECT_EQ(control & 0x0F, 10) << Hex(p.octets);
        }
    }
}

// At start-up the application layer's own refresh (queued when it is built)
// and the channel's refresh after the first completed exchange each ask for
// a station interrogation. On an unbalanced link the confirmation of the
// first comes only with a later poll; the second request, made while the
// first waits for it, is merged into it, so the device is interrogated once.
TEST_F(Serial101Master, OneStationInterrogationAtStartUp)
{
    ASSERT_TRUE(Run([&] { return core.Di(7) == 1 && PolledClass2(line); }));
    EXPECT_EQ(peer.interrogations, 1);
}

// The device falls silent until our link gives it up, then answers again:
// after the link's reset our master interrogates it again, so its objects do
// not stay not topical until each changes.
TEST_F(Serial101Master, InterrogatesAgainAfterTheLinkIsReset)
{
    ASSERT_TRUE(Run([&] { return peer.interrogations >= 1 && PolledClass2(line); }));
    const int before = peer.interrogations;
    bool silent = true;
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>&) { return side == SerialLine::FromUs || !silent; };
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(station.protocol->getEngine())->GetLinkLayer();
    ASSERT_TRUE(Run([&] { return !link->IsCommunicationOk(); }, 20));
    silent = false;
    ASSERT_TRUE(Run([&] { return peer.interrogations > before; }, 20)) << peer.interrogations;
}

// Spontaneous events of the device reach the database with their time tags.
TEST_F(Serial101Master, EventsIntoTheDatabase)
{
    ASSERT_TRUE(Run([&] { return peer.interrogations >= 1 && core.Di(0) == 2; }));
    peer.Event(100, false, 1584267630456ULL);  // 2020-03-15 10:20:30.456 UTC
    peer.Event(101, true, 1584267631000ULL);
    ASSERT_TRUE(Run([&] { return core.Di(0) == 1 && core.Di(1) == 2; }));
    Database::SDigitalInput value;
    core.database->getDigitalInputValue(0, value);
    EXPECT_EQ(value.time, boost::posix_time::ptime(boost::gregorian::date(2020, 3, 15),
                                                   boost::posix_time::time_duration(10, 20, 30) +
                                                       boost::posix_time::milliseconds(456)));
}

// A command of the database goes out as SEND/CONFIRM user data; the device's
// confirmation and termination return to the commanding protocol.
TEST_F(Serial101Master, CommandsOut)
{
    ASSERT_TRUE(Run([&] { return peer.interrogations >= 1; }));
    commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    std::vector<int32_t> responses;
    ASSERT_TRUE(Run([&] {
        Database::SDigitalOutputResponse response;
        if (commander.GetDigitalOutputResponse(response) >= 0)
            responses.push_back(response.responseType);
        return !responses.empty() && responses.back() == Database::ResponseExecDoneOk;
    }));
    const auto commands = peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].ioas, (std::vector<int>{5000}));
    EXPECT_EQ(commands[0].values, (std::vector<int>{1}));
    // The command travelled as SEND/CONFIRM (function 3) with FCV.
    bool sendConfirm = false;
    for (const auto& f : line.Frames(SerialLine::FromUs))
        sendConfirm = sendConfirm || (f[0] == 0x68 && (f[4] & 0x5F) == 0x53);
    EXPECT_TRUE(sendConfirm);
}

// The device's confirmation of our command is lost: after the answer
// timeout our master sends the very same frame again (same FCB), the device
// confirms the repetition without executing the command a second time, and
// the command's answers still return.
TEST_F(Serial101Master, CommandRepeatedAfterALostConfirmation)
{
    ASSERT_TRUE(Run([&] { return peer.interrogations >= 1 && PolledClass2(line); }));
    bool commandSent = false;
    bool dropped = false;
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>& frame) {
        if (side == SerialLine::FromUs) {
            commandSent = commandSent || (frame[0] == 0x68 && frame[6] == C_SC_NA_1);
            return true;
        }
        if (commandSent && !dropped) {
            dropped = true;
            return false;
        }
        return true;
    };
    commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    std::vector<int32_t> responses;
    ASSERT_TRUE(Run([&] {
        Database::SDigitalOutputResponse response;
        if (commander.GetDigitalOutputResponse(response) >= 0)
            responses.push_back(response.responseType);
        return !responses.empty() && responses.back() == Database::ResponseExecDoneOk;
    }));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size(), 1u);
    std::vector<std::vector<uint8_t>> commands;
    for (const auto& f : line.Frames(SerialLine::FromUs))
        if (f[0] == 0x68 && f[6] == C_SC_NA_1)
            commands.push_back(f);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], commands[1]);
}

// A command for a device that does not answer is refused to the commanding
// protocol (the device's link is down when the command comes, or the device
// falls silent with the command on the line) and is dropped: when the device
// answers again, no command reaches it late.
TEST_F(Serial101Master, CommandForASilentDeviceIsRefusedAndNeverSentLater)
{
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(station.protocol->getEngine())->GetLinkLayer();
    for (const bool linkDownFirst : {true, false}) {
        SCOPED_TRACE(linkDownFirst ? "link down before the command" : "device silent with the command on the line");
        ASSERT_TRUE(Run([&] { return link->IsCommunicationOk() && PolledClass2(line); }, 20));
        const int before = peer.interrogations;
        const size_t commandsBefore = peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size();
        bool silent = true;
        // Off the line: nothing passes either way.
        line.filter = [&](SerialLine::Side, std::vector<uint8_t>&) { return !silent; };
        if (linkDownFirst) {
            ASSERT_TRUE(Run([&] { return !link->IsCommunicationOk(); }, 20));
        }
        commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
        std::vector<int32_t> responses;
        auto collect = [&] {
            Database::SDigitalOutputResponse response;
            while (commander.GetDigitalOutputResponse(response) >= 0)
                responses.push_back(response.responseType);
        };
        ASSERT_TRUE(Run([&] {
            collect();
            return !responses.empty();
        }, 20));
        EXPECT_EQ(responses, (std::vector<int32_t>{Database::ResponseExecNack}));
        // Back on the line: polled again once the remove time is out.
        silent = false;
        ASSERT_TRUE(Run([&] { return peer.interrogations > before && PolledClass2(line); }, 45));
        // A few more polls: nothing queued waits for them.
        const size_t frames = line.Frames(SerialLine::FromUs).size();
        ASSERT_TRUE(Run([&] { return line.Frames(SerialLine::FromUs).size() > frames + 6; }, 10));
        collect();
        EXPECT_EQ(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size(), commandsBefore);
        EXPECT_EQ(responses, (std::vector<int32_t>{Database::ResponseExecNack}));
        line.filter = nullptr;
    }
}

// The device fell silent and was removed from polling; once the remove time
// is out it is tried again. A command given after the retry's request went
// out, before the device answers it, is refused at once, and the device's
// answer does not bring it out: the device never receives it.
TEST_F(Serial101Master, CommandWhileTriedAgainIsRefusedAndNeverSentLater)
{
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(station.protocol->getEngine())->GetLinkLayer();
    ASSERT_TRUE(Run([&] { return link->IsCommunicationOk() && PolledClass2(line); }, 20));
    const int before = peer.interrogations;
    const size_t commandsBefore = peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size();
    bool silent = true;
    bool armed = false, commanded = false;
    uint64_t retries = 0;
    // The device hears our requests and its answers are lost, until the
    // retry's first request: the command is given as it goes out, and the
    // device answers it.
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>&) {
        if (armed && side == SerialLine::FromUs && silent && station.protocol->getRetriesTotal() > retries) {
            commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
            commanded = true;
            silent = false;
        }
        return side == SerialLine::FromUs || !silent;
    };
    ASSERT_TRUE(Run([&] { return station.protocol->isRemovedFromPolling(); }, 20));
    retries = station.protocol->getRetriesTotal();
    armed = true;
    std::vector<int32_t> responses;
    auto collect = [&] {
        Database::SDigitalOutputResponse response;
        while (commander.GetDigitalOutputResponse(response) >= 0)
            responses.push_back(response.responseType);
    };
    ASSERT_TRUE(Run([&] { return commanded; }, 20));
    ASSERT_TRUE(Run([&] { return !station.protocol->isRemovedFromPolling(); }, 10)) << "the device answered";
    ASSERT_TRUE(Run([&] { return peer.interrogations > before && PolledClass2(line); }, 20));
    // A few more polls: nothing queued waits for them.
    const size_t frames = line.Frames(SerialLine::FromUs).size();
    ASSERT_TRUE(Run([&] { return line.Frames(SerialLine::FromUs).size() > frames + 6; }, 10));
    collect();
    EXPECT_EQ(responses, (std::vector<int32_t>{Database::ResponseExecNack}));
    EXPECT_EQ(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size(), commandsBefore);
    line.filter = nullptr;
}

// The side of a pair our master serves yields the instant its command goes
// out on the line, before the device confirms it. A standby polls nothing,
// so the device's answer cannot reach it: once the side has waited for it
// (2 s), the command ends negatively, its only answer. When the side acts
// again the device's late confirmation is dropped and the command is not
// carried out a second time.
TEST_F(Serial101Master, ACommandOnTheLineWhenItsSideYieldsIsAnsweredOnce)
{
    PairSide side;
    ASSERT_TRUE(Run([&] { return peer.interrogations >= 1 && PolledClass2(line); }));
    bool yielded = false;
    line.filter = [&](SerialLine::Side from, std::vector<uint8_t>& frame) {
        if (!yielded && from == SerialLine::FromUs && frame[0] == 0x68 && frame[6] == C_SC_NA_1) {
            Gateway::System::SetActingLease(0);
            yielded = true;
        }
        return true;
    };
    commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    std::vector<int32_t> responses;
    auto collect = [&] {
        Database::SDigitalOutputResponse response;
        while (commander.GetDigitalOutputResponse(response) >= 0)
            responses.push_back(response.responseType);
    };
    ASSERT_TRUE(Run([&] { return yielded; }));
    EXPECT_TRUE(Run([&] {
        collect();
        return !responses.empty();
    }, 6)) << "no answer on the standby";
    Run([] { return false; }, 1);
    collect();
    EXPECT_EQ(responses, (std::vector<int32_t>{Database::ResponseExecNack}));
    // Acting again: the master polls, the device's confirmation comes late.
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    const size_t frames = line.Frames(SerialLine::FromUs).size();
    ASSERT_TRUE(Run([&] { return line.Frames(SerialLine::FromUs).size() > frames + 12; }, 15));
    collect();
    EXPECT_EQ(responses, (std::vector<int32_t>{Database::ResponseExecNack}));
    EXPECT_EQ(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size(), 1u);
    line.filter = nullptr;
}

// The master of a slow device: a long polling timeout.
class Serial101MasterSlowDevice : public Serial101Master {
protected:
    Serial101MasterSlowDevice() : Serial101Master(Patient()) {}
    static SerialLink Patient()
    {
        SerialLink link;
        link.pollingTimeoutMs = 6000;
        return link;
    }
};

// A slow device on a link with a long polling timeout: our master's link
// takes a command while its poll waits for the device's answer, so the
// command waits in the link, not yet on the line. The side of the pair
// yields then; once it has waited for its devices (2 s) the command is
// refused, its only answer. The device's answer to the poll comes after the
// side acts again, within the poll's timeout: the refused command does not
// go out behind it, and the next command does, carried out once.
TEST_F(Serial101MasterSlowDevice, ACommandWaitingInTheLinkWhenItsSideYieldsIsNeverWritten)
{
    PairSide side;
    std::vector<int32_t> responses;
    const auto collect = [&] {
        Database::SDigitalOutputResponse response;
        while (commander.GetDigitalOutputResponse(response) >= 0)
            responses.push_back(response.responseType);
    };
    const auto commandsFromUs = [&] {
        std::size_t n = 0;
        for (const auto& f : line.Frames(SerialLine::FromUs))
            n += f.size() > 6 && f[0] == 0x68 && f[6] == C_SC_NA_1 ? 1 : 0;
        return n;
    };
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(station.protocol->getEngine())->GetLinkLayer();
    ASSERT_TRUE(Run([&] { return peer.interrogations >= 1 && PolledClass2(line); }, 10));
    ASSERT_TRUE(Run([&] { return !link->IsTransmitPending(); }, 5));

    // The device's answers wait from the next poll on.
    bool holding = true;
    std::vector<uint8_t> late;
    line.filter = [&](SerialLine::Side from, std::vector<uint8_t>& frame) {
        if (from == SerialLine::FromPeer && holding) {
            late.insert(late.end(), frame.begin(), frame.end());
            return false;
        }
        return true;
    };
    ASSERT_TRUE(Run([&] { return !late.empty(); }, 5));
    commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    ASSERT_TRUE(Run([&] { return link->IsTransmitPending(); }, 2));
    ASSERT_EQ(commandsFromUs(), 0u) << "the command went out at once";

    Gateway::System::SetActingLease(0);
    EXPECT_TRUE(Run([&] {
        collect();
        return !responses.empty();
    }, 4)) << "no answer on the standby";
    // Acting again; the device's late answer comes, in time for the poll.
    PairSide::Acting();
    holding = false;
    line.SendToUs(late);
    const std::size_t frames = line.Frames(SerialLine::FromUs).size();
    ASSERT_TRUE(Run([&] { return line.Frames(SerialLine::FromUs).size() > frames + 6; }, 10));
    collect();
    EXPECT_EQ(responses, (std::vector<int32_t>{Database::ResponseExecNack}));
    EXPECT_EQ(commandsFromUs(), 0u) << "the refused command reached the line";
    EXPECT_EQ(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size(), 0u);

    // The link goes on: the next command is carried out, once.
    responses.clear();
    commander.AddDigitalOutputCommand(0, 1, false, true, false, 0);
    ASSERT_TRUE(Run([&] {
        collect();
        return !responses.empty() && responses.back() == Database::ResponseExecDoneOk;
    }, 10));
    EXPECT_EQ(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION).size(), 1u);
    line.filter = nullptr;
}

// With a communication delay our master pauses between exchanges: no
// request follows the slave's answer sooner than the delay.
TEST(Serial101MasterDelay, RequestsWaitTheCommunicationDelay)
{
    SerialLine line;
    SerialCore core;
    SerialLink link;
    link.communicationDelayMs = 150;
    SerialStation station(core, CSetupProtocol::IEC101_UB_MASTER, line.OurPath(), true, link);
    station.Start();
    PeerSlave peer(line.PeerPath(), IEC60870_LINK_LAYER_UNBALANCED);
    auto once = [&] {
        peer.Run();
        line.Pump();
        station.Pump();
        line.Pump();
    };
    ASSERT_TRUE(RunUntil(once, [&] { return PolledClass2(line) && line.frames[SerialLine::FromUs] >= 8; }, 10));
    ExpectCleanFrames(line);
    int gaps = 0;
    for (std::size_t i = 1; i < line.passed.size(); ++i) {
        const auto& answer = line.passed[i - 1];
        const auto& request = line.passed[i];
        if (answer.side != SerialLine::FromPeer || request.side != SerialLine::FromUs)
            continue;
        ++gaps;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(request.at - answer.at).count(), 140)
            << Hex(request.octets);
    }
    EXPECT_GE(gaps, 6);
}

// Two-octet link addresses: our master polls lib60870-C's slave at link
// address 300; the frames carry both address octets, tshark reads 300.
TEST(Serial101MasterTwoOctets, PollsASlaveWithATwoOctetAddress)
{
    kavex::test::LogCapture log;
    SerialLine line(2);
    SerialCore core;
    SerialLink link;
    link.address = 300;
    link.addressLength = 2;
    SerialStation station(core, CSetupProtocol::IEC101_UB_MASTER, line.OurPath(), true, link);
    for (uint32_t i = 0; i < 8; ++i)
        station.masterObjects->addDigitalInput(core.objects.getDigitalInput(i), 100 + i, 0, "");
    station.Start();
    PeerSlave peer(line.PeerPath(), IEC60870_LINK_LAYER_UNBALANCED, 100, true, 300, 2);
    auto once = [&] {
        peer.Run();
        line.Pump();
        station.Pump();
        line.Pump();
    };
    ASSERT_TRUE(RunUntil(once, [&] { return core.Di(7) == 1 && core.Di(6) == 2; }, 5));
    peer.Event(100, false, 1584267630456ULL);
    ASSERT_TRUE(RunUntil(once, [&] { return core.Di(0) == 1; }, 5));
    const auto ours = line.Frames(SerialLine::FromUs);
    ASSERT_GE(ours.size(), 3u);
    EXPECT_EQ(ours[0], Bytes("10 49 2C 01 76 16"));
    EXPECT_EQ(ours[1], Bytes("10 40 2C 01 6D 16"));
    ExpectCleanFrames(line, 2);
    const Ft12Verdict verdict = JudgeFt12(ours, 2);
    if (verdict.available) {
        for (const auto& l : verdict.lines)
            EXPECT_NE(l.find("\t300\t"), std::string::npos) << l;
    }
    DumpOnRequest(log, line);
}

// How the outputs' owner answers a command, as a device behind the gateway
// would: at once, only after the master has polled a while, twice, or never.
enum class DeviceAnswer { Prompt, Late, Twice, Never };

const char* Name(DeviceAnswer a)
{
    switch (a) {
    case DeviceAnswer::Prompt:
        return "prompt";
    case DeviceAnswer::Late:
        return "late";
    case DeviceAnswer::Twice:
        return "twice";
    default:
        return "never";
    }
}

// The outputs' owner: a master protocol on a channel of its own that takes
// every command of the database for digital output 0 and analog output 0
// and answers it as `answer` says (a select is confirmed at once, the
// execution as told).
class OutputOwner {
public:
    explicit OutputOwner(SerialCore& core) : channel(&core, nullptr, SetupNode()), protocol(&channel, nullptr)
    {
        channel.AddIndexToDoMap(0, 0);
        channel.AddIndexToAoMap(0, 0);
        protocol.setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(&protocol);
    }
    // One pass; late: whether a late answer is due now.
    void Serve(bool late = true)
    {
        if (!serving)
            return;
        Database::SDigitalOutputCommand command;
        const int32_t number = protocol.GetDigitalOutputCommand(command);
        if (number >= 0) {
            commands.push_back(command);
            protocol.AckDigitalOutputCommand(static_cast<uint32_t>(number));
            if (command.commandType != Database::CommandExecute)
                protocol.AddDigitalOutputResponse(static_cast<uint32_t>(number), command.value,
                                                  Database::ResponseSelectOk, true);
            else
                held.push_back({true, static_cast<uint32_t>(number), command.value, 0.0f});
        }
        Database::SAnalogOutputCommand setpoint;
        const int32_t ao = protocol.GetAnalogOutputCommand(setpoint);
        if (ao >= 0) {
            setpoints.push_back(setpoint);
            protocol.AckAnalogOutputCommand(static_cast<uint32_t>(ao));
            if (setpoint.commandType != Database::CommandExecute)
                protocol.AddAnalogOutputResponse(static_cast<uint32_t>(ao), setpoint.value, setpoint.normalized,
                                                 Database::ResponseSelectOk);
            else
                held.push_back({false, static_cast<uint32_t>(ao), 0, setpoint.value});
        }
        if (answer == DeviceAnswer::Never || (answer == DeviceAnswer::Late && !late))
            return;
        for (const Held& h : held)
            for (int n = answer == DeviceAnswer::Twice ? 2 : 1; n > 0; --n)
                Execute(h);
        held.clear();
    }

    DeviceAnswer answer = DeviceAnswer::Prompt;
    // false: the owner's master takes nothing (busy with another device).
    bool serving = true;
    CChannel channel;
    RigProtocol protocol;
    std::vector<Database::SDigitalOutputCommand> commands;
    std::vector<Database::SAnalogOutputCommand> setpoints;

private:
    struct Held {
        bool digital;
        uint32_t number;
        uint8_t value;
        float setpoint;
    };
    void Execute(const Held& h)
    {
        for (int32_t type : {Database::ResponseExecOk, Database::ResponseExecDoneOk}) {
            if (h.digital)
                protocol.AddDigitalOutputResponse(h.number, h.value, type, true);
            else
                protocol.AddAnalogOutputResponse(h.number, h.setpoint, false, type);
        }
    }
    std::vector<Held> held;
};

class Serial101Slave : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t i = 0; i < 10; ++i)
            station.slaveObjects->addDigitalInput(core.objects.getDigitalInput(i), 100 + i, 1);
        station.slaveObjects->addDigitalOutput(core.objects.getDigitalOutput(0), 5000, 0, false);
        station.slaveObjects->addAnalogOutput(core.objects.getAnalogOutput(0), 6000, 0.0f, 100.0f, false);
        station.Start();
    }
    void TearDown() override
    {
        ExpectCleanFrames(line);
        DumpOnRequest(log, line);
    }
    bool Run(const std::function<bool()>& done, int seconds = 5)
    {
        return RunUntil(
            [&] {
                peer.Run();
                line.Pump();
                station.Pump();
                owner.Serve(lateAnswerDue && lateAnswerDue());
                line.Pump();
            },
            done, seconds);
    }
    bool Ready()
    {
        return Run([&] {
            return CS101_Master_isChannelReady(peer.Get(), 3) &&
                   !peer.received.Of(M_EI_NA_1, CS101_COT_INITIALIZED).empty();
        });
    }
    std::multiset<int> Events() const
    {
        const auto ioas = peer.received.Ioas(M_SP_TB_1, CS101_COT_SPONTANEOUS);
        return std::multiset<int>(ioas.begin(), ioas.end());
    }
    // The master's requests for class 1 or class 2 data since frame from.
    std::size_t PollsSince(std::size_t from) const
    {
        std::size_t n = 0;
        for (std::size_t i = from; i < line.passed.size(); ++i) {
            const auto& p = line.passed[i];
            const int control = ControlOf(p.octets);
            n += p.side == SerialLine::FromPeer && p.octets[0] == 0x10 && (control & 0x40) &&
                         ((control & 0x0F) == 10 || (control & 0x0F) == 11)
                     ? 1
                     : 0;
        }
        return n;
    }
    // Every frame of the master since frame from got our answer before its
    // next frame; once all has settled, our answers no longer demand access
    // (ACD), as nothing of class 1 waits.
    void ExpectSettled(std::size_t from) const
    {
        std::vector<int> answers;
        for (std::size_t i = from; i < line.passed.size(); ++i) {
            if (line.passed[i].side == SerialLine::FromUs) {
                answers.push_back(ControlOf(line.passed[i].octets));
                continue;
            }
            ASSERT_LT(i + 1, line.passed.size());
            ASSERT_EQ(line.passed[i + 1].side, SerialLine::FromUs)
                << "unanswered: " << Hex(line.passed[i].octets) << " (frame " << i - from << " since)";
        }
        ASSERT_GE(answers.size(), 10u);
        for (std::size_t i = answers.size() - 10; i < answers.size(); ++i)
            EXPECT_EQ(answers[i] & 0x20, 0) << "ACD in answer " << i << " of " << answers.size();
    }
    // Events of our inputs after it all reach the master, once each.
    void ExpectEventsAfter()
    {
        for (uint32_t i = 0; i < 4; ++i)
            station.SetDi(i, true);
        EXPECT_TRUE(Run([&] { return Events().size() >= 4; }));
        EXPECT_EQ(Events(), (std::multiset<int>{100, 101, 102, 103}));
    }

    kavex::test::LogCapture log;
    SerialLine line;
    SerialCore core;
    SerialStation station{core, CSetupProtocol::IEC101_UB_SLAVE, line.OurPath(), false};
    OutputOwner owner{core};
    PeerMaster peer{line.PeerPath(), IEC60870_LINK_LAYER_UNBALANCED};
    // Tells the owner when a late answer is due.
    std::function<bool()> lateAnswerDue;
};

// The master resets our link and polls; it gets our end of initialisation,
// the station interrogation between its confirmation and termination, our
// time-tagged events, and its command reaches the output's owner through the
// database with the confirmation coming back.
TEST_F(Serial101Slave, InterrogationEventsAndCommands)
{
    ASSERT_TRUE(Ready());
    CS101_Master_sendInterrogationCommand(peer.Get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(Run([&] { return !peer.received.Of(C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }));
    EXPECT_EQ(peer.received.Of(C_IC_NA_1, CS101_COT_ACTIVATION_CON).size(), 1u);
    std::vector<int> interrogated = peer.received.Ioas(M_SP_NA_1, CS101_COT_INTERROGATED_BY_STATION);
    std::sort(interrogated.begin(), interrogated.end());
    EXPECT_EQ(interrogated, (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));

    for (uint32_t i = 0; i < 5; ++i)
        station.SetDi(i, true);
    ASSERT_TRUE(Run([&] { return Events().size() >= 5; }));
    Run([] { return false; }, 1);
    EXPECT_EQ(Events(), (std::multiset<int>{100, 101, 102, 103, 104}));

    InformationObject command =
        reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 5000, true, false, 0));
    CS101_Master_sendProcessCommand(peer.Get(), CS101_COT_ACTIVATION, 1, command);
    InformationObject_destroy(command);
    ASSERT_TRUE(Run([&] { return !peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).empty(); }));
    EXPECT_FALSE(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).front().negative);
    ASSERT_FALSE(owner.commands.empty());
    EXPECT_EQ(owner.commands.back().commandType, Database::CommandExecute);
    EXPECT_EQ(owner.commands.back().value, 2);
    // Our answers are plain secondary frames: ACD set in every user-data
    // reply, DFC never.
    for (const auto& f : line.Frames(SerialLine::FromUs)) {
        if (f[0] == 0x68) {
            EXPECT_EQ(f[4], 0x28) << Hex(f);
        }
        if (ControlOf(f) >= 0) {
            EXPECT_EQ(ControlOf(f) & 0xD0, 0) << Hex(f);
        }
    }
}

// A standard master sends requests our station cannot serve: a command for
// another common address (46) and a type our codec does not take (44). Each
// frame arrived well and is confirmed at the link (ACK, not "link busy"),
// the master goes on polling, and the request's mirror reaches it as class
// 1 data. Nothing is operated.
TEST_F(Serial101Slave, RequestItCannotServeIsConfirmedAndMirrored)
{
    ASSERT_TRUE(Ready());
    for (const auto& r : kUnservableRequests) {
        SCOPED_TRACE(r.what);
        const std::size_t from = line.passed.size();
        SendUnservable(peer.Get(), r, 5000);
        ASSERT_TRUE(Run([&] { return !peer.received.Of(r.type, r.cause).empty() && PollsSince(from) >= 5; }))
            << "polls: " << PollsSince(from);
        ExpectAckedAndMirrored(peer.received, line, r);
    }
    EXPECT_TRUE(owner.commands.empty());
    ExpectEventsAfter();
}

// A reply of ours is lost on the line: the master repeats its request with
// the same frame count bit, and our station answers with the stored reply,
// octet for octet, without fetching new data; every event arrives once.
TEST_F(Serial101Slave, RepeatedRequestAnsweredWithTheStoredReply)
{
    ASSERT_TRUE(Ready());
    std::vector<uint8_t> lost;
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>& frame) {
        if (side != SerialLine::FromUs || !lost.empty() || frame[0] != 0x68 || frame[6] != M_SP_TB_1)
            return true;
        lost = frame;
        return false;
    };
    for (uint32_t i = 0; i < 10; ++i)
        station.SetDi(i, i % 2 == 0);
    ASSERT_TRUE(Run([&] { return Events().size() >= 10; }));
    Run([] { return false; }, 1);
    std::multiset<int> all;
    for (int i = 0; i < 10; ++i)
        all.insert(100 + i);
    EXPECT_EQ(Events(), all);

    ASSERT_FALSE(lost.empty());
    // The request that got the lost reply, its repetition, and the stored
    // reply sent again.
    std::size_t repeated = 0;
    for (std::size_t i = 0; i + 1 < line.passed.size(); ++i) {
        const auto& p = line.passed[i];
        if (p.side == SerialLine::FromUs && p.octets == lost) {
            repeated = i;
            break;
        }
    }
    ASSERT_GE(repeated, 2u) << "the stored reply was not sent again";
    const auto& repetition = line.passed[repeated - 1];
    const auto& original = line.passed[repeated - 2];
    EXPECT_EQ(repetition.side, SerialLine::FromPeer);
    EXPECT_EQ(original.side, SerialLine::FromPeer);
    EXPECT_EQ(ControlOf(repetition.octets) & 0x30, ControlOf(original.octets) & 0x30)
        << "same FCV and FCB: " << Hex(original.octets) << " / " << Hex(repetition.octets);
}

// A reply of ours with events is lost, and the master starts anew instead
// of repeating its request (it resets our link). A reply counts as received
// only when the master's next request toggles the frame count bit; the reset
// hands its events back, so they arrive in a later reply.
TEST_F(Serial101Slave, EventsOfAReplyLostBeforeAMasterRestartAreSentAgain)
{
    ASSERT_TRUE(Ready());
    bool lost = false;
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>& frame) {
        if (side != SerialLine::FromUs || lost || frame[0] != 0x68 || frame[6] != M_SP_TB_1)
            return true;
        lost = true;
        peer.Restart();
        return false;
    };
    for (uint32_t i = 0; i < 4; ++i)
        station.SetDi(i, true);
    Run([&] { return Events().size() >= 4; }, 4);
    EXPECT_TRUE(lost);
    EXPECT_EQ(Events(), (std::multiset<int>{100, 101, 102, 103}));
}

// A command of the control centre and how the device behind the gateway
// answers it.
struct CommandCase {
    bool setpoint;  // a set-point (short float) or a single command
    DeviceAnswer answer;
};

std::string CaseName(const ::testing::TestParamInfo<CommandCase>& info)
{
    return std::string(info.param.setpoint ? "Setpoint" : "SingleCommand") + "_" + Name(info.param.answer);
}

void PrintTo(const CommandCase& c, std::ostream* out)
{
    *out << (c.setpoint ? "set-point, " : "single command, ") << Name(c.answer);
}

// The master waits 2 s for each answer, so only a station that does not
// answer at all, never a slow test machine, makes it repeat a request.
class PatientMaster : public Serial101Slave {
protected:
    void SetUp() override
    {
        peer.link.timeoutForAck = 2000;
        peer.link.timeoutRepeat = 4000;
        peer.Restart();
        Serial101Slave::SetUp();
    }
};

class Serial101SlaveCommand : public PatientMaster, public ::testing::WithParamInterface<CommandCase> {};

// The master commands an output of ours and goes on polling. Whatever the
// device behind the gateway does with the command (confirms it, late or
// twice, or never), our station answers every one of the next 100 polls,
// the confirmations it gets arrive, and so do the events after them.
TEST_P(Serial101SlaveCommand, EveryPollAnsweredAfterTheCommand)
{
    const CommandCase c = GetParam();
    owner.answer = c.answer;
    ASSERT_TRUE(Ready());
    const std::size_t from = line.passed.size();
    lateAnswerDue = [&] { return PollsSince(from) >= 10; };

    InformationObject command =
        c.setpoint ? reinterpret_cast<InformationObject>(SetpointCommandShort_create(nullptr, 6000, 12.5f, false, 0))
                   : reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 5000, true, false, 0));
    CS101_Master_sendProcessCommand(peer.Get(), CS101_COT_ACTIVATION, 1, command);
    InformationObject_destroy(command);
    EXPECT_TRUE(Run([&] { return PollsSince(from) >= 100; }, 20)) << "polls answered: " << PollsSince(from);
    const int type = c.setpoint ? C_SE_NC_1 : C_SC_NA_1;
    if (c.setpoint) {
        ASSERT_FALSE(owner.setpoints.empty());
        // 12.5 of the raw range 0 to 100, as a fraction of it.
        EXPECT_TRUE(owner.setpoints.back().normalized);
        EXPECT_FLOAT_EQ(owner.setpoints.back().value, 0.125f);
    } else {
        ASSERT_FALSE(owner.commands.empty());
        EXPECT_EQ(owner.commands.back().value, 2);
    }
    const auto confirmations = peer.received.Of(type, CS101_COT_ACTIVATION_CON);
    const auto terminations = peer.received.Of(type, CS101_COT_ACTIVATION_TERMINATION);
    if (c.answer == DeviceAnswer::Never) {
        EXPECT_TRUE(confirmations.empty());
        EXPECT_TRUE(terminations.empty());
    } else {
        ASSERT_FALSE(confirmations.empty());
        EXPECT_FALSE(confirmations.front().negative);
        EXPECT_FALSE(terminations.empty());
    }
    if (c.answer == DeviceAnswer::Prompt || c.answer == DeviceAnswer::Late) {
        EXPECT_EQ(confirmations.size(), 1u);
        EXPECT_EQ(terminations.size(), 1u);
    }
    ExpectSettled(from);
    ExpectEventsAfter();
}

INSTANTIATE_TEST_SUITE_P(, Serial101SlaveCommand,
                         ::testing::Values(CommandCase{false, DeviceAnswer::Prompt},
                                           CommandCase{false, DeviceAnswer::Late},
                                           CommandCase{false, DeviceAnswer::Twice},
                                           CommandCase{false, DeviceAnswer::Never},
                                           CommandCase{true, DeviceAnswer::Prompt},
                                           CommandCase{true, DeviceAnswer::Late},
                                           CommandCase{true, DeviceAnswer::Twice},
                                           CommandCase{true, DeviceAnswer::Never}),
                         CaseName);

// What lands in our station's event buffer without being anything it
// sends: every buffer sees every event and every command response of the
// database.
enum class Foreign { UnlinkedInput, OtherProtocolsCommand, OtherProtocolsSetpoint };

std::string ForeignName(const ::testing::TestParamInfo<Foreign>& info)
{
    switch (info.param) {
    case Foreign::UnlinkedInput:
        return "EventOfAnInputWithoutSlaveLink";
    case Foreign::OtherProtocolsCommand:
        return "ResponseToAnotherProtocolsCommand";
    default:
        return "ResponseToAnotherProtocolsSetpoint";
    }
}

void PrintTo(Foreign f, std::ostream* out)
{
    *out << ForeignName(::testing::TestParamInfo<Foreign>(f, 0));
}

// Another protocol of the gateway that commands the outputs.
class Serial101SlaveForeign : public PatientMaster, public ::testing::WithParamInterface<Foreign> {
protected:
    void SetUp() override
    {
        PatientMaster::SetUp();
        other.setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(&other);
    }
    CChannel otherChannel{&core, nullptr, SetupNode()};
    RigProtocol other{&otherChannel, nullptr};
};

// Our station first reports class 1 data for it, finds nothing to send
// when the master asks, and answers "no data": the master's polls are all
// answered and the events after it arrive.
TEST_P(Serial101SlaveForeign, EveryPollAnswered)
{
    ASSERT_TRUE(Ready());
    const std::size_t from = line.passed.size();
    switch (GetParam()) {
    case Foreign::UnlinkedInput:
        station.SetDi(20, true);
        break;
    case Foreign::OtherProtocolsCommand:
        other.AddDigitalOutputCommand(0, 2, false, true, false, 0);
        break;
    case Foreign::OtherProtocolsSetpoint:
        other.AddAnalogOutputCommand(0, 0.5f, false, true, true);
        break;
    }
    EXPECT_TRUE(Run([&] { return PollsSince(from) >= 100; }, 20)) << "polls answered: " << PollsSince(from);
    if (GetParam() != Foreign::UnlinkedInput) {
        EXPECT_FALSE(owner.commands.empty() && owner.setpoints.empty());
    }
    EXPECT_TRUE(peer.received.Of(C_SC_NA_1, CS101_COT_ACTIVATION_CON).empty());
    EXPECT_TRUE(peer.received.Of(C_SE_NC_1, CS101_COT_ACTIVATION_CON).empty());
    ExpectSettled(from);
    ExpectEventsAfter();
}

INSTANTIATE_TEST_SUITE_P(, Serial101SlaveForeign,
                         ::testing::Values(Foreign::UnlinkedInput, Foreign::OtherProtocolsCommand,
                                           Foreign::OtherProtocolsSetpoint),
                         ForeignName);

// The centre's commands waiting at the output's owner (a field device's
// master) when the side of a pair that serves the centre yields. The 101
// line stays, and each command gets one answer that says what the device
// did: one the device has gets the device's own answer; one no device has
// taken is withdrawn after the 2 s the side waits, answered negatively, and
// carried out neither while the side is standby nor once it acts again.
TEST_F(PatientMaster, ACommandAwaitingItsDeviceIsAnsweredOnceWhenItsSideYields)
{
    PairSide side;
    const struct {
        const char* what;
        bool setpoint;
        int commands;  // to the one output, one behind the other
        bool taken;  // the owner takes the first before the yield
        int answerMs;  // the device's answer to what it took, after the yield
        std::vector<bool> negatives;  // the confirmations the centre gets, negative ones last
        size_t terminations;  // positive ones
    } cases[] = {
        {"single command the device has not taken", false, 1, false, 0, {true}, 0},
        {"single command, the device answers after the 2 s", false, 1, true, 2500, {false}, 1},
        {"set-point the device has not taken", true, 1, false, 0, {true}, 0},
        {"set-point, the device answers within the 2 s", true, 1, true, 300, {false}, 1},
        {"two single commands, the device answers the first after the 2 s", false, 2, true, 2500, {false, true}, 1},
    };
    owner.answer = DeviceAnswer::Late;
    ASSERT_TRUE(Ready());
    const uint32_t ownerBuffer = owner.protocol.getEventBufferId();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int type = c.setpoint ? C_SE_NC_1 : C_SC_NA_1;
        const size_t confirmationsBefore = peer.received.Of(type, CS101_COT_ACTIVATION_CON).size();
        const size_t terminationsBefore = peer.received.Of(type, CS101_COT_ACTIVATION_TERMINATION).size();
        const auto reachedOwner = [&] { return owner.commands.size() + owner.setpoints.size(); };
        const size_t reachedBefore = reachedOwner();
        std::optional<std::chrono::steady_clock::time_point> yieldedAt;
        lateAnswerDue = [&] {
            return yieldedAt && std::chrono::steady_clock::now() >= *yieldedAt + std::chrono::milliseconds(c.answerMs);
        };
        for (int n = 0; n < c.commands; ++n) {
            owner.serving = n == 0 && c.taken;
            InformationObject io =
                c.setpoint ? reinterpret_cast<InformationObject>(SetpointCommandShort_create(nullptr, 6000, 50.0f, false, 0))
                           : reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 5000, true, false, 0));
            CS101_Master_sendProcessCommand(peer.Get(), CS101_COT_ACTIVATION, 1, io);
            InformationObject_destroy(io);
            // The command waits at the owner, taken (its execution held,
            // after the internal select the owner confirmed at once) or in
            // its queue.
            if (owner.serving) {
                ASSERT_TRUE(Run([&] {
                    return reachedOwner() > reachedBefore &&
                           (c.setpoint ? owner.setpoints.back().commandType
                                       : owner.commands.back().commandType) == Database::CommandExecute;
                }));
            } else {
                ASSERT_TRUE(Run([&] {
                    return c.setpoint ? core.database->hasAnalogOutputCommands(ownerBuffer)
                                      : core.database->hasDigitalOutputCommands(ownerBuffer);
                }));
            }
        }
        const size_t takenByOwner = reachedOwner();
        Gateway::System::SetActingLease(0);
        yieldedAt = std::chrono::steady_clock::now();
        // The device's master polls on: a side that may not act hands it
        // nothing.
        owner.serving = true;
        const auto confirmations = [&] {
            const auto all = peer.received.Of(type, CS101_COT_ACTIVATION_CON);
            return std::vector<PeerAsdu>(all.begin() + static_cast<std::ptrdiff_t>(confirmationsBefore), all.end());
        };
        const auto terminations = [&] {
            return peer.received.Of(type, CS101_COT_ACTIVATION_TERMINATION).size() - terminationsBefore;
        };
        ASSERT_TRUE(Run([&] {
            return confirmations().size() >= c.negatives.size() && terminations() >= c.terminations;
        }, 6)) << "confirmations " << confirmations().size() << ", terminations " << terminations();
        // Nothing more comes.
        Run([] { return false; }, 1);
        std::vector<bool> negatives;
        for (const auto& r : confirmations()) {
            negatives.push_back(r.negative);
            EXPECT_EQ(r.ioas, std::vector<int>{c.setpoint ? 6000 : 5000});
        }
        std::stable_partition(negatives.begin(), negatives.end(), [](bool negative) { return !negative; });
        EXPECT_EQ(negatives, c.negatives);
        EXPECT_EQ(terminations(), c.terminations);
        EXPECT_EQ(reachedOwner(), takenByOwner);
        // Acting again, the side carries out nothing it gave up.
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
        Run([] { return false; }, 1);
        EXPECT_EQ(reachedOwner(), takenByOwner) << "a command given up was carried out later";
        EXPECT_EQ(confirmations().size(), c.negatives.size());
    }
    lateAnswerDue = nullptr;
}

} // namespace

} // namespace unbalanced_end_to_end_test

#endif
