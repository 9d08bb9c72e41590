#include "setup/model/CSetupSlaveObjects.h"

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

void CSetupSlaveObjects::addDigitalInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType)
{
    m_digitalInputs.push_back(SDigitalInputLink{object, slaveAddress, slaveSubType});
}

void CSetupSlaveObjects::addAnalogInput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t slaveSubType,
                                        float scaleMin, float scaleMax)
{
    m_analogInputs.push_back(SAnalogInputLink{object, slaveAddress, slaveSubType, scaleMin, scaleMax});
}

void CSetupSlaveObjects::addCounterInput(CSetupObjectBase* object, uint32_t slaveAddress)
{
    m_counterInputs.push_back(SCounterInputLink{object, slaveAddress});
}

void CSetupSlaveObjects::addDigitalOutput(CSetupObjectBase* object, uint32_t slaveAddress, uint32_t isDouble,
                                          bool isSelectCommand)
{
    m_digitalOutputs.push_back(SDigitalOutputLink{object, slaveAddress, isDouble, isSelectCommand});
}

void CSetupSlaveObjects::addAnalogOutput(CSetupObjectBase* object, uint32_t slaveAddress, float rawMin, float rawMax,
                                         bool isSelectCommand)
{
    m_analogOutputs.push_back(SAnalogOutputLink{object, slaveAddress, rawMin, rawMax, isSelectCommand});
}

const CSetupSlaveObjects::SDigitalInputLink* CSetupSlaveObjects::getDigitalInput(uint32_t n) const
{
    return EntryOrFirst(m_digitalInputs, n,
                        "Warning: CSetupSlaveObjects::getDigitalInput index >= m_digitalInputs.size()");
}

const CSetupSlaveObjects::SAnalogInputLink* CSetupSlaveObjects::getAnalogInput(uint32_t n) const
{
    return EntryOrFirst(m_analogInputs, n,
                        "Warning: CSetupSlaveObjects::getAnalogInput index >= m_analogInputs.size()");
}

const CSetupSlaveObjects::SCounterInputLink* CSetupSlaveObjects::getCounterInput(uint32_t n) const
{
    return EntryOrFirst(m_counterInputs, n,
                        "Warning: CSetupSlaveObjects::getCounterInput index >= m_counterInputs.size()");
}

const CSetupSlaveObjects::SDigitalOutputLink* CSetupSlaveObjects::getDigitalOutput(uint32_t n) const
{
    return EntryOrFirst(m_digitalOutputs, n,
                        "Warning: CSetupSlaveObjects::getDigitalOutput index >= m_digitalOutputs.size()");
}

const CSetupSlaveObjects::SAnalogOutputLink* CSetupSlaveObjects::getAnalogOutput(uint32_t n) const
{
    return EntryOrFirst(m_analogOutputs, n,
                        "Warning: CSetupSlaveObjects::getAnalogOutput index >= m_analogOutputs.size()");
}

const CSetupSlaveObjects::SDigitalInputLink& CSetupSlaveObjects::findDigitalInput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_digitalInputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SAnalogInputLink& CSetupSlaveObjects::findAnalogInput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_analogInputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SCounterInputLink& CSetupSlaveObjects::findCounterInput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_counterInputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SDigitalOutputLink& CSetupSlaveObjects::findDigitalOutput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_digitalOutputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SAnalogOutputLink& CSetupSlaveObjects::findAnalogOutput(uint32_t databaseIndex) const
{
    return FirstWhereOrThrow(m_analogOutputs, HasDatabaseIndex{databaseIndex});
}

const CSetupSlaveObjects::SDigitalInputLink& CSetupSlaveObjects::findDigitalInputByAddress(uint32_t slaveAddress) const
{
    return FirstWhereOrThrow(m_digitalInputs, HasSlaveAddress{slaveAddress});
}

const CSetupSlaveObjects::SDigitalOutputLink&
CSetupSlaveObjects::findDigitalOutputByAddress(uint32_t slaveAddress) const
{
    return FirstWhereOrThrow(m_digitalOutputs, HasSlaveAddress{slaveAddress});
}

const CSetupSlaveObjects::SAnalogOutputLink& CSetupSlaveObjects::findAnalogOutputByAddress(uint32_t slaveAddress) const
{
    return FirstWhereOrThrow(m_analogOutputs, HasSlaveAddress{slaveAddress});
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
