#include "setuptool/XmlSetupWriter.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "object/xml/XMLNode.h"

#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setup/model/CSetupProtocol.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantProtocols.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

namespace {

using Gateway::Setup::Frame::kFormulaDevicePort;
using Gateway::Setup::Frame::kVirtualDevicePort;
const uint32_t kBaudRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,
                               500000, 576000, 921600};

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

bool IsIecType(uint32_t type)
{
    return type <= 4 || type == 9;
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

struct Protocol {
    XmlFrameLengths lengths;
    uint32_t type = 0;
    bool master = false;
    uint32_t subVersion = 0;
    std::string comment;
    bool general = true;
    uint32_t link = 0, asdu = 0, asduLength = 0, objectLength = 0, delay = 0, polling = 0;
    bool timeSync = false, minuteTimeSync = false;
    const std::vector<std::pair<std::string, std::string>>* elements = nullptr;  // the device's own
    std::string objects;  // an "Objects" element the protocol reads, or empty
};

// The "Objects" element of a SPA-Bus master device: one "Object" of type DO
// per digital output, in the order of the device's object records, with the
// data number it writes (its address at the device). The SPA-Bus master takes
// its outputs' command addresses from it and refuses a command without one.
std::string SpaBusObjects(const SetupFileImage& image, uint32_t device)
{
    uint32_t first = 0;
    for (uint32_t d = 0; d < device && d < image.subdevices.size(); ++d)
        first += L::Get(L::Subdevice::objectCount, image.subdevices[d].data());
    const uint32_t count = L::Get(L::Subdevice::objectCount, image.subdevices[device].data());
    std::ostringstream out;
    for (uint32_t k = first; k < first + count && k < image.objects.size(); ++k) {
        const uint8_t* o = image.objects[k].data();
        const uint32_t type = L::Get(L::Object::objectType, o);
        if (type == 100 || type == 102)
            out << "          <Object Type=\"DO\">\n            <Address>" << L::Get(L::Object::masterAddress, o)
                << "</Address>\n          </Object>\n";
    }
    const std::string objects = out.str();
    return objects.empty() ? objects : "        <Objects>\n" + objects + "        </Objects>\n";
}

void Elements(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& elements)
{
    for (const auto& e : elements) {
        if (e.second.empty())
            out << "          <" << e.first << "/>\n";
        else
            out << "          <" << e.first << ">" << Escape(e.second) << "</" << e.first << ">\n";
    }
}

class Writer {
public:
    Writer(const SetupFileImage& image, const XmlSettings& settings) : m_image(image), m_settings(settings) {}

    std::string Channel(uint32_t index, const std::string& comment, const std::string& ports,
                        const std::vector<Protocol>& protocols, uint32_t removeCount, uint32_t removeTime,
                        bool replaceTime, int group, const XmlPortSettings* port)
    {
        std::ostringstream out;
        out << "    <Channel id=\"chan_" << index << "\" comment=\"" << Escape(comment) << "\">\n";
        if (port)
            for (const auto& p : port->channelParameters)
                out << "      <p n=\"" << Escape(p.first) << "\" v=\"" << Escape(p.second) << "\"/>\n";
        if (!m_settings.timezone.empty())
            out << "      <Timezone>" << Escape(m_settings.timezone) << "</Timezone>\n";
        out << ports;
        out << "      <InitializationTimeout unit=\"second\">"
            << L::Get(L::General::initializationTimeout, m_image.general.data()) << "</InitializationTimeout>\n";
        if (group >= 0)
            out << "      <RedundancyGroupIndex>" << group << "</RedundancyGroupIndex>\n";
        out << "      <PriorityChannel>false</PriorityChannel>\n";
        for (std::size_t p = 0; p < protocols.size(); ++p) {
            const Protocol& pr = protocols[p];
            out << "      <Device id=\"dev_" << index << "_" << p << "\">\n";
            out << "        <Protocol id=\"prot_" << index << "_" << p << "\" comment=\"" << Escape(pr.comment)
                << "\">\n";
            if (pr.general) {
                if (IsIecType(pr.type)) {
                    out << "          <Address>\n            <LinkAddress>" << pr.link
                        << "</LinkAddress>\n            <LinkAddressLength>" << pr.lengths.linkAddress.value_or(1)
                        << "</LinkAddressLength>\n";
                    if (pr.lengths.cause)
                        out << "            <CauseOfTransmissionLength>" << *pr.lengths.cause
                            << "</CauseOfTransmissionLength>\n";
                    out << "            <AsduAddress>" << pr.asdu << "</AsduAddress>\n"
                        << "            <AsduAddressLength>" << pr.asduLength << "</AsduAddressLength>\n"
                        << "            <ObjectAddressLength>" << pr.objectLength
                        << "</ObjectAddressLength>\n          </Address>\n";
                } else {
                    out << "          <Address>" << pr.link << "</Address>\n";
                }
            }
            if (port)
                Elements(out, port->protocolElements);
            if (pr.elements)
                Elements(out, *pr.elements);
            if (pr.general) {
                out << "          <CommunicationDelay unit=\"millisecond\">" << pr.delay << "</CommunicationDelay>\n";
                out << "          <PollingTimeout unit=\"millisecond\">" << pr.polling << "</PollingTimeout>\n";
            }
            const uint32_t interval = pr.general && pr.timeSync ? (pr.minuteTimeSync ? 60 : 30) : 0;
            if (interval == 0) {
                out << "          <TimeSync isEnabled=\"false\"/>\n";
            } else {
                out << "          <TimeSync isEnabled=\"true\">\n            <Interval unit=\"second\">" << interval
                    << "</Interval>\n            <Correction>\n"
                    << "              <Absolute isEnabled=\"true\" unit=\"millisecond\">0</Absolute>\n"
                    << "              <ConnectionSpeed isEnabled=\"true\"/>\n            </Correction>\n"
                    << "          </TimeSync>\n";
            }
            out << "          <TimeoutRemoveCount>" << removeCount << "</TimeoutRemoveCount>\n";
            out << "          <TimeoutRemoveTime unit=\"second\">" << removeTime << "</TimeoutRemoveTime>\n";
            out << "          <ReplaceTime>" << BoolText(replaceTime) << "</ReplaceTime>\n";
            out << "          <Type SubVersion=\"" << pr.subVersion << "\" isMaster=\"" << BoolText(pr.master) << "\">"
                << CSetupProtocol::TypeText(pr.type) << "</Type>\n";
            out << "        </Protocol>\n" << pr.objects << "      </Device>\n";
        }
        out << "    </Channel>\n";
        return out.str();
    }

    static std::string TlsElement(const XmlTls& tls)
    {
        if (!tls.on)
            return {};
        std::ostringstream out;
        out << "        <Tls>\n          <Ca>" << Escape(tls.ca) << "</Ca>\n          <Certificate>"
            << Escape(tls.certificate) << "</Certificate>\n          <Key>" << Escape(tls.key) << "</Key>\n";
        if (!tls.crl.empty())
            out << "          <Crl>" << Escape(tls.crl) << "</Crl>\n";
        for (const std::string& name : tls.peerNames)
            out << "          <PeerName>" << Escape(name) << "</PeerName>\n";
        out << "          <Versions>" << Escape(tls.versions) << "</Versions>\n          <RekeyMinutes>"
            << tls.rekeyMinutes << "</RekeyMinutes>\n        </Tls>\n";
        return out.str();
    }

    std::string PortElements(uint32_t p, const XmlPortSettings& settings)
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
        std::ostringstream out;
        for (const XmlPort& port : ports) {
            if (port.type == "virtual") {
                out << "      <Port class=\"VirtualPort\"/>\n";
            } else if (port.type == "tcp-server") {
                out << "      <Port class=\"TcpIpServer\">\n        <Interface>" << Escape(port.interfaceName)
                    << "</Interface>\n        <PortNumber>" << port.tcpPort << "</PortNumber>\n        <ClientIpMask>"
                    << Escape(port.address) << "</ClientIpMask>\n" << TlsElement(settings.tls);
                if (grouped)
                    out << "        <RedundancyGroup>" << p + 1 << "</RedundancyGroup>\n";
                out << "      </Port>\n";
            } else if (port.type == "tcp-client") {
                out << "      <Port class=\"TcpIpClient\">\n        <Interface>" << Escape(port.interfaceName)
                    << "</Interface>\n        <IpAddress>" << Escape(port.address) << "</IpAddress>\n        <PortNumber>"
                    << port.tcpPort << "</PortNumber>\n" << TlsElement(settings.tls) << "      </Port>\n";
            } else {
                const uint8_t* r = m_image.ports[p].data();
                const uint32_t code = L::Get(L::Port::baudRateCode, r);
                const uint32_t parity = L::Get(L::Port::parityCode, r);
                const uint32_t dataBits = L::Get(L::Port::dataBitsCode, r);
                out << "      <Port class=\"SerialPort\">\n        <BaudRate>"
                    << (code >= 1 && code <= 15 ? kBaudRates[code - 1] : 9600) << "</BaudRate>\n        <DataBits>"
                    << (dataBits <= 3 ? 8 - dataBits : 8) << "</DataBits>\n        <StopBits>"
                    << (L::Get(L::Port::stopBitsCode, r) == 1 ? 2 : 1) << "</StopBits>\n        <Name>"
                    << L::Get(L::Port::physicalPortId, r) + 1 << "</Name>\n        <Parity>"
                    << (parity == 1 ? "odd" : parity == 2 ? "even" : "none") << "</Parity>\n        <FlowControl>"
                    << (L::Get(L::Port::flowControlCode, r) == 1 ? "hardware" : "none")
                    << "</FlowControl>\n        <SuppressEcho>" << BoolText(L::Get(L::Port::suppressEcho, r) != 0)
                    << "</SuppressEcho>\n      </Port>\n";
            }
        }
        return out.str();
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
    return IsIecType(protocolType);
}

std::string FrameLengthFault(uint32_t protocolType, const std::string& key, uint32_t value)
{
    const bool is104 = protocolType == 4 || protocolType == 9;
    if (!IsIecType(protocolType))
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
        pr.type = SlaveProtocolType(code, static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, r)));
        pr.comment = CommentOr(portComments, p, "protocol" + std::to_string(p));
        pr.link = L::Get(L::Port::slaveLinkAddress, r);
        pr.asdu = L::Get(L::Port::slaveAsduAddress, r);
        pr.asduLength = L::Get(L::Port::slaveAsduAddressLength, r);
        pr.objectLength = L::Get(L::Port::slaveObjectAddressLength, r);
        pr.delay = L::Get(L::Port::communicationDelayMs, r);
        pr.polling = L::Get(L::Port::pollingTimeout, r);
        pr.lengths = portSettings(p).lengths;
        channels[place.channel].push_back(pr);
    }
    uint32_t formulaChannel = 0;
    for (const auto& [d, place] : plan.device) {
        const uint8_t* s = image.subdevices[d].data();
        const uint32_t port = L::Get(L::Subdevice::portIndex, s);
        Protocol pr;
        pr.master = true;
        pr.comment = CommentOr(deviceComments, d, "protocol" + std::to_string(d));
        pr.link = L::Get(L::Subdevice::linkAddress, s);
        pr.asdu = L::Get(L::Subdevice::asduAddress, s);
        pr.asduLength = L::Get(L::Subdevice::asduAddressLength, s);
        pr.objectLength = L::Get(L::Subdevice::objectAddressLength, s);
        pr.timeSync = L::Get(L::Subdevice::timesyncForwardingDisabled, s) == 0;
        pr.minuteTimeSync = L::Get(L::Subdevice::minuteTimesyncDisabled, s) == 0;
        if (const auto found = settings.deviceElements.find(d); found != settings.deviceElements.end())
            pr.elements = &found->second;
        if (port == kFormulaDevicePort) {
            pr.type = 100;
            pr.comment = "Formula";
            pr.general = false;
            formulaChannel = place.channel;
        } else if (port == kVirtualDevicePort) {
            pr.type = 255;
            pr.comment = "Virtual" + std::to_string(d);
        } else {
            const uint8_t* r = image.ports[port].data();
            pr.subVersion = L::Get(L::Subdevice::iecSubVersion, s);
            pr.type = MasterProtocolType(static_cast<uint16_t>(L::Get(L::Port::protocolCode, r)),
                                         static_cast<uint16_t>(pr.subVersion));
            pr.delay = L::Get(L::Port::communicationDelayMs, r);
            pr.polling = L::Get(L::Port::pollingTimeout, r);
            const auto own = settings.deviceLengths.find(d);
            pr.lengths = Over(own == settings.deviceLengths.end() ? XmlFrameLengths() : own->second,
                              portSettings(port).lengths);
            if (pr.type == CSetupProtocol::SPABUS_MASTER)
                pr.objects = SpaBusObjects(image, d);
        }
        auto& list = channels[place.channel];
        if (list.size() <= place.position)
            list.resize(place.position + 1);
        list[place.position] = pr;
    }

    std::ostringstream out;
    out << "<Setup device=\"" << Escape(settings.deviceId) << "\">\n"
        << "  <Device id=\"" << Escape(settings.deviceId) << "\"";
    if (!settings.logger.empty())
        out << " logger=\"" << Escape(settings.logger) << "\"";
    out << ">\n";
    if (!settings.timezone.empty())
        out << "    <Timezone>" << Escape(settings.timezone) << "</Timezone>\n";
    if (!settings.interfaces.empty()) {
        out << "    <Interfaces>\n";
        for (const XmlInterface& i : settings.interfaces)
            out << "      <Interface name=\"" << Escape(i.name) << "\">\n        <IpAddress>" << Escape(i.address)
                << "</IpAddress>\n        <Netmask>" << Escape(i.netmask) << "</Netmask>\n      </Interface>\n";
        out << "    </Interfaces>\n";
    }
    for (uint32_t p = 0; p < portCount; ++p) {
        const uint8_t* r = image.ports[p].data();
        out << writer.Channel(p, CommentOr(portComments, p, "channel" + std::to_string(p)),
                              writer.PortElements(p, portSettings(p)), channels[p],
                              L::Get(L::Port::protocolRemoveCount, r), L::Get(L::Port::protocolRemoveTimeSec, r),
                              L::Get(L::Port::replaceTime, r) != 0, writer.Group(p), &portSettings(p));
    }
    for (const auto& [number, protocols] : channels) {
        if (number < portCount)
            continue;
        if (number == formulaChannel && protocols.front().type == 100)
            out << writer.Channel(number, "Formula", std::string(), protocols, 1, 1, false, -1, nullptr);
        else
            out << writer.Channel(number, protocols.front().comment, std::string(), protocols, 1, 10, false, -1,
                                  nullptr);
    }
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
