// The bdSeq a side of a pair takes from its partner's reports: only a side
// that may not act takes it; the side that acts keeps its own, whatever a
// partner woken from a freeze reports.
#include <gtest/gtest.h>

#include "system/ActingGate.h"
#include "system/PairBirthSequence.h"

namespace {

TEST(PairBirthSequence, OnlyASideThatMayNotActTakesThePartnersBdSeq)
{
    enum class Gate { None, Standby, Active, Lapsed };
    const struct {
        const char* what;
        Gate gate;
        bool taken;
    } cases[] = {
        {"no pair", Gate::None, true},
        {"the standby", Gate::Standby, true},
        {"the active side", Gate::Active, false},
        {"a side whose lease ran out (frozen and woken)", Gate::Lapsed, true},
    };
    struct Restore {
        ~Restore()
        {
            Gateway::System::ClearActingGate();
            Gateway::System::ClearPairBdSeq();
        }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gateway::System::ClearActingGate();
        Gateway::System::ClearPairBdSeq();
        const uint64_t now = Gateway::System::SteadyMs();
        switch (c.gate) {
        case Gate::None: break;
        case Gate::Standby: Gateway::System::SetActingLease(0); break;
        case Gate::Active: Gateway::System::SetActingLease(now + 3600 * 1000); break;
        case Gate::Lapsed: Gateway::System::SetActingLease(now > 1 ? now - 1 : 0); break;
        }
        // This side's edge node saved 8 for its next session; the partner
        // reports 5.
        Gateway::System::NoteNextBdSeq(8);
        Gateway::System::AdoptPartnerBdSeq(5);
        EXPECT_EQ(Gateway::System::NextBdSeq(), c.taken ? 5u : 8u);
        EXPECT_EQ(Gateway::System::TakeAdoptedBdSeq(), c.taken ? std::optional<uint64_t>(5) : std::nullopt);
    }
}

} // namespace
