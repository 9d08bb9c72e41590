#pragma once
// Small helpers of the IEC stack's tests: bytes from hex text and back.
#include <cstdint>
#include <string>
#include <vector>

#include "HexBytes.h"

namespace kavex::test::iec {

using ByteVector = std::vector<uint8_t>;

// "01 0A ff" -> {0x01, 0x0A, 0xFF}; spaces are ignored.
inline ByteVector Bytes(const std::string& hex) { return HexOctets(hex); }

inline std::string Hex(const uint8_t* data, std::size_t n) { return HexText(ByteVector(data, data + n)); }

// Any container of octets (vector, deque, array) as hex text.
template <class Octets>
std::string Hex(const Octets& bytes)
{
    return HexText(bytes);
}

} // namespace kavex::test::iec
