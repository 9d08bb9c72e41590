// A log that cannot be written never throws into the code that logs: its
// lines are dropped and counted, and one WARN says how many once writing
// works again.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <log4cxx/logger.h>
#include <log4cxx/xml/domconfigurator.h>

#include "FullDiskAppender.h"
#include "TempDir.h"
#include "object/log/LogWriteGuard.h"

namespace LogWriteGuard = Gateway::Object::LogWriteGuard;
using kavex::test::FullDiskAppender;
using kavex::test::TempDir;

// Lines written while the disk is full are lost, none throws; the first line
// that can be written again comes after one WARN with the count.
TEST(LogWriteGuard, AFullDiskDropsAndCountsLinesAndSaysHowManyOnceItWritesAgain)
{
    LogWriteGuard::Install();
    FullDiskAppender disk;
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("GuardTest");
    logger->setAdditivity(false);
    logger->addAppender(disk.Appender());

    LOG4CXX_INFO(logger, "before");
    disk.SetFull(true);
    const auto lostBefore = LogWriteGuard::LostLines();
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(LOG4CXX_ERROR(logger, "while full " << i));
    EXPECT_EQ(LogWriteGuard::LostLines() - lostBefore, 3u);

    disk.SetFull(false);
    LOG4CXX_INFO(logger, "back");
    LOG4CXX_INFO(logger, "again");
    EXPECT_EQ(disk.Written(), "INFO GuardTest - before\n"
                              "WARN Logging - Writing the log works again: 3 lines were lost\n"
                              "INFO GuardTest - back\n"
                              "INFO GuardTest - again\n");
    logger->removeAllAppenders();
}

// The appenders a configuration file attaches are guarded, at the first read
// and at every later one: a file appender on a full device loses its lines,
// the one beside it writes them.
TEST(LogWriteGuard, AppendersOfEveryConfigurationReadAreGuarded)
{
    LogWriteGuard::Install();
    TempDir tmp;
    const std::string kept = tmp / "kept.log";
    const std::string config = tmp / "log-conf.xml";
    tmp.Write("log-conf.xml", R"(<?xml version="1.0" encoding="UTF-8" ?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="full" class="org.apache.log4j.FileAppender">
    <param name="File" value="/dev/full"/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%m%n"/></layout>
  </appender>
  <appender name="kept" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" + kept + R"("/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%m%n"/></layout>
  </appender>
  <logger name="GuardConf" additivity="false">
    <level value="info"/>
    <appender-ref ref="full"/>
    <appender-ref ref="kept"/>
  </logger>
</log4j:configuration>
)");
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("GuardConf");
    for (const char* read : {"first", "second"}) {
        SCOPED_TRACE(read);
        log4cxx::xml::DOMConfigurator::configure(config);
        const auto lostBefore = LogWriteGuard::LostLines();
        EXPECT_NO_THROW(LOG4CXX_INFO(logger, "line of the " << read << " read"));
        EXPECT_EQ(LogWriteGuard::LostLines() - lostBefore, 1u);
    }
    EXPECT_EQ(TempDir::Read(kept), "line of the first read\nline of the second read\n");
    logger->removeAllAppenders();
}

namespace {

// Attaches full-disk appenders to the root logger and to a named logger,
// then installs the guard and logs to each; ends the process with 0 when
// neither line threw and both were counted as lost.
[[noreturn]] void InstallAfterAppendersAndLog()
{
    FullDiskAppender root, named;
    root.SetFull(true);
    named.SetFull(true);
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("GuardEarly.named");
    log4cxx::Logger::getRootLogger()->addAppender(root.Appender());
    logger->setAdditivity(false);
    logger->addAppender(named.Appender());
    LogWriteGuard::Install();
    int failures = 0;
    for (const log4cxx::LoggerPtr& at : {log4cxx::Logger::getRootLogger(), logger}) {
        try {
            LOG4CXX_ERROR(at, "on a full disk");
        } catch (...) {
            std::fprintf(stderr, "a line to %s threw\n", at == logger ? "the named logger" : "the root logger");
            ++failures;
        }
    }
    if (LogWriteGuard::LostLines() != 2) {
        std::fprintf(stderr, "%llu lines counted as lost, not 2\n",
                     static_cast<unsigned long long>(LogWriteGuard::LostLines()));
        ++failures;
    }
    std::fflush(stderr);
    _exit(failures == 0 ? 0 : 1);
}

} // namespace

// The appenders attached before the guard is installed are guarded too, on
// the root logger and on named loggers alike: a full disk behind any of them
// costs lines, never an exception. In a process of its own, where the guard
// is not installed yet.
TEST(LogWriteGuard, AppendersAttachedBeforeTheGuardAreGuardedOnEveryLogger)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(InstallAfterAppendersAndLog(), ::testing::ExitedWithCode(0), "");
}
