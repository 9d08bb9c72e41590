#pragma once
// Keeps the system clock on the time of a GPS-fed module (the RTC/GPS time
// module or the I/O co-processor).
//
// The owner asks its module for the time every GetSyncInterval() and hands
// each answer to Sync as four time stamps. Valid exchanges are collected in a
// window; a full window drops the exchanges with a long round trip and takes
// the median offset. The first full window steps the clock through the
// gateway core; later ones slew it with adjtime, damped, and from the third
// slew on measure the oscillator's drift, which goes to the kernel as tick
// and frequency and to the drift file for the next start.
//
// Every reading and every change of the clock goes through the process clock
// (system/time/Clock.h). Only one instance in the process adjusts the clock:
// the first whose window is evaluated takes the adjustment over and keeps it
// for its lifetime; the others still collect and log their exchanges.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "coprocessor/clock/ClockHost.h"
#include "coprocessor/clock/GpsTimeData.h"
#include "object/model/LoggerFwd.h"
#include "system/FlagFile.h"

class CProtocol;

namespace protocol::Qv7 {

class GpsSyncModule {
public:
    using ptime = boost::posix_time::ptime;
    using time_duration = boost::posix_time::time_duration;

    // Exchanges of the first window, about 30 s at the request period.
    static constexpr uint32_t FirstWindowSize = 90;

    // Reaches the core through the owning protocol's gateway. The value is
    // kept and not used.
    GpsSyncModule(CProtocol* owner, uint32_t value);
    // Reaches the core through the given host (not owned).
    GpsSyncModule(ClockHost& host, uint32_t value);
    ~GpsSyncModule();
    GpsSyncModule(const GpsSyncModule&) = delete;
    GpsSyncModule& operator=(const GpsSyncModule&) = delete;

    // One exchange: t0 local time the request left, t1 and t2 module time at
    // which it arrived and was answered, t3 local time the answer arrived;
    // valid: the module's time is valid.
    void Sync(const ptime& t0, const ptime& t1, const ptime& t2, const ptime& t3, bool valid);

    time_duration GetSyncInterval() const { return m_syncInterval; }
    const time_duration& GetCorrection() const { return m_correction; }
    bool IsGpsEnabled() const { return m_gpsEnabled; }
    void SetGpsEnabled(bool enabled);
    // SetGpsEnabled with the setup's GPS switch.
    void LoadGpsEnabled();
    // Marks GPS time invalid (marker file and core state), only while GPS
    // synchronisation is enabled.
    void SetGpsInvalid();

    void WriteToFile();
    void ReadFromFile();

    // Observers for the owner's tests and logs.
    const time_duration& GetDrift() const { return m_drift; }
    bool IsClockSet() const { return m_clockSet; }
    uint32_t GetSlewCount() const { return m_slewCount; }
    uint32_t GetWindowSize() const { return m_window.GetMaxSize(); }
    // This instance adjusts the process's clock.
    bool OwnsClockAdjustment() const;

private:
    void Construct();
    void EvaluateWindow();
    void Step(const time_duration& offset, const std::string& sourceName);
    void Slew(const time_duration& offset, const time_duration& cycleEnd, uint32_t& nextSize);
    void SetKernelDrift(double secondsPerDay);
    // The kernel clock's tick and frequency; answers adjtimex's result.
    int SetKernelTickAndFreq(long tick, long freq);
    bool ClaimClockAdjustment();

    std::unique_ptr<ClockHost> m_ownedHost;
    ClockHost* m_host;
    GpsTimeData m_window;
    // The intervals between windows, since the step and of the drift
    // measurement are read on the monotonic clock (time since boot): a step
    // of the wall clock, by this module or anyone else, lengthens or
    // shortens none of them.
    time_duration m_lastCycleEnd{boost::posix_time::not_a_date_time};  // end of the previous cycle
    time_duration m_drift;
    time_duration m_correction;
    std::string m_timeDriftPath;
    time_duration m_syncInterval;
    time_duration m_accumulatedOffset;
    time_duration m_measureStart;
    bool m_clockSet = false;
    uint32_t m_slewCount = 0;
    double m_driftPerDay = 0.0;
    time_duration m_lastStep;
    log4cxx::LoggerPtr m_logger;
    log4cxx::LoggerPtr m_measurementLogger;
    std::unique_ptr<FlagFile> m_gpsInvalidFlag;
    bool m_gpsEnabled = false;
    // The value the module was made with: kept as given, read by nothing yet.
    [[maybe_unused]] uint32_t m_value;
};

} // namespace protocol::Qv7
