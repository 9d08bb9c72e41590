// More of the 101/104 application layer on explicit inputs: short time tags
// with their clock messages, test replies, the setup read over the tunnel,
// process values of a device, the I/O board's wake-up and power-off, and the
// pairing of two protocols.

#include <cstring>

#include <gtest/gtest.h>

#include "LayerRig.h"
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

// A battery-powered station (its order-code file, here under the test's
// data directory, is present): the session's first wake-up arms no
// power-off; the end of an interrogation asks the core for the I/O board's
// wake-up, whose announcement brings the wake-up message and then the
// power-off, both through the core.
TEST(ApplicationLayer, BatteryPoweredSessionEndsInAPowerOff)
{
    kavex::test::TempDir data;
    kavex::test::SettingsOverride settings;
    settings.SetPath("ordercode.batterypowered.path", data.Write("ordercode/battery_powered", ""));
    settings.SetValue("protocol.session.max-length", std::string("00:30:00"));
    LayerRig rig;
    rig.protocol.SetSetupNode(SetupNode(XMLNode::parseString(
        "<Device><Protocol><p n=\"ioboard\" v=\"1\"/></Protocol></Device>", "Device")));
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

// Two paired protocols: what the device side receives with a short time tag
// reaches the control-centre side with a full one, and goes out there.
TEST(ApplicationLayer, TranslationHandsAsdusToThePartner)
{
    LayerRig device(true, "10.0.0.1", false, nullptr, "device");
    device.Layer();
    LayerRig centre(false, "10.0.0.1", false, &device.core, "centre");
    centre.protocol.SetSetupNode(
        SetupNode(XMLNode::parseString("<Device><Protocol><Translation target=\"device\"/></Protocol></Device>",
                                       "Device")));
    centre.Layer();
    ASSERT_TRUE(centre.layer->HasLinkRedirection());
    // The device's spontaneous clock gives the date and hour.
    device.Receive("67 01 03 00 01 00 00 00 00 00 00 00 0A 0F 03 14");
    device.Receive("02 01 03 00 01 00 64 00 00 01 F8 76 14");
    centre.Step(3);
    const auto sent = centre.Sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "1E 01 03 00 01 00 64 00 00 01 F8 76 14 0A 0F 03 14"), sent.end());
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
    // A foreign common address that no partner has is refused.
    centre.Receive("2D 01 06 00 08 00 D0 07 00 01");
    EXPECT_FALSE(centre.link->processed.back());
}

