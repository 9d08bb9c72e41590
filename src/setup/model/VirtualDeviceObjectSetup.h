#pragma once
// The objects of a virtual device (block code 9): one entry per DI and per AI
// that the virtual-object protocol enters in the database when it starts.
#include <cstdint>
#include <deque>

#include "setup/model/CSetupProtocolConfBase.h"

class VirtualDeviceObjectSetup : public CSetupProtocolConfBase {
public:
    static constexpr ESetupType kSetupType = VirtualDeviceObjects;

    struct SObject {
        uint32_t stateWord = 0xFFFF;
        float value = 0.0f;
        uint32_t objectIndex = 0;  // database index of the object the device drives
        uint32_t sourceIndex = 0;
        bool flag = false;
        uint32_t valueA = 0;
        uint32_t valueB = 0;
    };
    using const_iterator = std::deque<SObject>::const_iterator;

    VirtualDeviceObjectSetup() = default;

    ESetupType getType() const override { return kSetupType; }

    // Append an entry with state word 0xFFFF and value 0.0.
    void addDigitalInput(uint32_t objectIndex, uint32_t sourceIndex, bool flag, uint32_t valueA, uint32_t valueB);
    void addAnalogInput(uint32_t objectIndex, uint32_t sourceIndex, bool flag, uint32_t valueA, uint32_t valueB);

    const_iterator digitalInputsBegin() const { return m_digitalInputs.begin(); }
    const_iterator digitalInputsEnd() const { return m_digitalInputs.end(); }
    const_iterator analogInputsBegin() const { return m_analogInputs.begin(); }
    const_iterator analogInputsEnd() const { return m_analogInputs.end(); }

    static uint32_t getObjectIndex(const SObject& entry) { return entry.objectIndex; }

private:
    std::deque<SObject> m_digitalInputs;
    std::deque<SObject> m_analogInputs;
};
