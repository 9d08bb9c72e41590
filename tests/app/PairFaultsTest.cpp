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

} // namespace kavex::test::pair_faults_test
