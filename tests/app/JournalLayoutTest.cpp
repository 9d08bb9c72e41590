// The journal's layout: each line carries the journal priority of its level,
// every line of a message of several lines included, and a logging
// configuration file names the layout by its class name.
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/xml/domconfigurator.h>

#include "TempDir.h"
#include "app/JournalLayout.h"

namespace {

using Gateway::App::JournalPriority;
using kavex::test::TempDir;
using kavex::test::TempDirTest;

TEST(JournalPriority, EachLevelMapsToItsSyslogPriority)
{
    const struct {
        log4cxx::LevelPtr level;
        int priority;
    } cases[] = {
        {log4cxx::Level::getFatal(), 2}, {log4cxx::Level::getError(), 3}, {log4cxx::Level::getWarn(), 4},
        {log4cxx::Level::getInfo(), 6},  {log4cxx::Level::getDebug(), 7}, {log4cxx::Level::getTrace(), 7},
        {log4cxx::Level::getAll(), 7},
        // A level of its own between two takes the lower one's priority.
        {std::make_shared<log4cxx::Level>(log4cxx::Level::ERROR_INT + 1, LOG4CXX_STR("SEVERE"), 3), 3},
        {std::make_shared<log4cxx::Level>(log4cxx::Level::WARN_INT - 1, LOG4CXX_STR("NOTICE"), 5), 6},
        {std::make_shared<log4cxx::Level>(log4cxx::Level::INFO_INT - 1, LOG4CXX_STR("FINE"), 7), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level->toInt());
        EXPECT_EQ(JournalPriority(c.level), c.priority);
    }
}

// Read from a configuration file as the gateway reads its own: the class
// name finds the layout, the pattern is the layout's option.
class JournalLayoutFile : public TempDirTest {};

TEST_F(JournalLayoutFile, ReadFromAConfigurationFileItPrefixesEveryLine)
{
    Gateway::App::RegisterJournalLayout();
    const std::string out = tmp.Path() + "/journal.txt";
    const std::string config = tmp.Write("log.xml", R"(<?xml version="1.0" encoding="UTF-8" ?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="journal" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" + out + R"("/>
    <layout class="JournalLayout"><param name="ConversionPattern" value="%-5p %c - %m%n"/></layout>
  </appender>
  <logger name="JournalConf" additivity="false">
    <level value="trace"/>
    <appender-ref ref="journal"/>
  </logger>
</log4j:configuration>
)");
    log4cxx::xml::DOMConfigurator::configure(config);
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("JournalConf");
    LOG4CXX_FATAL(logger, "stopped");
    LOG4CXX_ERROR(logger, "failed");
    LOG4CXX_WARN(logger, "first line\nsecond line\n\nfourth line");
    LOG4CXX_INFO(logger, "done");
    LOG4CXX_DEBUG(logger, "detail");
    LOG4CXX_TRACE(logger, "trace\n");
    logger->removeAllAppenders();
    EXPECT_EQ(TempDir::Read(out), "<2>FATAL JournalConf - stopped\n"
                                  "<3>ERROR JournalConf - failed\n"
                                  "<4>WARN  JournalConf - first line\n"
                                  "<4>second line\n"
                                  "<4>\n"
                                  "<4>fourth line\n"
                                  "<6>INFO  JournalConf - done\n"
                                  "<7>DEBUG JournalConf - detail\n"
                                  "<7>TRACE JournalConf - trace\n"
                                  "<7>\n");
}

} // namespace
