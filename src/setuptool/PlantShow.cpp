// The description of a binary setup file: every record as the keys of the
// plant description, with the bits no key names kept under "extra", so that
// building the description gives the file back byte for byte.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

#include "setup/binary/SetupFileFrame.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantFormulas.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/RecordKeys.h"
#include "setuptool/SettingKeys.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;


namespace {

using Gateway::Setup::Frame::kFormulaDevicePort;

class Shower {
public:
    explicit Shower(const Bytes& file) : m_file(file), m_image(SetupFileImage::Cut(file)) {}

    std::string Show(const std::string& xmlFile)
    {
        Tail();
        for (uint32_t p = 0; p < m_image.ports.size(); ++p)
            m_portNames.push_back("port-" + std::to_string(p));
        TcpIp();
        ReadXml(xmlFile);
        // A file made elsewhere may fail the checks across records that a
        // description of ours must pass; its description says so.
        std::vector<bool> serial;
        for (uint32_t p = 0; p < m_image.ports.size(); ++p)
            serial.push_back(m_tcpOfPort.count(p) == 0 &&
                             !(m_xmlSettings && p < m_xmlSettings->ports.size() && m_xmlSettings->ports[p].isVirtual &&
                               !m_xmlSettings->ports[p].explicitPorts));
        m_crossChecks = CrossChecks(m_image, serial, m_rawTcpIp, true, [](uint32_t p) { return std::to_string(p); })
                            .empty();
        std::ostringstream out;
        out << "# Plant description of a binary setup file, written by kavex-setup show.\n";
        General(out);
        Xml(out);
        for (uint32_t p = 0; p < m_image.ports.size(); ++p)
            Port(out, p);
        Devices(out);
        Boards(out);
        return out.str();
    }

private:
    // ---- Writing keys ----

    static void Key(std::ostream& out, const std::string& indent, const std::string& key, const std::string& value)
    {
        out << indent << key << " = " << value << "\n";
    }

    // The keys of a section's generic fields whose values differ from the
    // default record's, and "extra" for unnamed bits that differ: the
    // record's keys as build reads them, printed.
    void Fields(std::ostream& out, const std::string& indent, Section section, const uint8_t* record,
                const uint8_t* defaults, std::size_t size, uint8_t kinds)
    {
        const RecordKeys keys = RecordKeys::Decode(section, record, defaults, size, kinds);
        for (const KeySetting& key : keys.keys) {
            if (auto text = KeyDataText(*key.spec, key.data, &m_portNames))
                Key(out, indent, key.spec->key, *text + FormatComment(*key.spec, key.data));
            else
                Key(out, indent, std::string(key.spec->key) + "-code", std::to_string(std::get<uint32_t>(key.data)));
        }
        if (keys.extra)
            Key(out, indent, "extra", Quote(Hex(keys.extra->data(), keys.extra->size())));
    }

    // A key show writes at its own place, by the key table's codec (an
    // enumerated code no name stands for as KEY-code).
    void Placed(std::ostream& out, const std::string& indent, Section section, const char* key, const uint8_t* record,
                uint8_t kinds = 0) const
    {
        const KeySpec* spec = FindKey(section, key, kinds);
        if (auto text = FieldText(*spec, record, &m_portNames))
            Key(out, indent, key, *text);
        else
            Key(out, indent, std::string(key) + "-code", std::to_string(KeyValue(*spec, record)));
    }

    // The registers and word order a register format stands for, as a
    // comment after the format's name.
    static std::string FormatComment(const KeySpec& spec, const KeyData& data)
    {
        if (spec.section != Section::Object || std::string(spec.key) != "format")
            return "";
        const uint32_t code = std::get<uint32_t>(data) - (spec.field == &L::Object::analogOutputFormat ? 1 : 0);
        const ValueFormatName* format = FindValueFormat(code);
        return format ? std::string("  # ") + format->text : "";
    }

    // ---- Sections ----

    void General(std::ostream& out)
    {
        const uint8_t* g = m_image.general.data();
        Bytes defaults(64);
        L::GeneralRecord().Default(defaults.data());
        out << "\n[general]\n";
        // A tail kept as it stands says nothing of a comment block.
        FileSettings file;
        file.crossChecks = m_crossChecks;
        file.commentBlock = m_rawTail || m_hasCommentBlock;
        file.blockSize = !m_rawTail && m_hasCommentBlock ? static_cast<uint32_t>(m_blockSize) : 9;
        if (m_image.oddByte)
            file.oddByte = *m_image.oddByte;
        if (const uint32_t length = L::Get(L::General::fileLengthWords, g); length != m_file.size() / 2)
            file.lengthWords = length;
        ShowSettings(FileSettingKeys(), file, out);
        const uint32_t ip = L::Get(L::General::ipAddress, g), host = L::Get(L::General::hostBits, g);
        if (ip != L::Get(L::General::ipAddress, defaults.data()) || host != L::Get(L::General::hostBits, defaults.data())) {
            // Host bits no prefix gives have a key of their own.
            Placed(out, "", Section::General, "ip-address", g);
            if (host > 32)
                Placed(out, "", Section::General, "host-bits", g);
        }
        for (const char* key : {"redundancy-group-0", "redundancy-group-1", "redundancy-group-2"})
            if (L::Get(*FindKey(Section::General, key)->field, g) != 0)
                Placed(out, "", Section::General, key, g);
        Fields(out, "", Section::General, g, defaults.data(), 64, 0);
        if (m_image.modem)
            Key(out, "", "modem", Quote(Hex(m_image.modem->data(), m_image.modem->size())));
        if (m_rawTcpIp) {
            out << "tcp-ip-records = [\n";
            for (const Bytes& r : m_image.tcpIp)
                out << "  " << Quote(Hex(r.data(), r.size())) << ",\n";
            out << "]\n";
        }
        if (m_rawFormulas) {
            out << "formula-members = [\n";
            for (const Bytes& r : m_image.formulaMembers)
                out << "  " << Quote(Hex(r.data(), r.size())) << ",\n";
            out << "]\n";
        }
        if (m_rawTail)
            Key(out, "", "tail", Quote(Hex(m_image.tail.data(), m_image.tail.size())));
    }

    // The XML setup: the one in the file, else the file beside it. The
    // description gives it back through its XML keys when it can, else as
    // it stands.
    void ReadXml(const std::string& xmlFile)
    {
        // The comment block holds the document up to "</Setup>".
        std::string xml = m_xml.empty() ? std::string() : m_xml + "\n";
        if (xml.empty()) {
            xml = xmlFile;
            const std::string declaration = XmlDeclaration();
            if (xml.compare(0, declaration.size(), declaration) == 0)
                xml = xml.substr(declaration.size());
            else if (!xml.empty())
                m_xmlDeclaration = false;
        }
        if (xml.empty())
            return;
        m_xmlSettings = ReadXmlSettings(xml, m_image, m_comments.ports, m_comments.devices);
        if (!m_xmlSettings || !m_xmlDeclaration)
            m_xmlText = m_xml.empty() ? xmlFile : xml;
    }

    void Xml(std::ostream& out)
    {
        // A comment block without XML setup: build must not add one.
        const bool notEmbedded = !m_rawTail && m_hasCommentBlock && m_xml.empty();
        if (m_xmlText) {
            out << "\n[xml]\n";
            if (notEmbedded)
                Key(out, "", "embed", "false");
            out << "setup = " << (m_xmlText->find("\'\'\'") == std::string::npos && m_xmlText->find('\r') == std::string::npos
                                      ? "\'\'\'\n" + *m_xmlText + "\'\'\'"
                                      : Quote(*m_xmlText))
                << "\n";
            return;
        }
        std::ostringstream keys;
        if (!m_xmlSettings) {
            if (notEmbedded)
                out << "\n[xml]\nembed = false\n";
            return;
        }
        const XmlSettings& x = *m_xmlSettings;
        ShowSettings(XmlSettingKeys(), x, keys);
        for (const XmlInterface& i : x.interfaces)
            keys << "\n[[xml.interface]]\nname = " << Quote(i.name) << "\naddress = " << Quote(i.address)
                 << "\nnetmask = " << Quote(i.netmask) << "\n";
        if (notEmbedded)
            Key(keys, "", "embed", "false");
        if (!keys.str().empty())
            out << "\n[xml]\n" << keys.str();
    }

    void PortXml(std::ostream& out, uint32_t p)
    {
        if (!m_xmlSettings || p >= m_xmlSettings->ports.size())
            return;
        const XmlPortSettings& x = m_xmlSettings->ports[p];
        if (x.explicitPorts) {
            out << "xml-ports = [\n";
            for (const XmlPort& port : x.ports) {
                out << "  { type = " << Quote(port.type);
                if (port.type == "tcp-server" || port.type == "tcp-client")
                    out << ", tcp-port = " << port.tcpPort << ", "
                        << (port.type == "tcp-client" ? "remote-address" : "client-mask") << " = " << Quote(port.address)
                        << ", interface = " << Quote(port.interfaceName);
                out << " },\n";
            }
            out << "]\n";
        } else if (!x.interfaceName.empty()) {
            ShowSettings(PortSettingKeys(), x, out);
            const auto tcp = m_tcpOfPort.find(p);
            const bool own = tcp != m_tcpOfPort.end() && (L::Get(L::TcpIp::ownAddress, tcp->second->data()) >> 24) != 0;
            if (x.interfaceName != (own ? "eth0:" + std::to_string(p) : std::string("eth0")))
                Key(out, "", "interface", Quote(x.interfaceName));
        }
        XmlTable(out, "xml", x.protocolElements);
        XmlTable(out, "xml-channel", x.channelParameters);
        Lengths(out, x.lengths);
        TlsKeys(out, x.tls);
    }

    static void Lengths(std::ostream& out, const XmlFrameLengths& lengths)
    {
        ShowSettings(FrameLengthKeys(), lengths, out);
    }

    static void TlsKeys(std::ostream& out, const XmlTls& tls)
    {
        if (!tls.on)
            return;
        ShowSettings(TlsSettingKeys(), tls, out);
        if (!tls.peerNames.empty()) {
            out << "tls-peer-names = [";
            for (std::size_t i = 0; i < tls.peerNames.size(); ++i)
                out << (i ? ", " : "") << Quote(tls.peerNames[i]);
            out << "]\n";
        }
    }

    static void XmlTable(std::ostream& out, const char* key, const std::vector<std::pair<std::string, std::string>>& entries)
    {
        if (entries.empty())
            return;
        out << key << " = { ";
        for (std::size_t i = 0; i < entries.size(); ++i)
            out << (i ? ", " : "") << Quote(entries[i].first) << " = " << Quote(entries[i].second);
        out << " }\n";
    }

    void TcpIp()
    {
        // TCP/IP records follow the ports when each names a port of its own
        // and they come in port order.
        int64_t last = -1;
        for (const Bytes& r : m_image.tcpIp) {
            const int64_t p = L::Get(L::TcpIp::portIndex, r.data());
            if (p <= last || p >= static_cast<int64_t>(m_image.ports.size())) {
                m_rawTcpIp = true;
                return;
            }
            const uint32_t use = L::Get(L::Port::flowControlCode, m_image.ports[p].data());
            if (use < 3 || use > 5) {
                m_rawTcpIp = true;
                return;
            }
            last = p;
            m_tcpOfPort[static_cast<uint32_t>(p)] = &r;
        }
    }

    void Port(std::ostream& out, uint32_t p)
    {
        const uint8_t* r = m_image.ports[p].data();
        Bytes defaults(L::PortRecord().size);
        L::PortRecord().Default(defaults.data());
        L::Set(L::Port::physicalPortId, defaults.data(), p);
        out << "\n[[port]]\n";
        Key(out, "", "name", Quote(m_portNames[p]));
        if (auto c = m_comments.ports.find(p); c != m_comments.ports.end() && !c->second.empty())
            Key(out, "", "comment", Quote(c->second));
        // The port use and the TCP/IP record.
        const uint32_t use = L::Get(L::Port::flowControlCode, r);
        const auto tcp = m_tcpOfPort.find(p);
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, r));
        const bool master = (code & 1u) != 0;
        if (tcp != m_tcpOfPort.end()) {
            const uint8_t* t = tcp->second->data();
            Key(out, "", "type", Quote(use == 5 ? "tcp-server" : use == 4 ? "tcp-client" : "network"));
            Placed(out, "", Section::Port, "tcp-port", t);
            const bool client = use == 4 || (use == 3 && master);
            Placed(out, "", Section::Port, client ? "remote-address" : "client-mask", t);
            Bytes defaults(L::TcpIpRecord().size);
            L::TcpIpRecord().Default(defaults.data());
            if (L::Get(L::TcpIp::ownAddress, t) != L::Get(L::TcpIp::ownAddress, defaults.data()) ||
                L::Get(L::TcpIp::prefixLength, t) != L::Get(L::TcpIp::prefixLength, defaults.data()))
                Placed(out, "", Section::Port, "own-address", t);
        } else if (m_xmlSettings && p < m_xmlSettings->ports.size() && m_xmlSettings->ports[p].isVirtual &&
                   !m_xmlSettings->ports[p].explicitPorts) {
            Key(out, "", "type", Quote("virtual"));
        }
        if (tcp != m_tcpOfPort.end()) {
        } else if (use == 1) {
            Key(out, "", "flow-control", Quote("hardware"));
        } else if (use != 0) {
            Key(out, "", "flow-control-code", std::to_string(use));
        }
        if (L::Get(L::Port::physicalPortId, r) != p)
            Placed(out, "", Section::Port, "line", r);
        // The protocol by name and role.
        const uint16_t sub = static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, r));
        Key(out, "", "role", Quote(master ? "master" : "slave"));
        std::optional<std::string> name;
        bool balanced = false, writeSub = sub != 0;
        if (master) {
            uint16_t deviceSub = 0;
            for (const Bytes& d : m_image.subdevices)
                if (L::Get(L::Subdevice::portIndex, d.data()) == p) {
                    deviceSub = static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, d.data()));
                    break;
                }
            for (const bool b : {false, true})
                for (const char* n : {"iec101", "iec103", "iec104", "modbus", "code-7", "iec62056-21", "spabus",
                                      "iec61850", "gprs-modem", "code-25", "code-29", "event-generator"}) {
                    const PortProtocol* pp = FindPortProtocol(n, true, b);
                    if (name || pp == nullptr || pp->code != code || pp->balanced != b)
                        continue;
                    if (code == kIecMasterCode && pp->subVersion != (deviceSub <= 3 ? deviceSub : 0))
                        continue;
                    name = n;
                    balanced = b;
                    m_deviceDefault[p] = code == kIecMasterCode ? pp->subVersion : 0;
                }
        } else {
            const uint16_t base = code == kConfigurationSlaveCode ? kIecSlaveCode : code;
            for (const bool b : {false, true})
                for (const char* n : {"iec101", "iec104", "modbus", "iec62056-21", "web-server", "transparent",
                                      "code-22", "sms"}) {
                    const PortProtocol* pp = FindPortProtocol(n, false, b);
                    if (name || pp == nullptr || pp->code != base || pp->balanced != b)
                        continue;
                    if (base == kIecSlaveCode && pp->subVersion != sub)
                        continue;
                    name = n;
                    balanced = b;
                    writeSub = sub != pp->subVersion;
                }
            if (!name && base == kIecSlaveCode)
                name = "iec101";  // with its sub-version as a number
        }
        if (name) {
            Key(out, "", "protocol", Quote(*name));
            if (balanced)
                Key(out, "", "balanced", "true");
            if (code == kConfigurationSlaveCode)
                Key(out, "", "configuration-protocol", "true");
        } else {
            Placed(out, "", Section::Port, "protocol-code", r);
        }
        if (writeSub)
            Placed(out, "", Section::Port, "iec-sub-version", r);
        Fields(out, "", Section::Port, r, defaults.data(), L::PortRecord().size, 0);
        PortXml(out, p);
    }

    void Devices(std::ostream& out)
    {
        std::size_t first = 0;
        FormulaObjects objects;
        for (uint32_t i = 0; i < m_image.objects.size(); ++i) {
            const uint8_t* o = m_image.objects[i].data();
            objects.Add(L::Get(L::Object::objectType, o), L::Get(L::Object::slaveAddress, o), i);
        }
        // Formula members by formula position, when every formula's members
        // follow each other in position order.
        std::map<uint32_t, std::vector<const Bytes*>> formulas;
        if (!m_rawFormulas) {
            int64_t last = -1;
            for (const Bytes& m : m_image.formulaMembers) {
                const int64_t at = L::Get(L::FormulaMember::formulaObjectIndex, m.data());
                if (at < last)
                    m_rawFormulas = true;
                last = at;
                formulas[static_cast<uint32_t>(at)].push_back(&m);
            }
        }
        {
            // The objects each device shows: its count, as far as records remain.
            uint32_t formulaDevices = 0, results = 0;
            std::size_t at = 0;
            for (const Bytes& d : m_image.subdevices) {
                const std::size_t count = L::Get(L::Subdevice::objectCount, d.data());
                const std::size_t shown = std::min(count, m_image.objects.size() - std::min(at, m_image.objects.size()));
                at += count;
                if (L::Get(L::Subdevice::portIndex, d.data()) == kFormulaDevicePort) {
                    ++formulaDevices;
                    results = static_cast<uint32_t>(shown);
                }
            }
            if (formulaDevices > 1 || (!formulas.empty() && formulas.rbegin()->first >= results))
                m_rawFormulas = true;
        }
        for (uint32_t d = 0; d < m_image.subdevices.size(); ++d) {
            const uint8_t* s = m_image.subdevices[d].data();
            Bytes defaults(L::SubdeviceRecord().size);
            L::SubdeviceRecord().Default(defaults.data());
            out << "\n[[device]]\n";
            Key(out, "", "name", Quote("device-" + std::to_string(d)));
            if (auto c = m_comments.devices.find(d); c != m_comments.devices.end() && !c->second.empty())
                Key(out, "", "comment", Quote(c->second));
            const uint32_t port = L::Get(L::Subdevice::portIndex, s);
            const bool formulasDevice = port == kFormulaDevicePort;
            uint16_t portCode = 0;
            if (formulasDevice)
                Key(out, "", "type", Quote("formulas"));
            else if (port == Gateway::Setup::Frame::kVirtualDevicePort)
                Key(out, "", "type", Quote("virtual"));
            else if (port == Gateway::Setup::Frame::kDidoModulePort)
                Key(out, "", "type", Quote("dido-module"));
            else if (port == Gateway::Setup::Frame::kMainModulePort)
                Key(out, "", "type", Quote("main-module"));
            else if (port < m_image.ports.size() && (L::Get(L::Port::protocolCode, m_image.ports[port].data()) & 1u)) {
                Key(out, "", "port", Quote(m_portNames[port]));
                portCode = static_cast<uint16_t>(L::Get(L::Port::protocolCode, m_image.ports[port].data()));
                L::Set(L::Subdevice::iecSubVersion, defaults.data(), m_deviceDefault[port]);
            } else
                Placed(out, "", Section::Device, "port-index", s);
            const uint16_t sub = static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, s));
            if (sub != L::Get(L::Subdevice::iecSubVersion, defaults.data())) {
                if (auto name = DeviceProtocolName(portCode, sub))
                    Key(out, "", "protocol", Quote(*name));
                else
                    Placed(out, "", Section::Device, "sub-version", s);
            }
            L::Set(L::Subdevice::iecSubVersion, defaults.data(), sub);
            L::Set(L::Subdevice::objectCount, defaults.data(), L::Get(L::Subdevice::objectCount, s));
            Fields(out, "", Section::Device, s, defaults.data(), L::SubdeviceRecord().size, 0);
            const std::size_t remaining = m_image.objects.size() - std::min(first, m_image.objects.size());
            if (L::Get(L::Subdevice::objectCount, s) > remaining)
                Placed(out, "", Section::Device, "object-count", s);
            if (m_xmlSettings)
                if (const auto found = m_xmlSettings->deviceElements.find(d); found != m_xmlSettings->deviceElements.end())
                    XmlTable(out, "xml", found->second);
            if (m_xmlSettings)
                if (const auto found = m_xmlSettings->deviceLengths.find(d); found != m_xmlSettings->deviceLengths.end())
                    Lengths(out, found->second);
            const uint32_t count = L::Get(L::Subdevice::objectCount, s);
            // A polled device's first record, when a DI without master
            // address, is what the gateway reads as the device's link state.
            const bool polled = !formulasDevice && port != Setup::Frame::kDidoModulePort && port != Setup::Frame::kMainModulePort;
            for (uint32_t k = 0; k < count && first + k < m_image.objects.size(); ++k) {
                const uint32_t index = static_cast<uint32_t>(first + k);
                std::optional<std::string> formula;
                if (formulasDevice && !m_rawFormulas) {
                    const auto found = formulas.find(k);
                    if (found != formulas.end())
                        formula = FormatFormula(found->second, objects);
                    if (!formula)
                        m_rawFormulas = true;  // too late for this file: see the check in ShowSetup
                }
                const uint8_t* o = m_image.objects[index].data();
                const bool linkState = polled && k == 0 && L::Get(L::Object::objectType, o) == 0 &&
                                       L::Get(L::Object::masterAddress, o) == 0;
                Object(out, index, formulasDevice, formula, true, linkState);
            }
            first += count;
        }
        // Objects of no device.
        for (std::size_t index = first; index < m_image.objects.size(); ++index)
            Object(out, static_cast<uint32_t>(index), false, std::nullopt, false);
    }

    void Object(std::ostream& out, uint32_t index, bool formula, const std::optional<std::string>& expression,
                bool ofDevice = true, bool linkState = false)
    {
        const uint8_t* o = m_image.objects[index].data();
        const uint32_t type = L::Get(L::Object::objectType, o);
        const uint8_t kinds = KindMask(type, formula);
        Bytes defaults(L::ObjectRecord().size);
        L::ObjectRecord().Default(defaults.data());
        L::Set(L::Object::objectType, defaults.data(), type);
        out << (ofDevice ? "\n  [[device.object]]\n" : "\n[[object]]\n");
        const std::string in = ofDevice ? "  " : "";
        if (linkState)
            Key(out, in, "kind", Quote("link-state"));
        else
            Placed(out, in, Section::Object, "kind", o, kinds);
        Placed(out, in, Section::Object, "address", o, kinds);
        if (auto c = m_comments.objects.find(index); c != m_comments.objects.end() && !c->second.empty())
            Key(out, in, "comment", Quote(c->second));
        if (index < m_iec61850.size() && m_iec61850Present[index])
            Key(out, in, "iec61850", Quote(m_iec61850[index]));
        // A range of two zeros is none.
        for (const char* key : {"raw", "scale"}) {
            const KeySpec* spec = FindKey(Section::Object, key, kinds);
            if (spec != nullptr && Applies(*spec, kinds) &&
                (L::Get(*spec->field, o) != 0 || L::Get(*spec->second, o) != 0))
                Placed(out, in, Section::Object, key, o, kinds);
        }
        if (kinds & L::kAnalogOutput)
            if (const KeySpec* spec = FindKey(Section::Object, "slave-type", kinds); KeyValue(*spec, o) != 0)
                Placed(out, in, Section::Object, "slave-type", o, kinds);
        if (L::Get(L::Object::forbiddenPorts, o) != 0)
            Placed(out, in, Section::Object, "forbidden-ports", o, kinds);
        if (formula) {
            if (expression)
                Key(out, in, "formula", Quote(*expression));
            if (L::Get(L::Object::formulaDelayCount, o) != 0 || L::Get(L::Object::formulaDelayInMinutes, o) != 0)
                Placed(out, in, Section::Object, "delay", o, kinds);
        }
        Fields(out, in, Section::Object, o, defaults.data(), L::ObjectRecord().size, kinds);
    }

    void Boards(std::ostream& out)
    {
        if (m_image.mainBoardFilter)
            Filters(out, "[main-board-filter]", Section::MainBoardFilter, *m_image.mainBoardFilter);
        for (const Bytes& r : m_image.didoFilters)
            Filters(out, "[[dido-filter]]", Section::DidoFilter, r);
    }

    void Filters(std::ostream& out, const char* header, Section section, const Bytes& block)
    {
        const bool main = section == Section::MainBoardFilter;
        Bytes defaults(block.size());
        (main ? L::MainBoardFilterRecord() : L::DidoFilterRecord()).Default(defaults.data());
        out << "\n" << header << "\n";
        auto filters = [&](const char* key, std::size_t at, std::size_t count, std::size_t size, Section fs) {
            bool any = false;
            for (std::size_t i = 0; i < count; ++i)
                any = any || std::memcmp(block.data() + at + i * size, defaults.data() + at + i * size, size) != 0;
            if (!any)
                return;
            out << key << " = [\n";
            for (std::size_t i = 0; i < count; ++i) {
                std::ostringstream one;
                Fields(one, "", fs, block.data() + at + i * size, defaults.data() + at + i * size, size, 0);
                std::string text = one.str();
                std::string joined;
                for (std::size_t pos = 0; pos < text.size();) {
                    const auto end = text.find('\n', pos);
                    joined += (joined.empty() ? "" : ", ") + text.substr(pos, end - pos);
                    pos = end + 1;
                }
                out << "  { " << joined << " },\n";
            }
            out << "]\n";
        };
        if (main) {
            filters("di", L::MainBoardFilter::kDiFilters, L::MainBoardFilter::kDiFilterCount, L::DiFilter::kSize,
                    Section::DiFilter);
            filters("ai", L::MainBoardFilter::kAiFilters, L::MainBoardFilter::kAiFilterCount, L::AiFilter::kSize,
                    Section::AiFilter);
        } else {
            filters("di", L::DidoFilter::kDiFilters, L::DidoFilter::kDiFilterCount, L::DiFilter::kSize,
                    Section::DiFilter);
            const L::Field& pulse = L::DidoFilter::doPulseLength;
            bool differs = false;
            for (std::size_t i = 0; i < L::DidoFilter::kDoPulseLengthCount; ++i)
                differs = differs || L::Get(L::Element(pulse, i, pulse.width), block.data()) !=
                                         L::Get(L::Element(pulse, i, pulse.width), defaults.data());
            if (differs) {
                out << "do-pulse-length = [";
                for (std::size_t i = 0; i < L::DidoFilter::kDoPulseLengthCount; ++i)
                    out << (i ? ", " : "") << L::Get(L::Element(pulse, i, pulse.width), block.data());
                out << "]\n";
            }
        }
        Fields(out, "", section, block.data(), defaults.data(), block.size(), 0);
    }

    // ---- The tail: IEC 61850 texts, comments and the XML setup ----

    void Tail()
    {
        namespace Frame = Gateway::Setup::Frame;
        const Bytes& tail = m_image.tail;
        const std::size_t records = m_file.size() - 2 - (m_image.oddByte ? 1 : 0) - tail.size();
        m_rawTail = true;
        const std::optional<Frame::TailBlocks> blocks = Frame::ReadTail(tail.data(), tail.size());
        if (!blocks || blocks->iec61850Texts.size() > m_image.objects.size())
            return;
        const Frame::CommentLinePlan plan = m_image.CommentPlan();
        std::string text;
        m_hasCommentBlock = blocks->hasCommentBlock;
        if (m_hasCommentBlock) {
            auto decoded = Frame::DecompressComment(tail.data() + blocks->commentStream, tail.size() - blocks->commentStream);
            if (!decoded)
                return;
            text = *decoded;
            Frame::ReadCommentText(text, plan, static_cast<uint32_t>(m_image.objects.size()),
                                   static_cast<uint32_t>(m_image.subdevices.size()),
                                   static_cast<uint32_t>(m_image.ports.size()), m_comments, m_xml);
        }
        // Is it what the comments and texts give?
        Frame::Tail again;
        again.iec61850Texts = blocks->iec61850Texts;
        if (!text.empty()) {
            again.commentText = Frame::WriteCommentText(plan, m_comments, m_xml);
            if (again.commentText != text)
                return;
        }
        for (int blockSize : {9, 1, 2, 3, 4, 5, 6, 7, 8}) {
            again.blockSize = blockSize;
            if (again.Encode(records) == tail) {
                m_rawTail = false;
                break;
            }
            if (text.empty())
                break;
        }
        if (m_rawTail) {
            m_comments = Frame::Comments();
            m_xml.clear();
            return;
        }
        m_iec61850 = again.iec61850Texts;
        m_iec61850Present.assign(m_iec61850.size(), true);
        m_blockSize = again.blockSize;
    }

public:
    void ForceRawFormulas() { m_rawFormulas = true; }
    bool RawFormulas() const { return m_rawFormulas; }
    int BlockSize() const { return m_blockSize; }

private:
    const Bytes& m_file;
    SetupFileImage m_image;
    std::vector<std::string> m_portNames;
    std::map<uint32_t, const Bytes*> m_tcpOfPort;
    std::map<uint32_t, uint16_t> m_deviceDefault;
    Gateway::Setup::Frame::Comments m_comments;
    std::vector<std::string> m_iec61850;
    std::vector<bool> m_iec61850Present;
    std::string m_xml;
    std::optional<XmlSettings> m_xmlSettings;
    std::optional<std::string> m_xmlText;
    bool m_xmlDeclaration = true, m_hasCommentBlock = false, m_crossChecks = true;
    bool m_rawTail = false, m_rawTcpIp = false, m_rawFormulas = false;
    int m_blockSize = 9;
};

} // namespace

std::string ShowSetup(const Bytes& setup, const std::string& xml)
{
    Shower first(setup);
    std::string text = first.Show(xml);
    if (first.RawFormulas()) {
        // A formula without a text form: show every member record as it stands.
        Shower again(setup);
        again.ForceRawFormulas();
        text = again.Show(xml);
    }
    return text;
}

} // namespace Gateway::SetupTool
