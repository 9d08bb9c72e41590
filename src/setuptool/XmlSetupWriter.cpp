#include "setuptool/XmlSetupWriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "object/xml/XMLNode.h"

#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/setup/VirtualPortSetup.h"
#include "setup/binary/CQv3SetupPort.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/SetupXmlElements.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/SettingKeys.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;
namespace X = Gateway::Setup::Xml;

namespace {

using Gateway::Setup::Frame::kFormulaDevicePort;

// A device's frame lengths: its own, else its port's.
XmlFrameLengths Over(const XmlFrameLengths& own, const XmlFrameLengths& port)
{
    return XmlFrameLengths{own.linkAddress ? own.linkAddress : port.linkAddress, own.cause ? own.cause : port.cause};
}

// The elements a port adds to the Protocol elements of its channel: its
// own, then an edge node's settings and the metric names.
std::vector<std::pair<std::string, std::string>> PortProtocolElements(const XmlPortSettings& port,
                                                                      const XmlSettings& settings)
{
    std::vector<std::pair<std::string, std::string>> elements = port.protocolElements;
    if (port.mqtt) {
        const auto mqtt = MqttProtocolElements(*port.mqtt);
        elements.insert(elements.end(), mqtt.begin(), mqtt.end());
        for (const auto& [record, name] : settings.metrics)
            elements.emplace_back("Metric", std::to_string(record) + " " + name);
    }
    return elements;
}

std::string CommentOr(const std::map<uint32_t, std::string>& comments, uint32_t index, const std::string& fallback)
{
    const auto found = comments.find(index);
    return found == comments.end() || found->second.empty() ? fallback : found->second;
}

// The data numbers a SPA-Bus master device writes, one per digital output in
// the order of the device's object records (its address at the device). The
// SPA-Bus master takes its outputs' command addresses from the "Objects"
// element they make and refuses a command without one.
std::vector<uint32_t> SpaBusOutputs(const SetupFileImage& image, uint32_t device)
{
    uint32_t first = 0;
    for (uint32_t d = 0; d < device && d < image.subdevices.size(); ++d)
        first += L::Get(L::Subdevice::objectCount, image.subdevices[d].data());
    const uint32_t count = L::Get(L::Subdevice::objectCount, image.subdevices[device].data());
    std::vector<uint32_t> addresses;
    for (uint32_t k = first; k < first + count && k < image.objects.size(); ++k) {
        const uint8_t* o = image.objects[k].data();
        const uint32_t type = L::Get(L::Object::objectType, o);
        if (type == 100 || type == 102)
            addresses.push_back(L::Get(L::Object::masterAddress, o));
    }
    return addresses;
}

// The digital inputs a SPA-Bus master device reads, in the order of the
// device's object records (the order of its input links): each input's
// record index and its channel (object address). The device's link state
// (a first DI of no address at the device) is no input of the relay.
std::vector<std::pair<uint32_t, uint32_t>> SpaBusInputs(const SetupFileImage& image, uint32_t device)
{
    uint32_t first = 0;
    for (uint32_t d = 0; d < device && d < image.subdevices.size(); ++d)
        first += L::Get(L::Subdevice::objectCount, image.subdevices[d].data());
    const uint32_t count = L::Get(L::Subdevice::objectCount, image.subdevices[device].data());
    std::vector<std::pair<uint32_t, uint32_t>> inputs;
    for (uint32_t k = first; k < first + count && k < image.objects.size(); ++k) {
        const uint8_t* o = image.objects[k].data();
        if (L::Get(L::Object::objectType, o) != 0)
            continue;
        if (k == first && L::Get(L::Object::masterAddress, o) == 0)
            continue;
        inputs.emplace_back(k, L::Get(L::Object::objectAddress, o));
    }
    return inputs;
}

SetupNode AddText(SetupNode& parent, const char* name, const std::string& text)
{
    SetupNode child = parent.AddChild(name);
    child.SetText(text);
    return child;
}

// The document as the tool writes it: two spaces per level, an element
// without child elements on one line, "<name/>" when it has no text either.
void Print(std::ostream& out, const XMLNode& node, int depth)
{
    const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
    const char* tag = node.getTagName();
    out << indent << '<' << tag;
    for (int a = 0, n = node.attributeCount(); a < n; ++a) {
        const XMLAttributeEntry attribute = node.getAttributeAt(a);
        out << ' ' << attribute.name << "=\"" << XmlEscaped(attribute.value ? attribute.value : "") << '"';
    }
    const int children = node.nChildNode();
    if (children == 0) {
        const char* text = node.getText();
        if (text)
            out << '>' << XmlEscaped(text) << "</" << tag << ">\n";
        else
            out << "/>\n";
        return;
    }
    out << ">\n";
    for (int i = 0; i < children; ++i)
        Print(out, node.getChildNode(i), depth + 1);
    out << indent << "</" << tag << ">\n";
}

// The gateway's setup code logs what it reads and builds; the tool that
// borrows it says nothing of that: its loggers are off while it runs.
class QuietGatewayLogs {
public:
    QuietGatewayLogs() : m_level(log4cxx::Logger::getRootLogger()->getLevel())
    {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    }
    ~QuietGatewayLogs() { log4cxx::Logger::getRootLogger()->setLevel(m_level); }
    QuietGatewayLogs(const QuietGatewayLogs&) = delete;
    QuietGatewayLogs& operator=(const QuietGatewayLogs&) = delete;

private:
    log4cxx::LevelPtr m_level;
};

// The number of a "chan_<number>" element.
uint32_t ChannelElementNumber(const XMLNode& channel)
{
    const char* id = channel.getAttribute("id");
    return id && std::strncmp(id, "chan_", 5) == 0 ? static_cast<uint32_t>(std::strtoul(id + 5, nullptr, 10)) : 0;
}

// The gateway's setup model of a plant's records, built once: the XML setup
// is the gateway's own generation from it, with what only the description
// holds added as each element is written (the ports' settings the records
// cannot hold, the channel parameters and time zone, the protocols' further
// elements and frame lengths, a SPA-Bus master's outputs) and the
// description's comments. Every "Port" element is written by a port setup's
// own writer, as the gateway writes the ports it generates.
class XmlSetupModel : private CQv3Setup::XmlAdditions {
public:
    explicit XmlSetupModel(const SetupFileImage& image) : m_image(image)
    {
        // The records alone: the comment block (with an XML setup in it)
        // would be unpacked for nothing.
        Bytes file;
        if (image.tail.empty() && !image.oddByte) {
            file = image.Assemble();
        } else {
            SetupFileImage records = image;
            records.tail.clear();
            records.oddByte.reset();
            file = records.Assemble();
        }
        m_board.setExtractXml(false);
        m_board.setChannelsOnly(true);
        const QuietGatewayLogs quiet;
        try {
            m_board.ReadSetupFromMemory(file.data(), file.size());
            m_board.fillGatewaySetupStructures();
        } catch (const std::exception&) {
            // A model the gateway would not take: its channels made so far
            // are written, as the gateway's generation writes them.
        }
        m_places = X::DevicePlaces(m_board);
    }

    // Where the generation places each device's protocol, by subdevice record.
    const std::map<uint32_t, X::ProtocolPlace>& Places() const { return m_places; }

    std::string Write(const std::map<uint32_t, std::string>& portComments,
                      const std::map<uint32_t, std::string>& deviceComments, const XmlSettings& settings)
    {
        m_settings = &settings;
        SetComments(portComments, deviceComments);
        SetupNode device(std::string("Device"));
        if (!settings.timezone.empty())
            AddText(device, "Timezone", settings.timezone);
        if (!settings.interfaces.empty()) {
            SetupNode interfaces = device.AddChild("Interfaces");
            for (const XmlInterface& i : settings.interfaces) {
                SetupNode interface = interfaces.AddChild("Interface");
                interface.SetAttribute("name", i.name);
                AddText(interface, "IpAddress", i.address);
                AddText(interface, "Netmask", i.netmask);
            }
        }
        const int before = device.nChildNode();
        {
            const QuietGatewayLogs quiet;
            m_board.ChannelsNode(device, this);
        }
        m_settings = nullptr;

        // The channels in number order: the ports', the virtual devices',
        // the formulas'.
        std::vector<XMLNode> channels;
        for (int i = before, n = device.nChildNode(); i < n; ++i)
            channels.push_back(device.getChildNode(i));
        std::stable_sort(channels.begin(), channels.end(), [](const XMLNode& a, const XMLNode& b) {
            return ChannelElementNumber(a) < ChannelElementNumber(b);
        });

        std::ostringstream out;
        out << "<Setup device=\"" << XmlEscaped(settings.deviceId) << "\">\n"
            << "  <Device id=\"" << XmlEscaped(settings.deviceId) << "\"";
        if (!settings.logger.empty())
            out << " logger=\"" << XmlEscaped(settings.logger) << "\"";
        out << ">\n";
        for (int i = 0; i < before; ++i)
            Print(out, device.getChildNode(i), 2);
        for (const XMLNode& channel : channels)
            Print(out, channel, 2);
        out << settings.extra;
        out << "  </Device>\n</Setup>\n";
        return out.str();
    }

private:
    uint32_t PortCount() const { return static_cast<uint32_t>(m_image.ports.size()); }

    const XmlPortSettings& PortSettings(uint32_t p) const
    {
        static const XmlPortSettings defaults;
        return p < m_settings->ports.size() ? m_settings->ports[p] : defaults;
    }

    // The description's comments: a port's names its channel and its slave
    // protocol, a device's its protocol.
    void SetComments(const std::map<uint32_t, std::string>& portComments,
                     const std::map<uint32_t, std::string>& deviceComments)
    {
        for (uint32_t i = 0; i < m_board.getChannelCount(); ++i) {
            CSetupChannel* channel = m_board.getChannel(i);
            if (i < PortCount())
                channel->setComment(CommentOr(portComments, i, "channel" + std::to_string(i)));
            for (uint32_t p = 0; p < channel->getProtocolCount(); ++p) {
                CSetupProtocol* protocol = channel->getProtocol(p);
                const int32_t record = protocol->getSubdeviceRecord();
                if (protocol->getType() == CSetupProtocol::FORMULA)
                    continue;
                if (record >= 0)
                    protocol->setComment(CommentOr(deviceComments, static_cast<uint32_t>(record),
                                                   "protocol" + std::to_string(record)));
                else if (i < PortCount())
                    protocol->setComment(CommentOr(portComments, i, "protocol" + std::to_string(i)));
            }
        }
    }

    bool WritePorts(SetupNode& channel, const CSetupChannel& setup, uint32_t number) override
    {
        m_channel = number;
        const bool port = number < PortCount();
        if (port)
            for (const auto& p : PortSettings(number).channelParameters)
                channel.AddChild("p").SetAttribute("n", p.first).SetAttribute("v", p.second);
        if (!m_settings->timezone.empty())
            AddText(channel, "Timezone", m_settings->timezone);
        if (port)
            PortElements(channel, number, PortSettings(number), setup.getPortSetup());
        return port;
    }

    void CompleteProtocol(X::ProtocolValues& values, const CSetupProtocol& protocol) override
    {
        const bool port = m_channel < PortCount();
        const int32_t record = protocol.getSubdeviceRecord();
        XmlFrameLengths lengths;
        if (port) {
            const XmlPortSettings& settings = PortSettings(m_channel);
            values.elements = PortProtocolElements(settings, *m_settings);
            if (settings.selectTimeout)
                values.elements.emplace_back("SelectTimeout", std::to_string(*settings.selectTimeout));
            if (record < 0 && !settings.portName.empty())
                values.elements.emplace_back("PortName", settings.portName);
            // The web login after the xml table's elements.
            for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"User", settings.webUser},
                                             {"PasswordHa1", settings.webPasswordHa1},
                                             {"PasswordFile", settings.webPasswordFile},
                                             {"ViewerUser", settings.webViewer},
                                             {"ViewerPasswordHa1", settings.webViewerPasswordHa1},
                                             {"ViewerPasswordFile", settings.webViewerPasswordFile}})
                if (!text.empty())
                    values.elements.emplace_back(name, text);
            lengths = settings.lengths;
            if (record >= 0) {
                const auto own = m_settings->deviceLengths.find(static_cast<uint32_t>(record));
                lengths = Over(own == m_settings->deviceLengths.end() ? XmlFrameLengths() : own->second, lengths);
            }
        }
        if (record >= 0) {
            const auto own = m_settings->deviceElements.find(static_cast<uint32_t>(record));
            if (own != m_settings->deviceElements.end())
                values.elements.insert(values.elements.end(), own->second.begin(), own->second.end());
            const auto id = m_settings->sparkplugDevices.find(static_cast<uint32_t>(record));
            if (id != m_settings->sparkplugDevices.end())
                values.elements.emplace_back("SparkplugDevice", id->second);
        }
        values.linkAddressLength = lengths.linkAddress.value_or(1);
        values.causeOfTransmissionLength = lengths.cause;
    }

    void CompleteDevice(SetupNode& device, const CSetupProtocol& protocol) override
    {
        if (m_channel < PortCount() && PortSettings(m_channel).webGenerateCertificate) {
            SetupNode ssl(device.getChildNode("Protocol").getChildNode("EnableSSL"));
            if (!ssl.isEmpty())
                ssl.SetAttribute("GenKeyAndCert", "true");
        }
        if (protocol.getType() != CSetupProtocol::SPABUS_MASTER || protocol.getSubdeviceRecord() < 0)
            return;
        const uint32_t record = static_cast<uint32_t>(protocol.getSubdeviceRecord());
        const std::vector<uint32_t> outputs = SpaBusOutputs(m_image, record);
        const std::vector<std::pair<uint32_t, uint32_t>> inputs = SpaBusInputs(m_image, record);
        if (outputs.empty() && inputs.empty())
            return;
        SetupNode objects = device.AddChild("Objects");
        for (const auto& [index, channel] : inputs) {
            const auto found = m_settings->spaBusInputs.find(index);
            const XmlSpaBusInput input = found == m_settings->spaBusInputs.end() ? XmlSpaBusInput() : found->second;
            SetupNode address = objects.AddChild("Object").SetAttribute("Type", "DI").AddChild("Address");
            // "I-SP": the category, then how the value reads (DB double
            // point, FB fallback, anything else single).
            const std::string type = input.type == "double" ? "DB" : input.type == "fallback" ? "FB" : "SP";
            address.SetAttribute("dataType", std::string(1, input.category ? input.category : '?') + "-" + type);
            // Each event as code and channel ("1-4"), so the master takes
            // them as written, never from the record's values A and B.
            static const char* const names[4] = {"onEvent", "offEvent", "medEvent", "errorEvent"};
            for (int k = 0; k < 4; ++k)
                if (input.events[k])
                    address.SetAttribute(names[k], std::to_string(*input.events[k]) + "-" +
                                                       std::to_string(input.eventChannel.value_or(channel)));
        }
        for (const uint32_t address : outputs)
            objects.AddChild("Object").SetAttribute("Type", "DO").AddChild("Address").SetText(address);
    }

    // The channel's "Port" elements, each written by its port setup: the
    // port setup the gateway makes of the records, with what only the
    // description holds (a virtual line, a named interface, TLS, further
    // connections of a redundancy group, a standby address), or the ports the
    // description lists.
    void PortElements(SetupNode& channel, uint32_t p, const XmlPortSettings& settings, Port::PortSetup* own)
    {
        using Port::Network::InterfaceSetup;
        using Port::Network::IpAddress;
        using Port::Network::TcpIpClientSetup;
        using Port::Network::TcpIpServerSetup;
        auto write = [&channel](Port::PortSetup& setup) {
            SetupNode element = channel.AddChild("Port");
            setup.ToXml(element);
        };
        std::shared_ptr<const Port::Network::TlsSetup> tls;
        if (settings.tls.on) {
            auto made = std::make_shared<Port::Network::TlsSetup>();
            made->ca = settings.tls.ca;
            made->certificate = settings.tls.certificate;
            made->key = settings.tls.key;
            made->crl = settings.tls.crl;
            made->peerNames = settings.tls.peerNames;
            Port::Network::TlsSetup::ParseVersions(settings.tls.versions, made->tls12, made->tls13);
            made->rekeyMinutes = settings.tls.rekeyMinutes;
            tls = made;
        }
        // A TCP port's setup names its interface; only the name is written.
        // The description's name, else the one of the gateway's setup.
        auto named = [](const std::string& name, const InterfaceSetup* own = nullptr) {
            return InterfaceSetup(name.empty() && own ? own->GetName() : name, IpAddress(), 0, IpAddress());
        };
        // The serial line of the port record (the port setup the gateway
        // makes of a record without TCP/IP record).
        auto serial = [&]() {
            auto record = std::make_shared<CQv3SetupPort::SPortSetup>();
            std::copy(m_image.ports[p].begin(), m_image.ports[p].end(), record->data());
            return CQv3SetupPort::SerialPortSetupBin(record);
        };

        if (settings.explicitPorts) {
            for (const XmlPort& port : settings.ports) {
                InterfaceSetup interface = named(port.interfaceName);
                if (port.type == "virtual") {
                    Port::VirtualPortSetup virtualPort(nullptr);
                    write(virtualPort);
                } else if (port.type == "tcp-server") {
                    TcpIpServerSetup server(&interface, static_cast<uint16_t>(port.tcpPort), 1, IpAddress(port.address));
                    server.SetListenAddress(port.listenAddress);
                    server.SetTls(tls);
                    write(server);
                } else if (port.type == "tcp-client") {
                    TcpIpClientSetup client(&interface, IpAddress(port.address), static_cast<uint16_t>(port.tcpPort));
                    client.SetTls(tls);
                    write(client);
                } else {
                    auto line = serial();
                    write(line);
                }
            }
            return;
        }
        if (settings.isVirtual) {
            Port::VirtualPortSetup virtualPort(nullptr);
            write(virtualPort);
        } else if (auto* server = dynamic_cast<TcpIpServerSetup*>(own)) {
            InterfaceSetup interface = named(settings.interfaceName, server->GetInterface());
            TcpIpServerSetup described(&interface, server->GetPortNumber(), server->GetForceClose(),
                                       server->GetClientIpMask());
            described.SetListenAddress(settings.listenAddress);
            described.SetTls(tls);
            // The ports of a redundancy group carry its number: the port
            // index + 1.
            if (settings.connections > 1)
                described.SetRedundancyGroup(p + 1);
            for (uint32_t k = 0; k < std::max<uint32_t>(settings.connections, 1); ++k)
                write(described);
        } else if (auto* client = dynamic_cast<TcpIpClientSetup*>(own)) {
            InterfaceSetup interface = named(settings.interfaceName, client->GetInterface());
            TcpIpClientSetup described(&interface, client->GetIpAddress(), client->GetPortNumber());
            described.SetTls(tls);
            write(described);
            if (!settings.standbyAddress.empty()) {
                TcpIpClientSetup standby(&interface, IpAddress(settings.standbyAddress),
                                         static_cast<uint16_t>(settings.standbyTcpPort.value_or(client->GetPortNumber())));
                standby.SetTls(tls);
                write(standby);
            }
        } else if (own) {
            write(*own);
        } else {
            auto line = serial();
            write(line);
        }
    }

    const SetupFileImage& m_image;
    PcSetup m_board;
    std::map<uint32_t, X::ProtocolPlace> m_places;
    const XmlSettings* m_settings = nullptr;
    uint32_t m_channel = 0;  // the number of the channel element being written
};

} // namespace

bool IsWebLoginElement(const std::string& name)
{
    return name == "User" || name == "PasswordHa1" || name == "PasswordFile" || name == "ViewerUser" ||
           name == "ViewerPasswordHa1" || name == "ViewerPasswordFile";
}

std::string XmlEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

bool IsIecProtocolType(uint32_t protocolType)
{
    return X::IsIecType(protocolType);
}

std::string FrameLengthFault(uint32_t protocolType, const std::string& key, uint32_t value)
{
    const bool is104 = protocolType == 4 || protocolType == 9;
    if (!X::IsIecType(protocolType))
        return "is a key of the IEC 60870-5-101, -103 and -104 protocols";
    if (key == "link-address-length" && is104)
        return "an IEC 60870-5-104 frame has no link address";
    if (key == "cause-of-transmission-length" && is104 && value != 2)
        return "IEC 60870-5-104 frames carry the cause of transmission in two octets";
    if (key == "cause-of-transmission-length" && protocolType == 3 && value != 1)
        return "IEC 60870-5-103 frames carry the cause of transmission in one octet";
    return std::string();
}

const char* XmlDeclaration()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
}

std::string WriteXmlSetup(const SetupFileImage& image, const std::map<uint32_t, std::string>& portComments,
                          const std::map<uint32_t, std::string>& deviceComments, const XmlSettings& settings)
{
    return XmlSetupModel(image).Write(portComments, deviceComments, settings);
}

namespace {

std::string Text(const XMLNode& node, const char* child)
{
    const XMLNode c = node.getChildNode(child);
    const char* text = c.isEmpty() ? nullptr : c.getText();
    return text ? text : "";
}

std::string Attribute(const XMLNode& node, const char* name)
{
    const char* value = node.getAttribute(name);
    return value ? value : "";
}

// The elements the writer makes itself; a protocol without general block
// (the formulas) has no address, delay or polling timeout of its own.
bool IsStandardElement(const std::string& name, bool general)
{
    for (const char* standard : {"TimeSync", "TimeoutRemoveCount", "TimeoutRemoveTime", "ReplaceTime", "Type",
                                 "SignalBlockingAddress"})
        if (name == standard)
            return true;
    return general && (name == "Address" || name == "CommunicationDelay" || name == "PollingTimeout");
}

// The frame lengths a protocol element's Address gives beyond the defaults,
// or nullopt when one is no number; fault: a length its protocol cannot take.
std::optional<XmlFrameLengths> ReadLengths(const XMLNode& protocol, uint32_t type)
{
    XmlFrameLengths lengths;
    const XMLNode address = protocol.isEmpty() ? XMLNode() : protocol.getChildNode("Address");
    if (address.isEmpty())
        return lengths;
    auto number = [&](const char* name, std::optional<uint32_t>& into) {
        const XMLNode n = address.getChildNode(name);
        if (n.isEmpty())
            return true;
        const char* text = n.getText();
        if (text == nullptr || (std::string(text) != "1" && std::string(text) != "2"))
            return false;
        into = static_cast<uint32_t>(text[0] - '0');
        return true;
    };
    if (!number("LinkAddressLength", lengths.linkAddress) || !number("CauseOfTransmissionLength", lengths.cause))
        return std::nullopt;
    if (lengths.linkAddress == 1u)
        lengths.linkAddress.reset();  // what the writer writes anyway
    if ((lengths.linkAddress && !FrameLengthFault(type, "link-address-length", *lengths.linkAddress).empty()) ||
        (lengths.cause && !FrameLengthFault(type, "cause-of-transmission-length", *lengths.cause).empty()))
        return std::nullopt;
    return lengths;
}

XMLNode ChannelNode(const XMLNode& device, uint32_t number)
{
    return device.getChildNodeWithAttribute("Channel", "id", ("chan_" + std::to_string(number)).c_str());
}

// The inputs of a SPA-Bus relay's "Objects" element as the writer writes
// them: false for a form it does not write (the settings then have no
// description, and the XML setup is kept as it stands).
bool ReadSpaBusInputs(const XMLNode& device, const SetupFileImage& image, uint32_t d,
                      std::map<uint32_t, XmlSpaBusInput>& out)
{
    const XMLNode objects = device.getChildNode("Objects");
    if (objects.isEmpty())
        return true;
    const std::vector<std::pair<uint32_t, uint32_t>> inputs = SpaBusInputs(image, d);
    std::size_t next = 0;
    for (int i = 0; i < objects.nChildNode("Object"); ++i) {
        const XMLNode object = objects.getChildNode("Object", i);
        if (Attribute(object, "Type") != "DI")
            continue;
        if (next >= inputs.size())
            return false;
        const auto [index, channel] = inputs[next++];
        const XMLNode address = object.getChildNode("Address");
        const std::string type = address.isEmpty() ? std::string() : Attribute(address, "dataType");
        if (type.size() != 4 || type[1] != '-')
            return false;
        XmlSpaBusInput input;
        input.category = type[0] == '?' ? 0 : type[0];
        const std::string coding = type.substr(2);
        input.type = coding == "DB" ? "double" : coding == "FB" ? "fallback" : "single";
        static const char* const names[4] = {"onEvent", "offEvent", "medEvent", "errorEvent"};
        for (int k = 0; k < 4; ++k) {
            const char* text = address.getAttribute(names[k]);
            if (text == nullptr)
                continue;
            char* end = nullptr;
            const unsigned long code = std::strtoul(text, &end, 10);
            if (*end != '-')
                return false;
            const unsigned long on = std::strtoul(end + 1, nullptr, 10);
            input.events[k] = static_cast<uint32_t>(code);
            if (on != channel)
                input.eventChannel = static_cast<uint32_t>(on);
        }
        out[index] = input;
    }
    return true;
}

// An edge node's settings and metric names, taken off the end of an mqtt
// port's elements where they end as PortProtocolElements writes them; the
// metric names are every mqtt port's, read from the first. False when they
// name other metrics than an earlier port's.
bool ReadEdgeNode(XmlPortSettings& port, std::optional<std::map<uint32_t, std::string>>& metrics)
{
    std::vector<std::pair<std::string, std::string>>& elements = port.protocolElements;
    for (std::size_t start = 0; start < elements.size(); ++start) {
        std::size_t at = start;
        if (elements[start].first != "Broker")
            continue;
        std::optional<XmlMqtt> mqtt = ReadMqttProtocolElements(elements, at);
        if (!mqtt)
            continue;
        // "<record> <name>", by record.
        std::map<uint32_t, std::string> names;
        for (; at < elements.size(); ++at) {
            const std::string& text = elements[at].second;
            const std::size_t space = text.find(' ');
            const std::string record = text.substr(0, space);
            if (elements[at].first != "Metric" || space == std::string::npos || space + 1 == text.size() ||
                record.size() > 9 || record.find_first_not_of("0123456789") != std::string::npos ||
                std::to_string(std::stoul(record)) != record)
                break;
            const uint32_t index = static_cast<uint32_t>(std::stoul(record));
            if (!names.empty() && names.rbegin()->first >= index)
                break;
            names.emplace(index, text.substr(space + 1));
        }
        if (at != elements.size())
            continue;
        if (metrics && *metrics != names)
            return false;
        metrics = std::move(names);
        port.mqtt = std::move(mqtt);
        elements.resize(start);
        return true;
    }
    return true;
}

// Whether build gives an edge node's device ids and metric names back: the
// devices' names are their ids, so no two alike, and an object's metric
// name is one of its device's (as show shows the objects by the devices'
// counts).
bool EdgeNodeNamesDescribed(const XmlSettings& settings, const SetupFileImage& image)
{
    std::set<std::string> ids;
    for (const auto& entry : settings.sparkplugDevices)
        if (!ids.insert(entry.second).second)
            return false;
    std::vector<uint32_t> deviceOf(image.objects.size(), std::numeric_limits<uint32_t>::max());
    std::size_t first = 0;
    for (uint32_t d = 0; d < image.subdevices.size(); ++d) {
        const std::size_t count = L::Get(L::Subdevice::objectCount, image.subdevices[d].data());
        for (std::size_t k = first; k < first + count && k < deviceOf.size(); ++k)
            deviceOf[k] = d;
        first += count;
    }
    std::set<std::pair<uint32_t, std::string>> used;
    for (const auto& [record, name] : settings.metrics)
        if (record >= deviceOf.size() || !used.emplace(deviceOf[record], name).second)
            return false;
    return true;
}

} // namespace

std::optional<XmlSettings> ReadXmlSettings(const std::string& xml, const SetupFileImage& image,
                                           std::map<uint32_t, std::string>& portCommentsOut,
                                           std::map<uint32_t, std::string>& deviceCommentsOut)
{
    // The comments change only when the settings give the text back.
    std::map<uint32_t, std::string> portComments = portCommentsOut, deviceComments = deviceCommentsOut;
    XMLResults result{eXMLErrorNone, 0, 0};
    const XMLNode root = XMLNode::parseString(xml.c_str(), "Setup", &result);
    if (result.error != eXMLErrorNone || root.isEmpty())
        return std::nullopt;
    XmlSettings settings;
    settings.deviceId = Attribute(root, "device");
    const XMLNode device = root.getChildNodeWithAttribute("Device", "id", settings.deviceId.c_str());
    if (device.isEmpty())
        return std::nullopt;
    settings.logger = Attribute(device, "logger");
    settings.timezone = Text(device, "Timezone");
    const XMLNode interfaces = device.getChildNode("Interfaces");
    for (int i = 0; !interfaces.isEmpty() && i < interfaces.nChildNode("Interface"); ++i) {
        const XMLNode n = interfaces.getChildNode("Interface", i);
        settings.interfaces.push_back(XmlInterface{Attribute(n, "name"), Text(n, "IpAddress"), Text(n, "Netmask")});
    }
    XmlSetupModel model(image);
    const uint32_t portCount = static_cast<uint32_t>(image.ports.size());
    settings.ports.resize(portCount);
    std::optional<std::map<uint32_t, std::string>> metrics;  // of the first mqtt port
    for (uint32_t p = 0; p < portCount; ++p) {
        // A port whose channel runs nothing (a master port without devices)
        // or that joins an earlier port's redundancy group has no element.
        const XMLNode channel = ChannelNode(device, p);
        if (channel.isEmpty())
            continue;
        const std::string comment = Attribute(channel, "comment");
        if (comment != "channel" + std::to_string(p))
            portComments[p] = comment;
        XmlPortSettings& port = settings.ports[p];
        for (int i = 0; i < channel.nChildNode("p"); ++i) {
            const XMLNode n = channel.getChildNode("p", i);
            port.channelParameters.emplace_back(Attribute(n, "n"), Attribute(n, "v"));
        }
        for (int i = 0; i < channel.nChildNode("Port"); ++i) {
            const XMLNode n = channel.getChildNode("Port", i);
            const std::string cls = Attribute(n, "class");
            XmlPort one;
            one.type = cls == "VirtualPort" ? "virtual" : cls == "TcpIpServer" ? "tcp-server"
                                                       : cls == "TcpIpClient" ? "tcp-client" : "serial";
            one.tcpPort = static_cast<uint32_t>(std::strtoul(Text(n, "PortNumber").c_str(), nullptr, 10));
            one.address = Text(n, one.type == "tcp-client" ? "IpAddress" : "ClientIpMask");
            one.interfaceName = Text(n, "Interface");
            if (one.type == "tcp-server")
                one.listenAddress = Text(n, "ListenAddress");
            port.ports.push_back(one);
            const XMLNode tls = n.getChildNode("Tls");
            if (!tls.isEmpty() && !port.tls.on) {
                port.tls.on = true;
                port.tls.ca = Text(tls, "Ca");
                port.tls.certificate = Text(tls, "Certificate");
                port.tls.key = Text(tls, "Key");
                port.tls.crl = Text(tls, "Crl");
                for (int k = 0; k < tls.nChildNode("PeerName"); ++k) {
                    const XMLNode name = tls.getChildNode("PeerName", k);
                    port.tls.peerNames.emplace_back(name.getText() ? name.getText() : "");
                }
                port.tls.versions = Text(tls, "Versions");
                port.tls.rekeyMinutes =
                    static_cast<uint32_t>(std::strtoul(Text(tls, "RekeyMinutes").c_str(), nullptr, 10));
            }
        }
        bool tcp = false;
        for (const Bytes& t : image.tcpIp)
            tcp = tcp || L::Get(L::TcpIp::portIndex, t.data()) == p;
        if (port.ports.size() == 1) {
            port.isVirtual = port.ports[0].type == "virtual" && !tcp;
            port.interfaceName = port.ports[0].interfaceName;
            port.listenAddress = port.ports[0].listenAddress;
        }
        if (port.ports.size() > 1 && !Text(channel.getChildNode("Port"), "RedundancyGroup").empty()) {
            // A redundancy group: the written form is tried below.
            port.connections = static_cast<uint32_t>(port.ports.size());
            port.interfaceName = port.ports[0].interfaceName;
            port.listenAddress = port.ports[0].listenAddress;
        }
        if (port.ports.size() == 2 && port.ports[0].type == "tcp-client" && port.ports[1].type == "tcp-client") {
            // A peer's main and standby address: the written form is tried
            // below.
            port.standbyAddress = port.ports[1].address;
            if (port.ports[1].tcpPort != port.ports[0].tcpPort)
                port.standbyTcpPort = port.ports[1].tcpPort;
            port.interfaceName = port.ports[0].interfaceName;
        }
        // The protocol elements the description adds: those of the first
        // protocol of the channel that the gateway's setup does not write.
        const XMLNode firstDevice = channel.getChildNode("Device");
        const XMLNode protocol = firstDevice.isEmpty() ? XMLNode() : firstDevice.getChildNode("Protocol");
        for (int i = 0; !protocol.isEmpty() && i < protocol.nChildNode(); ++i) {
            const XMLNode n = protocol.getChildNode(i);
            const std::string name = n.getTagName();
            const std::string text = n.getText() ? n.getText() : "";
            if (name == "User")
                port.webUser = text;
            else if (name == "PasswordHa1")
                port.webPasswordHa1 = text;
            else if (name == "PasswordFile")
                port.webPasswordFile = text;
            else if (name == "ViewerUser")
                port.webViewer = text;
            else if (name == "ViewerPasswordHa1")
                port.webViewerPasswordHa1 = text;
            else if (name == "ViewerPasswordFile")
                port.webViewerPasswordFile = text;
            else if (name == "PortName")
                port.portName = text;
            else if (name == "EnableSSL") {
                const char* generate = n.getAttribute("GenKeyAndCert");
                port.webGenerateCertificate = generate != nullptr && std::string(generate) == "true";
                port.protocolElements.emplace_back(name, text);
            }
            else if (!IsStandardElement(name, true))
                port.protocolElements.emplace_back(name, text);
        }
        // An edge node runs on a port without TCP/IP record (an mqtt port).
        const uint8_t* record = image.ports[p].data();
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, record));
        if (code == Gateway::Setup::Frame::kSparkplugSlaveCode && !tcp && !ReadEdgeNode(port, metrics))
            return std::nullopt;
        // A slave port's frame lengths are its protocol's.
        if ((code & 1u) == 0) {
            const auto lengths = ReadLengths(
                protocol, SlaveProtocolType(code, static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, record))));
            if (!lengths)
                return std::nullopt;
            port.lengths = *lengths;
        }
    }
    settings.metrics = metrics.value_or(std::map<uint32_t, std::string>());
    // With an edge node every device's Protocol element ends with its id;
    // a master port's elements, read from its first device's, end with it
    // too.
    const bool edgeNode = metrics.has_value();
    for (const auto& [d, place] : model.Places()) {
        if (!edgeNode || place.position != 0 || place.channel >= portCount)
            continue;
        auto& elements = settings.ports[place.channel].protocolElements;
        if (elements.empty() || elements.back().first != "SparkplugDevice")
            return std::nullopt;
        elements.pop_back();
    }
    for (const auto& [d, place] : model.Places()) {
        const XMLNode channel = ChannelNode(device, place.channel);
        const XMLNode element = channel.getChildNodeWithAttribute(
            "Device", "id", ("dev_" + std::to_string(place.channel) + "_" + std::to_string(place.position)).c_str());
        const XMLNode protocol = element.isEmpty() ? XMLNode() : element.getChildNode("Protocol");
        const std::string comment = protocol.isEmpty() ? std::string() : Attribute(protocol, "comment");
        if (!comment.empty() && comment != "protocol" + std::to_string(d))
            deviceComments[d] = comment;
        // Its own elements: those after its port's.
        std::vector<std::pair<std::string, std::string>> extras;
        const bool general = L::Get(L::Subdevice::portIndex, image.subdevices[d].data()) != kFormulaDevicePort;
        for (int i = 0; !protocol.isEmpty() && i < protocol.nChildNode(); ++i) {
            const XMLNode n = protocol.getChildNode(i);
            if (!IsStandardElement(n.getTagName(), general) && !IsWebLoginElement(n.getTagName()))
                extras.emplace_back(n.getTagName(), n.getText() ? n.getText() : "");
        }
        if (edgeNode) {
            if (extras.empty() || extras.back().first != "SparkplugDevice")
                return std::nullopt;
            settings.sparkplugDevices[d] = extras.back().second;
            extras.pop_back();
        }
        std::vector<std::pair<std::string, std::string>> portElements;
        if (place.channel < portCount)
            portElements = PortProtocolElements(settings.ports[place.channel], settings);
        std::size_t skip = 0;
        if (extras.size() >= portElements.size() && std::equal(portElements.begin(), portElements.end(), extras.begin()))
            skip = portElements.size();
        if (extras.size() > skip)
            settings.deviceElements[d].assign(extras.begin() + static_cast<std::ptrdiff_t>(skip), extras.end());
        // A SPA-Bus relay's inputs, in the order of its DI records.
        if (!element.isEmpty() && !ReadSpaBusInputs(element, image, d, settings.spaBusInputs))
            return std::nullopt;
        // A field device's frame lengths are its own (a master port has none).
        const uint8_t* s = image.subdevices[d].data();
        const uint32_t port = L::Get(L::Subdevice::portIndex, s);
        if (port < portCount) {
            const auto lengths = ReadLengths(
                protocol, MasterProtocolType(static_cast<uint16_t>(L::Get(L::Port::protocolCode, image.ports[port].data())),
                                             static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, s))));
            if (!lengths)
                return std::nullopt;
            if (!lengths->Empty())
                settings.deviceLengths[d] = *lengths;
        }
    }
    // A description's element tables come in name order: other orders, or a
    // name twice, have no description.
    auto ordered = [](const std::vector<std::pair<std::string, std::string>>& list) {
        for (std::size_t i = 1; i < list.size(); ++i)
            if (!(list[i - 1].first < list[i].first))
                return false;
        return true;
    };
    for (const XmlPortSettings& port : settings.ports)
        if (!ordered(port.protocolElements) || !ordered(port.channelParameters))
            return std::nullopt;
    for (const auto& entry : settings.deviceElements)
        if (!ordered(entry.second))
            return std::nullopt;
    if (edgeNode && !EdgeNodeNamesDescribed(settings, image))
        return std::nullopt;
    // The settings as written: try the port as the record gives it, then the
    // ports as the XML lists them; the text after the last channel is extra.
    for (const bool explicitPorts : {false, true}) {
        for (XmlPortSettings& port : settings.ports) {
            port.explicitPorts = explicitPorts;
            if (explicitPorts)
                port.isVirtual = false;
        }
        settings.extra.clear();
        const std::string made = model.Write(portComments, deviceComments, settings);
        const std::string end = "  </Device>\n</Setup>\n";
        const std::string head = made.substr(0, made.size() - end.size());
        if (xml.size() >= made.size() && xml.compare(0, head.size(), head) == 0 &&
            xml.compare(xml.size() - end.size(), end.size(), end) == 0) {
            settings.extra = xml.substr(head.size(), xml.size() - head.size() - end.size());
            if (model.Write(portComments, deviceComments, settings) == xml) {
                portCommentsOut = portComments;
                deviceCommentsOut = deviceComments;
                return settings;
            }
        }
    }
    return std::nullopt;
}

} // namespace Gateway::SetupTool
