// The voter's table of fault priorities, as a table of cases.
#include <gtest/gtest.h>

#include "pair/Voter.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_voter_test {

namespace {

using namespace Gateway::Pair;

// Votes on a table of two-sided situations and checks the winner, then checks how a set of fault
// bits is turned into text. Each row gives both sides' fault bits and active flags, the preferred
// side and an optional forced side, and the loop copies them into a VoterInput. Each row is put to
// the vote twice, as written and mirrored, so a rule that favours a side by its position in the
// arrays shows up.
struct Case {
    const char* what;
    uint8_t faultsA, faultsB;
    bool activeA, activeB;
    Side preferred;
    std::optional<Side> force;
    Side winner;
};

TEST(VoterTest, FaultPrioritiesTiesAndForce)
{
    // Read together, the rows rank the faults from worst to mildest: Stopping, FieldLost,
    // CentreLost, JournalFault, PairLinkLost. The worst fault decides, not the number of faults: A
    // with FieldLost alone loses to B with three milder ones. A force overrides everything except
    // Stopping, and on equal faults the active side comes before the preferred one.
    const Case cases[] = {
        {"no faults, none active: the preferred side", 0, 0, false, false, Side::A, {}, Side::A},
        {"no faults, none active, b preferred", 0, 0, false, false, Side::B, {}, Side::B},
        {"no faults: the active side stays", 0, 0, false, true, Side::A, {}, Side::B},
        {"both active: the preferred side", 0, 0, true, true, Side::B, {}, Side::B},
        {"lost field devices rank below everything else", FieldLost, CentreLost | JournalFault | PairLinkLost, true,
         false, Side::A, {}, Side::B},
        {"lost centre below journal fault and pair link", CentreLost, JournalFault | PairLinkLost, true, false, Side::A,
         {}, Side::B},
        {"journal fault below lost pair link", PairLinkLost, JournalFault, false, true, Side::B, {}, Side::A},
        {"equal worst fault: the next decides", FieldLost | PairLinkLost, FieldLost, true, false, Side::A, {}, Side::B},
        {"equal faults: the active side stays", CentreLost, CentreLost, false, true, Side::A, {}, Side::B},
        {"equal faults, none active: the preferred side", JournalFault, JournalFault, false, false, Side::B, {},
         Side::B},
        {"force beats faults", FieldLost, 0, false, true, Side::B, Side::A, Side::A},
        {"force beats every fault of a running side at once", kHealthFaults, 0, false, true, Side::B, Side::A,
         Side::A},
        {"stopping ranks below every other fault", Stopping, kHealthFaults, true, false, Side::A, {}, Side::B},
        {"stopping beats a force of the stopping side", Stopping, 0, true, false, Side::A, Side::A, Side::B},
        {"both stopping: the active side stays", Stopping, Stopping, false, true, Side::A, {}, Side::B},
        {"both stopping: a force still counts", Stopping, Stopping, false, true, Side::A, Side::A, Side::A},
        {"force beats the active side", 0, 0, true, false, Side::A, Side::B, Side::B},
        {"bits outside the table count for nothing", 0x40, 0, true, false, Side::B, {}, Side::A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoterInput in;
        in.faults = {c.faultsA, c.faultsB};
        in.active = {c.activeA, c.activeB};
        in.preferred = c.preferred;
        in.force = c.force;
        EXPECT_EQ(Vote(in), c.winner);
        // The same question asked with the sides swapped answers the other side.
        VoterInput swapped = in;
        // Each input that names a side has to be turned, or the mirrored vote would be a different
        // question and Other(c.winner) would no longer be its answer.
        swapped.faults = {c.faultsB, c.faultsA};
        swapped.active = {c.activeB, c.activeA};
        swapped.preferred = Other(c.preferred);
        if (c.force)
            swapped.force = Other(*c.force);
        EXPECT_EQ(Vote(swapped), Other(c.winner));
    }
}

TEST(VoterTest, FaultNamesFollowTheTable)
{
    EXPECT_EQ(FaultNames(0), "none");
    // The bits carry no order of their own, so the text is listed worst fault first, whatever the
    // order of the operands.
    EXPECT_EQ(FaultNames(PairLinkLost | FieldLost), "lost field devices, lost pair link");
    EXPECT_EQ(FaultNames(Stopping | CentreLost), "stopping, lost centre connection");
}

} // namespace

} // namespace pair_voter_test
