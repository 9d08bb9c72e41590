/*
 * Keeps the links of a master protocol in five deques, one per object kind, and writes a link's
 * address into the XML setup. Links are appended in call order, and that position is the n that
 * the getters and removers take, whereas the finders search by what a link holds. Getters hand out
 * copies and finders hand out references into the lists, so a change meant to stick goes through a
 * finder. AddressNode is static and works on whatever link it is given.
 */
#include "setup/model/CSetupMasterObjects.h"

#include "object/setup/AddXmlText.h"
#include "object/setup/SetupNode.h"
#include "setup/model/ListAccess.h"

using SetupModel::CopyOrFirst;
using SetupModel::FirstWhereOrThrow;
using SetupModel::HasDatabaseIndex;

namespace {

// The size test comes first because moving an iterator past the end is undefined behaviour. With
// three links, removing n = 1 puts the former link 2 at 1, so a loop that counts upwards must stay
// at n after a removal. Erasing from a deque may invalidate references to the remaining links,
// including those a finder returned.
template <class List>
void EraseAt(List& list, uint32_t n)
{
    if (n < list.size())
        list.erase(list.begin() + n);
}

} // namespace

void CSetupMasterObjects::addDigitalInput(CSetupObjectBase* object, uint32_t masterAddress,
                                          uint32_t masterAddressIndex, const std::string& comment)
{
    m_digitalInputs.push_back(SDigitalInputLink{object, masterAddress, masterAddressIndex, comment});
}

void CSetupMasterObjects::addAnalogInput(CSetupObjectBase* object, uint32_t masterAddress,
                                         uint32_t masterAddressIndex, float rawMin, float rawMax,
                                         const std::string& comment)
{
    m_analogInputs.push_back(SAnalogInputLink{object, masterAddress, masterAddressIndex, rawMin, rawMax, comment});
}

void CSetupMasterObjects::addCounterInput(CSetupObjectBase* object, uint32_t masterAddress,
                                          uint32_t masterAddressIndex, const std::string& comment)
{
    m_counterInputs.push_back(SCounterInputLink{object, masterAddress, masterAddressIndex, comment});
}

void CSetupMasterObjects::addDigitalOutput(CSetupObjectBase* object, uint32_t masterAddress,
                                           uint32_t masterAddressIndex, bool isDouble, bool isSelectCommand,
                                           const std::string& comment)
{
    m_digitalOutputs.push_back(
        SDigitalOutputLink{object, masterAddress, masterAddressIndex, isDouble, isSelectCommand, comment});
}

void CSetupMasterObjects::addAnalogOutput(CSetupObjectBase* object, uint32_t masterAddress,
                                          uint32_t masterAddressIndex, float rawMin, float rawMax, float scaleMin,
                                          float scaleMax, bool isSelectCommand, uint32_t slaveSubType,
                                          const std::string& comment)
{
    // The braces fill the struct in field order, where slaveSubType precedes isSelectCommand, the
    // reverse of the parameter list. The four range values share one type, so swapping two of them
    // would compile without complaint.
    m_analogOutputs.push_back(SAnalogOutputLink{object, masterAddress, masterAddressIndex, rawMin, rawMax, scaleMin,
                                                scaleMax, slaveSubType, isSelectCommand, comment});
}

CSetupMasterObjects::SDigitalInputLink CSetupMasterObjects::getDigitalInput(uint32_t n) const
{
    // Out of range is no failure here: with three links, n = 5 logs and gives link 0, so loops
    // need the count as their bound.
    return CopyOrFirst(m_digitalInputs, n,
                       "Warning: CSetupMasterObjects::getDigitalInput index >= m_digitalInputs.size()");
}

CSetupMasterObjects::SAnalogInputLink CSetupMasterObjects::getAnalogInput(uint32_t n) const
{
    return CopyOrFirst(m_analogInputs, n,
                       "Warning: CSetupMasterObjects::getAnalogInput index >= m_analogInputs.size()");
}

CSetupMasterObjects::SCounterInputLink CSetupMasterObjects::getCounterInput(uint32_t n) const
{
    return CopyOrFirst(m_counterInputs, n,
                       "Warning: CSetupMasterObjects::getCounterInput index >= m_counterInputs.size()");
}

CSetupMasterObjects::SDigitalOutputLink CSetupMasterObjects::getDigitalOutput(uint32_t n) const
{
    return CopyOrFirst(m_digitalOutputs, n,
                       "Warning: CSetupMasterObjects::getDigitalOutput index >= m_digitalOutputs.size()");
}

CSetupMasterObjects::SAnalogOutputLink CSetupMasterObjects::getAnalogOutput(uint32_t n) const
{
    return CopyOrFirst(m_analogOutputs, n,
                       "Warning: CSetupMasterObjects::getAnalogOutput index >= m_analogOutputs.size()");
}

CSetupMasterObjects::SDigitalInputLink& CSetupMasterObjects::findDigitalInput(uint32_t databaseIndex)
{
    // Database indices count per kind, so index 0 may belong to a digital input and an analog
    // input at once; searching the one list keeps them apart.
    return FirstWhereOrThrow(m_digitalInputs, HasDatabaseIndex{databaseIndex});
}

CSetupMasterObjects::SAnalogInputLink& CSetupMasterObjects::findAnalogInput(uint32_t databaseIndex)
{
    return FirstWhereOrThrow(m_analogInputs, HasDatabaseIndex{databaseIndex});
}

CSetupMasterObjects::SCounterInputLink& CSetupMasterObjects::findCounterInput(uint32_t databaseIndex)
{
    return FirstWhereOrThrow(m_counterInputs, HasDatabaseIndex{databaseIndex});
}

CSetupMasterObjects::SDigitalOutputLink& CSetupMasterObjects::findDigitalOutput(uint32_t databaseIndex)
{
    return FirstWhereOrThrow(m_digitalOutputs, HasDatabaseIndex{databaseIndex});
}

CSetupMasterObjects::SAnalogOutputLink& CSetupMasterObjects::findAnalogOutput(uint32_t databaseIndex)
{
    return FirstWhereOrThrow(m_analogOutputs, HasDatabaseIndex{databaseIndex});
}

CSetupMasterObjects::SAnalogOutputLink& CSetupMasterObjects::findAnalogOutputByAddress(uint32_t masterAddress)
{
    // Two links may share an address and differ in masterAddressIndex: with (100, 1) added before
    // (100, 2), address 100 gives the first.
    return FirstWhereOrThrow(m_analogOutputs,
                       [masterAddress](const SAnalogOutputLink& link) { return link.masterAddress == masterAddress; });
}

void CSetupMasterObjects::removeDigitalInput(uint32_t n) { EraseAt(m_digitalInputs, n); }
void CSetupMasterObjects::removeAnalogInput(uint32_t n) { EraseAt(m_analogInputs, n); }
void CSetupMasterObjects::removeCounterInput(uint32_t n) { EraseAt(m_counterInputs, n); }
void CSetupMasterObjects::removeDigitalOutput(uint32_t n) { EraseAt(m_digitalOutputs, n); }
void CSetupMasterObjects::removeAnalogOutput(uint32_t n) { EraseAt(m_analogOutputs, n); }

template <class Link>
void CSetupMasterObjects::AddressNode(uint32_t protocolType, const Link& link, SetupNode& objectNode)
{
    // A comment wins over the protocol type, so even type 7 then gets no ChannelNumber or SubType.
    if (!link.comment.empty()) {
        AddXmlText(objectNode.AddChild("Address"), link.comment);
        return;
    }
    switch (protocolType) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 9: {
        SetupNode address = objectNode.AddChild("Address");
        AddXmlText(address, link.masterAddress);
        address.SetAttribute("index", link.masterAddressIndex);
        break;
    }
    case 7:
        AddXmlText(objectNode.AddChild("Address"), link.masterAddress);
        // Channel and sub-type come from the linked object, so a link without one writes just its
        // Address.
        if (link.object) {
            AddXmlText(objectNode.AddChild("ChannelNumber"), link.object->getObjectAddress());
            // The mask drops the higher bits before the cast: a sub-type of 0x156 becomes 0x56,
            // the letter V.
            AddXmlText(objectNode.AddChild("SubType"), static_cast<char>(link.object->getSubType() & 0xFF));
        }
        break;
    default:
        AddXmlText(objectNode.AddChild("Address"), link.masterAddress);
        break;
    }
}

// The template's body is in this .cpp, so other source files can link only against the instances
// made here. A new link struct needs its own line, and must have the comment, masterAddress,
// masterAddressIndex and object members that the body uses.
template void CSetupMasterObjects::AddressNode(uint32_t, const SDigitalInputLink&, SetupNode&);
template void CSetupMasterObjects::AddressNode(uint32_t, const SAnalogInputLink&, SetupNode&);
template void CSetupMasterObjects::AddressNode(uint32_t, const SCounterInputLink&, SetupNode&);
template void CSetupMasterObjects::AddressNode(uint32_t, const SDigitalOutputLink&, SetupNode&);
template void CSetupMasterObjects::AddressNode(uint32_t, const SAnalogOutputLink&, SetupNode&);
