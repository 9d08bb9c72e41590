// The built kavex-gw killed (SIGKILL) at random points of an event burst
// while a lib60870-C control centre at its defaults (k = 12, w = 8: it
// confirms only every eighth frame, or after t2) takes the events from its
// IEC 104 slave; the gateway is started again on the same data directory
// each time. The burst comes from the demo's event generator, made fast (a
// step every 5 ms) and given nine counters: each counter's values are 1, 2,
// 3 ... and a restarted gateway goes on from the value its journal restored,
// so the whole sequence the centre must see is known. The centre judges it:
// nothing lost, nothing doubled beyond the frames it had not confirmed when
// the gateway died, every new value in order, and every value with the time
// tag it was generated with, also when it came again.
#ifdef KAVEX_HAVE_LIB60870

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
}

#include "CounterCentre.h"
#include "GatewayProcess.h"
#include "Invariant.h"
#include "Listening.h"
#include "SlowUplink.h"
#include "support/CommandOutput.h"

namespace journal_kill_test {

using kavex::test::ChildProcess;
using kavex::test::counter_centre::Centre;
using kavex::test::counter_centre::Judge;
using kavex::test::counter_centre::Reading;
using kavex::test::counter_centre::Verdict;
namespace fs = std::filesystem;

namespace {

constexpr int kFirstCounter = 201;
// The kills of a run: fewer under AddressSanitizer (CI's sanitizer build),
// all 50 in the gcc -O2 build of the package's tree.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kKills = 20;
#else
constexpr int kKills = 50;
#endif
#else
constexpr int kKills = 50;
#endif
constexpr int kCounters = 9;

class JournalKill : public kavex::test::GatewayProcess {
protected:
    // A plant of the 104 slave and the generator alone (so the gateway is
    // initialised at once and every value is an event), the generator
    // fast, with nine counters.
    void WriteBurstPlant(bool web = false)
    {
        std::string plant = kavex::test::counter_centre::BurstPlant(iec104Port, kFirstCounter, kCounters);
        if (web)
            plant += "\n[[port]]\nname = \"web\"\ntype = \"tcp-server\"\ntcp-port = " + std::to_string(webPort) +
                     "\nclient-mask = \"127.0.0.1\"\ninterface = \"lo\"\nlisten-address = \"127.0.0.1\"\n"
                     "protocol = \"web-server\"\nrole = \"slave\"\n"
                     "xml = { EnableSSL = false, EnableLogging = true, EnableSyslog = false, EnableEvents = true, "
                     "EnableGenInfo = true, EnableConfig = true, CustomContent = false, ForbidOutputs = false, "
                     "WebConfiguration = false, GeneralInterrogationForwarding = false }\n";
        WritePlant(plant);
        SetOption("test.generator-period-ms = 5");
    }

    // The journal's figures in the monitoring document, read with curl's
    // digest login: "events", "bytes", "failures", and per road its dropped
    // events; empty when the document could not be read.
    std::map<std::string, double> JournalFigures() const
    {
        const std::string document = kavex::test::CommandOutput(
            "curl -s --max-time 10 --digest -u operator:s3cret http://127.0.0.1:" + std::to_string(webPort) +
            "/metrics");
        std::map<std::string, double> figures;
        const std::pair<const char*, const char*> names[] = {{"kavexgw_journal_events ", "events"},
                                                             {"kavexgw_journal_bytes ", "bytes"},
                                                             {"kavexgw_journal_write_failures_total ", "failures"},
                                                             {"kavexgw_journal_dropped_events_total{road=\"", ""}};
        std::size_t start = 0;
        while (start < document.size()) {
            std::size_t end = document.find('\n', start);
            if (end == std::string::npos)
                end = document.size();
            const std::string line = document.substr(start, end - start);
            start = end + 1;
            for (const auto& [prefix, name] : names) {
                if (line.compare(0, std::strlen(prefix), prefix) != 0)
                    continue;
                const double value = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
                if (*name != '\0') {
                    figures[name] = value;
                } else {
                    const std::size_t from = std::strlen(prefix);
                    figures[line.substr(from, line.find('"', from) - from)] = value;
                }
            }
        }
        return figures;
    }
};

} // namespace

// The gateway killed 50 times (20 in the sanitizer build, where a life
// takes some three times as long). KAVEX_JOURNAL_KILLS sets the kills,
// KAVEX_JOURNAL_KILL_DUMP prints what the centre got and what it missed,
// KAVEX_JOURNAL_KILL_KEEP=<dir> keeps the journal and the gateway's output
// after each kill.
TEST_F(JournalKill, KilledAtRandomDuringABurstTheCentreLosesAndDoublesNothing)
{
    WriteBurstPlant();
    const int kills = std::getenv("KAVEX_JOURNAL_KILLS") ? std::atoi(std::getenv("KAVEX_JOURNAL_KILLS")) : kKills;
    // At least 10,000 values over the lives: about 200 a life on average.
    std::mt19937 random(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 69);
    std::uniform_int_distribution<std::size_t> more(20, 380);
    Centre centre;
    int life = 0;
    for (; life < kills; ++life) {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(centre.Connect(iec104Port, life)) << "life " << life << "\n" << gateway.Out();
        const std::size_t target = centre.Readings() + more(random);
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 30000))
            << "life " << life << " got " << centre.Readings() << "\n"
            << gateway.Out();
        gateway.Signal(SIGKILL);
        gateway.Wait();
        centre.Disconnect();
        if (const char* keep = std::getenv("KAVEX_JOURNAL_KILL_KEEP"))
            std::ofstream(std::string(keep) + "/out-" + std::to_string(life) + ".txt") << gateway.Out();
        if (const char* keep = std::getenv("KAVEX_JOURNAL_KILL_KEEP"))
            fs::copy(tmp / "demo/run/var/journal", std::string(keep) + "/life-" + std::to_string(life),
                     fs::copy_options::recursive);
    }
    // The last life: it delivers the backlog and runs on until the burst
    // has given 200 values a kill, then stops.
    {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(centre.Connect(iec104Port, life));
        const std::size_t target = centre.Readings() + 500;
        ASSERT_TRUE(kavex::test::WaitUntil(
            [&] { return centre.Readings() >= target && centre.Values() >= kills * 200u; }, 30000));
        const auto stopAt = std::chrono::steady_clock::now();
        gateway.Signal(SIGTERM);
        const int exitCode = gateway.Wait();
        const auto stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();
        std::printf("[ journal ] the last life's orderly stop took %lld ms\n", static_cast<long long>(stopMs));
        EXPECT_EQ(exitCode, 0) << "the orderly stop (" << stopMs << " ms); the gateway's output:\n" << gateway.Out();
        centre.Disconnect();
    }
    const Verdict v = Judge(centre.Asdus(), life);
    if (std::getenv("KAVEX_JOURNAL_KILL_DUMP") != nullptr)
        for (const auto& [l, list] : centre.Asdus())
            for (const auto& asdu : list) {
                std::printf("life %d:", l);
                for (const Reading& r : asdu)
                    std::printf(" %d=%u@%llu", r.ioa, r.value, (unsigned long long)(r.timeMs % 100000));
                std::printf("\n");
            }
    std::printf("[ journal ] %d kills: %llu values, lost %llu, doubled %llu, repeated (unconfirmed frames) %llu, "
                "out of order %llu, time tag changed %llu, time backwards %llu\n",
                kills, (unsigned long long)v.values, (unsigned long long)v.lost, (unsigned long long)v.doubled,
                (unsigned long long)v.repeated, (unsigned long long)v.outOfOrder, (unsigned long long)v.timeChanged,
                (unsigned long long)v.timeBackwards);
    EXPECT_GE(v.values, kills * 200u);
    KAVEX_INVARIANT(EXPECT_EQ(v.lost, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.doubled, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.outOfOrder, 0u));
    EXPECT_EQ(v.timeChanged, 0u);
    EXPECT_EQ(v.timeBackwards, 0u);
}

// Orderly stops (SIGTERM) in the middle of the burst, the centre at its
// defaults confirming every eighth frame, its acknowledgements 50 ms on
// their way (a slow uplink: one is always under way while the burst flows).
// Once the stop begins the gateway sends nothing new and takes the centre's
// acknowledgements of what it sent until it closes, so its journal's mark
// is what the centre confirmed. The next life sends again exactly the
// values of the frames the centre had not confirmed: none of a frame it
// confirmed, every one of a frame it had not.
TEST_F(JournalKill, AnOrderlyStopSendsAgainExactlyWhatTheCentreHadNotConfirmed)
{
    WriteBurstPlant();
    constexpr int kStops = 6;
    std::mt19937 random(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 71);
    std::uniform_int_distribution<std::size_t> more(100, 400);
    kavex::test::SlowUplink uplink(iec104Port, 50);
    Centre centre;
    for (int life = 0; life <= kStops; ++life) {
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(kavex::test::WaitListening(iec104Port)) << "life " << life << "\n" << gateway.Out();
        ASSERT_TRUE(centre.Connect(uplink.Port(), life)) << "life " << life << "\n" << gateway.Out();
        const std::size_t target = centre.Readings() + more(random);
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 30000))
            << "life " << life << " got " << centre.Readings() << "\n"
            << gateway.Out();
        gateway.Signal(SIGTERM);
        EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
        centre.Disconnect();
    }
    const auto asdus = centre.Asdus();
    const auto confirmed = centre.Confirmed();
    std::set<std::pair<int, uint32_t>> seen;
    uint64_t confirmedAgain = 0, unconfirmedNotAgain = 0, unconfirmed = 0;
    for (int life = 0; life < kStops; ++life) {
        // What the centre had received in this life, by its confirmation.
        std::set<std::pair<int, uint32_t>> open;
        const auto below = confirmed.find(life);
        for (const auto& asdu : asdus.at(life))
            for (const Reading& r : asdu) {
                seen.insert({r.ioa, r.value});
                if (below == confirmed.end() || r.frame >= below->second)
                    open.insert({r.ioa, r.value});
            }
        unconfirmed += open.size();
        // The next life: a value the centre had already comes again only
        // where it had not confirmed it; each of those comes again.
        std::set<std::pair<int, uint32_t>> again;
        for (const auto& asdu : asdus.at(life + 1))
            for (const Reading& r : asdu)
                if (seen.count({r.ioa, r.value}) != 0) {
                    again.insert({r.ioa, r.value});
                    if (open.count({r.ioa, r.value}) == 0) {
                        ++confirmedAgain;
                        std::printf("life %d: %d=%u, confirmed in life %d, came again\n", life + 1, r.ioa, r.value,
                                    life);
                    }
                }
        for (const auto& value : open)
            unconfirmedNotAgain += again.count(value) == 0;
    }
    std::printf("[ journal ] %d orderly stops: %llu value(s) left unconfirmed, sent again; confirmed sent again "
                "%llu, unconfirmed not sent again %llu\n",
                kStops, (unsigned long long)unconfirmed, (unsigned long long)confirmedAgain,
                (unsigned long long)unconfirmedNotAgain);
    KAVEX_INVARIANT(EXPECT_EQ(confirmedAgain, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(unconfirmedNotAgain, 0u));
    const Verdict v = Judge(asdus, kStops);
    KAVEX_INVARIANT(EXPECT_EQ(v.lost, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.outOfOrder, 0u));
}

// Nothing serves the 104 slave at first: its counters' road keeps only its
// newest events (what the tables' histories keep, 5 a counter) and counts
// the older ones as dropped in /metrics, with no "full" WARN. Once a centre
// has taken an event, the road keeps its whole backlog: the centre, away
// for a while, gets every value when it comes back, in order.
TEST_F(JournalKill, ARoadNoCentreHasServedKeepsItsNewestAndShowsWhatItDropped)
{
    WriteBurstPlant(true);
    WithWebUser();
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Daemon started on port: " + std::to_string(webPort))) << gateway.Out();
    // The 104 slave's counters; the board's USB line's 101 slave, which
    // nothing ever serves, is no centre of the plant's and has no series.
    const std::string road = "prot_0_0/CI", usb = "prot_65533_0/CI";
    std::map<std::string, double> idle;
    ASSERT_TRUE(kavex::test::WaitUntil(
        [&] {
            idle = JournalFigures();
            return idle[road] > 500;
        },
        30000))
        << gateway.Out();
    EXPECT_EQ(idle.count(usb), 0u);
    EXPECT_GT(idle["events"], idle[road]);
    EXPECT_GT(idle["bytes"], 24 * idle["events"]);
    EXPECT_EQ(idle["failures"], 0);

    Centre centre;
    ASSERT_TRUE(centre.Connect(iec104Port, 0));
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= 300; }, 30000)) << gateway.Out();
    centre.Disconnect();
    // Served: nothing is dropped while the centre is away.
    const std::map<std::string, double> served = JournalFigures();
    std::map<std::string, double> away;
    ASSERT_TRUE(kavex::test::WaitUntil(
        [&] {
            away = JournalFigures();
            return away["events"] > served.at("events") + 2000;
        },
        30000));
    EXPECT_EQ(away[road], served.at(road));
    ASSERT_TRUE(centre.Connect(iec104Port, 1));
    const std::size_t target = centre.Readings() + 2500;
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Readings() >= target; }, 30000)) << gateway.Out();
    centre.Disconnect();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0);
    const Verdict v = Judge(centre.Asdus(), 1);
    KAVEX_INVARIANT(EXPECT_EQ(v.lost, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.doubled, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.outOfOrder, 0u));
    const std::string out = gateway.Out();
    EXPECT_EQ(out.find("Event journal full"), std::string::npos) << out;
    for (const std::string& name : {road, usb})
        EXPECT_NE(out.find("Event journal: no centre has taken an event of " + name + " yet: it keeps its newest 45 "
                           "event(s)"),
                  std::string::npos)
            << out;
}

} // namespace journal_kill_test

#endif
