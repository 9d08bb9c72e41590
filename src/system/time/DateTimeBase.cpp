#include "system/time/DateTimeBase.h"

#include <cstdio>
#include <ostream>

namespace Gateway::Value::DateTime {
namespace {

// Two- and three-digit places are filled with zeros; wider values are printed
// in full; the year is a plain signed decimal number.
void WriteDate(std::ostream& out, const DateTimeBase& v)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d-%02u-%02u", static_cast<int>(v.GetYear()),
                                static_cast<unsigned>(v.GetMonth()), static_cast<unsigned>(v.GetDay()));
    out.write(text, n);
}

void WriteTime(std::ostream& out, const DateTimeBase& v)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u",
                                static_cast<unsigned>(v.GetHour()), static_cast<unsigned>(v.GetMinute()),
                                static_cast<unsigned>(v.GetSecond()),
                                static_cast<unsigned>(v.GetMillisecond()));
    out.write(text, n);
}

} // namespace

bool DateTimeBase::IsEarlier(const DateTimeBase&) const
{
    return false;
}

void Date::ToStream(std::ostream& out) const
{
    WriteDate(out, *this);
}

void Time::ToStream(std::ostream& out) const
{
    WriteTime(out, *this);
}

void DateTime::ToStream(std::ostream& out) const
{
    WriteDate(out, *this);
    out.put(' ');
    WriteTime(out, *this);
}

} // namespace Gateway::Value::DateTime
