#include "system/time/DateTime.h"

#include <cerrno>
#include <sstream>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "system/time/Calendar.h"
#include "system/time/Clock.h"

using Gateway::Value::DateTime::DateTimeBase;

namespace {

log4cxx::LoggerPtr Logger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("libcpp.DateTime");
    return logger;
}

// The current time of the process clock in local broken-down time. The
// reentrant conversion keeps threads that read the time at once apart.
struct LocalNow {
    struct tm fields;
    long microseconds;
};

LocalNow ReadLocalNow()
{
    const timeval now = Gateway::System::Now();
    const time_t seconds = now.tv_sec;
    LocalNow result{};
    localtime_r(&seconds, &result.fields);
    result.microseconds = now.tv_usec;
    return result;
}

template <typename T>
std::string Text(const T& value)
{
    std::ostringstream out;
    value.ToStream(out);
    return out.str();
}

} // namespace

namespace libcpp {

// ---- Date ----

Date::Date(bool zero)
{
    if (!zero) {
        const LocalNow now = ReadLocalNow();
        m_year = static_cast<int16_t>(now.fields.tm_year + 1900);
        m_month = static_cast<uint8_t>(now.fields.tm_mon + 1);
        m_day = static_cast<uint8_t>(now.fields.tm_mday);
    }
}

Date::Date(int16_t year, uint8_t month, uint8_t day) : m_year(year), m_month(month), m_day(day) {}

Date Date::Today()
{
    return Date(false);
}

Date& Date::SetYear(int16_t year)
{
    m_year = year;
    return *this;
}

Date& Date::SetMonth(uint8_t month)
{
    m_month = month;
    return *this;
}

Date& Date::SetDay(uint8_t day)
{
    m_day = day;
    return *this;
}

void Date::Add(const timeval& span)
{
    AddTimeval(*this, span);
}

std::string Date::ToString() const
{
    return Text(*this);
}

bool Date::operator<(const Date& o) const
{
    if (m_year != o.m_year)
        return m_year < o.m_year;
    if (m_month != o.m_month)
        return m_month < o.m_month;
    return m_day < o.m_day;
}

bool Date::operator>(const Date& o) const
{
    return o < *this;
}

bool Date::operator==(const Date& o) const
{
    return m_year == o.m_year && m_month == o.m_month && m_day == o.m_day;
}

bool Date::operator!=(const Date& o) const
{
    return !(*this == o);
}

// ---- Time ----

Time::Time(bool zero)
{
    if (!zero) {
        const LocalNow now = ReadLocalNow();
        m_hour = static_cast<uint8_t>(now.fields.tm_hour);
        m_minute = static_cast<uint8_t>(now.fields.tm_min);
        m_second = static_cast<uint8_t>(now.fields.tm_sec);
        m_millisecond = static_cast<uint16_t>(now.microseconds / 1000);
    }
}

Time::Time(uint16_t hour, uint8_t minute, uint8_t second, uint16_t millisecond)
    : m_millisecond(millisecond), m_second(second), m_minute(minute),
      m_hour(static_cast<uint8_t>(hour))
{
}

Time Time::Now()
{
    return Time(false);
}

Time& Time::SetHour(uint8_t hour)
{
    m_hour = hour;
    return *this;
}

Time& Time::SetMinute(uint8_t minute)
{
    m_minute = minute;
    return *this;
}

Time& Time::SetSecond(uint8_t second)
{
    m_second = second;
    return *this;
}

Time& Time::SetMillisecond(uint16_t millisecond)
{
    m_millisecond = millisecond;
    return *this;
}

void Time::Add(const timeval& span)
{
    AddTimeval(*this, span);
}

std::string Time::ToString() const
{
    return Text(*this);
}

void Time::Print(std::ostream& out) const
{
    out << ToString();
}

namespace {

template <typename T>
int CompareTime(const T& a, const T& b)
{
    if (a.GetHour() != b.GetHour())
        return a.GetHour() < b.GetHour() ? -1 : 1;
    if (a.GetMinute() != b.GetMinute())
        return a.GetMinute() < b.GetMinute() ? -1 : 1;
    if (a.GetSecond() != b.GetSecond())
        return a.GetSecond() < b.GetSecond() ? -1 : 1;
    if (a.GetMillisecond() != b.GetMillisecond())
        return a.GetMillisecond() < b.GetMillisecond() ? -1 : 1;
    return 0;
}

} // namespace

bool Time::operator<(const Time& o) const
{
    return CompareTime(*this, o) < 0;
}

bool Time::operator>(const Time& o) const
{
    return CompareTime(*this, o) > 0;
}

bool Time::operator==(const Time& o) const
{
    return CompareTime(*this, o) == 0;
}

bool Time::operator!=(const Time& o) const
{
    return CompareTime(*this, o) != 0;
}

// ---- DateTime ----

DateTime::DateTime(bool zero)
{
    if (!zero) {
        const LocalNow now = ReadLocalNow();
        FromTm(*this, now.fields, static_cast<uint16_t>(now.microseconds / 1000));
    }
}

DateTime::DateTime(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                   uint8_t second, uint16_t millisecond)
    : m_year(year), m_month(month), m_day(day), m_hour(hour), m_minute(minute), m_second(second),
      m_millisecond(millisecond)
{
}

DateTime::DateTime(const DateTimeBase& o)
    : m_year(o.GetYear()), m_month(o.GetMonth()), m_day(o.GetDay()), m_hour(o.GetHour()),
      m_minute(o.GetMinute()), m_second(o.GetSecond()), m_millisecond(o.GetMillisecond())
{
}

DateTime::DateTime(const DateTime& o) : DateTime(static_cast<const DateTimeBase&>(o)) {}

DateTime::DateTime(const struct tm& tm, uint16_t millisecond)
{
    FromTm(*this, tm, millisecond);
}

DateTime DateTime::Now()
{
    return DateTime(false);
}

DateTime& DateTime::SetYear(int16_t year)
{
    m_year = year;
    return *this;
}

DateTime& DateTime::SetMonth(uint8_t month)
{
    m_month = month;
    return *this;
}

DateTime& DateTime::SetDay(uint8_t day)
{
    m_day = day;
    return *this;
}

DateTime& DateTime::SetHour(uint8_t hour)
{
    m_hour = hour;
    return *this;
}

DateTime& DateTime::SetMinute(uint8_t minute)
{
    m_minute = minute;
    return *this;
}

DateTime& DateTime::SetSecond(uint8_t second)
{
    m_second = second;
    return *this;
}

DateTime& DateTime::SetMillisecond(uint16_t millisecond)
{
    m_millisecond = millisecond;
    return *this;
}

void DateTime::Add(const timeval& span)
{
    AddTimeval(*this, span);
}

bool DateTime::IsEarlier(const DateTimeBase& other) const
{
    return ::IsEarlier(*this, other);
}

std::string DateTime::ToString() const
{
    return Text(*this);
}

bool DateTime::IsValid() const
{
    return GetMillisecond() <= 999 && GetSecond() <= 59 && GetMinute() <= 59 && GetHour() <= 23 &&
           GetDay() <= 31 && GetMonth() <= 12 && GetYear() > 2010;
}

bool DateTime::UpdateSystemTime(bool utc)
{
    if (!IsValid())
        return false;

    struct tm fields = ToTm(*this);
    errno = 0;
    const time_t seconds = utc ? timegm(&fields) : mktime(&fields);
    // -1 is also a real instant (1969-12-31 23:59:59 UTC), so only errno
    // tells a failed conversion; the system library reports ERANGE or
    // EOVERFLOW for a time it cannot represent.
    if (seconds == static_cast<time_t>(-1) && errno != 0) {
        LOG4CXX_ERROR(Logger(), "UpdateSystemTime: Time to set is out of range");
        return false;
    }

    timeval newTime;
    newTime.tv_sec = seconds;
    newTime.tv_usec = static_cast<suseconds_t>(GetMillisecond()) * 1000;
    Gateway::System::Clock& clock = Gateway::System::GetClock();
    const timeval oldTime = clock.Now();

    const bool forward = oldTime.tv_sec < newTime.tv_sec ||
                         (oldTime.tv_sec == newTime.tv_sec && oldTime.tv_usec < newTime.tv_usec);
    const timeval& later = forward ? newTime : oldTime;
    const timeval& earlier = forward ? oldTime : newTime;
    timeval difference;
    difference.tv_sec = later.tv_sec - earlier.tv_sec;
    difference.tv_usec = later.tv_usec - earlier.tv_usec;
    if (difference.tv_usec < 0) {
        difference.tv_sec -= 1;
        difference.tv_usec += 1000000;
    }

    LOG4CXX_DEBUG(Logger(), (boost::format("UpdateSystemTime() %1%.%2$06d %7% %5%.%6$06d = %3%.%4$06d") %
                             oldTime.tv_sec % oldTime.tv_usec % newTime.tv_sec % newTime.tv_usec %
                             difference.tv_sec % difference.tv_usec % (forward ? "+" : "-"))
                                .str());

    // Timers, polls and timeouts run on the monotonic clock: the step
    // reaches none of them.
    return clock.SetTime(newTime) == 0;
}

} // namespace libcpp

// ---- free functions ----

struct tm ToTm(const DateTimeBase& value)
{
    struct tm fields = {};
    fields.tm_year = value.GetYear() - 1900;
    fields.tm_mon = value.GetMonth() - 1;
    fields.tm_mday = value.GetDay();
    fields.tm_hour = value.GetHour();
    fields.tm_min = value.GetMinute();
    fields.tm_sec = value.GetSecond();
    fields.tm_isdst = -1;
    return fields;
}

void FromTm(DateTimeBase& value, const struct tm& tm, uint16_t millisecond)
{
    value.SetYear(static_cast<int16_t>(tm.tm_year + 1900));
    value.SetMonth(static_cast<uint8_t>(tm.tm_mon + 1));
    value.SetDay(static_cast<uint8_t>(tm.tm_mday));
    value.SetHour(static_cast<uint8_t>(tm.tm_hour));
    value.SetMinute(static_cast<uint8_t>(tm.tm_min));
    value.SetSecond(static_cast<uint8_t>(tm.tm_sec));
    value.SetMillisecond(millisecond);
}

void AddTimeval(DateTimeBase& value, const timeval& span)
{
    const struct tm start = ToTm(value);
    int64_t seconds = TmToSeconds64(&start) + span.tv_sec;
    int64_t micros = static_cast<int64_t>(value.GetMillisecond()) * 1000 + span.tv_usec;
    // Carry and borrow whole seconds, so a span with negative microseconds
    // (MakeTimeval of negative milliseconds) moves the value back correctly.
    seconds += micros / 1000000;
    micros %= 1000000;
    if (micros < 0) {
        seconds -= 1;
        micros += 1000000;
    }
    struct tm result = {};
    GmTime64(&seconds, &result);
    FromTm(value, result, static_cast<uint16_t>(micros / 1000));
}

timeval DateTimeToTimeval(const DateTimeBase& value)
{
    const struct tm fields = ToTm(value);
    timeval tv;
    tv.tv_sec = static_cast<time_t>(TmToSeconds64(&fields));
    tv.tv_usec = static_cast<suseconds_t>(value.GetMillisecond()) * 1000;
    return tv;
}

bool IsEarlier(const DateTimeBase& a, const DateTimeBase& b)
{
    const timeval ta = DateTimeToTimeval(a);
    const timeval tb = DateTimeToTimeval(b);
    return ta.tv_sec < tb.tv_sec || (ta.tv_sec == tb.tv_sec && ta.tv_usec < tb.tv_usec);
}

uint16_t LastSundayOfMonth(const DateTimeBase& value)
{
    // Day 31 of the month; a shorter month rolls into the next one, as the
    // system library's normalisation would. The weekday is pure calendar
    // arithmetic, independent of the time zone.
    int year = value.GetYear();
    int month = value.GetMonth() - 1;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = 31;
    const int64_t seconds = TmToSeconds64(&fields);
    struct tm broken = {};
    GmTime64(&seconds, &broken);
    return static_cast<uint16_t>(31 - broken.tm_wday);
}

bool IsDaylightSavingTime(const DateTimeBase& value)
{
    const unsigned month = value.GetMonth();
    if (month >= 4 && month <= 9)
        return true;
    if (month <= 2 || month >= 11)
        return false;
    const unsigned day = value.GetDay();
    const unsigned hour = value.GetHour();
    const unsigned lastSunday = LastSundayOfMonth(value);
    if (month == 3) {
        if (day != lastSunday)
            return day > lastSunday;
        return hour >= 3;
    }
    // October
    if (day != lastSunday)
        return day < lastSunday;
    return hour <= 2;
}

namespace {

template <typename Field, typename Milli>
void FillLocalTimeFields(Field* year, Field* month, Field* day, Field* hour, Field* minute,
                         Field* second, Milli* millisecond)
{
    const LocalNow now = ReadLocalNow();
    *year = static_cast<Field>(now.fields.tm_year % 100);
    *month = static_cast<Field>(now.fields.tm_mon + 1);
    *day = static_cast<Field>(now.fields.tm_mday);
    *hour = static_cast<Field>(now.fields.tm_hour);
    *minute = static_cast<Field>(now.fields.tm_min);
    *second = static_cast<Field>(now.fields.tm_sec);
    *millisecond = static_cast<Milli>(now.microseconds / 1000);
}

} // namespace

void GetLocalTimeFields(uint8_t* year, uint8_t* month, uint8_t* day, uint8_t* hour,
                        uint8_t* minute, uint8_t* second, uint16_t* millisecond)
{
    FillLocalTimeFields(year, month, day, hour, minute, second, millisecond);
}

void GetLocalTimeFields(int8_t* year, int8_t* month, int8_t* day, int8_t* hour, int8_t* minute,
                        int8_t* second, int16_t* millisecond)
{
    FillLocalTimeFields(year, month, day, hour, minute, second, millisecond);
}

bool SetSystemTimeFields(int8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                         uint8_t second, uint16_t millisecond)
{
    libcpp::DateTime value(static_cast<int16_t>(2000 + year), month, day, hour, minute, second,
                           millisecond);
    return value.UpdateSystemTime(false);
}
