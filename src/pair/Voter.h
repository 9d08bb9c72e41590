#pragma once
// Which side of a pair should be active, by the table of fault priorities:
// pure, from what both sides report of themselves.
//
//   priority  fault          a side has it when
//   0 (worst) Stopping       it is being stopped (SIGTERM: a service stop, restart or update)
//   1         FieldLost      a field device it polls (or would poll) is not answering
//   2         CentreLost     no control centre holds a connection to it
//   3         JournalFault   its event journal cannot store (disk full, write errors)
//   4         PairLinkLost   the pair link is down (the partner heard on the station path only)
//
// The side whose worst fault is better (absent, or of a lower priority)
// ranks higher; equal worst faults compare the next ones, and so on. On
// equal faults the side already active stays active (a switchover costs a
// gap for no gain); where neither or both are active the preferred side
// wins. An operator's force names a side that wins whatever the faults but
// Stopping: a side being stopped cannot go on serving, so where one side
// alone is stopping the other wins even against a force (the force itself
// stays, and gives the side its work back once it runs again).
// The same table stands in docs/pair.md.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pair/PairSettings.h"

namespace Gateway::Pair {

enum Fault : uint8_t {
    Stopping = 0x10,
    FieldLost = 0x08,
    CentreLost = 0x04,
    JournalFault = 0x02,
    PairLinkLost = 0x01,
};
// The faults of a running side's health: what an operator's force overrides.
constexpr uint8_t kHealthFaults = FieldLost | CentreLost | JournalFault | PairLinkLost;
constexpr uint8_t kAllFaults = Stopping | kHealthFaults;
// Not a fault: added to a side's own faults while it has not yet counted
// them since its start (what it reports then is every fault it cannot rule
// out). Never weighed by the voter, never reported to the partner.
constexpr uint8_t kFaultsUncounted = 0x80;

// The faults in order of priority, worst first, with the names the log and
// the docs give them.
struct FaultRow {
    Fault fault;
    const char* name;
};
constexpr std::array<FaultRow, 5> kFaultTable{{
    {Stopping, "stopping"},
    {FieldLost, "lost field devices"},
    {CentreLost, "lost centre connection"},
    {JournalFault, "journal fault"},
    {PairLinkLost, "lost pair link"},
}};

// "lost field devices, journal fault" (or "none").
std::string FaultNames(uint8_t faults);

struct VoterInput {
    std::array<uint8_t, 2> faults{};         // by side
    std::array<bool, 2> active{};            // by side: active now
    Side preferred = Side::A;
    std::optional<Side> force;               // an operator's order
};

// The side that should be active.
Side Vote(const VoterInput& in);

} // namespace Gateway::Pair
