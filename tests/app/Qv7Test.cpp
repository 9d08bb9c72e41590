// The application object on a board of test pins and a fake core: the
// maintenance command files, the clear-setup button at start and as a
// gesture, the I2C bus error marker, the low-power input and the LEDs.
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "RecordingRunner.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "app/ApplicationCore.h"
#include "app/OutputBlinker.h"
#include "app/Qv7.h"
#include "system/hardware/HalBase.h"

namespace {

namespace fs = std::filesystem;
using kavex::test::TempDir;

// Inputs a test sets; outputs that count their writes.
struct TestInput : libcpp::Hardware::DigitalInput {
    explicit TestInput(int pin) : DigitalInput(pin) {}
    const char* GetName() const override { return "test input"; }
    bool Get() const override { return level; }
    std::atomic<bool> level{true};
};
struct TestOutput : libcpp::Hardware::DigitalOutput {
    explicit TestOutput(int pin) : DigitalOutput(pin) {}
    const char* GetName() const override { return "test output"; }
    void Set() override { state = true, ++writes; }
    void Clear() override { state = false, ++writes; }
    bool Get() const override { return state; }
    bool state = false;
    int writes = 0;
};

class TestBoard : public libcpp::Hardware::HalBase {
public:
    explicit TestBoard(std::set<int> missing = {}) : m_missing(std::move(missing)) {}
    const char* GetName() const override { return "test board"; }
    const char* GetRevision() const override { return "0"; }
    int MapPin(int pin) const override
    {
        if (m_missing.count(pin))
            throw libcpp::Hardware::PinNotAvailable();
        return pin;
    }
    libcpp::Hardware::IoBase* CreateIo(int kind, int pin) override
    {
        if (kind == libcpp::Hardware::DigitalInput::kIoKind)
            return inputs[pin] = new TestInput(pin);
        return outputs[pin] = new TestOutput(pin);
    }
    TestInput* inputs[8] = {};
    TestOutput* outputs[8] = {};

private:
    std::set<int> m_missing;
};

class FakeCore : public Gateway::App::ApplicationCore {
public:
    std::vector<uint32_t>* restarts;
    int* xmlWrites;
    std::vector<std::string>* calls;
    FakeCore(std::vector<uint32_t>& r, int& x, std::vector<std::string>& c) : restarts(&r), xmlWrites(&x), calls(&c) {}
    void ScheduleRestart(uint32_t code) override { restarts->push_back(code); }
    void XmlSetupToFile() override { ++*xmlWrites; }
    void ClearSetup() override { calls->push_back("ClearSetup"); }
    void SetLowPower() override { calls->push_back("SetLowPower"); }
    void ClearLowPower() override { calls->push_back("ClearLowPower"); }
    log4cxx::LoggerPtr GetLogger() override { return log4cxx::Logger::getLogger("Gateway"); }
    CGateway* GetGateway() override { return nullptr; }
};

class Application : public kavex::test::TempDirTest {
protected:
    void SetUp() override
    {
        settings.SetPath("cmd.path", tmp / "cmd");
        settings.SetPath("var.kavex.path", tmp / "var");
        settings.SetPath("path.root", tmp / "root");
        fs::create_directories(tmp / "cmd");
        fs::create_directories(tmp / "var/errors");
    }
    // The application object with the fake core; the button as given.
    std::unique_ptr<Qv7> Make(bool buttonHeld = false, bool newSetup = false, std::set<int> missing = {})
    {
        board = new TestBoard(std::move(missing));
        auto app = std::make_unique<Qv7>(board);
        board->inputs[1]->level = !buttonHeld;
        app->SetCore(std::make_unique<FakeCore>(restarts, xmlWrites, calls), newSetup);
        return app;
    }
    void Drop(const char* name) { tmp.Write(std::string("cmd/") + name, ""); }
    // What was logged at info level and above (the command runner's own
    // debug line left out).
    std::vector<std::string> Logged() const
    {
        std::vector<std::string> lines;
        for (const auto& line : log.Lines())
            if (line.level != "DEBUG")
                lines.push_back(line.message);
        return lines;
    }
    bool Present(const char* name) { return TempDir::Exists(tmp / (std::string("cmd/") + name)); }

    kavex::test::SettingsOverride settings;
    kavex::test::LogCapture log{"Gateway"};
    kavex::test::RecordingRunner runner;
    TestBoard* board = nullptr;
    std::vector<uint32_t> restarts;
    int xmlWrites = 0;
    std::vector<std::string> calls;
};

TEST_F(Application, CommandFilesAreWorkedOffOnePerCallInTheirOrder)
{
    auto app = Make();
    app->CheckCommandFiles();
    EXPECT_TRUE(restarts.empty());
    EXPECT_TRUE(Logged().empty());

    Drop("reboot");
    Drop("reset_1");
    Drop("reset_2");
    app->CheckCommandFiles();
    EXPECT_EQ(restarts, std::vector<uint32_t>{1});
    EXPECT_FALSE(Present("reset_1"));
    EXPECT_TRUE(Present("reset_2"));
    app->CheckCommandFiles();
    app->CheckCommandFiles();
    EXPECT_EQ(restarts, (std::vector<uint32_t>{1, 1, 100}));
    EXPECT_EQ(Logged(), (std::vector<std::string>{"Command file, reset_1, found", "Command file, reset_2, found",
                                                         "Command file, reboot, found"}));
    EXPECT_FALSE(Present("reboot"));
    EXPECT_TRUE(runner.Commands().empty());
}

TEST_F(Application, PackLogsAndXmlExportInOneCall)
{
    auto app = Make();
    Drop("generate_xml_setup");
    Drop("pack_logs");
    app->CheckCommandFiles();
    EXPECT_EQ(runner.Commands(), std::vector<std::string>{"'" + (tmp / "root/usr/local/bin/kavex/pack_logs") + "' &"});
    EXPECT_EQ(xmlWrites, 1);
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(Logged(), (std::vector<std::string>{"Command file, pack_logs, found",
                                                         "Command file, generate_xml_setup, found"}));
    EXPECT_FALSE(Present("pack_logs"));
    EXPECT_FALSE(Present("generate_xml_setup"));
}

TEST_F(Application, ClearSetupFileSchedulesCodeThreeAndDisablesTheButton)
{
    kavex::test::FakeClock clock;
    auto app = Make();
    Drop("clear_setup");
    app->CheckCommandFiles();
    EXPECT_EQ(restarts, std::vector<uint32_t>{3});
    EXPECT_TRUE(app->IsClearSetupRequested());

    // A whole gesture afterwards requests nothing more.
    board->inputs[1]->level = false;
    app->CheckIsClearSetup();
    clock.AdvanceMs(5001);
    app->CheckIsClearSetup();
    board->inputs[1]->level = true;
    app->CheckIsClearSetup();
    EXPECT_EQ(restarts, std::vector<uint32_t>{3});
}

// A file that cannot be tested (a symbolic link loop) or removed (a directory
// with content) is logged and skipped: the check goes on with the next file,
// and the skipped request is not carried out.
TEST_F(Application, TheCheckSurvivesFileSystemErrors)
{
    auto app = Make();
    fs::create_symlink(tmp / "cmd/reset_1", tmp / "cmd/reset_1");
    tmp.Write("cmd/reset_2/inside", "");
    Drop("reboot");
    Drop("generate_xml_setup");

    app->CheckCommandFiles();
    EXPECT_EQ(restarts, std::vector<uint32_t>{100});
    EXPECT_EQ(xmlWrites, 1);
    EXPECT_TRUE(log.ContainsFragment("Failed to check command file \"" + (tmp / "cmd/reset_1") + "\""));
    EXPECT_TRUE(log.ContainsFragment("Failed to remove command file \"" + (tmp / "cmd/reset_2") + "\""));

    // Every second the same: still running, still no restart from reset_2.
    log.Clear();
    app->CheckCommandFiles();
    EXPECT_EQ(restarts, std::vector<uint32_t>{100});
    EXPECT_TRUE(log.ContainsFragment("Failed to remove command file"));
}

TEST_F(Application, ButtonHeldAtStartClearsTheSetupAndEndsTheProcess)
{
    EXPECT_EXIT(
        {
            auto app = Make(true);
            std::_Exit(7);  // not reached when the setup is cleared
        },
        ::testing::ExitedWithCode(0), "");

    // With new-setup, or with the I2C bus marker present, the button is ignored.
    auto withNewSetup = Make(true, true);
    EXPECT_TRUE(calls.empty());
    tmp.Write("var/errors/i2c-bus", "");
    auto withMarker = Make(true);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(withMarker->HasI2cBusError());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, "FATAL");
    EXPECT_EQ(log.Lines()[0].message, "I2C bus error");
}

TEST_F(Application, ClearSetupGesture)
{
    kavex::test::FakeClock clock;
    auto app = Make();
    TestInput& button = *board->inputs[1];
    TestOutput& errorLed = *board->outputs[6];

    // Held from the very first look: the hold timer has not started, so the
    // confirm window opens at once.
    button.level = false;
    app->CheckIsClearSetup();
    EXPECT_TRUE(errorLed.state);  // toggled once into blinking
    clock.AdvanceMs(2001);
    app->CheckIsClearSetup();      // window over while held: back to watching
    EXPECT_FALSE(errorLed.state);  // shows the I2C bus state (no error)

    // Released, held less than 5 s, released: nothing.
    button.level = true;
    app->CheckIsClearSetup();
    button.level = false;
    clock.AdvanceMs(4000);
    app->CheckIsClearSetup();
    button.level = true;
    app->CheckIsClearSetup();
    EXPECT_TRUE(restarts.empty());

    // Held 5 s, released inside the window: one request.
    button.level = false;
    clock.AdvanceMs(5001);
    app->CheckIsClearSetup();
    clock.AdvanceMs(500);
    button.level = true;
    app->CheckIsClearSetup();
    app->CheckIsClearSetup();
    EXPECT_EQ(restarts, std::vector<uint32_t>{3});
    EXPECT_TRUE(log.Contains("Clear setup button pressed!"));
}

TEST_F(Application, LowPowerInputAndPinsTheBoardLacks)
{
    auto app = Make();
    app->CheckLowPowerInput();
    board->inputs[2]->level = false;
    app->CheckLowPowerInput();
    EXPECT_EQ(calls, (std::vector<std::string>{"SetLowPower", "ClearLowPower"}));

    calls.clear();
    auto noLowPower = Make(false, false, {2});
    noLowPower->CheckLowPowerInput();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.Contains("Failed to initialize LowPower pin, Desired pin is not available"));

    // A required pin missing: the constructor fails (and deletes the board).
    EXPECT_THROW(Qv7(new TestBoard({6})), libcpp::Hardware::PinNotAvailable);
}

TEST(Blinker, AppliesAtOnceAndTogglesOnlyAfterEachPeriod)
{
    kavex::test::FakeClock clock;
    TestOutput led(5);
    OutputBlinker blinker(&led, 500, OutputBlinker::State::On, OutputBlinker::State::Blink);
    EXPECT_TRUE(led.state);
    blinker.Tick();
    EXPECT_TRUE(led.state);
    clock.AdvanceMs(501);
    blinker.Tick();
    EXPECT_FALSE(led.state);
    clock.AdvanceMs(501);
    blinker.Tick();
    EXPECT_TRUE(led.state);

    TestOutput dark(6);
    OutputBlinker off(&dark, 500, OutputBlinker::State::Off, OutputBlinker::State::Off);
    off.Off();
    EXPECT_EQ(dark.writes, 0);
    off.On();
    off.On();
    EXPECT_EQ(dark.writes, 1);
}

} // namespace
