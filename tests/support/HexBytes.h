#pragma once
// Octets written as hex text and back, for the tests that write frames and
// records in hex ("68 04 43 00 00 00").
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kavex::test {

// The octets of the text: words separated by white space, each read two
// hex digits at a time ("01 0A ff" and "010Aff" give 01 0A FF).
template <class Octets = std::vector<uint8_t>>
Octets HexOctets(const std::string& text)
{
    Octets out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        for (std::size_t i = 0; i < word.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
    return out;
}

// Any container of octets (vector, deque, string, array) as upper-case hex
// pairs separated by one space.
template <class Octets>
std::string HexText(const Octets& bytes)
{
    std::string text;
    char part[4];
    for (const auto byte : bytes) {
        std::snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", static_cast<unsigned>(static_cast<uint8_t>(byte)));
        text += part;
    }
    return text;
}

} // namespace kavex::test
