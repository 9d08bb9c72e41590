#pragma once
// What the 101/104 application layer serves, type by type: each type
// identification it builds or takes, which function of the layer handles a
// received one, in which of the two companion standards it is defined, and
// the causes of transmission each station sends and takes with it. The
// controlled station refuses a request whose cause its row does not list
// (cause 45), and the interoperability lists are printed from this table,
// so the lists and the code cannot drift apart.
#include <cstddef>
#include <cstdint>

namespace Iec101Types {

// The layer's handler of a received ASDU of the type.
enum class Handler : uint8_t {
    DigitalInput,
    AnalogInput,
    CounterInput,
    Command,            // single, double, regulating step command
    Setpoint,
    EndOfInitialisation,
    Interrogation,
    ClockSynchronisation,
    ResetProcess,
    TestCommand,
};

// The companion standards that define the type.
enum Profile : uint8_t { Only101 = 1, Only104 = 2, Both = 3 };

// Causes of transmission 1 to 63 as bits (bit c for cause c).
using Causes = uint64_t;
constexpr Causes Cause(unsigned c) { return Causes{1} << c; }
constexpr Causes CauseRange(unsigned first, unsigned last)
{
    return first > last ? 0 : Cause(first) | CauseRange(first + 1, last);
}
// Every cause: a station that takes the type whatever its cause says.
constexpr Causes kAnyCause = ~Causes{0} & ~Causes{1};
constexpr bool Has(Causes causes, unsigned c) { return c < 64 && (causes & Cause(c)) != 0; }

struct Type {
    uint8_t id;
    const char* mnemonic;
    const char* meaning;
    Handler handler;
    bool control;                 // control direction (else monitor direction)
    Profile profile;
    // Controlled station: the causes it sends with the type, and those it
    // takes in a received one. Controlling station: the same.
    Causes controlledSends;
    Causes controlledTakes;
    Causes controllingSends;
    Causes controllingTakes;
};

// The rows in order of type identification.
const Type* Begin();
const Type* End();
// The row of the type, or null for a type the layer does not serve.
const Type* Find(uint8_t id);

// The address and cause field lengths the layer reads and writes, in
// octets, and those a 104 link fixes.
constexpr unsigned kCauseLengthMin = 1, kCauseLengthMax = 2, kCauseLength104 = 2;
constexpr unsigned kCommonAddressLengthMin = 1, kCommonAddressLengthMax = 2;
constexpr unsigned kObjectAddressLengthMin = 1, kObjectAddressLengthMax = 3;
constexpr unsigned kOriginatorAddressLength = 1;  // with a two-octet cause

} // namespace Iec101Types
