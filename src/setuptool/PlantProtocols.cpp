#include "setuptool/PlantProtocols.h"

#include <iterator>

namespace Gateway::SetupTool {

namespace {

// Names by role; for the IEC masters the sub-version is the devices' default.
const PortProtocol kProtocols[] = {
    {"iec101", true, kIecMasterCode, 0, false},
    {"iec101", true, kIecMasterCode, 1, true},
    {"iec103", true, kIecMasterCode, 2, false},
    {"iec104", true, kIecMasterCode, 3, false},
    {"modbus", true, kModbusMasterCode, 0, false},
    {"code-7", true, 7, 0, false},
    {"iec62056-21", true, 9, 0, false},
    {"spabus", true, 11, 0, false},
    {"iec61850", true, 13, 0, false},
    {"gprs-modem", true, 17, 0, false},
    {"code-25", true, 25, 0, false},
    {"code-29", true, 29, 0, false},
    {"event-generator", true, kEventGeneratorCode, 0, false},
    {"iec101", false, kIecSlaveCode, 0, false},
    {"iec101", false, kIecSlaveCode, 1, true},
    {"iec104", false, kIecSlaveCode, 3, false},
    {"modbus", false, 2, 0, false},
    {"iec62056-21", false, 8, 0, false},
    {"web-server", false, 14, 0, false},
    {"transparent", false, 18, 0, false},
    {"code-22", false, 22, 0, false},
    {"sms", false, 26, 0, false},
};

} // namespace

const PortProtocol* FindPortProtocol(const std::string& name, bool master, bool balanced)
{
    for (const PortProtocol& p : kProtocols)
        if (name == p.name && p.master == master && (p.balanced == balanced || (!balanced && !p.balanced)))
            return &p;
    // balanced is only for IEC 60870-5-101
    for (const PortProtocol& p : kProtocols)
        if (name == p.name && p.master == master && !balanced)
            return &p;
    return nullptr;
}

bool HasRole(const std::string& name, bool master)
{
    for (const PortProtocol& p : kProtocols)
        if (name == p.name && p.master == master)
            return true;
    return false;
}

std::string PortProtocolNames(bool master)
{
    std::string names;
    const char* last = "";
    for (const PortProtocol& p : kProtocols) {
        if (p.master != master || std::string(p.name) == last)
            continue;
        names += (names.empty() ? "" : ", ") + std::string(p.name);
        last = p.name;
    }
    return names;
}

std::optional<std::string> DeviceProtocolName(uint16_t portCode, uint16_t subVersion)
{
    if (portCode == kIecMasterCode) {
        static const char* const names[] = {"iec101", "iec101-balanced", "iec103", "iec104"};
        if (subVersion < std::size(names))
            return std::string(names[subVersion]);
    } else if (portCode == kModbusMasterCode && subVersion == 13) {
        return std::string("vip-meter");
    }
    return std::nullopt;
}

std::optional<uint16_t> DeviceProtocolSubVersion(uint16_t portCode, const std::string& name)
{
    for (uint16_t sub = 0; sub < 16; ++sub)
        if (DeviceProtocolName(portCode, sub) == name)
            return sub;
    return std::nullopt;
}

uint32_t SlaveProtocolType(uint16_t code, uint16_t subVersion)
{
    switch (code) {
    case 0:
    case 20: return subVersion == 1 ? 2 : subVersion == 3 ? 4 : 0;
    case 2: return 15;
    case 8: return 11;
    case 14: return 400;
    case 18: return 401;
    case 22:
    case 31: return 402;
    case 26: return 14;
    case 29: return 16;
    default: return 0;
    }
}

uint32_t MasterProtocolType(uint16_t code, uint16_t deviceSubVersion)
{
    switch (code) {
    case 3: return 5;
    case 7: return 6;
    case 9: return 10;
    case 11: return 7;
    case 13: return 8;
    case 17: return 12;
    case 25: return 13;
    case 29: return 16;
    case kEventGeneratorCode: return 120;
    default:
        switch (deviceSubVersion) {
        case 1: return 2;
        case 2: return 3;
        case 3: return 9;
        default: return 1;
        }
    }
}

} // namespace Gateway::SetupTool
