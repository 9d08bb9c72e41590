#pragma once
// The status line of one object whose present value was handed to a peer
// ("snd sts DI (id 7; pos 2)"): an interrogation logs one per object, so the
// level is checked before anything is formatted, the text is formatted on
// the stack and the line is written by the deferred-log writer. Shared by
// the channel's answer to a status poll and by a station that reads its
// interrogation's values itself.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <log4cxx/logger.h>

#include "object/log/DeferredLog.h"

namespace StatusLines {

// A line of a step that serves a peer (an interrogation's request,
// confirmation and termination), of up to 127 characters, queued for the
// deferred-log writer as the status lines are: the step never waits for the
// log file (the writer holds it while it writes a block), and the line keeps
// its place among the status lines of the same step.
[[gnu::format(printf, 2, 3)]] inline void Line(const log4cxx::LoggerPtr& logger, const char* format, ...)
{
    if (!logger || !logger->isInfoEnabled())
        return;
    char text[128];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0)
        Gateway::Object::DeferredLog::InfoLine(
            logger, std::string_view(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1)));
}

// The line of an object with an integer value: the same text as printf's
// "%u"/"%d" give, put together without the printf machinery (an interrogation of
// 10,000 objects formats 10,000 of them). INFO is checked by the caller.
template <std::size_t Head, std::size_t Middle, class Value>
void Put(const log4cxx::LoggerPtr& logger, const char (&head)[Head], uint32_t index, const char (&middle)[Middle],
         Value value)
{
    char text[Gateway::Object::DeferredLog::MaxText];
    static_assert(Head + Middle + 2 * 11 + 1 <= sizeof text, "the longest line fits");
    char* at = std::copy(head, head + Head - 1, text);
    at = std::to_chars(at, text + sizeof text, index).ptr;
    at = std::copy(middle, middle + Middle - 1, at);
    at = std::to_chars(at, text + sizeof text - 1, value).ptr;
    *at++ = ')';
    Gateway::Object::DeferredLog::Info(logger, text, static_cast<std::size_t>(at - text));
}

// Whether the status lines are written: INFO on the logger. A run of
// objects (an interrogation's ASDU) reads it once and logs its lines with
// InfoChecked.
inline bool Wanted(const log4cxx::LoggerPtr& logger) { return logger && logger->isInfoEnabled(); }

// Where the caller has found the lines Wanted (once for a run of objects).
enum class Level { Check, InfoChecked };

inline void Digital(const log4cxx::LoggerPtr& logger, uint32_t index, uint8_t value, Level level = Level::Check)
{
    if (level == Level::InfoChecked || Wanted(logger))
        Put(logger, "snd sts DI (id ", index, "; pos ", static_cast<unsigned>(value));
}

inline void Analog(const log4cxx::LoggerPtr& logger, uint32_t index, float value, Level level = Level::Check)
{
    if (level == Level::Check && !Wanted(logger))
        return;
    // %g prints a float as the stream's default format does.
    char text[Gateway::Object::DeferredLog::MaxText + 1];
    const int length = std::snprintf(text, sizeof text, "snd sts AI (id %u; val %g)", static_cast<unsigned>(index),
                                     static_cast<double>(value));
    if (length > 0)
        Gateway::Object::DeferredLog::Info(logger, text,
                                           std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
}

inline void Counter(const log4cxx::LoggerPtr& logger, uint32_t index, int32_t value, Level level = Level::Check)
{
    if (level == Level::InfoChecked || Wanted(logger))
        Put(logger, "snd sts CI (id ", index, "; val ", static_cast<int>(value));
}

} // namespace StatusLines
