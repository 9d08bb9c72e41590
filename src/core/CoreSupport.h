#pragma once
// Small services the gateway core's files share: option reads, the process
// clock as a date-time, and files replaced as a whole.
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <sys/time.h>

namespace Gateway::Core {

// The configuration version up to which the core brings the network
// interfaces up and writes the system's time zone itself; later setups leave
// both to the operating system's own configuration.
constexpr uint16_t kLastSelfManagedVersion = 3;

// The option's value as text (text and path options alike); a missing key
// throws std::runtime_error naming it.
std::string OptionText(const char* key);
// A duration option ("00:00:20"); a malformed text throws.
boost::posix_time::time_duration OptionDuration(const char* key);

// The process clock's now, in UTC with microseconds.
boost::posix_time::ptime NowUtc();
boost::posix_time::ptime ToPtime(const timeval& tv);
// Seconds since 1970-01-01 00:00 UTC and the microseconds of the time of day.
timeval ToTimeval(const boost::posix_time::ptime& time);

// Replaces the file at path by one holding text, written under a temporary
// name and renamed into place; false (the old file untouched) when any step
// failed.
bool ReplaceFile(const std::string& path, const std::string& text);

} // namespace Gateway::Core
