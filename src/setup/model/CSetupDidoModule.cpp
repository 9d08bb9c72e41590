/*
 * Supplies the extension module's own class name in the warning texts that the base getters log.
 */
#include "setup/model/CSetupDidoModule.h"

CSetupDidoModule::CSetupDidoModule(bool alternateModuleType)
    : CSetupBoardIoModule(alternateModuleType,
                          "Warning: CSetupDidoModule::getDigitalInput index >= m_digitalInputs.size()",
                          "Warning: CSetupDidoModule::getDigitalOutput index >= m_digitalOutputs.size()")
{
}
