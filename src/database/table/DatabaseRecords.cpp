#include "database/table/DatabaseRecords.h"

#include <exception>
#include <ostream>

#include <boost/date_time/local_time/local_date_time.hpp>
#include <boost/date_time/local_time/local_time_io.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace Database {

namespace {

bool IsRealTime(const Time& t)
{
    return !t.is_special();
}

// The time through the library's stream output, which follows the time
// format installed in the stream's locale.
void PrintUtc(std::ostream& out, const Time& t)
{
    if (!IsRealTime(t))
        return;
    try {
        out << t;
    } catch (const std::exception&) {
        out << "invalid_time";
    }
}

void Flag(std::ostream& out, bool set, const char* text)
{
    if (set)
        out << text;
}

} // namespace

const char* ResponseTypeText(std::int32_t type)
{
    switch (type) {
    case ResponseSelectOk: return "select OK ";
    case ResponseSelectNack: return "select NACK ";
    case ResponseExecOk: return "exec OK ";
    case ResponseExecNack: return "exec NACK ";
    case ResponseExecDoneOk: return "exec done OK ";
    case ResponseExecDoneNack: return "exec done NACK ";
    default: return "";
    }
}

namespace {

const char* DeactivationResponseText(std::int32_t type)
{
    switch (type) {
    case ResponseSelectOk:
    case ResponseSelectNack: return "select deactivation ";
    case ResponseExecOk:
    case ResponseExecNack:
    case ResponseExecDoneOk:
    case ResponseExecDoneNack: return "exec deactivation";
    default: return "";
    }
}

} // namespace

void PrintLocalTime(std::ostream& out, const Time& t, const TimeZonePtr& zone)
{
    if (!IsRealTime(t))
        return;
    try {
        // Without a zone the local time is the UTC time.
        const Time local = boost::local_time::local_date_time(t, zone).local_time();
        out << local;
    } catch (const std::exception&) {
        out << "invalid_time";
    }
}

const char* CommandTypeText(std::int32_t commandType)
{
    switch (commandType) {
    case CommandSelect: return "select";
    case CommandInternalSelect: return "internal select";
    case CommandExecute: return "execute";
    default: return "";
    }
}

void Event::Print(std::ostream& out) const
{
    out << "value: ";
    printValue(out);
    if (hasFlags()) {
        out << " flags: ";
        printFlags(out);
    }
    if (hasTime()) {
        out << " time: ";
        printTime(out);
    }
}

// Digital input

bool SDigitalInput::hasFlags() const
{
    return invalid || notTopical || single || timeInvalid || substituted || blocked;
}

void SDigitalInput::printValue(std::ostream& out) const
{
    out << static_cast<unsigned>(value);
}

void SDigitalInput::printFlags(std::ostream& out) const
{
    Flag(out, invalid, "INV ");
    Flag(out, notTopical, "NT ");
    Flag(out, single, "SN ");
    Flag(out, timeInvalid, "TIME_INV ");
    Flag(out, substituted, "SB ");
    Flag(out, blocked, "BL ");
}

bool SDigitalInput::hasTime() const { return IsRealTime(time); }
void SDigitalInput::printTime(std::ostream& out) const { PrintUtc(out, time); }
void SDigitalInput::printLocalTime(std::ostream& out, const TimeZonePtr& zone) const
{
    PrintLocalTime(out, time, zone);
}

// Analog input

SAnalogInput::SAnalogInput(float value_, bool normalized_, bool invalid_, bool notTopical_, bool overflow_,
                           bool step_)
    : value(value_), normalized(normalized_), overflow(overflow_), step(step_), invalid(invalid_),
      notTopical(notTopical_)
{
}

bool SAnalogInput::hasFlags() const
{
    return normalized || overflow || step || invalid || notTopical || timeInvalid || substituted || blocked;
}

void SAnalogInput::printValue(std::ostream& out) const
{
    out << value;
}

void SAnalogInput::printFlags(std::ostream& out) const
{
    Flag(out, normalized, "NORM ");
    Flag(out, invalid, "INV ");
    Flag(out, notTopical, "NT ");
    Flag(out, overflow, "OVF ");
    Flag(out, step, "STEP ");
    Flag(out, timeInvalid, "TIME_INV ");
    Flag(out, substituted, "SB ");
    Flag(out, blocked, "BL ");
}

bool SAnalogInput::hasTime() const { return IsRealTime(time); }
void SAnalogInput::printTime(std::ostream& out) const { PrintUtc(out, time); }
void SAnalogInput::printLocalTime(std::ostream& out, const TimeZonePtr& zone) const
{
    PrintLocalTime(out, time, zone);
}

// Counter input

bool SCounterInput::hasFlags() const
{
    return invalid || notTopical || overflow || adjusted || timeInvalid || sequence != 0;
}

void SCounterInput::printValue(std::ostream& out) const
{
    out << value;
}

void SCounterInput::printFlags(std::ostream& out) const
{
    Flag(out, invalid, "INV ");
    Flag(out, notTopical, "NT ");
    Flag(out, overflow, "OVF ");
    Flag(out, adjusted, "ADJ ");
    Flag(out, timeInvalid, "TIME_INV ");
    if (sequence != 0)
        out << "SQ=" << static_cast<unsigned>(sequence) << ' ';
}

bool SCounterInput::hasTime() const { return IsRealTime(time); }
void SCounterInput::printTime(std::ostream& out) const { PrintUtc(out, time); }
void SCounterInput::printLocalTime(std::ostream& out, const TimeZonePtr& zone) const
{
    PrintLocalTime(out, time, zone);
}

// Outputs

void SDigitalOutputCommand::printValue(std::ostream& out) const
{
    out << static_cast<unsigned>(value);
}

void SDigitalOutputCommand::printFlags(std::ostream& out) const
{
    out << CommandTypeText(commandType) << (activation ? " activation" : " deactivation");
}

void SDigitalOutputResponse::printValue(std::ostream& out) const
{
    out << static_cast<unsigned>(value);
}

void SDigitalOutputResponse::printFlags(std::ostream& out) const
{
    out << (activation ? ResponseTypeText(responseType) : DeactivationResponseText(responseType));
}

void SAnalogOutputCommand::printValue(std::ostream& out) const
{
    out << value;
}

void SAnalogOutputCommand::printFlags(std::ostream& out) const
{
    out << CommandTypeText(commandType);
    Flag(out, normalized, " NORM");
}

void SAnalogOutputResponse::printValue(std::ostream& out) const
{
    out << value;
}

void SAnalogOutputResponse::printFlags(std::ostream& out) const
{
    out << ResponseTypeText(responseType);
    Flag(out, normalized, " NORM");
}

} // namespace Database
