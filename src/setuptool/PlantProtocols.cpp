/*
 * Maps the protocol names of a plant description to port and device codes and back, and refuses
 * objects a device's protocol cannot read. Lookups by name and role walk one constant table, while
 * device sub-versions have a pair of functions that invert each other. The object check picks a
 * Reading record by port code and device sub-version, tests the object's kind against it, then
 * format and address; the reference text prints the same records, so both agree on the kinds. The
 * last two functions turn codes into protocol types with an IEC fallback. All shared data is
 * constant, so calls need no order.
 */
#include "setuptool/PlantProtocols.h"

#include <iterator>
#include <sstream>

#include "setuptool/PlantKeys.h"

namespace Gateway::SetupTool {

namespace {

// Names by role; for the IEC masters the sub-version is the devices' default.
namespace F = Gateway::Setup::Frame;

// Each row gives name, master, code, sub-version and balanced. Rows of one name and role must stay
// next to each other, because PortProtocolNames drops a repeated name only when it directly
// follows itself. The IEC sub-versions are the same numbers DeviceProtocolName uses as indexes, so
// both change together.
const PortProtocol kProtocols[] = {
    {"iec101", true, F::kIecMasterCode, 0, false},
    {"iec101", true, F::kIecMasterCode, 1, true},
    {"iec103", true, F::kIecMasterCode, 2, false},
    {"iec104", true, F::kIecMasterCode, 3, false},
    {"modbus", true, F::kModbusMasterCode, 0, false},
    {"code-7", true, F::kCode7MasterCode, 0, false},
    {"iec62056-21", true, F::kIec62056MasterCode, 0, false},
    {"spabus", true, F::kSpaBusMasterCode, 0, false},
    {"iec61850", true, F::kIec61850MasterCode, 0, false},
    {"gprs-modem", true, F::kGprsMasterCode, 0, false},
    {"code-25", true, F::kCode25MasterCode, 0, false},
    {"code-29", true, F::kCode29Code, 0, false},
    {"event-generator", true, F::kEventGeneratorCode, 0, false},
    {"iec101", false, F::kIecSlaveCode, 0, false},
    {"iec101", false, F::kIecSlaveCode, 1, true},
    {"iec104", false, F::kIecSlaveCode, 3, false},
    {"modbus", false, F::kModbusSlaveCode, 0, false},
    {"iec62056-21", false, F::kIec62056SlaveCode, 0, false},
    {"web-server", false, F::kWebServerCode, 0, false},
    {"sparkplug", false, F::kSparkplugSlaveCode, 0, false},
    {"transparent", false, F::kTransparentSlaveCode, 0, false},
    {"code-22", false, F::kCode22SlaveCode, 0, false},
    {"sms", false, F::kSmsSlaveCode, 0, false},
};

} // namespace

// A balanced request matches only a row marked balanced: "iec101" with balanced gives the row of
// sub-version 1, while "modbus" with balanced gives null. Without the flag "iec101" gives the row
// of sub-version 0. The result points into the constant table, so the caller neither frees it nor
// has to copy it.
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

// Ignores balanced, so it answers only whether a name can take the role. The port reader asks for
// both roles when a port gives none: "iec103" is found as master only, "iec104" as both.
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
        // The comparison is with the previous name kept for this role, by text and not by pointer.
        // The two "iec101" rows of a role therefore give one entry in the list.
        if (p.master != master || std::string(p.name) == last)
            continue;
        names += (names.empty() ? "" : ", ") + std::string(p.name);
        last = p.name;
    }
    return names;
}

// The sub-version is the index into the IEC names, so 2 gives "iec103" and 4 or more gives
// nullopt. A Modbus device has a name for sub-version 13 alone; its other sub-versions stay
// nameless and callers must cope with nullopt.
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

// Inverts DeviceProtocolName by trying the sub-versions 0 to 15, so the names stand in one place
// only. A name given to a sub-version of 16 or more would not be found until this bound is raised.
// An unnamed sub-version yields nullopt, which equals no text, and the search moves on.
std::optional<uint16_t> DeviceProtocolSubVersion(uint16_t portCode, const std::string& name)
{
    for (uint16_t sub = 0; sub < 16; ++sub)
        if (DeviceProtocolName(portCode, sub) == name)
            return sub;
    return std::nullopt;
}

namespace {

namespace L = Gateway::Setup::Layout;

using Gateway::Setup::Frame::kIec62056MasterCode;
using Gateway::Setup::Frame::kSpaBusMasterCode;
// Must stay the index of "iec103" in DeviceProtocolName: ReadingOf and the scale rule of
// ObjectReadFault both tell a 103 device from the other IEC devices by it.
constexpr uint16_t kIec103SubVersion = 2;
// Modbus devices of this sub-version may read registers at addresses below 10000, which
// ObjectReadFault takes for coils on other devices.
constexpr uint16_t kSatecSubVersion = 10;

// One master protocol's reading: the kinds it reads and, per kind, what.
struct Reading {
    const char* name;
    // Bits of the object kinds the protocol reads. The refusal and the reference table both go by
    // these bits, so a text below is shown only when its bit is set and may stay empty otherwise.
    uint8_t kinds;
    const char* di;
    const char* ai;
    const char* counter;
    const char* doText;
    const char* ao;
};

const char* const kNoFormat = "as the device sends it (no `format`)";

// Also stands for IEC sub-versions without a name, since ReadingOf singles out 103 and gives this
// record for the rest.
const Reading kIec101Reading = {"IEC 60870-5-101 and 104 master (`iec101`, `iec104`)",
                                L::kDigitalInput | L::kAnalogInput | L::kCounter | L::kDigitalOutput |
                                    L::kAnalogOutput,
                                "single and double points", kNoFormat, kNoFormat, "single and double commands",
                                "set-points of the object's `slave-type` (no `format`)"};
const Reading kIec103Reading = {"IEC 60870-5-103 master (`iec103`)",
                                L::kDigitalInput | L::kAnalogInput | L::kCounter | L::kDigitalOutput,
                                "single and double points",
                                "measurands (ASDU 3 and 9) and fault locations (ASDU 4) as the device sends them "
                                "(no `format`); a `scale` is required",
                                kNoFormat, "general commands", ""};
const Reading kModbusReading = {
    "Modbus RTU and TCP master (`modbus`, device protocol `vip-meter`)",
    L::kDigitalInput | L::kAnalogInput | L::kCounter | L::kDigitalOutput | L::kAnalogOutput,
    "coils (00001-09999) and discrete inputs (10001-19999)",
    "holding (4xxxx) and input (3xxxx) registers; `format`: every register format",
    "holding (4xxxx) and input (3xxxx) registers; `format`: int16, uint16, int32, uint32, int32-low-first, "
    "uint32-low-first",
    "coils: single (function 5), double (function 15)",
    "holding registers: one register (function 6), two (function 16); `format`: every register format, or "
    "none"};
const Reading kSpaBusReading = {
    "SPA-Bus master (`spabus`)", L::kDigitalInput | L::kAnalogInput | L::kCounter | L::kDigitalOutput,
    "values of its `data-category` (`data-type` single, double or fallback), and the relay's events "
    "(`on-event`, `off-event`, `med-event`, `error-event`)", "`format-code`: the data category's character code (A-Z)",
    "`format-code` or `sub-type`: the data category's character code (A-Z)", "commands of the XML setup's addresses",
    ""};
const Reading kIec62056Reading = {"IEC 62056-21 master (`iec62056-21`)", L::kAnalogInput | L::kCounter, "",
                                  "the readout's value at the `iec61850` data address (no `format`)",
                                  "the readout's value at the `iec61850` data address, its whole number (\"0012345.6\" "
                                  "is 12345; no `format`)",
                                  "", ""};

// Null means the protocol's reading is not described here, and ObjectReadFault then lets each
// object pass. The device's sub-version matters only under the IEC master code, where one port
// code covers 101, 103 and 104.
const Reading* ReadingOf(uint16_t portCode, uint16_t deviceSubVersion)
{
    switch (portCode) {
    case kIecMasterCode: return deviceSubVersion == kIec103SubVersion ? &kIec103Reading : &kIec101Reading;
    case kModbusMasterCode: return &kModbusReading;
    case kSpaBusMasterCode: return &kSpaBusReading;
    case kIec62056MasterCode: return &kIec62056Reading;
    default: return nullptr;
    }
}

// Expects a single kind bit, not a mask of several: a value other than the four listed comes out
// as "ao".
const char* KindName(uint8_t kind)
{
    switch (kind) {
    case L::kDigitalInput: return "di";
    case L::kAnalogInput: return "ai";
    case L::kCounter: return "counter";
    case L::kDigitalOutput: return "do";
    default: return "ao";
    }
}

// Lists the set bits in the fixed order of the loop, whatever their numeric order: the mask of IEC
// 62056-21 gives "ai, counter".
std::string KindsRead(uint8_t kinds)
{
    std::string text;
    for (uint8_t kind : {L::kDigitalInput, L::kAnalogInput, L::kCounter, L::kDigitalOutput, L::kAnalogOutput})
        if (kinds & kind)
            text += (text.empty() ? "" : ", ") + std::string(KindName(kind));
    return text;
}

std::string FormatText(uint32_t code)
{
    const ValueFormatName* f = FindValueFormat(code);
    return f ? "\"" + std::string(f->name) + "\"" : "code " + std::to_string(code);
}

// The word for messages, called once ReadingOf has found a record, so the default can only be IEC
// 62056-21. An IEC sub-version without a name is called iec101, in step with the record ReadingOf
// picks for it.
std::string ProtocolWord(uint16_t portCode, uint16_t deviceSubVersion)
{
    switch (portCode) {
    case kIecMasterCode: return DeviceProtocolName(portCode, deviceSubVersion).value_or("iec101");
    case kModbusMasterCode: return "modbus";
    case kSpaBusMasterCode: return "spabus";
    default: return "iec62056-21";
    }
}

// The Modbus table of an address: 0 coils, 1 discrete inputs, 3 input
// registers, others holding registers.
uint32_t ModbusTable(uint32_t address) { return address > 99999 ? address / 100000 : address / 10000; }

} // namespace

// Checks in a fixed order and returns the first fault only: kind, then the protocol's own rules.
// The key in the result names what the user should change. The object pointer must give a whole
// object record, as fields are read from it by layout.
std::optional<ReadFault> ObjectReadFault(uint16_t portCode, uint16_t deviceSubVersion, const uint8_t* object,
                                         bool linkState)
{
    const Reading* reading = ReadingOf(portCode, deviceSubVersion);
    if (reading == nullptr || linkState)
        return std::nullopt;
    const uint8_t kind = KindMask(L::Get(L::Object::objectType, object), false);
    const std::string protocol = ProtocolWord(portCode, deviceSubVersion);
    if ((reading->kinds & kind) == 0)
        return ReadFault{"kind", "a " + protocol + " device reads no " + KindName(kind) + " objects (it reads " +
                                     KindsRead(reading->kinds) + ")"};
    // One record field with a meaning per protocol: the register format for Modbus inputs, the
    // data category's character for SPA-Bus inputs, and a value that must be 0 for inputs of the
    // other protocols.
    const uint32_t byte3 = L::Get(L::Object::subType, object);
    // Stored one higher than the format code, so that 0 can mean no format was given; the checks
    // below subtract the 1 again.
    const uint32_t outputFormat = L::Get(L::Object::analogOutputFormat, object);
    const uint32_t address = L::Get(L::Object::masterAddress, object);
    const bool registerInput = kind == L::kAnalogInput || kind == L::kCounter;
    switch (portCode) {
    case kModbusMasterCode: {
        if (registerInput) {
            const ValueFormatName* f = FindValueFormat(byte3);
            if (f == nullptr || (kind == L::kCounter && !f->integer))
                return ReadFault{"format", FormatText(byte3) + " is no format a Modbus " + KindName(kind) +
                                               " is read in (see Register formats)"};
            const uint32_t table = ModbusTable(address);
            // Registers are in tables 3 and 4. Address 10001 gives table 1 and is refused on every
            // Modbus device; address 5 gives table 0 and is refused except for the one sub-version
            // that reads registers there.
            if (table == 1 || (table == 0 && deviceSubVersion != kSatecSubVersion))
                return ReadFault{"master-address", std::to_string(address) + " is a " +
                                                       (table == 0 ? "coil" : "discrete input") + ": a Modbus " +
                                                       KindName(kind) +
                                                       " is read from holding (4xxxx) or input (3xxxx) registers"};
        }
        if (kind == L::kAnalogOutput && outputFormat != 0 && FindValueFormat(outputFormat - 1) == nullptr)
            return ReadFault{"format", "format-code " + std::to_string(outputFormat - 1) +
                                           " is no register format (see Register formats)"};
        // A multiple of 10000 is a table's base and no element, so 40000 is refused and 40001
        // passes. A digital input with address 0 is let through here, as that stands for no
        // address at all.
        if ((kind != L::kDigitalInput || address != 0) && address % 10000 == 0)
            return ReadFault{"master-address", std::to_string(address) +
                                                   " names no element: Modbus references count from 1 (40001 is "
                                                   "the first holding register)"};
        return std::nullopt;
    }
    case kSpaBusMasterCode:
        // Compares with the letters' character codes, so 65 to 90 pass. An input that gives no
        // category holds 0 and is refused as well.
        if (registerInput && (byte3 < 'A' || byte3 > 'Z'))
            return ReadFault{"format", "a SPA-Bus " + std::string(KindName(kind)) +
                                           " needs its data category: format-code = its character code (I = 73, "
                                           "O = 79, S = 83, V = 86)"};
        return std::nullopt;
    // Reached by the IEC and IEC 62056-21 codes alone, since ReadingOf returned null for the rest.
    // The scale test is written as "not greater", so equal limits, such as two zeros, are refused
    // together with reversed ones.
    default:
        // A 103 measurand (ASDU 3 and 9) is a signed fraction of the relay's
        // full scale: without the object's engineering range it has no value
        // a centre could take (a float would carry 0).
        if (deviceSubVersion == kIec103SubVersion && kind == L::kAnalogInput &&
            !(L::GetFloat(L::Object::scaleMax, object) > L::GetFloat(L::Object::scaleMin, object)))
            return ReadFault{"scale", "an iec103 measurand is a fraction of the relay's full scale: scale = [0, max] "
                                      "gives it -max..max (max what the relay's full scale stands for, e.g. 1.2 or "
                                      "2.4 times the rated value)"};
        if (registerInput && byte3 != 0)
            return ReadFault{"format", "a " + protocol + " device sends its " + KindName(kind) +
                                           " values in its own encoding: no format is read (" + FormatText(byte3) +
                                           ")"};
        if (kind == L::kAnalogOutput && outputFormat != 0)
            return ReadFault{"format", "a " + protocol + " device takes set-points in their own type: no format is "
                                                         "written (" +
                                           FormatText(outputFormat - 1) + ")"};
        return std::nullopt;
    }
}

std::string ReadingReference()
{
    std::ostringstream out;
    out << "\n## What each master protocol reads\n\n"
           "Every object kind and format a device's protocol cannot read is refused by\n"
           "`build` and `check`, with its place. A device's link state (the DI the\n"
           "gateway sets itself) is read by no protocol and allowed on every device.\n\n"
           "| protocol | di | ai | counter | do | ao |\n|---|---|---|---|---|---|\n";
    for (const Reading* r : {&kIec101Reading, &kIec103Reading, &kModbusReading, &kSpaBusReading, &kIec62056Reading}) {
        // Goes by the kind bit and not by an empty text, so a described kind whose bit is cleared
        // still prints "not read".
        const auto cell = [&](uint8_t kind, const char* text) {
            return (r->kinds & kind) ? std::string(text) : std::string("not read");
        };
        out << "| " << r->name << " | " << cell(L::kDigitalInput, r->di) << " | " << cell(L::kAnalogInput, r->ai)
            << " | " << cell(L::kCounter, r->counter) << " | " << cell(L::kDigitalOutput, r->doText) << " | "
            << cell(L::kAnalogOutput, r->ao) << " |\n";
    }
    return out.str();
}

uint32_t SlaveProtocolType(uint16_t code, uint16_t subVersion)
{
    // What the gateway's reader takes: an unknown code or sub-version is an
    // IEC 60870-5-101 unbalanced slave (type 0).
    namespace F = Gateway::Setup::Frame;
    const F::ProtocolCode* entry = F::FindProtocolCode(code, false);
    uint32_t type = entry != nullptr ? entry->protocolType : 0;
    // type enters as the marker that the sub-version decides and is then overwritten with the
    // result. When the sub-version is unknown it is set to 0 by hand, so that the marker cannot
    // leave this function as a protocol type.
    if (type == F::kByIecSubVersion && !F::IecProtocolType(subVersion, false, type))
        type = 0;
    return type;
}

uint32_t MasterProtocolType(uint16_t code, uint16_t deviceSubVersion)
{
    // An unknown code polls as an IEC master; an unknown sub-version as IEC
    // 60870-5-101 unbalanced (type 1).
    namespace F = Gateway::Setup::Frame;
    const F::ProtocolCode* entry = F::FindProtocolCode(code, true);
    // A code with a fixed type ignores the sub-version. An unknown code and a code that leaves the
    // choice to the sub-version both go on to the lookup below, so an unknown code still honours
    // the device's sub-version.
    if (entry != nullptr && entry->protocolType != F::kByIecSubVersion)
        return entry->protocolType;
    uint32_t type = 0;
    return F::IecProtocolType(deviceSubVersion, true, type) ? type : 1;
}

} // namespace Gateway::SetupTool
