// Our IEC 60870-5-103 master (protocol adapter, unbalanced FT1.2 master
// link layer, 103 application layer, channel, database) against a device
// simulator of the test's own on the other end of a pseudo-terminal pair:
// start-up interrogation, clock synchronisation, time-tagged indications,
// measurands and counters into the database, a general command from another
// protocol with its acknowledgements back as command responses. tshark's
// 103 dissector judges every frame the master sent.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "Commander103.h"
#include "Device103.h"
#include "Master103Start.h"
#include "LogCapture.h"
#include "PtyPair.h"
#include "Rig103.h"
#include "TempDir.h"
#include "iec/TsharkRun.h"
#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/CProtocolIec.h"
#include "iec/IecStack.h"
#include "iec/link104/LinkLayerMakers.h"
#include "iec/master103/Iec103Registration.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "system/ActingGate.h"
#include "iec/PairSide.h"

namespace kavex::test::iec103 {

using kavex::test::iec::PairSide;

namespace {

namespace pt = boost::posix_time;

// A serial port (9600 baud, 8N1) whose buffers the test moves to and from
// the gateway's end of a pty pair; every octet written is recorded.
class PtyPort : public Gateway::Port::Port {
public:
    explicit PtyPort(int fd)
        : m_fd(fd),
          m_in(new Gateway::Port::CircularBufferTemplate<65536>()),
          m_out(new Gateway::Port::CircularBufferTemplate<65536>()),
          m_buffers(&m_in, &m_out),
          m_setup(1, 9600, 8, 0, 1, 0, false)
    {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    Gateway::Port::PortSetup* GetPortSetup() override { return &m_setup; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return &m_setup; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &m_buffers; }
    bool IsOpen() override { return true; }
    void ClearBuffers() override
    {
        m_in.Clear();
        m_out.Clear();
    }
    void Close(const std::string&) override {}
    void ReadWrite() override {}
    void Print(std::ostream& out) const override { out << "pty"; }

    void ReadLine()
    {
        uint8_t block[4096];
        ssize_t n;
        while ((n = ::read(m_fd, block, sizeof block)) > 0)
            m_in.PushBlock(block, static_cast<uint32_t>(n));
    }
    // Writes what the station put out; answers the count.
    std::size_t WriteLine()
    {
        uint8_t block[4096];
        const uint32_t n = m_out.PopBlock(block, sizeof block);
        if (n > 0) {
            sent.insert(sent.end(), block, block + n);
            EXPECT_EQ(::write(m_fd, block, n), static_cast<ssize_t>(n));
        }
        return n;
    }

    ByteVector sent;

private:
    int m_fd;
    libcpp::Communication::ThreadSafeBuffer m_in;
    libcpp::Communication::ThreadSafeBuffer m_out;
    Gateway::Port::IoBufferImpl m_buffers;
    SerialSetup m_setup;
};

// The FT1.2 frames of a byte stream, split at their start octets.
std::vector<ByteVector> Frames(const ByteVector& s)
{
    std::vector<ByteVector> out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        if (s[i] == 0x10)
            n = 5;
        else if (s[i] == 0x68 && i + 1 < s.size())
            n = s[i + 1] + 6u;
        if (i + n > s.size())
            break;
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    return out;
}

class Station103 : public ::testing::Test {
protected:
    Station103()
    {
        // Link address 5, common address 5 in one octet, polling timeout 500 ms.
        setup.addSetup(std::make_unique<CSetupGeneralConf>(5, 1, 5, 2, false, false, 0, false, 500));
        setup.addSetup(std::make_unique<CSetupStatusDi>(core.objects.getDigitalInput(7)));
        auto links = std::make_unique<CSetupMasterObjects>();
        links->addDigitalInput(core.objects.getDigitalInput(1), 0x10A0, 0, "FUN 160 INF 16");
        links->addDigitalInput(core.objects.getDigitalInput(2), 0x11A0, 0, "FUN 160 INF 17");
        links->addAnalogInput(core.objects.getAnalogInput(0), 0x94A0, 0, 0.0f, 0.0f, "current L1");
        links->addAnalogInput(core.objects.getAnalogInput(1), 0x94A0, 1, 0.0f, 0.0f, "current L2");
        links->addCounterInput(core.objects.getCounterInput(0), 0xC8A0, 0, "energy");
        links->addDigitalOutput(core.objects.getDigitalOutput(0), 0x11A0, 0, true, false, "breaker");
        links->addDigitalOutput(core.objects.getDigitalOutput(1), 0x12A0, 0, true, false, "unknown to the device");
        setup.addSetup(std::move(links));
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        port = std::make_shared<PtyPort>(pty.Slave());
        channel.AddPort(port);
        protocol = std::make_unique<CProtocolIec>(&channel, &setup, MasterDevice());
        StartRelay(*protocol, core, channel, *port);
        RunHandlers();

        device.states[{0xA0, 0x10}] = 2;
        device.states[{0xA0, 0x11}] = 1;
    }
    void RunHandlers()
    {
        core.driver.io().restart();
        core.driver.io().poll();
    }

    // One pass of the gateway's main tick for the station, then the device
    // answers what came over the line.
    void Pump()
    {
        clock.AdvanceMs(10);
        port->ReadLine();
        stepTimes.push_back(clock.Now());
        channel.channelMain();
        const std::size_t written = port->WriteLine();
        RunHandlers();
        core.database->scanActiveEvents();
        if (afterPass)
            afterPass(ByteVector(port->sent.end() - static_cast<std::ptrdiff_t>(written), port->sent.end()));
        if (!lateAnswers && !heldAnswers.empty()) {
            pty.Send(std::string(heldAnswers.begin(), heldAnswers.end()));
            heldAnswers.clear();
        }
        if (written > 0) {
            const std::string octets = pty.Receive(written, 1000);
            const ByteVector answer = device.Take(ByteVector(octets.begin(), octets.end()));
            if (lateAnswers)
                heldAnswers.insert(heldAnswers.end(), answer.begin(), answer.end());
            else if (!answer.empty())
                pty.Send(std::string(answer.begin(), answer.end()));
        }
    }
    // Pumps until the condition holds, at most n passes.
    bool PumpUntil(const std::function<bool()>& done, int n = 400)
    {
        for (int i = 0; i < n; ++i) {
            if (done())
                return true;
            Pump();
        }
        return done();
    }
    // The general commands (TI 20) the device took, a repeated frame once.
    int GeneralCommands() const
    {
        int n = 0;
        for (const auto& asdu : device.userData)
            n += !asdu.empty() && asdu[0] == 20 ? 1 : 0;
        return n;
    }
    bool DeviceGot(uint8_t ti)
    {
        for (const auto& asdu : device.userData)
            if (!asdu.empty() && asdu[0] == ti)
                return true;
        return false;
    }
    Database::SDigitalInput Di(uint32_t index)
    {
        Database::SDigitalInput v;
        core.database->getDigitalInputValue(index, v);
        return v;
    }

    Layers103 layers;
    FakeClock clock{1425888426};  // 2015-03-09 08:07:06 UTC
    PtyPair pty;
    FakeCore core;
    CSetupChannel channelSetup{3, 20, 10, false, -1, false};
    CChannel channel{&core, &channelSetup, SetupNode()};
    CSetupProtocol setup{CSetupProtocol::IEC103_MASTER, 1, true, 0};
    std::shared_ptr<PtyPort> port;
    std::unique_ptr<CProtocolIec> protocol;
    Device103 device;
    std::vector<timeval> stepTimes;
    TempDir tmp;
    // Called at the end of each pass, before the device answers, with the
    // octets the station wrote in it.
    std::function<void(const ByteVector&)> afterPass;
    // The device takes every request at once but its answers wait in
    // heldAnswers while this is set; the first pass after it is cleared
    // puts them on the line.
    bool lateAnswers = false;
    ByteVector heldAnswers;
};

// One line per frame: type id, function type, information number,
// malformed, expert severities.
std::vector<std::string> Judge(const TempDir& dir, const std::vector<ByteVector>& frames)
{
    return kavex::test::iec::TsharkFields(dir, "master103.pcap", frames, "-d tcp.port==2404,iec60870_5_103",
                                          "-e iec60870_5_103.asdu_typeid_ctrl -e iec60870_5_103.func_type "
                                          "-e iec60870_5_103.info_num",
                                          40001, 2404);
}

TEST_F(Station103, InterrogatesSynchronisesReceivesAndCommandsAProtectionDevice)
{
    // Start-up: link reset, interrogation, the device's states into the
    // database, the protocol initialised at the termination.
    ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized(); }));
    EXPECT_TRUE(device.resetSeen);
    EXPECT_EQ(Hex(device.userData.at(0)), "07 81 09 05 FF 00 00");
    EXPECT_EQ(Di(1).value, 2);
    EXPECT_EQ(Di(2).value, 1);
    EXPECT_EQ(Di(7).value, 1);  // status DI: connected

    // Clock synchronisation on the core's request: the time of sending plus
    // 21 ms for the frame at 9600 baud, 8N1.
    coreToProt::SEventSendTimesync sync(true);
    protocol->PutEvent(coreToProt::SEND_TIMESYNC, sync.image(), sizeof sync);
    ASSERT_TRUE(PumpUntil([&] { return DeviceGot(6); }));
    const ByteVector& timeSync = device.userData.back();
    ASSERT_EQ(timeSync.size(), 13u);
    EXPECT_EQ(Hex(ByteVector(timeSync.begin(), timeSync.begin() + 6)), "06 81 08 05 FF 00");
    const timeval sent = stepTimes.back();
    const pt::ptime expected = pt::from_time_t(sent.tv_sec) + pt::microseconds(sent.tv_usec) + pt::milliseconds(21);
    const auto tod = expected.time_of_day();
    const uint16_t ms = static_cast<uint16_t>(tod.seconds() * 1000 + tod.fractional_seconds() / 1000);
    char clockHex[64];
    std::snprintf(clockHex, sizeof clockHex, "%02X %02X %02X %02X 09 03 0F", ms & 0xFF, ms >> 8,
                  static_cast<unsigned>(tod.minutes()), static_cast<unsigned>(tod.hours()));
    EXPECT_EQ(Hex(device.clock), clockHex);

    // Spontaneous indication with a four-octet time (12:05:30.250), dated
    // by the device's clock that came back after the synchronisation.
    PumpUntil([] { return false; }, 20);
    device.QueueClass1(device.TimeTagged(1, 0xA0, 0x10, 1, 30250, 5, 12));
    ASSERT_TRUE(PumpUntil([&] { return Di(1).value == 1; }));
    EXPECT_EQ(Di(1).time, pt::time_from_string("2015-03-09 12:05:30.250"));
    EXPECT_FALSE(Di(1).timeInvalid);

    // Measurands II (cyclic, class 2): 0.5 of full scale and an overflowing
    // zero; a counter with its time.
    device.QueueClass2(device.Measurands(2, 0xA0, 0x94, {0x4000, 0x0001}));
    device.QueueClass1(device.Counter(1, 0xA0, 0xC8, 1234, 1000, 6, 12));
    ASSERT_TRUE(PumpUntil([&] {
        Database::SCounterInput c;
        core.database->getCounterInputValue(0, c);
        Database::SAnalogInput a;
        core.database->getAnalogInputValue(1, a);
        return c.value == 1234 && a.overflow;
    }));
    Database::SAnalogInput a0;
    core.database->getAnalogInputValue(0, a0);
    EXPECT_FLOAT_EQ(a0.value, 16384.0f / 32767.0f);
    EXPECT_TRUE(a0.normalized);
    Database::SCounterInput c0;
    core.database->getCounterInputValue(0, c0);
    EXPECT_EQ(c0.time, pt::time_from_string("2015-03-09 12:06:01"));

    // A command of another protocol to the breaker: a general command to
    // FUN 160 INF 17, acknowledged by the device, back as confirmed and
    // finished.
    Commander commander(core);
    commander.protocol.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    ASSERT_TRUE(PumpUntil([&] { return commander.Responses(2); }));
    EXPECT_EQ(Hex(device.userData.back()), "14 81 14 05 A0 11 02 00");
    EXPECT_EQ(commander.responses, (std::vector<int32_t>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
    EXPECT_EQ((device.states[{0xA0, 0x11}]), 2);
    // The device's state change comes back as an indication as well.
    device.QueueClass1(device.TimeTagged(1, 0xA0, 0x11, 2, 2000, 7, 12));
    ASSERT_TRUE(PumpUntil([&] { return Di(2).value == 2; }));

    // A command the device refuses: one negative response.
    commander.responses.clear();
    commander.protocol.AddDigitalOutputCommand(1, 1, false, true, false, 0);
    ASSERT_TRUE(PumpUntil([&] { return commander.Responses(1); }));
    PumpUntil([] { return false; }, 20);
    EXPECT_EQ(Hex(device.userData.back()), "14 81 14 05 A0 12 01 00");
    EXPECT_EQ(commander.responses, std::vector<int32_t>{Database::ResponseExecNack});

    // tshark reads every frame the master sent as 103 without a fault, and
    // the ASDUs' types and addresses as we meant them.
    if (kavex::test::iec::TsharkPath().empty())
        GTEST_SKIP() << "tshark is not installed (Debian package tshark): the dissector judge is skipped";
    const std::vector<ByteVector> frames = Frames(port->sent);
    ASSERT_GT(frames.size(), 10u);
    const std::vector<std::string> lines = Judge(tmp, frames);
    ASSERT_EQ(lines.size(), frames.size());
    std::vector<std::string> asdus;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(Hex(frames[i]) + " -> " + lines[i]);
        const auto f = kavex::test::iec::SplitFields(lines[i], 5);
        EXPECT_EQ(f[3], "") << "malformed";
        EXPECT_EQ(f[4].find("8388608"), std::string::npos) << "expert error";
        if (frames[i][0] == 0x68)
            asdus.push_back(f[0] + "/" + f[1] + "/" + f[2]);
    }
    // One start-up interrogation (the channel's refresh when the protocol
    // connected is merged into the layer's own); the clock; the command.
    EXPECT_EQ(asdus, (std::vector<std::string>{"0x07/255/0", "0x06/255/0", "0x14/160/17", "0x14/160/18"}));
    EXPECT_EQ(Hex(frames.at(0)), "10 47 05 4C 16");  // reset of the frame count bit
    EXPECT_EQ(device.repetitions, 0);
}

// A relay answers a general command as its maker chose: the acknowledgement
// alone, the new state as a remote operation alone, both, or the
// acknowledgement and a spontaneous report. The commanding protocol (a
// centre's road) gets one confirmation and one termination for the one
// command each time, and the relay's state reaches the database.
TEST_F(Station103, ACommandGetsOneConfirmationWhateverTheRelayAnswers)
{
    ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized() && Di(2).value != 0; }));
    const std::vector<std::vector<uint8_t>> answers{{20}, {12}, {20, 12}, {20, 1}, {12, 20}};
    Commander commander(core);
    uint8_t state = 1;
    for (const auto& answer : answers) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>(answer.begin(), answer.end())));
        device.commandAnswer = answer;
        state = state == 1 ? 2 : 1;
        commander.responses.clear();
        commander.protocol.AddDigitalOutputCommand(0, state, false, true, false, 0);
        ASSERT_TRUE(PumpUntil([&] { return commander.Responses(2); }));
        // Every answer of the relay taken, and time for a late second pair.
        PumpUntil([&] { return commander.Responses(3); }, 40);
        EXPECT_EQ(commander.responses,
                  (std::vector<int32_t>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
        EXPECT_EQ((device.states[{0xA0, 0x11}]), state);
    }
}

// A relay that fell silent is removed from polling and tried again once its
// remove time is out. A command given after the retry's first request went
// out, before the relay's answer is taken, is refused once, and the answer
// does not bring it out: the relay never gets it.
TEST_F(Station103, ACommandWhileTheRelayIsTriedAgainIsRefusedAndNeverWritten)
{
    // A master of its plant: one the channel removes from polling.
    protocol->Configure(MasterDevice().GetChild("Protocol"));
    ASSERT_TRUE(protocol->isMaster());
    ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized() && Di(2).value != 0; }));
    device.silent = true;
    ASSERT_TRUE(PumpUntil([&] { return protocol->isRemovedFromPolling(); }, 4000));
    // Out of polling nothing is sent: the relay answers from here on,
    // starting with the retry's first request.
    device.silent = false;
    const uint64_t retries = protocol->getRetriesTotal();
    ASSERT_TRUE(PumpUntil([&] { return protocol->getRetriesTotal() > retries; }, 4000));
    ASSERT_TRUE(protocol->isRemovedFromPolling());
    Commander commander(core);
    const uint8_t before = device.states[{0xA0, 0x11}];
    commander.protocol.AddDigitalOutputCommand(0, before == 1 ? 2 : 1, false, true, false, 0);
    ASSERT_TRUE(PumpUntil([&] { return !protocol->isRemovedFromPolling(); })) << "the relay answered";
    PumpUntil([&] { return commander.Responses(2); });
    EXPECT_EQ(commander.responses, (std::vector<int32_t>{Database::ResponseExecNack}));
    EXPECT_EQ((device.states[{0xA0, 0x11}]), before);
    EXPECT_FALSE(DeviceGot(20)) << "a general command reached the relay";
}

// The side of a pair our master serves yields while the master has a
// general command: the instant its frame goes out on the line, or once the
// core has handed it over and before the master sends it. A standby steps
// no master, so no answer of the relay reaches it: once the side has waited
// for one (2 s), the command ends negatively, its only answer. When the side
// acts again the relay's late acknowledgement is dropped, the command on the
// line is carried out once, and the one the master held never reaches the
// relay.
TEST_F(Station103, ACommandWhenItsSideYieldsIsAnsweredOnceAndAHeldOneNeverWritten)
{
    PairSide side;
    protocol->Configure(MasterDevice().GetChild("Protocol"));
    ASSERT_TRUE(protocol->isMaster());
    ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized() && Di(2).value != 0; }));
    const auto isCommandFrame = [](const ByteVector& frame) {
        return frame.size() > 6 && frame[0] == 0x68 && frame[6] == 20;
    };
    const struct {
        const char* name;
        bool onTheLine;  // else held by the master
    } cases[] = {{"on the line", true}, {"held by the master", false}};
    Commander commander(core);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairSide::Acting();
        commander.responses.clear();
        const uint8_t before = device.states[{0xA0, 0x11}];
        const uint8_t wanted = before == 1 ? 2 : 1;
        const int commandsBefore = GeneralCommands();
        std::size_t yieldedAt = 0;
        afterPass = [&](const ByteVector& written) {
            if (yieldedAt != 0)
                return;
            bool sent = false;
            for (const ByteVector& f : Frames(written))
                sent = sent || isCommandFrame(f);
            // Else the execute (after the database's own select, which the
            // master confirms itself) taken by the master and not written.
            Database::SDigitalOutputCommand last;
            core.database->getDigitalOutputCommandValue(0, last);
            const bool now = c.onTheLine ? sent
                                         : !sent && GeneralCommands() == commandsBefore &&
                                               last.commandType == Database::CommandExecute &&
                                               !core.database->hasDigitalOutputCommands(protocol->getEventBufferId());
            if (now) {
                Gateway::System::SetActingLease(0);
                yieldedAt = stepTimes.size();
            }
        };
        commander.protocol.AddDigitalOutputCommand(0, wanted, false, true, false, 0);
        ASSERT_TRUE(PumpUntil([&] { return yieldedAt != 0; }, 100));
        afterPass = nullptr;
        ASSERT_TRUE(PumpUntil([&] { return commander.Responses(1); }, 400)) << "no answer on the standby";
        // Passes of 10 ms: the answer comes once the side has waited 2 s.
        const std::size_t waitedMs = (stepTimes.size() - yieldedAt) * 10;
        EXPECT_GE(waitedMs, 2000u);
        EXPECT_LE(waitedMs, 2100u);
        PumpUntil([] { return false; }, 100);
        // Acting again: the master polls, the relay's answer comes late.
        PairSide::Acting();
        PumpUntil([] { return false; }, 400);
        commander.Responses(2);
        EXPECT_EQ(commander.responses, (std::vector<int32_t>{Database::ResponseExecNack}));
        EXPECT_EQ(GeneralCommands() - commandsBefore, c.onTheLine ? 1 : 0);
        EXPECT_EQ((device.states[{0xA0, 0x11}]), c.onTheLine ? wanted : before);
        EXPECT_TRUE(protocol->isInitialized());
    }
}

// The master's link takes a general command while its poll waits for the
// relay's late answer, so the command waits in the link, not yet on the
// line. Then the side of the pair yields, or the relay stays silent until
// it is removed from polling. The command is refused then, once, and its
// octets never reach the line, not once the side acts again nor once the
// relay is back. The frame count bit runs on: the next command is carried
// out.
TEST_F(Station103, ACommandWaitingInTheLinkIsRefusedOnceAndNeverWritten)
{
    PairSide side;
    protocol->Configure(MasterDevice().GetChild("Protocol"));
    ASSERT_TRUE(protocol->isMaster());
    ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized() && Di(2).value != 0; }));
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(protocol->getEngine())->GetLinkLayer();
    const auto commandFramesSince = [&](std::size_t from) {
        int n = 0;
        for (const ByteVector& f : Frames(ByteVector(port->sent.begin() + static_cast<std::ptrdiff_t>(from),
                                                     port->sent.end())))
            n += f.size() > 6 && f[0] == 0x68 && f[6] == 20 ? 1 : 0;
        return n;
    };
    const struct {
        const char* name;
        bool yields;  // else the relay is removed from polling
    } cases[] = {{"the side yields", true}, {"the relay goes out of polling", false}};
    Commander commander(core);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairSide::Acting();
        ASSERT_TRUE(PumpUntil([&] { return !protocol->isRemovedFromPolling() && !link->IsTransmitPending(); }));
        const uint8_t before = device.states[{0xA0, 0x11}];
        lateAnswers = true;
        // A poll goes out and waits for its answer.
        const std::size_t pollAt = port->sent.size();
        ASSERT_TRUE(PumpUntil([&] { return port->sent.size() > pollAt; }, 20));
        const std::size_t givenAt = port->sent.size();
        commander.responses.clear();
        commander.protocol.AddDigitalOutputCommand(0, before == 1 ? 2 : 1, false, true, false, 0);
        ASSERT_TRUE(PumpUntil([&] { return link->IsTransmitPending(); }, 20));
        ASSERT_EQ(commandFramesSince(givenAt), 0) << "the command went out at once";
        if (c.yields) {
            Gateway::System::SetActingLease(0);
            lateAnswers = false;  // its answer reaches the standby
            ASSERT_TRUE(PumpUntil([&] { return commander.Responses(1); }, 400)) << "no answer on the standby";
            PumpUntil([] { return false; }, 100);
            PairSide::Acting();
        } else {
            ASSERT_TRUE(PumpUntil([&] { return protocol->isRemovedFromPolling(); }, 4000));
            heldAnswers.clear();
            lateAnswers = false;
        }
        // Acting, the relay answering: polled again.
        ASSERT_TRUE(PumpUntil([&] { return !protocol->isRemovedFromPolling(); }, 4000));
        PumpUntil([] { return false; }, 400);
        commander.Responses(2);
        EXPECT_EQ(commander.responses, (std::vector<int32_t>{Database::ResponseExecNack}));
        EXPECT_EQ(commandFramesSince(givenAt), 0) << "the refused command reached the line";
        EXPECT_EQ((device.states[{0xA0, 0x11}]), before);

        // The next command goes out with the right frame count bit: the
        // relay carries it out rather than answer it as a repetition.
        commander.responses.clear();
        const int repetitions = device.repetitions;
        commander.protocol.AddDigitalOutputCommand(0, before == 1 ? 2 : 1, false, true, false, 0);
        ASSERT_TRUE(PumpUntil([&] { return commander.Responses(2); }));
        EXPECT_EQ(commander.responses, (std::vector<int32_t>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
        EXPECT_EQ((device.states[{0xA0, 0x11}]), before == 1 ? 2 : 1);
        EXPECT_EQ(device.repetitions, repetitions);
    }
}

// The device executes a command but its confirmation is lost on the line:
// after the answer timeout the master sends the same frame again with the
// same frame count bit, the device answers with its stored reply, and the
// command is executed once and confirmed once.
TEST_F(Station103, LostConfirmationOfACommandIsRepeatedNotExecutedTwice)
{
    ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized(); }));
    Commander commander(core);
    device.loseAnswerTo = 3;
    commander.protocol.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    ASSERT_TRUE(PumpUntil([&] { return commander.Responses(2); }));
    EXPECT_EQ(device.repetitions, 1);
    int commands = 0;
    for (const auto& asdu : device.userData)
        commands += asdu.at(0) == 20 ? 1 : 0;
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(commander.responses, (std::vector<int32_t>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
    // The frame went out twice, byte for byte the same.
    std::vector<ByteVector> sentCommands;
    for (const ByteVector& f : Frames(port->sent))
        if (f.size() > 6 && f[0] == 0x68 && f[6] == 20)
            sentCommands.push_back(f);
    ASSERT_EQ(sentCommands.size(), 2u);
    EXPECT_EQ(sentCommands[0], sentCommands[1]);
}

// A device that confirms the interrogation and then sends nothing, while
// it answers every poll: the interrogation ends after its bound (three
// polling timeouts) with a warning, the objects that got no value go not
// topical, and the next refresh asks again; its answer brings their good
// quality back.
TEST_F(Station103, AnInterrogationWithoutAnswerEndsAndItsObjectsGoNotTopical)
{
    LogCapture log;
    const auto interrogations = [&] {
        int n = 0;
        for (const auto& asdu : device.userData)
            n += !asdu.empty() && asdu[0] == 7 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized() && !Di(1).notTopical; }));
    EXPECT_EQ(Di(1).value, 2);

    device.interrogationsIgnored = 1;
    protocol->RefreshAllValues();
    ASSERT_TRUE(PumpUntil([&] { return interrogations() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return log.ContainsFragment("GI brought no answer within 1500 ms"); }, 400));
    EXPECT_TRUE(log.Contains("GI brought no answer within 1500 ms: ended, 5 objects without value not topical"));
    EXPECT_TRUE(Di(1).notTopical);
    EXPECT_TRUE(Di(2).notTopical);
    EXPECT_EQ(Di(1).value, 2);  // the value is kept
    EXPECT_FALSE(Di(7).notTopical);  // the link lives

    log.Clear();
    protocol->RefreshAllValues();
    ASSERT_TRUE(PumpUntil([&] { return !Di(1).notTopical && !Di(2).notTopical; }));
    EXPECT_FALSE(log.Contains("GI already in progress"));
    EXPECT_EQ(interrogations(), 3);
}

// How the device answers: its interrogation answer in time, late, twice;
// or the device falls silent for a while, after it answered the start-up
// interrogation or right after it confirmed it.
enum class DeviceCase { Prompt, LateInterrogation, InterrogationTwice, SilentForAWhile, SilentAfterInterrogation };

std::string DeviceCaseName(const ::testing::TestParamInfo<DeviceCase>& info)
{
    switch (info.param) {
    case DeviceCase::Prompt:
        return "Prompt";
    case DeviceCase::LateInterrogation:
        return "LateInterrogation";
    case DeviceCase::InterrogationTwice:
        return "InterrogationTwice";
    case DeviceCase::SilentForAWhile:
        return "SilentForAWhile";
    default:
        return "SilentAfterInterrogation";
    }
}

void PrintTo(DeviceCase c, std::ostream* out) { *out << DeviceCaseName(::testing::TestParamInfo<DeviceCase>(c, 0)); }

class Station103Device : public Station103, public ::testing::WithParamInterface<DeviceCase> {
protected:
    int Interrogations() const
    {
        int n = 0;
        for (const auto& asdu : device.userData)
            n += !asdu.empty() && asdu[0] == 7 ? 1 : 0;
        return n;
    }
};

// The master interrogates the device once per established connection: at
// start-up once, however late or often the device answers; after the link
// failed and came back, once more, also when the first interrogation was
// lost with the link.
TEST_P(Station103Device, InterrogatesOncePerConnection)
{
    LogCapture log;
    switch (GetParam()) {
    case DeviceCase::LateInterrogation:
        device.interrogationLateBy = 8;
        break;
    case DeviceCase::InterrogationTwice:
        device.interrogationAnswers = 2;
        break;
    case DeviceCase::SilentAfterInterrogation:
        device.silentOnInterrogation = true;
        break;
    default:
        break;
    }
    if (GetParam() == DeviceCase::SilentAfterInterrogation) {
        ASSERT_TRUE(PumpUntil([&] { return device.silent; }));
    } else {
        ASSERT_TRUE(PumpUntil([&] { return protocol->isInitialized(); }));
        PumpUntil([] { return false; }, 100);
        EXPECT_EQ(Interrogations(), 1);
        EXPECT_EQ(Di(1).value, 2);
        EXPECT_EQ(Di(2).value, 1);
        if (GetParam() != DeviceCase::SilentForAWhile)
            return;
        device.silent = true;
    }
    // The device stays silent until the channel counts the connection lost,
    // then answers again with a state changed meanwhile.
    ASSERT_TRUE(PumpUntil([&] { return log.Contains("Timeout, suppressing following timeout messages!"); }, 2000));
    EXPECT_EQ(Interrogations(), 1);
    device.silent = false;
    device.states[{0xA0, 0x10}] = 1;
    ASSERT_TRUE(PumpUntil([&] { return Di(1).value == 1; }, 2000));
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(Interrogations(), 2);
    EXPECT_TRUE(protocol->isInitialized());
}

INSTANTIATE_TEST_SUITE_P(, Station103Device,
                         ::testing::Values(DeviceCase::Prompt, DeviceCase::LateInterrogation,
                                           DeviceCase::InterrogationTwice, DeviceCase::SilentForAWhile,
                                           DeviceCase::SilentAfterInterrogation),
                         DeviceCaseName);

} // namespace
} // namespace kavex::test::iec103
