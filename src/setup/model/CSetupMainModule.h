#pragma once
// The RTU main board's own inputs and outputs (block code 8): DIs with their
// filter values, DOs with their pulse lengths and AIs with their scaling and
// filter settings, which the I/O co-processor link sends to the co-processor.
#include <cstdint>
#include <deque>

#include "setup/model/CSetupDidoModule.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocolConfBase.h"

class CSetupMainModule : public CSetupProtocolConfBase {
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

    void addDigitalInput(CSetupObjectBase* object, uint32_t filter1, uint32_t filter2, uint32_t filter3,
                         uint32_t filter4, uint32_t filter5, uint32_t filter6);
    void addDigitalOutput(CSetupObjectBase* object, uint32_t pulseLength);
    void addAnalogInput(CSetupObjectBase* object, uint32_t scaleMode, float filterValue, float deadband,
                        uint32_t filterWord);

    // List sizes truncated to 16 bits.
    uint16_t getDigitalInputCount() const { return static_cast<uint16_t>(m_digitalInputs.size()); }
    uint16_t getDigitalOutputCount() const { return static_cast<uint16_t>(m_digitalOutputs.size()); }
    uint16_t getAnalogInputCount() const { return static_cast<uint16_t>(m_analogInputs.size()); }

    // A copy of the n-th entry; out of range as for CSetupDidoModule, with
    // the texts "Warning: CSetupMainModule::getDigitalInput index >=
    // m_digitalInputs.size()", "... getDigitalOutput index >=
    // m_digitalOutputs.size()" and "... getAnalogInput index >=
    // m_digitalOutputs.size()" (the last tests the analog-input list).
    CSetupDidoModule::SDigitalInput getDigitalInput(uint32_t n) const;
    CSetupDidoModule::SDigitalOutput getDigitalOutput(uint32_t n) const;
    SAnalogInput getAnalogInput(uint32_t n) const;

    bool isAlternateModuleType() const { return m_alternateModuleType; }

private:
    bool m_alternateModuleType;
    std::deque<CSetupDidoModule::SDigitalInput> m_digitalInputs;
    std::deque<CSetupDidoModule::SDigitalOutput> m_digitalOutputs;
    std::deque<SAnalogInput> m_analogInputs;
};
