#pragma once
// The steps of the wall clock every road is proved against, and the three
// ways a step reaches the gateway: from outside (NTP, an operator: the
// gateway hears nothing), set by the gateway itself (a time synchronisation
// through the clock setter), and set in log-only mode (the setter runs, the
// clock stays). None of them may change a poll, timeout or retry.
#include <ctime>
#include <string>

#include "FakeClock.h"
#include "system/time/Clock.h"
#include "system/time/DateTime.h"

namespace kavex::test {

struct ClockStep {
    const char* name;
    long long us;
};

inline constexpr long long kSecondUs = 1000000LL;

inline constexpr ClockStep kClockSteps[] = {
    {"+1 s", kSecondUs},          {"-1 s", -kSecondUs},
    {"+60 s", 60 * kSecondUs},    {"-60 s", -60 * kSecondUs},
    {"+1 h", 3600 * kSecondUs},   {"-1 h", -3600 * kSecondUs},
    {"+1 day", 86400 * kSecondUs}, {"-1 day", -86400 * kSecondUs},
};

enum class StepKind { Outside, Set, LogOnly };

inline constexpr StepKind kStepKinds[] = {StepKind::Outside, StepKind::Set, StepKind::LogOnly};

inline const char* StepKindName(StepKind kind)
{
    switch (kind) {
    case StepKind::Outside: return "outside step";
    case StepKind::Set: return "set by the gateway";
    case StepKind::LogOnly: return "log-only set";
    }
    return "?";
}

// Steps the wall time by us the given way. Set and LogOnly go through the
// gateway's clock setter (UTC); LogOnly leaves the fake wall time where it
// was, as the log-only clock does. The clock: a FakeClock, or any installed
// clock with the same Step and LogOnlySetTime.
template <class SteppedClock>
bool StepWallClock(SteppedClock& clock, StepKind kind, long long us)
{
    if (kind == StepKind::Outside) {
        clock.Step(us);
        return true;
    }
    const timeval now = Gateway::System::Now();
    const long long target = static_cast<long long>(now.tv_sec) * kSecondUs + now.tv_usec + us;
    const time_t seconds = static_cast<time_t>(target / kSecondUs);
    struct tm fields {};
    gmtime_r(&seconds, &fields);
    clock.LogOnlySetTime(kind == StepKind::LogOnly);
    const bool set = libcpp::DateTime(fields, static_cast<uint16_t>(target % kSecondUs / 1000)).UpdateSystemTime(true);
    clock.LogOnlySetTime(false);
    return set;
}

// "+1 h, log-only set" for a trace.
inline std::string StepTrace(const ClockStep& step, StepKind kind)
{
    return std::string(step.name) + ", " + StepKindName(kind);
}

} // namespace kavex::test
