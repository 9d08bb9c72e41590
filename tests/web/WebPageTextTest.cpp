// The pure pieces of the station's page: the one-line meaning of captured
// frames, the trend ring's buckets and bound, JSON text, query values; and
// the traffic recorder, which records only while a viewer watches.
#include <gtest/gtest.h>

#include "port/TrafficRecorder.h"
#include "web/WebPageText.h"

using namespace Gateway::Web;

namespace {

std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    for (std::string byte; in >> byte;)
        bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

TEST(WebPageText, FramesReadAsTheirMeaning)
{
    struct Case {
        FrameFamily family;
        bool fromMaster;
        const char* hex;
        const char* meaning;
    } cases[] = {
        // A single point, spontaneous, common address 1, object 1002, after
        // 12 frames sent and 7 received.
        {FrameFamily::Iec104, false, "68 0E 18 00 0E 00 01 01 03 00 01 00 EA 03 00 01",
         "I(12,7) M_SP_NA_1 cot 3 ca 1 ioa 1002"},
        // A negative confirmation of an interrogation with a test bit.
        {FrameFamily::Iec104, false, "68 0E 00 00 00 00 64 01 C7 00 01 00 00 00 00 14",
         "I(0,0) C_IC_NA_1 cot 7 negative test ca 1 ioa 0"},
        // Two APDUs in one read: an S frame and a U frame.
        {FrameFamily::Iec104, true, "68 04 01 00 10 00 68 04 07 00 00 00", "S(8); U STARTDT act"},
        {FrameFamily::Iec104, true, "68 04 83 00 00 00", "U TESTFR con"},
        // Three objects of an unknown type.
        {FrameFamily::Iec104, false, "68 0E 02 00 00 00 FA 03 14 00 01 00 01 00 00 00", "I(1,0) type 250 cot 20 ca 1 ioa 1 (3 objects)"},
        {FrameFamily::Iec104, false, "68 0E 02 00 00 00 01", "APDU cut short"},
        {FrameFamily::Iec104, false, "05 68 04", "no APDU start"},
        // Modbus TCP: a read of ten holding registers from 0 and its answer.
        {FrameFamily::ModbusTcp, true, "00 05 00 00 00 06 01 03 00 00 00 0A",
         "tid 5 unit 1 fc 3 read holding registers 0 count 10"},
        {FrameFamily::ModbusTcp, false, "00 05 00 00 00 07 01 03 04 00 01 00 02",
         "tid 5 unit 1 fc 3 read holding registers 4 bytes"},
        {FrameFamily::ModbusTcp, true, "00 06 00 00 00 06 01 05 00 65 FF 00",
         "tid 6 unit 1 fc 5 write single coil 101 value 65280"},
        {FrameFamily::ModbusTcp, false, "00 06 00 00 00 03 01 85 02", "tid 6 unit 1 fc 5 write single coil exception 2"},
        {FrameFamily::ModbusTcp, false, "00 06 00 00 00 09 01 03", "frame cut short"},
        {FrameFamily::ModbusRtu, true, "01 04 00 00 00 01 31 CA", "unit 1 fc 4 read input registers 0 count 1"},
        {FrameFamily::Unknown, true, "01 02 03", ""},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = Hex(c.hex);
        EXPECT_EQ(DescribeFrames(c.family, c.fromMaster, bytes.data(), bytes.size()), c.meaning) << c.hex;
    }
}

TEST(WebPageText, TrendKeepsTheLastValueOfEachBucketAndItsBound)
{
    TrendRing ring;
    EXPECT_EQ(ring.Size(), 0u);
    ring.Add(1000, 1.0f);
    ring.Add(1003, 2.0f);  // same 5 s bucket: replaces
    ring.Add(1005, 3.0f);  // next bucket
    ring.Add(1004, 9.0f);  // back in time: dropped
    std::vector<TrendRing::Sample> samples;
    ring.CopyTo(samples);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].seconds, 1003u);
    EXPECT_EQ(samples[0].value, 2.0f);
    EXPECT_EQ(samples[1].seconds, 1005u);

    // A point that moves in every bucket for longer than an hour keeps the
    // last hour, oldest first.
    TrendRing full;
    const uint32_t start = 2000000000u;
    for (uint32_t n = 0; n < TrendRing::kSamples + 10; ++n)
        full.Add(start + n * TrendRing::kBucketSeconds, static_cast<float>(n));
    samples.clear();
    full.CopyTo(samples);
    ASSERT_EQ(samples.size(), TrendRing::kSamples);
    EXPECT_EQ(samples.front().value, 10.0f);
    EXPECT_EQ(samples.back().value, static_cast<float>(TrendRing::kSamples + 9));
    EXPECT_GE((samples.back().seconds - samples.front().seconds) + TrendRing::kBucketSeconds, 3600u);
}

TEST(WebPageText, JsonTextAndQueryValues)
{
    struct Case {
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c\nd\t", "\"a\\\"b\\\\c\\nd\\t\""},
        {std::string("\x01\x7f", 2), "\"\\u0001\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // UTF-8 passes
        {"caf\xe9", "\"caf\xc3\xa9\""},       // Latin-1 becomes UTF-8
        {"\xc3", "\"\xc3\x83\""},             // a cut sequence is Latin-1 too
        {"\xff\x8c\x8c", "\"\xc3\xbf\xc2\x8c\xc2\x8c\""},  // no UTF-8 lead byte
        {"\xf0\x8c\x8c\x8c", "\"\xc3\xb0\xc2\x8c\xc2\x8c\xc2\x8c\""},  // overlong form
        {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\""},  // a surrogate
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // four bytes pass
    };
    for (const Case& c : cases) {
        std::string out;
        AppendJsonString(out, c.text);
        EXPECT_EQ(out, c.json);
    }
    std::string numbers;
    AppendJsonNumber(numbers, 12);
    numbers += ' ';
    AppendJsonNumber(numbers, 0.5);
    numbers += ' ';
    AppendJsonNumber(numbers, 0.0 / 0.0);
    EXPECT_EQ(numbers, "12 0.5 null");

    EXPECT_EQ(QueryValue("/trend.json?k=AI&i=3", "k"), "AI");
    EXPECT_EQ(QueryValue("/trend.json?k=AI&i=3", "i"), "3");
    EXPECT_EQ(QueryValue("/trend.json?kk=AI", "k"), "");
    EXPECT_EQ(QueryValue("/trend.json", "k"), "");
    EXPECT_EQ(QueryValue("/t?k", "k"), "");
}

TEST(TrafficRecorder, RecordsOnlyWhileWatchedAndOnlyTheAskedPorts)
{
    using Gateway::Port::TrafficRecorder;
    TrafficRecorder& recorder = TrafficRecorder::Instance();
    const auto* portA = reinterpret_cast<const Gateway::Port::Port*>(0x1000);
    const auto* portB = reinterpret_cast<const Gateway::Port::Port*>(0x2000);
    const uint8_t bytes[] = {0x68, 0x04, 0x83, 0x00, 0x00, 0x00};
    std::vector<TrafficRecorder::Chunk> chunks;
    const uint64_t before = recorder.After({portA}, 0, 100, chunks);
    if (!recorder.Armed()) {
        // Unwatched: nothing is kept.
        recorder.Record(portA, true, bytes, sizeof bytes);
        EXPECT_EQ(recorder.After({portA}, 0, 100, chunks), before);
    }
    recorder.Arm({portA, portB}, 60);
    ASSERT_TRUE(recorder.Armed());
    recorder.Record(portA, true, bytes, sizeof bytes);
    recorder.Record(portB, false, bytes, 2);
    std::vector<uint8_t> big(600, 0xAB);
    recorder.Record(portA, false, big.data(), big.size());
    chunks.clear();
    const uint64_t last = recorder.After({portA}, before, 100, chunks);
    EXPECT_EQ(last, before + 3);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].in);
    EXPECT_EQ(chunks[0].length, sizeof bytes);
    EXPECT_EQ(chunks[0].bytes[2], 0x83);
    EXPECT_FALSE(chunks[1].in);
    EXPECT_EQ(chunks[1].length, 600u);
    EXPECT_EQ(chunks[1].stored, TrafficRecorder::kBytesPerChunk);
    // At most the newest limit chunks; nothing after the last.
    chunks.clear();
    recorder.After({portA, portB}, before, 1, chunks);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].sequence, before + 3);
    chunks.clear();
    EXPECT_EQ(recorder.After({portA}, last, 100, chunks), last);
    EXPECT_TRUE(chunks.empty());
    // A port no view armed is not recorded.
    const auto* portC = reinterpret_cast<const Gateway::Port::Port*>(0x3000);
    recorder.Record(portC, true, bytes, sizeof bytes);
    chunks.clear();
    EXPECT_EQ(recorder.After({portC}, 0, 100, chunks), last);
    EXPECT_TRUE(chunks.empty());
}

// Each port has a ring of its own: a busy line overwrites only its own
// oldest chunks, never a quiet line's, and what it overwrote is counted
// after the sequence number asked from.
TEST(TrafficRecorder, EachPortKeepsItsOwnChunksAndCountsWhatItOverwrote)
{
    using Gateway::Port::TrafficRecorder;
    TrafficRecorder& recorder = TrafficRecorder::Instance();
    const auto* quiet = reinterpret_cast<const Gateway::Port::Port*>(0x4000);
    const auto* busy = reinterpret_cast<const Gateway::Port::Port*>(0x5000);
    recorder.Arm({quiet, busy}, 60);
    std::vector<TrafficRecorder::Chunk> chunks;
    const uint64_t start = recorder.After({}, 0, 1, chunks);
    const uint8_t startdt[] = {0x68, 0x04, 0x07, 0x00, 0x00, 0x00};
    const uint8_t poll[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    recorder.Record(quiet, true, startdt, sizeof startdt);
    const std::size_t extra = 88;
    for (std::size_t n = 0; n < TrafficRecorder::kChunks + extra; ++n)
        recorder.Record(busy, false, poll, sizeof poll);
    recorder.Record(quiet, false, startdt, sizeof startdt);
    uint64_t overwritten = 99;
    chunks.clear();
    recorder.After({quiet}, start, 100000, chunks, &overwritten);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].sequence, start + 1);
    EXPECT_EQ(chunks[0].bytes[2], 0x07);
    EXPECT_EQ(overwritten, 0u);
    chunks.clear();
    recorder.After({busy}, start, 100000, chunks, &overwritten);
    EXPECT_EQ(chunks.size(), TrafficRecorder::kChunks);
    EXPECT_EQ(overwritten, extra);
    EXPECT_EQ(chunks.front().sequence, start + 2 + extra);
    // Asked from later: only the overwritten ones after it count.
    recorder.After({busy}, start + 1 + 40, 100000, chunks, &overwritten);
    EXPECT_EQ(overwritten, extra - 40);
    // Both lines: merged in the order recorded.
    chunks.clear();
    recorder.After({busy, quiet}, start, 100000, chunks, &overwritten);
    EXPECT_EQ(chunks.size(), TrafficRecorder::kChunks + 2);
    EXPECT_EQ(overwritten, extra);
    for (std::size_t n = 1; n < chunks.size(); ++n)
        EXPECT_LT(chunks[n - 1].sequence, chunks[n].sequence);
}

} // namespace
