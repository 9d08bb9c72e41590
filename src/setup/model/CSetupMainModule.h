#pragma once
// The RTU main board's own inputs and outputs (block code 8): DIs with their
// filter values, DOs with their pulse lengths and AIs with their scaling and
// filter settings, which the I/O co-processor link sends to the co-processor.
#include <cstdint>
#include <deque>

#include "setup/model/CSetupBoardIoModule.h"
// Users of the main board name its digital entries by the DIDO module's
// (CSetupDidoModule::SDigitalInput), which are the same types.
#include "setup/model/CSetupDidoModule.h"

class CSetupMainModule : public CSetupBoardIoModule {
public:
    static constexpr ESetupType kSetupType = MainModule;

    struct SAnalogInput {
        CSetupObjectBase* object = nullptr;  // not owned
        uint32_t scaleMode = 0;
        float filterValue = 0.0f;
        float deadband = 0.0f;
        uint32_t filterWord = 0;
    };

    // alternateModuleType: as for CSetupDidoModule.
    explicit CSetupMainModule(bool alternateModuleType);

    ESetupType getType() const override { return kSetupType; }

    void addAnalogInput(CSetupObjectBase* object, uint32_t scaleMode, float filterValue, float deadband,
                        uint32_t filterWord);
    // List size truncated to 16 bits.
    uint16_t getAnalogInputCount() const { return static_cast<uint16_t>(m_analogInputs.size()); }

    // A copy of the n-th entry; out of range as the digital getters, with the
    // texts "Warning: CSetupMainModule::getDigitalInput index >=
    // m_digitalInputs.size()", "... getDigitalOutput index >=
    // m_digitalOutputs.size()" and "... getAnalogInput index >=
    // m_digitalOutputs.size()" (the last tests the analog-input list).
    SAnalogInput getAnalogInput(uint32_t n) const;

private:
    std::deque<SAnalogInput> m_analogInputs;
};
