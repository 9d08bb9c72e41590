#include "system/watchdog/WatchdogThread.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <log4cxx/logger.h>

#include "system/FailedToOpenFile.h"
#include "system/SysCall.h"
#include "system/grants/MachineGrants.h"
#include "system/grants/MachinePower.h"
#include "system/time/Clock.h"
#include "system/watchdog/DevWatchdog.h"
#include "system/watchdog/TimedWatchdog.h"

namespace libcpp {

namespace {

// Consecutive failed kicks of the device tolerated before a reboot.
constexpr int32_t kToleratedFailedKicks = 9;

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

} // namespace

WatchdogThread::DogWithComment::DogWithComment(std::unique_ptr<Gateway::System::Watchdog> dog,
                                               const std::string& comment)
    : m_dog(std::move(dog)), m_comment(comment)
{
}

bool WatchdogThread::DogWithComment::IsOk() const
{
    Lock hold(m_lock);
    return m_dog->IsOk();
}

WatchdogThread::WatchdogNode::~WatchdogNode()
{
    m_supervisor->Delete(m_record);
}

WatchdogThread::WatchdogThread(std::unique_ptr<Gateway::System::Watchdog> hardwareDog)
    : m_hardwareDog(std::move(hardwareDog)),
      m_kickTimer(1000),
      m_listLock(true),
      m_logger(log4cxx::Logger::getLogger("Gateway.Watchdog"))
{
    LOG4CXX_INFO(m_logger, "WatchdogThread");
}

WatchdogThread::~WatchdogThread()
{
    try {
        Join();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(Logger(), e.what());
    }
    for (DogWithComment* dog : m_dogs)
        delete dog;
}

void WatchdogThread::SetLogger(const log4cxx::LoggerPtr& logger)
{
    Lock hold(m_listLock);
    m_logger = logger;
}

log4cxx::LoggerPtr WatchdogThread::Logger() const
{
    Lock hold(m_listLock);
    return m_logger;
}

std::unique_ptr<Gateway::System::Watchdog> WatchdogThread::Create(uint32_t timeoutMs,
                                                                  const std::string& comment)
{
    Lock hold(m_listLock);
    auto record = std::make_unique<DogWithComment>(std::make_unique<TimedWatchdog>(timeoutMs), comment);
    auto node = std::make_unique<WatchdogNode>(this, record.get());
    m_dogs.push_back(record.release());
    LOG4CXX_INFO(m_logger, "Create " << Quoted(comment) << ", timeout: " << timeoutMs << "ms");
    return node;
}

void WatchdogThread::Delete(Gateway::System::Watchdog* record)
{
    Lock hold(m_listLock);
    for (auto it = m_dogs.begin(); it != m_dogs.end(); ++it) {
        if (*it == record) {
            DogWithComment* dog = *it;
            LOG4CXX_INFO(m_logger, "Delete " << Quoted(dog->GetComment()));
            m_dogs.erase(it);
            delete dog;
            return;
        }
    }
    LOG4CXX_INFO(m_logger, "WatchdogThread::Delete() dog NOT found");
}

bool WatchdogThread::IsSystemOk()
{
    Lock hold(m_listLock);
    for (const DogWithComment* dog : m_dogs) {
        if (!dog->IsOk()) {
            LOG4CXX_ERROR(m_logger, Quoted(dog->GetComment()) << " needs kicking.");
            return false;
        }
    }
    return true;
}

void WatchdogThread::RebootSystem(const std::string& reason)
{
    // A reboot takes its time; asking again every pass would only repeat the
    // flush and the command while it is under way.
    if (m_rebootRequested.exchange(true))
        return;
    const log4cxx::LoggerPtr logger = Logger();
    if (!Gateway::System::IsGranted(Gateway::System::MachineAction::Reboot)) {
        LOG4CXX_ERROR(logger, "Reboot, " << reason);
        Gateway::System::RequireGrant(Gateway::System::MachineAction::Reboot, "Watchdog reboot");
        return;
    }
    // Asked at once, not after an orderly stop, which a hanging program
    // cannot make (the power seam flushes the file systems first and asks
    // the service manager, where one runs, else the kernel).
    LOG4CXX_INFO(logger, "Sync");
    LOG4CXX_ERROR(logger, "Reboot, " << reason);
    if (Gateway::System::RunPowerAction(Gateway::System::PowerAction::Reboot) != 0)
        LOG4CXX_ERROR(logger, "Watchdog reboot failed: " << std::strerror(errno));
}

void WatchdogThread::CountFailedKick(const std::string& reason)
{
    if (++m_failedKicks > kToleratedFailedKicks)
        RebootSystem(reason);
    else
        m_kickTimer.Restart();
}

void WatchdogThread::Supervise()
{
    const bool ok = IsSystemOk();
    if (!ok)
        RebootSystem("system not OK");
    // While a dog is late the device is not kicked, so the hardware watchdog
    // resets the board should the reboot not take effect.
    if (!ok || !m_kickTimer.IsExpired())
        return;
    try {
        m_hardwareDog->Kick();
        m_failedKicks = 0;
        m_kickTimer.Restart();
    } catch (const Gateway::FailedToOpenFile&) {
        CountFailedKick("Failed to open watchdog file");
    } catch (const DevWatchdog::WriteFailed& e) {
        CountFailedKick(e.what());
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(Logger(), e.what());
        RebootSystem(e.what());
    }
}

void WatchdogThread::main()
{
    while (!IsStopRequested()) {
        Supervise();
        Sleep(m_checkIntervalMs);
    }
}

} // namespace libcpp
