// A step of the wall clock of any size, either way, made from outside, set
// by a time synchronisation or only logged, changes nothing of a pair's
// timers: two sides on loopback with a witness (so the active side acts
// under a lease), on real time, side b preferred and active; across every
// step side b keeps acting without a gap, side a hears it without a gap and
// never claims, and the echoed heartbeats that extend b's lease come at the
// same pace after the steps as before them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "ClockSteps.h"
#include "PairSockets.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_clock_step_test {

namespace {

using namespace Gateway::Pair;
using kavex::test::ClockStep;
using kavex::test::kClockSteps;
using kavex::test::kSecondUs;
using kavex::test::kStepKinds;
using kavex::test::StepKind;
using kavex::test::pair::ReservedPort;
using kavex::test::pair::Witness;
using kavex::test::pair::WitnessedSettings;
using kavex::test::pair::WaitFor;

// The machine's clocks with a wall clock of its own: the wall time is the
// real one plus an offset a step or a setting moves; the monotonic time is
// the machine's. Setting the time only moves the offset (or, log-only,
// nothing).
class SteppedRealClock : public Gateway::System::Clock {
public:
    SteppedRealClock() : m_previous(Gateway::System::SetClock(this)) {}
    ~SteppedRealClock() override { Gateway::System::SetClock(m_previous); }

    timeval Now() const override
    {
        const long long us = RealUs() + m_offsetUs.load();
        return timeval{static_cast<time_t>(us / kSecondUs), static_cast<suseconds_t>(us % kSecondUs)};
    }
    timespec Monotonic() const override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts;
    }
    int SetTime(const timeval& tv) override
    {
        if (!m_logOnly)
            m_offsetUs.store(static_cast<long long>(tv.tv_sec) * kSecondUs + tv.tv_usec - RealUs());
        return 0;
    }
    int AdjTime(const timeval*, timeval* oldDelta) override
    {
        if (oldDelta)
            *oldDelta = timeval{0, 0};
        return 0;
    }
    int AdjTimex(struct timex*) override { return 0; }
    void Sync() override {}

    void Step(long long us) { m_offsetUs += us; }
    // From now on setting the time moves nothing (or moves it again).
    void LogOnlySetTime(bool logOnly) { m_logOnly = logOnly; }

private:
    static long long RealUs()
    {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return static_cast<long long>(tv.tv_sec) * kSecondUs + tv.tv_usec;
    }
    std::atomic<long long> m_offsetUs{0};
    std::atomic<bool> m_logOnly{false};
    Gateway::System::Clock* m_previous;
};

// What the window of watching saw.
struct Watched {
    int activeGaps = 0;   // samples where b did not act
    int heardGaps = 0;    // samples where a did not hear b
    int otherRoles = 0;   // samples where b was not active or a not standby
    int extensions = 0;   // times b's lease moved on
};

TEST(PairClockStep, NoStepChangesTheHeartbeatsTheLeaseOrTheSilenceTimers)
{
    SteppedRealClock clock;
    const ReservedPort pa, pb, pw;
    const Witness witness(pw);
    ASSERT_TRUE(witness.Listening());
    const uint64_t sum = PlantChecksum("setup", WitnessedSettings(Side::A, pa, pb, pw, 5000, 2000).SharedText());
    std::mutex leaseLock;
    uint64_t leaseUntil = 0;
    int extensions = 0;
    PairHooks hooksA, hooksB;
    hooksA.lease = [](uint64_t) {};
    hooksB.lease = [&](uint64_t untilMs) {
        std::lock_guard<std::mutex> hold(leaseLock);
        if (untilMs > leaseUntil && untilMs != UINT64_MAX)
            ++extensions;
        leaseUntil = untilMs;
    };
    PairService b(WitnessedSettings(Side::B, pa, pb, pw, 5000, 2000), sum, hooksB);
    b.Start();
    PairService a(WitnessedSettings(Side::A, pa, pb, pw, 5000, 2000), sum, hooksA);
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return b.IsActive() && a.GetRole() == Role::Standby && a.PartnerHeard(); }))
        << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());

    // Samples every 2 ms for ms.
    const auto watch = [&](int ms) {
        Watched w;
        int startExtensions = 0;
        {
            std::lock_guard<std::mutex> hold(leaseLock);
            startExtensions = extensions;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            w.activeGaps += b.IsActive() ? 0 : 1;
            w.heardGaps += a.PartnerHeard() ? 0 : 1;
            w.otherRoles += b.GetRole() == Role::Active && a.GetRole() == Role::Standby ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> hold(leaseLock);
        w.extensions = extensions - startExtensions;
        return w;
    };

    int before = 0, after = 0;
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(kavex::test::StepTrace(step, kind));
            const Watched w0 = watch(300);
            ASSERT_TRUE(kavex::test::StepWallClock(clock, kind, step.us));
            const Watched w1 = watch(300);
            for (const Watched& w : {w0, w1}) {
                EXPECT_EQ(w.activeGaps, 0) << "b stopped acting";
                EXPECT_EQ(w.heardGaps, 0) << "a lost b";
                EXPECT_EQ(w.otherRoles, 0) << "a role changed";
            }
            EXPECT_GT(w1.extensions, 0) << "b's lease no longer moves on";
            before += w0.extensions;
            after += w1.extensions;
            // Back to the real time, so the steps do not add up.
            if (kind == StepKind::Outside) {
                clock.Step(-step.us);
            } else if (kind == StepKind::Set) {
                ASSERT_TRUE(kavex::test::StepWallClock(clock, kind, -step.us));
            }
        }
    }
    // Heartbeats every 50 ms, some 6 a window, 24 windows each side.
    EXPECT_GE(before, 100);
    EXPECT_NEAR(after, before, before / 10);
    a.Stop();
    b.Stop();
}

} // namespace

} // namespace pair_clock_step_test
