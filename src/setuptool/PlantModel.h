#pragma once
// The plant a description describes, as build reads it: each record's keys
// as typed values with the place each stands at (RecordKeys, the same form
// show reads a record's keys back into), the records' bytes those keys and
// the record table make (the checks across records work on them, as they do
// for any setup file), the settings only the XML setup, the comment block and
// the file's layout hold (SettingKeys), and where in the description each
// port, device and object stands. Build works in three steps over it: read
// the description into the model (PlantRead), check the model (PlantCheck),
// write the model's files (PlantBuild).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "setup/binary/SetupFileFrame.h"
#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RecordKeys.h"
#include "setuptool/SettingKeys.h"
#include "setuptool/SetupFileImage.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

struct PortModel {
    Place place;                         // its [[port]] table
    std::map<std::string, Place> keys;   // where each key's value stands
    RecordKeys record;                   // the keys of its port record
    RecordKeys tcpRecord;                // the keys of its TCP/IP record
    std::string type = "serial";         // serial, virtual, tcp-server, tcp-client, network
    bool master = false;                 // the port polls devices
    uint16_t deviceSubVersion = 0;       // master: its devices' default sub-version
    // A serial line the port opens, and the device its "device" key names.
    bool opensLine = false;
    std::optional<std::string> device;
    Place devicePlace;
};

struct DeviceModel {
    Place place;                        // its [[device]] table
    std::map<std::string, Place> keys;  // where each key's value stands
    RecordKeys record;                  // the keys of its subdevice record
    uint32_t firstObject = 0;           // its objects: records firstObject ...
    uint32_t objectsRead = 0;           // ... the number the description gives
};

// Whether a device of this port index is polled, so that the gateway may
// read its first object record as its link state: not the formulas device,
// not a board module.
inline bool IsPolledDevice(uint32_t portIndex)
{
    return portIndex != Gateway::Setup::Frame::kFormulaDevicePort &&
           portIndex != Gateway::Setup::Frame::kDidoModulePort && portIndex != Gateway::Setup::Frame::kMainModulePort;
}

struct ObjectModel {
    Place place;        // its table or point-list row
    uint32_t device;    // kNoDevice: an object of no device
    bool linkState;     // declared as its device's link state
    RecordKeys record;  // the keys of its record, its kind first

    static constexpr uint32_t kNoDevice = 0xFFFFFFFF;
};

struct PlantModel {
    std::shared_ptr<const std::string> file;  // the description's name, for places
    SetupFileImage image;                     // the records (tail and counts are the writer's)
    RecordKeys general;                       // the keys of the general block
    std::vector<PortModel> ports;             // by port record
    std::vector<DeviceModel> devices;         // by subdevice record
    std::vector<ObjectModel> objects;         // by object record
    // Ports by name, and by their number as text.
    std::map<std::string, uint32_t> portIndex;

    // The XML setup: from its keys, or as the description gives it.
    XmlSettings xml;
    std::optional<std::string> xmlSetup;
    bool embedXml = true;

    // The tail and the general block's length word.
    Gateway::Setup::Frame::Comments comments;
    std::vector<std::string> iec61850;  // by object record, up to the last that has one
    std::optional<Bytes> tail;           // as it stands (other tools' files)

    // Records given as they stand (other tools' files).
    std::optional<std::vector<Bytes>> rawTcpIp, rawFormulaMembers;
    FileSettings fileSettings;

    // The serial lines the ports open, by line number.
    std::map<uint32_t, SerialLine> serialLines;

    // A port's name: the one the description gives, else its number.
    std::string PortName(uint32_t index) const;
};

// Step 1: the model a description's TOML gives; name: the file name places
// give, baseDir: the folder point lists are found in. What cannot be read
// (an unknown key, a value of the wrong form, a name no port has) is a fault.
PlantModel ReadPlant(const toml::table& root, const std::string& name, const std::string& baseDir, Faults& faults);

// Step 2: the checks of a model read: a serial device of two lines, a
// device's link state and object count, frame lengths their protocols
// cannot take, the checks across records (CrossChecks) and the record
// counts the general block can hold.
void CheckPlant(const PlantModel& plant, Faults& faults);

// Step 3: the setup file and XML setup of a model that passed its checks.
BuiltPlant WritePlant(PlantModel plant);

// show, the inverse: the model a setup file and its XML setup (empty: none)
// decode to, each record's keys in the order its description gives them;
// and the description of a model, each key by the key table's codec.
PlantModel DecodePlant(const Bytes& setup, const std::string& xml);
std::string PrintPlant(const PlantModel& plant);

} // namespace Gateway::SetupTool
