// The built kavex-gw with a backlog in its journal in front of a lib60870-C
// control centre at its defaults (k = 12, w = 8: it confirms only every
// eighth frame, or after t2 = 10 s). The centre took some events, went
// away while the demo's event generator made some 20,000 more, and comes
// back: the backlog must leave at the speed of the link and the centre's
// window, with no pause while events wait (a pause the centre's t2 would
// end is a step that waited for the centre's confirmation instead of
// sending into the room the window had).
#ifdef KAVEX_HAVE_LIB60870

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "CounterCentre.h"
#include "GatewayProcess.h"
#include "support/CommandOutput.h"

namespace journal_backlog_test {

using kavex::test::TempDir;
using kavex::test::ChildProcess;
using kavex::test::counter_centre::Centre;
using kavex::test::counter_centre::Judge;
using kavex::test::counter_centre::Verdict;

namespace {

constexpr int kFirstCounter = 201;
constexpr int kCounters = 9;
constexpr double kBacklog = 20000;

// KAVEX_BACKLOG_EVENTS sets another backlog (100,000 as the field saw it).
double Backlog()
{
    const char* events = std::getenv("KAVEX_BACKLOG_EVENTS");
    return events != nullptr ? std::atof(events) : kBacklog;
}

class JournalBacklog : public kavex::test::GatewayProcess {
protected:
    void WritePlantWithWeb()
    {
        std::string plant = kavex::test::counter_centre::BurstPlant(iec104Port, kFirstCounter, kCounters);
        plant += "\n[[port]]\nname = \"web\"\ntype = \"tcp-server\"\ntcp-port = " + std::to_string(webPort) +
                 "\nclient-mask = \"127.0.0.1\"\ninterface = \"lo\"\nlisten-address = \"127.0.0.1\"\n"
                 "protocol = \"web-server\"\nrole = \"slave\"\n"
                 "xml = { EnableSSL = false, EnableLogging = true, EnableSyslog = false, EnableEvents = true, "
                 "EnableGenInfo = true, EnableConfig = true, CustomContent = false, ForbidOutputs = false, "
                 "WebConfiguration = false, GeneralInterrogationForwarding = false }\n";
        WritePlant(plant);
        WithWebUser();
        SetOption("test.generator-period-ms = 1");
    }

    // The journal's event count from the monitoring document; -1 when it
    // could not be read.
    double JournalEvents() const
    {
        const std::string document = kavex::test::CommandOutput(
            "curl -s --max-time 10 --digest -u operator:s3cret http://127.0.0.1:" + std::to_string(webPort) +
            "/metrics");
        const std::string name = "\nkavexgw_journal_events ";
        const std::size_t at = document.find(name);
        return at == std::string::npos ? -1 : std::strtod(document.c_str() + at + name.size(), nullptr);
    }
};

} // namespace

TEST_F(JournalBacklog, ABacklogLeavesWithoutPausesAtTheCentresWindow)
{
    WritePlantWithWeb();
    auto gateway = std::make_unique<ChildProcess>(tmp.Path(), Args());
    ASSERT_TRUE(gateway->Prints("Daemon started on port: " + std::to_string(webPort))) << gateway->Out();
    // Served once, so the road keeps its whole backlog while the centre is
    // away.
    Centre centre;
    ASSERT_TRUE(centre.Connect(iec104Port, 0));
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= 300; }, 30000)) << gateway->Out();
    centre.Disconnect();
    const double served = JournalEvents();
    ASSERT_GE(served, 0) << gateway->Out();
    double away = served;
    ASSERT_TRUE(kavex::test::WaitUntil(
        [&] {
            away = JournalEvents();
            return away >= served + Backlog();
        },
        std::max(120000, static_cast<int>(Backlog() * 10))))
        << "the journal holds " << away << " event(s), " << served << " when the centre left\n"
        << gateway->Out();
    // The gateway starts again with the backlog in its journal, its
    // generator now quiet (a step a minute): nothing new wakes the station,
    // so only its own schedule sends the backlog.
    gateway->Signal(SIGTERM);
    ASSERT_EQ(gateway->Wait(), 0) << gateway->Out();
    const std::string conf = TempDir::Read(tmp / "demo/run/kavex-gw.conf");
    const std::string fast = "test.generator-period-ms = 1\n";
    ASSERT_NE(conf.find(fast), std::string::npos);
    tmp.Write("demo/run/kavex-gw.conf", kavex::test::Replace(conf, fast, "test.generator-period-ms = 60000\n"));
    // The first life's log files go (their rotation may already have
    // dropped its first lines, the fast generator's): the second life is up
    // when its station says the gateway is initialised (its configuration
    // pass, which reads the page's history back from the journal, holds the
    // main tick until then).
    for (const char* suffix : {"", ".1", ".2"})
        std::remove((tmp.Path() + "/demo/run/var/log/kavex-gw.log" + suffix).c_str());
    gateway = std::make_unique<ChildProcess>(tmp.Path(), Args());
    ASSERT_TRUE(gateway->Prints("Gateway.iec104 - gateway initialized", 60000)) << gateway->Out();

    const std::size_t before = centre.Readings();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(centre.Connect(iec104Port, 1));
    // The backlog is in when the centre has every event the journal held
    // at the connection.
    const std::size_t target = before + static_cast<std::size_t>(away - served);
    const bool caughtUp = kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 120000);
    const auto done = std::chrono::steady_clock::now();
    centre.Disconnect();
    gateway->Signal(SIGTERM);
    EXPECT_EQ(gateway->Wait(), 0);

    // The longest pause between two frames of counters while the backlog
    // was not all in.
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto last = connected;
    long long longest = 0;
    std::size_t pauses = 0;
    for (const auto& arrival : centre.Arrivals()) {
        if (arrival.at < connected)
            continue;
        const long long gap = duration_cast<milliseconds>(arrival.at - last).count();
        longest = std::max(longest, gap);
        if (gap >= 500) {
            ++pauses;
            std::printf("[ backlog ] a pause of %lld ms after %zu event(s)\n", gap, arrival.readings - before);
        }
        last = arrival.at;
        if (arrival.readings >= target)
            break;
    }
    std::printf("[ backlog ] %.0f events in %lld ms; longest pause %lld ms, %zu pause(s) of 500 ms or more\n",
                away - served, static_cast<long long>(duration_cast<milliseconds>(done - connected).count()),
                longest, pauses);
    ASSERT_TRUE(caughtUp) << "got " << centre.Readings() - before << " of " << target - before;
    EXPECT_LT(longest, 1000) << gateway->Out();
    const Verdict v = Judge(centre.Asdus(), 1);
    EXPECT_EQ(v.lost, 0u);
    EXPECT_EQ(v.doubled, 0u);
    EXPECT_EQ(v.outOfOrder, 0u);
}

} // namespace journal_backlog_test

#endif
