#pragma once
// The checks of a setup. CheckSetup: the gateway's view of a setup, the
// binary setup read by the gateway's own setup reader and turned into
// channels, protocols and objects by its own model building (what start-up's
// configuration pass does), then each channel judged the way that pass
// creates channels. Nothing acts on the machine: the file is read from a
// private copy and no channel, port or protocol is started. CrossChecks: the
// checks across the records of a setup, which build makes of every plant
// (CheckPlant, see PlantModel.h) and show and check of every setup file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setuptool/SetupFileImage.h"
#include "system/grants/MachineGrants.h"

namespace Gateway::SetupTool {

struct CheckResult {
    bool configured = false;  // the gateway would configure every channel
    bool faultless = true;    // no check across records fails (as build checks a description)
    std::string table;        // channels, protocols, devices and objects, then the faults
};

// xml: the XML setup the gateway will read (its channels' ports). The table
// ends with the changes the setup makes to the machine, each said granted or
// not by grants (a plant's machine-actions; none given: a binary setup, whose
// grants come from the option files).
CheckResult CheckSetup(const Bytes& setup, const std::string& xml,
                       const std::optional<Gateway::System::MachineGrants>& grants = std::nullopt);

// A fault of the checks across records: the record it is about (and the
// object it clashes with), the key and what is wrong.
struct CrossCheckFault {
    enum Record { kPort, kDevice, kObject } record;
    uint32_t index;
    std::optional<uint32_t> other;
    std::string key;
    std::string what;
};
// The checks across records of a setup: one serial line (serialPorts: the
// ports that are serial lines) or TCP port used by two channels, a device on
// a port the plant lacks, a device address that must tell the devices of
// one port apart used twice there (the fault's other is the first device), an
// IEC common or object address length no IEC frame has, a feedback input of
// no output, an object address used twice towards one IEC
// control-centre link. first: stop at the first.
std::vector<CrossCheckFault> CrossChecks(const SetupFileImage& image, const std::vector<bool>& serialPorts,
                                         bool rawTcpIp, bool first,
                                         const std::function<std::string(uint32_t)>& portName);

} // namespace Gateway::SetupTool
