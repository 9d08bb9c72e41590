#pragma once
// The rules a command obeys whichever road it comes by (an IEC 60870-5-101
// or -104 centre, the operator's page, a Sparkplug host, a formula), said
// once here and read by every road:
//
// - Magnitude: a set-point's value means what a centre's set-point of the
//   output's own type (`slave-type`) means: a normalised one is a fraction
//   of the output's range (-1 to +1), a scaled (a whole number, -32768 to
//   32767) or float one is a value of the output's `raw` range, taken as the
//   fraction of that range it is (no range: the value itself). The device's
//   protocol turns that into its register (Modbus: through `scale`).
// - Refusals: a value that is not a number, not of the output's type (a
//   fraction for a scaled set-point) or outside its range (the fraction
//   beyond -1 or +1, the value beyond `raw`) is refused before anything is
//   queued, with the road's negative answer; nothing reaches the device.
// - Select before operate: where a road has its own select (the page), an
//   execute on an output configured `select = true` needs a select of the
//   same command from the same commander within kSelectSeconds; a cancel or
//   a refused select ends it, and an execute takes it. IEC centres carry
//   their select in the protocol (S/E), and the device side keeps its own
//   rule: an execute without a select is carried out as a select first.
//
// - Refusals are logged once per burst and road: each refusal is a DEBUG
//   line of its road, and the burst is one WARN with its count once it is
//   over (RefusalLog), so a commander that keeps sending what the output
//   cannot take writes one line, not one per command.
//
// Pure functions and small tables; no lock (the caller's thread owns them).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "setup/model/CSetupSlaveObjects.h"

class CProtocol;

namespace Gateway::Commands {

// The set-point type an output takes from its centres (its `slave-type`).
enum class SetpointType { Normalised, Scaled, Float };

// What a road needs to know of a set-point output.
struct SetpointShape {
    SetpointType type = SetpointType::Normalised;
    float rawMin = 0.0f;  // the output's raw range: the values its centres send (empty: none)
    float rawMax = 0.0f;
    bool select = false;  // select before operate
};

// Why a command was refused (None: taken).
enum class Refusal { None, NotANumber, WrongType, OutOfRange, NoSelect };

// The text a log line gives a refusal ("not a number", "not of the
// output's type", "outside the output's range", "no select of this
// command from this commander").
const char* RefusalText(Refusal refusal);

// A set-point as the database carries it: a fraction of the output's range
// (normalised) or the value itself.
struct DatabaseSetpoint {
    float value = 0.0f;
    bool normalised = false;
};

// The set-point type of a slave-type code of the setup (1 scaled, 2 float,
// otherwise normalised).
SetpointType SetpointTypeOf(int32_t slaveSubType);

// The shape of the output a slave link of links names: its object's
// set-point type, the link's raw range and select flag.
SetpointShape ShapeOf(const CSetupSlaveObjects& links, const CSetupSlaveObjects::SAnalogOutputLink& link);

// The shape of the database's analog output index as the roads see it: the
// protocol's own slave link, else the first slave link of another protocol
// of its gateway (every link of an object carries the same record). False
// when no protocol links the output towards a centre.
bool FindShape(CProtocol& protocol, uint32_t index, SetpointShape& out);

// Whether the output (digital, or analog, by database index) is configured
// select before operate: its slave link at the protocol, else at another
// slave protocol of its gateway.
bool SelectBeforeOperate(CProtocol& protocol, bool digital, uint32_t index);

// A road's set-point value (in the output's own type) to the database's
// form, or the refusal. The magnitude rule of every road.
Refusal Setpoint(const SetpointShape& shape, double value, DatabaseSetpoint& out);

// The inverse, for an answer in the output's type: the database's value
// back in the output's raw range (a normalised type keeps the fraction).
double SetpointValue(const SetpointShape& shape, const DatabaseSetpoint& value);

// How long a select waits for its execute.
constexpr int kSelectSeconds = 30;

// The selects of one road: output (digital or analog, database index) to
// the commander that selected it, when, and with which command.
class SelectTable {
public:
    // A select of the command (state for a digital output, value for a
    // set-point) by the commander at nowMs; replaces an earlier select of
    // the output.
    void Select(bool digital, uint32_t index, const std::string& commander, double command, int64_t nowMs);
    // An execute of the command: None (and the select taken) when the same
    // commander selected the same command within kSelectSeconds; NoSelect
    // otherwise (the select, if any, stays for its own commander).
    Refusal Execute(bool digital, uint32_t index, const std::string& commander, double command, int64_t nowMs);
    // The commander's select of the output ends (a cancel); true when there
    // was one.
    bool Cancel(bool digital, uint32_t index, const std::string& commander);
    // The device refused the select: it ends whoever made it.
    void Refused(bool digital, uint32_t index);
    std::size_t Size() const { return m_selects.size(); }

private:
    struct Entry {
        std::string commander;
        double command = 0.0;
        int64_t atMs = 0;
    };
    static uint64_t Key(bool digital, uint32_t index) { return (uint64_t(digital ? 1 : 0) << 32) | index; }
    std::map<uint64_t, Entry> m_selects;
};

// The refusals of one road, told as one WARN per burst: a burst ends once no
// refusal has come for kQuietMs (or it has lasted kLongestMs), and its line
// gives the road, the count and the first refusal's text. The time is the
// caller's (its clock, in milliseconds).
class RefusalLog {
public:
    static constexpr int64_t kQuietMs = 1000;
    static constexpr int64_t kLongestMs = 60000;

    explicit RefusalLog(std::string road) : m_road(std::move(road)) {}
    // A refusal at nowMs; text says what was refused and why.
    void Refused(const std::string& text, int64_t nowMs);
    // The line of the burst when it is over at nowMs (the caller warns
    // with it), else nothing. Call it from the road's step.
    std::optional<std::string> Due(int64_t nowMs);
    // When the open burst's line is due, if one is open.
    std::optional<int64_t> NextDue() const;
    bool Open() const { return m_count > 0; }

private:
    std::string m_road;
    std::string m_first;
    uint64_t m_count = 0;
    int64_t m_startMs = 0;
    int64_t m_lastMs = 0;
};

} // namespace Gateway::Commands
