#pragma once
// Lookups of the objects made from the object records, shared by the model
// builders of the setup reader and of the boards.
#include <cstdint>
#include <stdexcept>

#include "setup/reader/CQv3Setup.h"

namespace SetupRecords {

// The object made from object record k, for the steps that require one: a
// record number beyond the records read throws what a lookup beyond the
// object list throws (the file then falls back to the default setup); a
// record of unknown type answers null.
inline CSetupObjectBase* RequiredRecordObject(const CQv3Setup& setup, uint32_t record)
{
    if (record >= setup.getObjectSection().getObjectCount())
        throw std::logic_error("CSetupObjects::getObjectByInsertionIndex()");
    return setup.getRecordObject(record);
}

inline bool IsKind(const CSetupObjectBase* object, CSetupObjectBase::EObjectType kind)
{
    return object != nullptr && object->getType() == kind;
}

} // namespace SetupRecords
