#pragma once
// The plant a description describes, as build reads it: typed values with the
// place in the description each stands at, and no record bytes but those the
// description gives as they stand (other tools' files). It holds each
// record's keys (RecordKeys: each key with its typed value and place, the
// form show reads a record's keys back into), what the description's own
// keys decide for a record beyond them (a port's protocol code and use, a
// device's port and protocol variant, an object's kind), the formulas, the
// board filters, the settings only the XML setup, the comment block and the
// file's layout hold (SettingKeys), and where each port, device and object
// stands.
//
// Build works on it in three steps: read the description into the model
// (ReadPlant, PlantRead.cpp), check the model (CheckPlant, PlantCheck.cpp),
// write the model's setup file and XML setup (WritePlant, PlantBuild.cpp).
// The records are made from the model in one place (EncodePlant,
// PlantEncode.cpp) with the key table's codec: the check step makes them for
// the checks across records, which it shares with show and check of any
// setup file, and hands them to the write step.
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
#include "setuptool/PlantFormulas.h"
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
    // What its protocol, role and configuration-protocol keys make of the
    // record: the protocol code and (a slave's) sub-version; none when the
    // description names no protocol (or one no port runs).
    std::optional<uint32_t> protocolCode;
    std::optional<uint32_t> subVersion;
    uint32_t use = 0;                    // the port use its type or flow control gives
    bool master = false;                 // the port polls devices
    uint16_t deviceSubVersion = 0;       // master: its devices' default sub-version
    // A serial line the port opens, and the device its "device" key names.
    bool opensLine = false;
    std::optional<std::string> device;
    Place devicePlace;

    // Whether it has a TCP/IP record (a port of the network).
    bool Tcp() const { return type == "tcp-server" || type == "tcp-client" || type == "network"; }
    // The values its record holds: the protocol code, the sub-version and
    // the serial line (from 0) of port index.
    uint32_t ProtocolCode() const;
    uint32_t SubVersion() const;
    uint32_t Line(uint32_t index) const;
};

struct DeviceModel {
    Place place;                        // its [[device]] table
    std::map<std::string, Place> keys;  // where each key's value stands
    RecordKeys record;                  // the keys of its subdevice record
    // What its type, port and protocol keys make of the record: the port
    // index (a port's, or the formulas device's, virtual device's or a
    // board module's), and the protocol variant (its port's, else the one
    // its protocol names).
    std::optional<uint32_t> portIndex;
    std::optional<uint32_t> subVersion;
    uint32_t firstObject = 0;           // its objects: records firstObject ...
    uint32_t objectsRead = 0;           // ... the number the description gives
    // A field device's port as its port key names it, and the device
    // protocol its protocol key names: the check step refuses a port that
    // polls no devices and a protocol the port does not run, at portFaults
    // among the device's faults.
    std::optional<uint32_t> pollPort;
    std::optional<std::string> protocol;
    FaultSlot portFaults;

    // The values its record holds: the port index and the sub-version.
    uint32_t PortIndex() const;
    uint32_t SubVersion() const;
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
    uint32_t type;      // its type code, as its kind gives it (0 when none does)
    uint8_t kinds;      // the object kinds its keys are of (KindMask)
    // A link state: where its kind says so, and where the faults about
    // where it stands go among the object's faults.
    Place linkStatePlace = {};
    FaultSlot linkStateFaults = {};

    // The values its record holds: the address towards the centres and the
    // address at the device.
    uint32_t Address() const;
    uint32_t MasterAddress() const;

    static constexpr uint32_t kNoDevice = 0xFFFFFFFF;
};

// A main-board or DIDO filter block: its own keys, its DI and AI filters in
// order, and (DIDO) its outputs' pulse lengths (none: the default).
struct FilterModel {
    RecordKeys record;
    std::vector<RecordKeys> di, ai;
    std::vector<std::optional<uint32_t>> doPulseLength;
};

struct PlantModel {
    std::shared_ptr<const std::string> file;  // the description's name, for places
    RecordKeys general;                       // the keys of the general block
    std::vector<PortModel> ports;             // by port record
    std::vector<DeviceModel> devices;         // by subdevice record
    std::vector<ObjectModel> objects;         // by object record
    std::vector<FormulaMemberModel> formulaMembers;  // the formulas' texts, in order
    // A formula operand KIND:ADDRESS that names no object or more than one,
    // where its formula stands, and where the fault goes among the formulas'
    // faults: the formula has no members; the check step reports it.
    struct UnnamedOperand {
        std::string operand;
        Place where;
        FaultSlot slot;
    };
    std::vector<UnnamedOperand> unnamedOperands;
    std::optional<FilterModel> mainBoardFilter;
    std::vector<FilterModel> didoFilters;
    // Ports by name, and by their number as text.
    std::map<std::string, uint32_t> portIndex;
    // A port of type mqtt (a Sparkplug edge node) is described: each device
    // carries its name to the gateway as its Sparkplug device id.
    bool hasMqttPort = false;
    // The mqtt ports (their XML settings carry the explicit metric names).
    std::vector<uint32_t> mqttPorts;
    // An object's explicit Sparkplug metric name ("metric"), by object
    // record, with where it stands.
    std::map<uint32_t, std::pair<std::string, Place>> metrics;

    // The XML setup: from its keys, or as the description gives it.
    XmlSettings xml;
    std::optional<std::string> xmlSetup;
    bool embedXml = true;

    // The tail and the general block's length word.
    Gateway::Setup::Frame::Comments comments;
    std::vector<std::string> iec61850;  // by object record, up to the last that has one
    // Where an object's first SPA-Bus input key stands, by object record.
    std::map<uint32_t, Place> spaBusInputPlaces;
    std::optional<Bytes> tail;           // as it stands (other tools' files)

    // Records and blocks given as they stand (other tools' files).
    std::optional<std::vector<Bytes>> rawTcpIp, rawFormulaMembers;
    std::optional<Bytes> modem;
    FileSettings fileSettings;

    // The serial lines the ports open, by line number.
    std::map<uint32_t, SerialLine> serialLines;

    // [general] machine-actions: what the plant lets the gateway do to its
    // machine.
    Gateway::System::MachineGrants machineActions;
    // [pair]: the pair of gateways, none for one box.
    std::optional<Gateway::Pair::PairSettings> pair;
    // [journal]: the event journal's option-file lines the plant gives, by
    // key ("journal.sync-ms" ...), value as the option file writes it.
    std::map<std::string, std::string> journal;

    // A port's name: the one the description gives, else its number.
    std::string PortName(uint32_t index) const;
};

// Step 1: the model a description's TOML gives; name: the file name places
// give, baseDir: the folder point lists are found in. What cannot be read
// (an unknown key, a value of the wrong form, a name no port has) is a fault.
PlantModel ReadPlant(const toml::table& root, const std::string& name, const std::string& baseDir, Faults& faults);

// Step 2: the checks of a model read, every check that involves another
// record than the one it is about: a serial device of two lines, a device on
// a port that polls none or with a protocol its port does not run, a link
// state outside a polled device, a device's link state and object count,
// formula operands that name no single object, frame lengths their
// protocols cannot take, the checks across records (CrossChecks, over the
// model's records) and the record counts the general block can hold. Each
// fault goes where the reader met what it is about (FaultSlot). Answers the
// model's records (EncodePlant), which step 3 writes.
SetupFileImage CheckPlant(const PlantModel& plant, Faults& faults);

// Step 3: the setup file and XML setup of a model that passed its checks,
// from its records.
BuiltPlant WritePlant(const PlantModel& plant, SetupFileImage records);

// The records of a model, each from its defaults in the record table, its
// keys (RecordKeys::Encode) and what the model decides beyond them; the
// tail and the counts are the writer's.
SetupFileImage EncodePlant(const PlantModel& plant);

// show, the inverse: the model a setup file and its XML setup (empty: none)
// decode to, each record's keys in the order its description gives them;
// and the description of a model, each key by the key table's codec.
PlantModel DecodePlant(const Bytes& setup, const std::string& xml);
std::string PrintPlant(const PlantModel& plant);

} // namespace Gateway::SetupTool
