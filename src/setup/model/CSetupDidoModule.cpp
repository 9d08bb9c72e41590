#include "setup/model/CSetupDidoModule.h"

#include "setup/model/ListAccess.h"

CSetupDidoModule::CSetupDidoModule(bool alternateModuleType) : m_alternateModuleType(alternateModuleType) {}

void CSetupDidoModule::addDigitalInput(CSetupObjectBase* object, uint32_t filter1, uint32_t filter2,
                                       uint32_t filter3, uint32_t filter4, uint32_t filter5, uint32_t filter6)
{
    m_digitalInputs.push_back(SDigitalInput{object, filter1, filter2, filter3, filter4, filter5, filter6});
}

void CSetupDidoModule::addDigitalOutput(CSetupObjectBase* object, uint32_t pulseLength)
{
    m_digitalOutputs.push_back(SDigitalOutput{object, pulseLength});
}

CSetupDidoModule::SDigitalInput CSetupDidoModule::getDigitalInput(uint32_t n) const
{
    const auto* entry = SetupModel::EntryOrFirst(
        m_digitalInputs, n, "Warning: CSetupDidoModule::getDigitalInput index >= m_digitalInputs.size()");
    return entry ? *entry : SDigitalInput{};
}

CSetupDidoModule::SDigitalOutput CSetupDidoModule::getDigitalOutput(uint32_t n) const
{
    const auto* entry = SetupModel::EntryOrFirst(
        m_digitalOutputs, n, "Warning: CSetupDidoModule::getDigitalOutput index >= m_digitalOutputs.size()");
    return entry ? *entry : SDigitalOutput{};
}
