#pragma once
// Byte dumps of the co-processor link's log lines: " XX" (a blank and two
// upper-case hex digits) per byte.
#include <cstdint>
#include <iterator>
#include <string>

inline void AppendHexByte(std::string& text, uint8_t byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

template <class Iterator>
std::string HexText(Iterator first, Iterator last)
{
    std::string text;
    for (; first != last; ++first)
        AppendHexByte(text, static_cast<uint8_t>(*first));
    return text;
}

template <class Bytes>
std::string HexText(const Bytes& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 3);
    for (auto b : bytes)
        AppendHexByte(text, static_cast<uint8_t>(b));
    return text;
}
