#pragma once
// The digital inputs and outputs of a module of the RTU board, which the I/O
// co-processor link sends to the co-processor: DIs with their six input
// filter values and DOs with their pulse lengths. A DI/DO extension module
// holds only these; the main board adds its analog inputs.
#include <cstdint>
#include <deque>

#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocolConfBase.h"

class CSetupBoardIoModule : public CSetupProtocolConfBase {
public:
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

    void addDigitalInput(CSetupObjectBase* object, uint32_t filter1, uint32_t filter2, uint32_t filter3,
                         uint32_t filter4, uint32_t filter5, uint32_t filter6);
    void addDigitalOutput(CSetupObjectBase* object, uint32_t pulseLength);

    // List sizes truncated to 16 bits.
    uint16_t getDigitalInputCount() const { return static_cast<uint16_t>(m_digitalInputs.size()); }
    uint16_t getDigitalOutputCount() const { return static_cast<uint16_t>(m_digitalOutputs.size()); }

    // A copy of the n-th entry. n at or beyond the size logs the module's
    // warning for the getter and answers entry 0, or an empty entry (no
    // object, zero values) when the list is empty.
    SDigitalInput getDigitalInput(uint32_t n) const;
    SDigitalOutput getDigitalOutput(uint32_t n) const;

    // The co-processor link selects module type 27 when set, else 28.
    bool isAlternateModuleType() const { return m_alternateModuleType; }

protected:
    // The warnings name the module's class: "Warning: <class>::getDigitalInput
    // index >= m_digitalInputs.size()" and its like for getDigitalOutput.
    CSetupBoardIoModule(bool alternateModuleType, const char* digitalInputWarning,
                        const char* digitalOutputWarning);

private:
    bool m_alternateModuleType;
    const char* m_digitalInputWarning;
    const char* m_digitalOutputWarning;
    std::deque<SDigitalInput> m_digitalInputs;
    std::deque<SDigitalOutput> m_digitalOutputs;
};
