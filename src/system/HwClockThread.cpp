/*
 * A background thread polls for a requested clock write and runs it once the update timer has
 * expired. Callers and the thread share the pending mark and the timer under m_lock, which must be
 * recursive: UpdateNow holds it while Update, and then Reset, take it again.
 */
#include "system/HwClockThread.h"

#include <log4cxx/logger.h>

#include "system/SysCall.h"
#include "system/grants/MachineGrants.h"
#include "system/time/DateTime.h"

namespace libcpp::System {
namespace {

log4cxx::LoggerPtr Logger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.HwClock");
    return logger;
}

// The poll interval is slept in slices, so a stop request ends the thread
// within one slice instead of one whole interval.
const uint32_t kPollIntervalMs = 1000;
const uint32_t kSleepSliceMs = 100;

} // namespace

HwClockThread::HwClockThread()
{
    Start();
}

HwClockThread::~HwClockThread()
{
    // Joined in the body, because main still uses m_lock and the timer, which are destroyed after
    // it.
    Join();
}

void HwClockThread::RequestUpdate()
{
    libcpp::Lock hold(m_lock);
    m_pending = true;
}

bool HwClockThread::IsUpdateDue()
{
    libcpp::Lock hold(m_lock);
    return m_pending && m_updateTimer.IsExpired();
}

void HwClockThread::Update()
{
    libcpp::Lock hold(m_lock);
    LOG4CXX_TRACE(Logger(), "Update RTC time.");
    const libcpp::DateTime now(false);
    if (!now.IsValid())
        LOG4CXX_ERROR(Logger(), "Time to set is incorrect, " + now.ToString());
    else if (Gateway::System::RequireGrant(Gateway::System::MachineAction::Clock, "Setting the real-time clock"))
        libcpp::SysCall("hwclock -w -u");
    // Reached also after an invalid time or a refused grant, so another try needs a new request
    // and a full period. A RequestUpdate made during the write waits for the lock and marks its
    // update after this reset, so it is not lost.
    Reset();
}

void HwClockThread::UpdateNow()
{
    libcpp::Lock hold(m_lock);
    Update();
}

void HwClockThread::Reset()
{
    libcpp::Lock hold(m_lock);
    m_pending = false;
    m_updateTimer.Restart();
}

void HwClockThread::main()
{
    while (!IsStopRequested()) {
        if (IsUpdateDue())
            Update();
        for (uint32_t slept = 0; slept < kPollIntervalMs && !IsStopRequested(); slept += kSleepSliceMs)
            Sleep(kSleepSliceMs);
    }
}

} // namespace libcpp::System
