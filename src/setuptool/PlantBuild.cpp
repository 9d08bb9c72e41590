// Building a binary setup file from a plant description.
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantFormulas.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/PointList.h"
#include "port/network/TlsSetup.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

DescriptionError::DescriptionError(std::vector<std::string> faults)
    : std::runtime_error(faults.empty() ? std::string("description error") : faults.front()),
      m_faults(std::move(faults))
{
}

namespace {

constexpr uint16_t kFormulaDevicePort = Gateway::Setup::Frame::kFormulaDevicePort;
constexpr uint16_t kDidoModulePort = Gateway::Setup::Frame::kDidoModulePort;
constexpr uint16_t kMainModulePort = Gateway::Setup::Frame::kMainModulePort;
constexpr uint16_t kVirtualDevicePort = Gateway::Setup::Frame::kVirtualDevicePort;
constexpr uint32_t kNoDevice = 0xFFFFFFFF;

// Whether a key applies to an object of the given kinds.
bool Applies(const KeySpec& spec, uint8_t kinds)
{
    if ((kinds & L::kFormulaResult) && spec.field == &L::Object::rawMin)
        return false;  // byte 16 of a formula result is its delay count
    if (spec.kinds == L::kAllKinds)
        return true;
    return (spec.kinds & kinds) != 0;
}

} // namespace

// The mask of the record bits the keys of a section write (for objects: of
// the given kinds).
Bytes CoveredBits(Section section, uint8_t kinds, std::size_t size)
{
    Bytes mask(size, 0);
    for (const KeySpec& spec : Keys()) {
        if (spec.section != section || spec.field == nullptr)
            continue;
        if (section == Section::Object && !Applies(spec, kinds))
            continue;
        if (spec.field->offset + spec.field->width > size)
            continue;
        L::Cover(*spec.field, mask.data());
    }
    // Fields written together with a key's own field.
    auto cover = [&](const L::Field& f) { L::Cover(f, mask.data()); };
    switch (section) {
    case Section::General:
        for (const L::Field* f : {&L::General::hostBits, &L::General::hasMainBoardFilter, &L::General::didoFilterCount,
                                  &L::General::hasModem, &L::General::tcpIpCount, &L::General::portCount,
                                  &L::General::subdeviceCount, &L::General::objectCount,
                                  &L::General::formulaMemberCount})
            cover(*f);
        break;
    case Section::Port: break;
    case Section::Device: cover(L::Subdevice::objectCount); break;
    case Section::Object:
        if ((kinds & (L::kAnalogInput | L::kCounter | L::kAnalogOutput)) && !(kinds & L::kFormulaResult))
            cover(L::Object::rawMax);
        if (kinds & (L::kAnalogInput | L::kAnalogOutput))
            cover(L::Object::scaleMax);
        if (kinds & L::kAnalogOutput)
            cover(L::Object::analogOutputSubTypeHigh);
        if (kinds & L::kFormulaResult)
            cover(L::Object::formulaDelayInMinutes);
        break;
    case Section::DiFilter:
    case Section::AiFilter: break;
    case Section::MainBoardFilter:
        for (std::size_t i = 0; i < L::MainBoardFilter::kDiFilterCount; ++i)
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::MainBoardFilter::kDiFilters + i * L::DiFilter::kSize),
                        L::DiFilter::kSize, 0xFF);
        for (std::size_t i = 0; i < L::MainBoardFilter::kAiFilterCount; ++i)
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::MainBoardFilter::kAiFilters + i * L::AiFilter::kSize),
                        L::AiFilter::kSize, 0xFF);
        break;
    case Section::DidoFilter:
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::DidoFilter::kDiFilters),
                    L::DidoFilter::kDiFilterCount * L::DiFilter::kSize, 0xFF);
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::DidoFilter::kDoPulseLengths),
                    2 * L::DidoFilter::kDoPulseLengthCount, 0xFF);
        break;
    case Section::Xml: break;
    }
    return mask;
}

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
    constexpr uint16_t kSpaBusCode = 11, kIec62056Code = 9;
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
        } else if (code == kSpaBusCode) {
            link = true;
            linkName = "SPA-Bus slave number";
        } else if (code == kIec62056Code) {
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
            const uint32_t forbidden = L::Get(L::Object::forbiddenPorts, o);
            if (address == 0 || (forbidden & 0x8000u) != 0)
                continue;
            bool excluded = false;
            for (int k = 0; k < 3; ++k)
                excluded = excluded || ((forbidden >> (5 * k)) & 31u) == p + 1;
            if (excluded)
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

struct ObjectRef {
    uint32_t record;
    std::string where;
};

class Builder {
public:
    Builder(std::string file, std::string baseDir) : m_file(std::move(file)), m_baseDir(std::move(baseDir)) {}

    BuiltPlant Build(const toml::table& root)
    {
        for (const auto& [key, node] : root) {
            const std::string k(key.str());
            if (k != "general" && k != "xml" && k != "port" && k != "device" && k != "object" &&
                k != "main-board-filter" && k != "dido-filter")
                Unknown(Where(m_file, key), k,
                        {"general", "xml", "port", "device", "object", "main-board-filter", "dido-filter"});
        }
        m_image.general.assign(64, 0);
        L::GeneralRecord().Default(m_image.general.data());
        Ports(root["port"].node());
        General(root["general"].node());
        Xml(root["xml"].node());
        Devices(root["device"].node());
        FrameLengths();
        // Objects of no device follow those of the devices.
        for (const toml::table* t : Tables(root["object"].node(), "object"))
            Object(*t, kNoDevice, false, 0);
        Boards(root);
        Formulas();
        if (m_crossChecks)
            Checks();
        Counts();
        if (!m_faults.Empty())
            throw DescriptionError(m_faults.Lines());

        BuiltPlant built;
        const Bytes recordsOnly = m_image.Assemble();
        std::size_t formulas = 0;
        {
            std::set<uint32_t> distinct;
            for (const Bytes& m : m_image.formulaMembers)
                distinct.insert(L::Get(L::FormulaMember::formulaObjectIndex, m.data()));
            formulas = distinct.size();
        }
        // The XML setup file starts with the XML declaration; the comment
        // block carries the document from "<Setup" on.
        const std::string document =
            m_xmlSetup ? *m_xmlSetup : WriteXmlSetup(m_image, m_portComments, m_deviceComments, m_xml);
        built.xml = m_xmlSetup ? *m_xmlSetup : XmlDeclaration() + document;
        const std::size_t start = document.find("<Setup");
        const std::size_t end = document.rfind("</Setup>");
        const std::string embedded = start == std::string::npos || end == std::string::npos || end < start
                                         ? std::string()
                                         : document.substr(start, end + 8 - start);
        if (m_tail) {
            m_image.tail = *m_tail;
        } else {
            SetupTail tail;
            tail.iec61850Texts = m_iec61850;
            if (m_commentBlock)
                tail.commentText = CommentText(m_image.objects.size(), formulas, m_image.subdevices.size(),
                                               m_image.ports.size(), m_objectComments, m_deviceComments,
                                               m_portComments, m_embedXml ? embedded : std::string());
            tail.blockSize = m_blockSize;
            m_image.tail = tail.Encode(recordsOnly.size() - 2 - (m_image.oddByte ? 1 : 0));
        }
        built.setup = m_image.Assemble(m_lengthWords);
        built.serialLines = m_serialLines;
        return built;
    }

private:
    // ---- Helpers ----

    void Unknown(const std::string& where, const std::string& key, const std::vector<std::string>& known)
    {
        const std::string best = Nearest(key, known);
        m_faults.Add(where, key, best.empty() ? "unknown key" : "unknown key (did you mean " + best + "?)");
    }

    void UnknownKey(Section section, const std::string& where, const std::string& key, uint8_t kinds = 0)
    {
        if (section == Section::Object && kinds != 0 && FindKey(section, key) != nullptr) {
            m_faults.Add(where, key, "is not a key of this kind of object");
            return;
        }
        const std::string nearest = NearestKey(section, key);
        m_faults.Add(where, key,
                     "unknown key of [" + std::string(SectionName(section)) + "]" +
                         (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)"));
    }

    // A text that must be one of names; nullopt, with a fault, otherwise.
    std::optional<std::string> ReadChoice(const Value& v, const std::string& key, const std::vector<std::string>& names)
    {
        auto text = ReadText(v, key, m_faults);
        if (!text)
            return std::nullopt;
        if (std::find(names.begin(), names.end(), *text) != names.end())
            return text;
        std::string list;
        for (const std::string& name : names)
            list += (list.empty() ? "" : ", ") + name;
        m_faults.Add(v.where, key, "\"" + *text + "\" is not one of " + list);
        return std::nullopt;
    }

    Value Val(const toml::node& node) const { return Value{&node, Where(m_file, node), {}, {}}; }
    Value Val(const toml::node& node, const toml::key& key) const
    {
        return Value{&node, Where(m_file, node), {}, Where(m_file, key)};
    }

    const toml::table* Table(const toml::node* node, const std::string& key)
    {
        if (node == nullptr)
            return nullptr;
        if (const auto* t = node->as_table())
            return t;
        m_faults.Add(Where(m_file, *node), key, "expected a table");
        return nullptr;
    }

    std::vector<const toml::table*> Tables(const toml::node* node, const std::string& key)
    {
        std::vector<const toml::table*> out;
        if (node == nullptr)
            return out;
        const auto* array = node->as_array();
        if (array == nullptr) {
            m_faults.Add(Where(m_file, *node), key, "expected [[" + key + "]] tables");
            return out;
        }
        for (const auto& element : *array) {
            if (const auto* t = element.as_table())
                out.push_back(t);
            else
                m_faults.Add(Where(m_file, element), key, "expected a table");
        }
        return out;
    }

    // Applies "extra": the record bits no key names, as hex.
    void Extra(const Value& v, Bytes& record, const Bytes& covered)
    {
        auto text = ReadText(v, "extra", m_faults);
        if (!text)
            return;
        auto bytes = ReadHex(*text);
        if (!bytes || bytes->size() != record.size()) {
            m_faults.Add(v.where, "extra", "expected " + std::to_string(record.size()) + " bytes in hex");
            return;
        }
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<uint8_t>((record[i] & covered[i]) | ((*bytes)[i] & ~covered[i]));
    }

    // A generic key of a section: the field by its codec, or KEY-code for an
    // enumerated key. False when the key is not one of these.
    bool GenericKey(Section section, const std::string& key, const Value& v, uint8_t* record, uint8_t kinds = 0)
    {
        const KeySpec* spec = FindKey(section, key, kinds);
        if (spec != nullptr && section == Section::Object && !Applies(*spec, kinds))
            spec = nullptr;
        if (spec != nullptr && spec->codec != Codec::Special) {
            ReadField(*spec, v, record, m_faults);
            return true;
        }
        if (key.size() > 5 && key.compare(key.size() - 5, 5, "-code") == 0) {
            const KeySpec* base = FindKey(section, key.substr(0, key.size() - 5), kinds);
            if (base != nullptr && base->codec == Codec::Enum && (section != Section::Object || Applies(*base, kinds))) {
                if (auto raw = ReadInteger(v, key, m_faults, 0, base->field->ValueMask()))
                    L::Set(*base->field, record, static_cast<uint32_t>(*raw));
                return true;
            }
        }
        return false;
    }

    std::optional<uint16_t> PortList(const Value& v, const std::string& key, bool allowAll)
    {
        if (allowAll && v.node == nullptr ? v.text == "all" : (v.node && v.node->as_string() && v.node->as_string()->get() == "all"))
            return uint16_t(0x8000);
        std::vector<std::string> names;
        if (v.node != nullptr) {
            const auto* array = v.node->as_array();
            if (array == nullptr) {
                m_faults.Add(v.where, key, allowAll ? "expected a list of port names or \"all\"" : "expected a list of port names");
                return std::nullopt;
            }
            for (const auto& e : *array) {
                if (const auto* s = e.as_string())
                    names.push_back(s->get());
                else if (const auto* i = e.as_integer())
                    names.push_back(std::to_string(i->get()));
                else {
                    m_faults.Add(v.where, key, "expected port names");
                    return std::nullopt;
                }
            }
        } else {
            std::istringstream in(v.text);
            for (std::string name; std::getline(in, name, ' ');)
                if (!name.empty())
                    names.push_back(name);
        }
        if (names.size() > 3) {
            m_faults.Add(v.where, key, "expected at most 3 ports");
            return std::nullopt;
        }
        uint16_t list = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto port = m_portIndex.find(names[i]);
            if (port == m_portIndex.end()) {
                m_faults.Add(v.where, key, "no port named \"" + names[i] + "\"");
                return std::nullopt;
            }
            if (port->second >= 31) {
                m_faults.Add(v.where, key, "port \"" + names[i] + "\" is beyond the 31 ports a list can name");
                return std::nullopt;
            }
            list = static_cast<uint16_t>(list | ((port->second + 1) << (5 * i)));
        }
        return list;
    }

    // ---- Sections ----

    void General(const toml::node* node)
    {
        const toml::table* table = Table(node, "general");
        if (table == nullptr)
            return;
        uint8_t* g = m_image.general.data();
        const Bytes covered = CoveredBits(Section::General, 0, 64);
        const toml::node* extra = nullptr;
        for (const auto& [k, value] : *table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            if (key == "ip-address") {
                std::optional<uint32_t> prefix;
                if (auto ip = ReadIp(v, key, m_faults, &prefix)) {
                    L::Set(L::General::ipAddress, g, *ip);
                    if (prefix) {
                        if (*prefix > 32)
                            m_faults.Add(v.where, key, "expected a prefix from 0 to 32");
                        else
                            L::Set(L::General::hostBits, g, 32 - *prefix);
                    }
                }
            } else if (key == "host-bits") {
                if (auto bits = ReadInteger(v, key, m_faults, 0, 255))
                    L::Set(L::General::hostBits, g, static_cast<uint32_t>(*bits));
            } else if (key.rfind("redundancy-group-", 0) == 0 && key.size() == 18) {
                const L::Field* fields[] = {&L::General::redundancyGroup0Ports, &L::General::redundancyGroup1Ports,
                                            &L::General::redundancyGroup2Ports};
                const int group = key[17] - '0';
                if (group < 0 || group > 2) {
                    UnknownKey(Section::General, v.keyWhere.empty() ? v.where : v.keyWhere, key);
                } else if (auto list = PortList(v, key, false)) {
                    L::Set(*fields[group], g, *list);
                }
            } else if (key == "file-length-words") {
                if (auto words = ReadInteger(v, key, m_faults, 0, 65535))
                    m_lengthWords = static_cast<uint16_t>(*words);
            } else if (key == "extra") {
                extra = &value;
            } else if (key == "modem") {
                if (auto bytes = HexValue(v, key, L::kModemSize))
                    m_image.modem = *bytes;
            } else if (key == "cross-checks") {
                if (auto b = ReadBool(v, key, m_faults))
                    m_crossChecks = *b;
            } else if (key == "odd-byte") {
                if (auto byte = ReadInteger(v, key, m_faults, 0, 255))
                    m_image.oddByte = static_cast<uint8_t>(*byte);
            } else if (key == "comment-block-size") {
                if (auto size = ReadInteger(v, key, m_faults, 1, 9))
                    m_blockSize = static_cast<int>(*size);
            } else if (key == "comment-block") {
                if (auto b = ReadBool(v, key, m_faults))
                    m_commentBlock = *b;
            } else if (key == "tail") {
                if (auto bytes = HexValue(v, key, 0))
                    m_tail = *bytes;
            } else if (key == "tcp-ip-records" || key == "formula-members") {
                const bool tcp = key == "tcp-ip-records";
                const auto* array = value.as_array();
                if (array == nullptr) {
                    m_faults.Add(v.where, key, "expected a list of records in hex");
                    continue;
                }
                std::vector<Bytes> records;
                for (const auto& e : *array)
                    if (auto bytes = HexValue(Val(e), key, tcp ? L::TcpIpRecord().size : L::FormulaMemberRecord().size))
                        records.push_back(*bytes);
                (tcp ? m_rawTcpIp : m_rawFormulaMembers) = records;
            } else if (!GenericKey(Section::General, key, v, g)) {
                UnknownKey(Section::General, v.keyWhere.empty() ? v.where : v.keyWhere, key);
            }
        }
        if (extra != nullptr)
            Extra(Val(*extra), m_image.general, covered);
        if (m_rawTcpIp)
            m_image.tcpIp = *m_rawTcpIp;
    }

    std::optional<Bytes> HexValue(const Value& v, const std::string& key, std::size_t size)
    {
        auto text = ReadText(v, key, m_faults);
        if (!text)
            return std::nullopt;
        auto bytes = ReadHex(*text);
        if (!bytes || (size != 0 && bytes->size() != size)) {
            m_faults.Add(v.where, key,
                         size != 0 ? "expected " + std::to_string(size) + " bytes in hex" : std::string("expected hex"));
            return std::nullopt;
        }
        return bytes;
    }

    void Xml(const toml::node* node)
    {
        const toml::table* table = Table(node, "xml");
        if (table == nullptr)
            return;
        for (const auto& [k, value] : *table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            if (key == "device-id" || key == "logger" || key == "timezone" || key == "extra" || key == "setup") {
                auto text = ReadText(v, key, m_faults);
                if (!text)
                    continue;
                if (key == "device-id")
                    m_xml.deviceId = *text;
                else if (key == "logger")
                    m_xml.logger = *text;
                else if (key == "timezone")
                    m_xml.timezone = *text;
                else if (key == "extra")
                    m_xml.extra = *text;
                else
                    m_xmlSetup = *text;
            } else if (key == "embed") {
                if (auto b = ReadBool(v, key, m_faults))
                    m_embedXml = *b;
            } else if (key == "interface") {
                for (const toml::table* t : Tables(&value, "xml.interface")) {
                    XmlInterface i;
                    for (const auto& [ik, iv] : *t) {
                        const std::string name(ik.str());
                        auto text = ReadText(Val(iv), name, m_faults);
                        if (name == "name")
                            i.name = text.value_or("");
                        else if (name == "address")
                            i.address = text.value_or("");
                        else if (name == "netmask")
                            i.netmask = text.value_or("");
                        else
                            Unknown(Where(m_file, ik), name, {"name", "address", "netmask"});
                    }
                    m_xml.interfaces.push_back(i);
                }
            } else {
                UnknownKey(Section::Xml, v.keyWhere.empty() ? v.where : v.keyWhere, key);
            }
        }
    }

    // The names of the tables ("what-N" when a table gives none), each once.
    std::map<std::string, uint32_t> Names(const std::vector<const toml::table*>& tables, const std::string& what)
    {
        std::map<std::string, uint32_t> names;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            std::string name = what + "-" + std::to_string(i);
            if (const auto* n = tables[i]->get("name"))
                if (auto text = ReadText(Val(*n), "name", m_faults))
                    name = *text;
            if (!names.emplace(name, static_cast<uint32_t>(i)).second)
                m_faults.Add(Where(m_file, *tables[i]), "name", "a second " + what + " named \"" + name + "\"");
        }
        return names;
    }

    void Ports(const toml::node* node)
    {
        const auto tables = Tables(node, "port");
        // Names first: other sections refer to ports, by name or number.
        m_portIndex = Names(tables, "port");
        for (std::size_t i = 0; i < tables.size(); ++i)
            m_portIndex.emplace(std::to_string(i), static_cast<uint32_t>(i));
        if (tables.size() > 255)
            m_faults.Add(Where(m_file, *node), "port", "at most 255 ports");
        m_xml.ports.resize(tables.size());
        for (std::size_t i = 0; i < tables.size(); ++i)
            Port(*tables[i], static_cast<uint32_t>(i));
    }

    void Port(const toml::table& table, uint32_t index)
    {
        Bytes record(L::PortRecord().size);
        L::PortRecord().Default(record.data());
        uint8_t* r = record.data();
        L::Set(L::Port::physicalPortId, r, index);
        const Bytes covered = CoveredBits(Section::Port, 0, record.size());
        XmlPortSettings& xml = m_xml.ports[index];
        const std::string where = Where(m_file, table);

        // Values that decide others.
        std::string type = "serial", protocol, role;
        std::optional<bool> balanced, configuration;
        Bytes tcp(L::TcpIpRecord().size);
        L::TcpIpRecord().Default(tcp.data());
        L::Set(L::TcpIp::portIndex, tcp.data(), index);
        bool tcpKeys = false;
        std::string tlsKeys;  // where the first tls-... key stands
        const toml::node* extra = nullptr;
        std::optional<int64_t> protocolCode, subVersion, flowCode;
        std::string typeWhere = where, protocolWhere = where, connectionsWhere, standbyWhere;
        std::optional<std::string> device;
        std::string deviceWhere;

        for (const auto& [k, value] : table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            m_portKeyWhere[index][key] = v.where;
            if (key == "name") {
                continue;
            } else if (key == "comment") {
                if (auto text = ReadText(v, key, m_faults))
                    m_portComments[index] = *text;
            } else if (key == "type") {
                typeWhere = v.where;
                type = ReadChoice(v, key, {"serial", "virtual", "tcp-server", "tcp-client", "network"}).value_or(type);
            } else if (key == "line") {
                if (auto line = ReadInteger(v, key, m_faults, 1, 65536))
                    L::Set(L::Port::physicalPortId, r, static_cast<uint32_t>(*line - 1));
            } else if (key == "device") {
                deviceWhere = v.where;
                device = ReadText(v, key, m_faults);
            } else if (key == "flow-control") {
                if (auto text = ReadChoice(v, key, {"none", "hardware"}))
                    flowCode = *text == "hardware" ? 1 : 0;
            } else if (key == "flow-control-code") {
                flowCode = ReadInteger(v, key, m_faults, 0, 65535);
            } else if (key == "tcp-port") {
                tcpKeys = true;
                if (auto port = ReadInteger(v, key, m_faults, 0, 65535))
                    L::Set(L::TcpIp::tcpPort, tcp.data(), static_cast<uint32_t>(*port));
            } else if (key == "remote-address" || key == "client-mask") {
                tcpKeys = true;
                if (auto ip = ReadIp(v, key, m_faults))
                    L::Set(L::TcpIp::peerAddress, tcp.data(), *ip);
            } else if (key == "own-address") {
                tcpKeys = true;
                std::optional<uint32_t> prefix;
                if (auto ip = ReadIp(v, key, m_faults, &prefix)) {
                    L::Set(L::TcpIp::ownAddress, tcp.data(), *ip);
                    if (prefix)
                        L::Set(L::TcpIp::prefixLength, tcp.data(), *prefix);
                }
            } else if (key == "protocol") {
                if (auto text = ReadText(v, key, m_faults)) {
                    protocol = *text;
                    protocolWhere = v.where;
                }
            } else if (key == "role") {
                role = ReadChoice(v, key, {"master", "slave"}).value_or(role);
            } else if (key == "balanced") {
                balanced = ReadBool(v, key, m_faults);
            } else if (key == "configuration-protocol") {
                configuration = ReadBool(v, key, m_faults);
            } else if (key == "protocol-code") {
                protocolCode = ReadInteger(v, key, m_faults, 0, 65535);
            } else if (key == "iec-sub-version") {
                subVersion = ReadInteger(v, key, m_faults, 0, 65535);
            } else if (key == "link-address-length" || key == "cause-of-transmission-length") {
                if (auto length = ReadInteger(v, key, m_faults, 1, 2))
                    (key == "link-address-length" ? xml.lengths.linkAddress : xml.lengths.cause) =
                        static_cast<uint32_t>(*length);
            } else if (key == "interface") {
                if (auto text = ReadText(v, key, m_faults))
                    xml.interfaceName = *text;
            } else if (key == "xml" || key == "xml-channel") {
                if (const toml::table* t = Table(&value, key))
                    (key == "xml" ? xml.protocolElements : xml.channelParameters) = XmlElements(*t);
            } else if (key == "connections") {
                if (auto n = ReadInteger(v, key, m_faults, 1, 4)) {
                    xml.connections = static_cast<uint32_t>(*n);
                    connectionsWhere = v.where;
                }
            } else if (key == "standby-address") {
                standbyWhere = v.where;
                if (ReadIp(v, key, m_faults))
                    xml.standbyAddress = *ReadText(v, key, m_faults);
            } else if (key == "standby-tcp-port") {
                standbyWhere = v.where;
                if (auto port = ReadInteger(v, key, m_faults, 0, 65535))
                    xml.standbyTcpPort = static_cast<uint32_t>(*port);
            } else if (key == "xml-ports") {
                xml.explicitPorts = true;
                for (const toml::table* t : Tables(&value, key)) {
                    XmlPort port;
                    for (const auto& [pk, pv] : *t) {
                        const std::string name(pk.str());
                        const Value pvv = Val(pv);
                        if (name == "type") {
                            port.type = ReadChoice(pvv, name, {"serial", "virtual", "tcp-server", "tcp-client"})
                                            .value_or("");
                        } else if (name == "tcp-port") {
                            port.tcpPort = static_cast<uint32_t>(ReadInteger(pvv, name, m_faults, 0, 65535).value_or(0));
                        } else if (name == "client-mask" || name == "remote-address") {
                            if (ReadIp(pvv, name, m_faults))
                                port.address = *ReadText(pvv, name, m_faults);
                        } else if (name == "interface") {
                            port.interfaceName = ReadText(pvv, name, m_faults).value_or("");
                        } else {
                            Unknown(Where(m_file, pk), name, {"type", "tcp-port", "client-mask", "remote-address", "interface"});
                        }
                    }
                    if (port.interfaceName.empty())
                        port.interfaceName = "eth0";
                    if (port.address.empty())
                        port.address = "0.0.0.0";
                    xml.ports.push_back(port);
                }
            } else if (key == "tls" || key.rfind("tls-", 0) == 0) {
                ReadTlsKey(key, v, xml.tls, tlsKeys);
            } else if (key == "extra") {
                extra = &value;
            } else if (!GenericKey(Section::Port, key, v, r)) {
                UnknownKey(Section::Port, v.keyWhere.empty() ? v.where : v.keyWhere, key);
            }
        }

        // The protocol by name and role.
        bool master = false;
        if (!protocol.empty() || !role.empty()) {
            if (role.empty()) {
                const bool asMaster = HasRole(protocol, true), asSlave = HasRole(protocol, false);
                if (asMaster && asSlave)
                    m_faults.Add(protocolWhere, "role", "\"" + protocol + "\" runs as master or slave: expected role = \"master\" or \"slave\"");
                master = asMaster && !asSlave;
            } else {
                master = role == "master";
            }
            if (protocol.empty())
                protocol = "iec101";
            const PortProtocol* p = FindPortProtocol(protocol, master, balanced.value_or(false));
            if (p == nullptr) {
                m_faults.Add(protocolWhere, "protocol",
                             "\"" + protocol + "\"" + (balanced.value_or(false) ? " (balanced)" : "") + " is not a " +
                                 (master ? "master" : "slave") + " protocol: expected one of " + PortProtocolNames(master));
            } else {
                uint16_t code = p->code;
                if (configuration.value_or(false)) {
                    if (code != kIecSlaveCode)
                        m_faults.Add(protocolWhere, "configuration-protocol", "only an IEC slave can be the configuration protocol");
                    code = kConfigurationSlaveCode;
                }
                L::Set(L::Port::protocolCode, r, code);
                if (!master)
                    L::Set(L::Port::iecSubVersion, r, p->subVersion);
                m_deviceSubVersion[index] = master ? p->subVersion : 0;
            }
        }
        if (protocolCode)
            L::Set(L::Port::protocolCode, r, static_cast<uint32_t>(*protocolCode));
        if (subVersion)
            L::Set(L::Port::iecSubVersion, r, static_cast<uint32_t>(*subVersion));
        m_portMaster[index] = (L::Get(L::Port::protocolCode, r) & 1u) != 0;

        // The port use and its TCP/IP record.
        uint32_t use = 0;
        if (type == "tcp-server")
            use = 5;
        else if (type == "tcp-client")
            use = 4;
        else if (type == "network")
            use = 3;
        const bool isTcp = use != 0;
        if (!isTcp && tcpKeys)
            m_faults.Add(typeWhere, "type", "a port with TCP settings is a tcp-server, tcp-client or network port");
        CheckTls(xml.tls, tlsKeys, use == 4 || use == 5, typeWhere);
        if (isTcp && flowCode && *flowCode <= 1)
            m_faults.Add(typeWhere, "flow-control", "is for serial lines");
        L::Set(L::Port::flowControlCode, r, flowCode ? static_cast<uint32_t>(*flowCode) : use);
        if (xml.connections > 1 && (type != "tcp-server" || m_portMaster[index] || xml.explicitPorts))
            m_faults.Add(connectionsWhere, "connections",
                         "several connections (a redundancy group) are for a slave protocol's tcp-server port "
                         "without xml-ports");
        if (!standbyWhere.empty() && (type != "tcp-client" || !m_portMaster[index] || protocol != "iec104" ||
                                      xml.explicitPorts || xml.standbyAddress.empty()))
            m_faults.Add(standbyWhere, xml.standbyAddress.empty() ? "standby-tcp-port" : "standby-address",
                         "a standby address is for an iec104 master's tcp-client port without xml-ports, and "
                         "standby-tcp-port needs standby-address");
        xml.isVirtual = type == "virtual";
        if (isTcp && !m_rawTcpIp)
            m_image.tcpIp.push_back(tcp);
        if (extra != nullptr)
            Extra(Val(*extra), record, covered);
        m_image.ports.push_back(record);
        m_portWhere.push_back(where);
        m_portType.push_back(type);
        SerialLineDevice(table, index, type, xml, device, deviceWhere);
    }

    // A serial line the port opens, with the device its "device" key names.
    // A port whose XML ports are all of another kind opens no line.
    void SerialLineDevice(const toml::table& table, uint32_t index, const std::string& type,
                          const XmlPortSettings& xml, const std::optional<std::string>& device,
                          const std::string& deviceWhere)
    {
        bool opensLine = type == "serial";
        if (opensLine && xml.explicitPorts)
            opensLine = std::any_of(xml.ports.begin(), xml.ports.end(),
                                    [](const XmlPort& p) { return p.type == "serial"; });
        if (!opensLine) {
            if (device)
                m_faults.Add(deviceWhere, "device", "only a serial line has a device");
            return;
        }
        if (device && (device->empty() || device->front() != '/' ||
                       std::any_of(device->begin(), device->end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))) {
            m_faults.Add(deviceWhere, "device", "expected the device's absolute path, e.g. \"/dev/ttyUSB0\"");
            return;
        }
        std::string name = "port-" + std::to_string(index);
        if (const auto* n = table.get("name"))
            if (const auto* s = n->as_string())
                name = s->get();
        const uint32_t line = L::Get(L::Port::physicalPortId, m_image.ports.back().data()) + 1;
        if (device)
            for (const auto& [otherLine, other] : m_serialLines)
                if (other.device == *device && otherLine != line)
                    m_faults.Add(deviceWhere, "device",
                                 *device + " is serial line " + std::to_string(otherLine) + " of port \"" +
                                     other.port + "\" already");
        // A line used twice is the cross-checks' fault; the first port keeps it.
        m_serialLines.emplace(line, SerialLine{name, device.value_or(""), Where(m_file, table)});
    }

    // Elements of the XML setup as name = text.
    std::vector<std::pair<std::string, std::string>> XmlElements(const toml::table& table)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, value] : table) {
            std::string text;
            if (const auto* s = value.as_string())
                text = s->get();
            else if (const auto* i = value.as_integer())
                text = std::to_string(i->get());
            else if (const auto* b = value.as_boolean())
                text = b->get() ? "true" : "false";
            else
                m_faults.Add(Where(m_file, value), std::string(k.str()), "expected a text, number or bool");
            out.emplace_back(std::string(k.str()), text);
        }
        return out;
    }

    void Devices(const toml::node* node)
    {
        const auto tables = Tables(node, "device");
        Names(tables, "device");
        for (std::size_t d = 0; d < tables.size(); ++d)
            Device(*tables[d], static_cast<uint32_t>(d));
    }

    void Device(const toml::table& table, uint32_t index)
    {
        Bytes record(L::SubdeviceRecord().size);
        L::SubdeviceRecord().Default(record.data());
        uint8_t* s = record.data();
        const Bytes covered = CoveredBits(Section::Device, 0, record.size());
        const std::string where = Where(m_file, table);
        std::string type = "field";
        std::optional<uint32_t> port;
        std::optional<int64_t> subVersion, portIndex, objectCount;
        std::optional<std::string> protocol;
        std::string protocolWhere = where, portWhere = where;
        const toml::node* extra = nullptr;
        const toml::node* objects = nullptr;
        const toml::node* points = nullptr;
        for (const auto& [k, value] : table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            m_deviceKeyWhere[index][key] = v.where;
            if (key == "name") {
                continue;
            } else if (key == "comment") {
                if (auto text = ReadText(v, key, m_faults))
                    m_deviceComments[index] = *text;
            } else if (key == "type") {
                type = ReadChoice(v, key, {"field", "formulas", "virtual", "dido-module", "main-module"}).value_or(type);
            } else if (key == "port") {
                portWhere = v.where;
                std::string name;
                if (value.as_integer())
                    name = std::to_string(value.as_integer()->get());
                else if (auto text = ReadText(v, key, m_faults))
                    name = *text;
                else
                    continue;
                auto found = m_portIndex.find(name);
                if (found == m_portIndex.end())
                    m_faults.Add(v.where, key, "no port named \"" + name + "\"");
                else
                    port = found->second;
            } else if (key == "port-index") {
                portIndex = ReadInteger(v, key, m_faults, 0, 65535);
            } else if (key == "object-count") {
                objectCount = ReadInteger(v, key, m_faults, 0, 65535);
            } else if (key == "protocol") {
                protocol = ReadText(v, key, m_faults);
                protocolWhere = v.where;
            } else if (key == "sub-version") {
                subVersion = ReadInteger(v, key, m_faults, 0, 65535);
            } else if (key == "link-address-length" || key == "cause-of-transmission-length") {
                if (auto length = ReadInteger(v, key, m_faults, 1, 2)) {
                    XmlFrameLengths& lengths = m_xml.deviceLengths[index];
                    (key == "link-address-length" ? lengths.linkAddress : lengths.cause) =
                        static_cast<uint32_t>(*length);
                }
            } else if (key == "xml") {
                if (const toml::table* t = Table(&value, key))
                    m_xml.deviceElements[index] = XmlElements(*t);
            } else if (key == "object") {
                objects = &value;
            } else if (key == "points") {
                points = &value;
            } else if (key == "extra") {
                extra = &value;
            } else if (!GenericKey(Section::Device, key, v, s)) {
                UnknownKey(Section::Device, v.keyWhere.empty() ? v.where : v.keyWhere, key);
            }
        }
        uint16_t portCode = 0;
        if (type == "formulas")
            L::Set(L::Subdevice::portIndex, s, kFormulaDevicePort);
        else if (type == "virtual")
            L::Set(L::Subdevice::portIndex, s, kVirtualDevicePort);
        else if (type == "dido-module")
            L::Set(L::Subdevice::portIndex, s, kDidoModulePort);
        else if (type == "main-module")
            L::Set(L::Subdevice::portIndex, s, kMainModulePort);
        else if (port) {
            L::Set(L::Subdevice::portIndex, s, *port);
            portCode = static_cast<uint16_t>(L::Get(L::Port::protocolCode, m_image.ports[*port].data()));
            if (!m_portMaster[*port])
                m_faults.Add(portWhere, "port", "port \"" + PortName(*port) + "\" is a slave port: devices are polled on master ports");
            L::Set(L::Subdevice::iecSubVersion, s, m_deviceSubVersion[*port]);
        } else if (!portIndex) {
            m_faults.Add(where, "port", "a field device needs the port it is polled on");
        }
        if (portIndex)
            L::Set(L::Subdevice::portIndex, s, static_cast<uint32_t>(*portIndex));
        if (protocol) {
            auto sub = DeviceProtocolSubVersion(portCode, *protocol);
            if (!sub)
                m_faults.Add(protocolWhere, "protocol",
                             "\"" + *protocol + "\" is not a device protocol of its port: expected " +
                                 (portCode == kIecMasterCode ? "iec101, iec101-balanced, iec103 or iec104"
                                                             : portCode == kModbusMasterCode ? "vip-meter" : "none here"));
            else
                L::Set(L::Subdevice::iecSubVersion, s, *sub);
        }
        if (subVersion)
            L::Set(L::Subdevice::iecSubVersion, s, static_cast<uint32_t>(*subVersion));
        if (extra != nullptr)
            Extra(Val(*extra), record, covered);

        const bool formulas = L::Get(L::Subdevice::portIndex, s) == kFormulaDevicePort;
        const std::size_t first = m_image.objects.size();
        if (objects != nullptr)
            for (const toml::table* t : Tables(objects, "device.object"))
                Object(*t, index, formulas, static_cast<uint32_t>(m_image.objects.size() - first));
        if (points != nullptr)
            PointRows(Val(*points), index, formulas, first);
        LinkState(L::Get(L::Subdevice::portIndex, s), first);
        const std::size_t count = m_image.objects.size() - first;
        if (count > 0xFFFF)
            m_faults.Add(where, "object", "a device holds at most 65535 objects");
        L::Set(L::Subdevice::objectCount, s, static_cast<uint32_t>(objectCount.value_or(static_cast<int64_t>(count))));
        m_image.subdevices.push_back(record);
        m_deviceWhere.push_back(where);
    }

    // The link state of the device whose objects start at record first: the
    // gateway reads a polled device's first record as its link state when
    // that record is a DI without master address. A declared link state is
    // moved to the front; an undeclared DI that the gateway would take for
    // one is refused.
    void LinkState(uint32_t portIndex, std::size_t first)
    {
        const std::size_t end = m_image.objects.size();
        const bool polled = portIndex != kFormulaDevicePort && portIndex != kDidoModulePort && portIndex != kMainModulePort;
        std::optional<std::size_t> declared;
        for (std::size_t i = first; i < end; ++i) {
            if (!m_objectLinkState[i])
                continue;
            if (!polled && portIndex != kFormulaDevicePort)
                m_faults.Add(m_objectWhere[i], "kind", "only a polled device has a link state");
            else if (declared)
                m_faults.Add(m_objectWhere[i], "kind",
                             "a device has one link state (the first is at " + m_objectWhere[*declared] + ")");
            else
                declared = i;
        }
        if (!polled || first == end)
            return;
        if (declared) {
            if (*declared != first)
                MoveToFront(first, *declared);
            return;
        }
        const uint8_t* o = m_image.objects[first].data();
        if (L::Get(L::Object::objectType, o) == 0 && L::Get(L::Object::masterAddress, o) == 0)
            m_faults.Add(m_objectWhere[first], "kind",
                         "a di without master-address as its device's first object is read as the device's link "
                         "state: write kind = \"link-state\" if it is one, else give its master-address or put "
                         "another object first");
    }

    // Moves object record from to position to, the records between one on,
    // with everything kept by record index.
    void MoveToFront(std::size_t to, std::size_t from)
    {
        auto rotate = [&](auto& list) {
            if (list.size() > from)
                std::rotate(list.begin() + static_cast<std::ptrdiff_t>(to),
                            list.begin() + static_cast<std::ptrdiff_t>(from),
                            list.begin() + static_cast<std::ptrdiff_t>(from + 1));
        };
        rotate(m_image.objects);
        rotate(m_objectWhere);
        rotate(m_objectDevice);
        rotate(m_objectLinkState);
        if (m_iec61850.size() > to) {
            // The texts run up to the last object that has one.
            const std::size_t size = m_iec61850.size();
            m_iec61850.resize(std::max(size, from + 1));
            rotate(m_iec61850);
            while (m_iec61850.size() > size && m_iec61850.back().empty())
                m_iec61850.pop_back();
        }
        // The comments of records to ... from, by their new indexes.
        const auto begin = m_objectComments.lower_bound(static_cast<uint32_t>(to));
        const auto end = m_objectComments.upper_bound(static_cast<uint32_t>(from));
        std::vector<std::pair<uint32_t, std::string>> moved;
        for (auto it = begin; it != end; ++it)
            moved.emplace_back(it->first == from ? static_cast<uint32_t>(to) : it->first + 1, std::move(it->second));
        m_objectComments.erase(begin, end);
        for (auto& comment : moved)
            m_objectComments.insert(std::move(comment));
    }

    void PointRows(const Value& v, uint32_t device, bool formulas, std::size_t first)
    {
        auto name = ReadText(v, "points", m_faults);
        if (!name)
            return;
        const std::string path = name->empty() || (*name)[0] == '/' || m_baseDir.empty() ? *name : m_baseDir + "/" + *name;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            m_faults.Add(v.where, "points", "cannot read the point list \"" + path + "\"");
            return;
        }
        // At most one byte more than a point list may hold, so a file that
        // never ends (a device) is refused, not read on.
        std::string text(kMaxPointListBytes + 1, '\0');
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        PointList list;
        try {
            list = ReadPointList(text);
        } catch (const PointListError& e) {
            m_faults.Add(*name + ":" + std::to_string(e.line) + ":" + std::to_string(e.column), "", e.what());
            return;
        }
        for (const auto& row : list.rows) {
            std::vector<std::pair<std::string, Value>> cells;
            for (std::size_t c = 0; c < row.size(); ++c) {
                const std::string where = *name + ":" + std::to_string(row[c].line) + ":" + std::to_string(row[c].column);
                if (c >= list.header.size()) {
                    if (!row[c].text.empty())
                        m_faults.Add(where, "", "a cell beyond the header's columns");
                    continue;
                }
                if (row[c].text.empty())
                    continue;
                cells.emplace_back(list.header[c].text, Value{nullptr, where, row[c].text, {}});
            }
            const std::string rowWhere = *name + ":" + std::to_string(row.empty() ? 0 : row[0].line) + ":1";
            ObjectFrom(cells, rowWhere, device, formulas, static_cast<uint32_t>(m_image.objects.size() - first));
        }
    }

    void Object(const toml::table& table, uint32_t device, bool formulas, uint32_t position)
    {
        std::vector<std::pair<std::string, Value>> cells;
        for (const auto& [k, value] : table)
            cells.emplace_back(std::string(k.str()), Val(value, k));
        ObjectFrom(cells, Where(m_file, table), device, formulas, position);
    }

    void ObjectFrom(const std::vector<std::pair<std::string, Value>>& cells, const std::string& where, uint32_t device,
                    bool formulas, uint32_t position)
    {
        const uint32_t index = static_cast<uint32_t>(m_image.objects.size());
        Bytes record(L::ObjectRecord().size, 0);
        uint8_t* o = record.data();
        // The kind first: it decides which keys the object has.
        std::optional<uint32_t> type;
        bool linkState = false;
        std::string linkStateWhere;
        for (const auto& cell : cells) {
            if (cell.first == "kind" || cell.first == "kind-code") {
                Bytes probe(record.size(), 0);
                if (GenericKey(Section::Object, cell.first, cell.second, probe.data()))
                    type = L::Get(L::Object::objectType, probe.data());
                const Value& v = cell.second;
                const std::string text = v.node ? (v.node->as_string() ? v.node->as_string()->get() : "") : v.text;
                if (cell.first == "kind" && text == "link-state") {
                    linkState = true;
                    linkStateWhere = v.where;
                }
            }
        }
        if (!type) {
            m_faults.Add(where, "kind", "every object needs its kind: di, ai, counter, do, ao, do2 or link-state");
            type = 0;
        }
        if (linkState && device == kNoDevice)
            m_faults.Add(linkStateWhere, "kind", "a link state is the state of a device: give it in its device");
        if (linkState && formulas)
            m_faults.Add(linkStateWhere, "kind", "the formulas device has no link state");
        const uint8_t kinds = KindMask(*type, formulas);
        L::ObjectRecord().Default(o);
        L::Set(L::Object::objectType, o, *type);
        const Bytes covered = CoveredBits(Section::Object, kinds, record.size());
        const Value* extra = nullptr;
        for (const auto& [key, v] : cells) {
            if (key == "kind" || key == "kind-code") {
                continue;
            } else if (key == "comment") {
                if (auto text = ReadText(v, key, m_faults))
                    m_objectComments[index] = *text;
            } else if (key == "iec61850") {
                if (auto text = ReadText(v, key, m_faults)) {
                    if (text->size() > 255)
                        m_faults.Add(v.where, key, "expected at most 255 bytes");
                    if (m_iec61850.size() < index)
                        m_iec61850.resize(index);
                    m_iec61850.resize(std::max<std::size_t>(m_iec61850.size(), index + 1));
                    m_iec61850[index] = *text;
                }
            } else if (key == "raw" && (kinds & (L::kAnalogInput | L::kCounter | L::kAnalogOutput)) &&
                       !(kinds & L::kFormulaResult)) {
                if (auto range = ReadRange(v, key, m_faults)) {
                    SetFloat(L::Object::rawMin, o, range->first);
                    SetFloat(L::Object::rawMax, o, range->second);
                }
            } else if (key == "scale" && (kinds & (L::kAnalogInput | L::kAnalogOutput))) {
                if (auto range = ReadRange(v, key, m_faults)) {
                    SetFloat(L::Object::scaleMin, o, range->first);
                    SetFloat(L::Object::scaleMax, o, range->second);
                }
            } else if (key == "slave-type" && (kinds & L::kAnalogOutput)) {
                auto text = ReadChoice(v, key, {"normalised", "scaled", "float"});
                if (!text)
                    continue;
                const int code = *text == "normalised" ? 0 : *text == "scaled" ? 1 : 2;
                L::Set(L::Object::analogOutputSubTypeLow, o, code & 1);
                L::Set(L::Object::analogOutputSubTypeHigh, o, code >> 1);
            } else if (key == "slave-type-code" && (kinds & L::kAnalogOutput)) {
                if (auto code = ReadInteger(v, key, m_faults, 0, 3)) {
                    L::Set(L::Object::analogOutputSubTypeLow, o, static_cast<uint32_t>(*code & 1));
                    L::Set(L::Object::analogOutputSubTypeHigh, o, static_cast<uint32_t>(*code >> 1));
                }
            } else if (key == "forbidden-ports") {
                if (auto list = PortList(v, key, true))
                    L::Set(L::Object::forbiddenPorts, o, *list);
            } else if (key == "forbidden-ports-code") {
                if (auto code = ReadInteger(v, key, m_faults, 0, 65535))
                    L::Set(L::Object::forbiddenPorts, o, static_cast<uint32_t>(*code));
            } else if (key == "formula" && formulas) {
                if (auto text = ReadText(v, key, m_faults))
                    m_formulaTexts.push_back(FormulaText{position, *text, v.where});
            } else if (key == "delay" && formulas) {
                std::optional<int64_t> units;
                std::string text = v.node && v.node->as_string() ? v.node->as_string()->get() : v.text;
                const bool minutes = text.find("min") != std::string::npos;
                Faults local;
                units = ReadTime(v, key, local, minutes ? 60000 : 100, 255);
                if (!units) {
                    m_faults.Add(v.where, key, "expected a time from \"0 ms\" to \"25500 ms\" in steps of 100 ms, or \"1 min\" to \"255 min\"");
                    continue;
                }
                L::Set(L::Object::formulaDelayCount, o, static_cast<uint32_t>(*units));
                L::Set(L::Object::formulaDelayInMinutes, o, minutes ? 1 : 0);
            } else if (key == "extra") {
                extra = &v;
            } else if (!GenericKey(Section::Object, key, v, o, kinds)) {
                UnknownKey(Section::Object, v.keyWhere.empty() ? v.where : v.keyWhere, key, kinds);
            }
        }
        if (extra != nullptr)
            Extra(*extra, record, covered);
        if (linkState && L::Get(L::Object::masterAddress, o) != 0) {
            std::string at = where;
            for (const auto& [key, v] : cells)
                if (key == "master-address")
                    at = v.where;
            m_faults.Add(at, "master-address",
                         "a link state is the device's own state, not a point it reports: it has no master-address");
        }
        if (formulas && !std::any_of(cells.begin(), cells.end(), [](const auto& c) { return c.first == "formula"; }))
            m_formulaTexts.push_back(FormulaText{position, std::string(), where});
        m_image.objects.push_back(record);
        m_objectWhere.push_back(where);
        m_objectDevice.push_back(device);
        m_objectLinkState.push_back(linkState);
    }

    static void SetFloat(const L::Field& field, uint8_t* record, float value)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        L::Set(field, record, bits);
    }

    void Boards(const toml::table& root)
    {
        if (const toml::table* t = Table(root["main-board-filter"].node(), "main-board-filter")) {
            Bytes block(L::kMainBoardFilterSize);
            L::MainBoardFilterRecord().Default(block.data());
            Filters(*t, Section::MainBoardFilter, block);
            m_image.mainBoardFilter = block;
        }
        for (const toml::table* t : Tables(root["dido-filter"].node(), "dido-filter")) {
            Bytes block(L::kDidoFilterSize);
            L::DidoFilterRecord().Default(block.data());
            Filters(*t, Section::DidoFilter, block);
            m_image.didoFilters.push_back(block);
        }
        if (m_image.didoFilters.size() > 15)
            m_faults.Add(Where(m_file, *root["dido-filter"].node()), "dido-filter", "at most 15 DIDO filter records");
    }

    void Filters(const toml::table& table, Section section, Bytes& block)
    {
        const bool main = section == Section::MainBoardFilter;
        const Bytes covered = CoveredBits(section, 0, block.size());
        const toml::node* extra = nullptr;
        for (const auto& [k, value] : table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            if (key == "di" || key == "ai") {
                const bool di = key == "di";
                const std::size_t count = di ? (main ? 2 : 16) : (main ? 6 : 0);
                const std::size_t at = di ? (main ? L::MainBoardFilter::kDiFilters : L::DidoFilter::kDiFilters)
                                          : L::MainBoardFilter::kAiFilters;
                const std::size_t size = di ? L::DiFilter::kSize : L::AiFilter::kSize;
                const auto tables = Tables(&value, key);
                if (count == 0 || tables.size() > count) {
                    m_faults.Add(v.where, key, "expected at most " + std::to_string(count) + " filters");
                    continue;
                }
                for (std::size_t i = 0; i < tables.size(); ++i) {
                    Bytes filter(block.begin() + static_cast<std::ptrdiff_t>(at + i * size),
                                 block.begin() + static_cast<std::ptrdiff_t>(at + (i + 1) * size));
                    const Section fs = di ? Section::DiFilter : Section::AiFilter;
                    const Bytes fcovered = CoveredBits(fs, 0, size);
                    for (const auto& [fk, fv] : *tables[i]) {
                        const std::string fkey(fk.str());
                        if (fkey == "extra")
                            Extra(Val(fv), filter, fcovered);
                        else if (!GenericKey(fs, fkey, Val(fv), filter.data()))
                            UnknownKey(fs, Where(m_file, fk), fkey);
                    }
                    std::copy(filter.begin(), filter.end(), block.begin() + static_cast<std::ptrdiff_t>(at + i * size));
                }
            } else if (key == "do-pulse-length" && !main) {
                const auto* array = value.as_array();
                if (array == nullptr || array->size() > 4) {
                    m_faults.Add(v.where, key, "expected a list of up to 4 numbers");
                    continue;
                }
                for (std::size_t i = 0; i < array->size(); ++i)
                    if (auto n = ReadInteger(Val(*array->get(i)), key, m_faults, 0, 65535)) {
                        block[L::DidoFilter::kDoPulseLengths + 2 * i] = static_cast<uint8_t>(*n & 0xFF);
                        block[L::DidoFilter::kDoPulseLengths + 2 * i + 1] = static_cast<uint8_t>(*n >> 8);
                    }
            } else if (key == "extra") {
                extra = &value;
            } else if (!GenericKey(section, key, v, block.data())) {
                UnknownKey(section, v.keyWhere.empty() ? v.where : v.keyWhere, key);
            }
        }
        if (extra != nullptr)
            Extra(Val(*extra), block, covered);
    }

    // ---- Formulas and cross-checks ----

    void Formulas()
    {
        if (m_rawFormulaMembers) {
            m_image.formulaMembers = *m_rawFormulaMembers;
            return;
        }
        // Objects by kind name and address, for the operands.
        FormulaObjects objects;
        for (uint32_t i = 0; i < m_image.objects.size(); ++i) {
            const uint8_t* o = m_image.objects[i].data();
            objects.Add(L::Get(L::Object::objectType, o), L::Get(L::Object::slaveAddress, o), i);
        }
        for (const FormulaText& f : m_formulaTexts) {
            if (f.text.empty()) {
                m_faults.Add(f.where, "formula", "an object of the formulas device needs its formula");
                continue;
            }
            std::string error;
            auto members = ParseFormula(f.text, f.position, objects, error);
            if (!members) {
                m_faults.Add(f.where, "formula", error);
                continue;
            }
            for (const Bytes& m : *members)
                m_image.formulaMembers.push_back(m);
        }
    }

    // The frame lengths fit the protocols they are given to: a port's to its
    // slave protocol or to each of its devices, a device's to its own.
    void FrameLengths()
    {
        auto check = [&](const XmlFrameLengths& lengths, uint32_t type, const std::map<std::string, std::string>& where,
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
        for (uint32_t p = 0; p < m_image.ports.size() && p < m_xml.ports.size(); ++p) {
            const XmlFrameLengths& lengths = m_xml.ports[p].lengths;
            if (lengths.Empty())
                continue;
            const uint8_t* r = m_image.ports[p].data();
            const uint16_t code = static_cast<uint16_t>(L::Get(L::Port::protocolCode, r));
            std::set<std::string> reported;
            if (!m_portMaster[p]) {
                check(lengths, SlaveProtocolType(code, static_cast<uint16_t>(L::Get(L::Port::iecSubVersion, r))),
                      m_portKeyWhere[p], reported);
                continue;
            }
            bool any = false;
            for (const Bytes& d : m_image.subdevices) {
                if (L::Get(L::Subdevice::portIndex, d.data()) != p)
                    continue;
                any = true;
                check(lengths, MasterProtocolType(code, static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, d.data()))),
                      m_portKeyWhere[p], reported);
            }
            if (!any)
                check(lengths, MasterProtocolType(code, m_deviceSubVersion[p]), m_portKeyWhere[p], reported);
        }
        for (const auto& [d, lengths] : m_xml.deviceLengths) {
            const uint8_t* s = m_image.subdevices[d].data();
            const uint32_t port = L::Get(L::Subdevice::portIndex, s);
            // No IEC protocol runs where no port is (formulas, modules, the virtual device).
            const uint32_t type =
                port < m_image.ports.size()
                    ? MasterProtocolType(static_cast<uint16_t>(L::Get(L::Port::protocolCode, m_image.ports[port].data())),
                                         static_cast<uint16_t>(L::Get(L::Subdevice::iecSubVersion, s)))
                    : 0xFFFFFFFFu;
            std::set<std::string> reported;
            check(lengths, type, m_deviceKeyWhere[d], reported);
        }
    }

    // The record counts must fit the general block's count fields.
    void Counts()
    {
        const std::string where = m_file + ":1:1";
        auto check = [&](const char* key, std::size_t count, const Gateway::Setup::Layout::Field& field) {
            if (count > field.ValueMask())
                m_faults.Add(where, key,
                             std::to_string(count) + " records do not fit the setup file: at most " +
                                 std::to_string(field.ValueMask()));
        };
        check("port", m_image.ports.size(), L::General::portCount);
        check("port", m_image.tcpIp.size(), L::General::tcpIpCount);
        check("device", m_image.subdevices.size(), L::General::subdeviceCount);
        check("object", m_image.objects.size(), L::General::objectCount);
        check("formula", m_image.formulaMembers.size(), L::General::formulaMemberCount);
    }

    std::string PortName(uint32_t index) const
    {
        for (const auto& [name, i] : m_portIndex)
            if (i == index && name != std::to_string(index))
                return name;
        return std::to_string(index);
    }

    void Checks()
    {
        std::vector<bool> serial;
        for (const std::string& type : m_portType)
            serial.push_back(type == "serial");
        for (const CrossCheckFault& f : CrossChecks(m_image, serial, m_rawTcpIp.has_value(), false,
                                                    [this](uint32_t p) { return PortName(p); })) {
            // A device's address and a port's or device's frame length: the
            // place of its key, when it is written.
            const bool atKey = f.other || f.key.find("-length") != std::string::npos;
            auto where = [&](uint32_t index) -> std::string {
                if (f.record == CrossCheckFault::kObject)
                    return m_objectWhere[index];
                const bool port = f.record == CrossCheckFault::kPort;
                const auto& places = port ? m_portKeyWhere : m_deviceKeyWhere;
                const auto keys = places.find(index);
                if (atKey && keys != places.end())
                    if (const auto key = keys->second.find(f.key); key != keys->second.end())
                        return key->second;
                return port ? m_portWhere[index] : m_deviceWhere[index];
            };
            m_faults.Add(where(f.index), f.key, f.what + (f.other ? " (also at " + where(*f.other) + ")" : ""));
        }
    }

    struct FormulaText {
        uint32_t position;
        std::string text;
        std::string where;
    };

    std::string m_file, m_baseDir;
    Faults m_faults;
    SetupFileImage m_image;
    XmlSettings m_xml;
    std::optional<std::string> m_xmlSetup;
    std::optional<uint16_t> m_lengthWords;
    bool m_commentBlock = true, m_embedXml = true, m_crossChecks = true;
    int m_blockSize = 9;
    std::optional<Bytes> m_tail;
    // A port's tls keys: the files the gateway reads (not looked at here:
    // they are the gateway's), the admitted peers, versions and rekey time.
    void ReadTlsKey(const std::string& key, const Value& v, XmlTls& tls, std::string& tlsKeys)
    {
        if (key == "tls") {
            tls.on = ReadBool(v, key, m_faults).value_or(false);
            return;
        }
        if (tlsKeys.empty())
            tlsKeys = v.where;
        if (key == "tls-ca" || key == "tls-certificate" || key == "tls-key" || key == "tls-crl") {
            if (auto text = ReadText(v, key, m_faults))
                (key == "tls-ca" ? tls.ca : key == "tls-certificate" ? tls.certificate : key == "tls-key" ? tls.key : tls.crl) = *text;
        } else if (key == "tls-peer-names") {
            const auto* array = v.node ? v.node->as_array() : nullptr;
            tls.peerNames.clear();
            for (std::size_t i = 0; array && i < array->size(); ++i) {
                if (const auto* name = array->get(i)->as_string())
                    tls.peerNames.push_back(name->get());
                else
                    array = nullptr;
            }
            if (array == nullptr)
                m_faults.Add(v.where, key, "expected a list of subject names, DNS names or \"SHA256:<hex>\" fingerprints");
        } else if (key == "tls-versions") {
            bool v12 = false, v13 = false;
            const auto text = ReadText(v, key, m_faults);
            if (text && Gateway::Port::Network::TlsSetup::ParseVersions(*text, v12, v13))
                tls.versions = v12 && v13 ? "1.2 1.3" : v13 ? "1.3" : "1.2";
            else if (text)
                m_faults.Add(v.where, key, "expected \"1.2 1.3\", \"1.3\" or \"1.2\"");
        } else if (key == "tls-rekey") {
            if (auto minutes = ReadInteger(v, key, m_faults, 0, 10080))
                tls.rekeyMinutes = static_cast<uint32_t>(*minutes);
        } else {
            UnknownKey(Section::Port, v.keyWhere.empty() ? v.where : v.keyWhere, key);
        }
    }

    void CheckTls(const XmlTls& tls, const std::string& tlsKeys, bool tcp, const std::string& where)
    {
        if ((tls.on || !tlsKeys.empty()) && !tcp)
            m_faults.Add(where, "tls", "TLS is for tcp-server and tcp-client ports");
        else if (!tls.on && !tlsKeys.empty())
            m_faults.Add(tlsKeys, "tls", "tls-... keys without tls = true");
        else if (tls.on && (tls.ca.empty() || tls.certificate.empty() || tls.key.empty()))
            m_faults.Add(where, "tls", "tls = true needs tls-ca, tls-certificate and tls-key");
    }

    std::optional<std::vector<Bytes>> m_rawTcpIp, m_rawFormulaMembers;
    std::map<std::string, uint32_t> m_portIndex;
    std::map<uint32_t, uint16_t> m_deviceSubVersion;
    std::map<uint32_t, bool> m_portMaster;
    std::vector<std::string> m_portWhere, m_portType, m_deviceWhere, m_objectWhere;
    std::vector<uint32_t> m_objectDevice;
    std::vector<bool> m_objectLinkState;  // by record: declared as its device's link state
    std::map<uint32_t, std::map<std::string, std::string>> m_deviceKeyWhere;  // device -> key -> its value's place
    std::map<uint32_t, std::map<std::string, std::string>> m_portKeyWhere;    // port -> key -> its value's place
    std::map<uint32_t, std::string> m_objectComments, m_deviceComments, m_portComments;
    std::map<uint32_t, SerialLine> m_serialLines;
    std::vector<std::string> m_iec61850;
    std::vector<FormulaText> m_formulaTexts;
};

} // namespace

BuiltPlant BuildPlant(const std::string& text, const std::string& name, const std::string& baseDir)
{
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        throw DescriptionError({name + ":" + std::to_string(begin.line) + ":" + std::to_string(begin.column) + ": " +
                                std::string(e.description())});
    }
    return Builder(name, baseDir).Build(root);
}

BuiltPlant BuildPlantFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw DescriptionError({path + ": cannot read the file"});
    std::ostringstream text;
    text << in.rdbuf();
    const auto slash = path.rfind('/');
    return BuildPlant(text.str(), path, slash == std::string::npos ? std::string(".") : path.substr(0, slash));
}

} // namespace Gateway::SetupTool
