#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <log4cxx/helpers/iso8601dateformat.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/simpledateformat.h>
#include <log4cxx/level.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggingevent.h>

#include "object/log/PatternLine.h"

using Gateway::Object::PatternLine;

namespace {

// The line the logging library's PatternLayout writes for an event, and the
// event's time stamp.
std::string LibraryLine(const std::string& pattern, const log4cxx::LevelPtr& level, const std::string& logger,
                        const std::string& message, std::int64_t& stamp)
{
    log4cxx::PatternLayout layout(pattern);
    log4cxx::helpers::Pool pool;
    const auto event = std::make_shared<log4cxx::spi::LoggingEvent>(
        logger, level, message, log4cxx::spi::LocationInfo::getLocationUnavailable());
    stamp = event->getTimeStamp();
    log4cxx::LogString line;
    layout.format(line, event, pool);
    return line;
}

// Sets the time zone for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* now = std::getenv("TZ"))
            m_before = now;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (m_before.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_before.c_str(), 1);
        tzset();
    }

private:
    std::string m_before;
};

} // namespace

// For the patterns it takes, a line is the logging library's line byte for
// byte: the demo's pattern, the journal's, the event file's and the other
// forms of the parts it knows, for every level, short and long loggers and
// messages (a field wider than its minimum width is not cut).
TEST(PatternLine, WritesTheLibrarysLineForThePatternsItTakes)
{
    const std::vector<std::string> patterns = {
        "%d{yyyy-MM-dd HH:mm:ss.SSS} %-5p %c - %m%n",
        "%-5p %c - %m%n",
        "%m%n",
        "%d %p %c %m%n",
        "%d{yyyy-MM-dd HH:mm:ss,SSS} [%5p] %-30c|%10m|%n",
        "100%% %m",
        "%m",
        "plain text%n",
    };
    const std::vector<std::string> loggers = {"Gateway.channel.chan_0", "a",
                                              "Gateway.a.very.long.logger.name.longer.than.thirty"};
    const std::vector<std::string> messages = {"snd sts DI (id 3; pos 2; val 1)", "", "x", "with % and {braces}",
                                               std::string(52, 'm')};
    for (const std::string& pattern : patterns) {
        auto line = PatternLine::Of(pattern);
        ASSERT_TRUE(line) << pattern;
        for (const auto& level : {log4cxx::Level::getTrace(), log4cxx::Level::getDebug(), log4cxx::Level::getInfo(),
                                  log4cxx::Level::getWarn(), log4cxx::Level::getError(), log4cxx::Level::getFatal()})
            for (const std::string& logger : loggers)
                for (const std::string& message : messages) {
                    std::int64_t stamp = 0;
                    const std::string expected = LibraryLine(pattern, level, logger, message, stamp);
                    std::string ours = "kept";
                    line->Append(ours, stamp, level->toString(), logger, message);
                    ASSERT_EQ(ours, "kept" + expected) << "pattern \"" << pattern << "\"";
                }
    }
}

// The time is the library's at any instant, in the local time zone: the
// millisecond digits at their edges, the turn of a year, a leap day, both
// switches of daylight saving time (a wall-clock hour twice and one
// skipped), and a time zone of no whole hour; a second written before is
// no stale text for the next.
TEST(PatternLine, WritesTheTimeAsTheLibraryAtEveryInstant)
{
    struct Case {
        const char* pattern;
        const char* library;
    };
    const std::vector<Case> forms = {{"%d{yyyy-MM-dd HH:mm:ss.SSS}", "yyyy-MM-dd HH:mm:ss.SSS"},
                                     {"%d{yyyy-MM-dd HH:mm:ss,SSS}", "yyyy-MM-dd HH:mm:ss,SSS"},
                                     {"%d", nullptr}};
    // Seconds since the epoch, UTC.
    const std::vector<std::int64_t> seconds = {
        0,          1,          946684799,  946684800,  951782400,  1711846799, 1711846800,
        1711850399, 1729990799, 1729990800, 1729994399, 1729994400, 1798761599, 1798761600,
        2147483647, 2147483648, 4102444800,
    };
    const std::vector<std::int64_t> micros = {0, 999, 1000, 9999, 10000, 99999, 100000, 500500, 999000, 999999};
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30"}) {
        SCOPED_TRACE(zone);
        const TimeZone setZone(zone);
        for (const Case& form : forms) {
            auto line = PatternLine::Of(form.pattern);
            ASSERT_TRUE(line) << form.pattern;
            std::unique_ptr<log4cxx::helpers::DateFormat> library;
            if (form.library != nullptr)
                library = std::make_unique<log4cxx::helpers::SimpleDateFormat>(form.library);
            else
                library = std::make_unique<log4cxx::helpers::ISO8601DateFormat>();
            log4cxx::helpers::Pool pool;
            for (const std::int64_t second : seconds)
                for (const std::int64_t micro : micros) {
                    const std::int64_t stamp = second * 1000000 + micro;
                    log4cxx::LogString expected;
                    library->format(expected, stamp, pool);
                    std::string ours;
                    line->Append(ours, stamp, "INFO", "x", "m");
                    ASSERT_EQ(ours, expected) << form.pattern << " at " << stamp;
                }
        }
    }
}

// A pattern with a part it does not write as the library does is not taken:
// other conversions, long names, options it does not know, a maximum width,
// a dangling '%', an empty pattern (the library writes "%m%n" for it).
TEST(PatternLine, TakesNoPatternWithAPartItDoesNotKnow)
{
    for (const char* pattern :
         {"%c{1} %m%n", "%.10m%n", "%-5.5p %m", "%date %m%n", "%message%n", "%r %m", "%t %m", "%x %m", "%X{key} %m",
          "%F:%L %m", "%d{HH:mm:ss} %m", "%d{ISO8601} %m", "%d{yyyy-MM-dd HH:mm:ss.SSS}{UTC} %m", "%m%",
          "%5n", "%m{x}", "%d{yyyy-MM-dd HH:mm:ss.SSS", "%c1 %m", "%m_", "%", ""})
        EXPECT_FALSE(PatternLine::Of(pattern)) << pattern;
}
