#include "database/table/DatabaseRecords.h"

#include <algorithm>
#include <charconv>
#include <cmath>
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

// The texts of a record's flags go to a stream or are appended to a string
// through one of these, so each record's list of flags is said once.
struct StreamText {
    std::ostream& out;
    void operator()(const char* text) const { out << text; }
    void operator()(unsigned number) const { out << number; }
};

struct StringText {
    std::string& out;
    void operator()(const char* text) const { out += text; }
    void operator()(unsigned number) const
    {
        char digits[16];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
    }
};

template <class Text>
void Flag(const Text& text, bool set, const char* flag)
{
    if (set)
        text(flag);
}

// value in decimal, with leading zeros to width digits.
void AppendDigits(std::string& out, unsigned long long value, int width)
{
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || end - at < width);
    out.append(at, end);
}

// The value texts a stream in its default state writes: integers in
// decimal, a float as "%g" writes it (six significant digits).
void AppendNumber(std::string& out, long long value)
{
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Lays out count (1 to 6) significant digits, the first not zero and the
// last not zero unless it is the only one, of a value whose first digit
// stands for 10^exponent, as "%g" does: fixed for exponents from -4 to 5,
// otherwise with an exponent of at least two digits.
void AppendSignificant(std::string& out, bool negative, const char* digits, int count, int exponent)
{
    if (negative)
        out += '-';
    if (exponent < -4 || exponent >= 6) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(count - 1));
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        AppendDigits(out, static_cast<unsigned long long>(exponent < 0 ? -exponent : exponent), 2);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else {
        const int whole = exponent + 1;
        out.append(digits, static_cast<std::size_t>(std::min(count, whole)));
        if (count < whole)
            out.append(static_cast<std::size_t>(whole - count), '0');
        if (count > whole) {
            out += '.';
            out.append(digits + whole, static_cast<std::size_t>(count - whole));
        }
    }
}

// The six significant digits of a normal float from 1e-5 up to 1e10 (below
// 10^10 for any rounding), rounded from its exact value with double
// arithmetic: the value times (or divided by) an exactly held power of ten
// is one correctly rounded operation, within 2^-53 of the exact product,
// far less than the distance of a float's product from a half unless it
// lies on it. A product within 1e-9 of a half (a tie, or too close to tell)
// and a value outside the range are left to the other ways (false).
bool AppendRounded(std::string& out, float value)
{
    // Exactly held powers of ten, 10^0 to 10^10.
    static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(static_cast<double>(value));
    if (!(magnitude >= 1e-5 && magnitude < 1e10))
        return false;
    // The decimal exponent of the first digit: 10^exponent <= magnitude.
    int exponent = -5;
    if (magnitude >= 1.0) {
        exponent = 0;
        while (exponent < 9 && magnitude >= powers[exponent + 1])
            ++exponent;
    } else {
        while (exponent < -1 && magnitude * powers[-exponent - 1] >= 1.0)
            ++exponent;
    }
    // Six digits before the point: scaled into [1e5, 1e6).
    const int shift = 5 - exponent;
    const double scaled = shift >= 0 ? magnitude * powers[shift] : magnitude / powers[-shift];
    if (scaled < 100000.0 || scaled >= 1000000.0)
        return false;
    const double below = std::floor(scaled);
    if (std::fabs(scaled - below - 0.5) < 1e-9)
        return false;
    auto rounded = static_cast<std::uint32_t>(scaled - below > 0.5 ? below + 1.0 : below);
    if (rounded < 100000)
        return false;
    if (rounded == 1000000) {
        // 999999.5 and above: one digit more, 100000 times ten.
        rounded = 100000;
        ++exponent;
    }
    char digits[6];
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + rounded % 10);
        rounded /= 10;
    }
    int count = 6;
    while (count > 1 && digits[count - 1] == '0')
        --count;
    AppendSignificant(out, negative, digits, count, exponent);
    return true;
}

// A float as a default stream prints it: its exact value rounded to six
// significant digits, fixed or with an exponent as "%g" chooses, trailing
// zeros dropped. The values a plant measures are rounded straight from the
// value (above); otherwise a float's shortest digits that round-trip are
// within half its unit of the value, far less than half a unit of the sixth
// digit: when there are at most six of them they are the rounded digits,
// laid out without the slower rounding of the exact value.
void AppendNumber(std::string& out, float value)
{
    char text[32];
    // Zero, subnormals (whose unit is no longer small beside the value),
    // infinities and NaN take the rounding way.
    if (!std::isnormal(value)) {
        out.append(text, std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6).ptr);
        return;
    }
    if (AppendRounded(out, value))
        return;
    // [-]d[.ddd]e(+|-)dd
    const char* const end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char* at = text;
    const bool negative = *at == '-';
    if (negative)
        ++at;
    char digits[8];
    int count = 0;
    for (; at != end && *at != 'e'; ++at) {
        if (*at == '.')
            continue;
        if (*at < '0' || *at > '9' || count == 6) {
            count = 0;
            break;
        }
        digits[count++] = *at;
    }
    if (count == 0 || at == end || digits[0] == '0') {
        out.append(text, std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6).ptr);
        return;
    }
    ++at;  // the 'e'
    const bool negativeExponent = *at == '-';
    int exponent = 0;
    for (++at; at != end; ++at)
        exponent = exponent * 10 + (*at - '0');
    if (negativeExponent)
        exponent = -exponent;
    AppendSignificant(out, negative, digits, count, exponent);
}


// A zone's offset from UTC at a time, kept per thread for the UTC hour it
// was found for, so that a burst of lines converts its times without the
// zone's rules once per line. An hour whose two ends have the same offset
// has it throughout (no zone changes its offset twice within an hour); the
// offset of an hour with a change in it is found for each time.
boost::posix_time::time_duration OffsetAt(const Time& utc, const TimeZonePtr& zone)
{
    return boost::local_time::local_date_time(utc, zone).local_time() - utc;
}

struct ZoneOffset {
    TimeZonePtr zone;  // held, so no other zone takes its address
    long long hour = 0;
    boost::posix_time::time_duration offset;
    bool known = false;
};

boost::posix_time::time_duration LocalOffset(const Time& utc, const TimeZonePtr& zone)
{
    if (!zone)
        return boost::posix_time::time_duration(0, 0, 0);
    static const Time epoch(boost::gregorian::date(1970, 1, 1));
    const long long seconds = (utc - epoch).total_seconds();
    const long long hour = seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
    thread_local ZoneOffset kept;
    if (kept.known && kept.zone == zone && kept.hour == hour)
        return kept.offset;
    const Time start = epoch + boost::posix_time::hours(hour);
    const boost::posix_time::time_duration first = OffsetAt(start, zone);
    if (first != OffsetAt(start + boost::posix_time::hours(1) - boost::posix_time::time_duration::unit(), zone))
        return OffsetAt(utc, zone);
    kept.zone = zone;
    kept.hour = hour;
    kept.offset = first;
    kept.known = true;
    return first;
}

// The whole second of a time counted from the epoch straight from its
// ticks (floor division: times before it count back from the second), and
// the ticks past that second.
void SplitSecond(const Time& t, long long& second, long long& fraction)
{
    static const Time epoch(boost::gregorian::date(1970, 1, 1));
    const long long ticks = (t - epoch).ticks();
    const long long perSecond = boost::posix_time::time_duration::ticks_per_second();
    second = ticks / perSecond;
    fraction = ticks % perSecond;
    if (fraction < 0) {
        fraction += perSecond;
        --second;
    }
}

// The fraction after a second's text: always in the numeric format, in the
// library's only when there is one.
void AppendFraction(std::string& out, long long fraction, TimeFormat format)
{
    if (format == TimeFormat::Numeric || fraction != 0) {
        out += '.';
        AppendDigits(out, static_cast<unsigned long long>(fraction),
                     boost::posix_time::time_duration::num_fractional_digits());
    }
}

} // namespace

void AppendTime(std::string& out, const Time& t, TimeFormat format)
{
    if (!IsRealTime(t))
        return;
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The calendar is asked only when the second changes.
    long long second = 0;
    long long fraction = 0;
    SplitSecond(t, second, fraction);
    // The date and time of day to the second, kept per thread and format
    // for the second it was made for: the lines of a burst mostly fall on
    // one second.
    struct Second {
        long long number = 0;
        std::string text;
    };
    thread_local Second seconds[2];
    Second& kept = seconds[format == TimeFormat::Library ? 0 : 1];
    if (kept.text.empty() || kept.number != second) {
        const boost::gregorian::date date = t.date();
        const boost::gregorian::date::ymd_type ymd = date.year_month_day();
        const boost::posix_time::time_duration time = t.time_of_day();
        kept.text.clear();
        AppendDigits(kept.text, ymd.year, 4);
        kept.text += '-';
        if (format == TimeFormat::Library)
            kept.text += months[ymd.month - 1];
        else
            AppendDigits(kept.text, ymd.month, 2);
        kept.text += '-';
        AppendDigits(kept.text, ymd.day, 2);
        kept.text += ' ';
        AppendDigits(kept.text, static_cast<unsigned long long>(time.hours()), 2);
        kept.text += ':';
        AppendDigits(kept.text, static_cast<unsigned long long>(time.minutes()), 2);
        kept.text += ':';
        AppendDigits(kept.text, static_cast<unsigned long long>(time.seconds()), 2);
        kept.number = second;
    }
    out += kept.text;
    AppendFraction(out, fraction, format);
}

void AppendLocalTime(std::string& out, const Time& t, const TimeZonePtr& zone, TimeFormat format)
{
    if (!IsRealTime(t))
        return;
    // The local second's text, kept per thread and format for the UTC
    // second and zone it was made for (the zone held, so no other zone takes
    // its address): the lines of a burst mostly fall on one second, and then
    // need neither the zone's offset nor a time of their own. Kept only for
    // an offset of whole seconds, whose local fraction is the UTC one.
    struct LocalSecond {
        TimeZonePtr zone;
        long long second = 0;
        std::string text;
    };
    thread_local LocalSecond seconds[2];
    LocalSecond& kept = seconds[format == TimeFormat::Library ? 0 : 1];
    long long second = 0;
    long long fraction = 0;
    SplitSecond(t, second, fraction);
    if (!kept.text.empty() && kept.second == second && kept.zone == zone) {
        out += kept.text;
        AppendFraction(out, fraction, format);
        return;
    }
    const std::size_t mark = out.size();
    try {
        const boost::posix_time::time_duration offset = LocalOffset(t, zone);
        const Time local = t + offset;
        AppendTime(out, local, format);
        kept.text.clear();
        if (offset.ticks() % boost::posix_time::time_duration::ticks_per_second() == 0) {
            // The second's text: what was appended before its fraction.
            const std::size_t withFraction = out.size() - mark;
            const std::size_t fractionText =
                format == TimeFormat::Numeric || fraction != 0
                    ? 1 + static_cast<std::size_t>(boost::posix_time::time_duration::num_fractional_digits())
                    : 0;
            if (withFraction > fractionText) {
                kept.text.assign(out, mark, withFraction - fractionText);
                kept.zone = zone;
                kept.second = second;
            }
        }
    } catch (const std::exception&) {
        out.resize(mark);
        out += "invalid_time";
    }
}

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

namespace {
template <class Text>
void FlagsOf(const SDigitalInput& r, const Text& out)
{
    Flag(out, r.invalid, "INV ");
    Flag(out, r.notTopical, "NT ");
    Flag(out, r.single, "SN ");
    Flag(out, r.timeInvalid, "TIME_INV ");
    Flag(out, r.substituted, "SB ");
    Flag(out, r.blocked, "BL ");
}
} // namespace

void SDigitalInput::printFlags(std::ostream& out) const { FlagsOf(*this, StreamText{out}); }
void SDigitalInput::appendValue(std::string& out) const { AppendNumber(out, static_cast<long long>(value)); }
void SDigitalInput::appendFlags(std::string& out) const { FlagsOf(*this, StringText{out}); }

bool SDigitalInput::hasTime() const { return IsRealTime(time); }
void SDigitalInput::printTime(std::ostream& out) const { PrintUtc(out, time); }
void SDigitalInput::printLocalTime(std::ostream& out, const TimeZonePtr& zone) const
{
    PrintLocalTime(out, time, zone);
}

// Analog input

SAnalogInput::SAnalogInput(float value_, bool normalized_, bool invalid_, bool notTopical_, bool overflow_,
                           bool step_)
{
    value = value_;
    normalized = normalized_;
    overflow = overflow_;
    step = step_;
    invalid = invalid_;
    notTopical = notTopical_;
}

bool SAnalogInput::hasFlags() const
{
    return normalized || overflow || step || invalid || notTopical || timeInvalid || substituted || blocked;
}

void SAnalogInput::printValue(std::ostream& out) const
{
    out << value;
}

namespace {
template <class Text>
void FlagsOf(const SAnalogInput& r, const Text& out)
{
    Flag(out, r.normalized, "NORM ");
    Flag(out, r.invalid, "INV ");
    Flag(out, r.notTopical, "NT ");
    Flag(out, r.overflow, "OVF ");
    Flag(out, r.step, "STEP ");
    Flag(out, r.timeInvalid, "TIME_INV ");
    Flag(out, r.substituted, "SB ");
    Flag(out, r.blocked, "BL ");
}
} // namespace

void SAnalogInput::printFlags(std::ostream& out) const { FlagsOf(*this, StreamText{out}); }
void SAnalogInput::appendValue(std::string& out) const { AppendNumber(out, value); }
void SAnalogInput::appendFlags(std::string& out) const { FlagsOf(*this, StringText{out}); }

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

namespace {
template <class Text>
void FlagsOf(const SCounterInput& r, const Text& out)
{
    Flag(out, r.invalid, "INV ");
    Flag(out, r.notTopical, "NT ");
    Flag(out, r.overflow, "OVF ");
    Flag(out, r.adjusted, "ADJ ");
    Flag(out, r.timeInvalid, "TIME_INV ");
    if (r.sequence != 0) {
        out("SQ=");
        out(static_cast<unsigned>(r.sequence));
        out(" ");
    }
}
} // namespace

void SCounterInput::printFlags(std::ostream& out) const { FlagsOf(*this, StreamText{out}); }
void SCounterInput::appendValue(std::string& out) const { AppendNumber(out, static_cast<long long>(value)); }
void SCounterInput::appendFlags(std::string& out) const { FlagsOf(*this, StringText{out}); }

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

namespace {
template <class Text>
void FlagsOf(const SDigitalOutputCommand& r, const Text& out)
{
    out(CommandTypeText(r.commandType));
    out(r.activation ? " activation" : " deactivation");
}
template <class Text>
void FlagsOf(const SDigitalOutputResponse& r, const Text& out)
{
    out(r.activation ? ResponseTypeText(r.responseType) : DeactivationResponseText(r.responseType));
}
template <class Text>
void FlagsOf(const SAnalogOutputCommand& r, const Text& out)
{
    out(CommandTypeText(r.commandType));
    Flag(out, r.normalized, " NORM");
}
template <class Text>
void FlagsOf(const SAnalogOutputResponse& r, const Text& out)
{
    out(ResponseTypeText(r.responseType));
    Flag(out, r.normalized, " NORM");
}
} // namespace

void SDigitalOutputCommand::printFlags(std::ostream& out) const { FlagsOf(*this, StreamText{out}); }
void SDigitalOutputCommand::appendValue(std::string& out) const { AppendNumber(out, static_cast<long long>(value)); }
void SDigitalOutputCommand::appendFlags(std::string& out) const { FlagsOf(*this, StringText{out}); }

void SDigitalOutputResponse::printValue(std::ostream& out) const
{
    out << static_cast<unsigned>(value);
}

void SDigitalOutputResponse::printFlags(std::ostream& out) const { FlagsOf(*this, StreamText{out}); }
void SDigitalOutputResponse::appendValue(std::string& out) const { AppendNumber(out, static_cast<long long>(value)); }
void SDigitalOutputResponse::appendFlags(std::string& out) const { FlagsOf(*this, StringText{out}); }

void SAnalogOutputCommand::printValue(std::ostream& out) const
{
    out << value;
}

void SAnalogOutputCommand::printFlags(std::ostream& out) const { FlagsOf(*this, StreamText{out}); }
void SAnalogOutputCommand::appendValue(std::string& out) const { AppendNumber(out, value); }
void SAnalogOutputCommand::appendFlags(std::string& out) const { FlagsOf(*this, StringText{out}); }

void SAnalogOutputResponse::printValue(std::ostream& out) const
{
    out << value;
}

void SAnalogOutputResponse::printFlags(std::ostream& out) const { FlagsOf(*this, StreamText{out}); }
void SAnalogOutputResponse::appendValue(std::string& out) const { AppendNumber(out, value); }
void SAnalogOutputResponse::appendFlags(std::string& out) const { FlagsOf(*this, StringText{out}); }

} // namespace Database
