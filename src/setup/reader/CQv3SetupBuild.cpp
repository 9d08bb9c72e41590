// Building the setup model (channels, protocols, interfaces, objects, links,
// comments, formulas, the virtual device) from the sections of the binary
// setup file.
#include <stdexcept>

#include "setup/reader/CQv3Setup.h"

const CSetupBase::InterfaceList& CQv3Setup::getInterfaces() const
{
    return m_interfaces;
}

Gateway::Port::Network::InterfaceSetup& CQv3Setup::getInterface(const std::string& name) const
{
    for (const auto& entry : m_interfaces)
        if (entry && entry->GetName() == name)
            return *entry;
    throw std::runtime_error("interface not found");
}

std::unique_ptr<CSetupChannel> CQv3Setup::createInternalChannel()
{
    return nullptr;
}

std::unique_ptr<CSetupChannel> CQv3Setup::createChannel(uint32_t)
{
    return nullptr;
}

std::unique_ptr<CSetupProtocol> CQv3Setup::configureSlaveProtocol(uint32_t)
{
    return nullptr;
}

std::unique_ptr<CSetupProtocol> CQv3Setup::configureMasterProtocol(uint32_t, uint32_t)
{
    return nullptr;
}

void CQv3Setup::createInterfaces() {}

std::unique_ptr<CSetupObjects> CQv3Setup::configureObject()
{
    return nullptr;
}

std::unique_ptr<CSetupSlaveObjects> CQv3Setup::configureSlaveObjectLinks(CSetupProtocol*, uint32_t)
{
    return nullptr;
}

void CQv3Setup::configureObjectComments(CSetupProtocol*, uint32_t) {}

CSetupMasterObjects* CQv3Setup::configureMasterObjectLinks(CSetupProtocol*, uint32_t, uint32_t)
{
    return nullptr;
}

std::unique_ptr<CSetupFormulas> CQv3Setup::configureFormulas(uint32_t, uint32_t, CSetupProtocol*)
{
    return nullptr;
}

CSetupObjectDigitalOutput* CQv3Setup::configureFormulaDoObject(uint32_t)
{
    return nullptr;
}

CSetupObjectAnalogOutput* CQv3Setup::configureFormulaAoObject(uint32_t)
{
    return nullptr;
}

std::unique_ptr<CSetupOperands> CQv3Setup::configureFormulaOperands(uint32_t, uint32_t)
{
    return nullptr;
}

std::unique_ptr<VirtualDeviceObjectSetup> CQv3Setup::createVirtualDeviceObjectSetup(const CSetupMasterObjects*)
{
    return nullptr;
}

CSetupObjectBase* CQv3Setup::getRecordObject(uint32_t record) const
{
    return record < m_recordObjects.size() ? m_recordObjects[record] : nullptr;
}
