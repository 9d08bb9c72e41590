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
