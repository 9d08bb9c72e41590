// The traffic export judged by Debian's tshark: recorded reads and writes of
// an IEC 104 slave's and a Modbus TCP master's line become a pcapng file
// that tshark reads with its own dissectors (no option telling it the
// protocol), every frame decoded, nothing malformed, no expert warning, and
// nothing on its error output. Frames split over two reads and two frames in
// one read come out whole; a read the recorder cut short is left out with
// its frame, without a gap in the stream.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "port/TrafficRecorder.h"
#include "system/SysCall.h"
#include "web/WebPcapng.h"

// The file's names in a namespace of their own: a batched build compiles it
// with the other test files of its executable.
namespace kavex::test::web_pcapng_test {

namespace {

using Gateway::Port::TrafficRecorder;
using Gateway::Web::FrameFamily;
using Gateway::Web::PcapngSource;
using kavex::test::TempDir;

std::string TsharkPath()
{
    for (const char* path : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
        if (::access(path, X_OK) == 0)
            return path;
    return "";
}

std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string b;
    while (in >> b)
        bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
    return bytes;
}

// A recorded read (in) or write of the port, the length it moved (the bytes
// kept are at most what the recorder keeps).
TrafficRecorder::Chunk Chunk(const void* port, bool in, const std::vector<uint8_t>& bytes, int64_t timeUs,
                             uint32_t length = 0)
{
    TrafficRecorder::Chunk c;
    c.port = static_cast<const Gateway::Port::Port*>(port);
    c.in = in;
    c.timeUs = timeUs;
    c.length = length != 0 ? length : static_cast<uint32_t>(bytes.size());
    c.stored = static_cast<uint8_t>(std::min<std::size_t>(bytes.size(), TrafficRecorder::kBytesPerChunk));
    std::memcpy(c.bytes, bytes.data(), c.stored);
    return c;
}

struct TsharkRun {
    std::string out, err;
};

// tshark over the file: one line per packet with the fields, then its
// malformed mark and expert severities; its error output apart.
TsharkRun Tshark(const TempDir& tmp, const std::string& file, const std::string& fields)
{
    const std::string err = tmp / "tshark.err";
    const std::string command = TsharkPath() + " -n -r " + Gateway::System::ShellQuote(file) + " -T fields " + fields +
                                " -e _ws.malformed -e _ws.expert.severity -E aggregator=, 2>" +
                                Gateway::System::ShellQuote(err);
    TsharkRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        run.out += buffer;
    ::pclose(pipe);
    // tshark run by root says so; that line is about the user, not the file.
    std::istringstream lines(TempDir::Read(err));
    std::string line;
    while (std::getline(lines, line))
        if (line.find("Running as user \"root\"") == std::string::npos && !line.empty())
            run.err += line + "\n";
    return run;
}

// Severities of warning (6291456) or error (8388608).
bool HasWarning(const std::string& text)
{
    return text.find("6291456") != std::string::npos || text.find("8388608") != std::string::npos;
}

class WebPcapng : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (TsharkPath().empty())
            GTEST_SKIP() << "tshark is not installed (Debian package tshark): the export's judge is skipped";
    }
    TempDir tmp;
    int port0 = 0, port1 = 0;
};

TEST_F(WebPcapng, TsharkReadsA104SlaveLineWithItsOwnDissector)
{
    PcapngSource source;
    source.family = FrameFamily::Iec104;
    source.gatewayIsClient = false;
    source.ports = {reinterpret_cast<const Gateway::Port::Port*>(&port0)};
    source.comment = "chan_1 IEC104";
    const std::vector<uint8_t> startdt = Hex("68 04 07 00 00 00");
    const std::vector<uint8_t> startdtCon = Hex("68 04 0B 00 00 00");
    const std::vector<uint8_t> gi = Hex("68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
    const std::vector<uint8_t> giCon = Hex("68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14");
    // A single point; the centre's S frame and a second GI arrive in one read.
    const std::vector<uint8_t> point = Hex("68 0E 02 00 02 00 01 01 14 00 01 00 E9 03 00 01");
    std::vector<uint8_t> sAndGi = Hex("68 04 01 00 04 00");
    sAndGi.insert(sAndGi.end(), gi.begin(), gi.end());
    sAndGi[6 + 2] = 0x02;  // its send number 1
    std::vector<TrafficRecorder::Chunk> chunks = {
        Chunk(&port0, true, startdt, 1000000),
        Chunk(&port0, false, startdtCon, 1001000),
        Chunk(&port0, true, gi, 1002000),
        Chunk(&port0, false, giCon, 1003000),
        // The point's APDU written in two pieces.
        Chunk(&port0, false, std::vector<uint8_t>(point.begin(), point.begin() + 5), 1004000),
        Chunk(&port0, false, std::vector<uint8_t>(point.begin() + 5, point.end()), 1004100),
        Chunk(&port0, true, sAndGi, 1005000),
        // A read longer than the recorder keeps: left out, the stream goes on.
        Chunk(&port0, true, std::vector<uint8_t>(255, 0x68), 1006000, 600),
        Chunk(&port0, true, Hex("68 04 43 00 00 00"), 1007000),
        Chunk(&port0, false, Hex("68 04 83 00 00 00"), 1007100),
    };
    std::size_t frames = 0, dropped = 0;
    const std::string file = tmp.Write("chan_1.pcapng", Gateway::Web::TrafficPcapng(source, chunks, &frames, &dropped));
    EXPECT_EQ(frames, 9u);
    EXPECT_EQ(dropped, 1u);
    const TsharkRun run = Tshark(tmp, file, "-e tcp.srcport -e iec60870_104.type -e iec60870_asdu.typeid");
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    // The handshake, then one packet per APDU (U 3, I 0 with its type, S 1):
    // the point written in two pieces is one, the S frame and the GI read
    // at once are two; the read cut short is not there.
    ASSERT_EQ(lines.size(), 3u + 9u) << run.out;
    const char* expected[] = {"49152\t0x00000003\t\t", "2404\t0x00000003\t\t",  "49152\t0x00000000\t100\t",
                              "2404\t0x00000000\t100\t", "2404\t0x00000000\t1\t", "49152\t0x00000001\t\t",
                              "49152\t0x00000000\t100\t", "49152\t0x00000003\t\t", "2404\t0x00000003\t\t"};
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(lines[3 + i].rfind(expected[i], 0), 0u) << i << ": " << lines[3 + i];
    for (const std::string& l : lines) {
        EXPECT_FALSE(HasWarning(l)) << l;
        EXPECT_EQ(l.find("Malformed"), std::string::npos) << l;
    }
}

// What the recorder no longer held of the line is said in the file's
// section comment (0 too), which the analyser's tools read; the file stays
// well formed.
TEST_F(WebPcapng, TheSectionCommentCountsWhatTheRecorderOverwrote)
{
    for (const uint64_t overwritten : {uint64_t{0}, uint64_t{51}}) {
        SCOPED_TRACE(overwritten);
        PcapngSource source;
        source.family = FrameFamily::Iec104;
        source.ports = {reinterpret_cast<const Gateway::Port::Port*>(&port0)};
        source.comment = "chan_1 IEC104";
        source.overwritten = overwritten;
        const std::vector<TrafficRecorder::Chunk> chunks = {
            Chunk(&port0, true, Hex("68 04 43 00 00 00"), 1000000),
            Chunk(&port0, false, Hex("68 04 83 00 00 00"), 1000100),
        };
        const std::string file = tmp.Write("chan_1.pcapng", Gateway::Web::TrafficPcapng(source, chunks));
        const std::string said = std::to_string(overwritten) +
                                 " earlier reads and writes overwritten in the recorder before the export";
        FILE* pipe = ::popen(("capinfos -k " + Gateway::System::ShellQuote(file) + " 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string info;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            info += buffer;
        ::pclose(pipe);
        if (info.find("not found") == std::string::npos) {
            EXPECT_NE(info.find(said), std::string::npos) << info;
        }
        const TsharkRun run = Tshark(tmp, file, "-e iec60870_104.type");
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(HasWarning(run.out)) << run.out;
        EXPECT_EQ(run.out.find("Malformed"), std::string::npos) << run.out;
    }
}

TEST_F(WebPcapng, TsharkReadsAModbusMastersLineWithItsOwnDissector)
{
    PcapngSource source;
    source.family = FrameFamily::ModbusTcp;
    source.gatewayIsClient = true;
    source.ports = {reinterpret_cast<const Gateway::Port::Port*>(&port0),
                    reinterpret_cast<const Gateway::Port::Port*>(&port1)};
    std::vector<TrafficRecorder::Chunk> chunks;
    int64_t t = 2000000;
    for (int n = 1; n <= 3; ++n) {
        const uint8_t id = static_cast<uint8_t>(n);
        chunks.push_back(Chunk(&port0, false, {0, id, 0, 0, 0, 6, 1, 3, 0, 10, 0, 2}, t += 1000));
        chunks.push_back(Chunk(&port0, true, {0, id, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2}, t += 1000));
    }
    // The second port's device: a write of a coil, answered in two reads.
    chunks.push_back(Chunk(&port1, false, Hex("00 09 00 00 00 06 01 05 00 64 FF 00"), t += 1000));
    chunks.push_back(Chunk(&port1, true, Hex("00 09 00 00 00"), t += 1000));
    chunks.push_back(Chunk(&port1, true, Hex("06 01 05 00 64 FF 00"), t += 100));
    std::size_t frames = 0, dropped = 0;
    const std::string file = tmp.Write("chan_2.pcapng", Gateway::Web::TrafficPcapng(source, chunks, &frames, &dropped));
    EXPECT_EQ(frames, 8u);
    EXPECT_EQ(dropped, 0u);
    const TsharkRun run = Tshark(tmp, file, "-e tcp.dstport -e mbtcp.trans_id -e modbus.func_code");
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("502\t1\t3"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("49152\t3\t3"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("502\t9\t5"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("49153\t9\t5"), std::string::npos) << run.out;
    EXPECT_FALSE(HasWarning(run.out)) << run.out;
    EXPECT_EQ(run.out.find("Malformed"), std::string::npos) << run.out;
}

} // namespace

} // namespace kavex::test::web_pcapng_test
