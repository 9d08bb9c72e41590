// More of the 101/104 application layer on explicit inputs: short time tags
// with their clock messages, test replies, the setup read over the tunnel,
// process values of a device, the I/O board's wake-up and power-off, and the
// pairing of two protocols.

#include <cstring>

#include <gtest/gtest.h>

#include "ClockSteps.h"
#include "LayerRig.h"
#include "LogCapture.h"
#include "iec/ft12/CIec101LinkLayers.h"
#include "SettingsOverride.h"
#include "TempDir.h"

using namespace kavex::test::iec;

namespace {

const pt::ptime kAt(boost::gregorian::date(2020, 3, 15), pt::time_duration(10, 20, 30) + pt::milliseconds(456));

coreToProt::SEventDigitalInputWithTimetag DiAt(uint32_t index, uint8_t value, const pt::ptime& utc)
{
    coreToProt::SEventDigitalInputWithTimetag message;
    message.event().setData(index, value, false, false, true);
    message.setTime(utc);
    return message;
}

void Ready(LayerRig& rig)
{
    rig.Layer();
    rig.PutCode(50);
    rig.Step(3);
    rig.Sent();
    rig.ToCore();
}

} // namespace

// With short time tags every new hour of the events is announced by a
// spontaneous clock synchronisation before the first event of that hour.
TEST(ApplicationLayer, ShortTimeTagsFollowAClockMessage)
{
    LayerRig rig;
    rig.shortTimeTags = true;
    rig.SlaveDi(0, 1000, 1);
    Ready(rig);
    rig.Put(1100, DiAt(0, 2, kAt));
    rig.Put(1100, DiAt(0, 1, kAt + pt::hours(1)));
    rig.Step(4);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{
                              "67 01 03 00 01 00 00 00 00 00 00 00 0A 0F 03 14",
                              "02 01 03 00 01 00 E8 03 00 01 F8 76 14",
                              "67 01 03 00 01 00 00 00 00 00 00 00 0B 0F 03 14",
                              "02 01 03 00 01 00 E8 03 00 00 F8 76 14",
                          }));
}

TEST(ApplicationLayer, TestCommandAnsweredBeforeEvents)
{
    LayerRig rig;
    rig.SlaveDi(0, 1000, 1);
    Ready(rig);
    rig.Receive("6B 01 06 00 01 00 00 00 00 34 12 F8 76 14 0A 0F 03 14");
    rig.Put(1100, DiAt(0, 2, kAt));
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"6B 01 07 00 01 00 00 00 00 34 12 F8 76 14 0A 0F 03 14"}));
}

// A setup read (qualifier 35) from an admitted control centre: confirmation
// and a read request to the core; each answer goes out as one sequence of
// 16-bit words and asks for the next slice; an empty answer ends the read.
TEST(ApplicationLayer, SetupReadOverTheTunnel)
{
    LayerRig rig;
    Ready(rig);
    void* core = static_cast<IGatewayCore*>(&rig.core);
    void* self = static_cast<CProtocol*>(&rig.protocol);
    rig.Receive("64 01 06 00 01 00 00 00 00 23");
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"64 01 07 00 01 00 00 00 00 23"}));
    auto request = rig.core.translator.Pop(core);
    ASSERT_EQ(request->GetDataType(), 2u);
    EXPECT_EQ(static_cast<Retranslation2::ReadSetup<2>&>(*request).GetIndex(), 0u);

    auto answer = std::make_unique<Retranslation2::SetupDataTemplate<5>>(0);
    for (int i = 0; i < 128; ++i)
        answer->AddByte(static_cast<uint8_t>(i));
    rig.core.translator.Push(self, std::move(answer));
    rig.Step();
    auto sent = rig.Sent();
    ASSERT_EQ(sent.size(), 1u);
    const ByteVector asdu = Bytes(sent[0]);
    EXPECT_EQ(asdu[0], 110);
    EXPECT_EQ(asdu[1], 0x80 | 64);
    EXPECT_EQ(asdu[2], 35);
    EXPECT_EQ(Hex(ByteVector(asdu.begin() + 9, asdu.begin() + 15)), "00 01 60 02 03 60");
    rig.Step();
    request = rig.core.translator.Pop(core);
    EXPECT_EQ(static_cast<Retranslation2::ReadSetup<2>&>(*request).GetIndex(), 128u);

    rig.core.translator.Push(self, std::make_unique<Retranslation2::SetupDataTemplate<5>>(128));
    rig.Step(4);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"6E 81 23 00 01 00 40 00 00 00 00 60",
                                                    "64 01 0A 00 01 00 00 00 00 23"}));
}

// Process values of a device reach the core with the master objects'
// numbers, normalised by their raw ranges.
TEST(ApplicationLayer, MeasuredValuesAndTotalsFromADevice)
{
    LayerRig rig(true);
    rig.master.addAiObject(5, 200, IecTableAccess::Convert<IecTableAccess::AiConf>(IecTableAccess::AnalogConf{0, 2000, 0}));
    rig.master.addAiObject(6, 201, IecTableAccess::Convert<IecTableAccess::AiConf>(IecTableAccess::AnalogConf{10, 20, 0}));
    rig.master.addCiObject(7, 300, IecTableAccess::CiConf{});
    rig.Layer();
    rig.Step(2);
    rig.ToCore();
    rig.Receive("0B 01 14 00 01 00 C8 00 00 E8 03 00"); // scaled 1000, interrogated
    rig.Receive("0D 01 03 00 01 00 C9 00 00 00 00 A0 40 00"); // float 5.0, below 10
    rig.Receive("0F 01 03 00 01 00 2C 01 00 39 30 00 00 E0"); // 12345, IV CA CY
    const auto messages = rig.ToCore();
    const auto ai = LayerRig::Only(messages, 601);
    ASSERT_EQ(ai.size(), 2u);
    float v = 0;
    std::memcpy(&v, ai[0].image.data() + 8, 4);
    EXPECT_EQ(Image::LoadU32(ai[0].image.data() + 4), 5u);
    EXPECT_FLOAT_EQ(v, 0.5f);
    EXPECT_EQ(ai[0].image[12], 0x01 | 0x40); // normalised, interrogated
    std::memcpy(&v, ai[1].image.data() + 8, 4);
    EXPECT_FLOAT_EQ(v, 0.0f);
    EXPECT_EQ(ai[1].image[12], 0x01 | 0x02 | 0x20); // normalised, OV, spontaneous
    const auto ci = LayerRig::Only(messages, 602);
    ASSERT_EQ(ci.size(), 1u);
    EXPECT_EQ(Image::LoadU32(ci[0].image.data() + 8), 12345u);
    EXPECT_EQ(ci[0].image[12], 0x01 | 0x04 | 0x08 | 0x10);
}

// The I/O board of a battery-powered station: the wake-up message, and after
// a later wake-up the power-off, which the core runs through its seam.
TEST(ApplicationLayer, IoBoardWakeUpThenPowerOff)
{
    LayerRig rig;
    rig.protocol.SetSetupNode(SetupNode(XMLNode::parseString(
        "<Device><Protocol><Options><p n=\"ioboard\" v=\"true\"/></Options></Protocol></Device>", "Device")));
    Ready(rig);
    rig.layer->setWakeUpTime(CProtocol::getUtcTime() + pt::seconds(90));
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"30 01 06 00 01 00 BA 0B 00 02 00 00"}));
    rig.Step();
    EXPECT_TRUE(rig.Sent().empty()); // the first wake-up arms no power-off
    rig.layer->setWakeUpTime(CProtocol::getUtcTime() - pt::seconds(30));
    rig.Step(2);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"30 01 06 00 01 00 BA 0B 00 FF FF 00",
                                                    "2D 01 06 00 01 00 B9 0B 00 01"}));
    EXPECT_EQ(rig.core.restarts, (std::vector<uint32_t>{101}));
}

namespace {

// A battery-powered station with an I/O board (its order-code file, here
// under the test's data directory, is present), sessions of 30 minutes.
struct BatteryStation {
    BatteryStation()
    {
        settings.SetPath("ordercode.batterypowered.path", data.Write("ordercode/battery_powered", ""));
        settings.SetValue("protocol.session.max-length", std::string("00:30:00"));
        rig.protocol.SetSetupNode(SetupNode(XMLNode::parseString(
            "<Device><Protocol><p n=\"ioboard\" v=\"1\"/></Protocol></Device>", "Device")));
    }
    kavex::test::TempDir data;
    kavex::test::SettingsOverride settings;
    LayerRig rig;
};

} // namespace

// A battery-powered station (its order-code file, here under the test's
// data directory, is present): the session's first wake-up arms no
// power-off; the end of an interrogation asks the core for the I/O board's
// wake-up, whose announcement brings the wake-up message and then the
// power-off, both through the core.
TEST(ApplicationLayer, BatteryPoweredSessionEndsInAPowerOff)
{
    BatteryStation station;
    LayerRig& rig = station.rig;
    rig.Layer();
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"30 01 06 00 01 00 BA 0B 00 1E 00 00"})); // 30 minutes
    rig.PutCode(50);
    rig.Step(3);
    rig.Receive("64 01 06 00 01 00 00 00 00 14");
    rig.Step(4);
    EXPECT_EQ(rig.core.restarts, (std::vector<uint32_t>{202}));
    ASSERT_EQ(rig.core.wakeUpSlots.size(), 1u);
    rig.core.wakeUpSlots[0](CProtocol::getUtcTime() + pt::hours(24));
    rig.Sent();
    rig.Step(2);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"30 01 06 00 01 00 BA 0B 00 A0 05 00",
                                                    "2D 01 06 00 01 00 B9 0B 00 01"}));
    EXPECT_EQ(rig.core.restarts, (std::vector<uint32_t>{202, 101}));
    rig.layer.reset();
    EXPECT_FALSE(rig.core.wakeUpSlots[0]); // the layer disconnected itself
}

// The wake-up counts down on the monotonic clock: a station configured with
// a session of 30 minutes whose clock steps (a centre's synchronisation on
// connecting, an outside step, a log-only one) before its first message,
// 5 minutes later, still announces 25 minutes; the core's announcement of a
// wake-up in 24 hours, the clock stepped again before the message leaves,
// is 1440 minutes.
TEST(ApplicationLayer, AClockStepMovesNoWakeUp)
{
    for (const kavex::test::ClockStep& step : kavex::test::kClockSteps) {
        for (kavex::test::StepKind kind : kavex::test::kStepKinds) {
            SCOPED_TRACE(kavex::test::StepTrace(step, kind));
            BatteryStation station;
            LayerRig& rig = station.rig;
            rig.Layer();
            rig.clock.AdvanceMs(5 * 60 * 1000);
            ASSERT_TRUE(kavex::test::StepWallClock(rig.clock, kind, step.us));
            rig.Step();
            EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"30 01 06 00 01 00 BA 0B 00 19 00 00"})); // 25 minutes
            ASSERT_EQ(rig.core.wakeUpSlots.size(), 1u);
            rig.core.wakeUpSlots[0](CProtocol::getUtcTime() + pt::hours(24));
            ASSERT_TRUE(kavex::test::StepWallClock(rig.clock, kind, step.us));
            rig.Step();
            EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"30 01 06 00 01 00 BA 0B 00 A0 05 00"})); // 1440 minutes
        }
    }
}

// A protocol without partners logs no error for the partner elements it
// does not have; a partner that does not exist is an error.
TEST(ApplicationLayer, PartnersMissingOrUnknown)
{
    {
        kavex::test::LogCapture log;
        LayerRig rig;
        rig.Layer();
        for (const auto& line : log.Lines())
            EXPECT_FALSE(line.level == "ERROR" && line.message == "Empty node") << line.logger;
    }
    kavex::test::LogCapture log;
    LayerRig rig;
    rig.protocol.SetSetupNode(SetupNode(
        XMLNode::parseString("<Device><Protocol><Translation target=\"nobody\"/></Protocol></Device>", "Device")));
    rig.Layer();
    EXPECT_TRUE(log.Contains("protocol not found!"));
    EXPECT_FALSE(rig.layer->HasLinkRedirection());
}

namespace {

// The centre's layer, paired through "Translation" with the protocol "device".
void PairWithDevice(LayerRig& centre)
{
    centre.protocol.SetSetupNode(
        SetupNode(XMLNode::parseString("<Device><Protocol><Translation target=\"device\"/></Protocol></Device>",
                                       "Device")));
    centre.Layer();
}

} // namespace

// Two paired protocols: what the device side receives with a short time tag
// reaches the control-centre side with a full one, and goes out there.
TEST(ApplicationLayer, TranslationHandsAsdusToThePartner)
{
    LayerRig device(true, "10.0.0.1", false, nullptr, "device");
    device.Layer();
    LayerRig centre(false, "10.0.0.1", false, &device.core, "centre");
    PairWithDevice(centre);
    ASSERT_TRUE(centre.layer->HasLinkRedirection());
    // The device's spontaneous clock gives the date and hour.
    device.Receive("67 01 03 00 01 00 00 00 00 00 00 00 0A 0F 03 14");
    device.Receive("02 01 03 00 01 00 64 00 00 01 F8 76 14");
    centre.Step(3);
    const auto sent = centre.Sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "1E 01 03 00 01 00 64 00 00 01 F8 76 14 0A 0F 03 14"), sent.end());
}

// A partner that takes nothing keeps the newest 100 ASDUs of an address; the
// older ones are counted and the burst is logged once.
TEST(ApplicationLayer, FullTranslationQueueDropsTheOldestCountedAndLogged)
{
    kavex::test::LogCapture log;
    LayerRig device(true, "10.0.0.1", false, nullptr, "device");
    device.Layer();
    LayerRig centre(false, "10.0.0.1", false, &device.core, "centre");
    PairWithDevice(centre);
    for (int i = 0; i < 105; ++i)
        device.Receive("01 01 03 00 01 00 64 00 00 01");
    EXPECT_EQ(centre.layer->GetQueuedAsduCountImpl(1), 100u);
    EXPECT_EQ(centre.layer->GetForwardDroppedCount(), 5u);
    int warnings = 0;
    for (const auto& line : log.Lines())
        warnings += line.message == "Forwarding queue of common address 1 full (100 ASDUs), oldest ASDUs dropped";
    EXPECT_EQ(warnings, 1);
}

// "LinkTranslation": what a control centre sends to a partner's common
// address goes to that partner and out on its line; what the partner
// receives comes back through the queue of its address and goes out here
// with the partner's common address.
TEST(ApplicationLayer, LinkTranslationByCommonAddress)
{
    LayerRig device(true, "10.0.0.1", false, nullptr, "device");
    device.commonAddress = 7;
    device.Layer();
    device.Step(2);
    device.Sent();
    LayerRig centre(false, "10.0.0.1", false, &device.core, "centre");
    centre.protocol.SetSetupNode(SetupNode(XMLNode::parseString(
        "<Device><Protocol><LinkTranslation><p v=\"device\"/></LinkTranslation></Protocol></Device>", "Device")));
    centre.Layer();
    centre.Step(2);
    centre.Sent();

    centre.Receive("2D 01 06 00 07 00 D0 07 00 01"); // a command for common address 7
    device.Step();
    EXPECT_EQ(device.Sent(), (std::vector<std::string>{"2D 01 06 00 07 00 D0 07 00 01"}));
    device.Receive("2D 01 07 00 07 00 D0 07 00 01"); // its confirmation
    centre.Step();
    EXPECT_EQ(centre.Sent(), (std::vector<std::string>{"2D 01 07 00 07 00 D0 07 00 01"}));
    EXPECT_EQ(centre.layer->GetQueuedAsduCountImpl(7), 0u);
    // A foreign common address that no partner has is refused by its
    // mirror (cause 46); the frame itself was received well.
    centre.Receive("2D 01 06 00 08 00 D0 07 00 01");
    ASSERT_FALSE(centre.link->processed.empty());
    EXPECT_TRUE(centre.link->processed.back());
    centre.Step();
    EXPECT_EQ(centre.Sent(), (std::vector<std::string>{"2D 01 6E 00 08 00 D0 07 00 01"}));
}


// A peer's bytes never crash the layer: thousands of ASDUs of every accepted
// type with random causes, counts, sequence flags and contents, to a
// controlled and a controlling station with objects at the addresses the
// random bytes hit most.
TEST(ApplicationLayer, RandomAsdusAreSurvived)
{
    static const uint8_t kTypes[] = {1,  2,  3,  4,  5,  6,  9,  10, 11, 12, 13, 14, 15,  16,  30,  31,  32, 34, 35,
                                     36, 37, 45, 46, 47, 48, 49, 50, 58, 59, 60, 70, 100, 103, 105, 107, 110, 128};
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (bool master : {false, true}) {
        LayerRig rig(master);
        for (uint32_t a = 0; a < 4; ++a) {
            rig.SlaveDi(a, a, 1);
            rig.SlaveDo(a, a);
            rig.MasterDi(a, a);
            rig.MasterDo(a, a, a % 2 == 0, a % 3 == 0);
        }
        rig.slaveObjects->addAnalogOutput(rig.core.aout[0], 1, 0.0f, 0.0f, false);
        Ready(rig);
        for (int i = 0; i < 3000; ++i) {
            ByteVector asdu;
            asdu.push_back(kTypes[next() % sizeof kTypes]);
            const uint8_t count = next() % 6;
            asdu.push_back(static_cast<uint8_t>((next() & 0x80) | count));
            const uint8_t causes[] = {3, 6, 7, 8, 9, 10, 20, 35, 36, 71, 74, 96, next()};
            asdu.push_back(causes[next() % sizeof causes]);
            asdu.push_back(0);
            asdu.push_back(next() % 3 == 0 ? 0xFF : 1);
            asdu.push_back(0);
            const int rest = next() % 40;
            for (int b = 0; b < rest; ++b)
                asdu.push_back(b % 4 == 0 ? next() % 4 : next());
            rig.link->received.push_back(asdu);
            rig.Step();
            rig.ToCore();
        }
        rig.Step(20);
        SUCCEED();
    }
}

namespace {

// An unbalanced secondary link whose frames the test replaces: it sends what
// it is offered and reports it confirmed.
class PolledLink : public CIec101UBLinkLayerSlave {
public:
    PolledLink() : CIec101UBLinkLayerSlave(1, 1, 0) { CommunicationOk(); }
    ELinkLayerMessage main(int32_t, uint8_t*, uint32_t*, uint32_t, uint8_t* tx, uint32_t txLength, bool) override
    {
        if (txLength == 0)
            return NoEvent;
        sent.push_back(Hex(tx, txLength));
        return ConfirmedPositive;
    }
    void AsduProcessed(bool) override {}
    bool IsTransmitPending() override { return false; }
    std::vector<std::string> sent;
};

} // namespace

// On an unbalanced 101 line the station answers only the class its master
// polls: class 1 carries the digital events, class 2 the measured values;
// a class without data is answered "No data".
TEST(ApplicationLayer, UnbalancedSlaveAnswersTheClassPolled)
{
    LayerRig rig;
    rig.SlaveDi(0, 1000, 1);
    rig.SlaveAi(0, 2000, 0, 100, 0);
    PolledLink link;
    CIec101DataLayer layer(&rig.protocol, &link, &rig.toProtocol, &rig.toCore, &rig.master, &rig.slave, false, 1, 2, 1,
                           false, false);
    link.SetDataLayer(&layer);
    rig.PutCode(50);
    layer.main();
    EXPECT_EQ(link.sent, (std::vector<std::string>{"46 01 04 01 00 00 00"}));
    link.sent.clear();

    // The database holds a digital and an analog event for the protocol.
    Database::SDigitalInput di;
    di.value = 2;
    di.single = true;
    di.time = kAt;
    rig.core.database->addDigitalInput(0, di, true, rig.protocol.getEventLogger());
    Database::SAnalogInput ai;
    ai.value = 50.0f;
    ai.time = kAt;
    rig.core.database->addAnalogInput(0, ai, true, rig.protocol.getEventLogger());
    rig.core.database->scanActiveEvents();
    rig.ToCore();
    layer.main();
    EXPECT_TRUE(link.sent.empty()); // not polled yet
    EXPECT_TRUE(layer.IsData(1));
    EXPECT_TRUE(layer.IsData(2));

    // Class 1: the layer reads the digital event from the protocol's event
    // buffer and sends it; no message asks the core for it.
    auto inputPolls = [&rig]() {
        uint32_t n = 0;
        for (const auto& poll : LayerRig::Only(rig.ToCore(), 300))
            n += Image::LoadU32(poll.image.data() + 4) < 3;
        return n;
    };
    layer.RequestData(1);
    layer.main();
    layer.main();
    EXPECT_EQ(link.sent, (std::vector<std::string>{"1E 01 03 01 E8 03 01 F8 76 14 0A 0F 03 14"}));
    EXPECT_EQ(inputPolls(), 0u);
    link.sent.clear();
    EXPECT_FALSE(layer.IsData(1));
    EXPECT_TRUE(layer.IsData(2));

    layer.RequestData(2);
    layer.main();
    EXPECT_EQ(link.sent, (std::vector<std::string>{"22 01 03 01 D0 07 FF 3F 00 F8 76 14 0A 0F 03 14"}));
    EXPECT_EQ(inputPolls(), 0u);
    EXPECT_THROW(layer.RequestData(3), CIec101DataLayer::NoData); // no such class
}

