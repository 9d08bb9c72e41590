#include "setup/model/CSetupObjects.h"

#include <stdexcept>

#include "object/log/NErrorLogger.h"

namespace {

// Appends the object to its kind's list and answers its position there; an
// object whose class does not match the kind it reports joins no list.
template <class T>
bool AppendToKind(std::deque<T*>& list, CSetupObjectBase* object, uint32_t& index)
{
    T* typed = dynamic_cast<T*>(object);
    if (!typed)
        return false;
    list.push_back(typed);
    index = static_cast<uint32_t>(list.size() - 1);
    return true;
}

template <class T>
T* KindAt(const std::deque<T*>& list, uint32_t n, const char* text)
{
    if (n >= list.size())
        throw std::runtime_error(text);
    return list[n];
}

} // namespace

CSetupObjects::CSetupObjects() = default;

CSetupObjects::~CSetupObjects()
{
    for (auto& object : m_all)
        object.reset();
}

uint32_t CSetupObjects::addObject(std::unique_ptr<CSetupObjectBase> object)
{
    if (!object) {
        NErrorLogger::logError("Warning: CSetupObjects::addObject invalid type");
        return static_cast<uint32_t>(m_all.size());
    }
    CSetupObjectBase* raw = object.get();
    bool added = false;
    switch (raw->getType()) {
    case CSetupObjectBase::DIGITAL_INPUT:
        added = AppendToKind(m_digitalInputs, raw, raw->m_index);
        break;
    case CSetupObjectBase::ANALOG_INPUT:
        added = AppendToKind(m_analogInputs, raw, raw->m_index);
        break;
    case CSetupObjectBase::COUNTER_INPUT:
        added = AppendToKind(m_counterInputs, raw, raw->m_index);
        break;
    case CSetupObjectBase::DIGITAL_OUTPUT:
        added = AppendToKind(m_digitalOutputs, raw, raw->m_index);
        break;
    case CSetupObjectBase::ANALOG_OUTPUT:
        added = AppendToKind(m_analogOutputs, raw, raw->m_index);
        break;
    }
    if (!added)
        NErrorLogger::logError("Warning: CSetupObjects::addObject invalid type");
    m_all.push_back(std::move(object));
    return static_cast<uint32_t>(m_all.size() - 1);
}

CSetupObjectBase* CSetupObjects::getObjectByInsertionIndex(uint32_t n) const
{
    if (n >= m_all.size())
        throw std::logic_error("CSetupObjects::getObjectByInsertionIndex()");
    return m_all[n].get();
}

CSetupObjectDigitalInput* CSetupObjects::getDigitalInput(uint32_t n) const
{
    return KindAt(m_digitalInputs, n, "CSetupObjects::getDigitalInput()");
}

CSetupObjectAnalogInput* CSetupObjects::getAnalogInput(uint32_t n) const
{
    return KindAt(m_analogInputs, n, "CSetupObjects::getAnalogInput()");
}

CSetupObjectCounterInput* CSetupObjects::getCounterInput(uint32_t n) const
{
    return KindAt(m_counterInputs, n, "CSetupObjects::getCounterInput()");
}

CSetupObjectDigitalOutput* CSetupObjects::getDigitalOutput(uint32_t n) const
{
    return KindAt(m_digitalOutputs, n, "CSetupObjects::getDigitalOutput()");
}

CSetupObjectAnalogOutput* CSetupObjects::getAnalogOutput(uint32_t n) const
{
    return KindAt(m_analogOutputs, n, "CSetupObjects::getAnalogOutput()");
}
