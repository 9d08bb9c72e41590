#pragma once
// tshark as the outside judge of the IEC stack's bytes: the frames go into a
// classic pcap file as the payloads of TCP segments between two ports of
// 127.0.0.1 (one segment per frame, running sequence numbers), and tshark
// decodes the stream with the dissector the options name (-d tcp.port==...).
// The answer is one line per frame: the fields asked for, then tshark's
// malformed mark and its expert severities, separated by tabs; several
// occurrences of a field are joined by commas.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TempDir.h"
#include "iec/IecTestSupport.h"

namespace kavex::test::iec {

// The installed tshark, or "" when there is none.
inline std::string TsharkPath()
{
    for (const char* path : {"/usr/bin/tshark", "/usr/local/bin/tshark", "/bin/tshark"})
        if (::access(path, X_OK) == 0)
            return path;
    return "";
}

// A classic pcap of Ethernet frames, IPv4 127.0.0.1 to 127.0.0.1, one TCP
// segment from port `from` to port `to` per payload.
inline std::string TcpCapture(const std::vector<ByteVector>& payloads, uint16_t from = 40000, uint16_t to = 2404)
{
    std::string out;
    auto le = [&out](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto be = [](std::string& s, uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            s.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(0xA1B2C3D4, 4), le(2, 2), le(4, 2), le(0, 4), le(0, 4), le(65535, 4), le(1, 4);
    uint32_t sequence = 1;
    uint32_t second = 0;
    for (const ByteVector& payload : payloads) {
        std::string packet(12, '\0');
        be(packet, 0x0800, 2);
        // IPv4: header length 20, don't fragment, TTL 64, TCP.
        be(packet, 0x4500, 2), be(packet, 40 + static_cast<uint32_t>(payload.size()), 2), be(packet, 0, 2);
        be(packet, 0x4000, 2), be(packet, 0x4006, 2), be(packet, 0, 2);
        be(packet, 0x7F000001, 4), be(packet, 0x7F000001, 4);
        // TCP: header length 20, PSH ACK; the checksum is not checked.
        be(packet, from, 2), be(packet, to, 2), be(packet, sequence, 4), be(packet, 1, 4);
        be(packet, 0x5018, 2), be(packet, 65535, 2), be(packet, 0, 4);
        packet.append(payload.begin(), payload.end());
        sequence += static_cast<uint32_t>(payload.size());
        le(second++, 4), le(0, 4), le(static_cast<uint32_t>(packet.size()), 4);
        le(static_cast<uint32_t>(packet.size()), 4);
        out += packet;
    }
    return out;
}

// Runs tshark over the frames (written as `fileName` under dir) with the
// options and fields; see the head of this file for the lines it answers.
// Every part of the command is the test's own: fixed options and a path
// under its temporary directory.
inline std::vector<std::string> TsharkFields(const TempDir& dir, const std::string& fileName,
                                             const std::vector<ByteVector>& frames, const std::string& options,
                                             const std::string& fields, uint16_t from = 40000, uint16_t to = 2404)
{
    const std::string pcap = dir.Write(fileName, TcpCapture(frames, from, to));
    const std::string command = TsharkPath() + " -n -r '" + pcap + "' " + options + " -T fields " + fields +
                                " -e _ws.malformed -e _ws.expert.severity -E aggregator=, 2>/dev/null";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char buffer[4096];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe))
        text += buffer;
    ::pclose(pipe);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A line's tab-separated fields, at least `count` of them (missing ones "").
inline std::vector<std::string> SplitFields(const std::string& line, std::size_t count = 0)
{
    std::vector<std::string> parts;
    std::istringstream in(line);
    std::string part;
    while (std::getline(in, part, '\t'))
        parts.push_back(part);
    if (parts.size() < count)
        parts.resize(count);
    return parts;
}

// Whether tshark's expert severities hold one of level error.
inline bool HasExpertError(const std::string& severities)
{
    return severities.find("8388608") != std::string::npos;
}

} // namespace kavex::test::iec
