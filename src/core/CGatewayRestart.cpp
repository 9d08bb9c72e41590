// Restarts, reboot, power-off, clear setup, low power and the I/O board's
// power-off.
#include "core/CGateway.h"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "core/RestartCommand.h"
#include "setup/reader/CQv3Setup.h"
#include "system/SysCall.h"
#include "system/OrderlyStop.h"
#include "system/SystemPaths.h"
#include "system/grants/MachineGrants.h"
#include "system/grants/MachinePower.h"
#include "system/tasks/IoServiceThreads.h"
#include "system/time/Clock.h"

using Gateway::Core::NowUtc;
using Gateway::Core::OptionDuration;
namespace pt = boost::posix_time;

namespace {

// The address the service technician reaches the device at (restart code
// 102): a fixed private address on the alias interface eth0:2.
const char* const kServiceAddressCommand = "ifconfig eth0:2 192.168.250.1";

// Tells the outside supervisor not to start the program again.
const char* const kNoRestartMarker = "no-restart-kavexgw";

} // namespace

void CGateway::ScheduleRestart(uint32_t code)
{
    {
        std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
        m_restartCode = code;
        // A request that will stop the program: from now on the centres'
        // stations send nothing new and take the acknowledgements of what
        // they sent, so that what each centre confirmed is in the journal
        // when the connections close. A reboot or power-off the plant does
        // not grant stops nothing.
        const bool machine = code == RestartCommand::Reboot || code == RestartCommand::PowerOff;
        if (RestartCommand::StopsProgram(code) &&
            (!machine || Gateway::System::IsGranted(Gateway::System::MachineAction::Reboot)))
            Gateway::System::BeginOrderlyStop();
        else
            Gateway::System::CancelOrderlyStop();
    }
    m_restartTask.StartFromNow(pt::milliseconds(RestartCommand::DelayMs(code)));
}

void CGateway::ExecuteRestartCommand()
{
    std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
    const uint32_t code = m_restartCode;
    LOG4CXX_INFO(m_logger, "Restart command: " << code);
    switch (code) {
    case RestartCommand::Restart:
        StoreReceivedSetup();
        break;
    case RestartCommand::ClearSetupAndRestart:
        ClearSetup();
        break;
    case RestartCommand::Reboot:
    case RestartCommand::PowerOff:
        if (!RequestMachinePower(code == RestartCommand::Reboot ? Gateway::System::PowerAction::Reboot
                                                                : Gateway::System::PowerAction::PowerOff)) {
            Gateway::System::CancelOrderlyStop();
            return;
        }
        break;
    case RestartCommand::ServiceAddress: {
        if (!Gateway::System::RequireGrant(Gateway::System::MachineAction::Network, "Service address (restart code 102)")) {
            m_restartCode = 0;
            return;
        }
        const int status = libcpp::SysCall(kServiceAddressCommand);
        if (status != 0)
            LOG4CXX_ERROR(m_logger, "Command failed (status " << status << "): " << kServiceAddressCommand);
        break;
    }
    case RestartCommand::IoBoardPowerOff:
        SendIoBoardPowerOff(NowUtc() + OptionDuration("protocol.session.period"));
        m_restartCode = 0;
        break;
    default:
        break;
    }
    if (!RestartCommand::StopsProgram(code)) {
        Gateway::System::CancelOrderlyStop();
        return;
    }
    m_ioServiceThreads.GetIoService().stop();
    m_stopped = true;
    // The tick sees the stop at its next pass: now.
    StepSchedule::DueNow();
}

// Reboot and power-off, when the plant grants them: the marker is on disk
// and the file systems are flushed, then the program stops in order and main
// carries the action out once every channel and socket is closed. Not
// granted: refused, and the program goes on.
bool CGateway::RequestMachinePower(Gateway::System::PowerAction action)
{
    const std::string what = action == Gateway::System::PowerAction::Reboot ? "Reboot" : "Power-off";
    if (!Gateway::System::RequireGrant(Gateway::System::MachineAction::Reboot, what)) {
        m_restartCode = 0;
        return false;
    }
    FlagFile marker(kNoRestartMarker);
    if (!marker.Set())
        LOG4CXX_ERROR(m_logger, "Failed to create marker " << marker.GetPath());
    Gateway::System::GetClock().Sync();
    Gateway::System::RequestPowerAction(action);
    return true;
}

// Restart code 1: a whole received setup goes beside the live one as
// "<setup>.new"; an incomplete image is not stored.
void CGateway::StoreReceivedSetup()
{
    if (m_receivedSetup.Empty())
        return;
    if (!m_receivedSetup.IsComplete()) {
        LOG4CXX_ERROR(m_logger, "Received setup not stored: incomplete or bad checksum, " << m_receivedSetup.Size()
                                                                                            << " bytes");
        return;
    }
    const std::vector<uint8_t>& image = m_receivedSetup.Bytes();
    const std::string path = m_binSetupPath + ".new";
    if (CQv3Setup::writeRawData(reinterpret_cast<const char*>(image.data()), static_cast<uint32_t>(image.size()),
                                path.c_str()))
        LOG4CXX_INFO(m_logger, ", new setup");
    else
        LOG4CXX_ERROR(m_logger, "Received setup not stored: writing " << path << " failed");
}

void CGateway::ClearSetup()
{
    LOG4CXX_INFO(m_logger, "Clear setup.");
    try {
        m_setup->WriteDefaultSetupFile(m_binSetupPath.c_str());
        std::filesystem::remove(m_xmlSetupPath);
        FlagFile marker("clear_setup_on_boot");
        if (!marker.Set())
            throw std::runtime_error("Failed to create " + marker.GetPath());
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, e.what());
    }
}

// ---- Low power ----

void CGateway::SetLowPower()
{
    std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
    m_lowPower = true;
}

void CGateway::ClearLowPower()
{
    std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
    if (m_lowPower) {
        m_lowPower = false;
        m_lowPowerHandled = false;
    }
}

void CGateway::LowPowerCheck(Gateway::PeriodicErrTask& task)
{
    std::unique_lock<std::recursive_mutex> hold(m_restartMutex);
    if (m_lowPower) {
        const bool handled = m_lowPowerHandled;
        hold.unlock();
        if (!handled) {
            LOG4CXX_WARN(m_logger, "Low on power!");
            try {
                Gateway::System::GetClock().Sync();
                std::lock_guard<std::recursive_mutex> again(m_restartMutex);
                m_lowPowerHandled = true;
            } catch (const std::exception&) {
            }
        } else {
            LOG4CXX_WARN(m_logger, "Low on power,still alive");
        }
    }
    task.StartFromNow(pt::milliseconds(300));
}

// ---- I/O board power-off ----

uint32_t CGateway::ConnectIoBoardPowerOff(IoBoardPowerOffSlot slot)
{
    std::lock_guard<std::mutex> hold(m_powerOffSlotsLock);
    const uint32_t id = m_nextPowerOffSlot++;
    m_powerOffSlots.emplace(id, std::move(slot));
    return id;
}

void CGateway::DisconnectIoBoardPowerOff(uint32_t id)
{
    std::lock_guard<std::mutex> hold(m_powerOffSlotsLock);
    m_powerOffSlots.erase(id);
}

void CGateway::SendIoBoardPowerOff(const pt::ptime& wakeUp)
{
    std::map<uint32_t, IoBoardPowerOffSlot> slots;
    {
        std::lock_guard<std::mutex> hold(m_powerOffSlotsLock);
        slots = m_powerOffSlots;
    }
    for (auto& entry : slots)
        entry.second(wakeUp);
    const std::string path = Gateway::System::DataDirectory() + "/next_scheduled_wakeup";
    if (!Gateway::Core::ReplaceFile(path, std::to_string(Gateway::Core::ToTimeval(wakeUp).tv_sec)))
        LOG4CXX_ERROR(m_logger, "Failed to write " << path);
    LOG4CXX_WARN(m_logger, "Next device wakeup in " << pt::to_simple_string(wakeUp - NowUtc()));
}
