/*
 * Drives the GPS time synchronisation with made-up exchanges on a fake clock and checks what
 * reaches the host, the kernel calls, the log and the files. Each exchange moves the fake clock
 * on, so a whole measurement window passes without real waiting. The first accepted window steps
 * the clock through the host; later ones slew it with adjtime, and the third slew also measures
 * the drift, hands it to adjtimex and stores it. Where one test builds several modules, it clears
 * the log or the files between them, because the fixture shares both.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "coprocessor/CoprocessorTestSupport.h"
#include "ClockSteps.h"
#include "LogCapture.h"
#include "coprocessor/clock/GpsSyncModule.h"

using namespace protocol::Qv7;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using kavex::test::DataTree;
using kavex::test::FakeClockHost;
using kavex::test::LogCapture;
using kavex::test::RecordingClock;
using kavex::test::TempDir;

namespace {

// The modules are locals of the tests, so they are destroyed before the clock, the host and the
// file tree they work with.
class GpsSync : public ::testing::Test {
protected:
    // One exchange of rttUs round trip whose module time lies offsetUs
    // ahead of the local midpoint; exchanges follow each other every 333 ms.
    void Exchange(GpsSyncModule& m, long long offsetUs, long long rttUs = 10000, bool valid = true)
    {
        // The module receives and answers at the same instant, so the whole round trip is line
        // time. With rttUs 10000 and offsetUs 41000 the module time is t0 + 46000, which is 41 ms
        // past the midpoint t0 + 5000. A round trip above 333000 would make the last advance
        // negative.
        const ptime t0 = UniversalNow();
        clock.Advance(rttUs);
        const ptime t3 = UniversalNow();
        const ptime module = t0 + microseconds(rttUs / 2 + offsetUs);
        m.Sync(t0, module, module, t3, valid);
        clock.Advance(333000 - rttUs);
    }
    // Exchanges until the current window is evaluated.
    void Cycle(GpsSyncModule& m, long long offsetUs)
    {
        // Read before the loop because the last exchange evaluates the window and may change its
        // size. The count matches one window only if the window is empty at the start.
        const uint32_t n = m.GetWindowSize();
        for (uint32_t i = 0; i < n; ++i)
            Exchange(m, offsetUs);
    }
    long long LastSlewUs() const
    {
        // Both fields carry the same sign, so they add up: -1 s and -500000 us give -1500000.
        // Without an adjtime call the result is 0, the same as for a slew of zero.
        const auto calls = clock.AdjTimeCalls();
        if (calls.empty())
            return 0;
        return static_cast<long long>(calls.back().tv_sec) * 1000000 + calls.back().tv_usec;
    }

    DataTree tree;
    // 2026-01-01 00:00:00 UTC, well past the 2013 limit below which a time is refused.
    RecordingClock clock{1767225600};
    FakeClockHost host;
    LogCapture log{"Gateway.Gps"};
};

TEST_F(GpsSync, ConstructionGivesTheStoredDriftToTheKernelThroughTheClockSeam)
{
    // Tick 10000 is the nominal rate, and one tick more or less is 100 ppm, or 8.64 s per day. Of
    // 12.5 s per day the tick takes 8.64; the remaining 3.86 s, 44.676 ppm, go into freq in units
    // of 1/65536 ppm, giving 2927881. A full minute is already out of range and unreadable text
    // counts as no drift, so both leave the nominal rate.
    struct Case {
        const char* file;  // null: no drift file
        long tick;
        long freq;
        const char* line;
    } cases[] = {
        {nullptr, 10000, 0, "Time drift set to default: 00:00:00"},
        {"-00:00:12.5", 9999, -2927881, "Read time drift from file: -00:00:12.500000"},
        {"00:00:12.5\n", 10001, 2927881, "Read time drift from file: 00:00:12.500000"},
        {"00:01:00", 10000, 0, "drift out of acceptable range"},
        {"not-a-duration", 10000, 0, "Time drift set to default: 00:00:00"},
    };
    for (const auto& c : cases) {
        // Keeps the case without a file independent of its place in the table.
        std::filesystem::remove(tree.Data("stats/time_drift"));
        if (c.file)
            tree.WriteData("stats/time_drift", c.file);
        // This clock takes the module's calls in place of the fixture's, so each case starts with
        // an empty record.
        RecordingClock local;
        log.Clear();
        GpsSyncModule m(host, 30);
        const auto calls = local.TimexCalls();
        ASSERT_EQ(calls.size(), 1u) << (c.file ? c.file : "none");
        // ADJ_TICK (0x4000) with ADJ_FREQUENCY (0x0002): both values are set in one call.
        EXPECT_EQ(calls[0].modes, 16386u);
        EXPECT_EQ(calls[0].tick, c.tick) << (c.file ? c.file : "none");
        EXPECT_EQ(calls[0].freq, c.freq) << (c.file ? c.file : "none");
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        EXPECT_TRUE(log.ContainsFragment("adjtimex (set system time) ret=0 modes=16386 freq="));
        // Nothing but adjtimex: the clock is neither set nor slewed.
        EXPECT_TRUE(local.SetTimeCalls().empty());
        EXPECT_TRUE(local.AdjTimeCalls().empty());
    }
}

TEST_F(GpsSync, CorrectionFilesTheMillisecondFileWins)
{
    {
        GpsSyncModule none(host, 30);
        EXPECT_EQ(none.GetCorrection(), microseconds(0));
        EXPECT_TRUE(log.Contains("GpsSyncModule: failed to open gps correcition file"));
        EXPECT_TRUE(log.Contains("Failed to read GPS time correction from file."));
    }
    // Blanks before the duration and text after it do not matter.
    tree.WriteProduct("gps_correction", "  0:00:01.5 trailing");
    log.Clear();
    {
        GpsSyncModule durationOnly(host, 30);
        EXPECT_EQ(durationOnly.GetCorrection(), milliseconds(1500));
        EXPECT_TRUE(log.Contains("GPS time correction set to 00:00:01.500000"));
        EXPECT_TRUE(log.Contains("Failed to read GPS time correction from file."));
    }
    tree.WriteProduct("gps_correction_ms", " -250\n");
    log.Clear();
    GpsSyncModule both(host, 30);
    // The millisecond value replaces the duration instead of adding to it: -250 ms, not 1250 ms.
    EXPECT_EQ(both.GetCorrection(), milliseconds(-250));
    EXPECT_TRUE(log.Contains("GPS time correction set to -00:00:00.250000"));
}

TEST_F(GpsSync, TheNinetiethValidExchangeStepsTheClockOnce)
{
    GpsSyncModule m(host, 30);
    EXPECT_EQ(m.GetSyncInterval(), milliseconds(333));
    // With the ninetieth exchange at 41 ms the sorted window holds thirty offsets of 40 ms,
    // thirty-one of 41 and twenty-nine of 42, so its middle entry is 41 ms.
    for (int i = 0; i < 89; ++i)
        Exchange(m, 40000 + (i % 3) * 1000);  // offsets 40, 41, 42 ms
    EXPECT_TRUE(host.calls.empty());
    EXPECT_FALSE(m.IsClockSet());

    // Written out because the expected time needs this exchange's t3, and Exchange would move the
    // clock on after Sync.
    const ptime t0 = UniversalNow();
    clock.Advance(10000);
    const ptime t3 = UniversalNow();
    m.Sync(t0, t0 + microseconds(5000 + 41000), t0 + microseconds(5000 + 41000), t3, true);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].time, t3 + milliseconds(41));  // now + median offset
    EXPECT_EQ(host.calls[0].correction, microseconds(0));
    EXPECT_EQ(host.calls[0].source, "RTC");
    EXPECT_TRUE(host.calls[0].noForward);
    EXPECT_EQ(clock.SetTimeCalls().size(), 1u);
    EXPECT_TRUE(m.IsClockSet());
    EXPECT_TRUE(clock.AdjTimeCalls().empty());
    EXPECT_TRUE(log.ContainsFragment("max data: 90"));
}

TEST_F(GpsSync, InvalidExchangesDoNotCountAndAreReportedWhileGpsIsOff)
{
    GpsSyncModule m(host, 30);
    for (int i = 0; i < 89; ++i)
        Exchange(m, 0);
    for (int i = 0; i < 3; ++i)
        Exchange(m, 0, 10000, false);
    EXPECT_TRUE(host.calls.empty());
    int invalidLines = 0;
    // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
    for (const auto& line : log.Messages())
        invalidLines += line.rfind("GPS signal invalid, RTC time was ", 0) == 0;
    EXPECT_EQ(invalidLines, 3);
    // With GPS off nothing is marked.
    EXPECT_EQ(host.setInvalid, 0);
    // The ninetieth valid exchange: the three invalid ones neither filled the window nor emptied
    // it.
    Exchange(m, 0);
    EXPECT_EQ(host.calls.size(), 1u);
}

TEST_F(GpsSync, GpsValidityIsMirroredIntoTheMarkerAndTheCore)
{
    host.gpsEnabled = true;
    GpsSyncModule m(host, 30);
    // With GPS enabled the signal counts as invalid from construction until a valid exchange
    // arrives.
    EXPECT_TRUE(TempDir::Exists(tree.Data("gps_is_enabled")));
    EXPECT_TRUE(TempDir::Exists(tree.Data("errors/gps_invalid")));
    EXPECT_EQ(host.setInvalid, 1);

    Exchange(m, 0);
    EXPECT_FALSE(TempDir::Exists(tree.Data("errors/gps_invalid")));
    EXPECT_EQ(host.clearInvalid, 1);
    EXPECT_TRUE(log.Contains("GPS signal OK"));

    // Only the change from valid to invalid marks and logs, so two bad exchanges give one line and
    // raise setInvalid from 1 to 2. With GPS off each bad exchange is logged.
    Exchange(m, 0, 10000, false);
    Exchange(m, 0, 10000, false);
    EXPECT_TRUE(TempDir::Exists(tree.Data("errors/gps_invalid")));
    EXPECT_EQ(host.setInvalid, 2);
    int invalidLines = 0;
    for (const auto& line : log.Messages())
        invalidLines += line.rfind("GPS signal invalid", 0) == 0;
    EXPECT_EQ(invalidLines, 1);

    m.SetGpsEnabled(false);
    EXPECT_FALSE(TempDir::Exists(tree.Data("gps_is_enabled")));
}

TEST_F(GpsSync, AMarkerLeftByAnEarlierRunIsClearedByTheFirstValidExchange)
{
    tree.WriteData("errors/gps_invalid", "");
    GpsSyncModule m(host, 30);
    // With GPS off the module has marked nothing itself, so the file found on disk must be enough
    // to make it clear the state.
    Exchange(m, 0);
    EXPECT_FALSE(TempDir::Exists(tree.Data("errors/gps_invalid")));
    EXPECT_EQ(host.clearInvalid, 1);
}

TEST_F(GpsSync, LongRoundTripsAreDroppedBeforeTheMedian)
{
    GpsSyncModule m(host, 30);
    for (int i = 0; i < 89; ++i)
        Exchange(m, 1000);
    // The median is 1 ms with or without this entry, so the count 89/90 is what shows the drop.
    // The entry still helps to fill the window, otherwise nothing would be evaluated here.
    Exchange(m, 900000, 100000);  // a slow exchange with a wild offset
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_TRUE(log.ContainsFragment(") count: 89/90"));
    EXPECT_TRUE(log.ContainsFragment("offset: 00:00:00.001000(00:00:00.001000) avg: "));
}

TEST_F(GpsSync, SlewsAreDampedIn64Bits)
{
    GpsSyncModule m(host, 30);
    // The first window steps the clock; slews start with the one after it.
    Cycle(m, 0);
    ASSERT_TRUE(m.IsClockSet());
    // All exchanges of a cycle have the same offset, which is therefore the median. Sign aside,
    // the cases fit three bands: up to 200 us is slewed whole, up to 1000 us by half, more by a
    // fifth, truncated toward zero. So 1000 gives 500 but 1001 gives 200. The last median is 2^32
    // + 1000; cut to 32 bits it would give 500.
    struct Case {
        long long median;
        long long slew;
    } cases[] = {
        {1500, 300},  {1000, 500},  {1001, 200},  {200, 200},
        {-5000, -1000}, {201, 100}, {-150, -150},
        // About 71.6 minutes: its low 32 bits alone would read as 1000 us.
        {4294968296LL, 858993659LL},
    };
    for (const auto& c : cases) {
        Cycle(m, c.median);
        EXPECT_EQ(LastSlewUs(), c.slew) << c.median;
    }
    EXPECT_EQ(host.calls.size(), 1u);  // stepped once, slewed afterwards
}

TEST_F(GpsSync, WindowGrowsWithTheTimeSinceTheStep)
{
    GpsSyncModule m(host, 30);
    Cycle(m, 0);
    // The step leaves the size at 90; the slew that follows enlarges it.
    EXPECT_EQ(m.GetWindowSize(), 90u);
    // The first slew comes one window (about 30 s) after the step.
    Cycle(m, 0);
    EXPECT_EQ(m.GetWindowSize(), 215u);
    clock.Advance(3600LL * 1000000);
    Cycle(m, 0);
    EXPECT_GE(m.GetWindowSize(), 900u);
    clock.Advance(4 * 3600LL * 1000000);
    Cycle(m, 0);
    // Hours after the step the size stops at its upper limit: 5700 exchanges of 333 ms, about 32
    // minutes.
    EXPECT_EQ(m.GetWindowSize(), 5700u);
}

// The window after the step grows with the time since the step, and the
// third slew measures the drift over the time since the first two: both on
// the monotonic clock. A step of the wall clock after the module's own step
// and again before the third slew, of any size, either way, made from
// outside, set by a synchronisation or only logged, changes neither the
// window nor the drift found without it.
TEST_F(GpsSync, AClockStepChangesNoWindowAndNoDriftMeasurement)
{
    struct Result {
        uint32_t window = 0;
        boost::posix_time::time_duration drift;
    };
    const auto run = [&](const kavex::test::ClockStep* step, kavex::test::StepKind kind) {
        Result r;
        // The third slew of an earlier run stored its drift; read at construction, it would give
        // this run a different start.
        std::filesystem::remove(tree.Data("stats/time_drift"));
        GpsSyncModule m(host, 30);
        Cycle(m, 0);
        if (step) {
            EXPECT_TRUE(kavex::test::StepWallClock(clock, kind, step->us));
        }
        // Offsets are made relative to the local midpoint, so a wall clock step does not show in
        // the exchanges themselves.
        Cycle(m, 150);
        r.window = m.GetWindowSize();
        // A window of its largest size at most (a wrong one never fills).
        if (r.window > 5700)
            return r;
        Cycle(m, 150);
        if (step) {
            EXPECT_TRUE(kavex::test::StepWallClock(clock, kind, step->us));
        }
        Cycle(m, 150);
        r.drift = m.GetDrift();
        return r;
    };
    const Result without = run(nullptr, kavex::test::StepKind::Outside);
    EXPECT_EQ(without.window, 215u);
    // If the drift were zero here, the comparisons below could pass without any measurement.
    EXPECT_GT(without.drift, microseconds(0));
    for (const kavex::test::ClockStep& step : kavex::test::kClockSteps) {
        for (kavex::test::StepKind kind : kavex::test::kStepKinds) {
            SCOPED_TRACE(kavex::test::StepTrace(step, kind));
            const Result with = run(&step, kind);
            EXPECT_EQ(with.window, without.window);
            EXPECT_EQ(with.drift, without.drift);
        }
    }
}

TEST_F(GpsSync, TheThirdSlewMeasuresTheDriftAndWritesItThroughARename)
{
    GpsSyncModule m(host, 30);
    Cycle(m, 0);
    // The cycle before stepped the clock; this one and the next are slews one and two, which leave
    // the drift and its file alone.
    Cycle(m, 150);
    Cycle(m, 150);
    EXPECT_EQ(m.GetSlewCount(), 2u);
    EXPECT_EQ(clock.TimexCalls().size(), 1u);  // construction only
    EXPECT_FALSE(TempDir::Exists(tree.Data("stats/time_drift")));
    EXPECT_EQ(m.GetDrift(), microseconds(0));

    Cycle(m, 150);
    EXPECT_EQ(m.GetSlewCount(), 3u);
    ASSERT_EQ(clock.TimexCalls().size(), 2u);
    EXPECT_EQ(clock.TimexCalls()[1].modes, 16386u);
    EXPECT_GT(m.GetDrift(), microseconds(0));  // the clock was behind: it loses time
    EXPECT_GT(clock.TimexCalls()[1].freq, 0);
    const std::string text = TempDir::Read(tree.Data("stats/time_drift"));
    EXPECT_EQ(text, boost::posix_time::to_simple_string(m.GetDrift()));
    EXPECT_TRUE(log.ContainsFragment("Clock slew - period: "));
    EXPECT_TRUE(log.Contains("Time drift successfully written to file: " + text));
    // Only the drift file itself is left in the folder.
    int files = 0;
    // A temporary file left over from the write would raise this count.
    for (const auto& e : std::filesystem::directory_iterator(tree.Data("stats")))
        files += e.path().filename() != ".keep";
    EXPECT_EQ(files, 1);
}

TEST_F(GpsSync, TheDriftFileTextFor12AndAHalfSecondsPerDay)
{
    tree.WriteData("stats/time_drift", "00:00:12.5");
    GpsSyncModule m(host, 30);
    EXPECT_EQ(m.GetDrift(), milliseconds(12500));
    // With the original gone, the text read below can only come from WriteToFile, which writes all
    // six decimals.
    std::filesystem::remove(tree.Data("stats/time_drift"));
    m.WriteToFile();
    EXPECT_EQ(TempDir::Read(tree.Data("stats/time_drift")), "00:00:12.500000");
}

TEST_F(GpsSync, AFailedDriftWriteIsLoggedAndLeavesNoFile)
{
    tree.WriteData("stats/time_drift", "-00:00:03");
    GpsSyncModule m(host, 30);
    // Construction has already read the drift. Without the folder the file cannot be opened, and
    // the write does not create the folder again.
    std::filesystem::remove_all(tree.Data("stats"));
    m.WriteToFile();
    EXPECT_TRUE(log.Contains("GpsSyncModule: GpsSyncModule: failed to open time_drift file"));
    EXPECT_FALSE(TempDir::Exists(tree.Data("stats")));
}

TEST_F(GpsSync, TheCorrectionMovesTheModuleTimeAndSoTheClock)
{
    tree.WriteProduct("gps_correction_ms", "250");
    GpsSyncModule m(host, 30);
    ptime lastT3;
    for (int i = 0; i < 90; ++i) {
        // Equals the t3 inside Exchange, whose default round trip is 10000 us. After the loop it
        // belongs to the ninetieth exchange, the one that steps the clock.
        lastT3 = UniversalNow() + microseconds(10000);
        Exchange(m, 0);
    }
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].time, lastT3 + milliseconds(250));
}

TEST_F(GpsSync, ARefusedStepIsRetriedWithTheNextWindow)
{
    GpsSyncModule m(host, 30);
    // A module clock that reads 2012 is refused by the core.
    const long long back = -(UniversalNow() - boost::posix_time::time_from_string("2012-06-01 00:00:00"))
                                .total_microseconds();
    // An offset of about minus 13.6 years puts the target before the 2013 limit.
    Cycle(m, back);
    EXPECT_FALSE(m.IsClockSet());
    EXPECT_TRUE(log.Contains("Timesync failed: invalid time for syncing"));
    // The refusal leaves the clock unset, so this window tries a step again and not a slew.
    Cycle(m, 0);
    EXPECT_TRUE(m.IsClockSet());
}

TEST_F(GpsSync, AnExchangeWithoutARequestTimeIsIgnored)
{
    GpsSyncModule m(host, 30);
    const ptime now = UniversalNow();
    // More than two windows' worth: if these exchanges counted, a step would have followed.
    for (int i = 0; i < 200; ++i)
        m.Sync(ptime(), now, now, now, true);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(GpsSync, OnlyOneInstanceAdjustsTheClock)
{
    // A host of its own shows which of the two modules made a call.
    FakeClockHost otherHost;
    // Held by pointer so that the owner can be destroyed in the middle of the test.
    auto first = std::make_unique<GpsSyncModule>(host, 30);
    GpsSyncModule second(otherHost, 30);
    Cycle(*first, 0);
    EXPECT_TRUE(first->OwnsClockAdjustment());
    ASSERT_EQ(host.calls.size(), 1u);

    const auto slewsBefore = clock.AdjTimeCalls().size();
    // A full window with a clear offset, yet neither a step nor a slew follows while the first
    // module holds the clock.
    Cycle(second, 5000);
    EXPECT_TRUE(otherHost.calls.empty());
    EXPECT_FALSE(second.OwnsClockAdjustment());
    EXPECT_EQ(clock.AdjTimeCalls().size(), slewsBefore);
    EXPECT_TRUE(log.Contains("clock adjusted by another time source"));

    // Once the owner is gone the other source takes over.
    first.reset();
    // The second module has never set the clock, so its next full window steps it.
    Cycle(second, 5000);
    EXPECT_EQ(otherHost.calls.size(), 1u);
    EXPECT_TRUE(second.OwnsClockAdjustment());
}

} // namespace
