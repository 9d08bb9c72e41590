#pragma once
// The escapes a JSON string and a TOML basic string share: both take the
// quote and the backslash escaped, \n, \r and \t by name, and every other
// control character (DEL included) as \u followed by four hex digits.
#include <cstdio>
#include <string>

namespace Gateway {

// Appends the escape of the character and answers true, or appends nothing
// and answers false for a character that stands in the string as it is.
// upperHex: the hex digits of a \u escape in upper case.
inline bool AppendStringEscape(std::string& out, unsigned char c, bool upperHex = false)
{
    switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default:
        if (c >= 0x20 && c != 0x7F)
            return false;
        char escape[8];
        std::snprintf(escape, sizeof escape, upperHex ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(c));
        out += escape;
        return true;
    }
}

} // namespace Gateway
