#pragma once
// Byte dumps of the co-processor link's log lines: " %02X" per byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

template <class Bytes>
std::string HexText(const Bytes& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 3);
    char one[4];
    for (auto b : bytes) {
        std::snprintf(one, sizeof one, " %02X", static_cast<unsigned>(static_cast<uint8_t>(b)));
        text += one;
    }
    return text;
}
