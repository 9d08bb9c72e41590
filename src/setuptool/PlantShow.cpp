// The description of a binary setup file: every record as the keys of the
// plant description, with the bits no key names kept under "extra", so that
// building the description gives the file back byte for byte.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>

#include "object/text/Utf8.h"
#include "setup/binary/SetupFileFrame.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantFormulas.h"
#include "setuptool/PlantModel.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/RecordKeys.h"
#include "setuptool/SettingKeys.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;


namespace {

using Gateway::Setup::Frame::kFormulaDevicePort;

// Decodes a setup file into the plant model a description of it gives:
// each record's keys in the order its description writes them (those the
// description code places first, then the fields that differ from the
// defaults, then "extra"), the settings of the XML setup, the comments, and
// what other tools' files hold as it stands.
class Decoder {
public:
    explicit Decoder(const Bytes& file, bool rawFormulas)
        : m_file(file), m_image(SetupFileImage::Cut(file)), m_rawFormulas(rawFormulas)
    {
    }

    PlantModel Decode(const std::string& xmlFile)
    {
        const SetupFileImage& image = m_image;
        Tail();
        for (uint32_t p = 0; p < image.ports.size(); ++p) {
            m_plant.portIndex.emplace("port-" + std::to_string(p), p);
            m_plant.portIndex.emplace(std::to_string(p), p);
        }
        TcpIp();
        ReadXml(xmlFile);
        // A file made elsewhere may fail the checks across records that a
        // description of ours must pass; its description says so.
        std::vector<bool> serial;
        for (uint32_t p = 0; p < image.ports.size(); ++p)
            serial.push_back(m_tcpOfPort.count(p) == 0 && !VirtualPort(p));
        m_plant.fileSettings.crossChecks =
            CrossChecks(image, serial, m_plant.rawTcpIp.has_value(), true, [](uint32_t p) { return std::to_string(p); })
                .empty();
        General();
        m_plant.ports.resize(image.ports.size());
        for (uint32_t p = 0; p < image.ports.size(); ++p)
            Port(p);
        Devices();
        Formulas();
        if (image.mainBoardFilter)
            m_plant.mainBoardFilter = Filters(Section::MainBoardFilter, *image.mainBoardFilter);
        for (const Bytes& block : image.didoFilters)
            m_plant.didoFilters.push_back(Filters(Section::DidoFilter, block));
        return std::move(m_plant);
    }

    bool RawFormulas() const { return m_rawFormulas; }

private:
    // ---- Keys ----

    // A key of the description code's own, with its value.
    static void Put(std::vector<KeySetting>& keys, Section section, const char* key, KeyData data, uint8_t kinds = 0)
    {
        keys.push_back(KeySetting{FindKey(section, key, kinds), std::move(data), {}});
    }

    // A key placed by the description code, with the value its field holds.
    static void PutField(std::vector<KeySetting>& keys, Section section, const char* key, const uint8_t* record,
                         uint8_t kinds = 0)
    {
        const KeySpec* spec = FindKey(section, key, kinds);
        keys.push_back(KeySetting{spec, DecodeKeyData(*spec, record), {}});
    }

    // A record's keys: those placed (m_placed), then the keys of the
    // section's fields that differ from the defaults, and "extra" for unnamed
    // bits that differ. (The model holds every record's keys: each gets one
    // allocation of its size.)
    void PutFields(RecordKeys& keys, Section section, const uint8_t* record, const uint8_t* defaults,
                   std::size_t size, uint8_t kinds)
    {
        RecordKeys::DecodeInto(m_scratch, section, record, defaults, size, kinds);
        keys.keys.reserve(m_placed.size() + m_scratch.keys.size());
        std::move(m_placed.begin(), m_placed.end(), std::back_inserter(keys.keys));
        std::move(m_scratch.keys.begin(), m_scratch.keys.end(), std::back_inserter(keys.keys));
        keys.extra = std::move(m_scratch.extra);
        m_placed.clear();
        m_scratch.keys.clear();
        m_scratch.extra.reset();
    }

    bool VirtualPort(uint32_t p) const
    {
        const std::vector<XmlPortSettings>& ports = m_plant.xml.ports;
        return p < ports.size() && ports[p].isVirtual && !ports[p].explicitPorts;
    }

    // ---- Sections ----

    void General()
    {
        const SetupFileImage& image = m_image;
        const uint8_t* g = image.general.data();
        Bytes defaults(64);
        L::GeneralRecord().Default(defaults.data());
        // A tail kept as it stands says nothing of a comment block.
        FileSettings& file = m_plant.fileSettings;
        file.commentBlock = m_plant.tail || m_hasCommentBlock;
        file.blockSize = !m_plant.tail && m_hasCommentBlock ? static_cast<uint32_t>(m_blockSize) : 9;
        if (image.oddByte)
            file.oddByte = *image.oddByte;
        if (const uint32_t length = L::Get(L::General::fileLengthWords, g); length != m_file.size() / 2)
            file.lengthWords = length;
        RecordKeys& keys = m_plant.general;
        const uint32_t ip = L::Get(L::General::ipAddress, g), host = L::Get(L::General::hostBits, g);
        if (ip != L::Get(L::General::ipAddress, defaults.data()) || host != L::Get(L::General::hostBits, defaults.data())) {
            // Host bits no prefix gives have a key of their own.
            PutField(m_placed, Section::General, "ip-address", g);
            if (host > 32)
                PutField(m_placed, Section::General, "host-bits", g);
        }
        for (const char* key : {"redundancy-group-0", "redundancy-group-1", "redundancy-group-2"})
            if (L::Get(*FindKey(Section::General, key)->field, g) != 0)
                PutField(m_placed, Section::General, key, g);
        PutFields(keys, Section::General, g, defaults.data(), 64, 0);
        m_plant.modem = image.modem;
    }

    // The XML setup: the one in the file, else the file beside it. The
    // description gives it back through its XML keys when it can, else as
    // it stands.
    void ReadXml(const std::string& xmlFile)
    {
        // A comment block without XML setup: build must not add one.
        m_plant.embedXml = m_plant.tail || !m_hasCommentBlock || !m_xml.empty();
        // The comment block holds the document up to "</Setup>".
        std::string xml = m_xml.empty() ? std::string() : m_xml + "\n";
        bool declaration = true;
        if (xml.empty()) {
            xml = xmlFile;
            const std::string start = XmlDeclaration();
            if (xml.compare(0, start.size(), start) == 0)
                xml = xml.substr(start.size());
            else if (!xml.empty())
                declaration = false;
        }
        if (xml.empty())
            return;
        std::optional<XmlSettings> settings =
            ReadXmlSettings(xml, m_image, m_plant.comments.ports, m_plant.comments.devices);
        if (!settings || !declaration)
            m_plant.xmlSetup = m_xml.empty() ? xmlFile : xml;
        if (settings)
            m_plant.xml = std::move(*settings);
    }

    void TcpIp()
    {
        // TCP/IP records follow the ports when each names a port of its own
        // and they come in port order.
        const SetupFileImage& image = m_image;
        int64_t last = -1;
        for (const Bytes& r : image.tcpIp) {
            const int64_t p = L::Get(L::TcpIp::portIndex, r.data());
            const uint32_t use = p > last && p < static_cast<int64_t>(image.ports.size())
                                     ? L::Get(L::Port::flowControlCode, image.ports[p].data())
                                     : 0;
            if (use < 3 || use > 5) {
                m_plant.rawTcpIp = image.tcpIp;
                return;
            }
            last = p;
            m_tcpOfPort[static_cast<uint32_t>(p)] = &r;
        }
    }

    void Port(uint32_t p)
    {
        const SetupFileImage& image = m_image;
        const uint8_t* r = image.ports[p].data();
        Bytes defaults(L::PortRecord().size);
        L::PortRecord().Default(defaults.data());
        L::Set(L::Port::physicalPortId, defaults.data(), p);
        PortModel& model = m_plant.ports[p];
        RecordKeys& keys = model.record;
        Put(m_placed, Section::Port, "name", "port-" + std::to_string(p));
        // The port use and the TCP/IP record.
        const uint32_t use = L::Get(L::Port::flowControlCode, r);
        const auto tcp = m_tcpOfPort.find(p);
        const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, r));
        const bool master = (code & 1u) != 0;
        if (tcp != m_tcpOfPort.end()) {
            const uint8_t* t = tcp->second->data();
            model.type = CodeName(*FindKey(Section::Port, "type"), use);
            Put(m_placed, Section::Port, "type", model.type);
            PutField(model.tcpRecord.keys, Section::Port, "tcp-port", t);
            const bool client = use == 4 || (use == 3 && master);
            PutField(model.tcpRecord.keys, Section::Port, client ? "remote-address" : "client-mask", t);
            Bytes tcpDefaults(L::TcpIpRecord().size);
            L::TcpIpRecord().Default(tcpDefaults.data());
            if (L::Get(L::TcpIp::ownAddress, t) != L::Get(L::TcpIp::ownAddress, tcpDefaults.data()) ||
                L::Get(L::TcpIp::prefixLength, t) != L::Get(L::TcpIp::prefixLength, tcpDefaults.data()))
                PutField(model.tcpRecord.keys, Section::Port, "own-address", t);
        } else {
            if (VirtualPort(p)) {
                model.type = "virtual";
                Put(m_placed, Section::Port, "type", model.type);
            }
            if (const char* flow = use != 0 ? CodeName(*FindKey(Section::Port, "flow-control"), use) : nullptr)
                Put(m_placed, Section::Port, "flow-control", std::string(flow));
            else if (use != 0)
                PutField(m_placed, Section::Port, "flow-control-code", r);
        }
        if (L::Get(L::Port::physicalPortId, r) != p)
            PutField(m_placed, Section::Port, "line", r);
        // The protocol by name and role; the model holds the record's codes
        // as what the names decide.
        model.master = master;
        model.protocolCode = code;
        model.subVersion = L::Get(L::Port::iecSubVersion, r);
        model.use = use;
        const uint16_t sub = static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, r));
        Put(m_placed, Section::Port, "role", std::string(CodeName(*FindKey(Section::Port, "role"), master ? 1 : 0)));
        std::optional<std::string> name;
        bool balanced = false, writeSub = sub != 0;
        if (master) {
            uint16_t deviceSub = 0;
            for (const Bytes& d : image.subdevices)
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
                    model.deviceSubVersion = code == kIecMasterCode ? pp->subVersion : 0;
                }
        } else {
            const uint16_t base = code == kConfigurationSlaveCode ? kIecSlaveCode : code;
            for (const bool b : {false, true})
                for (const char* n : {"iec101", "iec104", "modbus", "iec62056-21", "web-server", "transparent",
                                      "code-22", "sms", "sparkplug"}) {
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
        const bool edgeNode = p < m_plant.xml.ports.size() && m_plant.xml.ports[p].mqtt;
        if (name && *name == "sparkplug" && (tcp != m_tcpOfPort.end() || !edgeNode)) {
            // Without its settings (or with a TCP record) the edge node's
            // port is no mqtt port: its code stands as it is.
            name.reset();
        } else if (name && *name == "sparkplug") {
            // The Sparkplug edge node runs on an mqtt port (a port without
            // a line or TCP record), its type said just before its protocol.
            model.type = "mqtt";
            const KeySpec* typeKey = FindKey(Section::Port, "type");
            m_placed.erase(std::remove_if(m_placed.begin(), m_placed.end(),
                                          [&](const KeySetting& k) { return k.spec == typeKey; }),
                           m_placed.end());
            Put(m_placed, Section::Port, "type", model.type);
        }
        if (name) {
            Put(m_placed, Section::Port, "protocol", *name);
            if (balanced)
                Put(m_placed, Section::Port, "balanced", true);
            if (code == kConfigurationSlaveCode)
                Put(m_placed, Section::Port, "configuration-protocol", true);
        } else {
            PutField(m_placed, Section::Port, "protocol-code", r);
        }
        if (writeSub)
            PutField(m_placed, Section::Port, "iec-sub-version", r);
        PutFields(keys, Section::Port, r, defaults.data(), L::PortRecord().size, 0);
    }

    void Devices()
    {
        const SetupFileImage& image = m_image;
        std::size_t first = 0;
        FormulaObjects objects;
        for (uint32_t i = 0; i < image.objects.size(); ++i) {
            const uint8_t* o = image.objects[i].data();
            objects.Add(L::Get(L::Object::objectType, o), L::Get(L::Object::slaveAddress, o), i);
        }
        // Formula members by formula position, when every formula's members
        // follow each other in position order.
        std::map<uint32_t, std::vector<const Bytes*>> formulas;
        if (!m_rawFormulas) {
            int64_t last = -1;
            for (const Bytes& m : image.formulaMembers) {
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
            for (const Bytes& d : image.subdevices) {
                const std::size_t count = L::Get(L::Subdevice::objectCount, d.data());
                const std::size_t shown = std::min(count, image.objects.size() - std::min(at, image.objects.size()));
                at += count;
                if (L::Get(L::Subdevice::portIndex, d.data()) == kFormulaDevicePort) {
                    ++formulaDevices;
                    results = static_cast<uint32_t>(shown);
                }
            }
            if (formulaDevices > 1 || (!formulas.empty() && formulas.rbegin()->first >= results))
                m_rawFormulas = true;
        }
        const KeySpec& typeSpec = *FindKey(Section::Device, "type");
        // With an edge node a device's name is its Sparkplug device id; a
        // device the XML setup gives none (it has no protocol) takes a name
        // no id has.
        std::set<std::string> ids;
        for (const auto& entry : m_plant.xml.sparkplugDevices)
            ids.insert(entry.second);
        m_plant.devices.resize(image.subdevices.size());
        m_plant.objects.reserve(image.objects.size());
        for (uint32_t d = 0; d < image.subdevices.size(); ++d) {
            const uint8_t* s = image.subdevices[d].data();
            Bytes defaults(L::SubdeviceRecord().size);
            L::SubdeviceRecord().Default(defaults.data());
            DeviceModel& device = m_plant.devices[d];
            RecordKeys& keys = device.record;
            std::string deviceName = "device-" + std::to_string(d);
            if (const auto id = m_plant.xml.sparkplugDevices.find(d); id != m_plant.xml.sparkplugDevices.end())
                deviceName = id->second;
            else
                while (ids.count(deviceName))
                    deviceName += "-" + std::to_string(d);
            Put(m_placed, Section::Device, "name", deviceName);
            const uint32_t port = L::Get(L::Subdevice::portIndex, s);
            device.portIndex = port;
            device.subVersion = L::Get(L::Subdevice::iecSubVersion, s);
            const bool formulasDevice = port == kFormulaDevicePort;
            uint16_t portCode = 0;
            if (const char* type = port != 0 ? CodeName(typeSpec, port) : nullptr) {
                Put(m_placed, Section::Device, "type", std::string(type));
            } else if (port < image.ports.size() && m_plant.ports[port].master) {
                Put(m_placed, Section::Device, "port", m_plant.PortName(port));
                portCode = static_cast<uint16_t>(L::Get(L::Port::protocolCode, image.ports[port].data()));
                L::Set(L::Subdevice::iecSubVersion, defaults.data(), m_plant.ports[port].deviceSubVersion);
            } else {
                PutField(m_placed, Section::Device, "port-index", s);
            }
            const uint16_t sub = static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, s));
            if (sub != L::Get(L::Subdevice::iecSubVersion, defaults.data())) {
                if (auto name = DeviceProtocolName(portCode, sub))
                    Put(m_placed, Section::Device, "protocol", *name);
                else
                    PutField(m_placed, Section::Device, "sub-version", s);
            }
            L::Set(L::Subdevice::iecSubVersion, defaults.data(), sub);
            L::Set(L::Subdevice::objectCount, defaults.data(), L::Get(L::Subdevice::objectCount, s));
            PutFields(keys, Section::Device, s, defaults.data(), L::SubdeviceRecord().size, 0);
            const uint32_t count = L::Get(L::Subdevice::objectCount, s);
            const std::size_t remaining = image.objects.size() - std::min(first, image.objects.size());
            device.firstObject = static_cast<uint32_t>(first);
            device.objectsRead = static_cast<uint32_t>(std::min<std::size_t>(count, remaining));
            // A count beyond the objects the file holds.
            if (count != device.objectsRead)
                PutField(keys.keys, Section::Device, "object-count", s);
            // A polled device's first record, when a DI without master
            // address, is what the gateway reads as the device's link state.
            const bool polled = IsPolledDevice(port);
            for (uint32_t k = 0; k < device.objectsRead; ++k) {
                const uint32_t index = static_cast<uint32_t>(first + k);
                std::optional<std::string> formula;
                if (formulasDevice && !m_rawFormulas) {
                    const auto found = formulas.find(k);
                    if (found != formulas.end())
                        formula = FormatFormula(found->second, objects);
                    if (!formula)
                        m_rawFormulas = true;  // too late for this file: see the check in ShowSetup
                }
                const uint8_t* o = image.objects[index].data();
                const bool linkState = polled && k == 0 && L::Get(L::Object::objectType, o) == 0 &&
                                       L::Get(L::Object::masterAddress, o) == 0;
                Object(index, d, formulasDevice, formula, linkState);
            }
            first += count;
        }
        // Objects of no device.
        for (std::size_t index = first; index < image.objects.size(); ++index)
            Object(static_cast<uint32_t>(index), ObjectModel::kNoDevice, false, std::nullopt, false);
    }

    bool ModbusDevice(uint32_t device) const
    {
        if (device >= m_image.subdevices.size())
            return false;
        const uint32_t port = L::Get(L::Subdevice::portIndex, m_image.subdevices[device].data());
        return port < m_image.ports.size() &&
               L::Get(L::Port::protocolCode, m_image.ports[port].data()) == Gateway::Setup::Frame::kModbusMasterCode;
    }

    void Object(uint32_t index, uint32_t device, bool formula, const std::optional<std::string>& expression,
                bool linkState)
    {
        const uint8_t* o = m_image.objects[index].data();
        const uint32_t type = L::Get(L::Object::objectType, o);
        const uint8_t kinds = KindMask(type, formula);
        Bytes defaults(L::ObjectRecord().size);
        L::ObjectRecord().Default(defaults.data());
        L::Set(L::Object::objectType, defaults.data(), type);
        m_plant.objects.push_back(ObjectModel{{}, device, linkState, {}, type, kinds});
        RecordKeys& keys = m_plant.objects.back().record;
        PutField(m_placed, Section::Object, "kind", o, kinds);
        PutField(m_placed, Section::Object, "address", o, kinds);
        // A range of two zeros is none.
        for (const char* key : {"raw", "scale"}) {
            const KeySpec* spec = FindKey(Section::Object, key, kinds);
            if (spec != nullptr && Applies(*spec, kinds) &&
                (L::Get(*spec->field, o) != 0 || L::Get(*spec->second, o) != 0))
                PutField(m_placed, Section::Object, key, o, kinds);
        }
        if (kinds & L::kAnalogOutput)
            if (const KeySpec* spec = FindKey(Section::Object, "slave-type", kinds); KeyValue(*spec, o) != 0)
                PutField(m_placed, Section::Object, "slave-type", o, kinds);
        if (L::Get(L::Object::forbiddenPorts, o) != 0)
            PutField(m_placed, Section::Object, "forbidden-ports", o, kinds);
        // A Modbus value's register format is always said: int16 too,
        // which the fields below leave out as the default.
        if ((kinds & (L::kAnalogInput | L::kCounter)) && ModbusDevice(device) && L::Get(L::Object::subType, o) == 0)
            PutField(m_placed, Section::Object, "format", o, kinds);
        if (formula) {
            if (expression)
                Put(m_placed, Section::Object, "formula", *expression, kinds);
            if (L::Get(L::Object::formulaDelayCount, o) != 0 || L::Get(L::Object::formulaDelayInMinutes, o) != 0)
                PutField(m_placed, Section::Object, "delay", o, kinds);
        }
        PutFields(keys, Section::Object, o, defaults.data(), L::ObjectRecord().size, kinds);
    }

    // The member records: as they stand, or as the formula texts give them.
    void Formulas()
    {
        if (m_rawFormulas) {
            m_plant.rawFormulaMembers = m_image.formulaMembers;
            return;
        }
        namespace F = L::FormulaMember;
        for (const Bytes& m : m_image.formulaMembers)
            m_plant.formulaMembers.push_back(FormulaMemberModel{L::Get(F::formulaObjectIndex, m.data()),
                                                                L::Get(F::operation, m.data()),
                                                                L::Get(F::sourceType, m.data()),
                                                                L::Get(F::operandValue, m.data())});
    }

    // A filter block: its own keys, and all its DI and AI filters (and
    // pulse lengths) when one of them differs from the defaults.
    static FilterModel Filters(Section section, const Bytes& block)
    {
        const bool main = section == Section::MainBoardFilter;
        Bytes defaults(block.size());
        (main ? L::MainBoardFilterRecord() : L::DidoFilterRecord()).Default(defaults.data());
        FilterModel filter;
        auto filters = [&](std::vector<RecordKeys>& list, std::size_t at, std::size_t count, std::size_t size,
                           Section fs) {
            if (std::memcmp(block.data() + at, defaults.data() + at, count * size) == 0)
                return;
            for (std::size_t i = 0; i < count; ++i)
                list.push_back(RecordKeys::Decode(fs, block.data() + at + i * size, defaults.data() + at + i * size,
                                                  size, 0));
        };
        if (main) {
            filters(filter.di, L::MainBoardFilter::kDiFilters, L::MainBoardFilter::kDiFilterCount, L::DiFilter::kSize,
                    Section::DiFilter);
            filters(filter.ai, L::MainBoardFilter::kAiFilters, L::MainBoardFilter::kAiFilterCount, L::AiFilter::kSize,
                    Section::AiFilter);
        } else {
            filters(filter.di, L::DidoFilter::kDiFilters, L::DidoFilter::kDiFilterCount, L::DiFilter::kSize,
                    Section::DiFilter);
            const L::Field& pulse = L::DidoFilter::doPulseLength;
            bool differs = false;
            for (std::size_t i = 0; i < L::DidoFilter::kDoPulseLengthCount; ++i)
                differs = differs || L::Get(L::Element(pulse, i, pulse.width), block.data()) !=
                                         L::Get(L::Element(pulse, i, pulse.width), defaults.data());
            if (differs)
                for (std::size_t i = 0; i < L::DidoFilter::kDoPulseLengthCount; ++i)
                    filter.doPulseLength.push_back(L::Get(L::Element(pulse, i, pulse.width), block.data()));
        }
        filter.record = RecordKeys::Decode(section, block.data(), defaults.data(), block.size(), 0);
        return filter;
    }

    // ---- The tail: IEC 61850 texts, comments and the XML setup ----

    void Tail()
    {
        namespace Frame = Gateway::Setup::Frame;
        const SetupFileImage& image = m_image;
        const Bytes& tail = image.tail;
        const std::size_t records = m_file.size() - 2 - (image.oddByte ? 1 : 0) - tail.size();
        // Kept as it stands unless the comments and texts give it back.
        m_plant.tail = tail;
        const std::optional<Frame::TailBlocks> blocks = Frame::ReadTail(tail.data(), tail.size());
        if (!blocks || blocks->iec61850Texts.size() > image.objects.size())
            return;
        // A description holds UTF-8 only: texts of other bytes (Latin-1 of
        // an older tool, a damaged file) stay in the tail as it stands.
        for (const std::string& text : blocks->iec61850Texts)
            if (!IsUtf8(text))
                return;
        const Frame::CommentLinePlan plan = image.CommentPlan();
        std::string text;
        m_hasCommentBlock = blocks->hasCommentBlock;
        Frame::Comments& comments = m_plant.comments;
        if (m_hasCommentBlock) {
            auto decoded = Frame::DecompressComment(tail.data() + blocks->commentStream, tail.size() - blocks->commentStream);
            if (!decoded || !IsUtf8(*decoded))
                return;
            text = *decoded;
            Frame::ReadCommentText(text, plan, static_cast<uint32_t>(image.objects.size()),
                                   static_cast<uint32_t>(image.subdevices.size()),
                                   static_cast<uint32_t>(image.ports.size()), comments, m_xml);
            // A unit of an object whose kind takes none (a digital object, a
            // type code no kind names) has no key in a description: it is
            // left out, and the tail stays as it stands.
            const KeySpec& unitKey = *FindKey(Section::Object, "unit");
            bool unitLeftOut = false;
            for (auto it = comments.units.begin(); it != comments.units.end();) {
                const uint32_t type = L::Get(L::Object::objectType, image.objects[it->first].data());
                if (Applies(unitKey, KindMask(type, false))) {
                    ++it;
                } else {
                    it = comments.units.erase(it);
                    unitLeftOut = true;
                }
            }
            if (unitLeftOut)
                return;
        }
        // Is it what the comments and texts give?
        Frame::Tail again;
        again.iec61850Texts = blocks->iec61850Texts;
        if (!text.empty()) {
            // Not: the comments and XML setup read stay, the tail as it stands.
            again.commentText = Frame::WriteCommentText(plan, comments, m_xml);
            if (again.commentText != text)
                return;
        }
        for (int blockSize : {9, 1, 2, 3, 4, 5, 6, 7, 8}) {
            again.blockSize = blockSize;
            if (again.Encode(records) == tail) {
                m_plant.tail.reset();
                break;
            }
            if (text.empty())
                break;
        }
        if (m_plant.tail) {
            comments = Frame::Comments();
            m_xml.clear();
            return;
        }
        m_plant.iec61850 = again.iec61850Texts;
        m_blockSize = again.blockSize;
    }

    const Bytes& m_file;
    SetupFileImage m_image;
    PlantModel m_plant;
    // The record being decoded: its keys placed so far, and its fields' keys.
    std::vector<KeySetting> m_placed;
    RecordKeys m_scratch;
    std::map<uint32_t, const Bytes*> m_tcpOfPort;
    std::string m_xml;  // the XML setup the comment block holds
    bool m_hasCommentBlock = false, m_rawFormulas = false;
    int m_blockSize = 9;
};

// An output stream's buffer that appends to a string, a block at a time.
class StringBuffer : public std::streambuf {
public:
    explicit StringBuffer(std::string& text) : m_text(text) { setp(m_block, m_block + sizeof m_block); }
    ~StringBuffer() override { sync(); }

protected:
    int_type overflow(int_type c) override
    {
        sync();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override
    {
        m_text.append(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(m_block, m_block + sizeof m_block);
        return 0;
    }

private:
    std::string& m_text;
    char m_block[16384];
};

// Prints a plant model as its description: each record's keys in the
// model's order, each by its key's codec, and the settings of the XML setup
// by their tables.
class Printer {
public:
    explicit Printer(const PlantModel& plant) : m_plant(plant)
    {
        for (uint32_t p = 0; p < plant.ports.size(); ++p)
            m_portNames.push_back(plant.PortName(p));
    }

    std::string Print()
    {
        // Into a string of about the description's size: a plant of 65,535
        // objects has a description of megabytes, which a growing string
        // stream would copy several times over.
        std::string text;
        text.reserve(4096 + 128 * m_plant.objects.size());
        StringBuffer buffer(text);
        std::ostream out(&buffer);
        out << "# Plant description of a binary setup file, written by kavex-setup show.\n";
        General(out);
        Xml(out);
        for (uint32_t p = 0; p < m_plant.ports.size(); ++p)
            Port(out, p);
        for (uint32_t d = 0; d < m_plant.devices.size(); ++d)
            Device(out, d);
        for (uint32_t index = 0; index < m_plant.objects.size(); ++index)
            if (m_plant.objects[index].device == ObjectModel::kNoDevice)
                Object(out, index);
        Boards(out);
        buffer.pubsync();
        return text;
    }

private:
    static void Key(std::ostream& out, const std::string& indent, const std::string& key, const std::string& value)
    {
        out << indent << key << " = " << value << "\n";
    }

    // A key by its codec: an enumerated code no name stands for as KEY-code.
    void Print(std::ostream& out, const std::string& indent, const KeySetting& key) const
    {
        if (auto text = KeyDataText(*key.spec, key.data, &m_portNames))
            Key(out, indent, key.spec->key, *text + FormatComment(*key.spec, key.data));
        else
            Key(out, indent, std::string(key.spec->key) + "-code", std::to_string(std::get<uint32_t>(key.data)));
    }

    // A record's keys, then its extra bits. The texts the comment block
    // holds for it (comments: a comment, an IEC 61850 reference) follow the
    // key that names it (a port's or device's name, an object's address);
    // the keys of a port's TCP/IP record (tcp) follow its type.
    struct Texts {
        const char* after;
        const std::string* comment;
        const std::string* iec61850;
        bool linkState = false;  // an object's kind is link-state
        const std::string* unit = nullptr;
    };
    void Print(std::ostream& out, const std::string& indent, const RecordKeys& keys, const Texts& texts,
               const RecordKeys* tcp = nullptr) const
    {
        const KeySetting* count = nullptr;
        for (const KeySetting& key : keys.keys) {
            // A count beyond the objects the file holds goes last.
            if (key.spec->field == &L::Subdevice::objectCount) {
                count = &key;
                continue;
            }
            if (texts.linkState && key.spec->field == &L::Object::objectType)
                Key(out, indent, key.spec->key, Quote("link-state"));
            else
                Print(out, indent, key);
            if (std::strcmp(key.spec->key, texts.after) == 0) {
                // Text keys, as their codec writes them.
                if (texts.comment != nullptr && !texts.comment->empty())
                    Key(out, indent, "comment", Quote(*texts.comment));
                if (texts.unit != nullptr && !texts.unit->empty())
                    Key(out, indent, "unit", Quote(*texts.unit));
                if (texts.iec61850 != nullptr)
                    Key(out, indent, "iec61850", Quote(*texts.iec61850));
            }
            if (tcp != nullptr && std::strcmp(key.spec->key, "type") == 0)
                for (const KeySetting& tcpKey : tcp->keys)
                    Print(out, indent, tcpKey);
        }
        if (keys.extra)
            Key(out, indent, "extra", Quote(Hex(keys.extra->data(), keys.extra->size())));
        if (count != nullptr)
            Print(out, indent, *count);
    }

    template <typename Map>
    static const std::string* Find(const Map& texts, uint32_t index)
    {
        const auto found = texts.find(index);
        return found == texts.end() ? nullptr : &found->second;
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

    static void Records(std::ostream& out, const char* key, const std::vector<Bytes>& records)
    {
        out << key << " = [\n";
        for (const Bytes& r : records)
            out << "  " << Quote(Hex(r.data(), r.size())) << ",\n";
        out << "]\n";
    }

    void General(std::ostream& out)
    {
        out << "\n[general]\n";
        ShowSettings(FileSettingKeys(), m_plant.fileSettings, out);
        Print(out, "", m_plant.general, Texts{"", nullptr, nullptr});
        if (const std::optional<Bytes>& modem = m_plant.modem)
            Key(out, "", "modem", Quote(Hex(modem->data(), modem->size())));
        if (m_plant.rawTcpIp)
            Records(out, "tcp-ip-records", *m_plant.rawTcpIp);
        if (m_plant.rawFormulaMembers)
            Records(out, "formula-members", *m_plant.rawFormulaMembers);
        if (m_plant.tail)
            Key(out, "", "tail", Quote(Hex(m_plant.tail->data(), m_plant.tail->size())));
    }

    void Xml(std::ostream& out)
    {
        const KeySetting embed{FindKey(Section::Xml, "embed"), false, {}};
        if (const std::optional<std::string>& setup = m_plant.xmlSetup) {
            out << "\n[xml]\n";
            if (!m_plant.embedXml)
                Print(out, "", embed);
            // The document as a multi-line literal where it can be one.
            out << "setup = "
                << (setup->find("\'\'\'") == std::string::npos && setup->find('\r') == std::string::npos
                        ? "\'\'\'\n" + *setup + "\'\'\'"
                        : Quote(*setup))
                << "\n";
            return;
        }
        std::ostringstream keys;
        const XmlSettings& x = m_plant.xml;
        ShowSettings(XmlSettingKeys(), x, keys);
        for (const XmlInterface& i : x.interfaces)
            keys << "\n[[xml.interface]]\nname = " << Quote(i.name) << "\naddress = " << Quote(i.address)
                 << "\nnetmask = " << Quote(i.netmask) << "\n";
        if (!m_plant.embedXml)
            Print(keys, "", embed);
        if (!keys.str().empty())
            out << "\n[xml]\n" << keys.str();
    }

    void Port(std::ostream& out, uint32_t p)
    {
        const PortModel& port = m_plant.ports[p];
        out << "\n[[port]]\n";
        Print(out, "", port.record, Texts{"name", Find(m_plant.comments.ports, p), nullptr}, &port.tcpRecord);
        if (p >= m_plant.xml.ports.size())
            return;
        const XmlPortSettings& x = m_plant.xml.ports[p];
        if (x.explicitPorts) {
            out << "xml-ports = [\n";
            for (const XmlPort& xp : x.ports) {
                out << "  { type = " << Quote(xp.type);
                if (xp.type == "tcp-server" || xp.type == "tcp-client")
                    out << ", tcp-port = " << xp.tcpPort << ", "
                        << (xp.type == "tcp-client" ? "remote-address" : "client-mask") << " = " << Quote(xp.address)
                        << ", interface = " << Quote(xp.interfaceName);
                if (!xp.listenAddress.empty())
                    out << ", listen-address = " << Quote(xp.listenAddress);
                out << " },\n";
            }
            out << "]\n";
            // The web login is the port's own whatever its ports (the other
            // port keys are those of the record's port).
            for (const auto& [key, text] : {std::pair<const char*, const std::string&>{"web-user", x.webUser},
                                            {"web-password-ha1", x.webPasswordHa1},
                                            {"web-password-file", x.webPasswordFile},
                                            {"web-viewer", x.webViewer},
                                            {"web-viewer-password-ha1", x.webViewerPasswordHa1},
                                            {"web-viewer-password-file", x.webViewerPasswordFile}})
                if (!text.empty())
                    out << key << " = " << Quote(text) << "\n";
        } else if (!x.interfaceName.empty()) {
            ShowSettings(PortSettingKeys(), x, out);
            // The interface when it is not the one the port's own address
            // gives.
            bool own = false;
            for (const KeySetting& key : port.tcpRecord.keys)
                if (std::strcmp(key.spec->key, "own-address") == 0)
                    own = (std::get<Address>(key.data).ip >> 24) != 0;
            if (x.interfaceName != (own ? "eth0:" + std::to_string(p) : std::string("eth0")))
                Print(out, "", KeySetting{FindKey(Section::Port, "interface"), x.interfaceName, {}});
        }
        if (x.mqtt)
            ShowSettings(MqttSettingKeys(), *x.mqtt, out);
        XmlTable(out, "xml", x.protocolElements);
        XmlTable(out, "xml-channel", x.channelParameters);
        ShowSettings(FrameLengthKeys(), x.lengths, out);
        TlsKeys(out, x.tls);
    }

    static void TlsKeys(std::ostream& out, const XmlTls& tls)
    {
        if (!tls.on)
            return;
        ShowSettings(TlsSettingKeys(), tls, out);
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

    void Device(std::ostream& out, uint32_t d)
    {
        const DeviceModel& device = m_plant.devices[d];
        out << "\n[[device]]\n";
        Print(out, "", device.record, Texts{"name", Find(m_plant.comments.devices, d), nullptr});
        const XmlSettings& x = m_plant.xml;
        if (const auto found = x.deviceElements.find(d); found != x.deviceElements.end())
            XmlTable(out, "xml", found->second);
        if (const auto found = x.deviceLengths.find(d); found != x.deviceLengths.end())
            ShowSettings(FrameLengthKeys(), found->second, out);
        for (uint32_t k = 0; k < device.objectsRead; ++k)
            Object(out, device.firstObject + k);
    }

    void Object(std::ostream& out, uint32_t index)
    {
        const ObjectModel& object = m_plant.objects[index];
        const bool ofDevice = object.device != ObjectModel::kNoDevice;
        out << (ofDevice ? "\n  [[device.object]]\n" : "\n[[object]]\n");
        const std::vector<std::string>& iec61850 = m_plant.iec61850;
        Print(out, ofDevice ? "  " : "", object.record,
              Texts{"address", Find(m_plant.comments.objects, index),
                    index < iec61850.size() ? &iec61850[index] : nullptr, object.linkState,
                    Find(m_plant.comments.units, index)});
        if (const auto found = m_plant.xml.spaBusInputs.find(index); found != m_plant.xml.spaBusInputs.end()) {
            const XmlSpaBusInput& input = found->second;
            const std::string indent = ofDevice ? "  " : "";
            if (input.category)
                Key(out, indent, "data-category", Quote(std::string(1, input.category)));
            if (input.type != "single")
                Key(out, indent, "data-type", Quote(input.type));
            static const char* const names[4] = {"on-event", "off-event", "med-event", "error-event"};
            for (int k = 0; k < 4; ++k)
                if (input.events[k])
                    Key(out, indent, names[k], std::to_string(*input.events[k]));
            if (input.eventChannel)
                Key(out, indent, "event-channel", std::to_string(*input.eventChannel));
        }
        if (const std::string* metric = Find(m_plant.xml.metrics, index))
            Key(out, ofDevice ? "  " : "", "metric", Quote(*metric));
    }

    void Boards(std::ostream& out)
    {
        if (m_plant.mainBoardFilter)
            Filters(out, "[main-board-filter]", *m_plant.mainBoardFilter);
        for (const FilterModel& filter : m_plant.didoFilters)
            Filters(out, "[[dido-filter]]", filter);
    }

    void Filters(std::ostream& out, const char* header, const FilterModel& filter)
    {
        out << "\n" << header << "\n";
        auto filters = [&](const char* key, const std::vector<RecordKeys>& list) {
            if (list.empty())
                return;
            out << key << " = [\n";
            for (const RecordKeys& one : list) {
                std::ostringstream lines;
                Print(lines, "", one, Texts{"", nullptr, nullptr});
                const std::string text = lines.str();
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
        filters("di", filter.di);
        filters("ai", filter.ai);
        if (!filter.doPulseLength.empty()) {
            out << "do-pulse-length = [";
            for (std::size_t i = 0; i < filter.doPulseLength.size(); ++i)
                out << (i ? ", " : "") << filter.doPulseLength[i].value_or(0);
            out << "]\n";
        }
        Print(out, "", filter.record, Texts{"", nullptr, nullptr});
    }

    const PlantModel& m_plant;
    std::vector<std::string> m_portNames;
};

} // namespace

PlantModel DecodePlant(const Bytes& setup, const std::string& xml)
{
    Decoder first(setup, false);
    PlantModel plant = first.Decode(xml);
    if (first.RawFormulas()) {
        // A formula without a text form: every member record as it stands.
        Decoder again(setup, true);
        plant = again.Decode(xml);
    }
    return plant;
}

std::string PrintPlant(const PlantModel& plant)
{
    return Printer(plant).Print();
}

std::string ShowSetup(const Bytes& setup, const std::string& xml)
{
    return PrintPlant(DecodePlant(setup, xml));
}

} // namespace Gateway::SetupTool
