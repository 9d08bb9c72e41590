#include "setup/model/CSetupSlaveObjects.h"

#include <algorithm>

#include "object/setup/AddXmlText.h"
#include "object/setup/SetupNode.h"
#include "setup/model/ListAccess.h"

using SetupModel::EntryOrFirst;
using SetupModel::FirstWhereOrThrow;
using SetupModel::HasDatabaseIndex;

namespace {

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
    if (!m_ownsLists || m_lists.use_count() > 1) {
        m_lists = std::make_shared<Lists>(*m_lists);
        m_ownsLists = true;
    }
    // Lists these made (not const) and hold alone.
    return const_cast<Lists&>(*m_lists);
}

std::unique_ptr<CSetupSlaveObjects> CSetupSlaveObjects::sharingCopy() const
{
    auto copy = std::make_unique<CSetupSlaveObjects>();
    copy->m_lists = m_lists;
    copy->m_ownsLists = false;
    return copy;
}

namespace {

bool SameLink(const CSetupSlaveObjects::SDigitalInputLink& a, const CSetupSlaveObjects::SDigitalInputLink& b)
{
    return a.object == b.object && a.slaveAddress == b.slaveAddress && a.slaveSubType == b.slaveSubType;
}
bool SameLink(const CSetupSlaveObjects::SAnalogInputLink& a, const CSetupSlaveObjects::SAnalogInputLink& b)
{
    return a.object == b.object && a.slaveAddress == b.slaveAddress && a.slaveSubType == b.slaveSubType &&
           a.scaleMin == b.scaleMin && a.scaleMax == b.scaleMax;
}
bool SameLink(const CSetupSlaveObjects::SCounterInputLink& a, const CSetupSlaveObjects::SCounterInputLink& b)
{
    return a.object == b.object && a.slaveAddress == b.slaveAddress;
}
bool SameLink(const CSetupSlaveObjects::SDigitalOutputLink& a, const CSetupSlaveObjects::SDigitalOutputLink& b)
{
    return a.object == b.object && a.slaveAddress == b.slaveAddress && a.isDouble == b.isDouble &&
           a.isSelectCommand == b.isSelectCommand;
}
bool SameLink(const CSetupSlaveObjects::SAnalogOutputLink& a, const CSetupSlaveObjects::SAnalogOutputLink& b)
{
    return a.object == b.object && a.slaveAddress == b.slaveAddress && a.rawMin == b.rawMin &&
           a.rawMax == b.rawMax && a.isSelectCommand == b.isSelectCommand;
}

template <class Link>
bool SameLinks(const std::deque<Link>& a, const std::deque<Link>& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const Link& x, const Link& y) { return SameLink(x, y); });
}

} // namespace

bool CSetupSlaveObjects::shareIfEqual(const CSetupSlaveObjects& other)
{
    if (m_lists == other.m_lists)
        return true;
    const Lists& mine = *m_lists;
    const Lists& theirs = *other.m_lists;
    if (!SameLinks(mine.digitalInputs, theirs.digitalInputs) || !SameLinks(mine.analogInputs, theirs.analogInputs) ||
        !SameLinks(mine.counterInputs, theirs.counterInputs) ||
        !SameLinks(mine.digitalOutputs, theirs.digitalOutputs) ||
        !SameLinks(mine.analogOutputs, theirs.analogOutputs))
        return false;
    m_lists = other.m_lists;
    m_ownsLists = false;
    return true;
}

void CSetupSlaveObjects::addDigitalInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType)
{
    own().digitalInputs.push_back(SDigitalInputLink{object, slaveAddress, slaveSubType});
}

void CSetupSlaveObjects::addAnalogInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType,
                                        float scaleMin, float scaleMax)
{
    own().analogInputs.push_back(SAnalogInputLink{object, slaveAddress, slaveSubType, scaleMin, scaleMax});
}

void CSetupSlaveObjects::addCounterInput(CSetupObjectBase* object, uint32_t slaveAddress)
{
    own().counterInputs.push_back(SCounterInputLink{object, slaveAddress});
}

void CSetupSlaveObjects::addDigitalOutput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t isDouble,
                                          bool isSelectCommand)
{
    own().digitalOutputs.push_back(SDigitalOutputLink{object, slaveAddress, isDouble, isSelectCommand});
}

void CSetupSlaveObjects::addAnalogOutput(CSetupObjectBase* object, uint32_t slaveAddress, float rawMin, float rawMax,
                                         bool isSelectCommand)
{
    own().analogOutputs.push_back(SAnalogOutputLink{object, slaveAddress, rawMin, rawMax, isSelectCommand});
}

const CSetupSlaveObjects::SDigitalInputLink* CSetupSlaveObjects::getDigitalInput(uint32_t n) const
{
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
    return FirstWhereOrThrow(m_lists->digitalInputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SAnalogInputLink& CSetupSlaveObjects::findAnalogInput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->analogInputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SCounterInputLink& CSetupSlaveObjects::findCounterInput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->counterInputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SDigitalOutputLink& CSetupSlaveObjects::findDigitalOutput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->digitalOutputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SAnalogOutputLink& CSetupSlaveObjects::findAnalogOutput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_lists->analogOutputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SDigitalInputLink& CSetupSlaveObjects::findDigitalInputByAddress(uint32_t slaveAddress) const
{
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
    AddXmlText(objectNode.AddChild("Address"), link.slaveAddress);
}

template void CSetupSlaveObjects::AddressNode(uint32_t, const SDigitalInputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SAnalogInputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SCounterInputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SDigitalOutputLink&, SetupNode&);
template void CSetupSlaveObjects::AddressNode(uint32_t, const SAnalogOutputLink&, SetupNode&);
