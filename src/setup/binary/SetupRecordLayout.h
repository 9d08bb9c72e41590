#pragma once
// The fields of every fixed-size record of the binary setup file, each
// described once: its name, where it lies (byte offset, width, bits), how its
// bytes are read, the value a default setup holds and what it means. The
// gateway's record readers take their offsets from here; the setup tool
// reads and writes records through these descriptions and prints them as its
// key reference; the tests' setup file builder encodes records with them.
//
// Integers are little-endian; a 24-bit value takes three bytes, lowest first.
// A bit field lies within the value of `width` bytes at `offset`: `bitCount`
// bits from `firstBit` (bitCount 0: the whole value).
#include <cstddef>
#include <cstdint>
#include <vector>
#include <cstring>

namespace Gateway::Setup::Layout {

enum class Encoding : uint8_t {
    Unsigned,   // an unsigned integer (or bit field)
    Float32,    // IEEE 754 single precision, the raw bits as the value
    GeneralIp,  // a.b.c.d as the words (a*256+b), (c*256+d): bytes b, a, d, c
    PlainIp,    // a.b.c.d as the bytes a, b, c, d
};

// Object kinds a field of the object record applies to (bit mask).
enum ObjectKinds : uint8_t {
    kDigitalInput = 1,
    kAnalogInput = 2,
    kCounter = 4,
    kDigitalOutput = 8,  // type codes 100 and 102
    kAnalogOutput = 16,
    kFormulaResult = 32,  // an object of the formula device, whatever its type
    kAllKinds = 0x3F,
};

struct Field {
    const char* name;
    uint16_t offset;
    uint8_t width;  // bytes: 1, 2, 3 or 4
    uint8_t firstBit;
    uint8_t bitCount;  // 0: all bits of the width
    Encoding encoding;
    uint32_t defaultValue;  // the raw value of a default record
    uint8_t kinds;          // object record only: where the field has its meaning
    const char* meaning;

    constexpr uint32_t ValueMask() const
    {
        const unsigned bits = bitCount != 0 ? bitCount : 8u * width;
        return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
    }
};

namespace Detail {

inline uint32_t ReadLittle(const uint8_t* bytes, std::size_t width)
{
    uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

inline void WriteLittle(uint8_t* bytes, std::size_t width, uint32_t value)
{
    for (std::size_t i = 0; i < width; ++i)
        bytes[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// The value in the order the field's encoding keeps it: a general-block
// address is the words (a*256+b), (c*256+d); a plain address the bytes a, b,
// c, d; both answer a.b.c.d as (a << 24 | b << 16 | c << 8 | d). Both orders
// are their own inverse, so this also encodes.
inline uint32_t Decode(const Field& field, uint32_t stored)
{
    switch (field.encoding) {
    case Encoding::GeneralIp:
        return ((stored & 0xFFFFu) << 16) | (stored >> 16);
    case Encoding::PlainIp:
        return ((stored & 0xFFu) << 24) | ((stored & 0xFF00u) << 8) | ((stored >> 8) & 0xFF00u) | (stored >> 24);
    default:
        return stored;
    }
}

} // namespace Detail

// The raw value of a field in a record's bytes, and its writing (the other
// bits of the bytes stay). Inline: the gateway's record getters read every
// field through these, once per object and field of a large setup.
inline uint32_t Get(const Field& field, const uint8_t* record)
{
    const uint32_t whole = Detail::ReadLittle(record + field.offset, field.width);
    if (field.bitCount == 0)
        return Detail::Decode(field, whole);
    return (whole >> field.firstBit) & field.ValueMask();
}

inline void Set(const Field& field, uint8_t* record, uint32_t value)
{
    if (field.bitCount == 0) {
        Detail::WriteLittle(record + field.offset, field.width, Detail::Decode(field, value) & field.ValueMask());
        return;
    }
    uint32_t whole = Detail::ReadLittle(record + field.offset, field.width);
    const uint32_t mask = field.ValueMask() << field.firstBit;
    whole = (whole & ~mask) | ((value << field.firstBit) & mask);
    Detail::WriteLittle(record + field.offset, field.width, whole);
}

// A Float32 field as the float its bits are.
inline float GetFloat(const Field& field, const uint8_t* record)
{
    const uint32_t bits = Get(field, record);
    float value;
    static_assert(sizeof value == sizeof bits, "float is not 32 bits");
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
void SetFloat(const Field& field, uint8_t* record, float value);

// Element index of an array of equal fields that lie stride bytes apart,
// the first of them described by first.
constexpr Field Element(const Field& first, std::size_t index, std::size_t stride)
{
    Field element = first;
    element.offset = static_cast<uint16_t>(first.offset + index * stride);
    return element;
}

// A port number list (redundancy groups, forbidden ports): three 5-bit port
// numbers (port index + 1, 0 for none) in bits 0-4, 5-9 and 10-14. True when
// one of them is number (1 to 31).
constexpr bool PortListHolds(uint32_t list, uint32_t number)
{
    for (unsigned shift = 0; shift <= 10; shift += 5) {
        const uint32_t field = (list >> shift) & 0x1Fu;
        if (field != 0 && field == number)
            return true;
    }
    return false;
}

// a.b.c.d of an address value, a first.
constexpr uint8_t Octet(uint32_t address, unsigned index)
{
    return static_cast<uint8_t>((address >> (8 * (3 - index))) & 0xFF);
}
// Marks the bits the field covers in a mask of the record's size.
void Cover(const Field& field, uint8_t* mask);

struct RecordLayout {
    const char* name;
    std::size_t size;
    const Field* const* fields;
    std::size_t fieldCount;
    // Bytes of a default record (every field at its default, other bits 0).
    void Default(uint8_t* record) const;
    // Those bytes, worked out once when the layout is made: a large plant
    // starts tens of thousands of records from them.
    std::vector<uint8_t> defaults;
};

constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

#define KAVEX_FIELD(name, offset, width, first, count, enc, def, kinds, meaning) \
    inline constexpr Field name{#name, offset, width, first, count, Encoding::enc, def, kinds, meaning};

namespace General {
inline constexpr std::size_t kSize = 64;
KAVEX_FIELD(fileLengthWords, 0, 2, 0, 0, Unsigned, 0, 0, "length of the file in 16-bit words, checksum word included")
KAVEX_FIELD(redundancyGroup2Ports, 2, 2, 0, 15, Unsigned, 0, 0, "ports of redundancy group 2 (port number list)")
KAVEX_FIELD(defaultGateway, 10, 4, 0, 0, GeneralIp, Ip(192, 168, 0, 1), 0, "default gateway of eth0")
KAVEX_FIELD(configurationVersion, 14, 2, 0, 0, Unsigned, 3, 0, "configuration version")
KAVEX_FIELD(reserved16, 16, 1, 0, 0, Unsigned, 3, 0, "reserved")
KAVEX_FIELD(reserved17, 17, 1, 0, 0, Unsigned, 3, 0, "reserved")
KAVEX_FIELD(setupVersion, 18, 2, 0, 0, Unsigned, 19062, 0, "version of the setup (the writer's build number)")
KAVEX_FIELD(ipAddress, 24, 4, 0, 0, GeneralIp, Ip(192, 168, 0, 111), 0, "address of eth0; second byte 0: none given")
KAVEX_FIELD(tcpPort, 28, 2, 0, 0, Unsigned, 2404, 0, "TCP port number (no component reads it)")
KAVEX_FIELD(hostBits, 30, 1, 0, 0, Unsigned, 8, 0, "host bits of the eth0 netmask (32 - prefix)")
KAVEX_FIELD(reserved32, 32, 2, 0, 0, Unsigned, 20, 0, "reserved")
KAVEX_FIELD(reserved34, 34, 2, 0, 0, Unsigned, 5, 0, "reserved")
KAVEX_FIELD(reserved36, 36, 2, 0, 0, Unsigned, 5, 0, "reserved")
KAVEX_FIELD(hasMainBoardFilter, 42, 2, 11, 1, Unsigned, 0, 0, "the main-board filter block follows")
KAVEX_FIELD(didoFilterCount, 42, 2, 12, 4, Unsigned, 0, 0, "number of DIDO filter records")
KAVEX_FIELD(hasModem, 44, 2, 0, 1, Unsigned, 0, 0, "the modem block follows")
KAVEX_FIELD(useSuppliedXmlOnly, 44, 2, 1, 1, Unsigned, 0, 0, "the embedded XML setup is used as it stands")
KAVEX_FIELD(tcpIpCount, 46, 1, 0, 0, Unsigned, 1, 0, "number of TCP/IP records")
KAVEX_FIELD(portCount, 47, 1, 0, 0, Unsigned, 0, 0, "number of port records")
KAVEX_FIELD(subdeviceCount, 48, 2, 0, 0, Unsigned, 1, 0, "number of subdevice records")
KAVEX_FIELD(objectCount, 50, 2, 0, 0, Unsigned, 0, 0, "number of object records")
KAVEX_FIELD(formulaMemberCount, 52, 2, 0, 0, Unsigned, 0, 0, "number of formula member records")
KAVEX_FIELD(redundancyGroup0Ports, 54, 2, 0, 15, Unsigned, 0, 0, "ports of redundancy group 0 (port number list)")
KAVEX_FIELD(redundancyGroup1Ports, 56, 2, 0, 15, Unsigned, 0, 0, "ports of redundancy group 1 (port number list)")
KAVEX_FIELD(initializationTimeout, 58, 2, 0, 0, Unsigned, 20, 0, "channel initialisation timeout in seconds")
KAVEX_FIELD(generalField60, 60, 1, 0, 0, Unsigned, 2, 0, "general byte 60")
KAVEX_FIELD(generalBit0, 61, 1, 0, 1, Unsigned, 0, 0, "general bit 0")
KAVEX_FIELD(gpsSyncEnabled, 61, 1, 1, 1, Unsigned, 0, 0, "time synchronisation from GPS")
KAVEX_FIELD(gpsPort, 61, 1, 2, 2, Unsigned, 0, 0, "port of the GPS receiver (0-3)")
} // namespace General

namespace Port {
inline constexpr std::size_t kSize = 32;
KAVEX_FIELD(baudRateCode, 0, 2, 0, 0, Unsigned, 6, 0, "baud rate code: 1 300 ... 6 9600 ... 15 921600, other 9600")
KAVEX_FIELD(parityCode, 2, 1, 0, 0, Unsigned, 0, 0, "parity: 1 odd, 2 even, other none")
KAVEX_FIELD(stopBitsCode, 3, 1, 0, 0, Unsigned, 0, 0, "stop bits: 1 two, other one")
KAVEX_FIELD(flowControlCode, 4, 2, 0, 0, Unsigned, 0, 0,
            "port use: 0 serial, 1 serial with hardware flow control, 3 network, 4 TCP client, 5 TCP server")
KAVEX_FIELD(slaveLinkAddress, 6, 2, 0, 0, Unsigned, 1, 0, "own link address of a slave")
KAVEX_FIELD(slaveAsduAddress, 8, 2, 0, 0, Unsigned, 1, 0, "own common (ASDU) address of a slave")
KAVEX_FIELD(communicationDelayMs, 10, 2, 0, 0, Unsigned, 0, 0, "pause after each exchange in ms")
KAVEX_FIELD(slaveObjectAddressLength, 12, 2, 0, 0, Unsigned, 2, 0, "information object address length of a slave")
KAVEX_FIELD(slaveAsduAddressLength, 14, 2, 0, 0, Unsigned, 2, 0, "common address length of a slave")
KAVEX_FIELD(protocolCode, 16, 2, 0, 0, Unsigned, 0, 0, "protocol code; bit 0 set: master port")
KAVEX_FIELD(physicalPortId, 18, 2, 0, 0, Unsigned, 0, 0, "physical port id (serial line number - 1)")
KAVEX_FIELD(suppressEcho, 20, 1, 1, 1, Unsigned, 0, 0, "suppress the echo of own bytes (RS-485)")
KAVEX_FIELD(timesyncReceivingDisabled, 20, 1, 2, 1, Unsigned, 0, 0, "time synchronisation from the peer refused")
KAVEX_FIELD(replaceTime, 20, 1, 3, 1, Unsigned, 0, 0, "time tags replaced by the gateway's time")
KAVEX_FIELD(linkOptionCode, 20, 1, 5, 2, Unsigned, 0, 0, "link option code (1 and 3: on)")
KAVEX_FIELD(dataBitsCode, 22, 2, 0, 0, Unsigned, 0, 0, "data bits: 0 eight, 1 seven, 2 six, 3 five")
KAVEX_FIELD(iecSubVersion, 24, 2, 0, 0, Unsigned, 0, 0, "IEC 60870-5 slave: 0 101 unbalanced, 1 101 balanced, 3 104")
KAVEX_FIELD(pollingTimeout, 26, 2, 0, 0, Unsigned, 500, 0, "answer timeout in ms")
KAVEX_FIELD(protocolRemoveCount, 28, 1, 0, 0, Unsigned, 5, 0, "failed polls before a device is removed")
KAVEX_FIELD(protocolRemoveTimeSec, 29, 1, 0, 0, Unsigned, 20, 0, "retry period of a removed device in s")
} // namespace Port

namespace TcpIp {
inline constexpr std::size_t kSize = 12;
KAVEX_FIELD(prefixLength, 0, 1, 0, 0, Unsigned, 24, 0, "prefix length of the port's own interface")
KAVEX_FIELD(portIndex, 1, 1, 0, 0, Unsigned, 0, 0, "the port record this record belongs to")
KAVEX_FIELD(peerAddress, 2, 4, 0, 0, PlainIp, 0, 0, "TCP client: remote address; TCP server: client address mask")
KAVEX_FIELD(ownAddress, 6, 4, 0, 0, PlainIp, 0, 0, "own interface eth0:N of the port; first octet 0: eth0")
KAVEX_FIELD(tcpPort, 10, 2, 0, 0, Unsigned, 2404, 0, "TCP port")
} // namespace TcpIp

namespace Subdevice {
inline constexpr std::size_t kSize = 20;
KAVEX_FIELD(objectCount, 0, 2, 0, 0, Unsigned, 0, 0, "number of object records of the device")
KAVEX_FIELD(linkAddress, 2, 1, 0, 0, Unsigned, 1, 0, "link address (Modbus unit, SPA-Bus slave number)")
KAVEX_FIELD(deviceInUse, 3, 1, 0, 1, Unsigned, 1, 0, "the device is polled")
KAVEX_FIELD(minuteTimesyncDisabled, 3, 1, 1, 1, Unsigned, 1, 0, "no time synchronisation every minute")
KAVEX_FIELD(timesyncForwardingDisabled, 3, 1, 2, 1, Unsigned, 0, 0, "no time synchronisation forwarded")
KAVEX_FIELD(asduAddress, 4, 2, 0, 0, Unsigned, 1, 0, "common (ASDU) address")
KAVEX_FIELD(asduAddressLength, 6, 2, 0, 0, Unsigned, 2, 0, "common address length")
KAVEX_FIELD(objectAddressLength, 8, 2, 0, 0, Unsigned, 2, 0, "information object address length")
KAVEX_FIELD(portIndex, 10, 2, 0, 0, Unsigned, 0xFFFF, 0,
            "port the device is polled on; 0xFFFF formulas, 100 DIDO module, 101 main module, 102 virtual device")
KAVEX_FIELD(iecSubVersion, 12, 2, 0, 0, Unsigned, 0, 0,
            "protocol sub-type; IEC master: 0 101 unbalanced, 1 101 balanced, 2 103, 3 104")
KAVEX_FIELD(signalBlockAddress, 17, 3, 0, 0, Unsigned, 0, 0, "address of the signal-blocking object, 0 none")
} // namespace Subdevice

namespace Object {
inline constexpr std::size_t kSize = 36;
inline constexpr uint8_t kDigital = kDigitalInput | kDigitalOutput;
KAVEX_FIELD(objectType, 0, 1, 0, 7, Unsigned, 0, kAllKinds, "0 DI, 1 AI, 2 counter, 100 DO, 101 AO, 102 DO")
KAVEX_FIELD(initWithoutFlags, 0, 1, 7, 1, Unsigned, 0, kAllKinds, "initial value without flags")
KAVEX_FIELD(inverted, 1, 1, 0, 1, Unsigned, 0, kDigital, "value inverted")
KAVEX_FIELD(ledBlinking, 1, 1, 4, 1, Unsigned, 0, kDigitalInput, "LED blinks")
KAVEX_FIELD(formulaExecutionCode, 1, 1, 5, 2, Unsigned, 0, kFormulaResult, "execution count: 0 0, 1 1, 2 5, 3 -1")
KAVEX_FIELD(slaveSubTypeCode, 2, 1, 0, 3, Unsigned, 0, kDigitalInput | kAnalogInput, "type towards the centres")
KAVEX_FIELD(formulaDelayInMinutes, 2, 1, 3, 1, Unsigned, 0, kFormulaResult, "delay unit: set 1 min, clear 100 ms")
KAVEX_FIELD(firstControlEnabled, 2, 1, 4, 1, Unsigned, 0, kFormulaResult, "the formula's first control is done")
KAVEX_FIELD(subType, 3, 1, 0, 0, Unsigned, 0, kDigitalInput | kAnalogInput | kCounter,
            "DI: 1 force fallback; AI: device value format and scale mode")
KAVEX_FIELD(masterDouble, 3, 1, 0, 1, Unsigned, 0, kDigitalOutput, "double command at the device")
KAVEX_FIELD(selectCommandEnabled, 3, 1, 1, 1, Unsigned, 0, kDigitalOutput | kAnalogOutput, "select before operate")
KAVEX_FIELD(clearLeds, 3, 1, 2, 1, Unsigned, 0, kDigitalOutput, "the command clears the LEDs")
KAVEX_FIELD(analogOutputSubTypeLow, 3, 1, 0, 1, Unsigned, 0, kAnalogOutput, "set-point type towards the centres, bit 0")
KAVEX_FIELD(analogOutputSubTypeHigh, 3, 1, 2, 1, Unsigned, 0, kAnalogOutput, "set-point type towards the centres, bit 1")
KAVEX_FIELD(analogOutputFormat, 3, 1, 3, 5, Unsigned, 0, kAnalogOutput,
            "register format at the device, format code + 1 (0: a 16-bit register its scale bounds)")
KAVEX_FIELD(masterAddress, 4, 3, 0, 0, Unsigned, 0, kAllKinds, "address at the device")
KAVEX_FIELD(masterAddressIndex, 7, 1, 0, 0, Unsigned, 0, kAllKinds, "index of the address at the device")
KAVEX_FIELD(slaveAddress, 8, 3, 0, 0, Unsigned, 0, kAllKinds, "address towards the centres; the object's key")
KAVEX_FIELD(deadband2, 11, 1, 0, 0, Unsigned, 0, kAnalogInput, "second deadband x 100")
KAVEX_FIELD(deadband, 12, 2, 0, 0, Unsigned, 0, kAnalogInput | kCounter, "deadband (AI: x 100)")
KAVEX_FIELD(valueA, 14, 1, 0, 0, Unsigned, 0, kDigitalInput | kAnalogInput, "DI value A; AI raw value A")
KAVEX_FIELD(valueB, 15, 1, 0, 0, Unsigned, 0, kDigitalInput | kAnalogInput, "DI value B; AI raw value B")
KAVEX_FIELD(rawMax, 16, 4, 0, 0, Float32, 0, kAnalogInput | kCounter | kAnalogOutput, "raw range maximum")
KAVEX_FIELD(formulaDelayCount, 16, 1, 0, 0, Unsigned, 0, kFormulaResult, "formula delay in units")
KAVEX_FIELD(statusOfDo, 17, 3, 0, 0, Unsigned, 0, kDigitalInput, "address of the DO whose status this DI is")
KAVEX_FIELD(rawMin, 20, 4, 0, 0, Float32, 0, kAnalogInput | kCounter | kAnalogOutput, "raw range minimum")
KAVEX_FIELD(scaleMax, 24, 4, 0, 0, Float32, 0, kAnalogInput | kAnalogOutput, "engineering range maximum")
KAVEX_FIELD(scaleMin, 28, 4, 0, 0, Float32, 0, kAnalogInput | kAnalogOutput, "engineering range minimum")
KAVEX_FIELD(forbiddenPorts, 32, 2, 0, 0, Unsigned, 0, kAllKinds,
            "slave ports that must not carry the object (port number list; bit 15: all)")
KAVEX_FIELD(objectAddress, 34, 2, 0, 0, Unsigned, 0, kAllKinds, "object address (DI: alarm number, indicator id)")
// Views of fields above, not fields of their own (the record's field list
// leaves them out): bit 15 of the forbidden ports, and the two bytes of the
// object address as the main board's LED indicators read them.
KAVEX_FIELD(allPortsForbidden, 32, 2, 15, 1, Unsigned, 0, kAllKinds, "the object is on no slave port")
KAVEX_FIELD(alarmNumber, 34, 2, 0, 8, Unsigned, 0, kDigitalInput, "alarm number")
KAVEX_FIELD(indicatorId, 34, 2, 8, 8, Unsigned, 0, kDigitalInput, "indicator (SPI) id")
} // namespace Object

namespace FormulaMember {
inline constexpr std::size_t kSize = 8;
KAVEX_FIELD(formulaObjectIndex, 0, 2, 0, 0, Unsigned, 0, 0, "the formula: its result's position in the formula device")
KAVEX_FIELD(operation, 2, 1, 0, 0, Unsigned, 0, 0, "operation: 0 copy, 10-20 two operands, 100-108 functions")
KAVEX_FIELD(sourceType, 3, 1, 0, 0, Unsigned, 1, 0, "operand: 0 object, 1 constant, 2 operand, 3 time")
KAVEX_FIELD(operandValue, 4, 4, 0, 0, Unsigned, 0, 0, "object record index, operand index or float constant")
} // namespace FormulaMember

namespace DiFilter {
KAVEX_FIELD(diFilterValue1, 0, 1, 0, 0, Unsigned, 5, 0, "DI filter value 1")
KAVEX_FIELD(diFilterValue2, 2, 2, 0, 0, Unsigned, 5, 0, "DI filter value 2")
KAVEX_FIELD(diFilterValue3, 4, 2, 0, 0, Unsigned, 50, 0, "DI filter value 3")
KAVEX_FIELD(diFilterValue4, 6, 1, 0, 0, Unsigned, 5, 0, "DI filter value 4")
KAVEX_FIELD(diFilterValue5, 7, 1, 0, 0, Unsigned, 5, 0, "DI filter value 5")
KAVEX_FIELD(diFilterValue6, 8, 2, 0, 0, Unsigned, 1, 0, "DI filter value 6")
inline constexpr std::size_t kSize = 12;
} // namespace DiFilter

namespace AiFilter {
KAVEX_FIELD(aiFilterValue1, 0, 2, 0, 0, Unsigned, 500, 0, "AI filter value 1")
KAVEX_FIELD(aiFilterValue2, 2, 1, 0, 0, Unsigned, 2, 0, "AI filter value 2")
inline constexpr std::size_t kSize = 4;
} // namespace AiFilter

// The main-board filter block: two DI filters at 0 and 12, the pulse length
// of output 0 at 24, six AI filters from 28.
namespace MainBoardFilter {
inline constexpr std::size_t kDiFilters = 0;
inline constexpr std::size_t kDiFilterCount = 2;
KAVEX_FIELD(doPulseLength, 24, 2, 0, 0, Unsigned, 1500, 0, "pulse length of output 0")
inline constexpr std::size_t kAiFilters = 28;
inline constexpr std::size_t kAiFilterCount = 6;
} // namespace MainBoardFilter

// A DIDO device filter record: the device number, sixteen DI filters from 4,
// four output pulse lengths from 196 (output k: Element(doPulseLength, k, 2)).
namespace DidoFilter {
KAVEX_FIELD(deviceNumber, 0, 1, 0, 4, Unsigned, 0, 0, "the DIDO module's device number")
inline constexpr std::size_t kDiFilters = 4;
inline constexpr std::size_t kDiFilterCount = 16;
KAVEX_FIELD(doPulseLength, 196, 2, 0, 0, Unsigned, 1500, 0, "pulse length of output 0")
inline constexpr std::size_t kDoPulseLengths = doPulseLength.offset;
inline constexpr std::size_t kDoPulseLengthCount = 4;
} // namespace DidoFilter

#undef KAVEX_FIELD

// The records with their fields, for code that walks them (the setup tool,
// its key reference).
const RecordLayout& GeneralRecord();         // 64 bytes
const RecordLayout& PortRecord();            // 32 bytes
const RecordLayout& TcpIpRecord();           // 12 bytes
const RecordLayout& SubdeviceRecord();       // 20 bytes
const RecordLayout& ObjectRecord();          // 36 bytes
const RecordLayout& FormulaMemberRecord();   // 8 bytes
const RecordLayout& DiFilterRecord();        // 12 bytes
const RecordLayout& AiFilterRecord();        // 4 bytes
const RecordLayout& MainBoardFilterRecord(); // 52 bytes: its own fields only
const RecordLayout& DidoFilterRecord();      // 212 bytes: its own fields only
inline constexpr std::size_t kModemSize = 64;
inline constexpr std::size_t kMainBoardFilterSize = 52;
inline constexpr std::size_t kDidoFilterSize = 212;
static_assert(MainBoardFilter::kAiFilters + MainBoardFilter::kAiFilterCount * AiFilter::kSize == kMainBoardFilterSize,
              "main-board filter block is 52 bytes");
static_assert(DidoFilter::kDoPulseLengths + DidoFilter::kDoPulseLengthCount * 2 <= kDidoFilterSize,
              "DIDO pulse lengths inside the record");

} // namespace Gateway::Setup::Layout
