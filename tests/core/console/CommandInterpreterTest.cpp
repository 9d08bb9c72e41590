// The console commands and their answers on the console and in the log, and
// the console thread's loop: prompt and execute per line, an operator's
// mistake answered with one line on the console (no ERROR), quit and the end
// of input end it, a stop request ends it while it waits.
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "FakeGatewayCore.h"
#include "LogCapture.h"
#include "Wait.h"
#include "core/console/CommandInterpreter.h"
#include "core/console/InterpreterThread.h"
#include "system/datetime/ScopedTimeZone.h"

namespace {

using kavex::test::CapturedLine;

class Console : public ::testing::Test {
protected:
    // Runs one line the way the console thread does and answers what it logged.
    std::vector<CapturedLine> Run(const std::string& line)
    {
        log.Clear();
        console.str("");
        try {
            interpreter.Execute(line);
        } catch (const libcpp::StreamInterpreter::StopCapture& e) {
            stopped = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        return log.Lines();
    }

    kavex::test::LogCapture log{"Gateway.cmd"};
    kavex::test::FakeGatewayCore core;
    CommandInterpreter interpreter{&core};
    std::ostringstream console;
    std::string error;
    bool stopped = false;

    void SetUp() override
    {
        interpreter.SetLogger(log4cxx::Logger::getLogger("Gateway.cmd"));
        interpreter.SetOutput(console);
    }
};

TEST_F(Console, HelpListsEveryNameInByteOrderOnTheConsole)
{
    const auto lines = Run("help");
    const std::string help =
              "Command help:\n"
              "\tcontrol\tControl digital output. Example: \"do index dbl\"\n"
              "\tdo\tControl digital output. Example: \"do index dbl\"\n"
              "\texit\tClose application\n"
              "\tgi\tSend general interrogation request\n"
              "\thelp\tShow help message\n"
              "\tq\tClose application\n"
              "\tquit\tClose application\n"
              "\ttest\tTest stream output\n"
              "\ttime\tPrint current time on screen\n"
              "\ttimesync\tTry to synchronize time with target\n";
    EXPECT_EQ(console.str(), help);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "INFO");
    EXPECT_EQ(lines[0].message, help);
}

TEST_F(Console, AnswersAndErrorsOfEachCommand)
{
    const struct {
        const char* line;
        const char* logged;  // the info line, or "" for none
        const char* error;   // the failure's text, or "" for none
    } cases[] = {
        {"", "", "command id not found"},
        {"HELP", "", "command id not found"},
        {"do 3 4", "", "control position out of range 0...3"},
        {"do 3", "", "input conversion failed"},
        {"do", "", "input conversion failed"},
        {"control x 1", "", "input conversion failed"},
        {"do -s 3 1", "Control digital output - index 3 - dbl: 1 - select execute", ""},
        {"do -ss 3 1", "Control digital output - index 3 - dbl: 1 - select execute", ""},
        {"do -s 3 7", "", "control position out of range 0...3"},
        {"do -x 3 1", "", "unknown -option switch"},
        {"do 3 2", "Control digital output - index 3 - dbl: 2", "Gw().Protocols().empty()"},
        {"do - 3 2", "Control digital output - index 3 - dbl: 2", "Gw().Protocols().empty()"},
        {"test abc", "Test stream output...  abc", ""},
        {"test", "Test stream output... ", ""},
        {"timesync x", "", "stream conversion failed"},
        {"timesync 5", "Sending timesync to device ... 5", ""},
        {"gi 7", "Sending general interrocation to device ... 7", ""},
        {"gi", "", "stream conversion failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        error.clear();
        const auto lines = Run(c.line);
        EXPECT_EQ(error, c.error);
        if (*c.logged == '\0') {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(console.str(), "");
        } else {
            EXPECT_EQ(console.str(), std::string(c.logged) + "\n");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, "INFO");
            EXPECT_EQ(lines[0].message, c.logged);
        }
    }
    // Nothing of it asked for a restart.
    EXPECT_TRUE(core.restarts.empty());
}

TEST_F(Console, QuitSchedulesARestartAndStopsTheCapture)
{
    for (const char* name : {"q", "quit", "exit"}) {
        stopped = false;
        const auto lines = Run(name);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "Stop capturing");
        EXPECT_TRUE(stopped);
    }
    EXPECT_EQ(core.restarts, (std::vector<uint32_t>{1, 1, 1}));
}

TEST_F(Console, TimePrintsTheWallClockInTwelveHourForm)
{
    kavex::test::ScopedTimeZone utc("UTC0");
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {1767225600 + 14 * 3600 + 2 * 60, "Current time is: 02:02 pm"},
        {1767225600 + 5 * 60, "Current time is: 12:05 am"},
        {1767225600 + 12 * 3600 + 59 * 60, "Current time is: 12:59 pm"},
        {1767225600 + 9 * 3600 + 30 * 60 + 59, "Current time is: 09:30 am"},
    };
    for (const auto& c : cases) {
        kavex::test::FakeClock clock(c.seconds);
        const auto lines = Run("time");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.text);
        EXPECT_EQ(console.str(), std::string(c.text) + "\n");
    }
}

// The console thread on a pipe instead of standard input.
class ConsoleThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(fds), 0);
        thread.SetLogger(log4cxx::Logger::getLogger("Gateway.cmd"));
        thread.SetInput(fds[0]);
        thread.GetInterpreter().SetOutput(console);
    }
    void TearDown() override
    {
        thread.Join();
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    void Type(const std::string& text) { ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size()); }
    void EndInput()
    {
        close(fds[1]);
        fds[1] = -1;
    }
    bool Ended() { return kavex::test::WaitUntil([&] { return !thread.IsRunning(); }); }

    kavex::test::LogCapture log{"Gateway.cmd"};
    kavex::test::FakeGatewayCore core;
    InterpreterThread<CommandInterpreter> thread{&core};
    // Read only once the thread has ended.
    std::ostringstream console;
    int fds[2] = {-1, -1};
};

// Each line's answer on the console after its prompt; a mistyped command
// and a failed one are one line each there and no ERROR in the log; an
// empty line only brings the next prompt.
TEST_F(ConsoleThread, RunsEachLineAndEndsAtTheEndOfInput)
{
    kavex::test::ScopedTimeZone utc("UTC0");
    kavex::test::FakeClock clock(1767225600 + 14 * 3600 + 2 * 60);
    thread.Start();
    Type("timesync 5\n\nHLEP\n  \ndo 3\ntime\ntest a");  // the last line has no line end
    EndInput();
    ASSERT_TRUE(Ended());
    const std::vector<std::string> expected = {
        "Starting capture from console.",
        "Sending timesync to device ... 5",
        "Interpreter error: command id not found",
        "Interpreter error: input conversion failed",
        "Current time is: 02:02 pm",
        "Test stream output...  a",
        "End of console input.",
        "Capturing stopped.",
    };
    EXPECT_EQ(log.Messages(), expected);
    for (const CapturedLine& line : log.Lines())
        EXPECT_NE(line.level, "ERROR") << line.message;
    EXPECT_EQ(console.str(), "Qv7Hub console interpreter started. Type help for more information\n"
                             "> Sending timesync to device ... 5\n"
                             "> > Unknown command \"HLEP\". Type help for more information\n"
                             "> > Interpreter error: input conversion failed\n"
                             "> Current time is: 02:02 pm\n"
                             "> Test stream output...  a\n"
                             "> ");
}

TEST_F(ConsoleThread, QuitEndsTheCapture)
{
    thread.Start();
    Type("quit\ntest never\n");
    ASSERT_TRUE(Ended());
    const std::vector<std::string> expected = {
        "Starting capture from console.", "Stop capturing", "StopCapture error: Stop Capture", "Capturing stopped.",
    };
    EXPECT_EQ(log.Messages(), expected);
    for (const CapturedLine& line : log.Lines())
        EXPECT_NE(line.level, "ERROR") << line.message;
    EXPECT_EQ(core.restarts, std::vector<uint32_t>{1});
}

TEST_F(ConsoleThread, AStopRequestEndsItWhileItWaitsForInput)
{
    thread.Start();
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return log.Contains("Starting capture from console."); }));
    thread.RequestStop();
    ASSERT_TRUE(Ended());
    EXPECT_TRUE(log.Contains("Capturing stopped."));
}

} // namespace
