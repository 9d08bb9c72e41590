#pragma once
// Small helpers of the IEC stack's tests: bytes from hex text and back.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kavex::test::iec {

using ByteVector = std::vector<uint8_t>;

// "01 0A ff" -> {0x01, 0x0A, 0xFF}; spaces are ignored.
inline ByteVector Bytes(const std::string& hex)
{
    ByteVector out;
    std::istringstream in(hex);
    std::string word;
    while (in >> word)
        for (std::size_t i = 0; i < word.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string Hex(const uint8_t* data, std::size_t n)
{
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", data[i]);
        text += part;
    }
    return text;
}

// Any container of octets (vector, deque, array) as hex text.
template <class Octets>
std::string Hex(const Octets& bytes)
{
    const ByteVector copy(std::begin(bytes), std::end(bytes));
    return Hex(copy.data(), copy.size());
}

} // namespace kavex::test::iec
