#pragma once
// The line a pattern layout writes for one event, put together straight into
// a byte buffer: for the patterns of the gateway's own log files (the time,
// the level, the logger and the message, as "%d{yyyy-MM-dd HH:mm:ss.SSS}
// %-5p %c - %m%n" names them) it writes the same bytes as the logging
// library's PatternLayout, without an event, a converter chain or a string
// of its own per line. A pattern with anything else is not taken (Of answers
// nothing) and its lines go the logging library's way.
//
// Understood: literal text, "%%", "%n", "%m", "%p", "%c" (no abbreviation),
// "%d" (ISO 8601, "yyyy-MM-dd HH:mm:ss,SSS") and "%d{yyyy-MM-dd HH:mm:ss.SSS}"
// or "%d{yyyy-MM-dd HH:mm:ss,SSS}", each with a minimum width, padded on the
// left or, after "-", on the right; not an empty pattern (the library writes
// "%m%n" for it). The time is local time, as the library writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Gateway::Object {

class PatternLine {
public:
    // The pattern's line maker, or nothing when the pattern has a part it does
    // not write as the library does.
    static std::optional<PatternLine> Of(std::string_view pattern);

    // Appends the line of an event of logger at level with message, stamped
    // microseconds after the epoch (as the library's events are), to out.
    void Append(std::string& out, std::int64_t microseconds, std::string_view level, std::string_view logger,
                std::string_view message);

private:
    enum class Kind : std::uint8_t { Text, Time, Level, Logger, Message };
    struct Part {
        Kind kind;
        bool leftAlign;
        std::uint16_t minWidth;
        // The text of a Text part; for a Time part the separator before the
        // milliseconds ('.' or ',').
        std::string text;
    };

    void AppendTime(std::string& out, std::int64_t microseconds, char separator);
    // Appends the bound parts [from, to) of a line.
    void AppendParts(std::string& out, std::size_t from, std::size_t to, std::int64_t microseconds,
                     std::string_view message);
    static void Pad(std::string& out, std::size_t start, const Part& part);
    // Makes m_bound: the parts for lines of level and logger, the level, the
    // logger and the text beside them written once into one text part.
    void Bind(std::string_view level, std::string_view logger);

    std::vector<Part> m_parts;
    std::vector<Part> m_bound;
    std::string m_boundLevel;
    std::string m_boundLogger;
    bool m_isBound = false;
    // The bound parts before the first message part, and their text for the
    // lines of one millisecond (of every millisecond when it has no time):
    // the lines of a block share it.
    std::size_t m_headParts = 0;
    bool m_headHasTime = false;
    bool m_headMade = false;
    std::int64_t m_headMillisecond = 0;
    std::string m_head;
    // "yyyy-MM-dd HH:mm:ss" of the second last written, in local time.
    std::int64_t m_second = INT64_MIN;
    char m_secondText[19] = {};
};

} // namespace Gateway::Object
