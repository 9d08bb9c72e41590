/*
 * Adds a list of analog inputs to the digital lists of the shared board module, and hands that
 * base the warning texts of the main module. Analog entries are appended and read back by position
 * like the digital ones.
 */
#include "setup/model/CSetupMainModule.h"

#include "setup/model/ListAccess.h"

CSetupMainModule::CSetupMainModule(bool alternateModuleType)
    : CSetupBoardIoModule(alternateModuleType,
                          "Warning: CSetupMainModule::getDigitalInput index >= m_digitalInputs.size()",
                          "Warning: CSetupMainModule::getDigitalOutput index >= m_digitalOutputs.size()")
{
}

void CSetupMainModule::addAnalogInput(CSetupObjectBase* object, uint32_t scaleMode, float filterValue,
                                      float deadband, uint32_t filterWord)
{
    // The values fill SAnalogInput in the order its members are declared, so the two must change
    // together.
    m_analogInputs.push_back(SAnalogInput{object, scaleMode, filterValue, deadband, filterWord});
}

CSetupMainModule::SAnalogInput CSetupMainModule::getAnalogInput(uint32_t n) const
{
    return SetupModel::CopyOrFirst(m_analogInputs, n,
                                   "Warning: CSetupMainModule::getAnalogInput index >= m_digitalOutputs.size()");
}
