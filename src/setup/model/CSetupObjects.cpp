/*
 * Owns the process objects of a setup and finds them by kind or by insertion order. Each entry of
 * m_all packs a kind and a position into 32 bits; a lookup by insertion index unpacks it and asks
 * that kind's list. addObject keeps ownership in m_handedOver while the kind's list holds a plain
 * pointer, so the two must stay in step. Range checks happen here, as the lists' own at() does
 * none.
 */
#include "setup/model/CSetupObjects.h"

#include <stdexcept>

#include "object/log/NErrorLogger.h"

CSetupObjects::CSetupObjects() = default;

CSetupObjects::~CSetupObjects()
{
    // The explicit loop fixes first-to-last deletion, which a vector's own destructor does not
    // promise. The kind lists still hold plain pointers to these objects, so nothing may look one
    // up from here on.
    for (auto& object : m_handedOver)
        object.reset();
}

// Enters a handed-over object in its kind's list and gives it its index; an
// object whose class does not match the kind it reports joins no list.
template <class T>
bool CSetupObjects::handOverToKind(CSetupObjectBase* object)
{
    T* typed = dynamic_cast<T*>(object);
    if (!typed)
        return false;
    Kind<T>& list = kind<T>();
    // Taken before the insertion, because count() includes the handed-over objects. With two
    // objects made in place this one gets 2; the next made in place gets 3 and is found at held[3
    // - 1].
    const uint32_t index = list.count();
    list.handedOver.emplace_back(index, typed);
    typed->m_index = index;
    return true;
}

uint32_t CSetupObjects::addObject(std::unique_ptr<CSetupObjectBase> object)
{
    if (!object) {
        NErrorLogger::logError("Warning: CSetupObjects::addObject invalid type");
        return static_cast<uint32_t>(m_all.size());
    }
    CSetupObjectBase* raw = object.get();
    // Owned and counted first, as an object of no kind, so that a failed
    // allocation leaves every list consistent.
    m_handedOver.reserve(m_handedOver.size() + 1);
    // The position is read before the object goes in, so it names the slot the object is about to
    // take. With the room reserved, the next push_back cannot throw and leave an entry without an
    // owner.
    m_all.push_back(entry(kNoKind, static_cast<uint32_t>(m_handedOver.size())));
    m_handedOver.push_back(std::move(object));
    bool added = false;
    switch (raw->getType()) {
    case CSetupObjectBase::DIGITAL_INPUT:
        added = handOverToKind<CSetupObjectDigitalInput>(raw);
        break;
    case CSetupObjectBase::ANALOG_INPUT:
        added = handOverToKind<CSetupObjectAnalogInput>(raw);
        break;
    case CSetupObjectBase::COUNTER_INPUT:
        added = handOverToKind<CSetupObjectCounterInput>(raw);
        break;
    case CSetupObjectBase::DIGITAL_OUTPUT:
        added = handOverToKind<CSetupObjectDigitalOutput>(raw);
        break;
    case CSetupObjectBase::ANALOG_OUTPUT:
        added = handOverToKind<CSetupObjectAnalogOutput>(raw);
        break;
    }
    // Replaces the placeholder by the real kind and index: a digital output with index 5 becomes 3
    // << 29 | 5 = 0x60000005.
    if (added)
        m_all.back() = entry(raw->getType(), raw->getIndex());
    else
        NErrorLogger::logError("Warning: CSetupObjects::addObject invalid type");
    return static_cast<uint32_t>(m_all.size() - 1);
}

template <class T>
T* CSetupObjects::kindAt(uint32_t n, const char* text) const
{
    const Kind<T>& list = kind<T>();
    if (n >= list.count())
        throw std::runtime_error(text);
    return list.at(n);
}

CSetupObjectBase* CSetupObjects::getObjectByInsertionIndex(uint32_t n) const
{
    if (n >= m_all.size())
        throw std::logic_error("CSetupObjects::getObjectByInsertionIndex()");
    const uint32_t position = m_all[n] & kPositionMask;
    switch (m_all[n] >> kKindShift) {
    case CSetupObjectBase::DIGITAL_INPUT:
        return kind<CSetupObjectDigitalInput>().at(position);
    case CSetupObjectBase::ANALOG_INPUT:
        return kind<CSetupObjectAnalogInput>().at(position);
    case CSetupObjectBase::COUNTER_INPUT:
        return kind<CSetupObjectCounterInput>().at(position);
    case CSetupObjectBase::DIGITAL_OUTPUT:
        return kind<CSetupObjectDigitalOutput>().at(position);
    case CSetupObjectBase::ANALOG_OUTPUT:
        return kind<CSetupObjectAnalogOutput>().at(position);
    // Entries marked kNoKind end here; their position counts within m_handedOver, not within a
    // kind.
    default:
        return m_handedOver[position].get();
    }
}

CSetupObjectDigitalInput* CSetupObjects::getDigitalInput(uint32_t n) const
{
    return kindAt<CSetupObjectDigitalInput>(n, "CSetupObjects::getDigitalInput()");
}

CSetupObjectAnalogInput* CSetupObjects::getAnalogInput(uint32_t n) const
{
    return kindAt<CSetupObjectAnalogInput>(n, "CSetupObjects::getAnalogInput()");
}

CSetupObjectCounterInput* CSetupObjects::getCounterInput(uint32_t n) const
{
    return kindAt<CSetupObjectCounterInput>(n, "CSetupObjects::getCounterInput()");
}

CSetupObjectDigitalOutput* CSetupObjects::getDigitalOutput(uint32_t n) const
{
    return kindAt<CSetupObjectDigitalOutput>(n, "CSetupObjects::getDigitalOutput()");
}

CSetupObjectAnalogOutput* CSetupObjects::getAnalogOutput(uint32_t n) const
{
    return kindAt<CSetupObjectAnalogOutput>(n, "CSetupObjects::getAnalogOutput()");
}
