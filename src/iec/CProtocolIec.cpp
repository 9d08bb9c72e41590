#include "iec/CProtocolIec.h"

#include <log4cxx/logger.h>

#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/CPortBuffer.h"
#include "iec/app/CIec101DataLayer.h"
#include "iec/ft12/CIec101LinkLayers.h"
#include "iec/link104/CIec104LinkLayer.h"
#include "object/model/Logging.h"
#include "port/network/TcpIpPort.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"

namespace {

struct Variant {
    uint32_t protocolType;
    const char* text;
    uint32_t type;
    int32_t kind;
    bool master;
    bool slave;
};

const Variant kVariants[] = {
    {0, "101Ub S ", 0, 0, false, true},  {1, "101Ub M ", 1, 0, true, false}, {2, "101 B ", 10, 0, true, true},
    {3, "103Ub M ", 1, 1, true, false}, {4, "104 S ", 20, 0, false, true},  {9, "104 M ", 21, 0, true, false},
};

const Variant* VariantOf(uint32_t protocolType)
{
    for (const Variant& v : kVariants)
        if (v.protocolType == protocolType)
            return &v;
    return nullptr;
}

} // namespace

bool CProtocolIec::IsIecType(uint32_t protocolType)
{
    return VariantOf(protocolType) != nullptr;
}

bool CProtocolIec::StackSelectors(uint32_t protocolType, uint32_t& type, int32_t& kind)
{
    const Variant* v = VariantOf(protocolType);
    if (!v)
        return false;
    type = v->type;
    kind = v->kind;
    return true;
}

CProtocolIec::CProtocolIec(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : CProtocol(channel, setup, deviceNode)
{
    try {
        Build();
    } catch (...) {
        for (const auto& c : m_portConnections)
            c.disconnect();
        iec_destroy(getEngine());
        setEngine(nullptr);
        throw;
    }
}

CProtocolIec::~CProtocolIec()
{
    *m_alive = false;
    for (const auto& c : m_portConnections)
        c.disconnect();
    iec_destroy(getEngine());
    setEngine(nullptr);
}

void CProtocolIec::Build()
{
    CSetupProtocol* setup = getSetup();
    CSetupChannel* channelSetup = getChannel() ? getChannel()->getSetup() : nullptr;
    const CSetupGeneralConf* general =
        setup ? dynamic_cast<const CSetupGeneralConf*>(setup->getSetupByType(CSetupProtocolConfBase::GeneralConf))
              : nullptr;
    // The channel's remove count is the balanced link's retry count, with or
    // without a general block.
    m_conf.setTimeoutRemoveCount(channelSetup ? channelSetup->getTimeoutRemoveCount() : 0);
    if (general) {
        m_conf.linkAddress = general->getLinkAddress();
        m_conf.linkAddressLength = 1;
        m_conf.asduAddress = general->getAsduAddress();
        m_conf.asduAddressLength = general->getAsduAddressLength();
        m_conf.objectAddressLength = general->getObjectAddressLength();
        m_conf.setFlag(SIecConf::kLinkOption, general->getLinkOption());
        m_conf.setFlag(SIecConf::kTimeSyncEnabled, general->isTimeSyncEnabled());
        m_conf.pollingTimeout = general->getPollingTimeout();
        m_conf.setFlag(SIecConf::kTimeSyncReceivingDisabled, general->isTimeSyncReceivingDisabled());
        m_conf.setTimeoutRemoveTime(channelSetup ? channelSetup->getTimeoutRemoveTime() : 20);
        m_conf.communicationDelay = general->getCommunicationDelay();
    } else {
        LOG4CXX_ERROR(GetLogger(), "general conf not found");
        m_conf.setFlag(SIecConf::kTimeSyncEnabled, true);
        m_conf.setFlag(SIecConf::kTimeSyncReceivingDisabled, true);
        m_conf.setTimeoutRemoveTime(20);
    }
    m_conf.protocol = this;

    const SetupNode& node = getProtocolNode();
    try {
        uint32_t linkAddress = m_conf.linkAddress;
        node.GetChild("Address").ChildText("LinkAddress", linkAddress, getSetupLogger(), "Link address");
        m_conf.linkAddress = linkAddress;
    } catch (const std::exception&) {
    }
    m_conf.setFlag(SIecConf::kIsMaster, setup && setup->isMaster());
    try {
        m_conf.linkAddressLength = node.GetChild("Address").GetChild("LinkAddressLength").GetText<unsigned int>();
    } catch (const std::exception&) {
    }

    const uint32_t protocolType = setup ? static_cast<uint32_t>(setup->getType()) : 0xFFFFFFFFu;
    const Variant* variant = VariantOf(protocolType);
    if (!variant) {
        LOG4CXX_ERROR(GetLogger(), "unknown protocol version: " << protocolType);
        return;
    }
    m_conf.type = variant->type;
    m_conf.kind = variant->kind;
    if (protocolType == 2) {
        // A balanced link never leaves polling: its remove time is forced
        // to 0 for the common configuration that follows.
        try {
            SetupNode remove;
            try {
                remove = node.GetChild("TimeoutRemoveTime");
            } catch (const std::exception&) {
                remove = SetupNode(std::string("TimeoutRemoveTime"));
                const_cast<SetupNode&>(node).AppendChild(remove);
            }
            remove.SetText(std::string("0"));
        } catch (const std::exception&) {
        }
    }

    void* handle = iec_create(&m_conf, static_cast<int>(sizeof(SIecConf)));
    if (!handle)
        return;
    setEngine(handle);
    ProtocolIdString(variant->text + std::to_string(m_conf.linkAddress));

    const uint32_t addressLength = general ? general->getObjectAddressLength() : m_conf.objectAddressLength;
    m_objectAddressLimit = addressLength >= 4 ? 0xFFFFFFFFu : (1u << (8 * addressLength));
    SendObjects(variant->master, variant->slave);
    WirePorts();
}

void CProtocolIec::SendObjects(bool masterObjects, bool slaveObjects)
{
    void* handle = getEngine();
    CSetupProtocol* setup = getSetup();
    if (!setup)
        return;
    auto inRange = [this](uint32_t address) { return address >= 1 && address < m_objectAddressLimit; };
    auto index = [](const CSetupObjectBase* object) { return object ? object->getIndex() : 0u; };
    auto* master = dynamic_cast<CSetupMasterObjects*>(setup->getSetupByType(CSetupProtocolConfBase::MasterObjects));
    if (masterObjects && master) {
        for (uint32_t i = 0; i < master->getDigitalInputCount(); ++i) {
            auto l = master->getDigitalInput(i);
            SIecMasterDiConf r{index(l.object), l.masterAddress};
            if (inRange(l.masterAddress))
                iec_configure(handle, DiMaster, &r, sizeof r);
        }
        for (uint32_t i = 0; i < master->getAnalogInputCount(); ++i) {
            auto l = master->getAnalogInput(i);
            SIecMasterAiConf r{index(l.object), l.masterAddress | (l.masterAddressIndex << 24), l.rawMin, l.rawMax};
            if (inRange(l.masterAddress))
                iec_configure(handle, AiMaster, &r, sizeof r);
        }
        for (uint32_t i = 0; i < master->getCounterInputCount(); ++i) {
            auto l = master->getCounterInput(i);
            SIecMasterCiConf r{index(l.object), l.masterAddress | (l.masterAddressIndex << 24)};
            if (inRange(l.masterAddress))
                iec_configure(handle, CiMaster, &r, sizeof r);
        }
        for (uint32_t i = 0; i < master->getDigitalOutputCount(); ++i) {
            auto l = master->getDigitalOutput(i);
            SIecMasterDoConf r{index(l.object), l.masterAddress,
                               static_cast<uint8_t>((l.isDouble ? 1 : 0) | (l.isSelectCommand ? 2 : 0)), {0, 0, 0}};
            if (inRange(l.masterAddress))
                iec_configure(handle, DoMaster, &r, sizeof r);
        }
    }
    auto* slave = dynamic_cast<CSetupSlaveObjects*>(setup->getSetupByType(CSetupProtocolConfBase::SlaveObjects));
    if (slaveObjects && slave) {
        auto subType = [](uint32_t s) { return static_cast<uint8_t>(s == 1 || s == 2 ? s : 0); };
        auto slaveIndex = [](const auto& link) { return link.hasObject() ? link.objectIndex : 0u; };
        for (uint32_t i = 0; i < slave->getDigitalInputCount(); ++i) {
            const auto* l = slave->getDigitalInput(i);
            SIecSlaveDiConf r{slaveIndex(*l), l->slaveAddress, subType(l->slaveSubType), {0, 0, 0}};
            if (inRange(l->slaveAddress))
                iec_configure(handle, DiSlave, &r, sizeof r);
        }
        for (uint32_t i = 0; i < slave->getAnalogInputCount(); ++i) {
            const auto* l = slave->getAnalogInput(i);
            SIecSlaveAiConf r{slaveIndex(*l), l->slaveAddress, subType(l->slaveSubType), {0, 0, 0}, l->scaleMin,
                              l->scaleMax};
            if (inRange(l->slaveAddress))
                iec_configure(handle, AiSlave, &r, sizeof r);
        }
        for (uint32_t i = 0; i < slave->getCounterInputCount(); ++i) {
            const auto* l = slave->getCounterInput(i);
            SIecSlaveCiConf r{slaveIndex(*l), l->slaveAddress};
            if (inRange(l->slaveAddress))
                iec_configure(handle, CiSlave, &r, sizeof r);
        }
        for (uint32_t i = 0; i < slave->getDigitalOutputCount(); ++i) {
            const auto* l = slave->getDigitalOutput(i);
            SIecSlaveDoConf r{slaveIndex(*l), l->slaveAddress};
            if (inRange(l->slaveAddress))
                iec_configure(handle, DoSlave, &r, sizeof r);
        }
        for (uint32_t i = 0; i < slave->getAnalogOutputCount(); ++i) {
            const auto* l = slave->getAnalogOutput(i);
            SIecSlaveAoConf r{slaveIndex(*l), l->slaveAddress};
            if (inRange(l->slaveAddress))
                iec_configure(handle, AoSlave, &r, sizeof r);
        }
    }
}

void CProtocolIec::WirePorts()
{
    CChannel* channel = getChannel();
    if (!channel)
        return;
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(getEngine())->GetLinkLayer();
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    for (uint32_t i = 0; i < channel->getPortCount(); ++i) {
        CPortBuffer* buffer = link->GetPortBuffer(i);
        Gateway::Port::Port* port = channel->GetPortByIndex(i);
        buffer->m_port = port;
        port->SetFrameLength(link->GetFrameLength());
        // A connection already open serves from the start; a new one is
        // served by the channel (BeginConnection) before its first byte.
        buffer->BeginConnection(channel->GetServedConnection(i));
        buffer->SetNetworkPort(dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port) != nullptr);
        buffer->m_logger = Gateway::Object::GetChildLogger(port->GetLogger(), "link");
        buffer->m_writeLogger = Gateway::Object::GetChildLogger(port->GetWriteLogger(), "link");
        buffer->m_readLogger = Gateway::Object::GetChildLogger(port->GetReadLogger(), "link");
        // The closed notification comes on the port's thread while the
        // closed connection is still the port's current one: the handler
        // carries its identity and acts only while the channel serves that
        // connection, never on a later one.
        m_portConnections.push_back(port->closed.connect([channel, port, i, link, buffer, alive] {
            const uint64_t connection = port->GetConnectionId();
            channel->getStrand().Post(
                [channel, i, connection, link, buffer, alive] {
                    if (auto a = alive.lock(); !a || !*a || channel->GetServedConnection(i) != connection)
                        return;
                    // A 104 link's communication is that of its connection
                    // with data transfer: a standby connection that closes
                    // leaves it alone.
                    auto* link104 = dynamic_cast<CIec104LinkLayer*>(link);
                    if (link104 != nullptr && link104->GetActiveBuffer() != nullptr &&
                        link104->GetActiveBuffer() != buffer)
                        return;
                    link->CommunicationBad();
                    // The end itself woke the tick (the channel's closed
                    // slot). Most often its step has seen the end before this
                    // runs, and a bad link asks for a step only where the
                    // station's deadline says so (a controlling station
                    // reports it): the channel's own deadline, not a pass of
                    // its own that does nothing.
                    StepSchedule::DueIn(channel->NextStepIn());
                },
                channel->GetPortHandlerDelay(), ChannelStrand::TickAfter::Nothing);
        }));
    }
}

std::optional<CProtocol::DataTransfer> CProtocolIec::GetDataTransfer() const
{
    if (!getEngine())
        return std::nullopt;
    const auto* link = dynamic_cast<const CIec104LinkLayer*>(static_cast<CIecDataLayer*>(getEngine())->GetLinkLayer());
    return link != nullptr ? link->GetDataTransfer() : std::nullopt;
}

int CProtocolIec::EndConnection(uint32_t portIndex)
{
    if (!getEngine())
        return 0;
    CPortBuffer* buffer = static_cast<CIecDataLayer*>(getEngine())->GetLinkLayer()->GetPortBuffer(portIndex);
    if (!buffer->IsConnected())
        return 0;
    // Nothing of the ended connection is taken any more, so the step ends
    // it whatever it had received (a frame would end the step before the
    // link looks at the connection).
    buffer->ClearReceived();
    uint8_t tx[CChannel::TransmitAreaSize];
    uint32_t txLength = 0;
    // What the step sends has no connection to go to.
    return ProcessDataEx(nullptr, 0, tx, txLength, sizeof tx, portIndex, false);
}

void CProtocolIec::BeginConnection(uint32_t portIndex, uint64_t connection)
{
    if (!getEngine())
        return;
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(getEngine())->GetLinkLayer();
    CPortBuffer* buffer = link->GetPortBuffer(portIndex);
    buffer->BeginConnection(connection);
    // A 104 controlling station starts data transfer in its first step (a
    // stopped idle timer reads as expired). The other links ask for their
    // peer's link at once with the timer running (a 101 balanced link with a
    // stopped one would first wait out its answer timeout).
    if (m_conf.type == 21)
        buffer->StopIdleTimer();
    link->ConnectionRenewed(portIndex);
    // A controlling station with several connections to its station left
    // polling when none was left; the first that is back brings it back at
    // once (a lone port's channel does that for every new connection).
    CChannel* channel = getChannel();
    if (m_conf.type == 21 && channel != nullptr && channel->getPortCount() > 1 && isRemovedFromPolling())
        EnablePolling();
}

void CProtocolIec::SideBeginsToAct()
{
    if (!getEngine() || m_conf.type != 21)
        return;
    CIecLinkLayer* link = static_cast<CIecDataLayer*>(getEngine())->GetLinkLayer();
    for (uint32_t i = 0; i < link->GetPortBufferCount(); ++i) {
        CPortBuffer* buffer = link->GetPortBuffer(i);
        if (buffer != nullptr && !buffer->IsConnected())
            buffer->RestartIdleTimer();
    }
}

int CProtocolIec::ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                              uint32_t txCapacity)
{
    return ProcessDataEx(rx, rxLength, tx, txLength, txCapacity, 0, true);
}

int CProtocolIec::ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                                uint32_t txCapacity, uint32_t portIndex, bool portOpen)
{
    if (!getEngine())
        return 0;
    int sent = 0;
    int result = iec_process(getEngine(), rx, static_cast<int>(rxLength), tx, &sent, static_cast<int>(txCapacity),
                             portIndex, portOpen);
    txLength = static_cast<uint32_t>(sent);
    return result;
}

uint32_t CProtocolIec::GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity)
{
    if (!getEngine())
        return 0;
    int size = 0;
    int code = iec_getEvent(getEngine(), buffer, &size, static_cast<int>(capacity));
    if (code)
        length = static_cast<uint32_t>(size);
    return static_cast<uint32_t>(code);
}

void CProtocolIec::PutEvent(uint32_t code, const void* data, uint32_t length)
{
    if (getEngine())
        iec_putEvent(getEngine(), static_cast<int32_t>(code), data, static_cast<int>(length));
}

void CProtocolIec::Configure(const SetupNode& protocolNode)
{
    CProtocol::Configure(protocolNode);
}

std::chrono::milliseconds CProtocolIec::NextDeadline()
{
    auto* layer = static_cast<CIecDataLayer*>(getEngine());
    CChannel* channel = getChannel();
    if (layer == nullptr || channel == nullptr || IsTimeSyncRequested() || isResetCommunication())
        return StepSchedule::kNow;
    CIecLinkLayer* link = layer->GetLinkLayer();
    if (link == nullptr || link->GetLinkRedirection() != nullptr ||
        layer->GetProtocolToCoreQueue()->getNumberOfEvents() != 0)
        return StepSchedule::kNow;
    if (isMaster())
        return ControllingDeadline(*layer, *link);
    const std::chrono::milliseconds deadline = ControlledDeadline(*layer, *link);
    // A burst of refused commands is told by the step once it is over.
    const int64_t refusals = layer->CommandRefusalsDueInMs();
    return refusals < 0 ? deadline : std::min(deadline, std::chrono::milliseconds(refusals));
}

std::chrono::milliseconds CProtocolIec::ControlledDeadline(CIecDataLayer& dataLayer, CIecLinkLayer& linkLayer)
{
    if (m_conf.type == 20)
        return Deadline104(dataLayer, linkLayer);
    if (m_conf.type == 0)
        return Controlled101Deadline(dataLayer, linkLayer);
    if (m_conf.type == 10)
        return Balanced101Deadline(dataLayer, linkLayer);
    return StepSchedule::kNow;
}

void CProtocolIec::RefuseHeldCommands()
{
    if (auto* layer = static_cast<CIecDataLayer*>(getEngine()))
        layer->RefuseHeldCommands();
    CProtocol::RefuseHeldCommands();
}
