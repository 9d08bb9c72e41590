// Time synchronisation, the time-invalid state, the core's general
// interrogation, and the walks over protocols and ports.
#include "core/CGateway.h"

#include <cerrno>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "core/interrogation/General.h"
#include "port/network/TcpIpClientSetup.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupProtocol.h"
#include "system/grants/MachineGrants.h"
#include "system/time/Clock.h"

namespace pt = boost::posix_time;

namespace {

// Times up to the end of 2012 are refused: a clock that was never set
// reports such a time.
bool IsValidTime(const pt::ptime& time) { return !time.is_special() && time.date().year() > 2012; }

} // namespace

void CGateway::TimeSync(const pt::ptime& time, const pt::time_duration& correction, CProtocol* source,
                        const std::string& sourceName, bool noForward)
{
    if (!IsValidTime(time))
        throw std::runtime_error("invalid time for syncing");
    // Not granted: the time is not taken, so it is not passed on either.
    if (!Gateway::System::RequireGrant(Gateway::System::MachineAction::Clock, "Time synchronisation from " + sourceName))
        return;
    const pt::ptime now = Gateway::Core::NowUtc();
    // A step is one INFO line (below); timers, polls and timeouts run on the
    // monotonic clock and do not see it.
    LOG4CXX_DEBUG(m_logger, "before correction: " << now);
    const pt::ptime corrected = time + correction;
    const timeval newTime = Gateway::Core::ToTimeval(corrected);
    Gateway::System::Clock& clock = Gateway::System::GetClock();
    if (clock.SetTime(newTime) != 0) {
        // The reason goes with it (EPERM: the process lacks CAP_SYS_TIME).
        const int error = errno;
        throw std::runtime_error(std::string("Setting system time failed: ") + std::strerror(error));
    }
    LOG4CXX_INFO(m_logger, "Synchronized time from: " << now << " to: " << corrected
                                                     << " (difference: " << (corrected - now)
                                                     << ", source: " << sourceName << ")");
    if (noForward)
        return;
    for (auto* list : {&m_channels, &m_priorityChannels})
        for (CChannel* channel : *list)
            channel->forwardTimeSync(source);
}

bool CGateway::IsTimeInvalid()
{
    libcpp::Lock hold(m_timeInvalidLock);
    return m_timeInvalid;
}

void CGateway::SetTimeInvalid()
{
    libcpp::Lock hold(m_timeInvalidLock);
    if (!m_timeInvalid) {
        LOG4CXX_WARN(m_logger, "Set time invalid");
        m_timeInvalid = true;
    }
}

void CGateway::ClearTimeInvalid()
{
    libcpp::Lock hold(m_timeInvalidLock);
    if (m_timeInvalid) {
        LOG4CXX_WARN(m_logger, "Clear time invalid");
        m_timeInvalid = false;
    }
}

void CGateway::RefreshAllValues(CProtocol* requester)
{
    std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
    const std::string comment =
        requester != nullptr && requester->getSetup() != nullptr ? requester->getSetup()->getComment() : "";
    if (m_interrogation.GetCurrent()->GetStatus() == Gateway::Interrogation::InProgress) {
        // Centres that interrogate at the same time (after a restart, or two
        // centres of one plant) are normal operation: the devices are being
        // interrogated for the first one already.
        LOG4CXX_INFO(m_logger, "General interrogation by: " << comment << " - ignored, GI already in progress");
        return;
    }
    LOG4CXX_INFO(m_logger, "General interrogation by: " << comment);
    // The interrogation lasts until every device it went to has ended its
    // own (a protocol that tells the end of its interrogation), at the
    // latest until the bound.
    const std::shared_ptr<Gateway::Interrogation::General> interrogation = m_interrogation.Start();
    for (CProtocol* protocol : m_hProtocols) {
        if (protocol == nullptr || protocol == requester || protocol->getSetup() == nullptr ||
            !protocol->getSetup()->isMaster() || !protocol->isInitialized() || !protocol->isGiForwarding())
            continue;
        if (protocol->EndsInterrogation()) {
            const std::shared_ptr<Gateway::Interrogation::Worker> device = interrogation->AddSubdevice();
            protocol->AwaitInterrogationEnd([device] {
                if (device->GetStatus() == Gateway::Interrogation::InProgress)
                    device->Complete(Gateway::Core::NowUtc());
            });
        }
        protocol->RefreshAllValues();
    }
    // No device to wait for: the interrogation is over once passed on.
    interrogation->OnSubdeviceFinished();
    if (interrogation->GetStatus() == Gateway::Interrogation::InProgress)
        m_giTimeoutTask.StartFromNow(m_giTimeout);
}

void CGateway::InterrogationBoundPassed()
{
    std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
    const std::shared_ptr<Gateway::Interrogation::General> interrogation = m_interrogation.GetCurrent();
    if (interrogation->GetStatus() != Gateway::Interrogation::InProgress)
        return;
    interrogation->MarkTimeout();
    LOG4CXX_INFO(m_logger, "General interrogation: not ended by every device within "
                               << m_giTimeout.total_seconds() << " s, given up (" << *interrogation << ")");
}

void CGateway::CloseAllSocketClients()
{
    for (auto& entry : m_ports) {
        Gateway::Port::Port* port = entry.second;
        const Gateway::Port::PortSetup* setup = port->GetPortSetup();
        if (dynamic_cast<const Gateway::Port::Network::TcpIpClientSetup*>(setup) == nullptr)
            continue;
        LOG4CXX_INFO(m_logger, "CGateway::CloseAllSocketClients() close " << *setup);
        port->Close("");
    }
}
