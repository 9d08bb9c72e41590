// The bdSeq a side of a pair takes for a session (its own or its
// partner's), and when the session's CONNECT may leave.
#include <vector>

#include <gtest/gtest.h>

#include "system/ActingGate.h"
#include "system/PairBirthSequence.h"

namespace {

struct Clean {
    Clean()
    {
        Gateway::System::ClearActingGate();
        Gateway::System::ClearPairBdSeq();
    }
    ~Clean()
    {
        Gateway::System::ClearActingGate();
        Gateway::System::ClearPairBdSeq();
    }
};

// One side of a pair (its lease an hour long) or a gateway alone, with its
// partner heard or not.
void SetSide(bool pair, bool listening)
{
    if (pair)
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    Gateway::System::SetPartnerListening(listening);
}

// The later of the side's own saved value and the partner's latest (counted
// round at 256): a partner woken from a freeze reports the value it had
// then, and a side's own file may be stale; a partner that gave up an
// attempt before its CONNECT left takes its value back. One after that
// while the partner may have acted unheard: it may have spent that value.
TEST(PairBirthSequence, ASessionTakesTheLaterOfItsOwnBdSeqAndItsPartnersLatest)
{
    const struct {
        const char* what;
        std::optional<uint64_t> saved;
        std::vector<uint64_t> partner;  // the partner's reports, in order
        bool unheard;                   // the partner may have acted unheard
        uint64_t taken;
    } cases[] = {
        {"no pair", 8, {}, false, 8},
        {"nothing saved, no partner", std::nullopt, {}, false, 0},
        {"nothing saved", std::nullopt, {14}, false, 14},
        {"its own file stale", 3, {14}, false, 14},
        {"it acted since the partner's report", 16, {14}, false, 16},
        {"the partner's later reports", 3, {14, 15, 16}, false, 16},
        {"the partner took its value back", 3, {14, 15, 14}, false, 14},
        {"after 255 comes 0", 250, {3}, false, 3},
        {"0 comes after 255", 3, {250}, false, 3},
        {"a value beyond 255 is counted round", 3, {256 + 9}, false, 9},
        {"the partner may have acted unheard with its value", 3, {14}, true, 15},
        {"the partner may have acted unheard with ours", 16, {14}, true, 17},
        {"the partner may have acted unheard, at 255", 255, {}, true, 0},
    };
    const Clean clean;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Clean each;
        Gateway::System::SetPartnerUnheard(c.unheard);
        for (const uint64_t v : c.partner)
            Gateway::System::AdoptPartnerBdSeq(v);
        EXPECT_EQ(Gateway::System::BdSeqToTake(c.saved), c.taken);
    }
}

// A session's CONNECT leaves with the bdSeq before `next` only once the
// partner's latest of this side's values (the one its latest report echoed)
// is `next` or later, or when no partner is heard, or without a pair.
TEST(PairBirthSequence, ASessionWaitsUntilThePartnerHoldsTheNextBdSeq)
{
    const struct {
        const char* what;
        bool pair;
        bool listening;
        std::vector<std::optional<uint64_t>> echoed;  // in order
        uint64_t next;
        bool may;
    } cases[] = {
        {"no pair", false, true, {}, 15, true},
        {"no partner heard", true, false, {}, 15, true},
        {"the partner has heard nothing of this side's", true, true, {}, 15, false},
        {"the partner echoed a report without a value", true, true, {std::nullopt}, 15, false},
        {"the partner holds the value before", true, true, {14}, 15, false},
        {"the partner holds the next", true, true, {14, 15}, 15, true},
        {"the partner holds a later one", true, true, {16}, 15, true},
        {"this side took its value back since", true, true, {16, 14}, 15, false},
        {"the next, counted round", true, true, {0}, 0, true},
        {"the value before, counted round", true, true, {255}, 0, false},
    };
    const Clean clean;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Clean each;
        SetSide(c.pair, c.listening);
        for (const std::optional<uint64_t>& v : c.echoed)
            Gateway::System::PartnerHeardBdSeq(v);
        EXPECT_EQ(Gateway::System::PartnerKnowsBdSeq(c.next), c.may);
    }
}

// A session takes no bdSeq while its partner, heard, may have acted unheard:
// the partner's report that echoes one of ours says what it took (taken at
// once, the session would skip a value for nothing). Unheard and silent,
// the partner may never say it: the session takes one more.
TEST(PairBirthSequence, ASessionTakesABdSeqOnceItIsSettled)
{
    const struct {
        const char* what;
        bool pair, listening, unheard;
        bool settled;
    } cases[] = {
        {"no pair", false, true, true, true},
        {"the partner heard, nothing unheard", true, true, false, true},
        {"the partner heard, it may have acted unheard", true, true, true, false},
        {"the partner silent, it may have acted unheard", true, false, true, true},
    };
    const Clean clean;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Clean each;
        SetSide(c.pair, c.listening);
        Gateway::System::SetPartnerUnheard(c.unheard);
        EXPECT_EQ(Gateway::System::BdSeqSettled(), c.settled);
    }
}

// The pair reports at once what the edge node took, not a heartbeat later.
TEST(PairBirthSequence, ANewValueIsToldOnce)
{
    const Clean clean;
    EXPECT_FALSE(Gateway::System::TakeBdSeqChanged());
    Gateway::System::NoteNextBdSeq(15);
    EXPECT_TRUE(Gateway::System::TakeBdSeqChanged());
    EXPECT_FALSE(Gateway::System::TakeBdSeqChanged());
    Gateway::System::NoteNextBdSeq(15);
    EXPECT_FALSE(Gateway::System::TakeBdSeqChanged());
}

} // namespace
