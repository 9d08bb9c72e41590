// The pair frames' fuzz target starts from a session of this pair version,
// as the encoder writes it: a hello, a report of a side that has served
// (its flags' `served` bit and a bdSeq), journal records, road marks of a
// served road and a restart. The seed is the encoder's bytes; when a
// frame's layout changes (a new pair version), this test fails until the
// seed is written again: KAVEX_WRITE_SEEDS=1 test_pair
// --gtest_filter='PairFrameSeed.*' writes it.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "pair/PairFrame.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_frame_seed_test {

namespace {

using namespace Gateway::Pair;

const std::string kSeed = std::string(KAVEX_SOURCE_DIR) + "/fuzz/corpus/pair_frames/session-v" +
                          std::to_string(kPairVersion);

std::vector<uint8_t> Session()
{
    std::vector<uint8_t> out;
    Hello hello{kPairVersion, Side::B, 0x0123456789abcdefULL, {}};
    for (std::size_t i = 0; i < kNonceSize; ++i)
        hello.nonce[i] = static_cast<uint8_t>(0x31 * (i + 1));
    AppendHello(out, hello);

    Report r;
    r.incarnation = 7;
    r.seq = 42;
    r.sentAt = 1'000'000;
    r.echoSentAt = 999'900;
    r.role = Role::Active;
    r.faults = 0;
    r.force = Side::B;
    r.forceSeq = 3;
    r.replicaNext = 1001;
    r.replicaTail = 0xdeadbeef;
    r.bdSeq = 17;
    r.served = true;
    AppendReport(out, r);

    ReplicaRecord first{999, 1, 101, 5, {0x00, 0x00, 0x80, 0x3F}};
    ReplicaRecord second{1000, 2, 1, 6, {0x01}};
    AppendRecords(out, {first, second});
    AppendMarks(out, {ReplicaMark{"104:scada", 999, {1000}, 0, true}, ReplicaMark{"web", 1, {}, 2, false}});
    AppendRestart(out);
    return out;
}

TEST(PairFrameSeed, TheFuzzCorpusHoldsASessionOfThisVersion)
{
    const std::vector<uint8_t> session = Session();
    // Every frame of it decodes, the report with its served bit.
    FrameReader reader;
    ASSERT_TRUE(reader.Push(session.data(), session.size()));
    int frames = 0;
    while (auto frame = reader.Next()) {
        ++frames;
        const uint8_t* p = frame->payload.data();
        const std::size_t n = frame->payload.size();
        switch (static_cast<FrameType>(frame->type)) {
        case FrameType::Hello:
            EXPECT_EQ(DecodeHello(p, n).value().version, kPairVersion);
            break;
        case FrameType::Report:
            EXPECT_TRUE(DecodeReport(p, n).value().served);
            break;
        case FrameType::Records:
            EXPECT_EQ(DecodeRecords(p, n).value().size(), 2u);
            break;
        case FrameType::Marks:
            EXPECT_TRUE(DecodeMarks(p, n).value().at(0).served);
            break;
        default:
            break;
        }
    }
    EXPECT_EQ(frames, 5);

    if (std::getenv("KAVEX_WRITE_SEEDS") != nullptr) {
        std::ofstream(kSeed, std::ios::binary)
            .write(reinterpret_cast<const char*>(session.data()), static_cast<std::streamsize>(session.size()));
    }
    const std::string stored = kavex::test::TempDir::Read(kSeed);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), session)
        << kSeed << " is not this version's session: KAVEX_WRITE_SEEDS=1 writes it again";
}

} // namespace

} // namespace pair_frame_seed_test
