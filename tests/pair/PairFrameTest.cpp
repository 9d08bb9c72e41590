// The pair link's frames in hex: what each carries, and what the reader
// refuses.
#include <gtest/gtest.h>

#include "HexBytes.h"
#include "pair/PairAuth.h"
#include "pair/PairFrame.h"
#include "pair/Voter.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_frame_test {

namespace {

using namespace Gateway::Pair;

TEST(PairFrameTest, HelloAndReportInBytes)
{
    std::vector<uint8_t> out;
    Hello hello{kPairVersion, Side::B, 0x0123456789abcdefULL, {}};
    for (std::size_t i = 0; i < kNonceSize; ++i)
        hello.nonce[i] = static_cast<uint8_t>(0xA0 + i);
    AppendHello(out, hello);
    EXPECT_EQ(out, kavex::test::HexOctets("4B 50 01 00 1A 07 01 01 23 45 67 89 AB CD EF"
                                          "  A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"));
    const auto helloBack = DecodeHello(out.data() + 5, out.size() - 5);
    ASSERT_TRUE(helloBack);
    EXPECT_EQ(helloBack->nonce, hello.nonce);
    EXPECT_EQ(helloBack->checksum, hello.checksum);

    Report r;
    r.incarnation = 0x11223344;
    r.seq = 2;
    r.sentAt = 0x0102030405;
    r.echoSentAt = 7;
    r.role = Role::Claiming;
    r.faults = FieldLost | PairLinkLost;
    r.claimId = 3;
    r.ackClaimId = 4;
    r.force = Side::A;
    r.forceSeq = 5;
    r.replicaNext = 0x1234;
    r.replicaTail = 0xA1B2C3D4;
    r.bdSeq = 42;
    r.served = true;
    out.clear();
    AppendReport(out, r);
    EXPECT_EQ(out, kavex::test::HexOctets("4B 50 02 00 40  11 22 33 44  00 00 00 02  00 00 00 01 02 03 04 05"
                                      "  00 00 00 00 00 00 00 07  01  09  00 00 00 03  00 00 00 04  01"
                                      "  00 00 00 00 00 00 00 05"
                                      "  00 00 00 00 00 00 12 34  A1 B2 C3 D4  03  00 00 00 00 00 00 00 2A"));
    FrameReader reader;
    // Byte by byte, as TCP may hand them over.
    for (uint8_t b : out)
        ASSERT_TRUE(reader.Push(&b, 1));
    const auto frame = reader.Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 2);
    const auto back = DecodeReport(frame->payload.data(), frame->payload.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->incarnation, r.incarnation);
    EXPECT_EQ(back->sentAt, r.sentAt);
    EXPECT_EQ(back->role, Role::Claiming);
    EXPECT_EQ(back->faults, r.faults);
    EXPECT_EQ(back->ackClaimId, 4u);
    EXPECT_EQ(back->force, Side::A);
    EXPECT_EQ(back->forceSeq, 5u);
    EXPECT_EQ(back->replicaNext, 0x1234u);
    EXPECT_EQ(back->replicaTail, 0xA1B2C3D4u);
    EXPECT_EQ(back->bdSeq, 42u);
    EXPECT_TRUE(back->served);
    EXPECT_FALSE(reader.Next());
}

TEST(PairFrameTest, RefusesWhatIsNoFrame)
{
    {
        FrameReader reader;
        const auto bytes = kavex::test::HexOctets("4B 51 01 00 00");
        reader.Push(bytes.data(), bytes.size());
        EXPECT_FALSE(reader.Next());
        EXPECT_EQ(reader.Fault(), "not a pair frame");
        EXPECT_FALSE(reader.Push(bytes.data(), bytes.size()));
    }
    {
        // A header that promises more than came: nothing yet, no fault.
        FrameReader reader;
        const auto bytes = kavex::test::HexOctets("4B 50 02 00 2F 11 22");
        reader.Push(bytes.data(), bytes.size());
        EXPECT_FALSE(reader.Next());
        EXPECT_EQ(reader.Fault(), "");
    }
    // Payloads of the wrong length or with values out of range.
    std::vector<uint8_t> hello(kHelloSize, 0);
    hello[0] = kPairVersion;
    ASSERT_TRUE(DecodeHello(hello.data(), hello.size()));
    hello[1] = 2;
    EXPECT_FALSE(DecodeHello(hello.data(), hello.size())) << "side 2";
    EXPECT_FALSE(DecodeHello(hello.data(), 2));
    // Another version's hello, of whatever length, names its version.
    for (const auto& other : {kavex::test::HexOctets("06 00 01 23 45 67 89 AB CD EF"), kavex::test::HexOctets("08")}) {
        const auto back = DecodeHello(other.data(), other.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->version, other[0]);
    }
    std::vector<uint8_t> out;
    AppendReport(out, Report{});
    std::vector<uint8_t> payload(out.begin() + 5, out.end());
    ASSERT_TRUE(DecodeReport(payload.data(), payload.size()));
    payload[24] = 3;  // role
    EXPECT_FALSE(DecodeReport(payload.data(), payload.size()));
    payload[24] = 0;
    payload[34] = 3;  // force
    EXPECT_FALSE(DecodeReport(payload.data(), payload.size()));
    payload[34] = 0;
    ASSERT_FALSE(DecodeReport(payload.data(), payload.size())->bdSeq);
    payload[55] = 2;  // acted since its start, no bdSeq
    EXPECT_TRUE(DecodeReport(payload.data(), payload.size())->served);
    payload[55] = 4;  // a flag no version 7 sender sets
    EXPECT_FALSE(DecodeReport(payload.data(), payload.size()));
    payload[55] = 0;
    payload[63] = 7;  // a bdSeq said absent
    EXPECT_FALSE(DecodeReport(payload.data(), payload.size()));
    EXPECT_FALSE(DecodeReport(payload.data(), payload.size() - 1));
}

// Two frames, split in two at every byte: the reader hands out a frame only
// once its header and its whole payload are there, and both intact.
TEST(PairFrameTest, AFrameSplitAtAnyByteComesOutWholeAndOnlyWhenWhole)
{
    std::vector<uint8_t> bytes;
    Report r;
    r.seq = 3;
    AppendReport(bytes, r);
    const std::size_t first = bytes.size();
    AppendRestart(bytes);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        FrameReader reader;
        ASSERT_TRUE(reader.Push(bytes.data(), cut));
        std::vector<FrameReader::Frame> frames;
        while (auto f = reader.Next())
            frames.push_back(std::move(*f));
        EXPECT_EQ(frames.size(), cut < first ? 0u : cut < bytes.size() ? 1u : 2u);
        ASSERT_TRUE(reader.Push(bytes.data() + cut, bytes.size() - cut));
        while (auto f = reader.Next())
            frames.push_back(std::move(*f));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].type, static_cast<uint8_t>(FrameType::Report));
        EXPECT_EQ(frames[0].payload, std::vector<uint8_t>(bytes.begin() + 5, bytes.begin() + static_cast<std::ptrdiff_t>(first)));
        EXPECT_EQ(frames[1].type, static_cast<uint8_t>(FrameType::Restart));
        EXPECT_TRUE(frames[1].payload.empty());
        EXPECT_EQ(reader.Fault(), "");
    }
}

TEST(PairFrameTest, RecordsAndMarksInBytesAndTheirBounds)
{
    std::vector<uint8_t> out;
    ReplicaRecord r;
    r.sequence = 9;
    r.kind = 1;
    r.object = 0x0102;
    r.identity = 0x0A0B0C0D;
    r.payload = {0xEE, 0xFF};
    AppendRecords(out, {r});
    EXPECT_EQ(out, kavex::test::HexOctets("4B 50 03 00 16  00 01  00 00 00 00 00 00 00 09  01  02  00 00 01 02"
                                          "  0A 0B 0C 0D  EE FF"));
    auto records = DecodeRecords(out.data() + 5, out.size() - 5);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].identity, r.identity);
    EXPECT_EQ((*records)[0].payload, r.payload);
    // A payload longer than its frame, and bytes after the last record.
    EXPECT_FALSE(DecodeRecords(out.data() + 5, out.size() - 6));
    out.push_back(0);
    EXPECT_FALSE(DecodeRecords(out.data() + 5, out.size() - 5));

    out.clear();
    ReplicaMark m{"104:centre", 5, {7, 9}, 1, true};
    AppendMarks(out, {m});
    EXPECT_EQ(out, kavex::test::HexOctets("4B 50 04 00 2F  01  0A 31 30 34 3A 63 65 6E 74 72 65"
                                          "  00 00 00 00 00 00 00 05  00 00 00 00 00 00 00 01  01  00 02"
                                          "  00 00 00 00 00 00 00 07  00 00 00 00 00 00 00 09"));
    auto marks = DecodeMarks(out.data() + 5, out.size() - 5);
    ASSERT_TRUE(marks);
    ASSERT_EQ(marks->size(), 1u);
    EXPECT_EQ((*marks)[0], m);
    EXPECT_FALSE(DecodeMarks(out.data() + 5, out.size() - 6));
    // A road never served, and flags this version does not know.
    const std::size_t flagsAt = 5 + 1 + 1 + 10 + 16;
    out[flagsAt] = 0x00;
    marks = DecodeMarks(out.data() + 5, out.size() - 5);
    ASSERT_TRUE(marks);
    EXPECT_FALSE((*marks)[0].served);
    out[flagsAt] = 0x02;
    EXPECT_FALSE(DecodeMarks(out.data() + 5, out.size() - 5));

    // More records than a frame carries: the first ones, as many as leave
    // room for the seal, and at least a frame's read of the longest.
    out.clear();
    ReplicaRecord longest = r;
    longest.payload.assign(ReplicaRecord::kMaxPayload, 0xAB);
    const std::size_t put = AppendRecords(out, std::vector<ReplicaRecord>(2 * kMaxRecordsPerFrame, longest));
    records = DecodeRecords(out.data() + 5, out.size() - 5);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), put);
    EXPECT_GE(put, kMaxRecordsPerFrame);
    EXPECT_LT(put, 2 * kMaxRecordsPerFrame);
    EXPECT_LE(out.size() - kFrameHeader + kSealSize, kMaxPayload);
    EXPECT_GT(out.size() - kFrameHeader + kSealSize + 18 + ReplicaRecord::kMaxPayload, kMaxPayload);
}

} // namespace

} // namespace pair_frame_test
