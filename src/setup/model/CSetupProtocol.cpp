#include "setup/model/CSetupProtocol.h"

#include <stdexcept>

void ThrowRequestedSetupMissing()
{
    throw std::runtime_error("requested setup doesn't exist");
}

CSetupProtocol::CSetupProtocol(EProtocol type, int32_t deviceNumber, bool isMaster, int32_t subType)
    : m_type(type), m_deviceNumber(deviceNumber), m_subType(subType), m_isMaster(isMaster)
{
}

CSetupProtocol::~CSetupProtocol()
{
    for (auto& setup : m_setups)
        setup.reset();
}

CSetupProtocolConfBase* CSetupProtocol::addSetup(std::unique_ptr<CSetupProtocolConfBase> setup)
{
    if (!setup)
        return nullptr;
    m_setups.push_back(std::move(setup));
    return m_setups.back().get();
}

CSetupProtocolConfBase* CSetupProtocol::getSetupByType(CSetupProtocolConfBase::ESetupType code) const
{
    return getNthSetupByType(0, code);
}

CSetupProtocolConfBase* CSetupProtocol::getNthSetupByType(uint32_t n, CSetupProtocolConfBase::ESetupType code) const
{
    for (const auto& setup : m_setups) {
        if (setup->getType() != code)
            continue;
        if (n == 0)
            return setup.get();
        --n;
    }
    return nullptr;
}

uint32_t CSetupProtocol::countSetupsByType(CSetupProtocolConfBase::ESetupType code) const
{
    uint32_t count = 0;
    for (const auto& setup : m_setups)
        if (setup->getType() == code)
            ++count;
    return count;
}
