#pragma once
// The time zone in the form the operating system reads from "/etc/TZ".
//
// The setup writes zones in the date-time library's convention, where an
// offset carries the sign of its distance from UTC (east positive) and the
// daylight-saving offset is added to the standard one: "EET+2EEST+1,...".
// The system's own convention has the opposite sign and an absolute daylight
// offset: "EET-2EEST-3,...". The console text is built from the parsed zone,
// so whatever the setup holds, only a valid single-line zone reaches the file.
#include <string>

namespace Gateway::Core {

// The console form of a zone text in the library's convention: the standard
// name, the negated standard offset and, with daylight saving, the daylight
// name, the negated sum of both offsets and the transition rules as written.
// Offsets are whole hours ("-2") or hours and minutes ("-5:30"). Throws
// std::exception for a text the time-zone parser rejects, that holds
// anything but printable characters, or whose names are not three or more
// letters (the system would read such a zone as UTC).
std::string ConsoleTimeZoneText(const std::string& zoneText);

} // namespace Gateway::Core
