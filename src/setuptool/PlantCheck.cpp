#include "setuptool/PlantCheck.h"
#include "web/WebAlarmRules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "object/setup/SetupNode.h"
#include "port/network/IpAddress.h"
#include "port/network/SecretFile.h"
#include "port/network/TlsSession.h"
#include "port/setup/PortSetupError.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupStatusDi.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setup/reader/SetupXmlElements.h"
#include "setuptool/MachineChanges.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantKeys.h"
#include "setuptool/PlantModel.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

namespace {

// The TLS files of a channel's ports, read and checked as the gateway reads
// them when it starts the port (a key readable by others, a certificate
// that does not match its key, a file missing): the first fault, or empty.
// A certificate near its end adds a warning line.
std::string TlsFault(const SetupNode& channel, const std::string& name, std::vector<std::string>& warnings)
{
    for (int i = 0; i < channel.nChildNode("Port"); ++i) {
        const SetupNode port(channel.getChildNode("Port", i));
        try {
            const auto tls = Gateway::Port::Network::TlsSetup::FromXml(port);
            if (!tls)
                continue;
            const char* kind = port.getAttribute("class");
            Gateway::Port::Network::TlsContext context(*tls, kind != nullptr && std::string(kind) == "TcpIpServer");
            if (auto warning = context.ExpiryWarning(std::time(nullptr)))
                warnings.push_back("warning: " + name + ": " + *warning);
        } catch (const std::exception& e) {
            return "not configured: the TLS setup of a port of " + name + " is not usable: " + e.what();
        }
    }
    return std::string();
}

// A private copy of the setup file: the reader may rewrite its version word.
class TempCopy {
public:
    explicit TempCopy(const Bytes& bytes)
    {
        const char* dir = std::getenv("TMPDIR");
        m_path = std::string(dir && *dir ? dir : "/tmp") + "/kavex-setup-XXXXXX";
        const int fd = ::mkstemp(&m_path[0]);
        if (fd < 0)
            throw std::runtime_error("cannot make a temporary file");
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!written)
            throw std::runtime_error("cannot write a temporary file");
    }
    ~TempCopy() { ::unlink(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

template <class T>
uint32_t LinkCount(const CSetupProtocol& protocol)
{
    const auto* block = dynamic_cast<const T*>(protocol.getSetupByType(T::kSetupType));
    return block == nullptr ? 0
                            : block->getDigitalInputCount() + block->getAnalogInputCount() +
                                  block->getCounterInputCount() + block->getDigitalOutputCount() +
                                  block->getAnalogOutputCount();
}

// The objects a protocol reads from its device or serves to its centre, or
// the formulas it computes.
std::string ObjectsOf(const CSetupProtocol& protocol)
{
    if (const auto* formulas = dynamic_cast<const CSetupFormulas*>(protocol.getSetupByType(CSetupFormulas::kSetupType)))
        return std::to_string(formulas->getFormulaCount()) + "f";
    return std::to_string(LinkCount<CSetupMasterObjects>(protocol) + LinkCount<CSetupSlaveObjects>(protocol));
}

// The register format of each analog input, counter and set-point of
// device d when a Modbus port polls it, one indented line per object
// ("ai 3101 at 40001: uint32, 2 registers, ..."); empty for other devices.
std::string ModbusFormatLines(const SetupFileImage& image, uint32_t d, uint32_t first)
{
    namespace L = Gateway::Setup::Layout;
    const uint8_t* device = image.subdevices[d].data();
    const uint32_t port = L::Get(L::Subdevice::portIndex, device);
    if (port >= image.ports.size() ||
        L::Get(L::Port::protocolCode, image.ports[port].data()) != Gateway::Setup::Frame::kModbusMasterCode)
        return "";
    std::ostringstream out;
    const uint32_t count = L::Get(L::Subdevice::objectCount, device);
    for (uint32_t k = first; k < first + count && k < image.objects.size(); ++k) {
        const uint8_t* o = image.objects[k].data();
        const uint32_t type = L::Get(L::Object::objectType, o);
        std::optional<uint32_t> code;
        const char* kind = type == 1 ? "ai" : type == 2 ? "counter" : type == 101 ? "ao" : nullptr;
        if (kind == nullptr)
            continue;
        if (type == 101) {
            const uint32_t bits = L::Get(L::Object::analogOutputFormat, o);
            if (bits != 0)
                code = bits - 1;
        } else {
            code = L::Get(L::Object::subType, o);
        }
        out << "         " << kind << " " << L::Get(L::Object::slaveAddress, o) << " at "
            << L::Get(L::Object::masterAddress, o) << ": ";
        const ValueFormatName* format = code ? FindValueFormat(*code) : nullptr;
        if (!code)
            out << "none (one register, signed, or unsigned where its scale goes beyond 32767)";
        else if (format)
            out << format->name << " (" << format->text << ")";
        else
            out << "format code " << *code;
        out << "\n";
    }
    return out.str();
}

// A TCP port of the channel whose interface the device's "Interfaces" does
// not declare: the gateway cannot open it ("Failed to find interface").
// Returns the first such interface name, or an empty text.
std::string UndeclaredInterface(const SetupNode& device, const SetupNode& channel)
{
    const XMLNode interfaces = device.getChildNode("Interfaces");
    for (int i = 0; i < channel.nChildNode("Port"); ++i) {
        const XMLNode port = channel.getChildNode("Port", i);
        const char* cls = port.getAttribute("class");
        const std::string kind = cls == nullptr ? std::string() : std::string(cls);
        if (kind.rfind("TcpIp", 0) != 0)
            continue;
        const XMLNode name = port.getChildNode("Interface");
        const char* text = name.isEmpty() ? nullptr : name.getText();
        const std::string wanted = text == nullptr ? std::string() : std::string(text);
        bool declared = false;
        for (int j = 0; !interfaces.isEmpty() && j < interfaces.nChildNode("Interface"); ++j) {
            const char* declaredName = interfaces.getChildNode("Interface", j).getAttribute("name");
            declared = declared || (declaredName != nullptr && wanted == declaredName);
        }
        if (!declared)
            return wanted.empty() ? std::string("(none)") : wanted;
    }
    return std::string();
}

// The address a TCP server port of the XML setup listens on, as the gateway
// takes it without a gateway-wide listen address: its ListenAddress, else
// its interface's address, else 127.0.0.1.
std::string ListenAddressOf(const SetupNode& device, const XMLNode& port)
{
    const XMLNode own = port.getChildNode("ListenAddress");
    if (!own.isEmpty() && own.getText() != nullptr)
        return own.getText();
    const XMLNode name = port.getChildNode("Interface");
    const char* wanted = name.isEmpty() ? nullptr : name.getText();
    const XMLNode interfaces = device.getChildNode("Interfaces");
    for (int j = 0; wanted != nullptr && !interfaces.isEmpty() && j < interfaces.nChildNode("Interface"); ++j) {
        const XMLNode interface = interfaces.getChildNode("Interface", j);
        const char* declared = interface.getAttribute("name");
        const XMLNode address = interface.getChildNode("IpAddress");
        if (declared != nullptr && std::string(declared) == wanted && !address.isEmpty() && address.getText() != nullptr &&
            Gateway::Port::Network::IpAddress::IsDottedQuad(address.getText()) &&
            !Gateway::Port::Network::IpAddress(address.getText()).IsNull())
            return address.getText();
    }
    return "127.0.0.1";
}

bool IsLoopbackAddress(const std::string& address)
{
    return address == "::1" || (Gateway::Port::Network::IpAddress::IsDottedQuad(address) &&
                                Gateway::Port::Network::IpAddress(address).GetOctet1() == 127);
}

// The value of a protocol's element: its clear section, else its text; ""
// without the element.
std::string ElementText(const XMLNode& protocol, const char* element)
{
    const XMLNode n = protocol.getChildNode(element);
    if (n.isEmpty())
        return std::string();
    if (n.clearCount() > 0 && n.getClear(0).value != nullptr)
        return std::string(n.getClear(0).value);
    return std::string(n.getText() != nullptr ? n.getText() : "");
}

// A web server channel's login: a password file the gateway would refuse
// (a fault, as a TLS key's), and a web server without a user that serves
// beyond this machine or takes output commands (warnings: without a user it
// answers loopback clients only and refuses every command).
std::string WebLoginFault(const SetupNode& device, const SetupNode& channel, const std::string& name,
                          std::vector<std::string>& warnings)
{
    const XMLNode protocol = channel.getChildNode("Device").getChildNode("Protocol");
    const XMLNode type = protocol.isEmpty() ? XMLNode() : protocol.getChildNode("Type");
    if (type.isEmpty() || type.getText() == nullptr || std::string(type.getText()) != "Webserver")
        return std::string();
    auto text = [&protocol](const char* element) { return ElementText(protocol, element); };
    if (!text("User").empty() || !text("ViewerUser").empty()) {
        for (const char* element : {"PasswordFile", "ViewerPasswordFile"}) {
            const std::string file = text(element);
            if (file.empty())
                continue;
            const std::string fault = Gateway::Port::Network::SecretFileFault(file, "web password file");
            if (!fault.empty())
                return "not configured: the web server of " + name + " is not started: " + fault;
        }
        return std::string();
    }
    for (int i = 0; i < channel.nChildNode("Port"); ++i) {
        const XMLNode port = channel.getChildNode("Port", i);
        const char* cls = port.getAttribute("class");
        if (cls == nullptr || std::string(cls).rfind("TcpIpServer", 0) != 0)
            continue;
        const std::string address = ListenAddressOf(device, port);
        const XMLNode number = port.getChildNode("PortNumber");
        if (!IsLoopbackAddress(address))
            warnings.push_back("warning: " + name + ": the web server listens on " + address + " port " +
                               (number.getText() ? number.getText() : "") +
                               " without web-user: it answers clients on this machine only until one is set");
    }
    const std::string forbid = text("ForbidOutputs");
    if (forbid != "true" && forbid != "1")
        warnings.push_back("warning: " + name + ": the web server takes output commands (ForbidOutputs is not "
                           "true) without web-user: it refuses them until one is set");
    return std::string();
}

// Who may do what on a web server channel's page: the operator (web-user)
// commands, acknowledges alarms and reads the traffic; the viewer
// (web-viewer) and, without any user, every client on this machine only
// look. Empty for other channels.
std::string WebRights(const SetupNode& channel)
{
    const XMLNode protocol = channel.getChildNode("Device").getChildNode("Protocol");
    const XMLNode type = protocol.isEmpty() ? XMLNode() : protocol.getChildNode("Type");
    if (type.isEmpty() || type.getText() == nullptr || std::string(type.getText()) != "Webserver")
        return std::string();
    auto text = [&protocol](const char* element) { return ElementText(protocol, element); };
    // The alarm list as the web server reads it: an entry it would leave
    // out (with a WARN) is said here.
    std::string fault;
    const std::vector<Gateway::Web::AlarmRule> alarms = Gateway::Web::ParseAlarmRules(text("Alarms"), fault);
    std::string alarmLine = alarms.empty() ? std::string() : "         web: " + std::to_string(alarms.size()) +
                                                                  " inputs alarm\n";
    if (!fault.empty())
        alarmLine += "         warning: the web server's Alarms entry " + fault + ": it is left out\n";
    const std::string forbid = text("ForbidOutputs");
    const bool outputs = forbid != "true" && forbid != "1";
    const std::string looks = "looks at the plant, values, events, trends and alarms";
    std::string lines;
    const std::string user = text("User");
    const std::string viewer = text("ViewerUser");
    if (user.empty() && viewer.empty())
        return "         web: no login: every client on this machine " + looks +
               "; no one commands, acknowledges alarms or reads the traffic\n" + alarmLine;
    if (!user.empty())
        lines += "         web: operator \"" + user + "\" " + looks +
                 (outputs ? ", commands outputs" : " (ForbidOutputs: no command)") +
                 ", acknowledges alarms, reads and exports the traffic\n";
    if (!viewer.empty())
        lines += "         web: viewer \"" + viewer + "\" " + looks +
                 "; no command, no acknowledgement, no traffic\n";
    return lines + alarmLine;
}

// The comment the XML setup gives the protocol at position p of channel
// number (what the gateway names it by at run time); empty when it has none.
std::string XmlComment(const SetupNode& device, uint32_t number, uint32_t p)
{
    if (device.isEmpty())
        return std::string();
    const XMLNode channel = device.getChildNodeWithAttribute("Channel", "id", ("chan_" + std::to_string(number)).c_str());
    const XMLNode element = channel.isEmpty() ? XMLNode()
                                              : channel.getChildNodeWithAttribute(
                                                    "Device", "id",
                                                    ("dev_" + std::to_string(number) + "_" + std::to_string(p)).c_str());
    const XMLNode protocol = element.isEmpty() ? XMLNode() : element.getChildNode("Protocol");
    const char* comment = protocol.isEmpty() ? nullptr : protocol.getAttribute("comment");
    return comment == nullptr ? std::string() : std::string(comment);
}

std::string LinkOf(const CSetupProtocol& protocol)
{
    const auto* general = dynamic_cast<const CSetupGeneralConf*>(protocol.getSetupByType(CSetupGeneralConf::kSetupType));
    return general == nullptr ? std::string("-") : std::to_string(general->getLinkAddress());
}

} // namespace

CheckResult CheckSetup(const Bytes& setup, const std::string& xml,
                       const std::optional<Gateway::System::MachineGrants>& grants)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    CheckResult result;
    std::ostringstream out;
    TempCopy copy(setup);
    PcSetup board;
    board.setExtractXml(false);
    try {
        board.ReadSetupFromBinaryFile(copy.Path().c_str());
        board.fillGatewaySetupStructures();
    } catch (const std::exception& e) {
        out << "The gateway does not take this setup: " << e.what() << "\n";
        result.table = out.str();
        return result;
    }
    XMLResults parsed{eXMLErrorNone, 0, 0};
    SetupNode root(XMLNode::parseString(xml.c_str(), "Setup", &parsed));
    SetupNode device;
    if (!xml.empty() && parsed.error == eXMLErrorNone) {
        try {
            device = SetupNode(root.getChildNodeWithAttribute("Device", "id", root.GetAttribute("device")));
        } catch (const std::exception&) {
        }
    }
    if (!xml.empty() && device.isEmpty())
        out << "The XML setup has no Device element of the gateway" << "\n";

    // The devices' link states by the place of their protocols: the address
    // (towards the centres) of the record the gateway reads as the link state.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> linkStateAddress;
    // The register format of each Modbus device's analog inputs, counters
    // and set-points, by the place of its protocol: one line each.
    std::map<std::pair<uint32_t, uint32_t>, std::string> modbusFormats;
    std::vector<CrossCheckFault> faults;
    // A polled IEC 60870-5-103 device whose common address is not one
    // octet: the master takes the length as given, a relay of the standard
    // sends one, so every frame would be misread.
    std::vector<std::string> deviceWarnings;
    try {
        namespace L = Gateway::Setup::Layout;
        const SetupFileImage image = SetupFileImage::Cut(setup);
        // The checks build makes of a description: a port without TCP/IP
        // record is a serial line.
        std::vector<bool> serial(image.ports.size(), true);
        for (const Bytes& t : image.tcpIp)
            if (const uint32_t p = L::Get(L::TcpIp::portIndex, t.data()); p < serial.size())
                serial[p] = false;
        faults = CrossChecks(image, serial, false, false, [](uint32_t p) { return std::to_string(p); });
        for (uint32_t d = 0; d < image.subdevices.size(); ++d) {
            const uint8_t* s = image.subdevices[d].data();
            const uint32_t port = L::Get(L::Subdevice::portIndex, s);
            if (port >= image.ports.size() || !L::Get(L::Subdevice::deviceInUse, s))
                continue;
            const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, image.ports[port].data()));
            const uint32_t length = L::Get(L::Subdevice::asduAddressLength, s);
            if ((code & 1u) != 0 &&
                MasterProtocolType(code, static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, s))) ==
                    CSetupProtocol::IEC103_MASTER &&
                length != 1)
                deviceWarnings.push_back("warning: device " + std::to_string(d) + " (iec103, port " +
                                         std::to_string(port) + "): asdu-address-length is " + std::to_string(length) +
                                         ": a standard IEC 60870-5-103 relay sends a common address of 1 octet "
                                         "(asdu-address-length = 1)");
        }
        std::vector<uint32_t> firstRecord;
        uint32_t at = 0;
        for (const Bytes& d : image.subdevices) {
            firstRecord.push_back(at);
            at += L::Get(L::Subdevice::objectCount, d.data());
        }
        for (const auto& [d, place] : Gateway::Setup::Xml::DevicePlaces(board)) {
            if (firstRecord[d] < image.objects.size())
                linkStateAddress[{place.channel, place.position}] =
                    L::Get(L::Object::slaveAddress, image.objects[firstRecord[d]].data());
            modbusFormats[{place.channel, place.position}] = ModbusFormatLines(image, d, firstRecord[d]);
        }
    } catch (const std::exception&) {
        // The reader took the file: the column stays empty.
    }

    bool all = !xml.empty() && !device.isEmpty();
    out << std::left << std::setw(9) << "channel" << std::setw(8) << "role" << std::setw(7) << "ports"
        << std::setw(18) << "protocol" << std::setw(8) << "link" << std::setw(9) << "objects" << std::setw(12)
        << "link-state" << "comment\n";
    uint32_t shown = 0;
    std::vector<std::string> warnings;
    for (uint32_t i = 0; i < board.getChannelCount(); ++i) {
        CSetupChannel* channel = board.getChannel(i);
        const uint32_t count = channel->getProtocolCount();
        std::string verdict;
        const uint32_t number = Gateway::Setup::Xml::ChannelNumber(*channel, i);
        bool master = false;
        if (count == 0 && i + 1 == board.getChannelCount() && channel->getComment() == "internalChannel") {
            continue;  // the internal channel runs the formulas, when there are any
        } else if (count == 0) {
            verdict = "not configured: no protocol (a master port without devices?)";
        } else {
            CSetupProtocol* first = channel->getProtocol(0);
            master = first->isMaster();
            if (CSetupProtocol::CreatesNoChannel(first->getType(), master))
                verdict = "not configured: the gateway creates no channel for this protocol";
        }
        int ports = 0;
        std::string rights;
        const bool needsPort = count > 0 && channel->getProtocol(0)->getType() != CSetupProtocol::FORMULA &&
                               channel->getProtocol(0)->getType() != CSetupProtocol::VIRTUAL;
        if (!device.isEmpty()) {
            const SetupNode node(device.getChildNodeWithAttribute("Channel", "id", ("chan_" + std::to_string(number)).c_str()));
            ports = node.isEmpty() ? 0 : node.nChildNode("Port");
            if (!node.isEmpty())
                rights = WebRights(node);
            if (verdict.empty() && needsPort && ports == 0)
                verdict = "not configured: the XML setup gives chan_" + std::to_string(number) + " no port";
            if (verdict.empty() && !node.isEmpty())
                verdict = TlsFault(node, "chan_" + std::to_string(number), warnings);
            if (verdict.empty() && !node.isEmpty()) {
                const std::string missing = UndeclaredInterface(device, node);
                if (missing.empty())
                    verdict = WebLoginFault(device, node, "chan_" + std::to_string(number), warnings);
                else
                    verdict = "not configured: a TCP port of chan_" + std::to_string(number) + " names the interface " +
                              missing + ", which no [[xml.interface]] declares";
            }
        }
        if (!verdict.empty())
            all = false;
        ++shown;
        for (uint32_t p = 0; p < std::max<uint32_t>(count, 1); ++p) {
            out << std::setw(9) << (p == 0 ? "chan_" + std::to_string(number) : std::string())
                << std::setw(8) << (p == 0 ? (count == 0 ? "-" : master ? "master" : "slave") : "")
                << std::setw(7) << (p == 0 ? std::to_string(ports) : std::string());
            if (p < count) {
                CSetupProtocol* protocol = channel->getProtocol(p);
                const uint32_t type = protocol->getType();
                std::string text = CSetupProtocol::TypeText(type);
                if (CSetupProtocol::CreatesNoProtocol(type))
                    text = "(none: " + std::to_string(type) + ")";
                // The link state is one of the device's objects: counted, and
                // named by its address.
                const auto* status = dynamic_cast<const CSetupStatusDi*>(protocol->getSetupByType(CSetupStatusDi::kSetupType));
                const bool hasState = status != nullptr && status->getStatusObject() != nullptr;
                std::string objects = ObjectsOf(*protocol);
                std::string state = "-";
                if (hasState) {
                    objects = std::to_string(std::stoul(objects) + 1);
                    const auto address = linkStateAddress.find({number, p});
                    state = address == linkStateAddress.end() ? "yes" : std::to_string(address->second);
                }
                const std::string written = XmlComment(device, number, p);
                out << std::setw(18) << text << std::setw(8) << LinkOf(*protocol) << std::setw(9) << objects
                    << std::setw(12) << state << (written.empty() ? protocol->getComment() : written);
            } else {
                out << std::setw(18) << "-" << std::setw(8) << "" << std::setw(9) << "" << std::setw(12) << "";
            }
            out << "\n";
            if (p < count) {
                const auto formats = modbusFormats.find({number, p});
                if (formats != modbusFormats.end())
                    out << formats->second;
            }
        }
        out << rights;
        if (!verdict.empty())
            out << "         " << verdict << "\n";
    }
    const CSetupObjects* objects = board.getObjects();
    out << (objects ? objects->getObjectCount() : 0) << " objects in " << shown << " channels\n";
    // The units the gateway reads, each with the objects that have it.
    std::map<std::string, uint32_t> units;
    for (const auto& [record, unit] : board.getObjectSection().getUnits())
        ++units[unit];
    if (!units.empty()) {
        out << "units:";
        for (const auto& [unit, n] : units)
            out << " " << unit << " (" << n << ")";
        out << "\n";
    }
    out << (all ? "The gateway configures every channel.\n" : "The gateway would NOT configure every channel.\n");
    for (const std::string& warning : warnings)
        out << warning << "\n";
    for (const std::string& warning : deviceWarnings)
        out << warning << "\n";
    out << MachineChangesText(MachineChanges(board, device), grants);
    for (const CrossCheckFault& f : faults) {
        const char* record = f.record == CrossCheckFault::kPort     ? "port "
                             : f.record == CrossCheckFault::kDevice ? "device "
                                                                    : "object ";
        out << "fault: " << record << f.index << ": " << f.key << ": " << f.what;
        if (f.other)
            out << " (also " << record << *f.other << ")";
        out << "\n";
    }
    result.configured = all;
    result.faultless = faults.empty();
    result.table = out.str();
    return result;
}


// ---- The checks across records, of a setup and of a plant read ----

namespace L = Gateway::Setup::Layout;

namespace {

// The addresses of the devices polled on one port that must differ: an IEC
// 101/103 line tells its devices apart by link address and their data by
// common address; a 104 master's station by common address; a Modbus RTU
// line by unit id, a SPA-Bus line by slave number and an IEC 62056-21 line
// by device address (all in the link address field). Devices that are not
// polled (not in use, or without objects) take part in none. Answers true
// when it stopped at the first fault.
bool DeviceAddressChecks(const SetupFileImage& image, const std::vector<bool>& serialPorts, bool first,
                         const std::function<std::string(uint32_t)>& portName, std::vector<CrossCheckFault>& faults)
{
    using Gateway::Setup::Frame::kIec62056MasterCode;
    using Gateway::Setup::Frame::kSpaBusMasterCode;
    // (port, key, address) -> the first device that has it.
    std::map<std::tuple<uint32_t, int, uint32_t>, uint32_t> seen;
    for (uint32_t d = 0; d < image.subdevices.size(); ++d) {
        const uint8_t* s = image.subdevices[d].data();
        const uint32_t port = L::Get(L::Subdevice::portIndex, s);
        if (port >= image.ports.size() || !L::Get(L::Subdevice::deviceInUse, s) ||
            L::Get(L::Subdevice::objectCount, s) == 0)
            continue;
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, image.ports[port].data()));
        const bool serial = port < serialPorts.size() && serialPorts[port];
        bool link = false, common = false;
        const char* linkName = "link address";
        if (code == kIecMasterCode) {
            common = true;
            link = L::Get(L::Subdevice::iecSubVersion, s) != 3;
        } else if (code == kModbusMasterCode && serial) {
            link = true;
            linkName = "Modbus unit id";
        } else if (code == kSpaBusMasterCode) {
            link = true;
            linkName = "SPA-Bus slave number";
        } else if (code == kIec62056MasterCode) {
            link = true;
            linkName = "device address";
        }
        const std::pair<bool, int> keys[] = {{link, 0}, {common, 1}};
        for (const auto& [applies, key] : keys) {
            if (!applies)
                continue;
            const uint32_t address = L::Get(key == 0 ? L::Subdevice::linkAddress : L::Subdevice::asduAddress, s);
            auto [it, fresh] = seen.emplace(std::make_tuple(port, key, address), d);
            if (fresh)
                continue;
            faults.push_back(CrossCheckFault{CrossCheckFault::kDevice, d, it->second,
                                             key == 0 ? "link-address" : "asdu-address",
                                             std::string(key == 0 ? linkName : "common address") + " " +
                                                 std::to_string(address) + " is used twice on port \"" +
                                                 portName(port) + "\""});
            if (first)
                return true;
        }
    }
    return false;
}

// The common and object address lengths of the IEC 60870-5 protocols: a
// common address has 1 or 2 octets, an object address 1 to 3 (the codec
// would cut any other length to these). Answers true when it stopped at the
// first fault.
bool AddressLengthChecks(const SetupFileImage& image, bool first, std::vector<CrossCheckFault>& faults)
{
    auto check = [&](CrossCheckFault::Record record, uint32_t index, uint32_t type, uint32_t common, uint32_t object) {
        if (!IsIecProtocolType(type))
            return false;
        if (common < 1 || common > 2)
            faults.push_back(CrossCheckFault{record, index, std::nullopt, "asdu-address-length",
                                             "an IEC 60870-5 common address has 1 or 2 octets, not " +
                                                 std::to_string(common)});
        if (object < 1 || object > 3)
            faults.push_back(CrossCheckFault{record, index, std::nullopt, "object-address-length",
                                             "an IEC 60870-5 object address has 1 to 3 octets, not " +
                                                 std::to_string(object)});
        return first && !faults.empty();
    };
    for (uint32_t p = 0; p < image.ports.size(); ++p) {
        const uint8_t* r = image.ports[p].data();
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, r));
        if ((code & 1u) == 0 &&
            check(CrossCheckFault::kPort, p, SlaveProtocolType(code, static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, r))),
                  L::Get(L::Port::slaveAsduAddressLength, r), L::Get(L::Port::slaveObjectAddressLength, r)))
            return true;
    }
    for (uint32_t d = 0; d < image.subdevices.size(); ++d) {
        const uint8_t* s = image.subdevices[d].data();
        const uint32_t port = L::Get(L::Subdevice::portIndex, s);
        if (port >= image.ports.size())
            continue;
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, image.ports[port].data()));
        if ((code & 1u) != 0 &&
            check(CrossCheckFault::kDevice, d, MasterProtocolType(code, static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, s))),
                  L::Get(L::Subdevice::asduAddressLength, s), L::Get(L::Subdevice::objectAddressLength, s)))
            return true;
    }
    return false;
}

} // namespace

std::vector<CrossCheckFault> CrossChecks(const SetupFileImage& image, const std::vector<bool>& serialPorts,
                                         bool rawTcpIp, bool first, const std::function<std::string(uint32_t)>& portName)
{
    std::vector<CrossCheckFault> faults;
    auto add = [&](CrossCheckFault::Record record, uint32_t index, const char* key, std::string what,
                   std::optional<uint32_t> other = std::nullopt) {
        faults.push_back(CrossCheckFault{record, index, other, key, std::move(what)});
        return first;
    };
    // One serial line or TCP port used by two channels.
    std::map<uint32_t, uint32_t> lines;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> tcpPorts;  // (own address, tcp port)
    for (uint32_t p = 0; p < image.ports.size() && p < serialPorts.size(); ++p) {
        if (!serialPorts[p])
            continue;
        const uint32_t line = L::Get(L::Port::physicalPortId, image.ports[p].data()) + 1;
        auto [it, fresh] = lines.emplace(line, p);
        if (!fresh && add(CrossCheckFault::kPort, p, "line",
                          "serial line " + std::to_string(line) + " is used by port \"" + portName(it->second) +
                              "\" already"))
            return faults;
    }
    for (const Bytes& t : image.tcpIp) {
        const uint32_t p = L::Get(L::TcpIp::portIndex, t.data());
        if (p >= image.ports.size() || rawTcpIp)
            continue;
        const uint32_t use = L::Get(L::Port::flowControlCode, image.ports[p].data());
        const bool master = (L::Get(L::Port::protocolCode, image.ports[p].data()) & 1u) != 0;
        if (use == 4 || (use != 5 && master))
            continue;  // a client dials out: no port of its own
        const auto key = std::make_pair(L::Get(L::TcpIp::ownAddress, t.data()), L::Get(L::TcpIp::tcpPort, t.data()));
        auto [it, fresh] = tcpPorts.emplace(key, p);
        if (!fresh && add(CrossCheckFault::kPort, p, "tcp-port",
                          "TCP port " + std::to_string(key.second) + " is used by port \"" + portName(it->second) +
                              "\" already"))
            return faults;
    }
    // A master object whose device does not exist (its device's port).
    for (uint32_t d = 0; d < image.subdevices.size(); ++d) {
        const uint32_t port = L::Get(L::Subdevice::portIndex, image.subdevices[d].data());
        if (port < 100 && port >= image.ports.size() &&
            add(CrossCheckFault::kDevice, d, "port-index", "no port " + std::to_string(port) + " in this plant"))
            return faults;
    }
    // Addresses that tell the devices of one port apart: a second device with
    // the same one is never reached (or answers for the first).
    if (DeviceAddressChecks(image, serialPorts, first, portName, faults))
        return faults;
    if (AddressLengthChecks(image, first, faults))
        return faults;
    // An object its device's protocol cannot read (kind, format, address).
    for (uint32_t d = 0, first = 0; d < image.subdevices.size() && first < image.objects.size(); ++d) {
        const uint8_t* device = image.subdevices[d].data();
        const uint32_t count = std::min<uint32_t>(L::Get(L::Subdevice::objectCount, device),
                                                  static_cast<uint32_t>(image.objects.size()) - first);
        const uint32_t port = L::Get(L::Subdevice::portIndex, device);
        if (port < image.ports.size()) {
            const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, image.ports[port].data()));
            const uint16_t sub = static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, device));
            for (uint32_t i = first; i < first + count; ++i) {
                const uint8_t* o = image.objects[i].data();
                // The device's link state: its first object, a DI of no address at the device.
                const bool linkState = i == first && L::Get(L::Object::objectType, o) == 0 &&
                                       L::Get(L::Object::masterAddress, o) == 0;
                if (auto fault = ObjectReadFault(code, sub, o, linkState))
                    if (add(CrossCheckFault::kObject, i, fault->key, fault->what))
                        return faults;
            }
        }
        first += count;
    }
    // status-of names a DO.
    std::set<uint32_t> outputs;
    for (const Bytes& o : image.objects) {
        const uint32_t type = L::Get(L::Object::objectType, o.data());
        if (type == 100 || type == 102)
            outputs.insert(L::Get(L::Object::slaveAddress, o.data()));
    }
    for (uint32_t i = 0; i < image.objects.size(); ++i) {
        const uint8_t* o = image.objects[i].data();
        if (L::Get(L::Object::objectType, o) != 0)
            continue;
        const uint32_t status = L::Get(L::Object::statusOfDo, o);
        if (status != 0 && outputs.count(status) == 0 &&
            add(CrossCheckFault::kObject, i, "status-of", "no digital output has the address " + std::to_string(status)))
            return faults;
    }
    // An object address used twice towards one control-centre link.
    for (uint32_t p = 0; p < image.ports.size(); ++p) {
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, image.ports[p].data()));
        if ((code & 1u) != 0 || (code != kIecSlaveCode && code != kConfigurationSlaveCode))
            continue;
        std::unordered_map<uint32_t, uint32_t> seen;
        seen.reserve(image.objects.size());
        for (uint32_t i = 0; i < image.objects.size(); ++i) {
            const uint8_t* o = image.objects[i].data();
            const uint32_t address = L::Get(L::Object::slaveAddress, o);
            if (address == 0 || L::Get(L::Object::allPortsForbidden, o) != 0 ||
                L::PortListHolds(L::Get(L::Object::forbiddenPorts, o), p + 1))
                continue;
            auto [it, fresh] = seen.emplace(address, i);
            if (!fresh && add(CrossCheckFault::kObject, i, "address",
                              "address " + std::to_string(address) + " is used twice towards port \"" + portName(p) + "\"",
                              it->second))
                return faults;
        }
    }
    return faults;
}

namespace {

// The checks of a plant read, in the parts of the description their faults
// belong to.
class PlantChecks {
public:
    PlantChecks(const PlantModel& plant, const SetupFileImage& records, Faults& faults)
        : m_plant(plant), m_records(records), m_faults(faults)
    {
    }

    void Run()
    {
        SerialDevices();
        DevicePorts();
        LinkStatePlaces();
        Devices();
        FormulaOperands();
        m_faults.In(Part::FrameLengths);
        FrameLengths();
        m_faults.In(Part::Records);
        if (m_plant.fileSettings.crossChecks)
            Checks();
        m_faults.In(Part::Counts);
        Counts();
    }

private:
    // A serial device is one line: a port that names the device of another
    // port's line.
    void SerialDevices()
    {
        std::map<uint32_t, const SerialLine*> lines;  // the lines of the ports before
        for (uint32_t p = 0; p < m_plant.ports.size(); ++p) {
            const PortModel& port = m_plant.ports[p];
            if (!port.opensLine)
                continue;
            m_faults.In(Part::Ports, p);
            const uint32_t line = port.Line(p) + 1;
            if (port.device)
                for (const auto& [otherLine, other] : lines)
                    if (other->device == *port.device && otherLine != line)
                        m_faults.Add(port.devicePlace, "device",
                                     *port.device + " is serial line " + std::to_string(otherLine) + " of port \"" +
                                         other->port + "\" already");
            lines.emplace(line, &m_plant.serialLines.at(line));
        }
    }

    // What a device record's port number stands for when it is not a port.
    static const char* ReservedDevicePort(uint32_t index)
    {
        using namespace Gateway::Setup::Frame;
        return index == kDidoModulePort      ? "the DIDO module on boards that have one"
               : index == kMainModulePort    ? "the main board module on boards that have one"
               : index == kVirtualDevicePort ? "the virtual devices"
                                              : nullptr;
    }

    // A field device is polled on a master port, with a device protocol
    // that port runs (none where no port polls it).
    void DevicePorts()
    {
        for (const DeviceModel& device : m_plant.devices) {
            uint16_t portCode = 0;
            if (device.pollPort) {
                const PortModel& port = m_plant.ports[*device.pollPort];
                portCode = static_cast<uint16_t>(port.ProtocolCode());
                if (!port.master)
                    m_faults.Add(device.portFaults, KeyPlace(device.keys, "port", device.place), "port",
                                 "port \"" + m_plant.PortName(*device.pollPort) +
                                     "\" is a slave port: devices are polled on master ports");
                // A device's port number shares its field with the numbers
                // that stand for the board modules and the virtual devices: a
                // setup file goes to any board, and there the gateway would
                // read a device of that port as one of them.
                if (const char* reserved = ReservedDevicePort(*device.pollPort))
                    m_faults.Add(device.portFaults, KeyPlace(device.keys, "port", device.place), "port",
                                 "port \"" + m_plant.PortName(*device.pollPort) + "\" is port number " +
                                     std::to_string(*device.pollPort) + ": in a device record it stands for " +
                                     reserved + "; devices are polled on ports 0 to 99 and from 103");
            }
            if (device.protocol && !DeviceProtocolSubVersion(portCode, *device.protocol))
                m_faults.Add(device.portFaults, KeyPlace(device.keys, "protocol", device.place), "protocol",
                             "\"" + *device.protocol + "\" is not a device protocol of its port: expected " +
                                 (portCode == kIecMasterCode     ? "iec101, iec101-balanced, iec103 or iec104"
                                  : portCode == kModbusMasterCode ? "vip-meter"
                                                                  : "none here"));
        }
    }

    // A link state is a device's own state: an object of no device has
    // none, nor has the formulas device, which is polled on no port.
    void LinkStatePlaces()
    {
        for (const ObjectModel& object : m_plant.objects) {
            if (!object.linkState)
                continue;
            if (object.device == ObjectModel::kNoDevice)
                m_faults.Add(object.linkStateFaults, object.linkStatePlace, "kind",
                             "a link state is the state of a device: give it in its device");
            else if (m_plant.devices[object.device].PortIndex() == Gateway::Setup::Frame::kFormulaDevicePort)
                m_faults.Add(object.linkStateFaults, object.linkStatePlace, "kind",
                             "the formulas device has no link state");
        }
    }

    // An operand KIND:ADDRESS names one object of the plant.
    void FormulaOperands()
    {
        for (const PlantModel::UnnamedOperand& operand : m_plant.unnamedOperands)
            m_faults.Add(operand.slot, operand.where, "formula",
                         "no single object " + operand.operand + " in this plant");
    }

    // Where a key of a port or device stands; at the table when not given.
    static const Place& KeyPlace(const std::map<std::string, Place>& keys, const char* key, const Place& table)
    {
        const auto found = keys.find(key);
        return found == keys.end() ? table : found->second;
    }

    // The link state of a device: only a polled device has one, and one at
    // most (the reader put the first in front); an undeclared DI that the
    // gateway would take for one is refused. A device holds at most 65535
    // objects.
    void Devices()
    {
        for (uint32_t d = 0; d < m_plant.devices.size(); ++d) {
            const DeviceModel& device = m_plant.devices[d];
            m_faults.In(Part::Devices, d);
            const uint32_t portIndex = device.PortIndex();
            const bool polled = IsPolledDevice(portIndex);
            const std::size_t first = device.firstObject, end = first + device.objectsRead;
            std::optional<std::size_t> declared;
            for (std::size_t i = first; i < end; ++i) {
                if (!m_plant.objects[i].linkState)
                    continue;
                if (!polled && portIndex != Gateway::Setup::Frame::kFormulaDevicePort)
                    m_faults.Add(m_plant.objects[i].place, "kind", "only a polled device has a link state");
                else if (declared)
                    m_faults.Add(m_plant.objects[i].place, "kind",
                                 "a device has one link state (the first is at " +
                                     m_plant.objects[*declared].place.Text() + ")");
                else
                    declared = i;
            }
            if (polled && first != end && !declared) {
                const ObjectModel& object = m_plant.objects[first];
                if (object.type == 0 && object.MasterAddress() == 0)
                    m_faults.Add(m_plant.objects[first].place, "kind",
                                 "a di without master-address as its device's first object is read as the device's "
                                 "link state: write kind = \"link-state\" if it is one, else give its master-address "
                                 "or put another object first");
            }
            if (device.objectsRead > 0xFFFF)
                m_faults.Add(device.place, "object", "a device holds at most 65535 objects");
            ModbusFormats(device, first, end);
            SpaBusInputs(device, first, end);
        }
        // The SPA-Bus keys of an object of no device.
        for (const auto& [index, place] : m_plant.spaBusInputPlaces)
            if (m_plant.objects[index].device == ObjectModel::kNoDevice)
                m_faults.Add(place, "data-category", "the SPA-Bus keys of a di are for a di of a SPA-Bus relay");
    }

    // A SPA-Bus relay's digital input names the data category its value is
    // read from: an interrogation reads every input by value, those set by
    // events too. Its keys mean nothing on any other device.
    void SpaBusInputs(const DeviceModel& device, std::size_t first, std::size_t end)
    {
        const bool spaBus =
            device.pollPort && m_plant.ports[*device.pollPort].ProtocolCode() == Gateway::Setup::Frame::kSpaBusMasterCode;
        for (std::size_t i = first; i < end; ++i) {
            const ObjectModel& object = m_plant.objects[i];
            const auto input = m_plant.xml.spaBusInputs.find(static_cast<uint32_t>(i));
            const auto place = m_plant.spaBusInputPlaces.find(static_cast<uint32_t>(i));
            if (!spaBus) {
                if (place != m_plant.spaBusInputPlaces.end())
                    m_faults.Add(place->second, "data-category",
                                 "the SPA-Bus keys of a di are for a di of a SPA-Bus relay: this device's protocol "
                                 "reads no data category or event code");
                continue;
            }
            if (object.linkState && place != m_plant.spaBusInputPlaces.end())
                m_faults.Add(place->second, "data-category",
                             "a link state is the relay's own state, not an input it reports");
            if (object.type != 0 || object.linkState)
                continue;
            if (input == m_plant.xml.spaBusInputs.end() || input->second.category == 0) {
                m_faults.Add(place == m_plant.spaBusInputPlaces.end() ? object.place : place->second, "data-category",
                             "a SPA-Bus di needs the data category its value is read from: data-category = \"I\" "
                             "(with object-address its channel, master-address its data number), and on-event, "
                             "off-event ... where the relay's events set it");
                continue;
            }
            for (const KeySetting& key : object.record.keys)
                if (key.spec->field == &L::Object::subType)
                    m_faults.Add(key.where, key.spec->key,
                                 "a SPA-Bus di reads its category from data-category and how its value reads from "
                                 "data-type: byte 3 means nothing here");
            if (input->second.eventChannel && !input->second.HasEvents())
                m_faults.Add(place->second, "event-channel",
                             "event-channel is the channel of the input's events: give on-event, off-event, "
                             "med-event or error-event");
        }
    }

    // A Modbus device decides how wide a value is (one register or two) and
    // in which word order: an analog input or counter read from registers
    // names its format, never taking int16 by default (a 32-bit counter
    // read as one register arrives as its high word).
    void ModbusFormats(const DeviceModel& device, std::size_t first, std::size_t end)
    {
        if (!device.pollPort || m_plant.ports[*device.pollPort].ProtocolCode() != kModbusMasterCode)
            return;
        for (std::size_t i = first; i < end; ++i) {
            const ObjectModel& object = m_plant.objects[i];
            const bool input = object.type == 1 || object.type == 2;  // ai, counter
            const auto& keys = object.record.keys;
            const bool said = object.record.extra ||
                              std::any_of(keys.begin(), keys.end(), [](const KeySetting& key) {
                                  return key.spec->field == &L::Object::subType;
                              });
            if (!input || object.linkState || said)
                continue;
            m_faults.Add(object.place, "format",
                         std::string("a Modbus ") + (object.type == 1 ? "ai" : "counter") +
                             " needs its register format: format = \"int16\", \"uint16\" (one register), "
                             "\"int32\", \"uint32\", \"float\" ... (two registers; see Register formats)");
        }
    }

    // The frame lengths fit the protocols they are given to: a port's to its
    // slave protocol or to each of its devices, a device's to its own.
    void FrameLengths()
    {
        auto check = [&](const XmlFrameLengths& lengths, uint32_t type, const std::map<std::string, Place>& where,
                         std::set<std::string>& reported) {
            const std::pair<const char*, const std::optional<uint32_t>*> keys[] = {
                {"link-address-length", &lengths.linkAddress}, {"cause-of-transmission-length", &lengths.cause}};
            for (const auto& [key, value] : keys) {
                if (!*value || reported.count(key) != 0)
                    continue;
                const std::string fault = FrameLengthFault(type, key, **value);
                const auto at = where.find(key);
                if (!fault.empty() && at != where.end()) {
                    m_faults.Add(at->second, key, fault);
                    reported.insert(key);
                }
            }
        };
        for (uint32_t p = 0; p < m_plant.ports.size() && p < m_plant.xml.ports.size(); ++p) {
            const XmlFrameLengths& lengths = m_plant.xml.ports[p].lengths;
            if (lengths.Empty())
                continue;
            const PortModel& port = m_plant.ports[p];
            const uint16_t code = static_cast<uint16_t>(port.ProtocolCode());
            std::set<std::string> reported;
            if (!port.master) {
                check(lengths, SlaveProtocolType(code, static_cast<uint16_t>(port.SubVersion())), port.keys, reported);
                continue;
            }
            bool any = false;
            for (const DeviceModel& device : m_plant.devices) {
                if (device.PortIndex() != p)
                    continue;
                any = true;
                check(lengths, MasterProtocolType(code, static_cast<uint16_t>(device.SubVersion())), port.keys, reported);
            }
            if (!any)
                check(lengths, MasterProtocolType(code, port.deviceSubVersion), port.keys, reported);
        }
        for (const auto& [d, lengths] : m_plant.xml.deviceLengths) {
            const DeviceModel& device = m_plant.devices[d];
            const uint32_t port = device.PortIndex();
            // No IEC protocol runs where no port is (formulas, modules, the virtual device).
            const uint32_t type = port < m_plant.ports.size()
                                      ? MasterProtocolType(static_cast<uint16_t>(m_plant.ports[port].ProtocolCode()),
                                                           static_cast<uint16_t>(device.SubVersion()))
                                      : 0xFFFFFFFFu;
            std::set<std::string> reported;
            check(lengths, type, m_plant.devices[d].keys, reported);
        }
    }

    // The record counts must fit the general block's count fields.
    void Counts()
    {
        const Place where{m_plant.file, 1, 1};
        auto check = [&](const char* key, std::size_t count, const Gateway::Setup::Layout::Field& field) {
            if (count > field.ValueMask())
                m_faults.Add(where, key,
                             std::to_string(count) + " records do not fit the setup file: at most " +
                                 std::to_string(field.ValueMask()));
        };
        check("port", m_records.ports.size(), L::General::portCount);
        check("port", m_records.tcpIp.size(), L::General::tcpIpCount);
        check("device", m_records.subdevices.size(), L::General::subdeviceCount);
        check("object", m_records.objects.size(), L::General::objectCount);
        check("formula", m_records.formulaMembers.size(), L::General::formulaMemberCount);
    }

    void Checks()
    {
        std::vector<bool> serial;
        for (const PortModel& port : m_plant.ports)
            serial.push_back(port.type == "serial");
        for (const CrossCheckFault& f : CrossChecks(m_records, serial, m_plant.rawTcpIp.has_value(), false,
                                                    [this](uint32_t p) { return m_plant.PortName(p); })) {
            // A device's address and a port's or device's frame length: the
            // place of its key, when it is written.
            const bool atKey = f.other || f.key.find("-length") != std::string::npos;
            auto where = [&](uint32_t index) -> Place {
                if (f.record == CrossCheckFault::kObject)
                    return m_plant.objects[index].place;
                const bool port = f.record == CrossCheckFault::kPort;
                const auto& keys = port ? m_plant.ports[index].keys : m_plant.devices[index].keys;
                if (atKey)
                    if (const auto key = keys.find(f.key); key != keys.end())
                        return key->second;
                return port ? m_plant.ports[index].place : m_plant.devices[index].place;
            };
            m_faults.Add(where(f.index), f.key, f.what + (f.other ? " (also at " + where(*f.other).Text() + ")" : ""));
        }
    }

    const PlantModel& m_plant;
    const SetupFileImage& m_records;
    Faults& m_faults;
};

} // namespace

SetupFileImage CheckPlant(const PlantModel& plant, Faults& faults)
{
    SetupFileImage records = EncodePlant(plant);
    PlantChecks(plant, records, faults).Run();
    return records;
}

} // namespace Gateway::SetupTool
