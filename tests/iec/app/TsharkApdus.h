#pragma once
// tshark judges APDUs of our 104 stations: the APDUs go into a capture file
// as the payloads of TCP segments from port 2404, which tshark decodes with
// its IEC 60870-5-104 dissector; the answer lists the frames it marks
// malformed or with an expert error, and the type ids it decoded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "iec/IecTestSupport.h"
#include "iec/TsharkRun.h"

namespace kavex::test::iec {

struct TsharkVerdict {
    bool available = false;
    std::vector<std::string> faults;  // frame numbers with a malformed or error mark
    std::vector<std::string> typeIds; // one line per frame that carries an ASDU
};

inline TsharkVerdict JudgeApdus(const std::vector<ByteVector>& apdus)
{
    TsharkVerdict verdict;
    if (TsharkPath().empty())
        return verdict;
    verdict.available = true;
    TempDir dir;
    const auto lines = TsharkFields(dir, "apdus.pcap", apdus, "-d tcp.port==2404,iec60870_104",
                                    "-e frame.number -e iec60870_asdu.typeid", 2404, 40000);
    for (const std::string& line : lines) {
        const auto f = SplitFields(line, 4);
        if (!f[2].empty() || HasExpertError(f[3]))
            verdict.faults.push_back(f[0]);
        if (!f[1].empty())
            verdict.typeIds.push_back(f[1]);
    }
    return verdict;
}

// tshark, when installed, finds no malformed or erroneous frame among the
// APDUs and decodes their ASDUs.
inline void ExpectCleanApdus(const std::vector<ByteVector>& apdus, const std::string& who)
{
    const TsharkVerdict verdict = JudgeApdus(apdus);
    if (!verdict.available)
        return;
    EXPECT_TRUE(verdict.faults.empty()) << who << ": tshark marked " << verdict.faults.size() << " frames";
    EXPECT_FALSE(verdict.typeIds.empty()) << who << ": tshark decoded no ASDU";
}

} // namespace kavex::test::iec
