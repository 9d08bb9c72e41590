// Generating the XML setup tree (document, channels, protocols, interfaces
// and the objects of a protocol) from the setup model.
#include <stdexcept>

#include "setup/reader/CQv3Setup.h"

SetupNode& CQv3Setup::GetNode()
{
    if (!mIsExtractXML)
        throw std::runtime_error("!mIsExtractXML");
    return m_root;
}

void CQv3Setup::ChannelNode(SetupNode&, CSetupChannel*, uint32_t) {}

void CQv3Setup::ProtocolNode(SetupNode&, CSetupChannel*, CSetupProtocol*, uint32_t, const std::string&) {}

SetupNode CQv3Setup::GetOrAddChild(SetupNode& parent, const char* name)
{
    try {
        return parent.GetChild(name);
    } catch (const EmptyNodeException&) {
        return parent.AddChild(name);
    }
}

SetupNode CQv3Setup::GetOrAddChildWithAttribute(SetupNode& parent, const char* name, const char*,
                                                const std::string&)
{
    return GetOrAddChild(parent, name);
}

void CQv3Setup::ObjectsNode(SetupNode&, CSetupProtocol*, uint32_t) {}

void CQv3Setup::FormulaObjectsNode(SetupNode&, CSetupProtocol*, uint32_t) {}

void CQv3Setup::StatusDiObjectsNode(SetupNode&, CSetupProtocol*) {}

void CQv3Setup::MasterObjectsNode(SetupNode&, CSetupProtocol*) {}

void CQv3Setup::SlaveObjectsNode(SetupNode&, CSetupProtocol*, uint32_t) {}

void CQv3Setup::RegisterNode(const std::string& id, const SetupNode& node)
{
    m_nodesById.emplace(id, node);
}

SetupNode CQv3Setup::FindNode(const std::string& id)
{
    auto entry = m_nodesById.find(id);
    if (entry != m_nodesById.end())
        return entry->second;
    throw std::runtime_error("element not found");
}

void CQv3Setup::AddDigitalInputFilters(CSetupObjectDigitalInput*, const std::string&) {}

void CQv3Setup::AddAnalogInputFilters(CSetupObjectAnalogInput*, const std::string&, float, float) {}

void CQv3Setup::AddressNode(uint32_t, const CSetupMasterObjects::SDigitalInputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupMasterObjects::SAnalogInputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupMasterObjects::SCounterInputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupMasterObjects::SDigitalOutputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupMasterObjects::SAnalogOutputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupSlaveObjects::SDigitalInputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupSlaveObjects::SAnalogInputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupSlaveObjects::SCounterInputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupSlaveObjects::SDigitalOutputLink&, SetupNode&) {}
void CQv3Setup::AddressNode(uint32_t, const CSetupSlaveObjects::SAnalogOutputLink&, SetupNode&) {}

uint32_t CQv3Setup::CountEqualObjects(const SetupNode&)
{
    return 0;
}

void CQv3Setup::MergeDuplicateObjects(const SetupNode&) {}
