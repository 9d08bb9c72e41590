#pragma once
// Every process object of one setup model: one list per kind and one list in
// the order the objects were added, which owns them.
#include <cstdint>
#include <deque>
#include <memory>

#include "setup/model/CSetupObjectBase.h"

class CSetupObjects {
public:
    CSetupObjects();
    CSetupObjects(const CSetupObjects&) = delete;
    CSetupObjects& operator=(const CSetupObjects&) = delete;
    // Deletes every object, first added first.
    virtual ~CSetupObjects();

    // Takes the object, gives it its index (its position in its kind's list)
    // and answers its insertion index (its position among all objects). An
    // object of no known kind logs "Warning: CSetupObjects::addObject invalid
    // type", joins no kind list and is still owned and counted. A null object
    // is refused with the same warning and answers the current object count.
    uint32_t addObject(std::unique_ptr<CSetupObjectBase> object);

    // The n-th object added; n at or beyond the count throws std::logic_error
    // "CSetupObjects::getObjectByInsertionIndex()".
    CSetupObjectBase* getObjectByInsertionIndex(uint32_t n) const;
    uint32_t getObjectCount() const { return static_cast<uint32_t>(m_all.size()); }

    uint32_t getDigitalInputCount() const { return static_cast<uint32_t>(m_digitalInputs.size()); }
    uint32_t getAnalogInputCount() const { return static_cast<uint32_t>(m_analogInputs.size()); }
    uint32_t getCounterInputCount() const { return static_cast<uint32_t>(m_counterInputs.size()); }
    uint32_t getDigitalOutputCount() const { return static_cast<uint32_t>(m_digitalOutputs.size()); }
    uint32_t getAnalogOutputCount() const { return static_cast<uint32_t>(m_analogOutputs.size()); }

    // The n-th object of the kind; n at or beyond the kind's count throws
    // std::runtime_error with the getter's name, e.g.
    // "CSetupObjects::getDigitalInput()".
    CSetupObjectDigitalInput* getDigitalInput(uint32_t n) const;
    CSetupObjectAnalogInput* getAnalogInput(uint32_t n) const;
    CSetupObjectCounterInput* getCounterInput(uint32_t n) const;
    CSetupObjectDigitalOutput* getDigitalOutput(uint32_t n) const;
    CSetupObjectAnalogOutput* getAnalogOutput(uint32_t n) const;

private:
    std::deque<CSetupObjectDigitalInput*> m_digitalInputs;
    std::deque<CSetupObjectAnalogInput*> m_analogInputs;
    std::deque<CSetupObjectCounterInput*> m_counterInputs;
    std::deque<CSetupObjectDigitalOutput*> m_digitalOutputs;
    std::deque<CSetupObjectAnalogOutput*> m_analogOutputs;
    std::deque<std::unique_ptr<CSetupObjectBase>> m_all;
};
