#pragma once
// FT1.2 frames for the link tests, built with the codec that is checked byte
// for byte against the known frames.
#include <string>
#include <vector>

#include "iec/ft12/Ft12.h"
#include "iec/link104/TestLink.h"

namespace kavex::test::iec {

inline std::string Fix(uint8_t control, uint32_t address, uint32_t addressLength = 1)
{
    uint8_t out[8];
    return Hex(std::vector<uint8_t>(out, out + ::Iec::Ft12::EncodeFixed(control, address, addressLength, out,
                                                                        sizeof out)));
}

inline std::string Var(uint8_t control, const std::string& asdu, uint32_t address, uint32_t addressLength = 1)
{
    const auto a = Bytes(asdu);
    uint8_t out[300];
    return Hex(std::vector<uint8_t>(out, out + ::Iec::Ft12::EncodeVariable(control, address, addressLength, a.data(),
                                                                           a.size(), out, sizeof out)));
}

} // namespace kavex::test::iec
