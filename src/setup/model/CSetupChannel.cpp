/*
 * Keeps a channel's timing parameters, its one port setup and the ordered list of protocol setups
 * it owns. The first protocol added decides the master flag of the whole channel, so the order of
 * adding matters.
 */
#include "setup/model/CSetupChannel.h"

#include <stdexcept>

#include "setup/model/ListAccess.h"

CSetupChannel::CSetupChannel(uint32_t timeoutRemoveCount, uint32_t timeoutRemoveTime,
                             uint32_t initializationTimeout, bool isPriority, int32_t redundancyGroup,
                             bool isReplaceTime)
    : m_timeoutRemoveCount(timeoutRemoveCount),
      m_timeoutRemoveTime(timeoutRemoveTime),
      m_initializationTimeout(initializationTimeout),
      m_isPriority(isPriority),
      m_redundancyGroup(redundancyGroup),
      m_isReplaceTime(isReplaceTime)
{
}

CSetupChannel::~CSetupChannel()
{
    // Members go in reverse order of declaration, so the protocols would precede the port setup
    // anyway; the loop also fixes the order among the protocols.
    for (auto& protocol : m_protocols)
        protocol.reset();
    m_portSetup.reset();
}

void CSetupChannel::setPortSetup(std::unique_ptr<Gateway::Port::PortSetup> portSetup)
{
    m_portSetup = std::move(portSetup);
}

CSetupProtocol* CSetupChannel::addProtocol(std::unique_ptr<CSetupProtocol> protocol)
{
    return SetupModel::AppendOwned(m_protocols, std::move(protocol));
}

CSetupProtocol* CSetupChannel::getProtocol(uint32_t index) const
{
    return index < m_protocols.size() ? m_protocols[index].get() : nullptr;
}

bool CSetupChannel::isMaster() const
{
    // front() on an empty deque is undefined, so this test has to come first.
    if (m_protocols.empty())
        throw std::runtime_error("no protocols");
    return m_protocols.front()->isMaster();
}
