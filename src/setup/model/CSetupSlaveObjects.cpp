/*
 * Stores a slave protocol's links in five lists, one per object kind, behind a shared pointer that
 * several protocols may hold. Adding a link turns the object into its index in the object table,
 * then goes through own(), which copies the lists first if they are shared or came from another
 * holder. sharingCopy() and shareIfEqual() work the other way and let two holders point at one set
 * of lists. Readers pick links by position, object index or slave address, and object() leads from
 * a link back to its object through the table.
 */
#include "setup/model/CSetupSlaveObjects.h"

#include <algorithm>
#include <stdexcept>

#include "object/setup/AddXmlText.h"
#include "object/setup/SetupNode.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/ListAccess.h"

using SetupModel::EntryOrFirst;
using SetupModel::FirstWhereOrThrow;

namespace {

// Matches links by database index. Without the hasObject() test, a search for 0xFFFFFFFF would
// find a link that has no object, since kNoObject is that same number.
struct HasObjectIndex {
    uint32_t index;
    template <class Link>
    bool operator()(const Link& link) const
    {
        return link.hasObject() && link.objectIndex == index;
    }
};

// Matches on the address alone, so the link found may have no object; object() then answers null
// for it.
struct HasSlaveAddress {
    uint32_t address;
    template <class Link>
    bool operator()(const Link& link) const
    {
        return link.slaveAddress == address;
    }
};

} // namespace

CSetupSlaveObjects::Lists& CSetupSlaveObjects::own()
{
    // The count alone is not enough: lists taken from another holder may be left to this one
    // alone, yet were not made here. The flag alone is not enough either, because sharingCopy()
    // hands out lists without clearing the maker's flag. Links obtained before a copy still point
    // into the old lists, which last only while someone else holds them.
    if (!m_ownsLists || m_lists.use_count() > 1) {
        m_lists = std::make_shared<Lists>(*m_lists);
        m_ownsLists = true;
    }
    // Lists these made (not const) and hold alone.
    return const_cast<Lists&>(*m_lists);
}

std::unique_ptr<CSetupSlaveObjects> CSetupSlaveObjects::sharingCopy() const
{
    auto copy = std::make_unique<CSetupSlaveObjects>(m_objects);
    copy->m_lists = m_lists;
    // Only the copy is marked as not owning. The source keeps its flag, but the raised use count
    // makes it copy before its next change too, so neither side sees the other's additions.
    copy->m_ownsLists = false;
    return copy;
}

namespace {

// The overloads compare every field of their link kind. A field added to a link must be added here
// as well, or shareIfEqual() would merge links that differ in it and one protocol would lose its
// own value.
bool SameLink(const CSetupSlaveObjects::SDigitalInputLink& a, const CSetupSlaveObjects::SDigitalInputLink& b)
{
    return a.objectIndex == b.objectIndex && a.slaveAddress == b.slaveAddress && a.slaveSubType == b.slaveSubType;
}
bool SameLink(const CSetupSlaveObjects::SAnalogInputLink& a, const CSetupSlaveObjects::SAnalogInputLink& b)
{
    // The limits are compared exactly, without tolerance. A NaN limit equals nothing, not even
    // itself, so separate lists containing one are not merged.
    return a.objectIndex == b.objectIndex && a.slaveAddress == b.slaveAddress && a.slaveSubType == b.slaveSubType &&
           a.scaleMin == b.scaleMin && a.scaleMax == b.scaleMax;
}
bool SameLink(const CSetupSlaveObjects::SCounterInputLink& a, const CSetupSlaveObjects::SCounterInputLink& b)
{
    return a.objectIndex == b.objectIndex && a.slaveAddress == b.slaveAddress;
}
bool SameLink(const CSetupSlaveObjects::SDigitalOutputLink& a, const CSetupSlaveObjects::SDigitalOutputLink& b)
{
    return a.objectIndex == b.objectIndex && a.slaveAddress == b.slaveAddress && a.isDouble == b.isDouble &&
           a.isSelectCommand == b.isSelectCommand;
}
bool SameLink(const CSetupSlaveObjects::SAnalogOutputLink& a, const CSetupSlaveObjects::SAnalogOutputLink& b)
{
    return a.objectIndex == b.objectIndex && a.slaveAddress == b.slaveAddress && a.rawMin == b.rawMin &&
           a.rawMax == b.rawMax && a.isSelectCommand == b.isSelectCommand;
}

template <class Link>
bool SameLinks(const std::deque<Link>& a, const std::deque<Link>& b)
{
    // The sizes must be compared first: this form of std::equal takes no end for the second list
    // and would read past it if it were shorter. Order counts, so the same links in another order
    // are not equal.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const Link& x, const Link& y) { return SameLink(x, y); });
}

} // namespace

bool CSetupSlaveObjects::shareIfEqual(const CSetupSlaveObjects& other)
{
    // Lists already shared need no comparison, and the ownership flag stays as it is.
    if (m_lists == other.m_lists)
        return true;
    // An index has meaning only within its table: index 5 in two different tables can name two
    // different objects, so equal links would prove nothing.
    if (m_objects != other.m_objects)
        return false;
    const Lists& mine = *m_lists;
    const Lists& theirs = *other.m_lists;
    if (!SameLinks(mine.digitalInputs, theirs.digitalInputs) || !SameLinks(mine.analogInputs, theirs.analogInputs) ||
        !SameLinks(mine.counterInputs, theirs.counterInputs) ||
        !SameLinks(mine.digitalOutputs, theirs.digitalOutputs) ||
        !SameLinks(mine.analogOutputs, theirs.analogOutputs))
        return false;
    // The old lists are released here, and freed if nobody else holds them. Links obtained from
    // this object earlier must therefore not be used after a merge.
    m_lists = other.m_lists;
    m_ownsLists = false;
    return true;
}

namespace {

// The index a link keeps for the object: kNoObject for none; an object the
// table answers at no other place than its own index.
template <class Kind>
uint32_t IndexIn(const CSetupObjects* objects, CSetupObjectBase* object,
                 Kind* (CSetupObjects::*at)(uint32_t) const)
{
    if (object == nullptr)
        return CSetupSlaveObjects::kNoObject;
    const uint32_t index = object->getIndex();
    const Kind* found = nullptr;
    if (objects != nullptr) {
        // A lookup that fails with a runtime_error leaves found null, so an index the table does
        // not know ends in the same logic_error below as a mismatch.
        try {
            found = (objects->*at)(index);
        } catch (const std::runtime_error&) {
        }
    }
    // Compares identity, not just the index: an object of another kind or from another table may
    // carry an index that is valid here, and the link would later lead to the wrong object.
    // Without a table, found stays null and a non-null object is refused.
    if (found != object)
        throw std::logic_error("CSetupSlaveObjects: a link's object is not in its object table");
    return index;
}

// The link's object in the table, or null.
template <class Kind>
Kind* ObjectAt(const CSetupObjects* objects, uint32_t index, Kind* (CSetupObjects::*at)(uint32_t) const)
{
    // kNoObject must be caught before the lookup, as it is a marker and not a position. Errors
    // from the lookup itself are not caught here and reach the caller.
    if (index == CSetupSlaveObjects::kNoObject || objects == nullptr)
        return nullptr;
    return (objects->*at)(index);
}

// An input's address and sub-type as its link keeps them, or out_of_range.
void CheckInputFields(uint32_t slaveAddress, uint32_t slaveSubType)
{
    // The link keeps these in bit-fields of 24 and 8 bits, which would silently drop the upper
    // bits: address 0x1000001 would be stored as 1, and sub-type 256 as 0.
    if (slaveAddress > CSetupSlaveObjects::kMaxSlaveAddress || slaveSubType > CSetupSlaveObjects::kMaxSlaveSubType)
        throw std::out_of_range("CSetupSlaveObjects: an input's slave address above 24 bits or sub-type above 8");
}

} // namespace

void CSetupSlaveObjects::addDigitalInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType)
{
    CheckInputFields(slaveAddress, slaveSubType);
    // The index is settled before own() is called, so a refused object leaves the lists unchanged
    // and does not cost a copy of shared ones. The other add methods keep this order.
    const uint32_t index = IndexIn(m_objects, object, &CSetupObjects::getDigitalInput);
    own().digitalInputs.push_back(SDigitalInputLink{index, slaveAddress, slaveSubType});
}

void CSetupSlaveObjects::addAnalogInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType,
                                        float scaleMin, float scaleMax)
{
    CheckInputFields(slaveAddress, slaveSubType);
    const uint32_t index = IndexIn(m_objects, object, &CSetupObjects::getAnalogInput);
    own().analogInputs.push_back(SAnalogInputLink{index, slaveAddress, slaveSubType, scaleMin, scaleMax});
}

void CSetupSlaveObjects::addCounterInput(CSetupObjectBase* object, uint32_t slaveAddress)
{
    const uint32_t index = IndexIn(m_objects, object, &CSetupObjects::getCounterInput);
    // No range check is needed: counter and output links keep the address in a full 32-bit field,
    // unlike the other inputs.
    own().counterInputs.push_back(SCounterInputLink{index, slaveAddress});
}

void CSetupSlaveObjects::addDigitalOutput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t isDouble,
                                          bool isSelectCommand)
{
    const uint32_t index = IndexIn(m_objects, object, &CSetupObjects::getDigitalOutput);
    own().digitalOutputs.push_back(SDigitalOutputLink{index, slaveAddress, isDouble, isSelectCommand});
}

void CSetupSlaveObjects::addAnalogOutput(CSetupObjectBase* object, uint32_t slaveAddress, float rawMin, float rawMax,
                                         bool isSelectCommand)
{
    const uint32_t index = IndexIn(m_objects, object, &CSetupObjects::getAnalogOutput);
    own().analogOutputs.push_back(SAnalogOutputLink{index, slaveAddress, rawMin, rawMax, isSelectCommand});
}

CSetupObjectDigitalInput* CSetupSlaveObjects::object(const SDigitalInputLink& link) const
{
    // The link's type selects the overload and with it the table's getter, which matters because
    // an index counts only within its kind: digital input 3 and counter 3 are different objects.
    return ObjectAt(m_objects, link.objectIndex, &CSetupObjects::getDigitalInput);
}

CSetupObjectAnalogInput* CSetupSlaveObjects::object(const SAnalogInputLink& link) const
{
    return ObjectAt(m_objects, link.objectIndex, &CSetupObjects::getAnalogInput);
}

CSetupObjectCounterInput* CSetupSlaveObjects::object(const SCounterInputLink& link) const
{
    return ObjectAt(m_objects, link.objectIndex, &CSetupObjects::getCounterInput);
}

CSetupObjectDigitalOutput* CSetupSlaveObjects::object(const SDigitalOutputLink& link) const
{
    return ObjectAt(m_objects, link.objectIndex, &CSetupObjects::getDigitalOutput);
}

CSetupObjectAnalogOutput* CSetupSlaveObjects::object(const SAnalogOutputLink& link) const
{
    return ObjectAt(m_objects, link.objectIndex, &CSetupObjects::getAnalogOutput);
}

const CSetupSlaveObjects::SDigitalInputLink* CSetupSlaveObjects::getDigitalInput(uint32_t n) const
{
    // The pointer leads into lists that may be shared, hence const. As a position past the end
    // answers the first link, a loop must stop at the count and cannot wait for null.
    return EntryOrFirst(m_lists->digitalInputs, n,
                        "Warning: CSetupSlaveObjects::getDigitalInput index >= m_digitalInputs.size()");
}

const CSetupSlaveObjects::SAnalogInputLink* CSetupSlaveObjects::getAnalogInput(uint32_t n) const
{
    return EntryOrFirst(m_lists->analogInputs, n,
                        "Warning: CSetupSlaveObjects::getAnalogInput index >= m_analogInputs.size()");
}

const CSetupSlaveObjects::SCounterInputLink* CSetupSlaveObjects::getCounterInput(uint32_t n) const
{
    return EntryOrFirst(m_lists->counterInputs, n,
                        "Warning: CSetupSlaveObjects::getCounterInput index >= m_counterInputs.size()");
}

const CSetupSlaveObjects::SDigitalOutputLink* CSetupSlaveObjects::getDigitalOutput(uint32_t n) const
{
    return EntryOrFirst(m_lists->digitalOutputs, n,
                        "Warning: CSetupSlaveObjects::getDigitalOutput index >= m_digitalOutputs.size()");
}

const CSetupSlaveObjects::SAnalogOutputLink* CSetupSlaveObjects::getAnalogOutput(uint32_t n) const
{
    return EntryOrFirst(m_lists->analogOutputs, n,
                        "Warning: CSetupSlaveObjects::getAnalogOutput index >= m_analogOutputs.size()");
}

const CSetupSlaveObjects::SDigitalInputLink& CSetupSlaveObjects::findDigitalInput(uint32_t databaseIndex) const
{
    // Searches from the front, so if an object was linked twice, the link added first is answered
    // and the later one is reached only by position.
    return FirstWhereOrThrow(m_lists->digitalInputs, HasObjectIndex{databaseIndex});
}

const CSetupSlaveObjects::SAnalogInputLink& CSetupSlaveObjects::findAnalogInput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->analogInputs, HasObjectIndex{databaseIndex});
}

const CSetupSlaveObjects::SCounterInputLink& CSetupSlaveObjects::findCounterInput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->counterInputs, HasObjectIndex{databaseIndex});
}

const CSetupSlaveObjects::SDigitalOutputLink& CSetupSlaveObjects::findDigitalOutput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->digitalOutputs, HasObjectIndex{databaseIndex});
}

const CSetupSlaveObjects::SAnalogOutputLink& CSetupSlaveObjects::findAnalogOutput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->analogOutputs, HasObjectIndex{databaseIndex});
}

const CSetupSlaveObjects::SDigitalInputLink& CSetupSlaveObjects::findDigitalInputByAddress(uint32_t slaveAddress) const
{
    // Nothing stops two links from being added with one address; the earlier one then hides the
    // later from this search.
    return FirstWhereOrThrow(m_lists->digitalInputs, HasSlaveAddress{slaveAddress});
}

const CSetupSlaveObjects::SDigitalOutputLink&
CSetupSlaveObjects::findDigitalOutputByAddress(uint32_t slaveAddress) const
{
    return FirstWhereOrThrow(m_lists->digitalOutputs, HasSlaveAddress{slaveAddress});
}

const CSetupSlaveObjects::SAnalogOutputLink& CSetupSlaveObjects::findAnalogOutputByAddress(uint32_t slaveAddress) const
{
    return FirstWhereOrThrow(m_lists->analogOutputs, HasSlaveAddress{slaveAddress});
}

template <class Link>
void CSetupSlaveObjects::AddressNode(uint32_t /*protocolType: every type alike*/, const Link& link,
                                     SetupNode& objectNode)
{
    // Writes the number as plain decimal without splitting it into bytes: address 0x010203 becomes
    // 66051.
    AddXmlText(objectNode.AddChild("Address"), link.slaveAddress);
}

// The template's body is visible only in this file, so other files can link only against the
// instances made here. A new link type needs its own line.
template void CSetupSlaveObjects::AddressNode(uint32_t, const SDigitalInputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SAnalogInputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SCounterInputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SDigitalOutputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SAnalogOutputLink&, SetupNode&);
