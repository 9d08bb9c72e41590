/*
 * Keeps one object per text in a sorted map, so adding and finding both compare the whole text,
 * case included.
 */
#include "setup/model/Iec61850Configuration.h"

bool Iec61850Configuration::addObject(const std::string& text, CSetupObjectBase* object)
{
    return m_objects.emplace(text, object).second;
}

CSetupObjectBase* Iec61850Configuration::findObject(const std::string& text) const
{
    const auto entry = m_objects.find(text);
    return entry == m_objects.end() ? nullptr : entry->second;
}
