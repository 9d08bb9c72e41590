// The pair link's seal: a handshake of two sides with known nonces, and
// what a receiver refuses (a frame altered, replayed, reflected, sealed
// under another key or on another connection, a proof recorded before).
#include <gtest/gtest.h>

#include <functional>

#include "HexBytes.h"
#include "pair/PairAuth.h"
#include "pair/PairFrame.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_auth_test {

namespace {

using namespace Gateway::Pair;

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::array<uint8_t, kNonceSize> Nonce(uint8_t first)
{
    std::array<uint8_t, kNonceSize> n{};
    for (std::size_t i = 0; i < n.size(); ++i)
        n[i] = static_cast<uint8_t>(first + i);
    return n;
}

// The whole frames in bytes.
std::vector<FrameReader::Frame> Frames(const std::vector<uint8_t>& bytes)
{
    FrameReader reader;
    reader.Push(bytes.data(), bytes.size());
    std::vector<FrameReader::Frame> out;
    while (auto f = reader.Next())
        out.push_back(std::move(*f));
    EXPECT_EQ(reader.Fault(), "");
    return out;
}

// Both sides of one connection after their hellos.
struct Connection {
    LinkAuth a, b;
    Connection(const std::string& keyA, const std::string& keyB, uint8_t nonceA, uint8_t nonceB)
        : a(keyA, Side::A, Nonce(nonceA)), b(keyB, Side::B, Nonce(nonceB))
    {
        a.TakePartnerHello(b.OwnHello(7), 7);
        b.TakePartnerHello(a.OwnHello(7), 7);
    }
    std::vector<uint8_t> Proof(LinkAuth& from)
    {
        std::vector<uint8_t> out;
        from.AppendProof(out);
        return out;
    }
    std::vector<uint8_t> Report(LinkAuth& from, uint32_t seq)
    {
        std::vector<uint8_t> out;
        Gateway::Pair::Report r;
        r.seq = seq;
        AppendReport(out, r);
        from.Seal(out, 0);
        return out;
    }
};

TEST(PairAuthTest, TheSealInBytes)
{
    // HMAC-SHA256 of RFC 4231's test case 2: the library is the standard's.
    const std::string data = "what do ya want for nothing?";
    const auto tag = HmacSha256("Jefe", reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EXPECT_EQ(std::vector<uint8_t>(tag.begin(), tag.end()),
              kavex::test::HexOctets("5b dc c1 46 bf 60 75 4e 6a 04 24 26 08 95 75 c7"
                                     "5a 00 3f 08 9d 27 39 83 9d ec 58 b9 64 ec 38 43"));
    // A sealed Restart: its length counts the seal, whose sequence is the
    // frame's (0 for the first) and whose tag is over side, both nonces,
    // sequence and the frame's bytes.
    Connection c(kKey, kKey, 0x10, 0x20);
    std::vector<uint8_t> out;
    AppendRestart(out);
    c.a.Seal(out, 0);
    ASSERT_EQ(out.size(), kFrameHeader + kSealSize);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 13),
              kavex::test::HexOctets("4B 50 05 00 28  00 00 00 00 00 00 00 00"));
    std::vector<uint8_t> input{0x00};
    for (uint8_t first : {0x10, 0x20})
        for (uint8_t b : Nonce(first))
            input.push_back(b);
    input.insert(input.end(), 8, 0);
    input.insert(input.end(), out.begin(), out.begin() + 13);
    const auto expected = HmacSha256(kKey, input.data(), input.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 13, out.end()), std::vector<uint8_t>(expected.begin(), expected.end()));
}

TEST(PairAuthTest, BothSidesProveTheKeyAndTakeEachOthersFramesInSequence)
{
    Connection c(kKey, kKey, 0x10, 0x20);
    auto proofA = Frames(c.Proof(c.a));
    auto proofB = Frames(c.Proof(c.b));
    ASSERT_EQ(proofA.size(), 1u);
    EXPECT_EQ(proofA[0].type, static_cast<uint8_t>(FrameType::Proof));
    EXPECT_TRUE(c.b.TakeProof(proofA[0]));
    EXPECT_TRUE(c.a.TakeProof(proofB[0]));
    for (uint32_t i = 1; i <= 3; ++i) {
        auto frames = Frames(c.Report(c.a, i));
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(c.b.Open(frames[0]), SealFault::None);
        const auto report = DecodeReport(frames[0].payload.data(), frames[0].payload.size());
        ASSERT_TRUE(report);
        EXPECT_EQ(report->seq, i);
    }
}

// What a receiver refuses, each on a connection whose proofs were taken.
TEST(PairAuthTest, AFrameAlteredReplayedReflectedOrOfAnotherKeyOrConnectionIsRefused)
{
    const auto proved = [](Connection& c) {
        ASSERT_TRUE(c.b.TakeProof(Frames(c.Proof(c.a))[0]));
        ASSERT_TRUE(c.a.TakeProof(Frames(c.Proof(c.b))[0]));
    };
    struct Case {
        const char* what;
        SealFault fault;
        std::function<std::vector<uint8_t>(Connection&)> bytes;  // what side b receives next
    };
    const Case cases[] = {
        {"a byte of the payload altered", SealFault::BadTag,
         [](Connection& c) {
             auto bytes = c.Report(c.a, 1);
             bytes[10] ^= 0x01;
             return bytes;
         }},
        {"a byte of the tag altered", SealFault::BadTag,
         [](Connection& c) {
             auto bytes = c.Report(c.a, 1);
             bytes.back() ^= 0x80;
             return bytes;
         }},
        {"the frame's type altered", SealFault::BadTag,
         [](Connection& c) {
             auto bytes = c.Report(c.a, 1);
             bytes[2] = static_cast<uint8_t>(FrameType::Restart);
             return bytes;
         }},
        {"a frame repeated", SealFault::Sequence,
         [](Connection& c) {
             auto bytes = c.Report(c.a, 1);
             auto f = Frames(bytes);
             EXPECT_EQ(c.b.Open(f[0]), SealFault::None);
             return bytes;
         }},
        {"a frame skipped", SealFault::Sequence,
         [](Connection& c) {
             c.Report(c.a, 1);
             return c.Report(c.a, 2);
         }},
        {"side b's own frame reflected", SealFault::BadTag, [](Connection& c) { return c.Report(c.b, 1); }},
        {"a frame of another connection (other nonces)", SealFault::BadTag,
         [](Connection&) {
             Connection other(kKey, kKey, 0x11, 0x20);
             return other.Report(other.a, 1);
         }},
        {"a frame sealed under another key", SealFault::BadTag,
         [](Connection&) {
             Connection other("another key, as long as the pair's", kKey, 0x10, 0x20);
             return other.Report(other.a, 1);
         }},
        {"a frame without its seal", SealFault::Short,
         [](Connection&) {
             std::vector<uint8_t> out;
             AppendRestart(out);
             return out;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connection c(kKey, kKey, 0x10, 0x20);
        proved(c);
        auto frames = Frames(k.bytes(c));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(c.b.Open(frames[0]), k.fault);
    }
}

// A proof counts only under the key, with this connection's nonces, naming
// both hellos as sent; a recorded hello and proof replay nothing.
TEST(PairAuthTest, AProofOfAnotherKeyOrConnectionOrHelloIsRefused)
{
    struct Case {
        const char* what;
        std::string keyA;
        uint8_t nonceAtB;  // the nonce side b's hello carries on this connection
        bool ok;
    };
    const Case cases[] = {
        {"the pair's key, this connection", kKey, 0x20, true},
        {"another key", "another key, as long as the pair's", 0x20, false},
        {"a proof recorded on another connection", kKey, 0x30, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Side a's proof as made on the connection where b's nonce was 0x20.
        Connection recorded(k.keyA, kKey, 0x10, 0x20);
        const auto proof = recorded.Proof(recorded.a);
        // Side b now, with its own (fresh) nonce.
        LinkAuth b(kKey, Side::B, Nonce(k.nonceAtB));
        b.TakePartnerHello(recorded.a.OwnHello(7), 7);
        EXPECT_EQ(b.TakeProof(Frames(proof)[0]), k.ok);
    }
    // A proof that names another hello (a plant checksum altered on the
    // way) is refused.
    Connection c(kKey, kKey, 0x10, 0x20);
    LinkAuth b(kKey, Side::B, Nonce(0x20));
    b.TakePartnerHello(c.a.OwnHello(8), 7);
    EXPECT_FALSE(b.TakeProof(Frames(c.Proof(c.a))[0]));
    // A sealed report where the proof belongs.
    Connection d(kKey, kKey, 0x10, 0x20);
    EXPECT_FALSE(d.b.TakeProof(Frames(d.Report(d.a, 1))[0]));
}

TEST(PairAuthTest, NoncesAreFresh)
{
    EXPECT_NE(FreshNonce(), FreshNonce());
}

} // namespace

} // namespace pair_auth_test
