#pragma once
// Well-formed UTF-8: what a JSON document and a TOML description may hold
// as they are. Setup texts are bytes, and not every setup file holds UTF-8.
#include <cstddef>
#include <string_view>

namespace Gateway {

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// start of text (no overlong form, no surrogate, nothing above U+10FFFF), 0
// when there is none (an ASCII byte included).
inline std::size_t Utf8Length(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((at(k) & 0xC0) != 0x80)
            return 0;
    return length;
}

// Whether every byte of the text belongs to ASCII or a well-formed sequence.
inline bool IsUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = Utf8Length(text.substr(i));
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

} // namespace Gateway
