// The SPA-Bus frames: checksummed requests and the reply receiver, fed with
// replies byte for byte as a relay sends them.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "field/spabus/RelaySimulator.h"
#include "field/spabus/SpaBusFrames.h"

namespace {

using namespace Gateway::Protocol::SpaBus;
using kavex::test::spabus::RelayReply;

TEST(SpaBusChecksum, RequestsAndRepliesOfTheTable)
{
    const std::vector<std::pair<std::string, std::string>> table = {
        {">5R1I3:", "28"},  {">5R1I3/6:", "31"}, {">5R0L:", "1F"},     {">5RL:", "2F"},     {">5WC:0:", "2F"},
        {"<5A:", "72"},     {"<5D:1:", "7C"},    {">5W1O1:1:", "22"}, {">5W2O7:1:", "27"}, {">5W2O3:1:", "23"},
        {">900WD:24-03-05 09.07;45.000:", "30"},
    };
    for (const auto& row : table) {
        SpaBusFrames frames;
        frames.SetRequest(row.first.c_str());
        EXPECT_EQ(row.first + row.second + "\r", std::string(frames.PendingRequest(), frames.PendingLength()))
            << row.first;
    }
    // Bytes count with their low 7 bits only.
    char high[] = "\xBE" "5R0L:";
    char sum[3];
    spabus_checksum(high, std::strlen(high), sum);
    EXPECT_STREQ("1F", sum);
}

class Receiver : public ::testing::Test {
protected:
    SPABUS_EVENTS Feed(const std::string& chunk)
    {
        std::size_t outLength = 0;
        return frames.Wait(chunk.data(), chunk.size(), out, outLength);
    }
    std::string Head() const { return frames.ReplyHead(); }
    std::string Data() const { return frames.ReplyData(); }

    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Field.Frames");
    SpaBusFrames frames{&logger};
    char out[FrameSize];
};

// The first reply of a chunk that answers the request counts; what
// completes behind it in the chunk (a stale reply, a garbled one) is
// dropped with one warning.
TEST_F(Receiver, TheAnswerToTheRequestCountsNotTheLastReplyOfAChunk)
{
    kavex::test::LogCapture log("Field.Frames");
    frames.Expect("5", 1);
    EXPECT_EQ(SPABUS_DATA, Feed(RelayReply("<5D:1/2:") + RelayReply("<5D:7:") + RelayReply("<5D:9:") +
                                "\n<5D:8:00\r\n"));
    EXPECT_EQ("7", Data());
    EXPECT_TRUE(log.Contains("SPA-Bus: 2 more replies after the answer to the request dropped"));
    EXPECT_EQ(SPABUS_DATA, Feed(RelayReply("<5D:3:")));
    EXPECT_EQ("3", Data());
}

// Replies to the request's own repeats (it went out again after a time-out,
// and the relay answered every copy) are expected: dropped at debug level.
// More than the repeats explain is still a warning.
TEST_F(Receiver, RepliesToTheRequestsRepeatsAreDroppedWithoutAWarning)
{
    struct Case {
        unsigned repeats;
        const char* level;
    } const cases[] = {{2, "DEBUG"}, {3, "DEBUG"}, {1, "WARN"}, {0, "WARN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repeats);
        kavex::test::LogCapture log("Field.Frames");
        frames.Expect("5", 1);
        frames.SetRepeats(c.repeats);
        EXPECT_EQ(SPABUS_DATA, Feed(RelayReply("<5D:7:") + RelayReply("<5D:7:") + RelayReply("<5D:7:")));
        EXPECT_EQ("7", Data());
        std::string level;
        for (const kavex::test::CapturedLine& line : log.Lines())
            if (line.message == "SPA-Bus: 2 more replies after the answer to the request dropped")
                level = line.level;
        EXPECT_EQ(level, c.level);
    }
}

TEST_F(Receiver, RepliesAreCutIntoHeadAndData)
{
    EXPECT_EQ(SPABUS_ACK, Feed("\n<5A:72\r\n"));
    EXPECT_EQ("5", Head());
    EXPECT_EQ("", Data());
    EXPECT_EQ(SPABUS_DATA, Feed("\n<5D:1:7C\r\n"));
    EXPECT_EQ("5", Head());
    EXPECT_EQ("1", Data());
    char head[FrameSize], data[FrameSize];
    frames.TakeAck(head);
    EXPECT_STREQ("", head) << "the last result is data, not an acknowledgement";
    frames.TakeData(head, data);
    EXPECT_STREQ("5", head);
    EXPECT_STREQ("1", data);
    EXPECT_EQ(SPABUS_NONE, frames.LastResult());
}

TEST_F(Receiver, ChecksumErrorIsLoggedWithBothSums)
{
    kavex::test::LogCapture log("Field.Frames");
    EXPECT_EQ(SPABUS_CRC_ERROR, Feed("\n<5D:1:7D\r\n"));
    EXPECT_TRUE(log.Contains("SPA-Bus: crc error 7C != 7D"));
}

TEST_F(Receiver, ReplySpreadOverChunksAndContinuationLines)
{
    EXPECT_EQ(SPABUS_NONE, Feed("\n<5D:"));
    EXPECT_EQ(SPABUS_DATA, Feed("1:7C\r\n"));
    EXPECT_EQ("1", Data());
    // "&" CR LF joins the next line.
    EXPECT_EQ(SPABUS_DATA, Feed("\n<5D:&\r\n1:7C\r\n"));
    EXPECT_EQ("1", Data());
    EXPECT_EQ(SPABUS_SYNTAX_ERROR, Feed("\n<5D:&x1:7C\r\n"));
}

TEST_F(Receiver, OnlyAnLfThatIsNotHalfOfCrLfOpensAReply)
{
    // An 'X' in the checksum field: ignored as if it had not arrived.
    EXPECT_EQ(SPABUS_NONE, Feed("\n<5D:1:XX\r\n"));
    // After the previous reply's CR LF, without an LF of its own.
    EXPECT_EQ(SPABUS_ACK, Feed("\n<5A:72\r\n<5D:1:7C\r\n"));
    // Bytes between replies are skipped; the reply of another slave does
    // not answer the request, the one behind it does.
    frames.Expect("5", 1);
    EXPECT_EQ(SPABUS_DATA, Feed("noise\n<6A:71\r\nmore\n<5D:1:7C\r\n"));
    EXPECT_EQ("1", Data());
    EXPECT_EQ(SPABUS_NONE, Feed("<5A:72\r\n"));
}

TEST_F(Receiver, ShortRepliesAndOversizedChunksStayInsideTheBuffer)
{
    // A lone '<' has no checksum field.
    EXPECT_EQ(SPABUS_SYNTAX_ERROR, Feed("\n<\r\n"));
    EXPECT_EQ(SPABUS_SYNTAX_ERROR, Feed("\n<5:\r\n"));
    // No reply letter.
    EXPECT_EQ(SPABUS_SYNTAX_ERROR, Feed("\n<5:33\r\n"));
    EXPECT_EQ(SPABUS_SYNTAX_ERROR, Feed("\n<5A:72\rX"));
    Feed("\n<5D:");
    EXPECT_EQ(SPABUS_BUFFER_OVERFLOW, Feed(std::string(FrameSize, 'a')));
    EXPECT_EQ(0u, frames.ReplyCount());
    // A reply growing over many chunks (the receiver still collects after
    // the overflow): a chunk is admitted only while it fits behind what is
    // stored.
    Feed("\n<");
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(SPABUS_NONE, Feed(std::string(40, '1')));
    EXPECT_EQ(482u, frames.ReplyCount());
    EXPECT_EQ(SPABUS_BUFFER_OVERFLOW, Feed(std::string(40, '1')));
    EXPECT_EQ(0u, frames.ReplyCount());
}

TEST_F(Receiver, TopBitsAreCheckedAsTheSevenBitText)
{
    // The checksum covers the low 7 bits of the text, which is stored so.
    EXPECT_EQ(SPABUS_DATA, Feed("\n<5D:\xB1:7C\r\n"));
    EXPECT_EQ("1", Data());
    const std::string values = "1/0/1/1/0/1/0/0/1/1/123/4711/42.5/0/1";
    std::string high = values;
    for (char& c : high)
        c = static_cast<char>(c | 0x80);
    EXPECT_EQ(SPABUS_DATA, Feed(RelayReply("<5D:" + values + ":").replace(5, values.size(), high)));
    EXPECT_EQ(values, Data());
    // The checksum field itself is compared as received.
    EXPECT_EQ(SPABUS_CRC_ERROR, Feed("\n<5D:1:7\xC3\r\n"));
    EXPECT_EQ(SPABUS_CRC_ERROR, Feed("\n<5D:1:\xD8\xD8\r\n"));
}

TEST_F(Receiver, HandOverEmptiesTheReplyBuffer)
{
    frames.SetRequest(">5R0L:");
    Feed("\n<5D:");
    frames.SetRequest(">5R0L:");
    std::size_t outLength = 0;
    // The half-collected bytes are gone, the receiver still collects: what
    // follows is no reply of its own.
    EXPECT_EQ(SPABUS_CRC_ERROR, frames.Wait("1:7C\r\n", 6, out, outLength));
    EXPECT_EQ(">5R0L:1F\r", std::string(out, outLength));
    EXPECT_FALSE(frames.HasPendingRequest());
}

} // namespace
