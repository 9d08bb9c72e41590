#pragma once
// A log layout for a gateway that runs under systemd and logs to standard
// error: each line is the pattern layout's line with the journal priority of
// its level in front ("<3>" for an error, see sd-daemon(3)), so the journal
// files each line with its priority and `journalctl -p warning` shows the
// warnings and worse. A message of several lines gets the prefix on every
// line, so no part of it lands as information.
//
// In a logging configuration file:
//   <layout class="JournalLayout">
//     <param name="ConversionPattern" value="%-5p %c - %m%n"/>
//   </layout>
// (the journal stamps the time itself). Registered with the logging library
// by RegisterJournalLayout before a configuration file is read.
#include <log4cxx/patternlayout.h>

namespace Gateway::App {

// The journal priority (syslog's numbers) of a log level: FATAL 2 (crit),
// ERROR 3 (err), WARN 4 (warning), INFO 6 (info), DEBUG and TRACE 7 (debug);
// a level between two of these takes the lower one's.
int JournalPriority(const log4cxx::LevelPtr& level);

class JournalLayout : public log4cxx::PatternLayout {
public:
    // The logging library's class macros name these unqualified.
    using Class = log4cxx::helpers::Class;
    using ClassRegistration = log4cxx::helpers::ClassRegistration;
    class ClazzJournalLayout : public Class {
    public:
        log4cxx::LogString getName() const override { return LOG4CXX_STR("JournalLayout"); }
        log4cxx::helpers::Object* newInstance() const override { return new JournalLayout(); }
    };
    const Class& getClass() const override;
    static const Class& getStaticClass();
    static const ClassRegistration& registerClass();

    const void* cast(const Class& clazz) const override;
    bool instanceof(const Class& clazz) const override { return cast(clazz) != nullptr; }

    JournalLayout() = default;
    explicit JournalLayout(const log4cxx::LogString& pattern) : PatternLayout(pattern) {}

    void format(log4cxx::LogString& output, const log4cxx::spi::LoggingEventPtr& event,
                log4cxx::helpers::Pool& pool) const override;
};

// Makes "JournalLayout" known to the logging library's configurators.
void RegisterJournalLayout();

} // namespace Gateway::App
