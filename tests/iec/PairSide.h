#pragma once
// This gateway as the acting side of a pair for a test's time: its lease
// runs an hour from Acting() (the constructor calls it), Yield() ends it, and
// the acting gate and the operator's orders are cleared at the end.
#include "system/ActingGate.h"
#include "system/PairOrders.h"

namespace kavex::test::iec {

struct PairSide {
    PairSide() { Acting(); }
    ~PairSide()
    {
        Gateway::System::ClearPairOrders();
        Gateway::System::ClearActingGate();
    }
    static void Acting() { Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000); }
    static void Yield() { Gateway::System::SetActingLease(0); }
};

} // namespace kavex::test::iec
