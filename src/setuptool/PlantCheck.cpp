#include "setuptool/PlantCheck.h"

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <sstream>
#include <unistd.h>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "object/setup/SetupNode.h"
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
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

namespace {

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

// Types the configuration pass leaves out as master and as slave channels.
bool NeverCreated(uint32_t type, bool master)
{
    return master ? (type == 16 || type == 402) : (type == 15 || type == 16 || type == 402);
}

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

CheckResult CheckSetup(const Bytes& setup, const std::string& xml)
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
    std::vector<CrossCheckFault> faults;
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
        std::vector<uint32_t> firstRecord;
        uint32_t at = 0;
        for (const Bytes& d : image.subdevices) {
            firstRecord.push_back(at);
            at += L::Get(L::Subdevice::objectCount, d.data());
        }
        for (const auto& [d, place] : PlanXmlSetup(image).device)
            if (firstRecord[d] < image.objects.size())
                linkStateAddress[{place.channel, place.position}] =
                    L::Get(L::Object::slaveAddress, image.objects[firstRecord[d]].data());
    } catch (const std::exception&) {
        // The reader took the file: the column stays empty.
    }

    bool all = !xml.empty() && !device.isEmpty();
    out << std::left << std::setw(9) << "channel" << std::setw(8) << "role" << std::setw(7) << "ports"
        << std::setw(18) << "protocol" << std::setw(8) << "link" << std::setw(9) << "objects" << std::setw(12)
        << "link-state" << "comment\n";
    uint32_t shown = 0;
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
            if (NeverCreated(first->getType(), master))
                verdict = "not configured: the gateway creates no channel for this protocol";
        }
        int ports = 0;
        const bool needsPort = count > 0 && channel->getProtocol(0)->getType() != CSetupProtocol::FORMULA &&
                               channel->getProtocol(0)->getType() != CSetupProtocol::VIRTUAL;
        if (!device.isEmpty()) {
            const SetupNode node(device.getChildNodeWithAttribute("Channel", "id", ("chan_" + std::to_string(number)).c_str()));
            ports = node.isEmpty() ? 0 : node.nChildNode("Port");
            if (verdict.empty() && needsPort && ports == 0)
                verdict = "not configured: the XML setup gives chan_" + std::to_string(number) + " no port";
            if (verdict.empty() && !node.isEmpty()) {
                const std::string missing = UndeclaredInterface(device, node);
                if (!missing.empty())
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
        }
        if (!verdict.empty())
            out << "         " << verdict << "\n";
    }
    const CSetupObjects* objects = board.getObjects();
    out << (objects ? objects->getObjectCount() : 0) << " objects in " << shown << " channels\n";
    out << (all ? "The gateway configures every channel.\n" : "The gateway would NOT configure every channel.\n");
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

} // namespace Gateway::SetupTool
