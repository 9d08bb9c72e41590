#include "database/messages/Timetag.h"

#include <cstring>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "database/messages/EventBase.h"
#include "object/FractionalMilliseconds.h"

namespace protocol {
namespace Event {

STimetag::STimetag() : bytes{}
{
}

STimetag::STimetag(const boost::posix_time::ptime& utc) : bytes{}
{
    toTimetag(*this, utc);
}

boost::posix_time::ptime toPtime(const STimetag& tag)
{
    const std::uint16_t year = Bytes::LoadU16(&tag.bytes[0]);
    const auto month = static_cast<std::int8_t>(tag.bytes[2]);
    const auto day = static_cast<std::int8_t>(tag.bytes[3]);
    const auto hour = static_cast<std::int8_t>(tag.bytes[4]);
    const auto minute = static_cast<std::int8_t>(tag.bytes[5]);
    const auto second = static_cast<std::int8_t>(tag.bytes[6]);
    const auto millis = static_cast<std::int16_t>(Bytes::LoadU16(&tag.bytes[8]));

    // The date library checks year, month and day and throws its range error.
    // A negative month or day must not wrap round to a valid number on the
    // way into the library's unsigned types, so they go in as they are and
    // fail its checks.
    const boost::gregorian::date date(boost::gregorian::greg_year(year),
                                      boost::gregorian::greg_month(static_cast<unsigned short>(
                                          month < 0 ? 0 : month)),
                                      boost::gregorian::greg_day(static_cast<unsigned short>(day < 0 ? 0 : day)));
    const boost::posix_time::time_duration timeOfDay = boost::posix_time::hours(hour)
        + boost::posix_time::minutes(minute) + boost::posix_time::seconds(second)
        + boost::posix_time::microseconds(static_cast<std::int64_t>(millis) * 1000);
    const boost::posix_time::ptime time(date, timeOfDay);
    // The time of day may roll over into the days around the date, but not
    // out of the calendar: a time before its first day or after its last
    // holds no date, and whoever asked it for one (a log line, the page)
    // would get the date library's exception. Refused here with the error
    // the library gives for such a year.
    static const boost::posix_time::ptime first(boost::gregorian::date(1400, 1, 1));
    static const boost::posix_time::ptime end(boost::gregorian::date(9999, 12, 31), boost::posix_time::hours(24));
    if (time < first || time >= end)
        throw boost::gregorian::bad_year();
    return time;
}

void toTimetag(STimetag& tag, const boost::posix_time::ptime& utc)
{
    const boost::gregorian::date date = utc.date();
    const boost::posix_time::time_duration timeOfDay = utc.time_of_day();
    Bytes::StoreU16(&tag.bytes[0], static_cast<std::uint16_t>(date.year()));
    tag.bytes[2] = static_cast<std::uint8_t>(date.month().as_number());
    tag.bytes[3] = static_cast<std::uint8_t>(date.day().as_number());
    tag.bytes[4] = static_cast<std::uint8_t>(timeOfDay.hours());
    tag.bytes[5] = static_cast<std::uint8_t>(timeOfDay.minutes());
    tag.bytes[6] = static_cast<std::uint8_t>(timeOfDay.seconds());
    Bytes::StoreU16(&tag.bytes[8], static_cast<std::uint16_t>(FractionalMilliseconds(timeOfDay)));
}

} // namespace Event
} // namespace protocol
