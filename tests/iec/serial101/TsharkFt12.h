#pragma once
// tshark judges FT1.2 frames taken from a serial line: each frame travels as
// one TCP segment of a capture that tshark decodes with its IEC 60870-5-101
// dissector (this tshark offers the dissector to "decode as" only, not to a
// user link type), with the stations' layout: a link address of one octet
// (or as given), cause of transmission and common address of two octets,
// object addresses of three. The verdict lists every frame tshark marks malformed or with an
// expert error, and what it read of each frame.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TempDir.h"
#include "iec/IecTestSupport.h"

namespace kavex::test::iec {

struct Ft12Verdict {
    bool available = false;
    // One line per frame: primary function, secondary function, link
    // address, ASDU type ids, object addresses (tab separated).
    std::vector<std::string> lines;
    std::vector<std::string> faults;  // "frame N: hex" of marked frames
};

inline bool HaveTshark() { return ::access("/usr/bin/tshark", X_OK) == 0; }

inline Ft12Verdict JudgeFt12(const std::vector<std::vector<uint8_t>>& frames, uint32_t addressLength = 1)
{
    Ft12Verdict verdict;
    if (!HaveTshark() || frames.empty())
        return verdict;
    verdict.available = true;
    std::string file;
    auto le = [&file](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            file.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto be = [](std::string& s, uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            s.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(0xA1B2C3D4, 4), le(2, 2), le(4, 2), le(0, 4), le(0, 4), le(65535, 4), le(1, 4);
    uint32_t sequence = 1;
    for (const auto& frame : frames) {
        std::string packet(12, '\0');
        be(packet, 0x0800, 2);
        be(packet, 0x4500, 2), be(packet, 40 + static_cast<uint32_t>(frame.size()), 2), be(packet, 0, 4);
        be(packet, 0x4006, 2), be(packet, 0, 2), be(packet, 0x7F000001, 4), be(packet, 0x7F000001, 4);
        be(packet, 40001, 2), be(packet, 2404, 2), be(packet, sequence, 4), be(packet, 1, 4);
        be(packet, 0x5018, 2), be(packet, 65535, 2), be(packet, 0, 4);
        packet.append(frame.begin(), frame.end());
        sequence += static_cast<uint32_t>(frame.size());
        le(0, 4), le(0, 4), le(static_cast<uint32_t>(packet.size()), 4), le(static_cast<uint32_t>(packet.size()), 4);
        file += packet;
    }
    TempDir dir;
    const std::string pcap = dir.Write("line.pcap", file);
    // Every part of the command is the test's own: fixed options and a path
    // under its temporary directory.
    const std::string command =
        "/usr/bin/tshark -n -r '" + pcap +
        "' -d tcp.port==2404,iec60870_101 -o iec60870_101.linkaddr_len:" + std::to_string(addressLength) +
        " -o iec60870_101.cot_len:2"
        " -o iec60870_101.asdu_addr_len:2 -o iec60870_101.asdu_ioa_len:3 -T fields"
        " -e iec60870_101.ctrl_func_pri_to_sec -e iec60870_101.ctrl_func_sec_to_pri -e iec60870_101.linkaddr"
        " -e iec60870_asdu.typeid -e iec60870_asdu.ioa -e _ws.malformed -e _ws.expert.severity"
        " -E aggregator=, 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[8192];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            std::string line(buffer);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            verdict.lines.push_back(line);
        }
        ::pclose(pipe);
    }
    for (std::size_t i = 0; i < verdict.lines.size() && i < frames.size(); ++i) {
        const std::string& line = verdict.lines[i];
        // The last two fields: malformed mark and expert severities.
        const std::size_t last = line.rfind('\t');
        const std::size_t before = last == std::string::npos ? std::string::npos : line.rfind('\t', last - 1);
        const bool marked = before != std::string::npos && last != before + 1;
        // Notes and warnings pass; an error (8388608) or worse is a fault.
        bool severe = false;
        for (std::size_t at = last + 1; last != std::string::npos && at < line.size();) {
            std::size_t end = line.find(',', at);
            if (end == std::string::npos)
                end = line.size();
            severe = severe || std::stoul(line.substr(at, end - at)) >= 8388608ul;
            at = end + 1;
        }
        if (marked || severe)
            verdict.faults.push_back("frame " + std::to_string(i) + ": " + Hex(frames[i]));
    }
    return verdict;
}

} // namespace kavex::test::iec
