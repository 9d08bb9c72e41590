#include "core/ConsoleTimeZone.h"

#include <cctype>
#include <stdexcept>

#include <boost/date_time/local_time/posix_time_zone.hpp>

namespace Gateway::Core {
namespace {

// Offset east of UTC as the system writes it: west positive, hours without
// padding, minutes and seconds only when they are not zero.
std::string SystemOffset(const boost::posix_time::time_duration& east)
{
    long long seconds = -east.total_seconds();
    std::string text;
    if (seconds < 0) {
        text = "-";
        seconds = -seconds;
    }
    text += std::to_string(seconds / 3600);
    const long long minutes = seconds / 60 % 60;
    const long long rest = seconds % 60;
    auto twoDigits = [](long long v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    if (minutes != 0 || rest != 0)
        text += ":" + twoDigits(minutes);
    if (rest != 0)
        text += ":" + twoDigits(rest);
    return text;
}

// The system reads a zone name of three or more letters.
const std::string& SystemName(const std::string& name)
{
    bool letters = name.size() >= 3;
    for (char c : name)
        if (!std::isalpha(static_cast<unsigned char>(c)))
            letters = false;
    if (!letters)
        throw std::runtime_error("time zone name not usable: " + name);
    return name;
}

// The rules part as written ("M3.5.0/03:00:00,M10.5.0/04:00:00"), which the
// parser has accepted; only the characters of the rule syntax pass.
std::string RulesText(const std::string& zoneText)
{
    const std::string::size_type comma = zoneText.find(',');
    if (comma == std::string::npos)
        throw std::runtime_error("time zone without transition rules");
    const std::string rules = zoneText.substr(comma + 1);
    for (char c : rules)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != 'M' && c != 'J' && c != '.' && c != ',' &&
            c != '/' && c != ':' && c != '+' && c != '-')
            throw std::runtime_error("time zone rules not usable: " + rules);
    return rules;
}

} // namespace

std::string ConsoleTimeZoneText(const std::string& zoneText)
{
    for (char c : zoneText)
        if (!std::isprint(static_cast<unsigned char>(c)) || c == ' ')
            throw std::runtime_error("time zone text not on one line");
    const boost::local_time::posix_time_zone zone(zoneText);
    std::string text = SystemName(zone.std_zone_abbrev()) + SystemOffset(zone.base_utc_offset());
    if (zone.has_dst())
        text += SystemName(zone.dst_zone_abbrev()) + SystemOffset(zone.base_utc_offset() + zone.dst_offset()) +
                "," + RulesText(zoneText);
    return text;
}

} // namespace Gateway::Core
