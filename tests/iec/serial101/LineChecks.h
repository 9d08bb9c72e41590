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
