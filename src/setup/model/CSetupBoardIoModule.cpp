/*
 * Stores the digital inputs and outputs of a board module as value records in two lists, appended
 * in order and read back by position. The derived class supplies the warning texts, so the shared
 * getters can log under that class's name.
 */
#include "setup/model/CSetupBoardIoModule.h"

#include "setup/model/ListAccess.h"

// Keeps the two warning pointers without copying the text, so the strings must outlive the module;
// the derived classes pass string literals.
CSetupBoardIoModule::CSetupBoardIoModule(bool alternateModuleType, const char* digitalInputWarning,
                                         const char* digitalOutputWarning)
    : m_alternateModuleType(alternateModuleType),
      m_digitalInputWarning(digitalInputWarning),
      m_digitalOutputWarning(digitalOutputWarning)
{
}

void CSetupBoardIoModule::addDigitalInput(CSetupObjectBase* object, uint32_t filter1, uint32_t filter2,
                                          uint32_t filter3, uint32_t filter4, uint32_t filter5, uint32_t filter6)
{
    m_digitalInputs.push_back(SDigitalInput{object, filter1, filter2, filter3, filter4, filter5, filter6});
}

void CSetupBoardIoModule::addDigitalOutput(CSetupObjectBase* object, uint32_t pulseLength)
{
    m_digitalOutputs.push_back(SDigitalOutput{object, pulseLength});
}

CSetupBoardIoModule::SDigitalInput CSetupBoardIoModule::getDigitalInput(uint32_t n) const
{
    return SetupModel::CopyOrFirst(m_digitalInputs, n, m_digitalInputWarning);
}

CSetupBoardIoModule::SDigitalOutput CSetupBoardIoModule::getDigitalOutput(uint32_t n) const
{
    return SetupModel::CopyOrFirst(m_digitalOutputs, n, m_digitalOutputWarning);
}
