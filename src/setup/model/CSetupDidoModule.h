#pragma once
// One DI/DO extension module of the RTU board (block code 7): its DIs with
// their six input filter values and its DOs with their pulse lengths, which
// the I/O co-processor link sends to the co-processor. Out of range, the
// getters log "Warning: CSetupDidoModule::getDigitalInput index >=
// m_digitalInputs.size()" and "... getDigitalOutput index >=
// m_digitalOutputs.size()".
#include "setup/model/CSetupBoardIoModule.h"

class CSetupDidoModule : public CSetupBoardIoModule {
public:
    static constexpr ESetupType kSetupType = DidoModule;

    // alternateModuleType: the co-processor link selects module type 27 when
    // set, else 28.
    explicit CSetupDidoModule(bool alternateModuleType);

    ESetupType getType() const override { return kSetupType; }
};
