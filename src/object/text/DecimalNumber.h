#pragma once
// A number a field device sends as text, the way meters and relays write
// them: decimal digits. std::strtod alone also takes "nan", "inf" and hex
// floats, which no device sends as a reading; stored, NaN or infinity would
// pass every range check and reach the centres as a good value.
#include <cctype>
#include <cstdlib>
#include <string>

namespace Gateway {

// The decimal number at the start of text (blanks before it skipped, an
// optional sign, digits with an optional point, an optional exponent) as
// std::strtod reads it; *end is set past it, or to text when there is none
// (nor for a hex number).
inline double DecimalNumber(const char* text, char** end)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* const start = p;
    if (*p == '+' || *p == '-')
        ++p;
    const auto digits = [&p] {
        const char* from = p;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        return p - from;
    };
    auto whole = digits();
    if (*p == '.') {
        ++p;
        whole += digits();
    }
    if (whole == 0) {
        *end = const_cast<char*>(text);
        return 0.0;
    }
    if (*p == 'e' || *p == 'E') {
        const char* const mark = p;
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (digits() == 0)
            p = mark;  // "12e" is 12 followed by an "e"
    }
    // A hex number ("0x10", "0x1p3") is no decimal reading either.
    if (*p == 'x' || *p == 'X') {
        *end = const_cast<char*>(text);
        return 0.0;
    }
    const std::string decimal(start, p);
    *end = const_cast<char*>(p);
    return std::strtod(decimal.c_str(), nullptr);
}

} // namespace Gateway
