#pragma once
// Protocols of a plant description by name and role, and the codes of the
// port and subdevice records they stand for.
#include <cstdint>
#include <optional>
#include <string>

#include "setup/binary/SetupFileFrame.h"

namespace Gateway::SetupTool {

struct PortProtocol {
    const char* name;
    bool master;
    uint16_t code;        // the port record's protocolCode
    uint16_t subVersion;  // slave IEC: the port's iecSubVersion; master IEC: the devices' default
    bool balanced;
};

// The protocol of a name, role and balanced flag; null when there is none.
const PortProtocol* FindPortProtocol(const std::string& name, bool master, bool balanced);
// Whether a protocol of this name exists for the role.
bool HasRole(const std::string& name, bool master);
// The names, for messages.
std::string PortProtocolNames(bool master);

// Port record codes (the file frame's).
using Gateway::Setup::Frame::kConfigurationSlaveCode;
using Gateway::Setup::Frame::kEventGeneratorCode;
using Gateway::Setup::Frame::kIecMasterCode;
using Gateway::Setup::Frame::kIecSlaveCode;
using Gateway::Setup::Frame::kModbusMasterCode;

// The name of an IEC master device's sub-version (iec101, iec101-balanced,
// iec103, iec104), or of a Modbus device's (vip-meter); nullopt for others.
std::optional<std::string> DeviceProtocolName(uint16_t portCode, uint16_t subVersion);
std::optional<uint16_t> DeviceProtocolSubVersion(uint16_t portCode, const std::string& name);

// What the master protocols read. An object of a field device whose kind,
// format or address its protocol cannot read is refused: the key to blame
// and what is wrong; nullopt when the protocol reads it (or is not one of
// the protocols this knows: IEC 101, 103, 104, Modbus, SPA-Bus, 62056-21).
// object: an object record; linkState: the object is its device's link
// state (a DI the gateway sets itself, read by no protocol).
struct ReadFault {
    const char* key;
    std::string what;
};
std::optional<ReadFault> ObjectReadFault(uint16_t portCode, uint16_t deviceSubVersion, const uint8_t* object,
                                         bool linkState);
// The key reference's table of what each master protocol reads.
std::string ReadingReference();

// The protocol type (the setup model's) that runs on a port or device.
uint32_t SlaveProtocolType(uint16_t code, uint16_t subVersion);
uint32_t MasterProtocolType(uint16_t code, uint16_t deviceSubVersion);

} // namespace Gateway::SetupTool
