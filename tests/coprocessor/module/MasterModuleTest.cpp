// The master's send/response cycle on a pair of port buffers, with the clock
// stepped by hand.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ModuleTestLink.h"
#include "coprocessor/module/Payload.h"
#include "coprocessor/module/Qv7MasterModule.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace master_module_test {

namespace {

using namespace kavex::test::module;
namespace payload = protocol::Qv7::payload;

const char* const LoggerName = "test.module.master";

// A master that records what it reads and polls when it has nothing else.
class TestMaster : public protocol::Qv7::Qv7MasterModule<uint8_t> {
public:
    TestMaster(LinkBuffers& link, uint32_t receiveCapacity = 512)
        : Qv7MasterModule(30, receiveCapacity), m_link(link), m_logger(log4cxx::Logger::getLogger(LoggerName))
    {
        m_responseTimer.Start(500);
        m_pollDelayTimer.Start(10);
    }

    void WriteByte(uint8_t byte) override { m_link.io.PushOut(byte); }
    unsigned Payload(uint8_t code) override
    {
        codes.push_back(code);
        switch (code) {
        case payload::IDENTIFICATION: return Identification(0xCC, 5);
        case payload::NACK: MarkNack(); return 1;
        default: return 1;
        }
    }
    log4cxx::LoggerPtr& GetLogger() override { return m_logger; }
    const log4cxx::LoggerPtr& GetLogger() const override { return m_logger; }
    void Idle() override { ++idles; }
    void ProcessSendExtra() override
    {
        if (QueuedPackets() == 0)
            OutgoingPacket(1)->Push(payload::POLL);
    }
    void SendConfiguration() override { ++configurations; }
    void ModuleIdentified() override { ++identified; }
    Gateway::Port::IoBuffer* GetLinkIoBuffer() override { return &m_link.io; }

    using Qv7MasterModule::PayloadFits;

    ByteVector codes;
    int idles = 0;
    int configurations = 0;
    int identified = 0;

private:
    LinkBuffers& m_link;
    log4cxx::LoggerPtr m_logger;
};

class MasterModuleTest : public ::testing::Test {
protected:
    // Sends the first packet (the identification request) and takes an ACK,
    // then waits out the poll delay.
    void FirstExchange()
    {
        ASSERT_EQ(0, master.Process());
        ASSERT_EQ(Hex("C0 08 99 7F C0"), link.Sent());
        Answer(Hex("00 AA"));
    }
    // The module answers with the packet (CRC added); the master takes it.
    void Answer(const ByteVector& packet)
    {
        link.ModuleSends(Frame(WithCrc(packet)));
        ASSERT_EQ(1, master.Process());
        clock.AdvanceMs(11);
    }

    kavex::test::FakeClock clock;  // before the master's timers
    kavex::test::LogCapture log{LoggerName};
    LinkBuffers link;
    TestMaster master{link};
};

TEST_F(MasterModuleTest, FirstPacketAsksForIdentificationThenPolls)
{
    EXPECT_EQ(0, master.Process());
    EXPECT_EQ(Hex("C0 08 99 7F C0"), link.Sent());
    // Nothing yet: waiting, and nothing more is sent.
    EXPECT_EQ(0, master.Process());
    EXPECT_TRUE(link.Sent().empty());

    link.ModuleSends(Hex("C0 C0 00 AA F6 C0"));
    EXPECT_EQ(1, master.Process());
    EXPECT_EQ(Hex("AA"), master.codes);
    EXPECT_EQ(0u, master.QueuedPackets());

    // The poll delay: idle steps, nothing sent.
    EXPECT_EQ(1, master.Process());
    EXPECT_EQ(1, master.idles);
    EXPECT_TRUE(link.Sent().empty());
    clock.AdvanceMs(11);
    EXPECT_EQ(0, master.Process());
    EXPECT_EQ(Hex("C0 08 11 45 C0"), link.Sent());
}

TEST_F(MasterModuleTest, ResponseTimeoutSendsTheSameBytesAgain)
{
    master.OutgoingPacket(2)->Push(0x12);
    master.OutgoingPacket(0)->Push(0xC0);
    ASSERT_EQ(0, master.Process());
    const ByteVector first = link.Sent();
    EXPECT_EQ(Frame(WithCrc(Hex("08 12 C0 99"))), first);

    clock.AdvanceMs(500);
    EXPECT_EQ(0, master.Process());  // not yet: the expiry must lie before now
    clock.AdvanceMs(1);
    EXPECT_EQ(-1, master.Process());
    EXPECT_TRUE(link.Sent().empty());
    EXPECT_EQ(0, master.Process());
    EXPECT_EQ(first, link.Sent());
    // Identification is not asked again after a timeout.
    EXPECT_EQ(1u, master.QueuedPackets());
}

TEST_F(MasterModuleTest, AnswersThatCompleteTheExchangeWithoutBeingRead)
{
    struct Case {
        const char* name;
        ByteVector line;
        const char* error;  // nullptr: no error line
    };
    const Case cases[] = {
        {"wrong crc", Frame(Hex("00 AA F7")), "bad crc"},
        {"sent by a master", Frame(Hex("08 AA D5")), nullptr},
        {"header and crc only", Frame(WithCrc(Hex("00"))), nullptr},
    };
    for (const Case& c : cases) {
        LinkBuffers caseLink;
        TestMaster caseMaster(caseLink);
        log.Clear();
        ASSERT_EQ(0, caseMaster.Process());
        caseLink.ModuleSends(c.line);
        EXPECT_EQ(1, caseMaster.Process()) << c.name;
        EXPECT_TRUE(caseMaster.codes.empty()) << c.name;
        EXPECT_EQ(0u, caseMaster.QueuedPackets()) << c.name;
        if (c.error)
            EXPECT_TRUE(log.Contains(c.error)) << c.name;
        else
            EXPECT_TRUE(log.Lines().empty()) << c.name;
    }
}

TEST_F(MasterModuleTest, PacketFollowedByMoreBytesIsDroppedAndTheLastOneTaken)
{
    ASSERT_EQ(0, master.Process());
    link.Sent();
    link.ModuleSends(Frame(WithCrc(Hex("00 A0"))));
    link.ModuleSends(Frame(WithCrc(Hex("00 AA"))));
    EXPECT_EQ(1, master.Process());
    EXPECT_EQ(Hex("AA"), master.codes);
    EXPECT_TRUE(log.Contains("there seems to be more data in incoming buffer, dropping packet... " +
                             std::string(" C0 00 AA F6 C0")));
}

TEST_F(MasterModuleTest, OverlongFrameIsDroppedWholeAndTheLinkGoesOn)
{
    LinkBuffers smallLink;
    TestMaster small(smallLink, 16);
    ASSERT_EQ(0, small.Process());
    smallLink.Sent();
    // 24 bytes; its last 8 would read as a good packet of their own if the
    // frame were cut at the capacity.
    ByteVector packet = Hex("00 AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA");
    const ByteVector tail = WithCrc(Hex("00 A0 A0 A0 A0 A0 A0"));
    packet.insert(packet.end(), tail.begin(), tail.end());
    smallLink.ModuleSends(Frame(packet));
    EXPECT_EQ(1, small.Process());
    EXPECT_TRUE(small.codes.empty());
    EXPECT_TRUE(log.Contains("packet longer than 16 bytes, dropped"));
    EXPECT_TRUE(smallLink.in->IsEmpty());

    // The next exchange is served normally.
    clock.AdvanceMs(11);
    ASSERT_EQ(0, small.Process());
    EXPECT_EQ(Hex("C0 08 11 45 C0"), smallLink.Sent());
    smallLink.ModuleSends(Frame(WithCrc(Hex("00 AA"))));
    EXPECT_EQ(1, small.Process());
    EXPECT_EQ(Hex("AA"), small.codes);
}

TEST_F(MasterModuleTest, OverlongFrameWithoutEndWaitsForTheTimeout)
{
    LinkBuffers smallLink;
    TestMaster small(smallLink, 16);
    ASSERT_EQ(0, small.Process());
    smallLink.Sent();
    smallLink.ModuleSends(ByteVector(300, 0x55));
    EXPECT_EQ(0, small.Process());
    clock.AdvanceMs(501);
    EXPECT_EQ(-1, small.Process());
    EXPECT_EQ(0, small.Process());
    EXPECT_EQ(Hex("C0 08 99 7F C0"), smallLink.Sent());
}

TEST_F(MasterModuleTest, Identification)
{
    struct Case {
        const char* answer;
        uint8_t version;  // expected afterwards
        int configurations;
        const char* warning;
    };
    const Case cases[] = {
        {"00 01 CD 05 AA", 0, 0, nullptr},  // another module: 3 bytes, nothing changes
        {"00 01 CC 04 AA", 4, 1, "RTC module software is outdated"},
        {"00 01 CC 05 AA", 5, 1, nullptr},
        {"00 01 CC 06 AA", 6, 1, "RTU software is outdated"},
    };
    for (const Case& c : cases) {
        LinkBuffers caseLink;
        TestMaster caseMaster(caseLink);
        log.Clear();
        ASSERT_EQ(0, caseMaster.Process());
        caseLink.ModuleSends(Frame(WithCrc(Hex(c.answer))));
        ASSERT_EQ(1, caseMaster.Process());
        EXPECT_EQ(Hex("01 AA"), caseMaster.codes) << c.answer;
        EXPECT_EQ(c.version, caseMaster.GetSwVersion()) << c.answer;
        EXPECT_EQ(c.configurations, caseMaster.configurations) << c.answer;
        EXPECT_EQ(c.configurations, caseMaster.identified) << c.answer;
        if (c.configurations) {
            EXPECT_TRUE(log.Contains("RtcSlaveModule is identified, SW version: " + std::to_string(c.version)));
        }
        if (c.warning)
            EXPECT_TRUE(log.Contains(c.warning)) << c.answer;
        else
            EXPECT_FALSE(log.ContainsFragment("outdated")) << c.answer;
    }
}

TEST_F(MasterModuleTest, PayloadCutOffByTheEndOfThePacketIsDropped)
{
    ASSERT_EQ(0, master.Process());
    link.Sent();
    link.ModuleSends(Frame(WithCrc(Hex("00 AA 01 CC"))));
    EXPECT_EQ(1, master.Process());
    EXPECT_EQ(Hex("AA 01"), master.codes);
    EXPECT_EQ(0, master.GetSwVersion());
    EXPECT_EQ(0, master.configurations);
    EXPECT_TRUE(log.Contains("payload::IDENTIFICATION of 3 bytes runs past the end of the packet (2 bytes left), dropped"));
}

TEST_F(MasterModuleTest, RefusedPacketGoesOutOnceMoreThenTheQueueMovesOn)
{
    FirstExchange();
    master.OutgoingPacket(1)->Push(payload::GET_TIME);
    ASSERT_EQ(0, master.Process());
    const ByteVector refused = link.Sent();
    EXPECT_EQ(Frame(WithCrc(Hex("08 20"))), refused);
    master.OutgoingPacket(1)->Push(0x30);  // queued behind it
    Answer(Hex("00 AF"));
    EXPECT_EQ(2u, master.QueuedPackets());

    ASSERT_EQ(0, master.Process());
    EXPECT_EQ(refused, link.Sent());
    Answer(Hex("00 AA"));
    ASSERT_EQ(0, master.Process());
    EXPECT_EQ(Frame(WithCrc(Hex("08 30"))), link.Sent());
    Answer(Hex("00 AA"));
    ASSERT_EQ(0, master.Process());
    EXPECT_EQ(Hex("C0 08 11 45 C0"), link.Sent());
}

TEST_F(MasterModuleTest, LateAnswerToATimedOutPacketIsNotTakenForTheNextOne)
{
    FirstExchange();
    ASSERT_EQ(0, master.Process());
    EXPECT_EQ(Hex("C0 08 11 45 C0"), link.Sent());
    clock.AdvanceMs(501);
    ASSERT_EQ(-1, master.Process());
    // The answer to the timed-out poll arrives before the poll goes out again.
    link.ModuleSends(Frame(WithCrc(Hex("00 A0"))));
    ASSERT_EQ(0, master.Process());
    EXPECT_EQ(Hex("C0 08 11 45 C0"), link.Sent());
    EXPECT_TRUE(log.Contains("stale data in incoming buffer before sending, dropping... " +
                             ToHex(Frame(WithCrc(Hex("00 A0"))))));
    EXPECT_EQ(0, master.Process());
    link.ModuleSends(Frame(WithCrc(Hex("00 AA"))));
    EXPECT_EQ(1, master.Process());
    EXPECT_EQ(Hex("AA AA"), master.codes);
}

TEST_F(MasterModuleTest, OutgoingPacketChoice)
{
    auto* first = master.OutgoingPacket(1);
    EXPECT_EQ(1u, master.QueuedPackets());
    for (int i = 0; i < 22; ++i)
        first->Push(0x11);
    // 23 bytes with the header: room for 6.
    EXPECT_EQ(6u, first->Room());
    EXPECT_EQ(first, master.OutgoingPacket(6));
    // 11 bytes do not fit into the room of 6: a new packet.
    auto* second = master.OutgoingPacket(11);
    EXPECT_NE(first, second);
    EXPECT_EQ(2u, master.QueuedPackets());
    EXPECT_EQ(Hex("08"), ByteVector(second->GetBuffer().GetData(), second->GetBuffer().GetData() + 1));
    // A full back packet is still given for 0 bytes.
    for (int i = 0; i < 28; ++i)
        second->Push(0x11);
    EXPECT_EQ(second, master.OutgoingPacket(0));
    // More than a fresh packet holds: a new one, and the debug line.
    EXPECT_NE(second, master.OutgoingPacket(29));
    EXPECT_TRUE(log.Contains("Event won't fit in buffer!"));
}

TEST_F(MasterModuleTest, SilentModuleNeverBlocksAndIsRetriedAtTheResponseTimeout)
{
    std::vector<int> results;
    for (int step = 0; step < 30; ++step) {
        results.push_back(master.Process());
        clock.AdvanceMs(100);
    }
    // Sent at step 0, timeout at step 6 (600 ms > 500 ms), sent again at 7...
    const std::vector<int> cycle{0, 0, 0, 0, 0, 0, -1};
    for (int step = 0; step < 28; ++step)
        EXPECT_EQ(cycle[step % 7], results[step]) << step;
    const ByteVector sent = link.Sent();
    const ByteVector once = Hex("C0 08 99 7F C0");
    EXPECT_EQ(5u * once.size(), sent.size());
}

} // namespace

} // namespace master_module_test
