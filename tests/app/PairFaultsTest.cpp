// The faults a side of a pair reports to the voter, from what its main tick
// counts: each input alone and together.
#include <gtest/gtest.h>

#include "app/ServiceStatus.h"
#include "pair/Voter.h"

namespace kavex::test::pair_faults_test {

using Gateway::App::PairFaults;
using Gateway::App::ServiceCounts;
namespace P = Gateway::Pair;

ServiceCounts Counts(std::size_t centres, std::size_t connected, std::size_t lines, std::size_t linesLost)
{
    ServiceCounts c;
    c.channels = centres + lines;
    c.centres = centres;
    c.centresConnected = connected;
    c.fieldLines = lines;
    c.fieldLinesLost = linesLost;
    return c;
}

TEST(PairFaults, EachInputCountsWhereTheGatewayHasLostIt)
{
    const struct {
        const char* name;
        ServiceCounts counts;
        bool journalFailing;
        uint8_t faults;
    } cases[] = {
        {"all well", Counts(2, 1, 2, 0), false, 0},
        {"one of two field lines lost every device", Counts(2, 1, 2, 1), false, P::FieldLost},
        {"no centre connected of two", Counts(2, 0, 2, 0), false, P::CentreLost},
        {"a plant without centres never lacks one", Counts(0, 0, 1, 0), false, 0},
        {"the journal cannot write", Counts(1, 1, 1, 0), true, P::JournalFault},
        {"everything at once", Counts(1, 0, 1, 1), true, P::FieldLost | P::CentreLost | P::JournalFault},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairFaults(c.counts, c.journalFailing), c.faults) << c.name;
}

// Lost centre connection reaches the voter only once no centre has held a
// connection to the side for the hold, counted from its start as from its
// last connection: a centre that reaches the partner a moment before this
// side (at the start, or opening its connection again) moves no work.
TEST(PairFaults, LostCentreConnectionCountsOnlyAfterTheHold)
{
    const uint64_t hold = Gateway::App::kCentreLostHoldMs;
    const struct {
        const char* name;
        // This side holds a centre's connection in [from, until) and again
        // from `again` on.
        uint64_t connectedFrom, connectedUntil, again;
        uint64_t lostFrom;  // CentreLost from here on (0: never, up to 20 s)
    } cases[] = {
        {"reached a moment after the start", 200, UINT64_MAX, UINT64_MAX, 0},
        {"never reached", 0, 0, UINT64_MAX, hold},
        {"reached, then its connection opened again within the hold", 200, 5000, 5000 + hold - 100, 0},
        // The hold counts from the last look (every 100 ms) that found a connection.
        {"reached, then lost for good", 200, 5000, UINT64_MAX, 4900 + hold},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::App::PairFaultsJudge judge(1000);
        uint64_t lostFrom = 0;
        for (uint64_t t = 0; t <= 20000; t += 100) {
            const bool connected = (t >= c.connectedFrom && t < c.connectedUntil) || t >= c.again;
            const uint8_t faults = judge.Judge(Counts(1, connected ? 1 : 0, 1, 0), false, 1000 + t);
            if ((faults & P::CentreLost) && lostFrom == 0)
                lostFrom = t;
            EXPECT_EQ(faults & ~P::CentreLost, 0) << t;
        }
        EXPECT_EQ(lostFrom, c.lostFrom);
    }
}

// The tick is what looks at the faults: on a pair it never sleeps past
// their period, whatever else is due (a field line whose last device was
// just removed has nothing due for its remove time).
TEST(PairFaults, TheTickLooksAtThemWithinTheirPeriod)
{
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        std::chrono::microseconds watchdog;
        bool pair;
        milliseconds heartbeat;
    } cases[] = {
        {"alone, no watchdog: the tick's heartbeat", milliseconds(0), false, milliseconds(1000)},
        {"alone, a 2 s watchdog: a quarter of it", milliseconds(2000), false, milliseconds(500)},
        {"alone, a 20 s watchdog: the heartbeat", milliseconds(20000), false, milliseconds(1000)},
        {"a pair, no watchdog: the faults' period", milliseconds(0), true, Gateway::App::kPairFaultsPeriod},
        {"a pair, a 20 s watchdog: the faults' period", milliseconds(20000), true, Gateway::App::kPairFaultsPeriod},
        {"a pair, a 200 ms watchdog: a quarter of it", milliseconds(200), true, milliseconds(50)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Gateway::App::TickHeartbeat(c.watchdog, c.pair), c.heartbeat) << c.name;
}

} // namespace kavex::test::pair_faults_test
