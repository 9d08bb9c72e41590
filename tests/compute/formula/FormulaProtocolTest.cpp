// The formula protocol created by the factory from a setup, on a real
// channel and database: object values reach the engine through the
// channel's statuses and the formulas' own event buffer, results reach the
// database, commands the executing side.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "compute/Registration.h"
#include "compute/formula/CProtocolFormula.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "protocol/CChannel.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupProtocol.h"

using namespace kavex::test;

namespace {

std::unique_ptr<CSetupOperands> Operands(
    std::vector<std::pair<uint32_t, std::unique_ptr<CSetupOperandSourceBase>>> list)
{
    auto operands = std::make_unique<CSetupOperands>();
    for (auto& entry : list)
        operands->addOperand(entry.first, std::move(entry.second));
    return operands;
}

template <class T, class... Args>
std::unique_ptr<CSetupOperandSourceBase> Source(Args&&... args)
{
    return std::make_unique<T>(std::forward<Args>(args)...);
}

class FormulaProtocol : public ::testing::Test {
protected:
    FormulaProtocol()
    {
        Gateway::Compute::RegisterProtocols();
        for (uint32_t i = 0; i < 8; ++i)
            masterChannel.AddIndexToDiMap(i, i);
        masterChannel.AddIndexToAiMap(0, 0);
        masterChannel.AddIndexToDoMap(2, 2);
        masterChannel.AddIndexToAoMap(1, 1);
        core.Register(master);
        core.initialized = true;

        auto* formulas = setup.addSetup(std::make_unique<CSetupFormulas>());
        std::vector<std::pair<uint32_t, std::unique_ptr<CSetupOperandSourceBase>>> interlock;
        interlock.emplace_back(0, Source<CSetupOperandSourceObject>(core.objects.getDigitalInput(0)));
        interlock.emplace_back(15, Source<CSetupOperandSourceObject>(core.objects.getDigitalInput(1)));
        formulas->addDoFormula(core.objects.getDigitalInput(5), core.objects.getDigitalOutput(2),
                               Operands(std::move(interlock)), 0, 1, false);
        std::vector<std::pair<uint32_t, std::unique_ptr<CSetupOperandSourceBase>>> doubled;
        doubled.emplace_back(0, Source<CSetupOperandSourceObject>(core.objects.getAnalogInput(0)));
        doubled.emplace_back(12, Source<CSetupOperandSourceConstant>(2.0f));
        formulas->addAoFormula(core.objects.getAnalogInput(3), core.objects.getAnalogOutput(1),
                               Operands(std::move(doubled)), 0, 1, false);
        // A result that is an output: left out with its operands.
        formulas->addFormula(core.objects.getDigitalOutput(0), std::make_unique<CSetupOperands>(), 0);
    }

    void SetDi(uint32_t index, uint8_t value)
    {
        master.messages.push_back(ScriptedMessage{
            protToCore::DIGITAL_INPUT,
            ImageOf(protToCore::SEventDigitalInput(index, value, false, false, false, true, false))});
        masterChannel.channelMain();
    }
    void SetAi(uint32_t index, float value)
    {
        protToCore::SEventAnalogInput message;
        message.setData(index, value, false, false, false, false, false, true, false);
        master.messages.push_back(ScriptedMessage{protToCore::ANALOG_INPUT, ImageOf(message)});
        masterChannel.channelMain();
    }
    void Steps(int count)
    {
        for (int n = 0; n < count; ++n) {
            clock.AdvanceMs(10);
            channel.channelMain();
        }
    }

    FakeClock clock;
    FakeCore core;
    CChannel masterChannel{&core, nullptr, SetupNode()};
    ScriptedProtocol master{&masterChannel, nullptr};
    CChannel channel{&core, nullptr, SetupNode()};
    CSetupProtocol setup{CSetupProtocol::FORMULA, 1, false, 0};
};

TEST_F(FormulaProtocol, ComputesResultsAndCommandsThroughTheChannel)
{
    LogCapture errors("NErrorLogger");
    std::unique_ptr<CProtocol> protocol(ProtocolFactory::Instance().Create(&channel, &setup, SetupNode()));
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->GetProtocolKind(), 1u);
    EXPECT_EQ(protocol->getProtocolIdString(), "Formula");
    EXPECT_TRUE(errors.Contains("Warning: CProtocolFormula::CProtocolFormula unknown result type"));
    core.Register(*protocol);

    SetDi(0, 2);
    SetDi(1, 2);
    SetAi(0, 10.0f);  // scale 0..100: 0.1 of the scale
    channel.sendGatewayInitializationToProtocols();
    Steps(3);
    EXPECT_TRUE(protocol->isInitialized());

    Database::SDigitalInput di;
    core.database->getDigitalInputValue(5, di);
    EXPECT_EQ(di.value, 2);
    Database::SAnalogInput ai;
    core.database->getAnalogInputValue(3, ai);
    EXPECT_FLOAT_EQ(ai.value, 0.2f);

    // The commands wait for the repeat timer, 5 s from creation.
    clock.AdvanceMs(5000);
    Steps(1);
    // The result 0.2 is 0.002 of its range (its object's scale 0 ... 100):
    // the output gets that fraction of its own range.
    Database::SAnalogOutputCommand ao;
    EXPECT_EQ(master.GetAnalogOutputCommand(ao), 1);
    EXPECT_FLOAT_EQ(ao.value, 0.002f);
    EXPECT_TRUE(ao.normalized);
    master.messages.push_back(
        ScriptedMessage{protToCore::POLL_EVENTS, ImageOf(protToCore::SEventPollEvents(3, 1))});
    masterChannel.channelMain();
    const auto commands = master.Received(coreToProt::DIGITAL_OUTPUT_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(protocol::Event::Bytes::LoadU32(commands[0].image.data() + 4), 2u);
    EXPECT_EQ(commands[0].image[8] & 3, 2);

    // An operand turns OFF: the interlock result follows.
    SetDi(1, 1);
    Steps(2);
    core.database->getDigitalInputValue(5, di);
    EXPECT_EQ(di.value, 1);
}

// The formulas read their operands' changes from their event buffer in
// their own step: an operand's change has its result in the database after
// one step of the formula channel, and the change is acknowledged (a
// release of the buffer's pending reads does not hand it out again; the
// result's own change waits there).
TEST_F(FormulaProtocol, ReadsItsEventsFromTheDatabaseInItsOwnStep)
{
    std::unique_ptr<CProtocol> protocol(ProtocolFactory::Instance().Create(&channel, &setup, SetupNode()));
    ASSERT_NE(protocol, nullptr);
    core.Register(*protocol);
    SetDi(0, 2);
    SetDi(1, 2);
    channel.sendGatewayInitializationToProtocols();
    Steps(3);
    Database::SDigitalInput di;
    core.database->getDigitalInputValue(5, di);
    ASSERT_EQ(di.value, 2);

    SetDi(1, 1);
    Steps(1);
    core.database->getDigitalInputValue(5, di);
    EXPECT_EQ(di.value, 1);
    const uint32_t buffer = protocol->getEventBufferId();
    core.database->releasePendingReads(buffer);
    std::vector<int> waiting;
    Database::SDigitalInput event;
    for (int index; (index = core.database->readDigitalInput(buffer, event)) >= 0;) {
        waiting.push_back(index);
        core.database->ackDigitalInput(static_cast<uint32_t>(index), buffer);
    }
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), 1), 0);
    EXPECT_NE(std::count(waiting.begin(), waiting.end(), 5), 0);
}

// Operands from the setup: an output object is no operand (the constant 0.0
// instead), a current-time operand is always the time of day, a constant
// keeps its bits.
TEST_F(FormulaProtocol, OperandRecordsFromTheSetup)
{
    CSetupProtocol own{CSetupProtocol::FORMULA, 3, false, 0};
    auto* formulas = own.addSetup(std::make_unique<CSetupFormulas>());
    std::vector<std::pair<uint32_t, std::unique_ptr<CSetupOperandSourceBase>>> list;
    list.emplace_back(0, Source<CSetupOperandSourceObject>(core.objects.getDigitalOutput(1)));
    list.emplace_back(12, Source<CSetupOperandSourceCurrentTime>());
    list.emplace_back(10, Source<CSetupOperandSourceConstant>(0.5f));
    list.emplace_back(10, Source<CSetupOperandSourceOperand>(2));
    list.emplace_back(1, Source<CSetupOperandSourceObject>(core.objects.getCounterInput(0)));
    formulas->addAoFormula(core.objects.getAnalogInput(2), nullptr, Operands(std::move(list)), 0, 0, false);
    LogCapture errors("NErrorLogger");
    CProtocolFormula protocol(&channel, &own, SetupNode());
    EXPECT_TRUE(errors.Contains("Warning: CProtocolFormula::configureFormulaOperands illegal object type"));
    EXPECT_TRUE(errors.Contains("Warning: CProtocolFormula::configureFormulaOperands unknown operation type"));
    // time of day + 0.5, doubled by adding the earlier value, then a copy of
    // counter 0 (code 1 from the setup becomes a copy): the counter's value.
    coreToProt::SEventCounterInput counter;
    counter.setData(0, 41, false, false, false, false);
    protocol.PutEvent(coreToProt::COUNTER_INPUT, counter.image(), sizeof counter);
    clock.AdvanceMs(1);
    uint32_t length = 0;
    protocol.ProcessData(nullptr, 0, nullptr, length, 0);
    uint8_t buffer[64];
    float result = -1.0f;
    for (uint32_t code; (code = protocol.GetEvent(buffer, length, sizeof buffer)) != 0;)
        if (code == protToCore::ANALOG_INPUT)
            result = protocol::Event::Bytes::LoadF32(buffer + 8);
    EXPECT_EQ(result, 41.0f);
}

// A formula whose digital result drives an analog output commands 1.0 for
// ON and 0.0 for OFF; the intermediate and faulty states command nothing.
TEST_F(FormulaProtocol, DigitalResultCommandsAnAnalogOutputWithOneForOn)
{
    masterChannel.AddIndexToAoMap(0, 0);
    CSetupProtocol own{CSetupProtocol::FORMULA, 3, false, 0};
    auto* formulas = own.addSetup(std::make_unique<CSetupFormulas>());
    std::vector<std::pair<uint32_t, std::unique_ptr<CSetupOperandSourceBase>>> list;
    list.emplace_back(0, Source<CSetupOperandSourceObject>(core.objects.getDigitalInput(0)));
    formulas->addAoFormula(core.objects.getDigitalInput(6), core.objects.getAnalogOutput(0),
                           Operands(std::move(list)), 0, 1, false);
    CProtocolFormula protocol(&channel, &own, SetupNode());
    core.Register(protocol);
    // The operand takes the state; once the repeat timer has run out (5 s
    // after the last command) the result commands the output.
    auto commanded = [&](uint8_t state) {
        coreToProt::SEventDigitalInput input;
        input.setData(0, state, false, false, false);
        protocol.PutEvent(coreToProt::DIGITAL_INPUT, input.image(), sizeof input);
        clock.AdvanceMs(5001);
        uint32_t length = 0;
        protocol.ProcessData(nullptr, 0, nullptr, length, 0);
        Database::SAnalogOutputCommand ao;
        const int32_t index = master.GetAnalogOutputCommand(ao);
        if (index < 0)
            return std::string("none");
        master.AckAnalogOutputCommand(static_cast<uint32_t>(index));
        return std::to_string(index) + ":" + std::to_string(ao.value) + (ao.normalized ? " normalised" : "");
    };
    EXPECT_EQ(commanded(2), "0:" + std::to_string(1.0f));
    EXPECT_EQ(commanded(1), "0:" + std::to_string(0.0f));
    EXPECT_EQ(commanded(0), "none");
    EXPECT_EQ(commanded(2), "0:" + std::to_string(1.0f));
    EXPECT_EQ(commanded(3), "none");
}

// An analog result commands a set-point by the magnitude rule every road
// keeps: the fraction of its own range (its object's scale, 0 ... 100
// here: symmetric, -100 ... 100 is -1 ... +1) it is, so the output gets the
// same fraction of its own range whatever that range is; beyond its range
// it is refused (nothing commanded), never limited; a result without a
// range commands its value itself. The operand is 0.5 of its scale
// 0 ... 100 (50), times the factor.
TEST(FormulaMagnitude, AnAnalogResultCommandsTheFractionOfItsOwnRange)
{
    struct Case {
        const char* what;
        bool ranged;
        float factor;
        const char* commanded;
    };
    const Case cases[] = {
        {"50 of 0 ... 100", true, 1.0f, "0.5 normalised"},
        {"-25 of 0 ... 100", true, -0.5f, "-0.25 normalised"},
        {"100, the range's end", true, 2.0f, "1 normalised"},
        {"150, beyond 0 ... 100", true, 3.0f, "none"},
        {"-150, beyond -100", true, -3.0f, "none"},
        {"50 without a range", false, 1.0f, "50"},
        {"150 without a range", false, 3.0f, "150"},
    };
    Gateway::Compute::RegisterProtocols();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        FakeCore::Sizes sizes;
        sizes.aiUnscaled = 1;
        FakeCore core(sizes);
        CChannel masterChannel{&core, nullptr, SetupNode()};
        ScriptedProtocol master{&masterChannel, nullptr};
        masterChannel.AddIndexToAoMap(0, 0);
        core.Register(master);
        core.initialized = true;
        CChannel channel{&core, nullptr, SetupNode()};
        CSetupProtocol own{CSetupProtocol::FORMULA, 3, false, 0};
        auto* formulas = own.addSetup(std::make_unique<CSetupFormulas>());
        std::vector<std::pair<uint32_t, std::unique_ptr<CSetupOperandSourceBase>>> list;
        list.emplace_back(0, Source<CSetupOperandSourceObject>(core.objects.getAnalogInput(0)));
        list.emplace_back(12, Source<CSetupOperandSourceConstant>(c.factor));
        // AI 3 has the scale 0 ... 100, AI 4 none.
        formulas->addAoFormula(core.objects.getAnalogInput(c.ranged ? 3 : 4), core.objects.getAnalogOutput(0),
                               Operands(std::move(list)), 0, 1, false);
        CProtocolFormula protocol(&channel, &own, SetupNode());
        core.Register(protocol);
        coreToProt::SEventAnalogInput input;
        input.setData(0, 0.5f, true, false, false, false, false);
        protocol.PutEvent(coreToProt::ANALOG_INPUT, input.image(), sizeof input);
        clock.AdvanceMs(5001);
        uint32_t length = 0;
        protocol.ProcessData(nullptr, 0, nullptr, length, 0);
        Database::SAnalogOutputCommand ao;
        std::string commanded = "none";
        if (master.GetAnalogOutputCommand(ao) >= 0) {
            std::ostringstream text;
            text << ao.value << (ao.normalized ? " normalised" : "");
            commanded = text.str();
        }
        EXPECT_EQ(commanded, c.commanded);
    }
}

// A protocol without formulas block works and has nothing to do.
TEST_F(FormulaProtocol, WithoutFormulasItIsIdle)
{
    CSetupProtocol empty{CSetupProtocol::FORMULA, 2, false, 0};
    CProtocolFormula protocol(&channel, &empty, SetupNode());
    uint32_t length = 0;
    uint8_t buffer[64];
    EXPECT_EQ(protocol.ProcessData(nullptr, 0, buffer, length, sizeof buffer), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(protocol.GetEvent(buffer, length, sizeof buffer), 300u);
}

// The deadline the formulas report to the main tick, against the old 2 ms
// tick on the fake clock: every pass that changes a result or sends a
// command was announced as due within the tick, and once the results and
// their commands are out the formulas wait for the next operand event.
TEST_F(FormulaProtocol, ReportsItsNextStepToTheTick)
{
    std::unique_ptr<CProtocol> protocol(ProtocolFactory::Instance().Create(&channel, &setup, SetupNode()));
    ASSERT_NE(protocol, nullptr);
    core.Register(*protocol);
    SetDi(0, 2);
    SetDi(1, 2);
    SetAi(0, 10.0f);
    channel.sendGatewayInitializationToProtocols();

    struct Outputs {
        uint8_t di = 0;
        float ai = 0.0f;
        bool operator!=(const Outputs& o) const { return di != o.di || ai != o.ai; }
    };
    auto outputs = [&] {
        Outputs out;
        Database::SDigitalInput di;
        core.database->getDigitalInputValue(5, di);
        Database::SAnalogInput ai;
        core.database->getAnalogInputValue(3, ai);
        out.di = di.value;
        out.ai = ai.value;
        return out;
    };
    // Commands the executing side got since the last look.
    auto commands = [&] {
        int n = 0;
        Database::SDigitalOutputCommand digital;
        while (master.GetDigitalOutputCommand(digital) >= 0)
            ++n;
        Database::SAnalogOutputCommand analog;
        while (master.GetAnalogOutputCommand(analog) >= 0)
            ++n;
        return n;
    };

    int quiet = 0;
    int sent = 0;
    for (int pass = 0; pass < 5000; ++pass) {
        if (pass == 3000)
            SetDi(1, 1);  // an operand event midway: the interlock result follows
        const std::chrono::milliseconds due = channel.NextStepIn();
        const Outputs before = outputs();
        clock.AdvanceMs(2);
        channel.channelMain();
        const int commanded = commands();
        sent += commanded;
        if (outputs() != before || commanded != 0) {
            EXPECT_LE(due, std::chrono::milliseconds(2)) << "unannounced step at pass " << pass;
        }
        if (due > std::chrono::milliseconds(2))
            ++quiet;
    }
    EXPECT_GE(sent, 2);
    EXPECT_EQ(outputs().di, 1);
    EXPECT_GT(quiet, 3000);
}

} // namespace
