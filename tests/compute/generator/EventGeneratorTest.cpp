// The event generator: toggling digital inputs, the analog triangle wave,
// counting counters, paced by its 2 s timer on the fake clock.
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "compute/Registration.h"
#include "compute/generator/EventGenerator.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

using namespace kavex::test;
using Gateway::Protocol::EventGenerator::Master;

namespace {

class EventGenerator : public ::testing::Test {
protected:
    EventGenerator()
    {
        Gateway::Compute::RegisterProtocols();
        links = setup.addSetup(std::make_unique<CSetupMasterObjects>());
        links->addDigitalInput(core.objects.getDigitalInput(0), 1, 0, "first switch");
        links->addDigitalInput(core.objects.getDigitalInput(3), 2, 0, "second switch");
        links->addAnalogInput(core.objects.getAnalogInput(1), 3, 0, 0, 0, "level");
        links->addAnalogInput(core.objects.getAnalogInput(2), 4, 0, 0, 0, "pressure");
        links->addCounterInput(core.objects.getCounterInput(1), 5, 0, "energy");
        core.initialized = true;
    }

    std::unique_ptr<CProtocol> Create()
    {
        std::unique_ptr<CProtocol> protocol(ProtocolFactory::Instance().Create(&channel, &setup, SetupNode()));
        if (protocol)
            core.Register(*protocol);
        return protocol;
    }
    uint8_t Di(uint32_t index)
    {
        Database::SDigitalInput value;
        core.database->getDigitalInputValue(index, value);
        return value.value;
    }
    Database::SAnalogInput Ai(uint32_t index)
    {
        Database::SAnalogInput value;
        core.database->getAnalogInputValue(index, value);
        return value;
    }
    int32_t Cn(uint32_t index)
    {
        Database::SCounterInput value;
        core.database->getCounterInputValue(index, value);
        return value.value;
    }

    FakeClock clock;
    FakeCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
    CSetupProtocol setup{static_cast<CSetupProtocol::EProtocol>(Gateway::Protocol::EventGenerator::ProtocolType), 1,
                         true, 0};
    CSetupMasterObjects* links = nullptr;
};

TEST_F(EventGenerator, CreatedByItsTypeAndInitialisedWhenConfigured)
{
    LogCapture log("");
    auto protocol = Create();
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->GetProtocolKind(), 0u);
    EXPECT_EQ(protocol->getProtocolIdString(), "RandomEventGenerator M");
    EXPECT_TRUE(log.Contains("DI: second switch"));
    EXPECT_TRUE(log.Contains("AI: pressure"));
    EXPECT_TRUE(log.Contains("CN: energy"));
    EXPECT_FALSE(protocol->isInitialized());
    protocol->Configure(SetupNode());
    EXPECT_TRUE(protocol->isInitialized());
    EXPECT_TRUE(Ai(1).normalized);
    EXPECT_EQ(Ai(1).value, 0.0f);
}

// Steps come 2 s apart and are not caught up; every call answers 1.
TEST_F(EventGenerator, StepsEveryTwoSecondsWithoutCatchingUp)
{
    auto protocol = Create();
    auto& generator = dynamic_cast<Master&>(*protocol);
    generator.StoreInput(CProtocol::InputValue::Counter(1, 2147483647));
    for (uint8_t state : {0, 3}) {
        CProtocol::InputValue input = CProtocol::InputValue::Digital(state, state);
        input.spontaneous = true;
        generator.StoreInput(input);
    }
    clock.AdvanceMs(1999);
    EXPECT_EQ(generator.Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_EQ(Di(0), 0);
    clock.AdvanceMs(2);
    EXPECT_EQ(generator.Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_EQ(Di(0), 1);  // intermediate and faulty become OFF
    EXPECT_EQ(Di(3), 1);
    EXPECT_FLOAT_EQ(Ai(1).value, 0.1f);
    EXPECT_EQ(Ai(2).value, Ai(1).value);
    EXPECT_EQ(Cn(1), -2147483647 - 1);
    clock.AdvanceMs(10000);
    generator.Process();
    generator.Process();
    EXPECT_EQ(Di(0), 2);
    EXPECT_EQ(Cn(1), -2147483647);
    clock.AdvanceMs(2001);
    generator.Process();
    EXPECT_EQ(Di(0), 1);
}

// The wave moves in whole tenths: every value is the float nearest its
// tenth (no running sum of 0.1s drifts), it turns at exactly 1.0 on the
// tenth step and at exactly -1.0 on the thirtieth, and passes exactly 0 on
// the way down (step 20) and up (step 40).
TEST_F(EventGenerator, TriangleWaveInWholeTenths)
{
    auto protocol = Create();
    auto& generator = dynamic_cast<Master&>(*protocol);
    int tenths = 0;
    bool rising = true;
    for (int step = 1; step <= 50; ++step) {
        clock.AdvanceMs(2001);
        generator.Process();
        tenths += rising ? 1 : -1;
        if (tenths == 10)
            rising = false;
        if (tenths == -10)
            rising = true;
        ASSERT_EQ(Ai(1).value, static_cast<float>(tenths) / 10.0f) << step;
        ASSERT_EQ(Ai(2).value, Ai(1).value) << step;
        if (step == 10) {
            EXPECT_EQ(Ai(1).value, 1.0f);
            EXPECT_FALSE(generator.IsRising());
        }
        if (step == 30) {
            EXPECT_EQ(Ai(1).value, -1.0f);
            EXPECT_TRUE(generator.IsRising());
        }
        if (step == 20 || step == 40) {
            EXPECT_EQ(Ai(1).value, 0.0f) << step;
        }
    }
}

// Without links a step only restarts the timer; without master-object
// block there is no generator.
TEST_F(EventGenerator, NoLinksAndNoBlock)
{
    CSetupProtocol bare{static_cast<CSetupProtocol::EProtocol>(Gateway::Protocol::EventGenerator::ProtocolType), 2,
                        true, 0};
    EXPECT_THROW(
        {
            try {
                Master generator(&channel, &bare, SetupNode());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "requested setup doesn't exist");
                throw;
            }
        },
        std::runtime_error);
    bare.addSetup(std::make_unique<CSetupMasterObjects>());
    Master generator(&channel, &bare, SetupNode());
    clock.AdvanceMs(2001);
    EXPECT_EQ(generator.Process(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_FLOAT_EQ(generator.AnalogValue(), 0.1f);
}

} // namespace

// The deadline the generator reports to the main tick: checked against the
// old 2 ms tick on the fake clock, every generation step was announced (due
// within the tick) and none came inside a span it called quiet.
TEST_F(EventGenerator, ReportsItsNextStepToTheTick)
{
    auto protocol = Create();
    protocol->Configure(SetupNode());
    channel.channelMain();
    const std::chrono::milliseconds first = channel.NextStepIn();
    EXPECT_GT(first, std::chrono::milliseconds(1990));
    EXPECT_LE(first, std::chrono::milliseconds(2001));
    int generations = 0;
    for (int pass = 0; pass < 5000; ++pass) {
        const std::chrono::milliseconds due = channel.NextStepIn();
        const uint8_t before = Di(0);
        clock.AdvanceMs(2);
        channel.channelMain();
        if (Di(0) != before) {
            ++generations;
            EXPECT_LE(due, std::chrono::milliseconds(2)) << "unannounced step at pass " << pass;
        }
    }
    EXPECT_EQ(generations, 4);
}
