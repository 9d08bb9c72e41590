// Creation of channels with their ports and protocols.
#include "core/CGateway.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/model/Logging.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/TransparentChannel.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/CQv3Setup.h"
#include "setup/reader/SetupXmlElements.h"

namespace pt = boost::posix_time;

namespace {

constexpr int32_t kNoProtocol = -1;

// Types whose protocols do no port reading and writing of their own through
// the port I/O thread.
bool IsNotAutoReadWrite(int32_t type)
{
    switch (type) {
    case CSetupProtocol::IEC61850:
    case CSetupProtocol::GPRS_MODEM:
    case CSetupProtocol::DEVICE_CODE_25:
    case CSetupProtocol::SMS:
    case CSetupProtocol::FORMULA:
    case CSetupProtocol::GW_MODULE:
    case CSetupProtocol::WEB_SERVER:
    case CSetupProtocol::SPARKPLUG:
        return true;
    default:
        return false;
    }
}

// Types that exchange bytes through a CChannel.
bool IsByteChannelType(int32_t type)
{
    return (type >= 0 && type <= 4) || type == CSetupProtocol::IEC61850 || type == CSetupProtocol::IEC104_MASTER ||
           type == CSetupProtocol::FORMULA;
}

// The number under which the port table files a channel's port: the
// channel's number plus one, and 1000 more for each further port.
uint32_t PortNumber(int index, uint32_t channelNumber)
{
    return 1000u * static_cast<uint32_t>(index) + channelNumber + 1;
}

const char* AttributeOr(const SetupNode& node, const char* name, const char* fallback)
{
    try {
        return node.GetAttribute(name);
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

// The 7-bit buffers of an IEC 62056-21 master's port: a port-level "DataMask"
// and, when the node names no buffers, an "in" and an "out" buffer joined by
// an "IoBuffer" element.
void AddDataMaskToPort(SetupNode& portNode, uint32_t mask)
{
    if (portNode.nChildNode("DataMask") == 0)
        portNode.AddChild("DataMask").SetText(mask);
    if (portNode.nChildNode("Buffer") == 0) {
        SetupNode in = portNode.AddChild("Buffer");
        const char* text = portNode.GetChild("Name").GetText();
        const std::string name = text != nullptr ? text : "";
        const std::string inId = "portBufferIn" + name;
        const std::string outId = "portBufferOut" + name;
        in.SetAttribute("id", inId);
        portNode.AddChild("Buffer").SetAttribute("id", outId);
        SetupNode io = portNode.AddChild("IoBuffer");
        io.SetAttribute("in", inId);
        io.SetAttribute("out", outId);
    }
}

CChannel* CGateway::CreateChannel(CSetupChannel* setup, const SetupNode& channelNode)
{
    const char* kind = channelNode.SearchByAttribute("n", "type", 1).FindAttribute("v");
    if (kind != nullptr) {
        try {
            if (std::string(kind) == "Transparent")
                return new TransparentChannel(this, setup, channelNode);
            return new CChannel(this, setup, channelNode);
        } catch (const std::exception&) {
        }
    }
    if (setup->getProtocolCount() == 0 || IsByteChannelType(setup->getProtocol(0)->getType()))
        return new CChannel(this, setup, channelNode);
    return new Channel2(this, setup, channelNode);
}

CChannel* CGateway::FindChannelByRedundancyGroup(int group)
{
    if (group < 0)
        return nullptr;
    for (CChannel* channel : m_channels)
        if (channel != nullptr && channel->getSetup() != nullptr && channel->getSetup()->GetRedundancyGroup() == group)
            return channel;
    return nullptr;
}

CChannel* CGateway::CreateChannelWithProtocols(CSetupChannel* setup, uint32_t number)
{
    setup->setTimeSyncCorrectionMs(m_setup->getTimeSyncCorrectionMs(static_cast<int>(number + 1)));
    bool readWrite = true;
    int32_t firstType = kNoProtocol;
    if (setup->getProtocolCount() > 0) {
        firstType = static_cast<int32_t>(setup->getProtocol(0)->getType());
        readWrite = !IsNotAutoReadWrite(firstType);
    }
    number = Gateway::Setup::Xml::ChannelNumber(*setup, number);
    const std::string channelId = "chan_" + std::to_string(number);
    const SetupNode channelNode = m_deviceNode.getChildNodeWithAttribute("Channel", "id", channelId.c_str());
    std::unique_ptr<CChannel> channel(CreateChannel(setup, channelNode));

    int group = setup->GetRedundancyGroup();
    if (const char* text = channelNode.FindChild("Redundancy").FindAttribute("group")) {
        try {
            group = Helper::FromString<int>(text);
            LOG4CXX_DEBUG(channel->getLogger(), "redundancy group - " << group << "(XML)");
        } catch (const std::exception&) {
            group = setup->GetRedundancyGroup();
        }
    }
    if (group >= 0) {
        if (CChannel* existing = FindChannelByRedundancyGroup(group))
            return existing;
        LOG4CXX_TRACE(channel->getLogger(), "Redundancy channel group:" << group);
    } else if (firstType == CSetupProtocol::FORMULA) {
        LOG4CXX_TRACE(m_logger, "protocol FORMULA INTERNAL CHANNEL");
        if (m_internalChannelNumber < number)
            LOG4CXX_WARN(m_logger, "two internal ports");
        m_internalChannelNumber = number;
    }

    // Two channels must never claim one port number: the port table would
    // hand the first channel's port to whoever asks for the second's.
    const int portCount = channelNode.isEmpty() ? 0 : channelNode.nChildNode("Port");
    for (int i = 0; i < portCount; ++i) {
        const uint32_t portNumber = PortNumber(i, number);
        if (m_ports.count(portNumber) != 0)
            throw std::runtime_error("port number " + std::to_string(portNumber) + " already in use");
    }

    LOG4CXX_TRACE(channel->getLogger(), "Create ports " << (readWrite ? "(auto r/w)" : ""));
    CreatePorts(channel.get(), channelNode, number, readWrite, firstType);
    if (channel->getPortCount() == 0 && firstType == CSetupProtocol::IEC104_SLAVE)
        throw std::runtime_error("possible redundant channel, ignoring");

    try {
        CreateProtocols(channel.get(), setup, channelNode, number);
    } catch (...) {
        // Protocols made before the failure point to the channel: it stays
        // alive, outside both lists, until the clean-up.
        if (channel->getProtocolCount() > 0)
            m_unlistedChannels.push_back(channel.release());
        throw;
    }
    CChannel* made = channel.release();
    (setup->isPriorityChannel() ? m_priorityChannels : m_channels).push_back(made);
    return made;
}

void CGateway::CreatePorts(CChannel* channel, const SetupNode& channelNode, uint32_t number, bool readWrite,
                           int32_t firstType)
{
    if (channelNode.isEmpty()) {
        // A channel the board always has (the USB gadget line) whose device
        // the XML setup does not describe: it is absent, which is normal.
        LOG4CXX_INFO(channel->getLogger(), "CreatePort() no setup in the XML: device absent, channel without port");
        return;
    }
    try {
        const int count = channelNode.nChildNode("Port");
        LOG4CXX_TRACE(channel->getLogger(), "Number of ports - " << count);
        for (int i = 0; i < count; ++i) {
            SetupNode portNode = channelNode.GetChild("Port", i);
            if (firstType == CSetupProtocol::IEC62056_MASTER) {
                try {
                    AddDataMaskToPort(portNode, 0x7F);
                } catch (const std::exception&) {
                    LOG4CXX_ERROR(m_logger, "Problem with adding data mask to port");
                }
            }
            Gateway::Port::PortPtr port = mPortManager->Create(portNode, readWrite);
            LOG4CXX_TRACE(channel->getLogger(), "Created port " << i << ": " << *port);
            channel->AddPort(port);
            port->SetLogger(Gateway::Object::GetChildLogger(
                channel->getLogger(), i == 0 ? std::string("port") : "port" + std::to_string(i + 1)));
            port->SetReadLogger(Gateway::Object::GetChildLogger(port->GetLogger(), "read"));
            port->SetWriteLogger(Gateway::Object::GetChildLogger(port->GetLogger(), "write"));
            m_ports.emplace(PortNumber(i, number), port.get());
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(channel->getLogger(), "CreatePort() Could not get setup from XML, " << e.what());
    }
}

void CGateway::CreateProtocols(CChannel* channel, CSetupChannel* setup, const SetupNode& channelNode,
                               uint32_t number)
{
    ProtocolFactory& factory = ProtocolFactory::Instance();
    for (uint32_t j = 0; j < setup->getProtocolCount(); ++j) {
        CSetupProtocol* protocolSetup = setup->getProtocol(j);
        // The protocol's element is found by its position in the channel,
        // as the XML setup is written: the device index skips unused devices
        // and is 0 for every formula protocol.
        const std::string index = std::to_string(j);
        const std::string protocolId = "prot_" + std::to_string(number) + "_" + index;
        const std::string deviceId = "dev_" + std::to_string(number) + "_" + index;
        LOG4CXX_TRACE(channel->getLogger(), "Try to find element: " << deviceId);
        SetupNode deviceNode;
        try {
            deviceNode = channelNode.FindById(deviceId);
        } catch (const std::exception& e) {
            // A channel without XML setup has said so once (CreatePorts).
            if (channelNode.isEmpty())
                LOG4CXX_DEBUG(channel->getLogger(), "Failed to get protocol node: " << e.what());
            else
                LOG4CXX_ERROR(channel->getLogger(), "Failed to get protocol node: " << e.what());
        }
        CProtocol* protocol = factory.Create(channel, protocolSetup, deviceNode);
        if (protocol == nullptr) {
            // A type no protocol library has registered (or a bad setup):
            // the protocol is left out and the rest of the gateway is built.
            const uint32_t type = protocolSetup->getType();
            if (!CSetupProtocol::CreatesNoProtocol(type) && !factory.IsRegistered(type))
                LOG4CXX_ERROR(channel->getLogger(), "Invalid protocol type - " << type);
            continue;
        }
        protocol->setId(protocolId);
        m_objectLocator.Register<CProtocol>(protocol, protocol->getId());
        m_objectLocator.Register<CProtocol>(protocol, AttributeOr(deviceNode, "id", deviceId.c_str()));
        const pt::ptime start = CProtocol::getMonotonicTime();
        try {
            protocol->ConfigureFromSetup();
        } catch (...) {
            // Owned by the core from now on, like every protocol it made.
            m_hProtocols.push_back(protocol);
            throw;
        }
        const log4cxx::LoggerPtr protocolLogger = protocol->GetLogger() ? protocol->GetLogger() : m_logger;
        LOG4CXX_INFO(protocolLogger,
                     "Configure() took: " << pt::to_simple_string(CProtocol::getMonotonicTime() - start) << " ms");
        const uint32_t bufferId = m_database->registerNewEventBuffer();
        LOG4CXX_DEBUG(m_logger, "protocol index: " << m_hProtocols.size() << " --- buffer id: " << bufferId);
        protocol->setEventBufferId(bufferId);
        AttachJournalRoad(protocol, bufferId);
        m_hProtocols.push_back(protocol);
    }
}
