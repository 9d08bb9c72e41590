// The co-processor link's configuration, answers and send cycle, driven step
// by step on a configured link.
#include <filesystem>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "coprocessor/Registration.h"
#include "coprocessor/link/LinkTestSupport.h"
#include "port/serial/PortError.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/ClearLedsCommands.h"

namespace kavex::test::link {
namespace {

using boost::posix_time::time_from_string;

std::vector<std::string> Queued(const GwModule& link)
{
    std::vector<std::string> frames;
    for (const GwPacket& packet : link.GetQueue())
        frames.push_back(Strip(packet.ToBytes()));
    return frames;
}

class Configured : public LinkFixture {
protected:
    void SetUp() override
    {
        StartUp();
        link->clearRefreshAllValues();
    }
    // The frames one send cycle queues; the queue is emptied afterwards by
    // exchanges with the simulator.
    std::vector<std::string> Cycle()
    {
        EXPECT_TRUE(link->GetQueue().empty());
        link->SendNextPacket();
        std::vector<std::string> frames = Queued(*link);
        EXPECT_TRUE(RunUntil([&] { return link->GetQueue().empty(); }));
        return frames;
    }
    void Data(int address, int subAddress, const std::string& items)
    {
        GwPacket packet(DspSimulator::Frame(address, subAddress, 0, 0, Hex(items)));
        link->DataPacketToEvent(packet);
    }
    Database::SDigitalInput Input(uint32_t index)
    {
        Database::SDigitalInput value;
        core->database->getDigitalInputValue(index, value);
        return value;
    }
    Database::SDigitalOutputResponse Response()
    {
        Database::SDigitalOutputResponse response;
        response.responseType = -1;
        commander->GetDigitalOutputResponse(response);
        return response;
    }
};

// ---------------------------------------------------------------- configuration

TEST_F(Configured, RecordsFromTheSetup)
{
    struct DiCase {
        uint32_t index, module;
        uint8_t channel, flags;
    };
    const std::vector<DiCase> inputs = {{di::MainSingle0, 0, 16, 0x01}, {di::MainDouble1, 0, 17, 0x03},
                                        {di::MainSingle2, 0, 18, 0x01}, {di::Module0, 0, 0, 0x01},
                                        {di::Module1In0, 1, 0, 0x01},   {di::Module1In1, 1, 1, 0x03}};
    ASSERT_EQ(link->GetDiConfs().size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(link->GetDiConfs()[i].mIndex, inputs[i].index) << i;
        EXPECT_EQ(link->GetDiConfs()[i].mModule, inputs[i].module) << i;
        EXPECT_EQ(link->GetDiConfs()[i].mChannel, inputs[i].channel) << i;
        EXPECT_EQ(link->GetDiConfs()[i].mFlags, inputs[i].flags) << i;
    }
    EXPECT_EQ(link->GetDiConfs()[0].mFilter2, 0x0203);

    ASSERT_EQ(link->GetDoConfs().size(), 3u);
    EXPECT_EQ(link->GetDoConfs()[0].mChannel, 8);
    EXPECT_EQ(link->GetDoConfs()[0].mPulseLength, 200);
    EXPECT_EQ(link->GetDoConfs()[1].mChannel, 10);
    EXPECT_EQ(link->GetDoConfs()[1].mPulseLength, 1500);  // 0 in the setup
    EXPECT_EQ(link->GetDoConfs()[2].mModule, 1u);
    EXPECT_EQ(link->GetDoConfs()[2].mChannel, 0);

    ASSERT_EQ(link->GetAiConfs().size(), 2u);
    EXPECT_EQ(link->GetAiConfs()[0].mScaleMode, 2u);
    EXPECT_EQ(link->GetAiConfs()[0].mFilterValue, 3000u);  // 0 in the setup
    EXPECT_EQ(link->GetAiConfs()[1].mChannel, 1u);
    EXPECT_EQ(link->GetAiConfs()[1].mFilterValue, 250u);

    EXPECT_EQ(link->GetLinkAddress(), 7u);
    EXPECT_EQ(link->GetLedStates().size(), 50u);
    // Formula LEDs: none for a result without indicator, none beyond the table.
    ASSERT_EQ(link->GetFormulaConfs().size(), 2u);
    const FormulaConf& latched = link->GetFormulaConfs()[0];
    EXPECT_EQ(latched.mFormulaId, di::LatchedLed);
    EXPECT_EQ(latched.mLedGroup, 2);
    EXPECT_EQ(latched.mIndicatorId, 2u);
    EXPECT_TRUE(latched.mIsLedBlinking);
    const FormulaConf& plain = link->GetFormulaConfs()[1];
    EXPECT_EQ(plain.mFormulaId, di::PlainLed);
    EXPECT_EQ(plain.mLedGroup, 1);
    EXPECT_EQ(plain.mIndicatorId, 0u);
    // Every record is reached by its database index.
    EXPECT_EQ(channel->GetDiIndexMap().count(di::Module1In1), 1u);
    EXPECT_EQ(channel->GetDoIndexMap().count(dout::Module1Out0), 1u);
    EXPECT_EQ(link->getMasterDigitalInputCount(), 6u);
    EXPECT_EQ(link->getMasterAnalogInputCount(), 2u);
}

TEST(GwModuleConfiguration, AnLedBeyondTheTableIsRefusedWithALogLine)
{
    // A fixture of its own: the log must see the configuration.
    struct Fixture : LinkFixture {
        void TestBody() override {}
    } fixture;
    LogCapture log;
    ASSERT_TRUE(fixture.RunUntil([&] { return fixture.link->IsCoreConfigured(); }));
    EXPECT_TRUE(log.Contains("FormulaConf: LED 254 of group 2 (result 8) has no LED, ignored"));
    EXPECT_TRUE(log.Contains("FormulaConf: mFormulaId - 6 mIndicatorId - 2 mIsLedBlinking - 1"));
}

TEST_F(Configured, TheConfigurationRequestsInOrder)
{
    // From the first request after the time answer.
    std::size_t first = 0;
    while (first < requests.size() && Strip(requests[first]) != "AB 00 08 01 05")
        ++first;
    ASSERT_LE(first + 1 + 81, requests.size());
    std::vector<std::string> sent;
    for (std::size_t i = first + 1; i < first + 1 + 81; ++i)
        sent.push_back(Strip(requests[i]));
    // Tunnelled ports 0 to 3; gateway port 3 is no serial port: 9600 8N1.
    EXPECT_EQ(sent[0], "AB 10 08 04 10 02 B7 05");
    EXPECT_EQ(sent[2], "AB 10 08 04 12 02 06 00");
    EXPECT_EQ(sent[3], "AB 10 08 04 13 02 B7 05");
    // Panels of the module blocks: the indicator panel of block 0 first.
    EXPECT_EQ(sent[4], "AB 70 08 02 00 00");
    EXPECT_EQ(sent[5], "AB 71 08 02 00 01");
    // Inputs, then outputs.
    EXPECT_EQ(sent[6], "AB 80 08 0B 00 10 01 01 03 02 08 05 04 07 06");
    EXPECT_EQ(sent[7].substr(0, 17), "AB 80 08 0B 00 11");
    EXPECT_EQ(sent[11].substr(0, 17), "AB 81 08 0B 00 01");
    EXPECT_EQ(sent[12], "AB 80 08 05 01 08 01 C8 00");
    EXPECT_EQ(sent[14], "AB 81 08 05 01 00 01 64 00");
    // 64 LEDs off, group by group.
    EXPECT_EQ(sent[15], "AB 70 08 03 01 00 00");
    EXPECT_EQ(sent[15 + 63], "AB 73 08 03 01 0F 00");
    // Analog inputs.
    EXPECT_EQ(sent[79], "AB 60 08 05 01 00 02 B8 0B");
    EXPECT_EQ(sent[80], "AB 60 08 05 01 01 01 FA 00");
}

TEST_F(Configured, TimeExchangeSettingsFollowTheNtpFileGpsAndTheOption)
{
    struct Case {
        bool ntp;
        bool gps;
        const char* option;  // null: not given
        const char* poll;
        const char* receive;
        const char* periodic;
    } cases[] = {
        {false, true, nullptr, "yes", "yes", "no"},
        {true, false, nullptr, "no", "yes", "yes"},
        {true, true, nullptr, "yes", "yes", "no"},
        {false, false, "false", "yes", "no", "no"},
    };
    // The setup asks for a periodic time sync; the link's own rule decides.
    const SetupNode node(XMLNode::parseString("<Protocol><Type isMaster=\"1\"/>"
                                              "<TimeSync isEnabled=\"1\"><Interval>00:10:00</Interval></TimeSync>"
                                              "</Protocol>",
                                              "Protocol"));
    for (const auto& c : cases) {
        std::filesystem::remove(tree.Root("disk/etc/ntp.conf"));
        if (c.ntp)
            tree.WriteRoot("disk/etc/ntp.conf", "server x\n");
        core->setup.gps = c.gps;
        SettingsOverride settings;
        if (c.option)
            settings.SetValue("dsp.timesync.receiving", std::string(c.option) == "true");
        LogCapture log;
        link->ConfigureSecond(node);
        EXPECT_TRUE(log.Contains(std::string("Poll time from DSP: ") + c.poll)) << c.ntp << c.gps;
        EXPECT_TRUE(log.Contains(std::string("Time receive allowed: ") + c.receive)) << c.ntp << c.gps;
        EXPECT_TRUE(log.Contains(std::string("GPS enabled: ") + (c.gps ? "yes" : "no")));
        EXPECT_TRUE(log.Contains(std::string("Periodic timesync for DSP: ") + c.periodic)) << c.ntp << c.gps;
        EXPECT_EQ(link->hasTimeSyncInterval(), std::string(c.periodic) == "yes") << c.ntp << c.gps;
    }
}

// ---------------------------------------------------------------- answers

TEST_F(Configured, DigitalInputItems)
{
    core->initialized = true;
    Data(8, 1, "64 00 01");  // single point: 1 + 1
    EXPECT_EQ(Input(di::Module1In0).value, 2);
    EXPECT_TRUE(Input(di::Module1In0).single);
    Data(8, 1, "64 01 01");  // double point: as received
    EXPECT_EQ(Input(di::Module1In1).value, 1);
    EXPECT_FALSE(Input(di::Module1In1).single);
    // Main board channels 16 and 17 are inverted; 18 is not.
    Data(8, 0, "64 10 01 64 12 01");
    EXPECT_EQ(Input(di::MainSingle0).value, 1);
    EXPECT_EQ(Input(di::MainSingle2).value, 2);
    Data(8, 0, "65 11 02 10 A4 05 08 0F 03 17");
    EXPECT_EQ(Input(di::MainDouble1).value, 1);
    EXPECT_EQ(Input(di::MainDouble1).time, time_from_string("2023-03-15 08:05:42"));
    Data(8, 0, "65 11 00 10 A4 05 08 0F 03 17");
    EXPECT_EQ(Input(di::MainDouble1).value, 3);
    // An item for a channel without record, or a date that does not exist,
    // is skipped and the next one is handled.
    Data(8, 0, "64 1F 01 65 11 02 10 A4 05 08 1F 02 17 64 10 00");
    EXPECT_EQ(Input(di::MainSingle0).value, 2);
    EXPECT_EQ(Input(di::MainDouble1).value, 3);
}

TEST_F(Configured, AShortOrUnknownItemEndsThePacket)
{
    EXPECT_THROW(Data(8, 1, "64 00 01 64 01"), PacketContentsException);
    EXPECT_EQ(Input(di::Module1In0).value, 2);
    EXPECT_THROW(Data(8, 1, "64 00 00 55 64 01 02"), PacketContentsException);
    EXPECT_EQ(Input(di::Module1In0).value, 1);
    EXPECT_NE(Input(di::Module1In1).value, 2);
    EXPECT_THROW(Data(0, 0, "07 01"), PacketContentsException);
    EXPECT_THROW(Data(1, 0, "10 05 41"), PacketContentsException);
    // Units the gateway has nothing to do with are ignored.
    EXPECT_NO_THROW(Data(3, 0, "64 00 01"));
}

TEST_F(Configured, AnalogValues)
{
    // 1.5 and -2.0 as IEEE single precision, low byte first.
    const std::string six = "02 00 00 C0 3F 00 00 00 C0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    EXPECT_THROW(Data(6, 0, six.substr(0, six.size() - 3)), PacketContentsException);
    Database::SAnalogInput value;
    core->database->getAnalogInputValue(0, value);
    EXPECT_EQ(value.value, 0.0f);
    Data(6, 0, six);
    core->database->getAnalogInputValue(0, value);
    EXPECT_EQ(value.value, 1.5f);
    EXPECT_TRUE(value.normalized);
    core->database->getAnalogInputValue(1, value);
    EXPECT_EQ(value.value, -2.0f);
}

TEST_F(Configured, OutputCommands)
{
    struct Case {
        uint32_t output;
        uint8_t state;
        bool select;
        int32_t response;
        const char* frame;  // null: nothing sent
    } cases[] = {
        {dout::Main1, 2, true, Database::ResponseSelectOk, nullptr},
        {dout::Main1, 1, false, Database::ResponseExecOk, "AB 80 08 03 14 0A 00"},
        // A state other than off and on is refused, never sent as 0xFF.
        {dout::Main0, 3, false, Database::ResponseExecNack, nullptr},
        {dout::Main0, 0, true, Database::ResponseSelectNack, nullptr},
        {dout::Unconfigured, 2, false, Database::ResponseExecNack, nullptr},
    };
    for (const auto& c : cases) {
        commander->AddDigitalOutputCommand(c.output, c.state, c.select, true, false, 0);
        const auto frames = Cycle();
        const auto response = Response();
        EXPECT_EQ(response.responseType, c.response) << c.output << " " << unsigned(c.state);
        if (c.frame) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], c.frame);
            EXPECT_TRUE(link->IsDoPending());
            Data(8, 0, "79 0B");
            EXPECT_FALSE(link->IsDoPending());
            EXPECT_EQ(Response().responseType, Database::ResponseExecDoneOk);
        } else {
            for (const std::string& frame : frames)
                EXPECT_NE(frame.substr(0, 17), "AB 80 08 03 14 08") << frame;
            EXPECT_FALSE(link->IsDoPending());
        }
    }
    // A finished output without record still frees the next command, and
    // answers nothing.
    // An execute without select is selected internally first.
    commander->AddDigitalOutputCommand(dout::Main0, 2, false, true, false, 0);
    ASSERT_TRUE(RunUntil([&] { return link->IsDoPending(); }, 10));
    ASSERT_TRUE(link->IsDoPending());
    EXPECT_EQ(Response().responseType, Database::ResponseExecOk);
    Data(8, 3, "79 04");
    EXPECT_FALSE(link->IsDoPending());
    EXPECT_EQ(Response().responseType, -1);
}

// The link's outputs come from its module blocks, not from output links: a
// command to one of them goes out whether the link shares its channel with
// another device or not, and whether its setup carries an (empty) block of
// links or none.
TEST_F(Configured, AModuleOutputIsSentOnASharedChannelAndWithoutOutputLinks)
{
    struct Case {
        bool neighbour;     // another device's protocol on the link's channel
        bool linksBlock;    // the link's setup holds a block of links without outputs
        bool selectFirst;   // the execute follows a confirmed select
    } cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false},
        {true, true, false},   {true, true, true},   {false, false, true},
    };
    bool linksAdded = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "neighbour " << c.neighbour << " links " << c.linksBlock << " select "
                                          << c.selectFirst);
        if (c.linksBlock && !linksAdded) {
            core->setup.link->addSetup(std::make_unique<CSetupMasterObjects>());
            linksAdded = true;
        }
        std::unique_ptr<Commander> neighbour;
        if (c.neighbour)
            neighbour = std::make_unique<Commander>(channel.get());
        if (c.selectFirst) {
            commander->AddDigitalOutputCommand(dout::Main1, 2, true, true, false, 0);
            Cycle();
            EXPECT_EQ(Response().responseType, Database::ResponseSelectOk);
        }
        commander->AddDigitalOutputCommand(dout::Main1, 2, false, true, false, 0);
        std::vector<std::string> frames;
        for (int cycle = 0; cycle < 3 && !link->IsDoPending(); ++cycle) {
            const auto queued = Cycle();
            frames.insert(frames.end(), queued.begin(), queued.end());
        }
        ASSERT_TRUE(link->IsDoPending());
        EXPECT_NE(std::find(frames.begin(), frames.end(), "AB 80 08 03 14 0A 01"), frames.end());
        Data(8, 0, "79 0B");
        EXPECT_FALSE(link->IsDoPending());
        std::vector<int32_t> answers;
        for (auto r = Response(); r.responseType != -1; r = Response())
            answers.push_back(r.responseType);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), Database::ResponseExecDoneOk);
    }
}

TEST_F(Configured, ClockAnswersAfterTheFirstOnlyFeedTheDiscipline)
{
    LogCapture log;
    const auto before = core->timeSyncs.size();
    Data(0, 0, "00 10 A4 05 08 0F 03 17");
    EXPECT_EQ(core->timeSyncs.size(), before);
    Data(0, 0, "00 10 A4 05 08 1F 02 17");  // 31 February
    EXPECT_TRUE(log.ContainsFragment("GPS time error,"));
}

TEST(GwModuleTime, TheFirstAnswerDecidesTheDirectSetting)
{
    struct Case {
        const char* item;
        const char* option;  // dsp.timesync.receiving
        bool sets;
    } cases[] = {
        {"00 10 A4 05 08 0F 03 17", nullptr, true},
        {"06 10 A4 05 08 0F 03 17 01", nullptr, true},
        {"06 10 A4 05 08 0F 03 17 00", nullptr, false},
        {"00 10 A4 05 08 0F 03 0C", nullptr, false},  // 2012
        {"00 10 A4 05 08 1F 02 17", nullptr, false},  // 31 February
        {"00 10 A4 05 08 0F 03 17", "false", false},
    };
    for (const auto& c : cases) {
        SettingsOverride settings;
        if (c.option)
            settings.SetValue("dsp.timesync.receiving", false);
        struct Fixture : LinkFixture {
            void TestBody() override {}
        } f;
        if (c.option)
            f.link->ConfigureSecond(f.core->linkProtocolNode);
        GwPacket first(DspSimulator::Frame(0, 0, 0, 0, Hex(c.item)));
        f.link->DataPacketToEvent(first);
        EXPECT_EQ(f.core->timeSyncs.size(), c.sets ? 1u : 0u) << c.item;
        if (c.sets) {
            EXPECT_EQ(f.core->timeSyncs[0].time, time_from_string("2023-03-15 08:05:42"));
        }
        EXPECT_TRUE(f.link->IsTimeReceived()) << c.item;
        // A later plausible answer never sets the clock directly.
        GwPacket later(DspSimulator::Frame(0, 0, 0, 0, Hex("00 10 A4 06 08 0F 03 17")));
        f.link->DataPacketToEvent(later);
        EXPECT_EQ(f.core->timeSyncs.size(), c.sets ? 1u : 0u) << c.item;
    }
}

TEST_F(Configured, TunnelledPorts)
{
    EXPECT_EQ(&link->GetVirtualPort(1), core->ports[2].get());
    try {
        link->GetVirtualPort(5);
        FAIL();
    } catch (const libcpp::Communication::PortError& e) {
        EXPECT_STREQ(e.what(), "Failed to get virtual port, because port 5 doesn't exist.");
    }
    Data(1, 0, "13 03 41 42 43 10 00");
    EXPECT_EQ(static_cast<MemoryPort&>(*core->ports[4]).Received(), "ABC");

    // 300 waiting bytes leave as 248 and 52.
    auto& port1 = static_cast<MemoryPort&>(*core->ports[1]);
    port1.ToSend(std::string(300, 'x'));
    auto frames = Cycle();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "AB 00 48");
    EXPECT_EQ(frames[1].substr(0, 18), "AB 10 08 FA 00 F8 ");
    frames = Cycle();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].substr(0, 18), "AB 10 08 36 00 34 ");
}

// ---------------------------------------------------------------- send cycle and LEDs

TEST(GwModuleLeds, LedCodes)
{
    FormulaConf latched;
    latched.mIsLedBlinking = true;
    uint32_t state = 0;
    std::vector<int> codes;
    for (uint8_t v : {2, 1, 2, 1})
        codes.push_back(GwModule::LedCode(latched, v, state));
    EXPECT_EQ(codes, (std::vector<int>{1, 2, 1, 2}));
    FormulaConf plain;
    codes.clear();
    for (uint8_t v : {1, 2, 3, 0})
        codes.push_back(GwModule::LedCode(plain, v, state));
    EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 0}));
}

TEST_F(Configured, InputEventsDriveTheirLedsAndOtherEventsAreTaken)
{
    core->initialized = true;
    // An input without LED: its event is taken all the same.
    Data(8, 0, "64 12 01");
    auto frames = Cycle();
    EXPECT_EQ(frames, std::vector<std::string>{"AB 00 48"});
    EXPECT_FALSE(link->hasDigitalInputEvents());

    // The latched LED: on while active, then latched (code 2).
    Database::SDigitalInput on;
    on.value = 2;
    core->database->addDigitalInput(di::LatchedLed, on, true, link->getEventLogger());
    frames = Cycle();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "AB 72 08 03 01 02 01");
    Database::SDigitalInput off;
    off.value = 1;
    core->database->addDigitalInput(di::LatchedLed, off, true, link->getEventLogger());
    frames = Cycle();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "AB 72 08 03 01 02 02");

    // The announciator clear switches it off; an active latched LED would stay.
    getClearLedsCommands().invokeCallback();
    frames = Cycle();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0], "AB 72 08 03 01 02 00");
    EXPECT_EQ(link->GetLedStates()[34], 0u);

    // The refresh after the gateway's initialisation shows every LED.
    link->GatewayInitialized();
    const auto refresh = Queued(*link);
    ASSERT_EQ(refresh.size(), 2u);
    EXPECT_EQ(refresh[0], "AB 72 08 03 01 02 00");
    EXPECT_EQ(refresh[1].substr(0, 17), "AB 71 08 03 01 00");
}

TEST_F(Configured, TimeSynchronisationTowardsTheCoprocessor)
{
    // Without GPS the gateway's time goes out.
    link->requestTimeSync();
    auto frames = Cycle();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Strip(GwPacket(protocol::Qv7::UniversalNow()).ToBytes()).replace(6, 2, "08"));
    // Not with GPS.
    core->setup.gps = true;
    link->GetGpsSync().LoadGpsEnabled();
    link->requestTimeSync();
    EXPECT_FALSE(link->IsTimeSyncRequested());
    core->setup.gps = false;
    link->GetGpsSync().LoadGpsEnabled();
    // An implausible system time is not sent.
    LogCapture log;
    clock.Set(protocol::Qv7::ToTimeval(time_from_string("2012-05-05 00:00:00")));
    link->requestTimeSync();
    frames = Cycle();
    EXPECT_EQ(frames, std::vector<std::string>{"AB 00 48"});
    EXPECT_TRUE(log.Contains("Invalid system time: not syncing RTC"));
}

TEST_F(Configured, AResetRequestQueuesTheLinkResetAlone)
{
    link->ResetCommunication();
    link->SendNextPacket();
    EXPECT_EQ(Queued(*link), std::vector<std::string>{"AB 00 58"});
}

TEST(GwModuleRegistration, TheFactoryCreatesTheLinkWithItsFourPorts)
{
    struct Fixture : LinkFixture {
        void TestBody() override {}
    } f;
    Gateway::Coprocessor::RegisterProtocols();
    ASSERT_TRUE(ProtocolFactory::Instance().IsRegistered(CSetupProtocol::GW_MODULE));
    Channel2 channel(f.core.get(), nullptr, SetupNode());
    CSetupProtocol setup(CSetupProtocol::GW_MODULE, 0, true, 0);
    std::unique_ptr<CProtocol> created(ProtocolFactory::Instance().Create(&channel, &setup, SetupNode()));
    auto* made = dynamic_cast<GwModule*>(created.get());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetProtocolKind(), 2u);
    EXPECT_EQ(made->GetVirtualPortCount(), 4u);
    EXPECT_EQ(&made->GetVirtualPort(3), f.core->ports[4].get());
    // The announciator callback of a link that is gone does nothing.
    made->ConfigureFromSetup();
    created.reset();
    getClearLedsCommands().invokeCallback();
}

} // namespace
} // namespace kavex::test::link
