#pragma once
// What the IEC 60870-5-103 controlling station serves, type by type: the
// type identifications it sends with their causes, and those it takes from
// a protection device with the function of the layer that handles each. The
// receive step dispatches by this table and the interoperability list is
// printed from it.
#include <cstdint>

namespace Iec103Types {

// The layer's handler of a received ASDU of the type.
enum class Handler : uint8_t {
    None,                 // sent only
    Indication,           // digital inputs; with cause 20/21 the answer to a command
    Measurand,
    ClockSynchronisation,
    InterrogationEnd,
    Counter,
};

using Causes = uint64_t;
constexpr Causes Cause(unsigned c) { return Causes{1} << c; }
constexpr Causes kAnyCause = ~Causes{0} & ~Causes{1};
constexpr bool Has(Causes causes, unsigned c) { return c < 64 && (causes & Cause(c)) != 0; }

// The types and causes the controlling station sends.
constexpr uint8_t kTiTimeSync = 6;
constexpr uint8_t kTiGeneralInterrogation = 7;
constexpr uint8_t kTiGeneralCommand = 20;
constexpr uint8_t kCauseTimeSync = 8;
constexpr uint8_t kCauseGeneralInterrogation = 9;
constexpr uint8_t kCauseGeneralCommand = 20;

struct Type {
    uint8_t id;
    const char* meaning;
    bool control;           // sent by the controlling station (else taken from the device)
    bool privateRange;      // a type of the private range (128 to 255)
    Handler handler;
    Causes causes;          // the causes sent with it, or those taken
    const char* note;
};

const Type* Begin();
const Type* End();
// The row of a type taken from the device, or null for one the station ignores.
const Type* FindMonitor(uint8_t id);

// The common address of ASDU: one octet in the standard; the codec also
// reads and writes two where the protocol's setup asks for them.
constexpr unsigned kCommonAddressLengthMin = 1, kCommonAddressLengthMax = 2;

} // namespace Iec103Types
