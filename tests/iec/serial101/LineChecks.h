#pragma once
// What the serial end-to-end tests check on every line: tshark reads every
// frame our station sent without a mark, and with E2E_LOG set the test
// prints the log and the line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "LogCapture.h"
#include "iec/serial101/SerialLine.h"
#include "iec/serial101/TsharkFt12.h"

namespace kavex::test::iec {

inline void ExpectCleanFrames(const SerialLine& line, uint32_t addressLength = 1)
{
    const auto frames = line.Frames(SerialLine::FromUs);
    const Ft12Verdict verdict = JudgeFt12(frames, addressLength);
    if (!verdict.available)
        return;
    EXPECT_EQ(verdict.lines.size(), frames.size());
    EXPECT_TRUE(verdict.faults.empty()) << verdict.faults.front();
}

// A positive confirmation of a secondary station: the single character or
// a fixed frame with PRM 0 and function 0.
inline bool IsAck(const std::vector<uint8_t>& frame)
{
    const int control = ControlOf(frame);
    return frame[0] == 0xE5 || (frame[0] == 0x10 && !(control & 0x40) && (control & 0x0F) == 0);
}

// Our frame that followed the peer's first user-data frame carrying an ASDU
// of that type for that common address (one-octet link address, two-octet
// cause and common address); empty when there is none.
inline std::vector<uint8_t> AnswerToAsdu(const SerialLine& line, int type, int commonAddress)
{
    bool asked = false;
    for (const auto& p : line.passed) {
        const auto& f = p.octets;
        if (p.side == SerialLine::FromPeer && f.size() > 12 && f[0] == 0x68 && f[6] == type &&
            (f[10] | f[11] << 8) == commonAddress)
            asked = true;
        else if (asked && p.side == SerialLine::FromUs)
            return f;
    }
    return {};
}

inline void DumpOnRequest(const kavex::test::LogCapture& log, const SerialLine& line)
{
    if (!std::getenv("E2E_LOG"))
        return;
    for (const auto& m : log.Messages())
        std::cerr << m << "\n";
    for (const auto& p : line.passed)
        std::cerr << (p.side == SerialLine::FromUs ? "> " : "< ") << Hex(p.octets) << "\n";
}

} // namespace kavex::test::iec
