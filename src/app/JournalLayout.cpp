/*
 * Puts a journal priority in front of every line that the inherited pattern layout produces. The
 * static class object and its registration let the logging library create the layout by name.
 */
#include "app/JournalLayout.h"

#include <log4cxx/helpers/classregistration.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/loggingevent.h>

namespace Gateway::App {

int JournalPriority(const log4cxx::LevelPtr& level)
{
    // An event without a level is treated as INFO and gets 6.
    const int value = level ? level->toInt() : log4cxx::Level::INFO_INT;
    if (value >= log4cxx::Level::FATAL_INT)
        return 2;
    if (value >= log4cxx::Level::ERROR_INT)
        return 3;
    if (value >= log4cxx::Level::WARN_INT)
        return 4;
    if (value >= log4cxx::Level::INFO_INT)
        return 6;
    return 7;
}

const log4cxx::helpers::Class& JournalLayout::getClass() const { return getStaticClass(); }

const log4cxx::helpers::Class& JournalLayout::getStaticClass()
{
    static const ClazzJournalLayout theClass;
    return theClass;
}

const log4cxx::helpers::ClassRegistration& JournalLayout::registerClass()
{
    static const log4cxx::helpers::ClassRegistration registration(JournalLayout::getStaticClass);
    return registration;
}

const void* JournalLayout::cast(const Class& clazz) const
{
    // Classes are compared by address, which works because getStaticClass hands out one static
    // object.
    if (&clazz == &JournalLayout::getStaticClass())
        return this;
    return PatternLayout::cast(clazz);
}

void JournalLayout::format(log4cxx::LogString& output, const log4cxx::spi::LoggingEventPtr& event,
                           log4cxx::helpers::Pool& pool) const
{
    log4cxx::LogString line;
    PatternLayout::format(line, event, pool);
    const log4cxx::logchar prefix[] = {'<', static_cast<log4cxx::logchar>('0' + JournalPriority(event->getLevel())), '>'};
    // The output may already hold text, so the search begins where this event's text starts.
    const log4cxx::LogString::size_type start = output.size();
    output.append(prefix, 3);
    output.append(line);
    // Every further line of the message: a line end followed by more text.
    for (auto at = output.find(log4cxx::logchar('\n'), start); at != log4cxx::LogString::npos && at + 1 < output.size();
         at = output.find(log4cxx::logchar('\n'), at + 1)) {
        // With priority 3, "a\nb\n" becomes "<3>a\n<3>b\n"; the final line end gets no prefix.
        // Moving on by 3 skips the inserted characters, and an empty line in the middle still gets
        // its own prefix.
        output.insert(at + 1, prefix, 3);
        at += 3;
    }
}

void RegisterJournalLayout() { JournalLayout::registerClass(); }

} // namespace Gateway::App
