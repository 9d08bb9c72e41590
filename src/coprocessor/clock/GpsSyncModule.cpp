/*
 * Turns four-stamp time exchanges into corrections of the system clock. Sync computes the round
 * trip and offset of an exchange and fills the window; EvaluateWindow reduces a full window to one
 * offset. If this instance holds the process-wide claim, that offset goes to Step until a step has
 * succeeded, and to Slew afterwards. Slew also picks the size of the next window and derives the
 * drift for the kernel and the drift file. The claim is guarded by a mutex, but the other members
 * have no lock, so calls on one instance must not overlap.
 */
#include "coprocessor/clock/GpsSyncModule.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/timex.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "coprocessor/clock/TimeConversions.h"
#include "setup/reader/ReplacingFileWriter.h"
#include "system/SystemPaths.h"
#include "system/time/Clock.h"

namespace protocol::Qv7 {
namespace {

// The monotonic clock as a duration since boot.
boost::posix_time::time_duration SinceBoot()
{
    return boost::posix_time::microseconds(Gateway::System::MonotonicUs());
}

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;

// At one exchange every 333 ms, 5700 exchanges take about 32 minutes. The formula in Slew reaches
// this cap three hours after the step: 180 * 180 / 6 + 300 = 5700.
constexpr uint32_t MaxWindowSize = 5700;
const time_duration SyncInterval = milliseconds(333);

// The instance that adjusts the process's clock; null while none has.
std::mutex g_ownerMutex;
// Read and written only under g_ownerMutex. The pointer is compared but never dereferenced.
const GpsSyncModule* g_clockOwner = nullptr;

template <class T>
std::string Text(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Stops at white space, so a trailing newline or any later text in the file is ignored. An empty
// or unopened stream throws.
std::string FirstToken(std::istream& in)
{
    std::string token;
    if (!(in >> token))
        throw std::runtime_error("read time to stream failed");
    return token;
}

} // namespace

GpsSyncModule::GpsSyncModule(ClockHost& host, uint32_t value) : m_host(&host), m_window(FirstWindowSize), m_value(value)
{
    Construct();
}

// Gives up the claim, so another instance can take it when its next window is full. A stale
// address left here would block every later claim.
GpsSyncModule::~GpsSyncModule()
{
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    if (g_clockOwner == this)
        g_clockOwner = nullptr;
}

// Shared by both constructors. The defaults come before ReadFromFile because a failed read leaves
// them in place, and the loggers, the drift path and the flag file must exist before the two calls
// that use them.
void GpsSyncModule::Construct()
{
    m_drift = microseconds(0);
    m_correction = microseconds(0);
    m_timeDriftPath = Gateway::System::DataDirectory() + "/stats/time_drift";
    m_syncInterval = SyncInterval;
    m_accumulatedOffset = microseconds(0);
    m_logger = log4cxx::Logger::getLogger("Gateway.Gps");
    m_measurementLogger = log4cxx::Logger::getLogger("Gateway.Gps.measurements");
    m_gpsInvalidFlag = std::make_unique<FlagFile>(FlagFile::ErrorDirectory(), "gps_invalid");

    ReadFromFile();
    LoadGpsEnabled();

    // The stored drift goes to the kernel, unless another instance already
    // disciplines the clock.
    try {
        bool mayAdjust = false;
        {
            // This only looks at the claim and does not take it; that happens in EvaluateWindow
            // once a window is full.
            std::lock_guard<std::mutex> lock(g_ownerMutex);
            mayAdjust = g_clockOwner == nullptr;
        }
        if (mayAdjust) {
            long tick = 0, freq = 0;
            DriftToTickAndFreq(m_drift, tick, freq);
            const int ret = SetKernelTickAndFreq(tick, freq);
            LOG4CXX_INFO(m_logger, (boost::format("adjtimex (%1%) ret=%2% modes=%3% freq=%4% tick=%5%")
                                    % "set system time" % ret % (ADJ_TICK | ADJ_FREQUENCY) % freq % tick)
                                       .str());
        }
    } catch (const std::exception&) {
    }
}

// The test and the assignment share one lock, so two instances cannot both win. The holder gets
// true again on each later call.
bool GpsSyncModule::ClaimClockAdjustment()
{
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    if (g_clockOwner == nullptr)
        g_clockOwner = this;
    return g_clockOwner == this;
}

bool GpsSyncModule::OwnsClockAdjustment() const
{
    std::lock_guard<std::mutex> lock(g_ownerMutex);
    return g_clockOwner == this;
}

// The three blocks are independent: a failure in one is logged and the next still runs. Order
// matters for the first two, since both set m_correction and the millisecond file, read last, wins
// when both can be read. A content of 1500 there gives a correction of 1.5 seconds.
void GpsSyncModule::ReadFromFile()
{
    // Every file is only read here, so none needs to be writable.
    try {
        std::ifstream in(Gateway::System::ResolveRootPath("/usr/local/etc/kavex/gps_correction"));
        if (!in.is_open())
            throw std::runtime_error("GpsSyncModule: failed to open gps correcition file");
        const std::string token = FirstToken(in);
        m_correction = boost::posix_time::duration_from_string(token);
        LOG4CXX_INFO(m_logger, "GPS time correction set to " + Text(m_correction));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, e.what());
    }

    try {
        std::ifstream in(Gateway::System::ResolveRootPath("/usr/local/etc/kavex/gps_correction_ms"));
        long long ms = 0;
        // A file that could not be opened fails at this extraction too, so it needs no test of its
        // own.
        if (!(in >> ms))
            throw std::runtime_error("Failed to read GPS time correction from file.");
        m_correction = milliseconds(ms);
        LOG4CXX_INFO(m_logger, "GPS time correction set to " + Text(m_correction));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, e.what());
    }

    try {
        std::ifstream in(m_timeDriftPath);
        if (!in.is_open())
            throw std::runtime_error("GpsSyncModule: failed to open time_drift file");
        const time_duration d = boost::posix_time::duration_from_string(FirstToken(in));
        // A refused value leaves m_drift as it was, which is zero during construction.
        if (!IsDriftAcceptable(d))
            throw std::runtime_error("drift out of acceptable range");
        m_drift = d;
        LOG4CXX_WARN(m_logger, "Read time drift from file: " + Text(m_drift));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, e.what());
        LOG4CXX_WARN(m_logger, "Time drift set to default: " + Text(m_drift));
    }
}

// Errors end in the log and are not passed on, so a failed write does not disturb the clock
// discipline, which carries on with the drift in memory.
void GpsSyncModule::WriteToFile()
{
    try {
        // Checked before anything is written, so a refused drift leaves the
        // previous file in place; the new text replaces it whole or not at all.
        if (!IsDriftAcceptable(m_drift))
            throw std::runtime_error("drift out of acceptable range");
        ReplacingFileWriter writer(m_timeDriftPath);
        if (writer.file() == nullptr)
            throw std::runtime_error("GpsSyncModule: failed to open time_drift file");
        const std::string text = Text(m_drift);
        // A short write ends the condition early, so commit is called only after the whole text
        // was accepted.
        if (std::fwrite(text.data(), 1, text.size(), writer.file()) != text.size() || !writer.commit())
            throw std::runtime_error("Failed to write system time drift to file");
        LOG4CXX_DEBUG(m_logger, "Time drift successfully written to file: " + text);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, std::string("GpsSyncModule: ") + e.what());
    }
}

// Enabling starts from the invalid state, which lasts until Sync gets a valid exchange.
// m_gpsEnabled must be assigned first, because SetGpsInvalid returns at once while it is false.
void GpsSyncModule::SetGpsEnabled(bool enabled)
{
    m_gpsEnabled = enabled;
    FlagFile marker("gps_is_enabled");
    if (enabled) {
        marker.Set();
        SetGpsInvalid();
    } else {
        marker.Clear();
    }
}

void GpsSyncModule::LoadGpsEnabled() { SetGpsEnabled(m_host->IsGpsSyncEnabled()); }

void GpsSyncModule::SetGpsInvalid()
{
    if (!m_gpsEnabled)
        return;
    m_gpsInvalidFlag->Set();
    m_host->SetTimeInvalid();
}

void GpsSyncModule::Sync(const ptime& t0, const ptime& t1, const ptime& t2, const ptime& t3, bool valid)
{
    // An exchange without a request time (an answer nobody asked for) has
    // no round trip to measure.
    if (t0.is_special() || t1.is_special() || t2.is_special() || t3.is_special())
        return;
    // The fixed correction moves the module's time stamps.
    const ptime m1 = t1 + m_correction;
    const ptime m2 = t2 + m_correction;
    // The round trip leaves out the time the module spent between its two stamps, and the offset
    // is positive when the module is ahead. Example in ms: t0 = 0, m1 = 104, m2 = 106, t3 = 10
    // gives rtt = 10 - 2 = 8 and offset = (104 + 96) / 2 = 100. The halving assumes that both
    // directions take equally long; any difference between them goes into the offset by half.
    const time_duration rtt = (t3 - t0) - (m2 - m1);
    const time_duration offset = microseconds(((m1 - t0) + (m2 - t3)).total_microseconds() / 2);

    if (!valid) {
        // While the flag is set, further invalid exchanges are dropped without a log entry. Valid
        // entries already in the window stay there.
        if (!m_gpsInvalidFlag->IsSet()) {
            LOG4CXX_ERROR(m_logger, "GPS signal invalid, RTC time was " + Text(m2) + ", diff is " + Text(offset));
            SetGpsInvalid();
        }
        return;
    }
    if (m_gpsInvalidFlag->IsSet()) {
        m_gpsInvalidFlag->Clear();
        m_host->ClearTimeInvalid();
        LOG4CXX_INFO(m_logger, "GPS signal OK");
    }

    m_window.push_back(RttAndOffset(t0, rtt, offset));
    if (m_measurementLogger->isTraceEnabled()) {
        LOG4CXX_TRACE(m_measurementLogger, (boost::format("t0: %1% t1: %2% t2: %3% t3: %4% rtt: %5% offset: %6%")
                                            % t0 % m1 % m2 % t3 % rtt % offset)
                                               .str());
    }
    // IsFull tests for equality, so it has to follow every append: a window that once grew past
    // its maximum would not count as full again.
    if (m_window.IsFull())
        EvaluateWindow();
}

// The order of the statistics matters: the average round trip has to be known before the slow
// exchanges are removed, and the median needs the sorted rest. The removal cannot empty the
// window, since the shortest round trip is never above the average. With round trips of 8, 9, 10
// and 33 ms the average is 15, so three entries remain and the middle one by offset is used.
void GpsSyncModule::EvaluateWindow()
{
    const time_duration cycleEnd = SinceBoot();
    const std::string sourceName = m_host->IsGpsSyncEnabled() ? "GPS" : "RTC";

    const time_duration avgOffset = m_window.AverageOffset();
    const time_duration avgRtt = m_window.AverageRtt();
    const std::size_t total = m_window.size();
    m_window.RemoveRttAbove(avgRtt);
    const std::size_t kept = m_window.size();
    m_window.SortByOffset();
    const time_duration median = m_window.MedianOffset();
    time_duration offset = median;

    // The first correction uses the whole median, later ones only part of it, so that a single
    // noisy window moves the clock less. An offset of 5000 us becomes 1000, 600 becomes 300, and
    // 150 is applied whole; negative offsets are treated alike.
    if (m_clockSet) {
        // Damped in 64 bits, so large offsets are damped as well.
        long long us = offset.total_microseconds();
        const long long magnitude = us < 0 ? -us : us;
        if (magnitude > 1000)
            us /= 5;
        else if (magnitude > 200)
            us /= 2;
        offset = microseconds(us);
    }
    LOG4CXX_DEBUG(m_logger, "offset: " + Text(offset) + "(" + Text(median) + ") avg: " + Text(avgOffset)
                                + " (rtt: " + Text(avgRtt) + ") count: " + std::to_string(kept) + "/"
                                + std::to_string(total));

    uint32_t nextSize = m_window.GetMaxSize();
    // The claim is tried at each full window, so an instance that was refused takes over once the
    // holder is gone. Without the claim the window keeps its size and is emptied all the same.
    if (ClaimClockAdjustment()) {
        if (!m_clockSet)
            Step(offset, sourceName);
        else
            Slew(offset, cycleEnd, nextSize);
    } else {
        LOG4CXX_DEBUG(m_logger, "clock adjusted by another time source");
    }
    LOG4CXX_DEBUG(m_logger, (boost::format("max data: %1%") % nextSize).str());

    m_lastCycleEnd = cycleEnd;
    m_window.SetMaxSize(nextSize);
    m_window.clear();
    m_syncInterval = SyncInterval;
}

// The offset is added to the time read now, not to the time at which the window filled. m_clockSet
// changes only after TimeSync has returned; if it raises, the error is logged and the next full
// window tries again with its undamped median.
void GpsSyncModule::Step(const time_duration& offset, const std::string& sourceName)
{
    try {
        m_host->TimeSync(UniversalNow() + offset, microseconds(0), sourceName, true);
        m_clockSet = true;
        m_lastStep = SinceBoot();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, std::string("Timesync failed: ") + e.what());
    }
}

// The window grows with the time since the step, so corrections become rarer and rest on more
// exchanges. After 60 s the size is 60 / 2 + 200 = 230, from 400 s on it stays at 400, at 20
// minutes the second formula starts with 367, and at 30 minutes it gives 900 / 6 + 300 = 450.
void GpsSyncModule::Slew(const time_duration& offset, const time_duration& cycleEnd, uint32_t& nextSize)
{
    const long long s = (SinceBoot() - m_lastStep).total_seconds();
    const double minutes = static_cast<double>(s) / 60.0;
    double n = 0.0;
    if (minutes < 20.0)
        n = std::min(static_cast<double>(s) / 2.0 + 200.0, 400.0);
    else
        n = minutes * minutes / 6.0 + 300.0;
    n = std::min(n, static_cast<double>(MaxWindowSize));
    nextSize = static_cast<uint32_t>(std::lround(n));

    const timeval delta = DurationToTimeval(offset);
    timeval old{};
    // adjtime replaces a correction that is still running and returns the unfinished rest in old,
    // which is only logged here.
    Gateway::System::GetClock().AdjTime(&delta, &old);
    LOG4CXX_DEBUG(m_logger, (boost::format("Clock slew new: %1% usec old: %2% s %3% usec")
                             % offset.total_microseconds() % old.tv_sec % old.tv_usec)
                                .str());

    ++m_slewCount;
    // The first two slews only set the start of the measurement. The second overwrites the first,
    // so the drift is measured from the second slew on.
    if (m_slewCount <= 2) {
        m_measureStart = SinceBoot() + offset;
        return;
    }

    m_accumulatedOffset += offset;
    // m_lastCycleEnd still holds the end of the previous window here, because EvaluateWindow
    // updates it only after this call.
    const time_duration interval = m_lastCycleEnd.is_special() ? microseconds(0) : cycleEnd - m_lastCycleEnd;
    // The kernel already corrects the drift found earlier, so the measured offsets show only what
    // is left. This adds back what the kernel contributed during the interval: at 8.64 s/day over
    // 100 s that is 10000 us. Without it, each new drift would replace the old one with the mere
    // remainder.
    const time_duration compensation = microseconds(
        std::llround(static_cast<double>(interval.total_microseconds()) * m_driftPerDay / 24.0 / 3600.0));
    m_accumulatedOffset += compensation;
    const time_duration period = (SinceBoot() - m_accumulatedOffset) - m_measureStart;
    if (period.total_microseconds() <= 0)
        return;
    // The rate is in ms per minute and perDay in seconds per day. An accumulated 10 ms over a
    // period of 100 s gives 0.0001 * 60000 = 6 ms/min, and 6 * 1440 / 1000 = 8.64 s/day.
    const double rate = static_cast<double>(m_accumulatedOffset.total_microseconds())
                        / static_cast<double>(period.total_microseconds()) * 60000.0;
    const double perDay = rate * 24.0 * 60.0 / 1000.0;
    if (!std::isfinite(perDay))
        return;
    const time_duration drift = microseconds(std::llround(perDay * 1000000.0));
    // A refused drift changes neither the kernel nor the file. The accumulated offset is kept, so
    // the next slew computes the rate over a longer period.
    if (!IsDriftAcceptable(drift))
        return;

    m_drift = drift;
    m_driftPerDay = perDay;
    LOG4CXX_INFO(m_logger, (boost::format("Clock slew - period: %1% offset: %2% avg: %3% ms/min (%4% s/day) sc: %5% ")
                            % period % m_accumulatedOffset % rate % perDay % compensation)
                               .str());
    SetKernelDrift(perDay);
    // Restarting drops the older offsets from the measurement, while m_driftPerDay keeps its value
    // for the compensation. After the 30th slew the measurement runs on without a restart.
    if (m_slewCount == 10 || m_slewCount == 20 || m_slewCount == 30) {
        m_measureStart = SinceBoot() + offset;
        m_accumulatedOffset = microseconds(0);
    }
    try {
        WriteToFile();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, std::string("Write 24h correction to file failed, ") + e.what());
    }
}

void GpsSyncModule::SetKernelDrift(double secondsPerDay)
{
    long tick = 0, freq = 0;
    DriftToTickAndFreq(secondsPerDay, tick, freq);
    SetKernelTickAndFreq(tick, freq);
}

// modes selects the two fields the kernel takes over, and one call sets both, so a new tick never
// runs with the old frequency. adjtimex returns the clock state, or -1 on failure.
int GpsSyncModule::SetKernelTickAndFreq(long tick, long freq)
{
    struct timex tx {};
    tx.modes = ADJ_TICK | ADJ_FREQUENCY;
    tx.tick = tick;
    tx.freq = freq;
    return Gateway::System::GetClock().AdjTimex(&tx);
}

} // namespace protocol::Qv7
