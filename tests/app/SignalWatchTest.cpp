// SIGTERM and SIGINT reach the application; one that comes during the
// start-up, before the application is attached, stops it once it is.
#include <chrono>
#include <csignal>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "app/SignalWatch.h"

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
