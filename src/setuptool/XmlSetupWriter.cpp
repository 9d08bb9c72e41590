#include "setuptool/XmlSetupWriter.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "object/xml/XMLNode.h"

#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/SetupXmlElements.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantProtocols.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;
namespace X = Gateway::Setup::Xml;

namespace {

using Gateway::Setup::Frame::kFormulaDevicePort;
using Gateway::Setup::Frame::kVirtualDevicePort;

std::string Escape(const std::string& text)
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

const char* BoolText(bool value)
{
    return value ? "true" : "false";
}

// A device's frame lengths: its own, else its port's.
XmlFrameLengths Over(const XmlFrameLengths& own, const XmlFrameLengths& port)
{
    return XmlFrameLengths{own.linkAddress ? own.linkAddress : port.linkAddress, own.cause ? own.cause : port.cause};
}

std::string CommentOr(const std::map<uint32_t, std::string>& comments, uint32_t index, const std::string& fallback)
{
    const auto found = comments.find(index);
    return found == comments.end() || found->second.empty() ? fallback : found->second;
}

// A protocol of a channel: its element's values and, for a SPA-Bus master,
// the command addresses of its digital outputs.
struct Protocol {
    X::ProtocolValues values;
    XmlFrameLengths lengths;
    const std::vector<std::pair<std::string, std::string>>* elements = nullptr;  // the device's own
    std::vector<uint32_t> outputAddresses;
};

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
        out << ' ' << attribute.name << "=\"" << Escape(attribute.value ? attribute.value : "") << '"';
    }
    const int children = node.nChildNode();
    if (children == 0) {
        const char* text = node.getText();
        if (text)
            out << '>' << Escape(text) << "</" << tag << ">\n";
        else
            out << "/>\n";
        return;
    }
    out << ">\n";
    for (int i = 0; i < children; ++i)
        Print(out, node.getChildNode(i), depth + 1);
    out << indent << "</" << tag << ">\n";
}

class Writer {
public:
    Writer(const SetupFileImage& image, const XmlSettings& settings) : m_image(image), m_settings(settings) {}

    void Channel(SetupNode& device, uint32_t index, const std::string& comment, std::vector<Protocol>& protocols,
                 uint32_t removeCount, uint32_t removeTime, bool replaceTime, int group, const XmlPortSettings* port)
    {
        SetupNode channel = device.AddChild("Channel");
        channel.SetAttribute("id", "chan_" + std::to_string(index));
        if (port)
            for (const auto& p : port->channelParameters)
                channel.AddChild("p").SetAttribute("n", p.first).SetAttribute("v", p.second);
        if (!m_settings.timezone.empty())
            AddText(channel, "Timezone", m_settings.timezone);
        if (port)
            PortElements(channel, index, *port);
        X::WriteChannelValues(channel, X::ChannelValues{comment,
                                                        L::Get(L::General::initializationTimeout, m_image.general.data()),
                                                        group, false});
        for (uint32_t p = 0; p < protocols.size(); ++p) {
            Protocol& pr = protocols[p];
            X::ProtocolValues& values = pr.values;
            values.linkAddressLength = pr.lengths.linkAddress.value_or(1);
            values.causeOfTransmissionLength = pr.lengths.cause;
            if (port)
                values.elements = port->protocolElements;
            if (pr.elements)
                values.elements.insert(values.elements.end(), pr.elements->begin(), pr.elements->end());
            values.timeoutRemoveCount = removeCount;
            values.timeoutRemoveTimeSec = removeTime;
            values.replaceTime = replaceTime;
            SetupNode element = X::ProtocolElement(channel, index, p);
            X::WriteProtocolValues(element, values);
            if (!pr.outputAddresses.empty()) {
                SetupNode objects = SetupNode(element.getParentNode()).AddChild("Objects");
                for (const uint32_t address : pr.outputAddresses)
                    objects.AddChild("Object").SetAttribute("Type", "DO").AddChild("Address").SetText(address);
            }
        }
    }

    static void TlsElement(SetupNode& port, const XmlTls& tls)
    {
        if (!tls.on)
            return;
        SetupNode element = port.AddChild("Tls");
        AddText(element, "Ca", tls.ca);
        AddText(element, "Certificate", tls.certificate);
        AddText(element, "Key", tls.key);
        if (!tls.crl.empty())
            AddText(element, "Crl", tls.crl);
        for (const std::string& name : tls.peerNames)
            AddText(element, "PeerName", name);
        AddText(element, "Versions", tls.versions);
        element.AddChild("RekeyMinutes").SetText(tls.rekeyMinutes);
    }

    void PortElements(SetupNode& channel, uint32_t p, const XmlPortSettings& settings)
    {
        std::vector<XmlPort> ports;
        if (settings.explicitPorts) {
            ports = settings.ports;
        } else {
            XmlPort port;
            const uint8_t* r = m_image.ports[p].data();
            const uint8_t* tcp = nullptr;
            for (const Bytes& t : m_image.tcpIp)
                if (L::Get(L::TcpIp::portIndex, t.data()) == p)
                    tcp = t.data();
            if (settings.isVirtual) {
                port.type = "virtual";
            } else if (tcp) {
                const uint32_t use = L::Get(L::Port::flowControlCode, r);
                const bool master = (L::Get(L::Port::protocolCode, r) & 1u) != 0;
                const bool server = use == 5 || (use != 4 && !master);
                port.type = server ? "tcp-server" : "tcp-client";
                port.tcpPort = L::Get(L::TcpIp::tcpPort, tcp);
                port.address = IpText(L::Get(L::TcpIp::peerAddress, tcp));
                port.interfaceName = settings.interfaceName;
                if (port.interfaceName.empty())
                    port.interfaceName = (L::Get(L::TcpIp::ownAddress, tcp) >> 24) != 0 ? "eth0:" + std::to_string(p)
                                                                                        : "eth0";
            } else {
                port.type = "serial";
            }
            ports.push_back(port);
            if (port.type == "tcp-client" && !settings.standbyAddress.empty()) {
                XmlPort standby = port;
                standby.address = settings.standbyAddress;
                standby.tcpPort = settings.standbyTcpPort.value_or(port.tcpPort);
                ports.push_back(standby);
            }
            if (port.type == "tcp-server")
                for (uint32_t more = 1; more < settings.connections; ++more)
                    ports.push_back(port);
        }
        // The ports of a redundancy group carry its number: the port index + 1.
        const bool grouped = !settings.explicitPorts && settings.connections > 1;
        for (const XmlPort& port : ports) {
            SetupNode element = channel.AddChild("Port");
            if (port.type == "virtual") {
                element.SetAttribute("class", "VirtualPort");
            } else if (port.type == "tcp-server") {
                element.SetAttribute("class", "TcpIpServer");
                AddText(element, "Interface", port.interfaceName);
                element.AddChild("PortNumber").SetText(port.tcpPort);
                AddText(element, "ClientIpMask", port.address);
                TlsElement(element, settings.tls);
                if (grouped)
                    element.AddChild("RedundancyGroup").SetText(p + 1);
            } else if (port.type == "tcp-client") {
                element.SetAttribute("class", "TcpIpClient");
                AddText(element, "Interface", port.interfaceName);
                AddText(element, "IpAddress", port.address);
                element.AddChild("PortNumber").SetText(port.tcpPort);
                TlsElement(element, settings.tls);
            } else {
                const uint8_t* r = m_image.ports[p].data();
                const uint32_t code = L::Get(L::Port::baudRateCode, r);
                const uint32_t parity = L::Get(L::Port::parityCode, r);
                const uint32_t dataBits = L::Get(L::Port::dataBitsCode, r);
                element.SetAttribute("class", "SerialPort");
                element.AddChild("BaudRate").SetText(Gateway::Setup::Frame::BaudRateOfCode(code));
                element.AddChild("DataBits").SetText(dataBits <= 3 ? 8 - dataBits : 8);
                element.AddChild("StopBits").SetText(L::Get(L::Port::stopBitsCode, r) == 1 ? 2 : 1);
                element.AddChild("Name").SetText(L::Get(L::Port::physicalPortId, r) + 1);
                element.AddChild("Parity").SetText(parity == 1 ? "odd" : parity == 2 ? "even" : "none");
                element.AddChild("FlowControl").SetText(L::Get(L::Port::flowControlCode, r) == 1 ? "hardware" : "none");
                element.AddChild("SuppressEcho").SetText(BoolText(L::Get(L::Port::suppressEcho, r) != 0));
            }
        }
    }

    int Group(uint32_t p) const
    {
        const L::Field* groups[] = {&L::General::redundancyGroup0Ports, &L::General::redundancyGroup1Ports,
                                    &L::General::redundancyGroup2Ports};
        for (int g = 0; g < 3; ++g) {
            const uint32_t list = L::Get(*groups[g], m_image.general.data());
            for (int k = 0; k < 3; ++k)
                if (((list >> (5 * k)) & 31u) == p + 1)
                    return g;
        }
        return -1;
    }

    const SetupFileImage& m_image;
    const XmlSettings& m_settings;
};

} // namespace

XmlPlan PlanXmlSetup(const SetupFileImage& image)
{
    XmlPlan plan;
    const uint32_t portCount = static_cast<uint32_t>(image.ports.size());
    std::vector<uint32_t> next(portCount, 0);
    for (uint32_t p = 0; p < portCount; ++p)
        if ((L::Get(L::Port::protocolCode, image.ports[p].data()) & 1u) == 0)
            plan.slaveOfPort[p] = XmlProtocolPlace{p, next[p]++};
    uint32_t virtuals = 0, formulas = 0;
    std::vector<uint32_t> formulaDevices;
    for (uint32_t d = 0; d < image.subdevices.size(); ++d) {
        const uint8_t* s = image.subdevices[d].data();
        if (L::Get(L::Subdevice::objectCount, s) == 0 || !L::Get(L::Subdevice::deviceInUse, s))
            continue;
        const uint32_t port = L::Get(L::Subdevice::portIndex, s);
        if (port == kFormulaDevicePort)
            formulaDevices.push_back(d);
        else if (port == kVirtualDevicePort)
            plan.device[d] = XmlProtocolPlace{portCount + virtuals++, 0};
        else if (port < portCount && (L::Get(L::Port::protocolCode, image.ports[port].data()) & 1u) != 0)
            plan.device[d] = XmlProtocolPlace{port, next[port]++};
    }
    for (const uint32_t d : formulaDevices)
        plan.device[d] = XmlProtocolPlace{portCount + virtuals + 1, formulas++};
    return plan;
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
    Writer writer(image, settings);
    const XmlPortSettings defaults;
    auto portSettings = [&](uint32_t p) -> const XmlPortSettings& {
        return p < settings.ports.size() ? settings.ports[p] : defaults;
    };
    const uint32_t portCount = static_cast<uint32_t>(image.ports.size());
    const XmlPlan plan = PlanXmlSetup(image);
    std::map<uint32_t, std::vector<Protocol>> channels;  // by channel number

    for (const auto& [p, place] : plan.slaveOfPort) {
        const uint8_t* r = image.ports[p].data();
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, r));
        Protocol pr;
        X::ProtocolValues& v = pr.values;
        v.type = SlaveProtocolType(code, static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, r)));
        v.comment = CommentOr(portComments, p, "protocol" + std::to_string(p));
        v.linkAddress = L::Get(L::Port::slaveLinkAddress, r);
        v.asduAddress = L::Get(L::Port::slaveAsduAddress, r);
        v.asduAddressLength = L::Get(L::Port::slaveAsduAddressLength, r);
        v.objectAddressLength = L::Get(L::Port::slaveObjectAddressLength, r);
        v.communicationDelayMs = L::Get(L::Port::communicationDelayMs, r);
        v.pollingTimeoutMs = L::Get(L::Port::pollingTimeout, r);
        pr.lengths = portSettings(p).lengths;
        channels[place.channel].push_back(pr);
    }
    uint32_t formulaChannel = 0;
    for (const auto& [d, place] : plan.device) {
        const uint8_t* s = image.subdevices[d].data();
        const uint32_t port = L::Get(L::Subdevice::portIndex, s);
        Protocol pr;
        X::ProtocolValues& v = pr.values;
        v.master = true;
        v.comment = CommentOr(deviceComments, d, "protocol" + std::to_string(d));
        v.linkAddress = L::Get(L::Subdevice::linkAddress, s);
        v.asduAddress = L::Get(L::Subdevice::asduAddress, s);
        v.asduAddressLength = L::Get(L::Subdevice::asduAddressLength, s);
        v.objectAddressLength = L::Get(L::Subdevice::objectAddressLength, s);
        if (const auto found = settings.deviceElements.find(d); found != settings.deviceElements.end())
            pr.elements = &found->second;
        if (port == kFormulaDevicePort) {
            v.type = CSetupProtocol::FORMULA;
            v.comment = "Formula";
            v.general = false;
            formulaChannel = place.channel;
        } else if (port == kVirtualDevicePort) {
            v.type = CSetupProtocol::VIRTUAL;
            v.comment = "Virtual" + std::to_string(d);
        } else {
            const uint8_t* r = image.ports[port].data();
            v.subVersion = L::Get(L::Subdevice::iecSubVersion, s);
            v.type = MasterProtocolType(static_cast<uint16_t>(L::Get(L::Port::protocolCode, r)),
                                        static_cast<uint16_t>(v.subVersion));
            v.communicationDelayMs = L::Get(L::Port::communicationDelayMs, r);
            v.pollingTimeoutMs = L::Get(L::Port::pollingTimeout, r);
            const auto own = settings.deviceLengths.find(d);
            pr.lengths = Over(own == settings.deviceLengths.end() ? XmlFrameLengths() : own->second,
                              portSettings(port).lengths);
            if (v.type == CSetupProtocol::SPABUS_MASTER)
                pr.outputAddresses = SpaBusOutputs(image, d);
        }
        // The device's time sync is forwarded every 30 s, or every minute.
        if (v.general && L::Get(L::Subdevice::timesyncForwardingDisabled, s) == 0)
            v.timeSyncIntervalSec = L::Get(L::Subdevice::minuteTimesyncDisabled, s) == 0 ? 60 : 30;
        auto& list = channels[place.channel];
        if (list.size() <= place.position)
            list.resize(place.position + 1);
        list[place.position] = pr;
    }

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
    for (uint32_t p = 0; p < portCount; ++p) {
        const uint8_t* r = image.ports[p].data();
        writer.Channel(device, p, CommentOr(portComments, p, "channel" + std::to_string(p)), channels[p],
                       L::Get(L::Port::protocolRemoveCount, r), L::Get(L::Port::protocolRemoveTimeSec, r),
                       L::Get(L::Port::replaceTime, r) != 0, writer.Group(p), &portSettings(p));
    }
    for (auto& [number, protocols] : channels) {
        if (number < portCount)
            continue;
        if (number == formulaChannel && protocols.front().values.type == CSetupProtocol::FORMULA)
            writer.Channel(device, number, "Formula", protocols, 1, 1, false, -1, nullptr);
        else
            writer.Channel(device, number, protocols.front().values.comment, protocols, 1, 10, false, -1, nullptr);
    }

    std::ostringstream out;
    out << "<Setup device=\"" << Escape(settings.deviceId) << "\">\n"
        << "  <Device id=\"" << Escape(settings.deviceId) << "\"";
    if (!settings.logger.empty())
        out << " logger=\"" << Escape(settings.logger) << "\"";
    out << ">\n";
    for (int i = 0, n = device.nChildNode(); i < n; ++i)
        Print(out, device.getChildNode(i), 2);
    out << settings.extra;
    out << "  </Device>\n</Setup>\n";
    return out.str();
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
    const XmlPlan plan = PlanXmlSetup(image);
    const uint32_t portCount = static_cast<uint32_t>(image.ports.size());
    settings.ports.resize(portCount);
    for (uint32_t p = 0; p < portCount; ++p) {
        const XMLNode channel = ChannelNode(device, p);
        if (channel.isEmpty())
            return std::nullopt;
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
        }
        if (port.ports.size() > 1 && !Text(channel.getChildNode("Port"), "RedundancyGroup").empty()) {
            // A redundancy group: the written form is tried below.
            port.connections = static_cast<uint32_t>(port.ports.size());
            port.interfaceName = port.ports[0].interfaceName;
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
            if (!IsStandardElement(n.getTagName(), true))
                port.protocolElements.emplace_back(n.getTagName(), n.getText() ? n.getText() : "");
        }
        // A slave port's frame lengths are its protocol's.
        const uint8_t* record = image.ports[p].data();
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, record));
        if ((code & 1u) == 0) {
            const auto lengths = ReadLengths(
                protocol, SlaveProtocolType(code, static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, record))));
            if (!lengths)
                return std::nullopt;
            port.lengths = *lengths;
        }
    }
    for (const auto& [d, place] : plan.device) {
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
            if (!IsStandardElement(n.getTagName(), general))
                extras.emplace_back(n.getTagName(), n.getText() ? n.getText() : "");
        }
        const auto* portElements = place.channel < portCount ? &settings.ports[place.channel].protocolElements : nullptr;
        std::size_t skip = 0;
        if (portElements && extras.size() >= portElements->size() &&
            std::equal(portElements->begin(), portElements->end(), extras.begin()))
            skip = portElements->size();
        if (extras.size() > skip)
            settings.deviceElements[d].assign(extras.begin() + static_cast<std::ptrdiff_t>(skip), extras.end());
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
    // The settings as written: try the port as the record gives it, then the
    // ports as the XML lists them; the text after the last channel is extra.
    for (const bool explicitPorts : {false, true}) {
        for (XmlPortSettings& port : settings.ports) {
            port.explicitPorts = explicitPorts;
            if (explicitPorts)
                port.isVirtual = false;
        }
        settings.extra.clear();
        const std::string made = WriteXmlSetup(image, portComments, deviceComments, settings);
        const std::string end = "  </Device>\n</Setup>\n";
        const std::string head = made.substr(0, made.size() - end.size());
        if (xml.size() >= made.size() && xml.compare(0, head.size(), head) == 0 &&
            xml.compare(xml.size() - end.size(), end.size(), end) == 0) {
            settings.extra = xml.substr(head.size(), xml.size() - head.size() - end.size());
            if (WriteXmlSetup(image, portComments, deviceComments, settings) == xml) {
                portCommentsOut = portComments;
                deviceCommentsOut = deviceComments;
                return settings;
            }
        }
    }
    return std::nullopt;
}

} // namespace Gateway::SetupTool
