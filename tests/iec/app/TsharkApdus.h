#pragma once
// tshark judges APDUs of our 104 stations: the APDUs go into a capture file
// as the payloads of TCP segments from port 2404, which tshark decodes with
// its IEC 60870-5-104 dissector; the answer lists the frames it marks
// malformed or with an expert error, and the type ids it decoded.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "iec/IecTestSupport.h"

namespace kavex::test::iec {

struct TsharkVerdict {
    bool available = false;
    std::vector<std::string> faults;  // frame numbers with a malformed or error mark
    std::vector<std::string> typeIds; // one line per decoded ASDU
};

inline TsharkVerdict JudgeApdus(const std::vector<ByteVector>& apdus)
{
    TsharkVerdict verdict;
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        return verdict;
    verdict.available = true;
    // Classic pcap, Ethernet, IPv4 127.0.0.1 -> 127.0.0.1, TCP 2404 -> 40000.
    std::string file;
    auto le32 = [&](uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    auto be = [](std::string& out, uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    le32(0xA1B2C3D4);
    le32(0x00040002);
    le32(0);
    le32(0);
    le32(65535);
    le32(1);
    uint32_t seq = 1;
    for (const ByteVector& apdu : apdus) {
        std::string frame(12, '\0');
        be(frame, 0x0800, 2);
        be(frame, 0x4500, 2);
        be(frame, static_cast<uint32_t>(40 + apdu.size()), 2);
        be(frame, 0, 4);
        be(frame, 0x4006, 2);
        be(frame, 0, 2);
        be(frame, 0x7F000001, 4);
        be(frame, 0x7F000001, 4);
        be(frame, 2404, 2);
        be(frame, 40000, 2);
        be(frame, seq, 4);
        be(frame, 1, 4);
        be(frame, 0x5018, 2);
        be(frame, 0xFFFF, 2);
        be(frame, 0, 4);
        frame.append(apdu.begin(), apdu.end());
        seq += static_cast<uint32_t>(apdu.size());
        le32(0);
        le32(0);
        le32(static_cast<uint32_t>(frame.size()));
        le32(static_cast<uint32_t>(frame.size()));
        file += frame;
    }
    TempDir dir;
    const std::string pcap = dir.Write("apdus.pcap", file);
    auto run = [&](const std::string& filter, const std::string& fields) {
        std::vector<std::string> lines;
        const std::string command = "tshark -n -r '" + pcap + "' -d tcp.port==2404,iec60870_104 -Y '" + filter +
                                    "' -T fields " + fields + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[512];
        while (pipe && std::fgets(line, sizeof line, pipe)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            lines.push_back(text);
        }
        if (pipe)
            ::pclose(pipe);
        return lines;
    };
    verdict.faults = run("_ws.malformed || _ws.expert.severity >= 8388608", "-e frame.number");
    verdict.typeIds = run("iec60870_asdu", "-e iec60870_asdu.typeid");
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
