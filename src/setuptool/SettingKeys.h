#pragma once
// Keys of a plant description that give a setting of the XML setup rather
// than a record field: each key is an entry here, read into its setting and
// shown from it by the same entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "setuptool/DescriptionValues.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

// A text, a number from min to max, a number that may be absent, a bool, or
// a list of texts; with its values and meaning for the key reference.
template <typename Owner>
struct SettingKey {
    const char* key;
    std::string Owner::*text = nullptr;
    uint32_t Owner::*number = nullptr;
    std::optional<uint32_t> Owner::*optionalNumber = nullptr;
    uint32_t min = 0, max = 0;
    // show leaves the setting out at its default (always: nullptr for a text
    // that is always written).
    const char* defaultText = "";
    uint32_t defaultNumber = 0;
    bool Owner::*flag = nullptr;
    bool defaultFlag = false;
    // A list of texts (none: left out), and what a value that is not one
    // should be.
    std::vector<std::string> Owner::*list = nullptr;
    const char* expected = "";
    const char* values = "";
    const char* meaning = "";
};

// How a plant's file is laid out beyond its records, as [general] gives it
// (other tools' files).
struct FileSettings {
    bool crossChecks = true;            // build checks across records
    bool commentBlock = true;           // the file has a comment block
    uint32_t blockSize = 9;             // of its bzip2 stream
    std::optional<uint32_t> oddByte;    // a last byte beyond the last whole word
    std::optional<uint32_t> lengthWords;  // a length word other than the file's length
};

// [general]: the file's layout.
const std::vector<SettingKey<FileSettings>>& FileSettingKeys();
// [xml]: the gateway's device id, its logger, time zone and extra elements.
const std::vector<SettingKey<XmlSettings>>& XmlSettingKeys();
// A port's or device's frame lengths.
const std::vector<SettingKey<XmlFrameLengths>>& FrameLengthKeys();
// A TCP port's connections, its standby's address and TCP port.
const std::vector<SettingKey<XmlPortSettings>>& PortSettingKeys();
// A TCP port's TLS: on, its files, versions and key renewal.
const std::vector<SettingKey<XmlTls>>& TlsSettingKeys();
// An mqtt port's Sparkplug B edge node.
const std::vector<SettingKey<XmlMqtt>>& MqttSettingKeys();
// The Protocol elements that carry an mqtt port's settings to the gateway.
std::vector<std::pair<std::string, std::string>> MqttProtocolElements(const XmlMqtt& mqtt);
// The settings build takes whose elements stand in elements from at on, as
// MqttProtocolElements writes them (at then follows them); nullopt when
// none do.
std::optional<XmlMqtt> ReadMqttProtocolElements(const std::vector<std::pair<std::string, std::string>>& elements,
                                                std::size_t& at);
// What build refuses in an mqtt port's settings: the key and why, in key
// order.
struct SettingFault {
    const char* key;
    std::string fault;
};
std::vector<SettingFault> MqttFaults(const XmlMqtt& mqtt);

// Reads key into its setting; false when no entry has the key.
template <typename Owner>
bool ReadSetting(const std::vector<SettingKey<Owner>>& keys, const std::string& key, const Value& v, Owner& owner,
                 Faults& faults)
{
    for (const SettingKey<Owner>& entry : keys) {
        if (key != entry.key)
            continue;
        if (entry.text != nullptr) {
            if (auto text = ReadText(v, key, faults))
                owner.*entry.text = *text;
        } else if (entry.list != nullptr) {
            const auto* array = v.node ? v.node->as_array() : nullptr;
            std::vector<std::string>& list = owner.*entry.list;
            list.clear();
            for (std::size_t i = 0; array && i < array->size(); ++i) {
                if (const auto* text = array->get(i)->as_string())
                    list.push_back(text->get());
                else
                    array = nullptr;
            }
            if (array == nullptr)
                faults.Add(v.where, key, entry.expected);
        } else if (entry.flag != nullptr) {
            if (auto b = ReadBool(v, key, faults))
                owner.*entry.flag = *b;
        } else if (auto n = ReadInteger(v, key, faults, entry.min, entry.max)) {
            if (entry.number != nullptr)
                owner.*entry.number = static_cast<uint32_t>(*n);
            else
                owner.*entry.optionalNumber = static_cast<uint32_t>(*n);
        }
        return true;
    }
    return false;
}

// Writes the settings that are not at their defaults, as "key = value" lines.
template <typename Owner>
void ShowSettings(const std::vector<SettingKey<Owner>>& keys, const Owner& owner, std::ostream& out)
{
    for (const SettingKey<Owner>& entry : keys) {
        if (entry.text != nullptr) {
            const std::string& text = owner.*entry.text;
            if (entry.defaultText == nullptr || text != entry.defaultText)
                out << entry.key << " = " << Quote(text) << "\n";
        } else if (entry.list != nullptr) {
            const std::vector<std::string>& list = owner.*entry.list;
            if (list.empty())
                continue;
            out << entry.key << " = [";
            for (std::size_t i = 0; i < list.size(); ++i)
                out << (i ? ", " : "") << Quote(list[i]);
            out << "]\n";
        } else if (entry.flag != nullptr) {
            if (owner.*entry.flag != entry.defaultFlag)
                out << entry.key << " = " << (owner.*entry.flag ? "true" : "false") << "\n";
        } else if (entry.number != nullptr) {
            if (owner.*entry.number != entry.defaultNumber)
                out << entry.key << " = " << owner.*entry.number << "\n";
        } else if (const std::optional<uint32_t>& n = owner.*entry.optionalNumber) {
            out << entry.key << " = " << *n << "\n";
        }
    }
}

} // namespace Gateway::SetupTool
