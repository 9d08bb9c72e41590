// The demo's logging set-up for benchmarks that measure the cost of the
// gateway's own log lines: the rolling log file and the events CSV of the
// demo's configuration, written into a benchmark's folder, and the level
// both are switched between (WARN, the shipped default, or INFO).
#pragma once

#include <fstream>
#include <string>

#include <log4cxx/logger.h>
#include <log4cxx/xml/domconfigurator.h>

#include "object/log/LogWriteGuard.h"

namespace Bench {

// Writes the configuration into folder and loads it. With console, WARN
// and worse also go to the console, as the demo has them.
inline void ConfigureDemoLogging(const std::string& folder, bool console)
{
    const std::string path = folder + "/log-conf.xml";
    std::ofstream out(path);
    out << R"(<?xml version="1.0" encoding="UTF-8" ?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
)";
    if (console)
        out << R"(  <appender name="console" class="org.apache.log4j.ConsoleAppender">
    <param name="Threshold" value="WARN"/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="%d{yyyy-MM-dd HH:mm:ss.SSS} %-5p %c - %m%n"/>
    </layout>
  </appender>
)";
    for (const char* name : {"file", "events"}) {
        const bool file = std::string(name) == "file";
        out << "  <appender name=\"" << name << R"(" class="org.apache.log4j.RollingFileAppender">
    <param name="File" value=")" << folder << (file ? "/kavex-gw.log" : "/events.csv") << R"("/>
    <param name="Append" value="true"/>
    <param name="MaxFileSize" value="2MB"/>
    <param name="MaxBackupIndex" value="2"/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value=")" << (file ? "%d{yyyy-MM-dd HH:mm:ss.SSS} %-5p %c - %m%n" : "%m%n")
            << R"("/>
    </layout>
  </appender>
)";
    }
    out << R"(  <logger name="events_csv" additivity="false">
    <level value="info"/>
    <appender-ref ref="events"/>
  </logger>
  <root>
    <priority value="info"/>
)" << (console ? "    <appender-ref ref=\"console\"/>\n" : "")
        << R"(    <appender-ref ref="file"/>
  </root>
</log4j:configuration>
)";
    out.close();
    Gateway::Object::LogWriteGuard::Install();
    log4cxx::xml::DOMConfigurator::configure(path);
}

// The gateway's log and the events CSV at INFO or at WARN.
inline void SetDemoLevels(bool info)
{
    const log4cxx::LevelPtr level = info ? log4cxx::Level::getInfo() : log4cxx::Level::getWarn();
    log4cxx::Logger::getRootLogger()->setLevel(level);
    log4cxx::Logger::getLogger("events_csv")->setLevel(level);
}

}  // namespace Bench
