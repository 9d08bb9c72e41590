#include "pair/Voter.h"

#include <string>

namespace Gateway::Pair {

std::string FaultNames(uint8_t faults)
{
    std::string out;
    for (const FaultRow& row : kFaultTable)
        if (faults & row.fault)
            out += (out.empty() ? "" : ", ") + std::string(row.name);
    return out.empty() ? "none" : out;
}

Side Vote(const VoterInput& in)
{
    const bool stoppingA = (in.faults[0] & Stopping) != 0;
    const bool stoppingB = (in.faults[1] & Stopping) != 0;
    if (stoppingA != stoppingB)
        return stoppingA ? Side::B : Side::A;
    if (in.force)
        return *in.force;
    // The fault bits stand in priority order (the worst the highest bit), so
    // the side with the smaller number ranks higher, compared worst first.
    const uint8_t a = in.faults[0] & kAllFaults;
    const uint8_t b = in.faults[1] & kAllFaults;
    if (a != b)
        return a < b ? Side::A : Side::B;
    if (in.active[0] != in.active[1])
        return in.active[0] ? Side::A : Side::B;
    return in.preferred;
}

} // namespace Gateway::Pair
