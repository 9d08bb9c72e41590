// Reading a plant description into the plant model: every key of every
// table read into its record's keys or its setting, with the place it stands
// at, and what the description's own keys decide for a record beyond them.
// No record is made here (see EncodePlant).
#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "port/network/TcpIpServerSetup.h"
#include "port/network/TlsSetup.h"
#include "setup/binary/SetupFileFrame.h"
#include "setuptool/PlantFormulas.h"
#include "setuptool/PlantModel.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/PointList.h"
#include "setuptool/SettingKeys.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

namespace {

using Gateway::Setup::Frame::kFormulaDevicePort;
// Stands in for a device index on objects of the top-level object list. MetricNames uses it as a
// key too, so these objects share one set of metric names.
constexpr uint32_t kNoDevice = ObjectModel::kNoDevice;

// Reads one description into its plant model, section by section; each
// fault of reading goes to faults with the part of the description it is in.
class Reader {
public:
    // Keeps a reference to faults, which must outlive the reader. The file name goes into shared
    // storage because each place made from it refers to that one copy.
    Reader(const std::string& file, std::string baseDir, Faults& faults)
        : m_baseDir(std::move(baseDir)), m_faults(faults)
    {
        m_plant.file = std::make_shared<const std::string>(file);
    }

    // The order of the sections carries their dependencies. Ports come before anything that refers
    // to a port by name, and devices before the objects of no device, so that record indexes
    // follow that order. Formulas and metric names need every object at its final index, and
    // PairPorts needs the ports and the pair. The model is moved out at the end, so a reader
    // serves one call.
    PlantModel Read(const toml::table& root)
    {
        m_faults.In(Part::Top);
        for (const auto& [key, node] : root) {
            const std::string k(key.str());
            if (k != "general" && k != "xml" && k != "port" && k != "device" && k != "object" &&
                k != "main-board-filter" && k != "dido-filter" && k != "pair" && k != "journal")
                Unknown(PlaceOf(m_plant.file, key), k,
                        {"general", "xml", "port", "device", "object", "main-board-filter", "dido-filter", "pair",
                         "journal"});
        }
        // Read while the part is still Top, so faults of these two sections are filed there; Ports
        // then sets its own part.
        Pair(root["pair"].node());
        Journal(root["journal"].node());
        Ports(root["port"].node());
        m_faults.In(Part::General);
        General(root["general"].node());
        m_faults.In(Part::Xml);
        Xml(root["xml"].node());
        Devices(root["device"].node());
        // Objects of no device follow those of the devices.
        m_faults.In(Part::Objects);
        for (const toml::table* t : Tables(root["object"].node(), "object"))
            Object(*t, kNoDevice, false, 0);
        m_faults.In(Part::Boards);
        Boards(root);
        m_faults.In(Part::Formulas);
        Formulas();
        MetricNames();
        PairPorts();
        return std::move(m_plant);
    }

private:
    // ---- Helpers ----

    void Unknown(const Place& where, const std::string& key, const std::vector<std::string>& known)
    {
        // An empty result means no known key is close enough, and then the message makes no
        // suggestion rather than a misleading one.
        const std::string best = Nearest(key, known);
        m_faults.Add(where, key, best.empty() ? "unknown key" : "unknown key (did you mean " + best + "?)");
    }

    void UnknownKey(Section section, const Place& where, const std::string& key, uint8_t kinds = 0)
    {
        // The key exists for some other kind of object, so a spelling hint would mislead. This
        // needs the object's kinds; callers of other sections leave them at 0 and get the plain
        // message.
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
        // ReadText has already reported a value that is no text, so nullopt is returned without a
        // second fault. Only a text outside the list is reported here, together with the allowed
        // names.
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

    // For values whose key's place is not needed. The overload below also records where the key
    // stands, so that a fault about the key itself can point at the name instead of at the value.
    Value Val(const toml::node& node) const { return Value{&node, PlaceOf(m_plant.file, node), {}, {}}; }
    Value Val(const toml::node& node, const toml::key& key) const
    {
        return Value{&node, PlaceOf(m_plant.file, node), {}, PlaceOf(m_plant.file, key)};
    }

    const toml::table* Table(const toml::node* node, const std::string& key)
    {
        // An absent section is no fault, a value of another type is one. Both give null, so a
        // caller only has to stop.
        if (node == nullptr)
            return nullptr;
        if (const auto* t = node->as_table())
            return t;
        m_faults.Add(PlaceOf(m_plant.file, *node), key, "expected a table");
        return nullptr;
    }

    // Collects the elements that are tables, as pointers into the parsed document, which must stay
    // alive while they are used. An element of another type is reported and left out, so later
    // tables move up one index; the fault already marks the description as wrong.
    std::vector<const toml::table*> Tables(const toml::node* node, const std::string& key)
    {
        std::vector<const toml::table*> out;
        if (node == nullptr)
            return out;
        const auto* array = node->as_array();
        // A single table in place of a list lands here as well: [port] is refused where [[port]]
        // is needed.
        if (array == nullptr) {
            m_faults.Add(PlaceOf(m_plant.file, *node), key, "expected [[" + key + "]] tables");
            return out;
        }
        for (const auto& element : *array) {
            if (const auto* t = element.as_table())
                out.push_back(t);
            else
                m_faults.Add(PlaceOf(m_plant.file, element), key, "expected a table");
        }
        return out;
    }

    // "extra": the record bits no key names, as hex, into the record's keys.
    void Extra(const Value& v, RecordKeys& keys, std::size_t size)
    {
        auto text = ReadText(v, "extra", m_faults);
        if (!text)
            return;
        auto bytes = ReadHex(*text);
        // The length must match the record exactly, because the bytes stand for bits of the whole
        // record. On a fault the record's keys stay as they were.
        if (!bytes || bytes->size() != size) {
            m_faults.Add(v.where, "extra", "expected " + std::to_string(size) + " bytes in hex");
            return;
        }
        keys.extra = std::move(*bytes);
    }

    // A generic key of a section into the record's keys: the field by its
    // codec, or KEY-code for an enumerated key. False when the key is not
    // one of these.
    bool GenericKey(Section section, const std::string& key, const Value& v, RecordKeys& keys, uint8_t kinds = 0)
    {
        // True means the key was recognised, even when its value did not parse: the parse has then
        // added its fault, and a false would make the caller call the key unknown on top. For
        // objects a spec counts only when it applies to the object's kind.
        const KeySpec* spec = FindKey(section, key, kinds);
        if (spec != nullptr && section == Section::Object && !Applies(*spec, kinds))
            spec = nullptr;
        if (spec != nullptr && spec->codec != Codec::Special) {
            if (auto data = ParseKeyData(*spec, v, m_faults, spec->overrides ? nullptr : &m_plant.portIndex))
                keys.keys.push_back(KeySetting{spec, std::move(*data), v.where});
            return true;
        }
        // The length test keeps a bare "-code" from being looked up as an empty name. For example
        // "kind-code" drops its last five characters and looks up "kind"; the number is then
        // limited to what that field can hold.
        if (key.size() > 5 && key.compare(key.size() - 5, 5, "-code") == 0) {
            const KeySpec* base = FindKey(section, key.substr(0, key.size() - 5), kinds);
            if (base != nullptr && base->codec == Codec::Enum && (section != Section::Object || Applies(*base, kinds))) {
                // Stored under the base key's spec, so "kind" and "kind-code" write the same
                // field. The data is a number here, whereas the named form may hold another type,
                // which matters to readers of the setting.
                if (auto raw = ReadInteger(v, key, m_faults, 0, KeyValueMask(*base)))
                    keys.keys.push_back(KeySetting{base, KeyData{static_cast<uint32_t>(*raw)}, v.where});
                return true;
            }
        }
        return false;
    }

    // The key a record's keys give (the last, when given twice); null when
    // none does.
    static const KeySetting* Given(const RecordKeys& keys, const char* key)
    {
        // Runs through the whole list instead of stopping at the first match, which is what makes
        // the last setting win. The pointer is into the vector and ends with the next push.
        const KeySetting* found = nullptr;
        for (const KeySetting& k : keys.keys)
            if (std::strcmp(k.spec->key, key) == 0)
                found = &k;
        return found;
    }
    static std::optional<std::string> GivenText(const RecordKeys& keys, const char* key)
    {
        // Only for keys whose data is a text: std::get throws when the setting holds another type.
        // GivenFlag has the same rule for keys that hold a bool.
        const KeySetting* k = Given(keys, key);
        return k ? std::optional<std::string>(std::get<std::string>(k->data)) : std::nullopt;
    }
    static std::optional<bool> GivenFlag(const RecordKeys& keys, const char* key)
    {
        const KeySetting* k = Given(keys, key);
        return k ? std::optional<bool>(std::get<bool>(k->data)) : std::nullopt;
    }

    // A text of the model rather than of a record (a comment, an IEC 61850
    // reference), by its key's codec.
    std::optional<std::string> TextSetting(Section section, const std::string& key, const Value& v)
    {
        // The lookup is not checked, so the key must be in the section's key table and have a
        // codec that yields a text.
        auto data = ParseKeyData(*FindKey(section, key), v, m_faults);
        return data ? std::optional<std::string>(std::move(std::get<std::string>(*data))) : std::nullopt;
    }

    // The keys every port and device has that its record does not hold: its
    // name (read with the names of its kind) and its comment. False for any
    // other key.
    bool NameOrComment(Section section, const std::string& key, const Value& v,
                       std::map<uint32_t, std::string>& comments, uint32_t index)
    {
        // A comment that does not read is still consumed, as its fault is already recorded. The
        // name is only recognised here, because Names has gone through all tables before.
        if (key == "comment") {
            if (auto text = TextSetting(section, key, v))
                comments[index] = *text;
            return true;
        }
        return key == "name";
    }

    // ---- Sections ----

    void General(const toml::node* node)
    {
        // Keys are tried from the special to the general: file settings first, then the keys with
        // a form of their own, and last the record's fields. A key none of them takes is reported
        // as unknown.
        const toml::table* table = Table(node, "general");
        if (table == nullptr)
            return;
        RecordKeys& keys = m_plant.general;
        const toml::node* extra = nullptr;
        for (const auto& [k, value] : *table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            if (ReadSetting(FileSettingKeys(), key, v, m_plant.fileSettings, m_faults)) {
                continue;
            } else if (key == "extra") {
                extra = &value;
            } else if (key == "machine-actions") {
                MachineActions(value, v);
            } else if (key == "modem") {
                if (auto bytes = HexValue(v, key, L::kModemSize))
                    m_plant.modem = *bytes;
            } else if (key == "tail") {
                // Size 0 tells HexValue to take any length, unlike the modem block above, whose
                // size is fixed.
                if (auto bytes = HexValue(v, key, 0))
                    m_plant.tail = *bytes;
            } else if (key == "tcp-ip-records" || key == "formula-members") {
                // Two lists share this branch and differ only in record size and target. A record
                // that does not read is reported and left out. The list is set even when it is
                // empty, and a set list of formula members makes Formulas skip compiling the
                // formula texts.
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
                (tcp ? m_plant.rawTcpIp : m_plant.rawFormulaMembers) = records;
            } else if (!GenericKey(Section::General, key, v, keys)) {
                UnknownKey(Section::General, v.KeyPlace(), key);
            }
        }
        if (extra != nullptr)
            Extra(Val(*extra), keys, L::GeneralRecord().size);
    }

    // [journal]: the event journal's capacity and sync policy, each key the
    // option file's journal.<key>.
    void Journal(const toml::node* node)
    {
        // Values are checked here but kept as text under "journal." and the key, so capacity-mb =
        // 512 becomes journal.capacity-mb with "512". A value that fails its check stores nothing.
        const toml::table* table = Table(node, "journal");
        if (table == nullptr)
            return;
        struct Range {
            const char* key;
            int64_t min, max;
            const char* what;
        };
        // Both limits are allowed values: sync-ms = 0 passes while capacity-mb = 0 is refused. A
        // new key needs a row here and a place in the list of known names given to Unknown below.
        static const Range ranges[] = {
            {"capacity-events", 1000, 100000000, "events the journal keeps at least"},
            {"capacity-mb", 1, 1048576, "MiB of disk at most"},
            {"sync-ms", 0, 3600000, "milliseconds an event stays unsynced at most"},
            {"sync-events", 1, 10000000, "events unsynced at most"},
        };
        for (const auto& [k, value] : *table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            // Handled apart from the ranges because it is the one key with a bool.
            if (key == "enabled") {
                if (const auto* b = value.as_boolean())
                    m_plant.journal["journal.enabled"] = b->get() ? "true" : "false";
                else
                    m_faults.Add(v.where, key, "expected true or false");
                continue;
            }
            const Range* range = nullptr;
            for (const Range& r : ranges)
                if (key == r.key)
                    range = &r;
            if (range == nullptr) {
                Unknown(v.KeyPlace(), key, {"enabled", "capacity-events", "capacity-mb", "sync-ms", "sync-events"});
                continue;
            }
            const auto* n = value.as_integer();
            // A floating-point value such as 1000.0 is no integer for the parser and is refused
            // with the same message as a number out of range.
            if (n == nullptr || n->get() < range->min || n->get() > range->max) {
                m_faults.Add(v.where, key, std::string("expected a whole number from ") + std::to_string(range->min) +
                                               " to " + std::to_string(range->max) + " (" + range->what + ")");
                continue;
            }
            m_plant.journal["journal." + key] = std::to_string(n->get());
        }
    }

    // [pair]: each key as the pair file's line, read and checked by the
    // gateway's own reader of that file; its fault goes where the key stands.
    void Pair(const toml::node* node)
    {
        const toml::table* table = Table(node, "pair");
        if (table == nullptr)
            return;
        std::string text = "side = a\n";
        std::vector<Place> places{PlaceOf(m_plant.file, *node)};
        m_pairPlace = places.front();
        for (const auto& [k, value] : *table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            std::string line;
            if (const auto* n = value.as_integer()) {
                line = std::to_string(n->get());
            } else if (const auto* t = value.as_string()) {
                line = t->get();
                // A line break inside a value would add a line without a place, and the faults of
                // all later keys would point at the wrong key.
                if (line.find_first_of("\r\n#") != std::string::npos) {
                    m_faults.Add(v.where, key, "expected one line of text without #");
                    continue;
                }
            } else if (const auto* list = value.as_array(); list != nullptr && key == "force-centres") {
                // The names of ports, one line separated by commas.
                bool names = true;
                for (const auto& element : *list) {
                    const auto* name = element.as_string();
                    // Once one element fails, names stays false and nothing more is appended. A
                    // comma inside a name is refused because it separates names in the line: ["A",
                    // "B"] becomes "A, B".
                    names = names && name != nullptr && !name->get().empty() &&
                            name->get().find_first_of(",\r\n#") == std::string::npos;
                    if (names)
                        line += (line.empty() ? "" : ", ") + name->get();
                }
                if (!names || list->empty()) {
                    m_faults.Add(v.where, key, "expected a list of the names of centres' ports (iec104 or iec101 slaves)");
                    continue;
                }
            } else {
                m_faults.Add(v.where, key, "expected a text or a number");
                continue;
            }
            if (key == "side") {
                m_faults.Add(v.KeyPlace(), key, "the side is the box's, not the plant's: kavex-setup build --pair-side a|b");
                continue;
            }
            // One line of text and one place, added together; a key skipped above adds neither.
            text += key + " = " + line + "\n";
            places.push_back(v.KeyPlace());
            // PairPorts reports unknown centres at this place, which until now was that of the
            // whole table.
            if (key == "force-centres")
                m_pairPlace = v.KeyPlace();
        }
        try {
            // The empty second argument leaves the messages without a file name in front, so they
            // begin with the colon the code below looks for.
            m_plant.pair = Gateway::Pair::ParsePairSettings(text, "");
        } catch (const Gateway::Pair::PairSettingsError& e) {
            // ":LINE: key: what" of a key's line, ": key: what" of the table.
            std::string what = e.what();
            Place where = places.front();
            // A digit after the colon tells a fault of a line from one of the whole text. With
            // ":3: mode: bad" the number is 3, the remainder " mode: bad", and the place is
            // places[2], that of the second key.
            if (what.size() > 1 && what[0] == ':' && std::isdigit(static_cast<unsigned char>(what[1]))) {
                const std::size_t line = std::stoul(what.substr(1));
                what = what.substr(what.find(':', 1) + 1);
                if (line >= 2 && line - 1 < places.size())
                    where = places[line - 1];
            } else {
                what = what.substr(1);
            }
            // Both forms now start with a space. In " mode: bad" the search finds position 5, so
            // characters 1 to 4 are the key and the message starts at 7. Without a second colon
            // the whole text is reported under "pair".
            const std::size_t colon = what.find(": ", 1);
            m_faults.Add(where, colon == std::string::npos ? "pair" : what.substr(1, colon - 1),
                         colon == std::string::npos ? what : what.substr(colon + 2));
        }
    }

    // The ports a pair's standby cannot be held back on yet: it polls no
    // device (masters), confirms no STARTDT (104 slaves) and holds no MQTT
    // session (edge nodes), but a slave on a serial line would answer
    // beside the active side.
    void PairPorts()
    {
        // Without a pair there is nothing to hold back. With one, this runs after Ports, since it
        // needs each port's final code, whether it opens a line and the list of mqtt ports.
        if (!m_plant.pair)
            return;
        // A centre's station goes by its port's name in the pair's force
        // (the name force-centres grants, whatever the port's comment).
        for (uint32_t i = 0; i < m_plant.ports.size() && i < m_plant.xml.ports.size(); ++i)
            if (!m_plant.ports[i].master && m_plant.ports[i].protocolCode == kIecSlaveCode)
                m_plant.xml.ports[i].portName = m_plant.PortName(i);
        // The centres granted the force: IEC slave ports of the plant.
        for (const std::string& centre : m_plant.pair->forceCentres) {
            // Compares with the IEC slave code alone, so a port running the configuration protocol
            // does not count as a centre, although it was described as an IEC slave. A port given
            // by a name, or by its number when it has none, can match.
            bool found = false;
            for (uint32_t i = 0; i < m_plant.ports.size(); ++i)
                found = found || (m_plant.PortName(i) == centre && !m_plant.ports[i].master &&
                                  m_plant.ports[i].protocolCode == kIecSlaveCode);
            if (!found)
                m_faults.Add(m_pairPlace, "force-centres",
                             "\"" + centre + "\" is no port of an iec104 or iec101 slave (a centre) of the plant");
        }
        for (uint32_t i = 0; i < m_plant.ports.size(); ++i) {
            const PortModel& port = m_plant.ports[i];
            const bool mqtt = std::find(m_plant.mqttPorts.begin(), m_plant.mqttPorts.end(), i) != m_plant.mqttPorts.end();
            // What remains is a slave with a protocol on a line it opens. A serial port without
            // any protocol passes, and so does one whose xml-ports contain no serial entry,
            // because its opensLine is false.
            if (mqtt || !(port.opensLine && !port.master && port.protocolCode))
                continue;
            // Moves the current part to this port, so that the fault is filed with the port's own
            // although the port was read long before.
            m_faults.In(Part::Ports, i);
            m_faults.Add(port.place, "pair",
                         "port \"" + m_plant.PortName(i) +
                             "\" (a slave on a serial line) would act on the standby side too: a pair holds back "
                             "masters, 104 slaves and MQTT edge nodes only");
        }
    }

    // [general] machine-actions: a list of "clock", "network", "reboot",
    // each at most once; [] grants nothing.
    void MachineActions(const toml::node& value, const Value& v)
    {
        using Gateway::System::MachineAction;
        // One text for both faults below, a value that is no list and an unknown element.
        const char* const expected = "expected a list of \"clock\", \"network\" and \"reboot\" (none: [])";
        const auto* array = value.as_array();
        if (array == nullptr) {
            m_faults.Add(v.where, "machine-actions", expected);
            return;
        }
        Gateway::System::MachineGrants& grants = m_plant.machineActions;
        for (const auto& element : *array) {
            const Value item = Val(element);
            const auto* text = element.as_string();
            bool known = false;
            // Compares with the name of each action, so the spelling is defined by
            // MachineActionName alone. An element that is no text matches none, leaves known false
            // and is reported after the loop. A new action must be added to this list to be
            // accepted.
            for (MachineAction action : {MachineAction::Clock, MachineAction::Network, MachineAction::Reboot}) {
                if (text == nullptr || text->get() != Gateway::System::MachineActionName(action))
                    continue;
                known = true;
                // Asked before the action is added, otherwise the first mention would already look
                // like a second.
                if (grants.Has(action))
                    m_faults.Add(item.where, "machine-actions", "\"" + text->get() + "\" is given twice");
                grants.Add(action);
            }
            if (!known)
                m_faults.Add(item.where, "machine-actions",
                             (text != nullptr ? "\"" + text->get() + "\" is no machine action: " : std::string()) +
                                 expected);
        }
    }

    // With size 0 each length is accepted, otherwise the text must give exactly that many bytes.
    // Nullopt comes with a fault already recorded, so callers simply skip the value.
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
            if (ReadSetting(XmlSettingKeys(), key, v, m_plant.xml, m_faults)) {
                // Settings of the XML file are tried first. Two keys of this section are about the
                // description itself and go to the plant model instead.
                continue;
            } else if (const KeySpec* spec = FindKey(Section::Xml, key); spec && IsDescriptionCodec(spec->codec)) {
                if (auto data = ParseKeyData(*spec, v, m_faults)) {
                    // Any description key other than "setup" is read as a bool here. A further one
                    // with a text would make std::get throw, so it needs a branch of its own.
                    if (key == "setup")
                        m_plant.xmlSetup = std::get<std::string>(*data);
                    else
                        m_plant.embedXml = std::get<bool>(*data);
                }
            } else if (key == "interface") {
                // Each table gives one interface, added even when some of its keys are absent or
                // did not read; those stay empty texts.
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
                            Unknown(PlaceOf(m_plant.file, ik), name, {"name", "address", "netmask"});
                    }
                    m_plant.xml.interfaces.push_back(i);
                }
            } else {
                UnknownKey(Section::Xml, v.KeyPlace(), key);
            }
        }
    }

    // The names of the tables ("what-N" when a table gives none), each once.
    std::map<std::string, uint32_t> Names(const std::vector<const toml::table*>& tables, const std::string& what)
    {
        // The map goes from name to table index. A name already taken is reported and keeps its
        // first owner, so references resolve to the earlier table. This covers generated names as
        // well: a first table named "port-1" collides with a second table that has no name.
        std::map<std::string, uint32_t> names;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            std::string name = what + "-" + std::to_string(i);
            if (const auto* n = tables[i]->get("name"))
                if (auto text = ReadText(Val(*n), "name", m_faults))
                    name = *text;
            if (!names.emplace(name, static_cast<uint32_t>(i)).second)
                m_faults.Add(PlaceOf(m_plant.file, *tables[i]), "name", "a second " + what + " named \"" + name + "\"");
        }
        return names;
    }

    // Builds the index of names before it reads any port, then sizes both port lists once. Port
    // and CheckMqtt hold references into these lists, and growing them port by port would leave
    // such references dangling.
    void Ports(const toml::node* node)
    {
        m_faults.In(Part::Ports);
        const auto tables = Tables(node, "port");
        // Names first: other sections refer to ports, by name or number.
        m_plant.portIndex = Names(tables, "port");
        // emplace does not overwrite, so a real name beats a number: when the first port is named
        // "1", that text means port 0 and not the port at index 1.
        for (std::size_t i = 0; i < tables.size(); ++i)
            m_plant.portIndex.emplace(std::to_string(i), static_cast<uint32_t>(i));
        // The limit is reported, but the ports are read all the same, so their own faults appear
        // in the same run.
        if (tables.size() > 255)
            m_faults.Add(PlaceOf(m_plant.file, *node), "port", "at most 255 ports");
        m_plant.xml.ports.resize(tables.size());
        m_plant.ports.resize(tables.size());
        for (std::size_t i = 0; i < tables.size(); ++i) {
            m_faults.In(Part::Ports, static_cast<uint32_t>(i));
            Port(*tables[i], static_cast<uint32_t>(i));
        }
    }

    // Works in two passes. The loop reads each key into the record, the XML settings or a local,
    // in whatever order the table gives them. Only afterwards are values compared that depend on
    // each other, such as type, role and protocol, because within the loop the deciding key may
    // not have been read yet.
    void Port(const toml::table& table, uint32_t index)
    {
        XmlPortSettings& xml = m_plant.xml.ports[index];
        PortModel& model = m_plant.ports[index];
        RecordKeys& keys = model.record;
        const Place where = PlaceOf(m_plant.file, table);
        model.place = where;

        // These locals remember that a group of keys was used, and where, so the checks after the
        // loop can point at the keys themselves.
        bool tcpKeys = false;
        Place tlsKeys;  // where the first tls-... key stands
        XmlMqtt mqtt;
        Place mqttKeys;  // where the first mqtt key stands
        const toml::node* extra = nullptr;
        Place connectionsWhere, standbyWhere, selectWhere;
        std::optional<std::string> device;
        Place deviceWhere;

        // A port without a comment goes by its name (not the "port-N" a
        // table without one gets): the gateway shows its channel by the
        // comment (log, monitoring).
        if (table.get("comment") == nullptr)
            if (const auto* name = table.get("name"); name != nullptr && name->is_string() &&
                                                      name->as_string()->get() != "port-" + std::to_string(index))
                m_plant.comments.ports[index] = name->as_string()->get();
        for (const auto& [k, value] : table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            // Noted before the value is read, so that valueWhere finds the place even of a value
            // that was refused.
            model.keys[key] = v.where;
            if (NameOrComment(Section::Port, key, v, m_plant.comments.ports, index)) {
                continue;
            } else if (key == "device") {
                deviceWhere = v.where;
                device = ReadText(v, key, m_faults);
            } else if (const KeySpec* spec = FindKey(Section::Port, key); spec != nullptr && spec->tcpIp) {
                // Fields of the TCP/IP record are collected apart from those of the port record.
                // tcpKeys lets the checks below refuse them on a port whose type has no such
                // record.
                tcpKeys = true;
                GenericKey(Section::Port, key, v, model.tcpRecord);
            } else if (ReadSetting(FrameLengthKeys(), key, v, xml.lengths, m_faults)) {
                continue;
            } else if (key == "xml" || key == "xml-channel") {
                if (const toml::table* t = Table(&value, key))
                    (key == "xml" ? xml.protocolElements : xml.channelParameters) = XmlElements(*t);
            } else if (key == "standby-address") {
                // An address: checked here, before the table's text reading.
                standbyWhere = v.where;
                // The address is checked first, and the text is dereferenced only when that check
                // has passed.
                if (ReadIp(v, key, m_faults))
                    xml.standbyAddress = *ReadText(v, key, m_faults);
            } else if (key == "listen-address" || key.rfind("web-", 0) == 0) {
                // Checked below, once the port's type and protocol are known.
                if (!ReadSetting(PortSettingKeys(), key, v, xml, m_faults))
                    UnknownKey(Section::Port, v.KeyPlace(), key);
            } else if (ReadSetting(PortSettingKeys(), key, v, xml, m_faults)) {
                // Listen, web and standby-address keys were taken by branches above, so the last
                // else stands for standby-tcp-port. A new key in the port settings would end up
                // there too and be judged as a standby key, unless it gets its own branch before.
                if (key == "connections")
                    connectionsWhere = v.where;
                else if (key == "select-timeout")
                    selectWhere = v.where;
                else
                    standbyWhere = v.where;
            } else if (key == "xml-ports") {
                // Set even when the list turns out empty: the key alone says that the port's XML
                // entries are given by hand, which several rules below exclude.
                xml.explicitPorts = true;
                for (const toml::table* t : Tables(&value, key)) {
                    XmlPort port;
                    Place listenWhere;
                    for (const auto& [pk, pv] : *t) {
                        const std::string name(pk.str());
                        const Value pvv = Val(pv);
                        if (name == "type") {
                            port.type = ReadChoice(pvv, name, {"serial", "virtual", "tcp-server", "tcp-client"})
                                            .value_or("");
                        } else if (name == "tcp-port") {
                            port.tcpPort = static_cast<uint32_t>(ReadInteger(pvv, name, m_faults, 0, 65535).value_or(0));
                        } else if (name == "client-mask" || name == "remote-address") {
                            // Both names fill the same field, a mask for a server entry or an
                            // address for a client entry, so an entry should carry the one that
                            // suits its type.
                            if (ReadIp(pvv, name, m_faults))
                                port.address = *ReadText(pvv, name, m_faults);
                        } else if (name == "interface") {
                            port.interfaceName = ReadText(pvv, name, m_faults).value_or("");
                        } else if (name == "listen-address") {
                            port.listenAddress = ReadText(pvv, name, m_faults).value_or("");
                            listenWhere = pvv.where;
                        } else {
                            Unknown(PlaceOf(m_plant.file, pk), name,
                                    {"type", "tcp-port", "client-mask", "remote-address", "interface", "listen-address"});
                        }
                    }
                    // Checked once the entry's type is read.
                    if (!port.listenAddress.empty())
                        CheckListenAddress(port.listenAddress, port.type == "tcp-server", listenWhere);
                    // The defaults are filled in once the entry's keys are read, so a value that
                    // did not read gets them as well, next to its fault.
                    if (port.interfaceName.empty())
                        port.interfaceName = "eth0";
                    if (port.address.empty())
                        port.address = "0.0.0.0";
                    xml.ports.push_back(port);
                }
            } else if (key == "tls" || key.rfind("tls-", 0) == 0) {
                ReadTlsKey(key, v, xml.tls, tlsKeys);
            } else if (ReadSetting(MqttSettingKeys(), key, v, mqtt, m_faults)) {
                // Keeps the first key's place only. CheckMqtt uses it both as the place of a fault
                // and as the sign that any mqtt key was given.
                if (!mqttKeys.Known())
                    mqttKeys = v.where;
            } else if (key == "extra") {
                extra = &value;
            } else if (!GenericKey(Section::Port, key, v, keys)) {
                UnknownKey(Section::Port, v.KeyPlace(), key);
            }
        }

        // Values that decide others.
        // A fault about a key's value names where the value stands, also
        // when the value did not read; the port's table when it is not given.
        auto valueWhere = [&](const char* key) {
            const auto given = model.keys.find(key);
            return given != model.keys.end() ? given->second : where;
        };
        const KeySetting* typeKey = Given(keys, "type");
        // A port without a type is a serial line. The same default applies when the type was given
        // but refused, as no setting was stored then.
        const std::string type = typeKey ? std::get<std::string>(typeKey->data) : "serial";
        const Place typeWhere = valueWhere("type");
        const KeySetting* protocolKey = Given(keys, "protocol");
        std::string protocol = protocolKey ? std::get<std::string>(protocolKey->data) : "";
        const Place protocolWhere = valueWhere("protocol");
        const std::string role = GivenText(keys, "role").value_or("");
        const std::optional<bool> balanced = GivenFlag(keys, "balanced"),
                                  configuration = GivenFlag(keys, "configuration-protocol");
        if (auto interfaceName = GivenText(keys, "interface"))
            xml.interfaceName = *interfaceName;

        // The protocol by name and role.
        bool master = false;
        // With neither protocol nor role the port keeps no protocol code, and the record stays
        // without a protocol.
        if (!protocol.empty() || !role.empty()) {
            if (role.empty()) {
                // Without a role the name decides, if it can: "iec103" exists only as master.
                // "modbus" exists as both, which is a fault; reading then goes on with it as a
                // slave. A name unknown in both roles is reported by the lookup below.
                const bool asMaster = HasRole(protocol, true), asSlave = HasRole(protocol, false);
                if (asMaster && asSlave)
                    m_faults.Add(protocolWhere, "role", "\"" + protocol + "\" runs as master or slave: expected role = \"master\" or \"slave\"");
                master = asMaster && !asSlave;
            } else {
                master = *NameCode(*FindKey(Section::Port, "role"), role) != 0;
            }
            // A role alone means IEC 60870-5-101, so role = "slave" gives the unbalanced iec101
            // slave.
            if (protocol.empty())
                protocol = "iec101";
            const PortProtocol* p = FindPortProtocol(protocol, master, balanced.value_or(false));
            if (p == nullptr) {
                m_faults.Add(protocolWhere, "protocol",
                             "\"" + protocol + "\"" + (balanced.value_or(false) ? " (balanced)" : "") + " is not a " +
                                 (master ? "master" : "slave") + " protocol: expected one of " + PortProtocolNames(master));
            } else {
                // The configuration protocol is an IEC slave under another port code. The
                // sub-version still comes from the named protocol, so only the code is exchanged.
                uint16_t code = p->code;
                if (configuration.value_or(false)) {
                    if (code != kIecSlaveCode)
                        m_faults.Add(protocolWhere, "configuration-protocol", "only an IEC slave can be the configuration protocol");
                    code = kConfigurationSlaveCode;
                }
                model.protocolCode = code;
                // For a slave the sub-version belongs to the port. For a master it is handed to
                // the devices: Device takes it as the start value, which the device's own protocol
                // may replace.
                if (!master)
                    model.subVersion = p->subVersion;
                model.deviceSubVersion = master ? p->subVersion : 0;
            }
        }
        // The low bit of the code tells a master. It is asked of the model and not copied from the
        // local above, which stays false when neither protocol nor role was given.
        model.master = (model.ProtocolCode() & 1u) != 0;

        // The port use and its TCP/IP record: the type's code, or the code
        // given (the last of flow-control and flow-control-code).
        const uint32_t use = *NameCode(*FindKey(Section::Port, "type"), type);
        std::optional<uint32_t> flowCode;
        // The type writes the same record field as the flow control, so it is left out by its key.
        // Of the others the last one wins. A choice holds a name that must be turned into its
        // code, the other form already holds the number.
        for (const KeySetting& k : keys.keys)
            if (k.spec->field == &L::Port::flowControlCode && std::strcmp(k.spec->key, "type") != 0)
                flowCode = k.spec->codec == Codec::Choice ? *NameCode(*k.spec, std::get<std::string>(k.data))
                                                          : std::get<uint32_t>(k.data);
        // Each type whose code is not 0 counts as TCP for the two checks that follow, while TLS is
        // limited to codes 4 and 5.
        const bool isTcp = use != 0;
        if (!isTcp && tcpKeys)
            m_faults.Add(typeWhere, "type", "a port with TCP settings is a tcp-server, tcp-client or network port");
        CheckTls(xml.tls, tlsKeys, use == 4 || use == 5, typeWhere);
        // Only the codes 0 and 1 are refused here. A higher code passes on such a port and then
        // replaces the type's own code in model.use.
        if (isTcp && flowCode && *flowCode <= 1)
            m_faults.Add(typeWhere, "flow-control", "is for serial lines");
        model.use = flowCode ? *flowCode : use;
        // A count of 1 is accepted on each port, so giving the key with its plain value does no
        // harm.
        if (xml.connections > 1 && (type != "tcp-server" || model.master || xml.explicitPorts))
            m_faults.Add(connectionsWhere, "connections",
                         "several connections (a redundancy group) are for a slave protocol's tcp-server port "
                         "without xml-ports");
        // Tests for a leading "iec101", which also holds when the protocol was filled in because
        // only the role was given. A port without any protocol is refused.
        if (selectWhere.Known() && (model.master || (protocol.rfind("iec101", 0) != 0 && protocol != "iec104")))
            m_faults.Add(selectWhere, "select-timeout", "is for a centre's port: an iec104 or iec101 slave");
        // One place stands for both standby keys. When the address is empty the fault is about
        // standby-tcp-port, which is of no use alone; otherwise it is about the address on a port
        // that cannot use it.
        if (standbyWhere.Known() && (type != "tcp-client" || !model.master || protocol != "iec104" ||
                                      xml.explicitPorts || xml.standbyAddress.empty()))
            m_faults.Add(standbyWhere, xml.standbyAddress.empty() ? "standby-tcp-port" : "standby-address",
                         "a standby address is for an iec104 master's tcp-client port without xml-ports, and "
                         "standby-tcp-port needs standby-address");
        // With xml-ports each entry has its own listen address, so one on the port itself is
        // refused even for a tcp-server.
        if (!xml.listenAddress.empty())
            CheckListenAddress(xml.listenAddress, type == "tcp-server" && !xml.explicitPorts,
                               valueWhere("listen-address"));
        CheckWebLogin(xml, protocol == "web-server" && !master, valueWhere);
        xml.isVirtual = type == "virtual" || type == "mqtt";
        CheckMqtt(type, protocol, mqtt, mqttKeys, typeWhere, xml);
        if (extra != nullptr)
            Extra(Val(*extra), keys, L::PortRecord().size);
        model.type = type;
        // Comes last because it needs the XML entries and the port's values to be complete. It may
        // return early without marking the port as one that opens a line.
        SerialLineDevice(table, index, type, xml, device, deviceWhere);
    }

    // A serial line the port opens, with the device its "device" key names.
    // A port whose XML ports are all of another kind opens no line.
    void SerialLineDevice(const toml::table& table, uint32_t index, const std::string& type,
                          const XmlPortSettings& xml, const std::optional<std::string>& device,
                          const Place& deviceWhere)
    {
        // Two conditions make a line: the port is of type serial, and its xml-ports, when given,
        // contain at least one serial entry.
        bool opensLine = type == "serial";
        if (opensLine && xml.explicitPorts)
            opensLine = std::any_of(xml.ports.begin(), xml.ports.end(),
                                    [](const XmlPort& p) { return p.type == "serial"; });
        if (!opensLine) {
            if (device)
                m_faults.Add(deviceWhere, "device", "only a serial line has a device");
            return;
        }
        // The path must start with a slash and hold no control characters. The cast matters where
        // char is signed: bytes of 0x80 and above, as in UTF-8 names, would be negative and count
        // as below 0x20. A refused path leaves the port without a line, so no later check builds
        // on it.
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
        PortModel& model = m_plant.ports[index];
        const uint32_t line = model.Line(index) + 1;
        model.opensLine = true;
        model.device = device;
        model.devicePlace = deviceWhere;
        // A line used twice is the cross-checks' fault; the first port keeps it.
        m_plant.serialLines.emplace(line, SerialLine{name, device.value_or(""), PlaceOf(m_plant.file, table).Text()});
    }

    // Elements of the XML setup as name = text.
    std::vector<std::pair<std::string, std::string>> XmlElements(const toml::table& table)
    {
        // Numbers and bools become the text the XML will hold: true gives "true" and 1 gives "1".
        // CheckWebLogin relies on these two spellings. A value of another type is reported and
        // still added, with an empty text.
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
                m_faults.Add(PlaceOf(m_plant.file, value), std::string(k.str()), "expected a text, number or bool");
            out.emplace_back(std::string(k.str()), text);
        }
        return out;
    }

    void Devices(const toml::node* node)
    {
        m_faults.In(Part::Devices);
        const auto tables = Tables(node, "device");
        // Called for its check of duplicate names alone; nothing refers to a device by name, so
        // the map is dropped.
        Names(tables, "device");
        for (std::size_t d = 0; d < tables.size(); ++d) {
            m_faults.In(Part::Devices, static_cast<uint32_t>(d));
            Device(*tables[d], static_cast<uint32_t>(d));
        }
        // Needs the names of all devices, so it cannot run inside the loop.
        SparkplugDeviceIds(tables);
    }

    // With an edge node, a device's name is its Sparkplug device id, a level
    // of its topics (spBv1.0/<group>/DBIRTH/<node>/<id>). The edge node
    // makes "+", "/" and "#" of a name "_", and takes two ids that match in
    // lower case for one (hosts may, as Sparkplug says), so it would rename
    // the second device and the host would never see it born under its
    // name: two names that meet there are refused.
    void SparkplugDeviceIds(const std::vector<const toml::table*>& tables)
    {
        if (!m_plant.hasMqttPort)
            return;
        std::map<std::string, std::string> seen;  // the id in lower case, the name that took it
        for (const auto& [index, name] : m_plant.xml.sparkplugDevices) {
            std::string key = name;
            // Folds a name the way the ids are compared. "Bay/1" and "bay+1" both become "bay_1"
            // and so meet under one key. The cast to unsigned char is needed because tolower is
            // undefined for negative values other than EOF.
            for (char& c : key)
                c = (c == '+' || c == '/' || c == '#') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto [at, fresh] = seen.emplace(key, name);
            if (fresh || at->second == name || index >= tables.size())
                continue;  // the same name twice is Names()'s fault
            m_faults.In(Part::Devices, index);
            // Lowers both names again, this time without replacing the special characters, just to
            // choose the message: "Pump" and "pump" differ in case only, "A/1" and "a+1" meet
            // through the replaced characters.
            std::string other = at->second, lowerName = name;
            for (char& c : other)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (char& c : lowerName)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            m_faults.Add(PlaceOf(m_plant.file, *tables[index]), "name",
                         other == lowerName
                             ? "\"" + name + "\" differs from \"" + at->second +
                                   "\", the name of another device, only in case: the edge node would take both "
                                   "for one Sparkplug device id"
                             : "\"" + name + "\" and \"" + at->second +
                                   "\", the name of another device, make one Sparkplug device id (\"+\", \"/\" and "
                                   "\"#\" become \"_\")");
        }
    }

    // Objects, point list and extra are only noted in the loop and read after it, because the
    // object keys allowed depend on whether this is the formulas device, which type and port
    // decide. The reference to the model stays valid, since no other device is added before the
    // method ends.
    void Device(const toml::table& table, uint32_t index)
    {
        const Place where = PlaceOf(m_plant.file, table);
        m_plant.devices.emplace_back();
        DeviceModel& model = m_plant.devices.back();
        model.place = where;
        RecordKeys& keys = model.record;
        std::optional<uint32_t> port;
        const toml::node* extra = nullptr;
        const toml::node* objects = nullptr;
        const toml::node* points = nullptr;
        for (const auto& [k, value] : table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            m_plant.devices[index].keys[key] = v.where;
            if (NameOrComment(Section::Device, key, v, m_plant.comments.devices, index)) {
                continue;
            } else if (key == "port") {
                std::string name;
                // A number is looked up as text in the same index as names, so port = 2 and port =
                // "2" find the same port.
                if (value.as_integer())
                    name = std::to_string(value.as_integer()->get());
                else if (auto text = ReadText(v, key, m_faults))
                    name = *text;
                else
                    continue;
                auto found = m_plant.portIndex.find(name);
                if (found == m_plant.portIndex.end())
                    m_faults.Add(v.where, key, "no port named \"" + name + "\"");
                else
                    port = found->second;
            } else if (ReadSetting(FrameLengthKeys(), key, v, m_plant.xml.deviceLengths[index], m_faults)) {
                continue;
            } else if (key == "xml") {
                if (const toml::table* t = Table(&value, key))
                    m_plant.xml.deviceElements[index] = XmlElements(*t);
            } else if (key == "object") {
                objects = &value;
            } else if (key == "points") {
                points = &value;
            } else if (key == "extra") {
                extra = &value;
            } else if (!GenericKey(Section::Device, key, v, keys)) {
                UnknownKey(Section::Device, v.KeyPlace(), key);
            }
        }
        // A device of a type other than field has the port index its type
        // stands for.
        const std::string type = GivenText(keys, "type").value_or("field");
        // With a Sparkplug edge node, each device's name is its Sparkplug
        // device id.
        if (m_plant.hasMqttPort) {
            const auto* name = table.get_as<std::string>("name");
            m_plant.xml.sparkplugDevices[index] = name ? name->get() : "device-" + std::to_string(index + 1);
        }
        const KeySetting* protocolKey = Given(keys, "protocol");
        const std::optional<std::string> protocol =
            protocolKey ? std::optional<std::string>(std::get<std::string>(protocolKey->data)) : std::nullopt;
        uint16_t portCode = 0;
        // Another type gives the port index itself and the port key plays no part. portCode then
        // stays 0, so no device protocol name is matched below.
        if (type != "field")
            model.portIndex = *NameCode(*FindKey(Section::Device, "type"), type);
        else if (port) {
            // The device inherits the sub-version of its port's protocol: on an iec104 port it
            // starts with 3.
            model.portIndex = *port;
            model.pollPort = *port;
            portCode = static_cast<uint16_t>(m_plant.ports[*port].ProtocolCode());
            model.subVersion = m_plant.ports[*port].deviceSubVersion;
        } else if (!keys.Overrides(L::Subdevice::portIndex)) {
            m_faults.Add(where, "port", "a field device needs the port it is polled on");
        }
        // Whether the port polls devices and runs the protocol is checked
        // with the other records; its faults go here.
        model.portFaults = m_faults.Slot();
        model.protocol = protocol;
        if (protocol)
            if (auto sub = DeviceProtocolSubVersion(portCode, *protocol))
                model.subVersion = *sub;
        if (extra != nullptr)
            Extra(Val(*extra), keys, L::SubdeviceRecord().size);

        // Asked after all keys and extra are in, because these can change the port index that
        // decides how the objects are read.
        const uint32_t portIndex = model.PortIndex();
        const bool formulas = portIndex == kFormulaDevicePort;
        // The device's objects are the ones added from here on. Each one's position is the
        // distance from this index, and the rows of a point list continue the count after the
        // object tables.
        const std::size_t first = m_plant.objects.size();
        if (objects != nullptr)
            for (const toml::table* t : Tables(objects, "device.object"))
                Object(*t, index, formulas, static_cast<uint32_t>(m_plant.objects.size() - first));
        if (points != nullptr)
            PointRows(Val(*points), index, formulas, first);
        // Before the range is stored, so firstObject already points at the link state. The move
        // stays within the range, so the count is not affected.
        LinkStateFirst(portIndex, first);
        const std::size_t count = m_plant.objects.size() - first;
        model.firstObject = static_cast<uint32_t>(first);
        model.objectsRead = static_cast<uint32_t>(count);
    }

    // The gateway reads a polled device's first record as its link state
    // when that record is a DI without master address: the link state a
    // polled device declares (its first, when it declares more) is moved to
    // the front of the device's objects.
    void LinkStateFirst(uint32_t portIndex, std::size_t first)
    {
        // Only a polled device's first record is read as link state, so the order of other devices
        // is left alone.
        if (!IsPolledDevice(portIndex))
            return;
        // The device was read last, so the search runs to the end of the list without meeting
        // another device's objects. It stops at the first link state; further ones stay where they
        // are.
        for (std::size_t i = first; i < m_plant.objects.size(); ++i)
            if (m_plant.objects[i].linkState) {
                if (i != first)
                    MoveToFront(first, i);
                return;
            }
    }

    // Moves object record from to position to, the records between one on,
    // with everything kept by record index.
    void MoveToFront(std::size_t to, std::size_t from)
    {
        // Takes the record at from to position to and shifts those between by one: with to 10 and
        // from 12, A B C becomes C A B. A list too short to contain from is left alone.
        auto rotate = [&](auto& list) {
            if (list.size() > from)
                std::rotate(list.begin() + static_cast<std::ptrdiff_t>(to),
                            list.begin() + static_cast<std::ptrdiff_t>(from),
                            list.begin() + static_cast<std::ptrdiff_t>(from + 1));
        };
        rotate(m_plant.objects);
        // This list may be shorter than the objects. When it ends before to, no record in the
        // moved range has a text and nothing needs to move.
        if (m_plant.iec61850.size() > to) {
            // The texts run up to the last object that has one.
            const std::size_t size = m_plant.iec61850.size();
            // Padded so that from exists, then rotated and trimmed. With size 11, to 10 and from
            // 12 it grows to 13, the text of record 10 moves to 11, and the empty end is cut back
            // to size 12.
            m_plant.iec61850.resize(std::max(size, from + 1));
            rotate(m_plant.iec61850);
            while (m_plant.iec61850.size() > size && m_plant.iec61850.back().empty())
                m_plant.iec61850.pop_back();
        }
        // What is kept by record index for records to ... from, by their
        // new indexes.
        auto renumber = [&](auto& byRecord) {
            // Entries are taken out before they go back in, because map keys cannot be changed and
            // a new index may equal an old one still present. With to 10 and from 12, key 12
            // becomes 10 and key 10 becomes 11; keys outside the range keep their values.
            const auto first = byRecord.lower_bound(static_cast<uint32_t>(to));
            const auto last = byRecord.upper_bound(static_cast<uint32_t>(from));
            std::vector<std::pair<uint32_t, typename std::decay_t<decltype(byRecord)>::mapped_type>> moved;
            for (auto it = first; it != last; ++it)
                moved.emplace_back(it->first == from ? static_cast<uint32_t>(to) : it->first + 1, std::move(it->second));
            byRecord.erase(first, last);
            for (auto& entry : moved)
                byRecord.insert(std::move(entry));
        };
        // Each map keyed by object record index must be listed here. One left out would keep the
        // old indexes and attach its comments or names to the wrong objects.
        renumber(m_plant.xml.spaBusInputs);
        renumber(m_plant.metrics);
        renumber(m_plant.spaBusInputPlaces);
        renumber(m_plant.comments.objects);
        renumber(m_plant.comments.units);
    }

    // Each row goes through ObjectFrom like an object table does, with its cells as text values,
    // so both forms follow the same rules.
    void PointRows(const Value& v, uint32_t device, bool formulas, std::size_t first)
    {
        auto name = ReadText(v, "points", m_faults);
        if (!name)
            return;
        // A relative name is taken from the base directory: "lists/a.csv" with base "plant" opens
        // "plant/lists/a.csv". An absolute name, or an empty base, leaves it unchanged.
        const std::string path = name->empty() || (*name)[0] == '/' || m_baseDir.empty() ? *name : m_baseDir + "/" + *name;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            m_faults.Add(v.where, "points", "cannot read the point list \"" + path + "\"");
            return;
        }
        // At most one byte more than a point list may hold, so a file that
        // never ends (a device) is refused, not read on.
        std::string text(kMaxPointListBytes + 1, '\0');
        // A file shorter than the buffer sets the stream's fail state, which is expected. gcount
        // gives the bytes really read, and the text is cut to them before it is parsed.
        in.read(&text[0], static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        // Faults inside the list carry the list's name as the description gives it, with line and
        // column there, instead of the place of the points key.
        const auto file = std::make_shared<const std::string>(*name);
        auto at = [&file](std::size_t line, std::size_t column) {
            return Place{file, static_cast<uint32_t>(line), static_cast<uint32_t>(column)};
        };
        PointList list;
        // A list that does not parse adds no objects at all, so no half-read list enters the
        // record indexes.
        try {
            list = ReadPointList(text);
        } catch (const PointListError& e) {
            m_faults.Add(at(e.line, e.column), "", e.what());
            return;
        }
        for (const auto& row : list.rows) {
            std::vector<std::pair<std::string, Value>> cells;
            for (std::size_t c = 0; c < row.size(); ++c) {
                const Place where = at(row[c].line, row[c].column);
                if (c >= list.header.size()) {
                    // An empty cell past the header does no harm, so trailing separators are
                    // accepted; only one with text has no column to belong to.
                    if (!row[c].text.empty())
                        m_faults.Add(where, "", "a cell beyond the header's columns");
                    continue;
                }
                // An empty cell means the key is not given for this object, so one table can hold
                // kinds that use different columns.
                if (row[c].text.empty())
                    continue;
                // A null node marks a value that comes from text. Code that looks at the node
                // directly has to test for that, as ObjectFrom does for the kind.
                cells.emplace_back(list.header[c].text, Value{nullptr, where, row[c].text, {}});
            }
            const Place rowWhere = at(row.empty() ? 0 : row[0].line, 1);
            ObjectFrom(cells, rowWhere, device, formulas, static_cast<uint32_t>(m_plant.objects.size() - first));
        }
    }

    void Object(const toml::table& table, uint32_t device, bool formulas, uint32_t position)
    {
        // Brings a table into the form a point list row has, so that objects are built in one
        // place.
        std::vector<std::pair<std::string, Value>> cells;
        cells.reserve(table.size());
        for (const auto& [k, value] : table)
            cells.emplace_back(std::string(k.str()), Val(value, k));
        ObjectFrom(cells, PlaceOf(m_plant.file, table), device, formulas, position);
    }

    // Goes over the cells twice: first for the kind, which decides the valid keys, then for all
    // the rest. Side data such as comments and metric names is stored at once under the coming
    // record index, and the object itself is added last.
    void ObjectFrom(const std::vector<std::pair<std::string, Value>>& cells, const Place& where, uint32_t device,
                    bool formulas, uint32_t position)
    {
        // The index the object will get. It holds only while no other object is added before the
        // push at the end.
        const uint32_t index = static_cast<uint32_t>(m_plant.objects.size());
        // The kind first: it decides which keys the object has.
        RecordKeys keys;
        keys.keys.reserve(cells.size());
        std::optional<uint32_t> type;
        bool linkState = false;
        Place linkStateWhere;
        for (const auto& cell : cells) {
            if (cell.first == "kind" || cell.first == "kind-code") {
                // GenericKey returns true even for a value it refused, so the count of settings
                // shows whether a kind was stored. Otherwise type stays unset.
                const std::size_t given = keys.keys.size();
                GenericKey(Section::Object, cell.first, cell.second, keys);
                if (keys.keys.size() > given)
                    type = keys.FieldValue(L::Object::objectType);
                const Value& v = cell.second;
                // The word must be looked at because the code in type cannot tell a link state
                // from an ordinary input of the same kind. It comes from the node for a table and
                // from the cell text for a point list row.
                const std::string text = v.node ? (v.node->as_string() ? v.node->as_string()->get() : "") : v.text;
                if (cell.first == "kind" && text == "link-state") {
                    linkState = true;
                    linkStateWhere = v.where;
                }
            }
        }
        if (!type) {
            m_faults.Add(where, "kind", "every object needs its kind: di, ai, counter, do, ao, do2 or link-state");
            // Going on with 0 lets the remaining keys be read, so their faults show up in the same
            // run.
            type = 0;
        }
        // Whether a device may have a link state is checked with the other
        // records; its faults go here.
        const FaultSlot linkStateFaults = linkState ? m_faults.Slot() : FaultSlot{};
        // The bit that decides which keys apply. It depends on formulas too, since the same object
        // type can have other keys on the formulas device.
        const uint8_t kinds = KindMask(*type, formulas);
        const Value* extra = nullptr;
        for (const auto& [key, v] : cells) {
            if (key == "kind" || key == "kind-code") {
                continue;
            } else if (key == "comment") {
                if (auto text = TextSetting(Section::Object, key, v))
                    m_plant.comments.objects[index] = *text;
            } else if (key == "unit" && Applies(*FindKey(Section::Object, key), kinds)) {
                if (auto text = TextSetting(Section::Object, key, v)) {
                    if (Gateway::Setup::Frame::IsUnitText(*text))
                        m_plant.comments.units[index] = *text;
                    else
                        m_faults.Add(v.where, key, "expected 1 to 32 bytes without control characters");
                }
            } else if (key == "iec61850") {
                if (auto text = TextSetting(Section::Object, key, v)) {
                    if (text->size() > 255)
                        m_faults.Add(v.where, key, "expected at most 255 bytes");
                    // The list reaches only as far as the last object with a text, so objects
                    // before this one without a text are filled with empty entries. The list is
                    // never shortened here, as max keeps its present size.
                    if (m_plant.iec61850.size() < index)
                        m_plant.iec61850.resize(index);
                    m_plant.iec61850.resize(std::max<std::size_t>(m_plant.iec61850.size(), index + 1));
                    m_plant.iec61850[index] = *text;
                }
            } else if (key == "metric") {
                if (auto text = TextSetting(Section::Object, key, v)) {
                    if (text->empty())
                        m_faults.Add(v.where, key, "expected a metric name, not an empty text");
                    // Kept with its place, because MetricNames checks it only after all objects
                    // have their final indexes.
                    m_plant.metrics[index] = {*text, v.where};
                }
            } else if (key == "extra") {
                extra = &v;
            } else if (SpaBusInputKey(key, v, index, kinds)) {
                continue;
            } else if (!GenericKey(Section::Object, key, v, keys, kinds)) {
                UnknownKey(Section::Object, v.KeyPlace(), key, kinds);
            }
        }
        // Read from the keys while they are still here: a few lines below they are moved into the
        // object and must not be used afterwards.
        if (const KeySetting* formula = Given(keys, "formula"))
            m_formulaTexts.push_back(FormulaText{position, std::get<std::string>(formula->data), formula->where});
        if (extra != nullptr)
            Extra(*extra, keys, L::ObjectRecord().size);
        ObjectModel object{where, device, linkState, std::move(keys), *type, kinds, linkStateWhere, linkStateFaults};
        // Asked of the finished object, so an address set in whatever way counts. The loop then
        // looks for the key's own place; without such a key the fault stands at the object.
        if (linkState && object.MasterAddress() != 0) {
            Place at = where;
            for (const auto& [key, v] : cells)
                if (key == "master-address")
                    at = v.where;
            m_faults.Add(at, "master-address",
                         "a link state is the device's own state, not a point it reports: it has no master-address");
        }
        // An empty text is noted on purpose, so that Formulas reports the object in turn with the
        // other formulas. It tests the cells and not the parsed keys, so a formula that was given
        // but did not read is not reported twice.
        if (formulas && !std::any_of(cells.begin(), cells.end(), [](const auto& c) { return c.first == "formula"; }))
            m_formulaTexts.push_back(FormulaText{position, std::string(), where});
        m_plant.objects.push_back(std::move(object));
    }

    // The keys of a SPA-Bus digital input (a di's only): false for any other
    // key. Whether its device is a SPA-Bus relay is checked later.
    bool SpaBusInputKey(const std::string& key, const Value& v, uint32_t index, uint8_t kinds)
    {
        // The order is that of input.events: "on-event" goes to index 0 and "error-event" to index
        // 3. Reordering the names would swap the events without any fault.
        static const char* const events[4] = {"on-event", "off-event", "med-event", "error-event"};
        const bool event = std::find(std::begin(events), std::end(events), key) != std::end(events);
        if (!event && key != "data-category" && key != "data-type" && key != "event-channel")
            return false;
        // Returns true although the key is wrong: it has been reported here, and false would let
        // the caller report it again.
        if (!(kinds & L::kDigitalInput)) {
            UnknownKey(Section::Object, v.KeyPlace(), key, kinds);
            return true;
        }
        // Creates the entry on the first such key, before its value is checked, so an input with a
        // faulty value still counts as having SPA-Bus settings.
        XmlSpaBusInput& input = m_plant.xml.spaBusInputs[index];
        // emplace keeps the place of the first of these keys, to which a later fault about the
        // input can point.
        m_plant.spaBusInputPlaces.emplace(index, v.KeyPlace());
        if (key == "data-category") {
            const auto text = ReadText(v, key, m_faults);
            if (!text)
                return true;
            if (text->size() != 1 || (*text)[0] < 'A' || (*text)[0] > 'Z')
                m_faults.Add(v.where, key, "expected one letter A-Z (I, O, S ...)");
            // Given, if wrong: the fault above is the input's only one.
            input.category = text->empty() ? '?' : (*text)[0];
        } else if (key == "data-type") {
            const auto text = ReadText(v, key, m_faults);
            if (!text)
                return true;
            if (*text != "single" && *text != "double" && *text != "fallback")
                m_faults.Add(v.where, key, "expected single, double or fallback");
            else
                input.type = *text;
        } else if (key == "event-channel") {
            if (const auto n = ReadInteger(v, key, m_faults, 0, 999))
                input.eventChannel = static_cast<uint32_t>(*n);
        } else {
            // The distance from the start of the list is the event's index. The search succeeds
            // for sure, since all other keys were dealt with above.
            const auto k = std::find(std::begin(events), std::end(events), key) - std::begin(events);
            if (const auto n = ReadInteger(v, key, m_faults, 0, 63))
                input.events[k] = static_cast<uint32_t>(*n);
        }
        return true;
    }

    void Boards(const toml::table& root)
    {
        if (const toml::table* t = Table(root["main-board-filter"].node(), "main-board-filter")) {
            m_plant.mainBoardFilter = Filters(*t, Section::MainBoardFilter);
        }
        for (const toml::table* t : Tables(root["dido-filter"].node(), "dido-filter")) {
            m_plant.didoFilters.push_back(Filters(*t, Section::DidoFilter));
        }
        // More than 15 records can come only from a list that is present, so the node is not null
        // here.
        if (m_plant.didoFilters.size() > 15)
            m_faults.Add(PlaceOf(m_plant.file, *root["dido-filter"].node()), "dido-filter", "at most 15 DIDO filter records");
    }

    // Reads both kinds of filter tables; main tells them apart and sets the number of filters, the
    // keys allowed and the record size.
    FilterModel Filters(const toml::table& table, Section section)
    {
        const bool main = section == Section::MainBoardFilter;
        FilterModel filters;
        RecordKeys& keys = filters.record;
        const toml::node* extra = nullptr;
        for (const auto& [k, value] : table) {
            const std::string key(k.str());
            const Value v = Val(value, k);
            if (key == "di" || key == "ai") {
                const bool di = key == "di";
                // The main board has up to 2 digital and 6 analog filters, a DIDO record up to 16
                // digital ones and no analog ones. A count of 0 refuses the key outright, even
                // with an empty list.
                const std::size_t count = di ? (main ? 2 : 16) : (main ? 6 : 0);
                const std::size_t size = di ? L::DiFilter::kSize : L::AiFilter::kSize;
                const auto tables = Tables(&value, key);
                if (count == 0 || tables.size() > count) {
                    m_faults.Add(v.where, key, "expected at most " + std::to_string(count) + " filters");
                    continue;
                }
                std::vector<RecordKeys>& list = di ? filters.di : filters.ai;
                list.clear();
                for (std::size_t i = 0; i < tables.size(); ++i) {
                    const Section fs = di ? Section::DiFilter : Section::AiFilter;
                    // A filter's position in the list is its number on the board, so an entry is
                    // added before its keys are read and remains even when they are faulty.
                    RecordKeys& filterKeys = list.emplace_back();
                    for (const auto& [fk, fv] : *tables[i]) {
                        const std::string fkey(fk.str());
                        if (fkey == "extra")
                            Extra(Val(fv), filterKeys, size);
                        else if (!GenericKey(fs, fkey, Val(fv), filterKeys))
                            UnknownKey(fs, PlaceOf(m_plant.file, fk), fkey);
                    }
                }
            } else if (key == "do-pulse-length" && !main) {
                const auto* array = value.as_array();
                if (array == nullptr || array->size() > L::DidoFilter::kDoPulseLengthCount) {
                    m_faults.Add(v.where, key, "expected a list of up to 4 numbers");
                    continue;
                }
                const L::Field& pulse = L::DidoFilter::doPulseLength;
                // One entry per list element, all unset at first. A number that does not read
                // stays unset and does not shift those after it.
                filters.doPulseLength.assign(array->size(), std::nullopt);
                for (std::size_t i = 0; i < array->size(); ++i)
                    if (auto n = ReadInteger(Val(*array->get(i)), key, m_faults, 0, pulse.ValueMask()))
                        filters.doPulseLength[i] = static_cast<uint32_t>(*n);
            } else if (key == "extra") {
                extra = &value;
            } else if (!GenericKey(section, key, v, keys)) {
                UnknownKey(section, v.KeyPlace(), key);
            }
        }
        // The two records differ in size, so the length expected of extra depends on the table.
        if (extra != nullptr)
            Extra(Val(*extra), keys, main ? L::kMainBoardFilterSize : L::kDidoFilterSize);
        return filters;
    }

    // ---- Formulas ----

    void Formulas()
    {
        // Formula members given as raw records replace the formula texts altogether: none of the
        // texts is parsed then.
        if (m_plant.rawFormulaMembers)
            return;
        // Objects by kind name and address, for the operands.
        FormulaObjects objects;
        // All objects are entered before the first formula is parsed, so a formula may refer to an
        // object that stands further down in the description. The stored index is the final one,
        // as link states have been moved already.
        for (uint32_t i = 0; i < m_plant.objects.size(); ++i)
            objects.Add(m_plant.objects[i].type, m_plant.objects[i].Address(), i);
        for (const FormulaText& f : m_formulaTexts) {
            if (f.text.empty()) {
                m_faults.Add(f.where, "formula", "an object of the formulas device needs its formula");
                continue;
            }
            std::string error, unnamed;
            // There are three outcomes: members, an error text, or the name of an operand that
            // could not be resolved. The last is tested first, because it is handed to a later
            // step with a reserved fault position instead of being reported here.
            auto members = ParseFormula(f.text, f.position, objects, error, unnamed);
            if (!unnamed.empty()) {
                // Reported by the check step, here among the formulas' faults.
                m_plant.unnamedOperands.push_back(PlantModel::UnnamedOperand{unnamed, f.where, m_faults.Slot()});
                continue;
            }
            if (!members) {
                m_faults.Add(f.where, "formula", error);
                continue;
            }
            // Appended in the order the formula objects were read, so the members of one formula
            // stay together.
            m_plant.formulaMembers.insert(m_plant.formulaMembers.end(), members->begin(), members->end());
        }
    }

    // A port's tls keys: the files the gateway reads (not looked at here:
    // they are the gateway's), the admitted peers, versions and rekey time.
    void ReadTlsKey(const std::string& key, const Value& v, XmlTls& tls, Place& tlsKeys)
    {
        // The plain "tls" switch does not count as a detail key. CheckTls needs this difference to
        // find details given without the switch.
        if (key != "tls" && !tlsKeys.Known())
            tlsKeys = v.where;
        if (key == "tls-versions") {
            bool v12 = false, v13 = false;
            const auto text = ReadText(v, key, m_faults);
            // Whatever accepted form the text has, one of three fixed spellings is stored. A value
            // that was no text has its fault already and gets no second one.
            if (text && Gateway::Port::Network::TlsSetup::ParseVersions(*text, v12, v13))
                tls.versions = v12 && v13 ? "1.2 1.3" : v13 ? "1.3" : "1.2";
            else if (text)
                m_faults.Add(v.where, key, "expected \"1.2 1.3\", \"1.3\" or \"1.2\"");
        } else if (ReadSetting(TlsSettingKeys(), key, v, tls, m_faults)) {
            return;
        } else {
            UnknownKey(Section::Port, v.KeyPlace(), key);
        }
    }

    // A listen address: a numeric IPv4 or IPv6 address, on a tcp-server
    // port (a port of xml-ports gives its own).
    void CheckListenAddress(const std::string& address, bool server, const Place& where)
    {
        // The port kind is checked first and ends the check, so a wrong address on a port that
        // cannot listen gives one fault.
        if (!server)
            m_faults.Add(where, "listen-address", "is for tcp-server ports (in xml-ports: for each tcp-server entry)");
        else if (!Gateway::Port::Network::TcpIpServerSetup::IsListenAddress(address))
            m_faults.Add(where, "listen-address",
                         "\"" + address + "\" is no numeric IPv4 or IPv6 address: expected e.g. \"127.0.0.1\", or "
                         "\"0.0.0.0\" or \"::\" for every address");
    }

    // A web server's login: a user with the password's HA1 or its file,
    // never a clear password in the description (it is a world-readable
    // file, and the setup written from it too).
    template <class Where>
    void CheckWebLogin(const XmlPortSettings& xml, bool webServer, const Where& valueWhere)
    {
        // Runs on every port, as the elements are free text from the xml key. Names are compared
        // in lower case, so "Password" and "PASSWORD" are caught alike.
        for (const auto& [name, text] : xml.protocolElements) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower == "password" || IsWebLoginElement(name) || lower == "user")
                m_faults.Add(valueWhere("xml"), "xml",
                             name + ": the web login is set with web-user and web-password-ha1 or web-password-file "
                                    "(a password never stands in clear text in the description)");
        }
        // The two logins follow the same rules with different keys, first the user's and then the
        // viewer's. Afterwards their names are compared, since one name cannot stand for both.
        CheckWebUser(webServer, valueWhere, {"web-user", "web-password-ha1", "web-password-file"}, xml.webUser,
                     xml.webPasswordHa1, xml.webPasswordFile);
        CheckWebUser(webServer, valueWhere, {"web-viewer", "web-viewer-password-ha1", "web-viewer-password-file"},
                     xml.webViewer, xml.webViewerPasswordHa1, xml.webViewerPasswordFile);
        if (!xml.webViewer.empty() && xml.webViewer == xml.webUser)
            m_faults.Add(valueWhere("web-viewer"), "web-viewer", "is web-user's name: the viewer needs a name of its own");
        // A certificate is made only for a server that speaks HTTPS.
        const bool https = std::any_of(xml.protocolElements.begin(), xml.protocolElements.end(), [](const auto& e) {
            return e.first == "EnableSSL" && (e.second == "true" || e.second == "1");
        });
        // HTTPS is recognised only by an element spelt EnableSSL with "true" or "1", the texts
        // XmlElements makes of a bool and a number. The message depends on which of the two
        // conditions fails first.
        if (xml.webGenerateCertificate && (!webServer || !https))
            m_faults.Add(valueWhere("web-generate-certificate"), "web-generate-certificate",
                         webServer ? "makes the HTTPS key and certificate: it needs xml = { EnableSSL = true }"
                                   : "is for a web-server port");
    }

    // One user of the web login (keys: user, HA1, file) with its password.
    template <class Where>
    void CheckWebUser(bool webServer, const Where& valueWhere, const std::array<const char*, 3>& keys,
                      const std::string& user, const std::string& ha1, const std::string& file)
    {
        // A login that is not used at all is valid. As soon as one of the three keys is given, the
        // chain below applies and reports its first fault only.
        const bool any = !user.empty() || !ha1.empty() || !file.empty();
        if (!any)
            return;
        // The fault should stand at a key that was given, which need not be the user's name.
        const char* first = !user.empty() ? keys[0] : !ha1.empty() ? keys[1] : keys[2];
        if (!webServer) {
            m_faults.Add(valueWhere(first), first, "is for a web-server port");
        } else if (user.empty()) {
            m_faults.Add(valueWhere(first), keys[0], std::string("a web password needs its ") + keys[0]);
        } else if (ha1.empty() == file.empty()) {
            m_faults.Add(valueWhere(keys[0]), keys[0],
                         std::string("needs exactly one of ") + keys[1] + " and " + keys[2]);
        } else if (!ha1.empty() && !IsHa1(ha1)) {
            m_faults.Add(valueWhere(keys[1]), keys[1],
                         "expected 32 hexadecimal digits, MD5(user:realm:password) (see the README: the web login)");
        } else if (!file.empty() && file.front() != '/') {
            m_faults.Add(valueWhere(keys[2]), keys[2], "expected an absolute path");
        } else if (user.size() > 32 || user.find_first_of(":\"\r\n") != std::string::npos) {
            m_faults.Add(valueWhere(keys[0]), keys[0], "expected at most 32 characters, without ':' or '\"'");
        }
    }

    static bool IsHa1(const std::string& text)
    {
        // Looks at the form only, 32 hexadecimal digits in either case. Whether the hash belongs
        // to the user cannot be seen from it.
        return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    }

    // An mqtt port runs the Sparkplug B edge node and needs its brokers and
    // names (MqttFaults); its settings go to the port's Protocol element.
    void CheckMqtt(const std::string& type, const std::string& protocol, const XmlMqtt& mqtt, const Place& mqttKeys,
                   const Place& where, XmlPortSettings& xml)
    {
        const bool isMqtt = type == "mqtt";
        // On a port of another type the keys read into mqtt are dropped after the fault. The
        // protocol's fault comes first, so a sparkplug port with mqtt keys gets one message and
        // not two.
        if (!isMqtt) {
            if (protocol == "sparkplug")
                m_faults.Add(where, "type", "protocol \"sparkplug\" runs on a port of type \"mqtt\"");
            else if (mqttKeys.Known())
                m_faults.Add(mqttKeys, "type", "mqtt and sparkplug keys are for a port of type \"mqtt\"");
            return;
        }
        // Set even when the port has faults. Devices are read later and take their Sparkplug ids
        // only when this is set.
        m_plant.hasMqttPort = true;
        // The index is computed from the address, so xml must be an element of m_plant.xml.ports
        // and never a copy.
        m_plant.mqttPorts.push_back(static_cast<uint32_t>(&xml - m_plant.xml.ports.data()));
        if (protocol != "sparkplug")
            m_faults.Add(where, "protocol", "a port of type \"mqtt\" runs protocol = \"sparkplug\"");
        // A broker's fault stands where the mqtt keys do.
        for (const SettingFault& fault : MqttFaults(mqtt))
            m_faults.Add(std::strcmp(fault.key, "mqtt-brokers") == 0 && !mqtt.brokers.empty() && mqttKeys.Known()
                             ? mqttKeys
                             : where,
                         fault.key, fault.fault);
        xml.mqtt = mqtt;
    }

    // The objects' explicit metric names go to every mqtt port's Protocol
    // element as "Metric" elements, "<object record> <name>"; without an
    // mqtt port they would name nothing. Within one device a name is used
    // once.
    void MetricNames()
    {
        // Keyed by device and lower-case name, with the record that took it first. Two devices may
        // therefore both have "Power", while "Power" and "power" within one device meet.
        std::map<std::pair<uint32_t, std::string>, uint32_t> used;
        for (const auto& [record, named] : m_plant.metrics) {
            const auto& [name, where] = named;
            if (m_plant.mqttPorts.empty()) {
                m_faults.Add(where, "metric", "a metric name is for a plant with an mqtt port (protocol = \"sparkplug\")");
                continue;
            }
            // The bounds test guards the lookup; objects of no device bring kNoDevice themselves
            // and are compared with each other.
            const uint32_t device = record < m_plant.objects.size() ? m_plant.objects[record].device : kNoDevice;
            // Hosts may take names that differ only in case for one
            // (Sparkplug asks that no two match in lower case).
            std::string lower = name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto [at, fresh] = used.emplace(std::make_pair(device, lower), record);
            if (!fresh) {
                // The key holds only the lowered name, so the spelling of the first object is
                // fetched again to tell an equal name from one that differs in case.
                const std::string& other = m_plant.metrics.at(at->second).first;
                m_faults.Add(where, "metric",
                             other == name ? "\"" + name + "\" names another object of this device already"
                                           : "\"" + name + "\" differs from \"" + other +
                                                 "\", the name of another object of this device, only in case");
                continue;
            }
            // Only names without a fault reach the XML settings, under the object's final record
            // index.
            m_plant.xml.metrics[record] = name;
        }
    }

    void CheckTls(const XmlTls& tls, const Place& tlsKeys, bool tcp, const Place& where)
    {
        // The three tests exclude each other, so a port gets at most one fault about TLS: wrong
        // port type, details without the switch, or the switch without its files.
        if ((tls.on || tlsKeys.Known()) && !tcp)
            m_faults.Add(where, "tls", "TLS is for tcp-server and tcp-client ports");
        else if (!tls.on && tlsKeys.Known())
            m_faults.Add(tlsKeys, "tls", "tls-... keys without tls = true");
        else if (tls.on && (tls.ca.empty() || tls.certificate.empty() || tls.key.empty()))
            m_faults.Add(where, "tls", "tls = true needs tls-ca, tls-certificate and tls-key");
    }

    // A formula waiting until all objects are known. The text is empty when the object gave none.
    struct FormulaText {
        // The object's position within its device, counted from 0, and not its index among all
        // objects.
        uint32_t position;
        std::string text;
        Place where;
    };

    // Filled section by section and moved out at the end of Read.
    PlantModel m_plant;
    Place m_pairPlace;  // the [pair] table, for the faults of its keys checked against the plant
    // Where relative point list names start from; empty leaves them as they are.
    std::string m_baseDir;
    Faults& m_faults;
    std::vector<FormulaText> m_formulaTexts;
};


} // namespace

// Searches the index backwards, from port to name. The index also holds each port's number as
// text, and that entry is skipped, so a port at index 2 gives its name and not "2". A port whose
// name was already taken by another has no entry but its number and gets that.
std::string PlantModel::PortName(uint32_t index) const
{
    for (const auto& [name, i] : portIndex)
        if (i == index && name != std::to_string(index))
            return name;
    return std::to_string(index);
}

// A fresh reader per call, so no state carries over from one description to the next. The model is
// returned even when faults were recorded, so the caller has to look at faults before building on
// it. The parsed document must live until the call ends, as the reader works on pointers into it.
PlantModel ReadPlant(const toml::table& root, const std::string& name, const std::string& baseDir, Faults& faults)
{
    return Reader(name, baseDir, faults).Read(root);
}

} // namespace Gateway::SetupTool
