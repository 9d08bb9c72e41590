#pragma once
// The plant description (a TOML file, with optional CSV point lists) and the
// binary setup file it stands for: build turns a description into the file
// and its XML setup, show turns any setup file back into a description.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pair/PairSettings.h"
#include "setuptool/SetupFileImage.h"
#include "system/grants/MachineGrants.h"

namespace Gateway::SetupTool {

// A description that cannot be built: one line per fault, each
// "file:line:column: key: what was expected".
class DescriptionError : public std::runtime_error {
public:
    explicit DescriptionError(std::vector<std::string> faults);
    const std::vector<std::string>& Faults() const { return m_faults; }

private:
    std::vector<std::string> m_faults;
};

// A serial line a port of the plant uses, with the device the port's
// "device" key maps it to (empty: none given). The device is no part of the
// setup: it goes into the board's hardware description.
struct SerialLine {
    std::string port;    // the port's name
    std::string device;  // e.g. "/dev/ttyUSB0"
    std::string where;   // "file:line:column" of the port
};

struct BuiltPlant {
    Bytes setup;      // the binary setup file
    std::string xml;  // the XML setup (also inside the setup file's comment block)
    std::map<uint32_t, SerialLine> serialLines;  // by serial line number (1 = first)
    // [general] machine-actions: no part of the setup (a setup received from
    // elsewhere never grants itself anything); the run tree's grants file.
    Gateway::System::MachineGrants machineActions;
    // [pair]: the pair of gateways this plant runs on, none for one box; no
    // part of the setup either. The run tree's pair file, with the side
    // --pair-side names (the side in here is a's).
    std::optional<Gateway::Pair::PairSettings> pair;
    // [pair] force-centres, by the port's name: its port number.
    std::map<std::string, uint32_t> pairCentrePorts;
    // [journal]: the event journal's keys the plant gives, as the option
    // file's lines (key "journal.<name>", value); keys it does not give keep
    // the gateway's defaults (and the user option file may set them).
    std::map<std::string, std::string> journal;
};

// Builds a description read from text; name is the file name errors give,
// baseDir the folder point lists are found in. Throws DescriptionError.
BuiltPlant BuildPlant(const std::string& text, const std::string& name, const std::string& baseDir);
// Reads and builds the description file at path.
BuiltPlant BuildPlantFile(const std::string& path);

// The description of a binary setup file; xml: the XML setup file beside it
// (empty: none). Throws std::runtime_error for a file the gateway would not
// read (bad checksum, short section).
std::string ShowSetup(const Bytes& setup, const std::string& xml = std::string());

} // namespace Gateway::SetupTool
