// The built kavex-gw run as a service manager runs a Type=notify service:
// the test plays the manager with a datagram socket of its own, named in
// NOTIFY_SOCKET, and watches what the gateway says (READY=1, STATUS=,
// WATCHDOG=1, STOPPING=1) and when.
#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"
#include "NotifySocket.h"

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::TempDir;
using kavex::test::Message;
using kavex::test::NotifySocket;
using kavex::test::Only;
using kavex::test::ScopedEnvironment;
using std::chrono::milliseconds;

// The watchdog interval the tests give the gateway: 400 ms, so WATCHDOG=1
// is due every 200 ms.
constexpr const char* kWatchdogUsec = "400000";
constexpr milliseconds kHalfInterval{200};

class ServiceNotify : public GatewayProcess {
protected:
    void SetUp() override
    {
        GatewayProcess::SetUp();
        manager.emplace(tmp.Path() + "/notify");
        ASSERT_TRUE(manager->Bound());
    }
    // The READY=1 message, with everything before it; fails the test when
    // none comes.
    Message AwaitReady(ChildProcess& gateway)
    {
        auto messages = manager->ReceiveUntil("READY=1", milliseconds(60000));
        if (!messages) {
            ADD_FAILURE() << "no READY=1\n" << gateway.Out();
            return {};
        }
        // Configured first: the log has its last configuration line when
        // the manager hears of it.
        EXPECT_NE(Log().find("Configure() done"), std::string::npos) << Log();
        for (std::size_t i = 0; i + 1 < messages->size(); ++i)
            EXPECT_EQ((*messages)[i].text, "WATCHDOG=1") << "before READY=1";
        return messages->back();
    }

    std::optional<NotifySocket> manager;
};

// Minimum and maximum gap between consecutive messages.
std::pair<milliseconds, milliseconds> Gaps(const std::vector<Message>& messages)
{
    milliseconds least = milliseconds::max(), most{0};
    for (std::size_t i = 1; i < messages.size(); ++i) {
        const auto gap = std::chrono::duration_cast<milliseconds>(messages[i].at - messages[i - 1].at);
        least = std::min(least, gap);
        most = std::max(most, gap);
    }
    return {least, most};
}

// A whole service life: READY=1 with the status once configured, a new
// status when a control centre connects, WATCHDOG=1 at half the interval
// while the gateway runs, STOPPING=1 on SIGTERM and nothing after it, exit 0.
TEST_F(ServiceNotify, ReadyStatusWatchdogAndStopping)
{
    // A one-second interval here: the gaps are measured on the real
    // process, and a loaded machine delays a tick by a few hundred ms.
    constexpr milliseconds interval{1000}, half{500};
    ScopedEnvironment environment({{"NOTIFY_SOCKET", manager->Path()},
                                   {"WATCHDOG_USEC", "1000000"},
                                   {"WATCHDOG_PID", std::nullopt},
                                   {"KAVEX_TEST_HOLD_TICK_MS", std::nullopt}});
    ChildProcess gateway(tmp.Path(), Args());
    const Message ready = AwaitReady(gateway);
    // The demo runs six channels; its IEC 104 slave serves one control
    // centre, not connected yet.
    EXPECT_EQ(ready.text, "READY=1\nSTATUS=6 channels, 0 of 1 control centre connected");
    EXPECT_NE(Log().find("Service manager notified; its watchdog is fed by the main tick every 500 ms"),
              std::string::npos)
        << Log();

    // Four seconds of a running gateway: a WATCHDOG=1 every 500 ms or so.
    const std::vector<Message> running = manager->ReceiveFor(milliseconds(4000));
    const auto watchdog = Only(running, "WATCHDOG=1");
    EXPECT_EQ(watchdog.size(), running.size()) << "only WATCHDOG=1 while nothing changes";
    EXPECT_GE(watchdog.size(), 4u);
    EXPECT_LE(watchdog.size(), 9u);
    const auto [least, most] = Gaps(watchdog);
    EXPECT_GE(least, half - milliseconds(10)) << "not faster than half the interval";
    EXPECT_LT(most, interval) << "never later than the manager's interval";

    // A control centre connects: the status says so, once.
    kavex::test::PeerSocket centre = kavex::test::PeerSocket::Connect(iec104Port);
    ASSERT_TRUE(centre.IsValid()) << gateway.Out();
    auto connected = manager->ReceiveUntil("STATUS=", milliseconds(5000));
    ASSERT_TRUE(connected) << gateway.Out();
    EXPECT_EQ(connected->back().text, "STATUS=6 channels, 1 of 1 control centre connected");
    EXPECT_TRUE(Only(manager->ReceiveFor(milliseconds(1500)), "STATUS=6 channels, 1 of 1 control centre connected")
                    .empty())
        << "an unchanged status is not sent again";
    // And when it goes.
    centre.Close();
    auto gone = manager->ReceiveUntil("STATUS=", milliseconds(5000));
    ASSERT_TRUE(gone) << gateway.Out();
    EXPECT_EQ(gone->back().text, "STATUS=6 channels, 0 of 1 control centre connected");

    gateway.Signal(SIGTERM);
    auto stopping = manager->ReceiveUntil("STOPPING=1", milliseconds(10000));
    ASSERT_TRUE(stopping) << gateway.Out();
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    EXPECT_TRUE(manager->ReceiveFor(milliseconds(300)).empty()) << "nothing after STOPPING=1";
}

// A main tick that hangs stops the WATCHDOG=1 messages, so the manager
// restarts the service; the held gateway still stops in order on SIGTERM.
TEST_F(ServiceNotify, HeldTickStopsTheWatchdogMessages)
{
    ScopedEnvironment environment({{"NOTIFY_SOCKET", manager->Path()},
                                   {"WATCHDOG_USEC", kWatchdogUsec},
                                   {"WATCHDOG_PID", std::nullopt},
                                   {"KAVEX_TEST_HOLD_TICK_MS", "1000"}});
    ChildProcess gateway(tmp.Path(), Args());
    const Message ready = AwaitReady(gateway);
    EXPECT_NE(Log().find("The main tick is held 1000 ms after configuration (KAVEX_TEST_HOLD_TICK_MS, for tests "
                         "only)"),
              std::string::npos)
        << Log();

    const std::vector<Message> messages = manager->ReceiveFor(milliseconds(3000));
    std::size_t whileRunning = 0, whileHeld = 0;
    for (const Message& message : Only(messages, "WATCHDOG=1")) {
        const auto after = message.at - ready.at;
        if (after < milliseconds(900))
            ++whileRunning;
        // Held from 1000 ms on; the last tick before it may still be
        // reported half an interval later.
        else if (after > milliseconds(1000) + kHalfInterval + milliseconds(100))
            ++whileHeld;
    }
    EXPECT_GE(whileRunning, 2u);
    EXPECT_EQ(whileHeld, 0u);

    gateway.Signal(SIGTERM);
    EXPECT_TRUE(manager->ReceiveUntil("STOPPING=1", milliseconds(10000))) << gateway.Out();
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
}

// A watchdog meant for another process (WATCHDOG_PID), or none at all:
// READY=1 and no WATCHDOG=1. A restart asked for by a command file is an
// orderly stop too.
TEST_F(ServiceNotify, NoWatchdogMessagesUnlessThisProcessIsWatched)
{
    const struct {
        const char* name;
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        bool byCommandFile;  // stopped by the command file reset_1, not SIGTERM
    } cases[] = {
        {"no watchdog", std::nullopt, std::nullopt, false},
        {"another process's watchdog", kWatchdogUsec, std::to_string(getpid()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ScopedEnvironment environment({{"NOTIFY_SOCKET", manager->Path()},
                                       {"WATCHDOG_USEC", c.usec},
                                       {"WATCHDOG_PID", c.pid},
                                       {"KAVEX_TEST_HOLD_TICK_MS", std::nullopt}});
        ChildProcess gateway(tmp.Path(), Args());
        AwaitReady(gateway);
        EXPECT_NE(Log().find("Service manager notified; no watchdog"), std::string::npos) << Log();
        EXPECT_TRUE(manager->ReceiveFor(milliseconds(1000)).empty());
        if (c.byCommandFile)
            tmp.Write("demo/run/var/reset_1", "");
        else
            gateway.Signal(SIGTERM);
        EXPECT_TRUE(manager->ReceiveUntil("STOPPING=1", milliseconds(10000))) << gateway.Out();
        EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    }
}

// A start that fails on its setup ends with 78, which the unit keeps from
// being restarted, and never says READY=1; a start that fails otherwise keeps
// its exit code 2.
TEST_F(ServiceNotify, SetupErrorsExitWith78AndNeverReady)
{
    const struct {
        const char* name;
        const char* optionLine;    // appended to the option file
        const char* hardware;      // replaces the hardware description
        std::vector<std::string> args;
        int exitCode;
        const char* printed;
    } cases[] = {
        {"unknown key in the option file", "conf.bin.paht = x", nullptr, {}, 78, "unrecognised option 'conf.bin.paht'"},
        {"option value out of range", "thread.count = 0", nullptr, {}, 78, "for option 'thread.count' is invalid"},
        {"key twice in the option file", "hw-conf = demo/run/hardware.xml", nullptr, {}, 78, "hw-conf"},
        {"hardware description that does not parse", "", "<Hardware device=\"PC\"><Ports></Hardware>", {}, 78,
         "hw config file error."},
        {"hardware description with a port without index, read strictly", "",
         "<Hardware device=\"PC\"><Ports><Port type=\"SerialPort\"/></Ports></Hardware>", {"--xml"}, 78,
         "Failed to start Gateway - "},
        {"unknown option on the command line", "", nullptr, {"--bogus"}, 2, "unrecognised option '--bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (*c.optionLine)
            SetOption(c.optionLine);
        if (c.hardware)
            tmp.Write("demo/run/hardware.xml", c.hardware);
        ScopedEnvironment environment({{"NOTIFY_SOCKET", manager->Path()},
                                       {"WATCHDOG_USEC", kWatchdogUsec},
                                       {"WATCHDOG_PID", std::nullopt},
                                       {"KAVEX_TEST_HOLD_TICK_MS", std::nullopt}});
        ChildProcess gateway(tmp.Path(), Args(c.args));
        EXPECT_EQ(gateway.Wait(), c.exitCode) << gateway.Out();
        EXPECT_NE(gateway.Out().find(c.printed), std::string::npos) << gateway.Out();
        for (const Message& message : manager->ReceiveFor(milliseconds(100)))
            EXPECT_NE(message.text.rfind("READY=1", 0), 0u) << message.text;
    }
}

} // namespace

namespace {

// The log configuration the package installs, its files moved into the
// test's tree: every log line reaches standard error (the journal's stream
// under systemd) with its journal priority in front; the database events
// still go to their own file.
TEST_F(GatewayProcess, PackageLogConfigurationGivesEachLineItsJournalPriority)
{
    const std::string logDir = tmp.Path() + "/demo/run/var/log/";
    const std::string config = TempDir::Read(std::string(KAVEX_SOURCE_DIR) + "/dist/kavex-gw-log.xml");
    ASSERT_NE(config.find("/var/log/kavex-gw/"), std::string::npos);
    tmp.Write("demo/run/log-conf.xml", kavex::test::Replace(config, "/var/log/kavex-gw/", logDir));
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Configure() done")) << gateway.Out();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();

    const std::string console = gateway.Console();
    std::istringstream lines(console);
    std::size_t logLines = 0;
    bool done = false, caught = false;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        if (line.find(" - ") == std::string::npos)
            continue;  // not a log line (the gateway's own prints)
        ++logLines;
        ASSERT_GE(line.size(), 4u);
        EXPECT_EQ(line[0], '<');
        EXPECT_EQ(line[2], '>');
        if (line.find("Configure() done") != std::string::npos)
            done = line.rfind("<6>INFO ", 0) == 0;
        if (line.find("Caught signal: Closing application") != std::string::npos)
            caught = line.rfind("<6>INFO ", 0) == 0;
    }
    EXPECT_GT(logLines, 10u) << console;
    EXPECT_TRUE(done) << console;
    EXPECT_TRUE(caught) << console;
    EXPECT_FALSE(TempDir::Exists(logDir + "kavex-gw.log")) << "the file log is off unless switched on";
}

} // namespace
