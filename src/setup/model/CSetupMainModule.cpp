#include "setup/model/CSetupMainModule.h"

#include "setup/model/ListAccess.h"

CSetupMainModule::CSetupMainModule(bool alternateModuleType) : m_alternateModuleType(alternateModuleType) {}

void CSetupMainModule::addDigitalInput(CSetupObjectBase* object, uint32_t filter1, uint32_t filter2,
                                       uint32_t filter3, uint32_t filter4, uint32_t filter5, uint32_t filter6)
{
    m_digitalInputs.push_back(
        CSetupDidoModule::SDigitalInput{object, filter1, filter2, filter3, filter4, filter5, filter6});
}

void CSetupMainModule::addDigitalOutput(CSetupObjectBase* object, uint32_t pulseLength)
{
    m_digitalOutputs.push_back(CSetupDidoModule::SDigitalOutput{object, pulseLength});
}

void CSetupMainModule::addAnalogInput(CSetupObjectBase* object, uint32_t scaleMode, float filterValue,
                                      float deadband, uint32_t filterWord)
{
    m_analogInputs.push_back(SAnalogInput{object, scaleMode, filterValue, deadband, filterWord});
}

CSetupDidoModule::SDigitalInput CSetupMainModule::getDigitalInput(uint32_t n) const
{
    const auto* entry = SetupModel::EntryOrFirst(
        m_digitalInputs, n, "Warning: CSetupMainModule::getDigitalInput index >= m_digitalInputs.size()");
    return entry ? *entry : CSetupDidoModule::SDigitalInput{};
}

CSetupDidoModule::SDigitalOutput CSetupMainModule::getDigitalOutput(uint32_t n) const
{
    const auto* entry = SetupModel::EntryOrFirst(
        m_digitalOutputs, n, "Warning: CSetupMainModule::getDigitalOutput index >= m_digitalOutputs.size()");
    return entry ? *entry : CSetupDidoModule::SDigitalOutput{};
}

CSetupMainModule::SAnalogInput CSetupMainModule::getAnalogInput(uint32_t n) const
{
    const auto* entry = SetupModel::EntryOrFirst(
        m_analogInputs, n, "Warning: CSetupMainModule::getAnalogInput index >= m_digitalOutputs.size()");
    return entry ? *entry : SAnalogInput{};
}
