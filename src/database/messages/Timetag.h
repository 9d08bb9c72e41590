#pragma once
// The ten-byte UTC time tag of the time-tagged event messages:
//   0-1 year (u16, little-endian), 2 month, 3 day, 4 hour, 5 minute,
//   6 second (each signed 8-bit), 7 unused, 8-9 milliseconds (i16).
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

namespace protocol {
namespace Event {

struct STimetag
{
    // All ten bytes zero.
    STimetag();
    // The tag of a UTC time (see toTimetag); byte 7 zero.
    explicit STimetag(const boost::posix_time::ptime& utc);

    std::uint8_t bytes[10];
};

// The UTC time a tag holds. The date is built with the date library's
// checks, whose range error (std::out_of_range) passes to the caller for a
// month outside 1 to 12, a day outside 1 to 31 or not in that month, or a year
// the library does not hold. Hours, minutes, seconds and milliseconds are
// added as they stand, so 24:00 is midnight of the next day and a negative
// millisecond count moves the time back.
boost::posix_time::ptime toPtime(const STimetag& tag);

// Fills bytes 0 to 6 and 8 to 9 of the tag from a UTC time (not a special
// value); byte 7 keeps what it held. Milliseconds are truncated.
void toTimetag(STimetag& tag, const boost::posix_time::ptime& utc);

} // namespace Event
} // namespace protocol
