// SIGTERM and SIGINT reach the application; one that comes during the
// start-up, before the application is attached, stops it once it is, and
// one that comes while the gateway runs a shell command is not lost.
#include <chrono>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "app/SignalWatch.h"
#include "system/SysCall.h"

using Gateway::App::SignalWatch;

namespace {

// Raises the signal in this process and runs the service until the watch
// has taken it (the signal's own wake-up of the service runs first).
void Deliver(boost::asio::io_context& io, SignalWatch& watch, int signal)
{
    const unsigned before = watch.CaughtCount();
    std::raise(signal);
    io.restart();
    for (int i = 0; i < 10 && watch.CaughtCount() == before; ++i)
        io.run_one_for(std::chrono::milliseconds(500));
    ASSERT_EQ(watch.CaughtCount(), before + 1) << "signal " << signal << " not taken";
}

} // namespace

TEST(SignalWatch, ASignalDuringStartUpStopsTheApplicationOnceItIsUp)
{
    kavex::test::LogCapture log("SignalWatchTest");
    boost::asio::io_context io;
    SignalWatch watch(io, log4cxx::Logger::getLogger("SignalWatchTest"));
    Deliver(io, watch, SIGTERM);
    EXPECT_TRUE(watch.Caught());
    EXPECT_TRUE(log.Contains("Caught signal: Closing application"));
    // An operator's stop is information, not a warning.
    for (const auto& line : log.Lines())
        if (line.message == "Caught signal: Closing application") {
            EXPECT_EQ(line.level, "INFO");
        }
    int stops = 0;
    watch.Attach([&stops] { ++stops; });
    EXPECT_EQ(stops, 1);
}

TEST(SignalWatch, SignalsReachTheAttachedApplicationUntilDetached)
{
    boost::asio::io_context io;
    SignalWatch watch(io, nullptr);
    int stops = 0;
    watch.Attach([&stops] { ++stops; });
    EXPECT_EQ(stops, 0);
    Deliver(io, watch, SIGINT);
    EXPECT_EQ(stops, 1);
    Deliver(io, watch, SIGTERM);
    EXPECT_EQ(stops, 2);
    watch.Detach();
    Deliver(io, watch, SIGTERM);
    EXPECT_EQ(stops, 2);
}

// A Ctrl-C while a shell command runs (the configuration pass runs ifconfig
// and route) reaches the gateway, which stops once the command has ended;
// the command's exit status is kept. In a child process, through the real
// shell: the stand-in command sends SIGINT to the process that runs it, then
// sleeps a moment and ends with status 3.
TEST(SignalWatchDeathTest, ASigintWhileAShellCommandRunsStopsTheGateway)
{
    EXPECT_EXIT(
        {
            Gateway::System::SetCommandRunner({});
            boost::asio::io_context io;
            SignalWatch watch(io, nullptr);
            bool stopped = false;
            watch.Attach([&stopped] { stopped = true; });
            const int status = libcpp::SysCall("kill -INT $PPID; sleep 0.2; exit 3");
            for (int i = 0; i < 10 && !stopped; ++i)
                io.run_one_for(std::chrono::milliseconds(100));
            const bool statusKept = WIFEXITED(status) && WEXITSTATUS(status) == 3;
            std::_Exit((stopped ? 0 : 10) + (statusKept ? 0 : 20));
        },
        ::testing::ExitedWithCode(0), "");
}
