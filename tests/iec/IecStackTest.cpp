// The stack interface over stand-in layers: building and refusing
// instances, the configuration and object records, moving events and bytes;
// and the link-layer and application-layer bases.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "LogCapture.h"
#include "iec/CConfigurationTable.h"
#include "iec/CEventQueue.h"
#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/IecStack.h"
#include "StandInLayers.h"

namespace {

using kavex::test::LogCapture;

using kavex::test::iec::EchoLink;
using kavex::test::iec::StandInLayers;

class IecStack : public ::testing::Test {
protected:
    // Only the 101/104 application layer exists in these tests.
    IecStack() { RegisterIecDataLayer(1, nullptr); }
    static EchoLink& Link(void* handle) { return StandInLayers::Link(handle); }
    StandInLayers layers;
};

TEST_F(IecStack, TheRecordSizeIsTheCompilersAndOnlyThatIsAccepted)
{
    SIecConf conf;
    // 44 bytes where a pointer takes 32 bits; on this machine the pointer
    // and its alignment make it larger, and that size is the one accepted.
    EXPECT_EQ(sizeof(void*) == 4 ? 44u : 56u, sizeof(SIecConf));
    // The pointer sits at offset 36 where it takes 4 bytes; 36 is not a multiple of 8, so an
    // 8-byte pointer moves on to 40.
    EXPECT_EQ(sizeof(void*) == 4 ? 36u : 40u, offsetof(SIecConf, protocol));
    // The size must match exactly: one byte less is refused with a null handle, so a caller built
    // with another record layout gets no instance.
    EXPECT_EQ(nullptr, iec_create(&conf, static_cast<int>(sizeof(SIecConf)) - 1));
    if (sizeof(void*) != 4) {
        EXPECT_EQ(nullptr, iec_create(&conf, 44));
    }
    void* handle = iec_create(&conf, sizeof(SIecConf));
    ASSERT_NE(nullptr, handle);
    iec_destroy(handle);
    // A null handle is accepted, so a caller may destroy the result of a refused creation.
    iec_destroy(nullptr);
}

TEST_F(IecStack, ATypeWithoutItsLayersIsNotBuilt)
{
    SIecConf conf;
    conf.kind = 1;  // 103: no application layer registered here
    EXPECT_FALSE(IecStackCanBuild(1, 1));
    // The size is right here, so the null handle comes from the application layer that the fixture
    // cleared.
    EXPECT_EQ(nullptr, iec_create(&conf, sizeof conf));
    EXPECT_TRUE(IecStackCanBuild(7, 0));  // any other type: the unbalanced slave
}

TEST_F(IecStack, FlagsAndSettingsByLinkType)
{
    SIecConf conf;
    conf.setFlag(SIecConf::kLinkOption, true);
    conf.setFlag(SIecConf::kTimeSyncEnabled, true);
    conf.setTimeoutRemoveTime(0x1FFFF);
    // The count keeps the low eight bits and does not stop at 255: 300 - 256 reads back as 44.
    conf.setTimeoutRemoveCount(300);
    EXPECT_EQ(0xFFFFu, conf.timeoutRemoveTime());
    EXPECT_EQ(300u & 0xFF, conf.timeoutRemoveCount());
    struct Case {
        uint32_t type;
        bool linkOption, timeSync, twoOctetCause;
    } cases[] = {{20, false, false, true}, {21, false, false, true}, {0, true, false, false},
                 {1, true, true, false},   {10, true, true, false}};
    // The same record, with both flags set, serves every case. Types 20 and 21 come first and
    // their links see the flags cleared, yet type 1 later sees both set, so iec_create must clear
    // them in its own copy and leave the caller's record alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        conf.type = c.type;
        void* handle = iec_create(&conf, sizeof conf);
        ASSERT_NE(nullptr, handle);
        EchoLink& link = Link(handle);
        EXPECT_EQ(c.linkOption, link.conf.flag(SIecConf::kLinkOption));
        EXPECT_EQ(c.timeSync, link.conf.flag(SIecConf::kTimeSyncEnabled));
        EXPECT_EQ(c.twoOctetCause, link.settings.twoOctetCause);
        EXPECT_EQ(100u, link.settings.k);
        EXPECT_EQ(1u, link.settings.w);
        EXPECT_EQ(static_cast<CIecDataLayer*>(handle), link.GetDataLayer());
        iec_destroy(handle);
    }
}

TEST_F(IecStack, ObjectRecordsFillTheTables)
{
    LogCapture log("NErrorLogger");
    SIecConf conf;
    void* handle = iec_create(&conf, sizeof conf);
    auto* data = static_cast<CIecDataLayer*>(handle);
    // The third value selects the command type: 0x03 must end as type 46, a double command, and
    // 0x00 below as type 45, a single command.
    SIecMasterDoConf doubleSelect{1, 10, 0x03, {0, 0, 0}};
    SIecMasterDoConf single{2, 11, 0x00, {0, 0, 0}};
    SIecSlaveDiConf di{3, 12, 7, {0, 0, 0}};
    SIecSlaveAiConf ai{4, 13, 2, {0, 0, 0}, -5.0f, 5.0f};
    iec_configure(handle, DoMaster, &doubleSelect, sizeof doubleSelect);
    iec_configure(handle, DoMaster, &single, sizeof single);
    iec_configure(handle, DiSlave, &di, sizeof di);
    iec_configure(handle, AiSlave, &ai, sizeof ai);
    // One byte short: the record is refused with a warning, and the count of one analog input at
    // the end shows that it added nothing.
    iec_configure(handle, AiSlave, &ai, sizeof ai - 1);
    iec_configure(handle, 4, &single, sizeof single);
    EXPECT_TRUE(log.Contains("Warning: iec_configure wrong ai slave configuration structure size"));
    EXPECT_TRUE(log.Contains("Warning: iec_configure unknown configuration"));

    CConfigurationEngine& master = *data->GetMasterConfiguration();
    CConfigurationEngine& slave = *data->GetSlaveConfiguration();
    SIecDoObject d;
    master.getDoObjectConf(master.searchDoObjectByAddress(10), &d);
    EXPECT_EQ(46, d.octets[1]);
    EXPECT_EQ(0x02, d.octets[0]);
    master.getDoObjectConf(master.searchDoObjectByAddress(11), &d);
    EXPECT_EQ(45, d.octets[1]);
    SIecDiObject s;
    slave.getDiObjectConf(slave.searchDiObjectByAddress(12), &s);
    // The 7 given for the digital input does not reach subType, while the 2 given for the analog
    // input does.
    EXPECT_EQ(0u, s.subType);
    SIecAiObject a;
    slave.getAiObjectConf(0, &a);
    EXPECT_EQ(2u, a.subType);
    EXPECT_FLOAT_EQ(-5.0f, a.minimum);
    EXPECT_EQ(1u, slave.getNumberOfAiObjects());
    iec_destroy(handle);
}

TEST_F(IecStack, EventsAndBytesMoveThroughTheInstance)
{
    LogCapture log("NErrorLogger");
    SIecConf conf;
    void* handle = iec_create(&conf, sizeof conf);
    auto* data = static_cast<CIecDataLayer*>(handle);
    const uint8_t image[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    data->GetProtocolToCoreQueue()->insertEvent(CEventQueue::CEvent(600, image, 12));
    data->GetProtocolToCoreQueue()->insertEvent(CEventQueue::CEvent(601, image, 8));
    uint8_t buffer[16];
    // The -1 is a marker that shows whether a call wrote the size.
    int size = -1;
    // The limit of 11 is what counts, not the 16 bytes of the array. The 12-byte event does not
    // fit, so the call returns 0 and leaves size untouched.
    EXPECT_EQ(0, iec_getEvent(handle, buffer, &size, 11));
    EXPECT_EQ(-1, size);
    EXPECT_TRUE(log.Contains("Warning: iec_getEvent Event data buffer too small"));
    EXPECT_TRUE(log.Contains("Warning: CEventQueue::CEvent::getEventData buffer size too small (event code 600)"));
    // Event 600 is gone although it was never delivered: the next call returns 601. A return of 0
    // can therefore mean a dropped event as well as an empty queue.
    EXPECT_EQ(601, iec_getEvent(handle, buffer, &size, 11));
    EXPECT_EQ(8, size);
    EXPECT_EQ(0, iec_getEvent(handle, buffer, &size, 11));

    iec_putEvent(handle, 1000, image, 12);
    EXPECT_EQ(1u, data->GetCoreToProtocolQueue()->getNumberOfEvents());

    const uint8_t rx[] = {0x10, 0x49, 0x01, 0x4A, 0x16};
    uint8_t tx[4];
    int txLength = -1;
    EXPECT_EQ(1, iec_process(handle, rx, 5, tx, &txLength, 4, 3, true));
    EXPECT_EQ(4, txLength);
    EXPECT_EQ(0, std::memcmp(rx, tx, 4));
    EXPECT_TRUE(Link(handle).GetPortBuffer(3)->IsConnected());
    // Ports 3 and 0 share one buffer under this configuration, so the byte left over from port 3
    // leaves through port 0, and the connected flag now follows this call.
    EXPECT_EQ(1, iec_process(handle, nullptr, 0, tx, &txLength, 4, 0, false));
    EXPECT_EQ(1, txLength);  // the byte that did not fit before
    EXPECT_EQ(0x16, tx[0]);
    EXPECT_FALSE(Link(handle).GetPortBuffer(0)->IsConnected());
    iec_destroy(handle);
}

TEST_F(IecStack, LinkLayerBase)
{
    LogCapture log("Gateway.link");
    SIecConf conf;
    void* handle = iec_create(&conf, sizeof conf);
    EchoLink& link = Link(handle);
    EXPECT_EQ(link.GetPortBuffer(0), link.GetPortBuffer(5));
    EXPECT_EQ(1u, link.GetPortBufferCount());
    // Communication starts out bad, so this changes nothing and logs nothing. Of the four calls
    // that follow, the two that change the state write a line.
    link.CommunicationBad();
    EXPECT_TRUE(log.Lines().empty());
    link.CommunicationOk();
    link.CommunicationOk();
    link.CommunicationBad();
    link.CommunicationBad();
    EXPECT_EQ((std::vector<std::string>{"CommunicationOk", "CommunicationBad"}), log.Messages());
    EXPECT_EQ(CIecLinkLayer::ConnectionClosed, CIecLinkLayer::Normalise(9));
    EXPECT_EQ(CIecLinkLayer::Idle, CIecLinkLayer::Normalise(6));
    // The answer changes between 7 and 8, so both sides of the limit are checked.
    EXPECT_FALSE(link.IsReadyForDataCall(7));
    EXPECT_TRUE(link.IsReadyForDataCall(8));
    EXPECT_EQ(C101Data::kDefaultSendLimit, link.GetMaxAsduLength());

    DataBuffer asdu;
    std::vector<uint8_t> big(300, 0xAB);
    // 300 bytes are cut to the 255 that the buffer holds, and the third argument ends up in
    // retain.
    asdu.Set(big.data(), 300, true);
    EXPECT_EQ(255u, asdu.Count());
    EXPECT_TRUE(asdu.retain);
    asdu.Clear();
    EXPECT_EQ(0u, asdu.Count());
    iec_destroy(handle);
}

TEST(CIecDataLayer, BaseAnswers)
{
    // All six arguments are null, so these answers must come from the base class without touching
    // a link, queue or table.
    CIecDataLayer base(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(0, base.main());
    EXPECT_TRUE(base.IsAsduQueueEmpty());
    EXPECT_FALSE(base.IsData(1));
    EXPECT_EQ(0u, base.GetQueuedAsduCount(3));
    EXPECT_EQ(nullptr, base.GetTranslationTarget());
    int target = 0;
    // The same address must come back: the layer keeps the pointer, and the target stays the
    // caller's.
    base.TranslationTarget(&target);
    EXPECT_EQ(&target, base.GetTranslationTarget());
}

} // namespace
