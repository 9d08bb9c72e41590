#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <boost/date_time/local_time/local_time.hpp>

#include "core/ConsoleTimeZone.h"
#include "system/datetime/ScopedTimeZone.h"

using Gateway::Core::ConsoleTimeZoneText;

namespace {

// The offset from UTC in seconds that the C library computes for utc with
// the console text installed as TZ.
long GlibcOffset(const std::string& console, const boost::posix_time::ptime& utc)
{
    kavex::test::ScopedTimeZone tz(console);
    const std::time_t t = static_cast<std::time_t>(
        (utc - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

long LibraryOffset(const std::string& zoneText, const boost::posix_time::ptime& utc)
{
    boost::local_time::time_zone_ptr zone(new boost::local_time::posix_time_zone(zoneText));
    const boost::local_time::local_date_time local(utc, zone);
    return static_cast<long>((local.local_time() - utc).total_seconds());
}

} // namespace

// The default zone gives the form the system documents; other zones,
// including west of UTC, half hours and the southern hemisphere, give texts
// that the C library reads to the same offsets as the date-time library at
// every instant tried: around both transitions and in mid-season.
TEST(ConsoleTimeZone, TextAgreesWithTheCLibrary)
{
    const struct {
        const char* zone;
        const char* console;
    } cases[] = {
        {"EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00", "EET-2EEST-3,M3.5.0/03:00:00,M10.5.0/04:00:00"},
        {"MSK+3", "MSK-3"},
        {"EST-5EDT+1,M3.2.0/2,M11.1.0/2", "EST5EDT4,M3.2.0/2,M11.1.0/2"},
        {"IST+5:30", "IST-5:30"},
        {"NZST+12NZDT+1,M9.5.0,M4.1.0/3", "NZST-12NZDT-13,M9.5.0,M4.1.0/3"},
        {"CET+1CEST+1,M3.5.0/02:00:00,M10.5.0/03:00:00", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"},
        {"NST-3:30NDT+1,M3.2.0,M11.1.0", "NST3:30NDT2:30,M3.2.0,M11.1.0"},
        {"UTC", "UTC0"},
    };
    using boost::posix_time::hours;
    using boost::posix_time::minutes;
    using boost::posix_time::ptime;
    using boost::gregorian::date;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const std::string console = ConsoleTimeZoneText(c.zone);
        EXPECT_EQ(console, c.console);
        for (int month = 1; month <= 12; ++month)
            for (const ptime& utc : {ptime(date(2026, month, 15), hours(12)), ptime(date(2026, month, 1), hours(0))})
                EXPECT_EQ(GlibcOffset(console, utc), LibraryOffset(c.zone, utc)) << utc;
        // Each side of the European transitions in 2026 (29 March, 25 October 01:00 UTC).
        for (const ptime& utc : {ptime(date(2026, 3, 29), minutes(59)), ptime(date(2026, 3, 29), minutes(61)),
                                 ptime(date(2026, 10, 25), minutes(59)), ptime(date(2026, 10, 25), minutes(61))})
            EXPECT_EQ(GlibcOffset(console, utc), LibraryOffset(c.zone, utc)) << utc;
    }
}

// Only a zone the parser accepts, on one line, becomes a console text.
TEST(ConsoleTimeZone, RefusesWhatDoesNotParse)
{
    for (const char* bad : {"", "EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00\nrm -rf /", "EET+xx", "EST-5EDT", "XX+1", "+3",
                            "EET+2 EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00", "<+03>-3"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(ConsoleTimeZoneText(bad));
    }
}
