#pragma once
// The records of the process-object database: the values of digital, analog
// and counter inputs, and the commands and responses of digital and analog
// outputs, with the per-object configurations the tables keep beside them.
//
// The records are values: copied field by field, held by value in the tables
// and passed by reference through the database operations. They are
// polymorphic only so that every record prints itself the same way (value,
// quality flags, time stamp); never copy one as raw bytes.
//
// CDatabaseEngine makes them its nested names (CDatabaseEngine::SDigitalInput
// and so on) with aliases of the types declared here.
#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/date_time/time_zone_base.hpp>
#include <boost/shared_ptr.hpp>

#include "object/model/Streamable.h"

// The date/time library's zone pointer, declared exactly as the library does,
// so this header need not pull in the whole local-time library.
namespace boost::local_time {
typedef boost::date_time::time_zone_base<boost::posix_time::ptime, char> time_zone;
typedef boost::shared_ptr<time_zone> time_zone_ptr;
} // namespace boost::local_time

namespace Database {

using Time = boost::posix_time::ptime;
using TimeZonePtr = boost::local_time::time_zone_ptr;

// Base of every record: prints "value: " and the value, then " flags: " and
// the flag texts when the record has flags, then " time: " and the UTC time
// stamp when it has a real time.
class Event : public Gateway::Object::Streamable {
public:
    ~Event() override = default;
    void Print(std::ostream& out) const override;

    virtual bool hasFlags() const = 0;
    virtual bool hasTime() const = 0;
    virtual void printValue(std::ostream& out) const = 0;
    virtual void printFlags(std::ostream& out) const = 0;
    // The time stamp in UTC, with the time format of the stream's locale;
    // "invalid_time" when it cannot be printed.
    virtual void printTime(std::ostream& out) const = 0;
    // The time stamp converted to local time in the zone (UTC for an empty
    // zone pointer); "invalid_time" when it cannot be converted or printed.
    virtual void printLocalTime(std::ostream& out, const TimeZonePtr& zone) const = 0;
    // The value and flag texts that printValue and printFlags write to a
    // stream in its default state, appended to a string (the log lines of
    // every value the database stores are built so, without a stream).
    virtual void appendValue(std::string& out) const = 0;
    virtual void appendFlags(std::string& out) const = 0;
    // The time stamp; not-a-date-time for a record that carries none.
    virtual Time timeStamp() const = 0;

protected:
    Event() = default;
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;
};

// A time converted to local time in the zone (UTC for an empty zone pointer)
// with the time format of the stream's locale; nothing for not-a-date-time,
// "invalid_time" when it cannot be converted or printed.
void PrintLocalTime(std::ostream& out, const Time& t, const TimeZonePtr& zone);

// How AppendTime writes a time: Library as the date/time library's stream
// output writes it by default ("2026-Dec-15 03:04:05.250000", the fraction
// only when it is not zero), Numeric as the format "%Y-%m-%d %H:%M:%S.%f"
// does ("2026-12-15 03:04:05.250000").
enum class TimeFormat { Library, Numeric };
// Appends the time (nothing for not-a-date-time or another special time).
void AppendTime(std::string& out, const Time& t, TimeFormat format);
// Appends the time converted to local time in the zone (UTC for an empty
// zone pointer) as PrintLocalTime prints it with that format: nothing for a
// special time, "invalid_time" when it cannot be converted.
void AppendLocalTime(std::string& out, const Time& t, const TimeZonePtr& zone, TimeFormat format);

// commandType of the output command records.
enum CommandType : std::int32_t {
    CommandSelect = 0,
    CommandInternalSelect = 1,
    CommandExecute = 2,
};

// responseType of the output response records.
enum ResponseType : std::int32_t {
    ResponseSelectOk = 0,
    ResponseSelectNack = 1,
    ResponseExecOk = 2,
    ResponseExecNack = 3,
    ResponseExecDoneOk = 4,
    ResponseExecDoneNack = 5,
};

// Command and response records carry no time.
class UntimedEvent : public Event {
public:
    bool hasFlags() const override { return true; }
    bool hasTime() const override { return false; }
    void printTime(std::ostream&) const override {}
    void printLocalTime(std::ostream&, const TimeZonePtr&) const override {}
    Time timeStamp() const override { return Time(); }

protected:
    UntimedEvent() = default;
    UntimedEvent(const UntimedEvent&) = default;
    UntimedEvent& operator=(const UntimedEvent&) = default;
};

// The input records' fields apart from their printing: what the database
// tables hold for each object (its current value and its history), without
// the 8 bytes of the record's table pointer. A record is copied to and from
// its fields through these bases, field by field.
struct DigitalInputFields {
    std::uint8_t value = 0;    // 1 OFF, 2 ON, 0 and 3 undetermined
    bool invalid = false;      // "INV "
    bool notTopical = false;   // "NT "
    bool single = false;       // "SN ": from a single-point source
    bool timeInvalid = false;  // "TIME_INV "
    bool substituted = false;  // "SB ": set by an operator or an automatic source, not read from the process
    bool blocked = false;      // "BL ": blocked for transmission at its source
    Time time;                 // UTC; not-a-date-time when the value carries no time
};

struct AnalogInputFields {
    float value = 0.0f;
    bool normalized = false;   // "NORM "
    bool overflow = false;     // "OVF "
    bool step = false;         // "STEP "
    bool invalid = false;      // "INV "
    bool notTopical = false;   // "NT "
    bool timeInvalid = false;  // "TIME_INV "
    bool substituted = false;  // "SB "
    bool blocked = false;      // "BL "
    Time time;                 // UTC; not-a-date-time when the value carries no time
};

struct CounterInputFields {
    std::int32_t value = 0;
    bool invalid = false;      // "INV "
    bool notTopical = false;   // "NT "
    bool overflow = false;     // "OVF " (carry)
    bool adjusted = false;     // "ADJ "
    bool timeInvalid = false;  // "TIME_INV "
    // "SQ=n ": the sequence number of the reading as the device counts its
    // readings (0 to 31, bits 0-4 of an integrated total's status octet),
    // kept unchanged from the master to every consumer.
    std::uint8_t sequence = 0;
    Time time;                 // UTC; not-a-date-time when the value carries no time
};

struct SDigitalInput : Event, DigitalInputFields {
    using Fields = DigitalInputFields;

    bool hasFlags() const override;
    void printValue(std::ostream& out) const override;
    void printFlags(std::ostream& out) const override;
    bool hasTime() const override;
    void printTime(std::ostream& out) const override;
    void printLocalTime(std::ostream& out, const TimeZonePtr& zone) const override;
    void appendValue(std::string& out) const override;
    void appendFlags(std::string& out) const override;
    Time timeStamp() const override { return time; }
    void setTime(const Time& t) { time = t; }
    const Time& getTime() const { return time; }
};

struct SAnalogInput : Event, AnalogInputFields {
    using Fields = AnalogInputFields;

    SAnalogInput() = default;
    SAnalogInput(float value, bool normalized, bool invalid, bool notTopical, bool overflow, bool step);

    bool hasFlags() const override;
    void printValue(std::ostream& out) const override;
    void printFlags(std::ostream& out) const override;
    bool hasTime() const override;
    void printTime(std::ostream& out) const override;
    void printLocalTime(std::ostream& out, const TimeZonePtr& zone) const override;
    void appendValue(std::string& out) const override;
    void appendFlags(std::string& out) const override;
    Time timeStamp() const override { return time; }
    void setTime(const Time& t) { time = t; }
    const Time& getTime() const { return time; }
};

struct SCounterInput : Event, CounterInputFields {
    using Fields = CounterInputFields;

    bool hasFlags() const override;
    void printValue(std::ostream& out) const override;
    void printFlags(std::ostream& out) const override;
    bool hasTime() const override;
    void printTime(std::ostream& out) const override;
    void printLocalTime(std::ostream& out, const TimeZonePtr& zone) const override;
    void appendValue(std::string& out) const override;
    void appendFlags(std::string& out) const override;
    Time timeStamp() const override { return time; }
    void setTime(const Time& t) { time = t; }
    const Time& getTime() const { return time; }
};

struct SDigitalOutputCommand : UntimedEvent {
    std::uint8_t value = 0;      // commanded two-bit state
    bool activation = true;      // false: deactivation (cancel)
    std::int32_t commandType = CommandSelect;
    std::uint8_t qualifier = 0;  // command qualifier; its low two bits travel to the master

    void printValue(std::ostream& out) const override;
    void printFlags(std::ostream& out) const override;
    void appendValue(std::string& out) const override;
    void appendFlags(std::string& out) const override;
};

struct SDigitalOutputResponse : UntimedEvent {
    std::uint8_t value = 0;
    bool activation = true;
    std::int32_t responseType = ResponseSelectOk;

    void printValue(std::ostream& out) const override;
    void printFlags(std::ostream& out) const override;
    void appendValue(std::string& out) const override;
    void appendFlags(std::string& out) const override;
};

struct SAnalogOutputCommand : UntimedEvent {
    float value = 0.0f;
    std::int32_t commandType = CommandSelect;
    bool normalized = false;

    void printValue(std::ostream& out) const override;
    void printFlags(std::ostream& out) const override;
    void appendValue(std::string& out) const override;
    void appendFlags(std::string& out) const override;
};

struct SAnalogOutputResponse : UntimedEvent {
    float value = 0.0f;
    std::int32_t responseType = ResponseSelectOk;
    bool normalized = false;

    void printValue(std::ostream& out) const override;
    void printFlags(std::ostream& out) const override;
    void appendValue(std::string& out) const override;
    void appendFlags(std::string& out) const override;
};

// The text of a command type: "select", "internal select", "execute"; empty
// for any other value.
const char* CommandTypeText(std::int32_t commandType);

// The text of a response type as a response prints it ("select OK ",
// "exec done NACK " ...); empty for any other value.
const char* ResponseTypeText(std::int32_t responseType);

// What the last command of an output came to: the command a protocol stored
// last and, once it came, the response that confirmed or refused it.
template <class Command, class Response>
struct OutputState {
    bool commanded = false;  // a command was stored since the start
    // Commands stored since the start: it tells a repeat of the same
    // command (whose reading is otherwise the same) from the one before.
    std::uint32_t stored = 0;
    Command command;
    bool confirmed = false;  // the response to that command came
    Response confirmation;
};

// Per-object configurations, filled by the engine from the setup.
struct SInputConf {
    bool initWithoutFlags = false;
};

struct SDigitalInputConf : SInputConf {
    bool inverted = false;
    bool fallback = false;  // the history returns to OFF after every other state
};

struct SAnalogInputConf : SInputConf {
    float deadband = 0.0f;   // percent
    float deadband2 = 0.0f;  // carried only
    float scaleMin = 0.0f;
    float scaleMax = 0.0f;
};

struct SCounterInputConf : SInputConf {
    float threshold = 0.0f;
};

struct SDigitalOutputCommandConf {
    bool inverted = false;  // carried; the response configuration's flag is the one used
    bool hasStatusDi = false;
    std::uint32_t statusDiIndex = 0;
};

struct SDigitalOutputResponseConf {
    bool inverted = false;
};

// Both analog output tables; no fields.
struct SAnalogOutputConf {};

} // namespace Database
