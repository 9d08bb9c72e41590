// The virtual-object protocol: commands set virtual inputs, DIs fall back,
// LED-clearing commands run, and the DI values survive restarts in a file
// of the data directory written through a temporary file.
#include <filesystem>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "compute/Registration.h"
#include "compute/virtual/VirtualProtocol.h"
#include "protocol/CChannel.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/model/VirtualDeviceObjectSetup.h"
#include "protocol/StepSchedule.h"

using namespace kavex::test;

namespace {

struct LedCounter {
    void Clear() { ++clears; }
    int clears = 0;
};

class VirtualObjects : public ::testing::Test {
protected:
    VirtualObjects()
    {
        settings.SetPath("var.kavex.path", tmp.Path());
        Gateway::Compute::RegisterProtocols();
        auto* block = setup.addSetup(std::make_unique<VirtualDeviceObjectSetup>());
        block->addDigitalInput(2, 0, false, 2000, 0);  // DI 2 follows DO 0
        block->addDigitalInput(4, 1, true, 2000, 1);   // DI 4 follows DO 1, falls back to OFF
        block->addAnalogInput(1, 0, false, 0, 0);      // AI 1 follows AO 0
        for (uint32_t i = 0; i < 4; ++i)
            channel.AddIndexToDoMap(i, i);
        channel.AddIndexToAoMap(0, 0);
        // The factory fills these from the virtual device's master links.
        channel.AddIndexToDiMap(2, 2);
        channel.AddIndexToDiMap(4, 4);
        channel.AddIndexToAiMap(1, 1);
        core.Register(commander);
    }
    ~VirtualObjects() override { getClearLedsCommands().clear(); }

    std::unique_ptr<VirtualProtocol> Create()
    {
        std::unique_ptr<CProtocol> created(ProtocolFactory::Instance().Create(&channel, &setup, SetupNode()));
        auto* virt = dynamic_cast<VirtualProtocol*>(created.get());
        if (virt == nullptr)
            return nullptr;
        created.release();
        core.Register(*virt);
        return std::unique_ptr<VirtualProtocol>(virt);
    }
    // A command from the control centre's side, handled by one step; an
    // execute follows its select, whose responses are dropped.
    void Command(VirtualProtocol& protocol, uint32_t index, uint8_t value, bool select)
    {
        if (!select) {
            Command(protocol, index, value, true);
            Responses();
        }
        commander.AddDigitalOutputCommand(index, value, select, true, false, 0);
        protocol.Process();
    }
    std::vector<int32_t> Responses()
    {
        std::vector<int32_t> types;
        Database::SDigitalOutputResponse response;
        while (commander.GetDigitalOutputResponse(response) >= 0)
            types.push_back(response.responseType);
        return types;
    }
    uint8_t Di(uint32_t index)
    {
        Database::SDigitalInput value;
        core.database->getDigitalInputValue(index, value);
        return value.value;
    }
    std::string Saved() { return TempDir::Read(VirtualProtocol::FilePath()); }
    void Pass(int ms)
    {
        clock.AdvanceMs(ms);
        core.driver.Settle();
    }

    TempDir tmp;
    SettingsOverride settings;
    FakeClock clock;
    FakeCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
    CChannel centre{&core, nullptr, SetupNode()};
    ScriptedProtocol commander{&centre, nullptr, SetupNode(), false};
    CSetupProtocol setup{CSetupProtocol::VIRTUAL, 102, true, 0};
};

TEST_F(VirtualObjects, SelectAnswersWithoutChangingAnything)
{
    auto protocol = Create();
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->GetProtocolKind(), 6u);
    EXPECT_TRUE(protocol->isInitialized());
    const uint8_t before = Di(2);
    Command(*protocol, 0, 2, true);
    EXPECT_EQ(Responses(), std::vector<int32_t>{Database::ResponseSelectOk});
    EXPECT_EQ(Di(2), before);
    Pass(11000);
    EXPECT_FALSE(TempDir::Exists(VirtualProtocol::FilePath()));
}

// An execute sets the DI with responses 2 and 4; the file follows 10 s after
// the first change, holding the last value of those 10 s.
TEST_F(VirtualObjects, ExecuteSetsTheInputAndIsSavedOnce)
{
    auto protocol = Create();
    // The task armed at creation has run, 0.3 s ago in the same second:
    // nothing to save, and the next change arms it again.
    Pass(10300);
    EXPECT_FALSE(TempDir::Exists(VirtualProtocol::FilePath()));
    Command(*protocol, 0, 2, false);
    EXPECT_EQ(Responses(), (std::vector<int32_t>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
    EXPECT_EQ(Di(2), 2);
    Pass(3000);
    Command(*protocol, 0, 1, false);
    Pass(6900);
    EXPECT_FALSE(TempDir::Exists(VirtualProtocol::FilePath()));
    Pass(200);
    EXPECT_EQ(Saved(), "<Virtual><DI index=\"2\" value=\"1\"/></Virtual>");
    EXPECT_EQ(clock.SyncCalls(), 1);
    // No further change: no further write.
    Pass(20000);
    EXPECT_EQ(clock.SyncCalls(), 1);
}

// A fallback stores its value at the first step after its time; the file
// keeps the commanded value, and a restart restores it without an event.
TEST_F(VirtualObjects, FallbackAndRestart)
{
    {
        auto protocol = Create();
        Command(*protocol, 1, 2, false);
        EXPECT_EQ(Di(4), 2);
        EXPECT_EQ(protocol->PendingFallbacks(), 1u);
        clock.AdvanceMs(1999);
        protocol->Process();
        EXPECT_EQ(Di(4), 2);
        clock.AdvanceMs(2);
        protocol->Process();
        EXPECT_EQ(Di(4), 1);
        EXPECT_EQ(protocol->PendingFallbacks(), 0u);
        Pass(10000);
        EXPECT_EQ(Saved(), "<Virtual><DI index=\"4\" value=\"2\"/></Virtual>");
    }
    core.initialized = false;
    auto again = Create();
    EXPECT_EQ(Di(4), 2);
    EXPECT_EQ(again->DigitalEntries()[1].value, 2u);
    EXPECT_EQ(again->DigitalEntries()[0].value, VirtualProtocol::NoValue);
}

// The deadline the virtual objects report to the main tick: nothing until
// a command comes, due at once while one waits, then the fallback's time;
// against the old 2 ms tick on the fake clock the fallback lands in the
// step announced for it, not before.
TEST_F(VirtualObjects, ReportsItsNextStepToTheTick)
{
    auto protocol = Create();
    protocol->Process();
    EXPECT_EQ(protocol->NextDeadline(), StepSchedule::kNever);
    commander.AddDigitalOutputCommand(1, 2, true, true, false, 0);
    EXPECT_EQ(protocol->NextDeadline(), StepSchedule::kNow);
    protocol->Process();
    Responses();
    EXPECT_EQ(protocol->NextDeadline(), StepSchedule::kNever);
    commander.AddDigitalOutputCommand(1, 2, false, true, false, 0);
    EXPECT_EQ(protocol->NextDeadline(), StepSchedule::kNow);
    protocol->Process();
    ASSERT_EQ(Di(4), 2);
    const std::chrono::milliseconds first = protocol->NextDeadline();
    EXPECT_GT(first, std::chrono::milliseconds(1990));
    EXPECT_LE(first, std::chrono::milliseconds(2001));
    int fellBackAt = -1;
    for (int pass = 0; pass < 2000 && fellBackAt < 0; ++pass) {
        const std::chrono::milliseconds due = protocol->NextDeadline();
        clock.AdvanceMs(2);
        protocol->Process();
        if (Di(4) != 2) {
            fellBackAt = pass;
            EXPECT_LE(due, std::chrono::milliseconds(2)) << "unannounced fallback";
        }
    }
    EXPECT_EQ(fellBackAt, 1000);
    EXPECT_EQ(protocol->NextDeadline(), StepSchedule::kNever);
}

// A change made less than 10 s before the protocol ends (a stop or a
// restart) is saved when it ends and restored by the next one; without a
// change the end writes nothing.
TEST_F(VirtualObjects, PendingChangeIsSavedWhenTheProtocolEnds)
{
    {
        auto protocol = Create();
        Pass(10300);
        Command(*protocol, 0, 2, false);
        Pass(3000);
        EXPECT_FALSE(TempDir::Exists(VirtualProtocol::FilePath()));
    }
    EXPECT_EQ(Saved(), "<Virtual><DI index=\"2\" value=\"2\"/></Virtual>");
    EXPECT_EQ(clock.SyncCalls(), 1);
    core.initialized = false;
    {
        auto again = Create();
        EXPECT_EQ(Di(2), 2);
        EXPECT_EQ(again->DigitalEntries()[0].value, 2u);
    }
    EXPECT_EQ(clock.SyncCalls(), 1);
}

// A bad saved element is skipped with a log line and the rest is restored:
// missing or non-numeric attributes, values that are no digital state,
// indexes that no entry has.
TEST_F(VirtualObjects, BadSavedElementsAreSkipped)
{
    tmp.Write(VirtualProtocol::FileName, "<Virtual><DI index=\"2\"/><DI index=\"4\" value=\"x\"/>"
                                         "<DI index=\"2\" value=\"7\"/><DI index=\"9\" value=\"1\"/>"
                                         "<DI index=\"4\" value=\"1\"/><DI index=\"2\" value=\"3\"/></Virtual>");
    LogCapture log("");
    auto protocol = Create();
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(Di(4), 1);
    EXPECT_EQ(Di(2), 3);
    EXPECT_TRUE(log.ContainsFragment("DI element 0 skipped: Attribute not found"));
    EXPECT_TRUE(log.ContainsFragment("DI element 1 skipped: type conversion failed"));
    EXPECT_TRUE(log.ContainsFragment("DI element 2 skipped: value 7 is no digital state"));
}

// A broken file restores nothing and stops nothing.
TEST_F(VirtualObjects, UnreadableFileRestoresNothing)
{
    tmp.Write(VirtualProtocol::FileName, "<Virtual><DI index=\"2\" value=");
    auto protocol = Create();
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->DigitalEntries()[0].value, VirtualProtocol::NoValue);
}

// A write that fails is logged and retried 10 s later.
TEST_F(VirtualObjects, FailedSaveIsLoggedAndRetried)
{
    const std::string data = tmp.Write("data", "a file where the data directory should be");
    settings.SetPath("var.kavex.path", data);
    auto protocol = Create();
    LogCapture log("");
    Command(*protocol, 0, 2, false);
    Pass(10001);
    EXPECT_TRUE(log.ContainsFragment("Failed to save virtual objects to " + data + "/virtual-objects.xml"));
    std::filesystem::remove(data);
    std::filesystem::create_directory(data);
    Pass(10001);
    EXPECT_EQ(TempDir::Read(data + "/virtual-objects.xml"), "<Virtual><DI index=\"2\" value=\"2\"/></Virtual>");
}

// AO commands set the virtual AI with the command's normalised flag; the
// file does not change.
TEST_F(VirtualObjects, AnalogCommandSetsTheAnalogInput)
{
    auto protocol = Create();
    commander.AddAnalogOutputCommand(0, 0.75f, true, true, true);
    protocol->Process();
    Database::SAnalogOutputResponse response;
    while (commander.GetAnalogOutputResponse(response) >= 0) {
    }
    commander.AddAnalogOutputCommand(0, 0.75f, false, true, true);
    protocol->Process();
    Database::SAnalogInput ai;
    core.database->getAnalogInputValue(1, ai);
    EXPECT_FLOAT_EQ(ai.value, 0.75f);
    EXPECT_TRUE(ai.normalized);
    std::vector<int32_t> types;
    while (commander.GetAnalogOutputResponse(response) >= 0)
        types.push_back(response.responseType);
    EXPECT_EQ(types, (std::vector<int32_t>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
    Pass(11000);
    EXPECT_FALSE(TempDir::Exists(VirtualProtocol::FilePath()));
}

// A command both for an entry and for the LEDs gets both sets of responses;
// a command for neither gets none from the protocol; a value that is no
// state is refused.
TEST_F(VirtualObjects, LedClearingAndUnknownCommands)
{
    LedCounter leds;
    getClearLedsCommands().add(0);
    getClearLedsCommands().add(3);
    getClearLedsCommands().setCallback(&leds, &LedCounter::Clear);
    auto protocol = Create();
    Command(*protocol, 0, 2, false);
    // The entry's responses, then the LED clearing's (the database keeps only
    // the newest responses of an output).
    EXPECT_EQ(Responses(), (std::vector<int32_t>{Database::ResponseExecDoneOk, Database::ResponseExecOk,
                                                 Database::ResponseExecDoneOk}));
    EXPECT_EQ(Di(2), 2);
    EXPECT_EQ(leds.clears, 1);
    Command(*protocol, 3, 2, true);
    EXPECT_EQ(Responses(), std::vector<int32_t>{Database::ResponseSelectOk});
    EXPECT_EQ(leds.clears, 1);
    // Output 2 is neither an entry nor the LEDs': the protocol answers
    // nothing, so its select stays unconfirmed and the database's select
    // rule refuses the execute that follows.
    Command(*protocol, 2, 2, false);
    EXPECT_EQ(Responses(), std::vector<int32_t>{Database::ResponseExecNack});
    Command(*protocol, 1, 6, false);
    EXPECT_EQ(Responses(), std::vector<int32_t>{Database::ResponseExecNack});
    EXPECT_EQ(protocol->PendingFallbacks(), 0u);
    getClearLedsCommands().setCallback(std::shared_ptr<libcpp::Functor>());
}

} // namespace
