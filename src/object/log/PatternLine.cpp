#include "object/log/PatternLine.h"

#include <algorithm>
#include <ctime>

namespace Gateway::Object {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNamePart(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Writes value as two (or n) decimal digits with leading zeros.
char* Digits(char* at, unsigned value, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + n;
}

} // namespace

std::optional<PatternLine> PatternLine::Of(std::string_view pattern)
{
    // The library writes "%m%n" for an empty pattern.
    if (pattern.empty())
        return std::nullopt;
    PatternLine line;
    std::string text;
    auto endText = [&] {
        if (!text.empty())
            line.m_parts.push_back(Part{Kind::Text, false, 0, std::move(text)});
        text.clear();
    };
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i++];
        if (c != '%') {
            text += c;
            continue;
        }
        if (i == pattern.size())
            return std::nullopt;
        if (pattern[i] == '%') {
            text += '%';
            ++i;
            continue;
        }
        Part part{Kind::Text, false, 0, {}};
        if (pattern[i] == '-') {
            part.leftAlign = true;
            ++i;
        }
        unsigned width = 0;
        while (i < pattern.size() && IsDigit(pattern[i])) {
            width = width * 10 + static_cast<unsigned>(pattern[i++] - '0');
            if (width > 1000)
                return std::nullopt;
        }
        part.minWidth = static_cast<std::uint16_t>(width);
        // A maximum width ("%.10c") and any other conversion are the
        // library's.
        if (i == pattern.size())
            return std::nullopt;
        const char conversion = pattern[i++];
        // The conversion is one letter: "%date", "%message" and alike are
        // the library's (it reads a name of letters, digits and '_').
        if (i < pattern.size() && IsNamePart(pattern[i]))
            return std::nullopt;
        std::string_view option;
        bool hasOption = false;
        if (i < pattern.size() && pattern[i] == '{') {
            const std::size_t close = pattern.find('}', i);
            if (close == std::string_view::npos)
                return std::nullopt;
            option = pattern.substr(i + 1, close - i - 1);
            hasOption = true;
            i = close + 1;
            // A second option (the time zone of "%d") is the library's.
            if (i < pattern.size() && pattern[i] == '{')
                return std::nullopt;
        }
        switch (conversion) {
        case 'n':
            if (hasOption || part.leftAlign || width > 0)
                return std::nullopt;
            text += '\n';
            continue;
        case 'm':
            part.kind = Kind::Message;
            break;
        case 'p':
            part.kind = Kind::Level;
            break;
        case 'c':
            part.kind = Kind::Logger;
            break;
        case 'd':
            part.kind = Kind::Time;
            if (!hasOption || option == "yyyy-MM-dd HH:mm:ss,SSS")
                part.text = ",";
            else if (option == "yyyy-MM-dd HH:mm:ss.SSS")
                part.text = ".";
            else
                return std::nullopt;
            hasOption = false;
            break;
        default:
            return std::nullopt;
        }
        if (hasOption)
            return std::nullopt;
        endText();
        line.m_parts.push_back(std::move(part));
    }
    endText();
    return line;
}

void PatternLine::AppendTime(std::string& out, std::int64_t microseconds, char separator)
{
    // Floor division: the library's times before 1970 count back from the
    // second.
    std::int64_t second = microseconds / 1000000;
    std::int64_t micro = microseconds % 1000000;
    if (micro < 0) {
        micro += 1000000;
        --second;
    }
    if (second != m_second) {
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&t, &local);
        char* at = m_secondText;
        at = Digits(at, static_cast<unsigned>(local.tm_year + 1900), 4);
        *at++ = '-';
        at = Digits(at, static_cast<unsigned>(local.tm_mon + 1), 2);
        *at++ = '-';
        at = Digits(at, static_cast<unsigned>(local.tm_mday), 2);
        *at++ = ' ';
        at = Digits(at, static_cast<unsigned>(local.tm_hour), 2);
        *at++ = ':';
        at = Digits(at, static_cast<unsigned>(local.tm_min), 2);
        *at++ = ':';
        Digits(at, static_cast<unsigned>(local.tm_sec), 2);
        m_second = second;
    }
    char text[sizeof m_secondText + 4];
    std::copy(m_secondText, m_secondText + sizeof m_secondText, text);
    text[sizeof m_secondText] = separator;
    Digits(text + sizeof m_secondText + 1, static_cast<unsigned>(micro / 1000), 3);
    out.append(text, sizeof text);
}

void PatternLine::Pad(std::string& out, std::size_t start, const Part& part)
{
    const std::size_t length = out.size() - start;
    if (length >= part.minWidth)
        return;
    if (part.leftAlign)
        out.append(part.minWidth - length, ' ');
    else
        out.insert(start, part.minWidth - length, ' ');
}

void PatternLine::Bind(std::string_view level, std::string_view logger)
{
    m_bound.clear();
    for (const Part& part : m_parts) {
        if (part.kind == Kind::Time || part.kind == Kind::Message) {
            m_bound.push_back(part);
            continue;
        }
        if (m_bound.empty() || m_bound.back().kind != Kind::Text)
            m_bound.push_back(Part{Kind::Text, false, 0, {}});
        std::string& text = m_bound.back().text;
        const std::size_t start = text.size();
        text += part.kind == Kind::Text ? std::string_view(part.text) : part.kind == Kind::Level ? level : logger;
        Pad(text, start, part);
    }
    m_boundLevel.assign(level);
    m_boundLogger.assign(logger);
    m_isBound = true;
    m_headParts = 0;
    m_headHasTime = false;
    for (; m_headParts < m_bound.size() && m_bound[m_headParts].kind != Kind::Message; ++m_headParts)
        if (m_bound[m_headParts].kind == Kind::Time)
            m_headHasTime = true;
    m_headMade = false;
}

void PatternLine::Append(std::string& out, std::int64_t microseconds, std::string_view level, std::string_view logger,
                         std::string_view message)
{
    // The lines of a run share their level and logger.
    if (!m_isBound || level != m_boundLevel || logger != m_boundLogger)
        Bind(level, logger);
    // Floor division, as the time's text counts.
    std::int64_t millisecond = microseconds / 1000;
    if (microseconds % 1000 < 0)
        --millisecond;
    if (!m_headMade || (m_headHasTime && millisecond != m_headMillisecond)) {
        m_head.clear();
        AppendParts(m_head, 0, m_headParts, microseconds, message);
        m_headMillisecond = millisecond;
        m_headMade = true;
    }
    out += m_head;
    AppendParts(out, m_headParts, m_bound.size(), microseconds, message);
}

void PatternLine::AppendParts(std::string& out, std::size_t from, std::size_t to, std::int64_t microseconds,
                              std::string_view message)
{
    for (std::size_t p = from; p < to; ++p) {
        const Part& part = m_bound[p];
        const std::size_t start = out.size();
        switch (part.kind) {
        case Kind::Text:
            out += part.text;
            continue;
        case Kind::Time:
            AppendTime(out, microseconds, part.text[0]);
            break;
        case Kind::Message:
            out += message;
            break;
        case Kind::Level:
        case Kind::Logger:
            break;
        }
        Pad(out, start, part);
    }
}

} // namespace Gateway::Object
