#pragma once
// One DI/DO extension module of the RTU board (block code 7): its DIs with
// their six input filter values and its DOs with their pulse lengths, which
// the I/O co-processor link sends to the co-processor.
#include <cstdint>
#include <deque>

#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocolConfBase.h"

class CSetupDidoModule : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = DidoModule;

    struct SDigitalInput {
        CSetupObjectBase* object = nullptr;  // not owned
        uint32_t filter1 = 0;
        uint32_t filter2 = 0;
        uint32_t filter3 = 0;
        uint32_t filter4 = 0;
        uint32_t filter5 = 0;
        uint32_t filter6 = 0;
    };
    struct SDigitalOutput {
        CSetupObjectBase* object = nullptr;  // not owned
        uint32_t pulseLength = 0;
    };

    // alternateModuleType: the co-processor link selects module type 27 when
    // set, else 28.
    explicit CSetupDidoModule(bool alternateModuleType);

    ESetupType getType() const override { return kSetupType; }

    void addDigitalInput(CSetupObjectBase* object, uint32_t filter1, uint32_t filter2, uint32_t filter3,
                         uint32_t filter4, uint32_t filter5, uint32_t filter6);
    void addDigitalOutput(CSetupObjectBase* object, uint32_t pulseLength);

    // List sizes truncated to 16 bits.
    uint16_t getDigitalInputCount() const { return static_cast<uint16_t>(m_digitalInputs.size()); }
    uint16_t getDigitalOutputCount() const { return static_cast<uint16_t>(m_digitalOutputs.size()); }

    // A copy of the n-th entry. n at or beyond the size logs "Warning:
    // CSetupDidoModule::getDigitalInput index >= m_digitalInputs.size()"
    // (getDigitalOutput: "... m_digitalOutputs.size()") and answers entry 0,
    // or an empty entry (no object, zero values) when the list is empty.
    SDigitalInput getDigitalInput(uint32_t n) const;
    SDigitalOutput getDigitalOutput(uint32_t n) const;

    bool isAlternateModuleType() const { return m_alternateModuleType; }

private:
    std::deque<SDigitalInput> m_digitalInputs;
    std::deque<SDigitalOutput> m_digitalOutputs;
    bool m_alternateModuleType;
};
