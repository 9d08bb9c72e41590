// Remote maintenance messages handled by the core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreFixture.h"
#include "LogCapture.h"
#include "core/retranslation/Messages.h"

using namespace kavex::test;
using namespace Retranslation2;

namespace {

// The requester's handle: any address other than the core's.
int g_requester;
void* const kRequester = &g_requester;

class RetranslationTest : public CoreTest {
protected:
    RetranslationTest()
    {
        std::string file(2000, '\0');
        for (std::size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<char>(i % 251);
        tmp.Write("gwSetup.bin", file);
        Build(SetupXml(""));
        core->Configure();
    }

    // Queues the message for the core (from the requester) and lets the core
    // work it off.
    void Send(std::unique_ptr<Data> message)
    {
        message->SetSource(kRequester);
        core->GetTranslator().Push(static_cast<void*>(core.get()), std::move(message));
        core->ProcessRetranslation();
    }

    // The answer queued for the requester, with its bytes.
    template <uint32_t N>
    std::vector<uint8_t> Answer(uint32_t expectedIndex)
    {
        std::unique_ptr<Data> answer = core->GetTranslator().Pop(kRequester);
        EXPECT_EQ(answer->GetDataType(), N);
        EXPECT_EQ(answer->GetSource(), static_cast<void*>(core.get()));
        auto& typed = dynamic_cast<SetupDataTemplate<N>&>(*answer);
        EXPECT_EQ(typed.GetIndex(), expectedIndex);
        return typed.GetBytes();
    }

    static std::vector<uint8_t> FileBytes(uint32_t from, uint32_t count)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t i = from; i < from + count; ++i)
            bytes.push_back(static_cast<uint8_t>(i % 251));
        return bytes;
    }
};

// A message whose type number does not match its class.
class Impostor : public DataTemplate<2> {
public:
    void ToStream(std::ostream& out) const override { out << "impostor"; }
};

} // namespace

// Reads of the general block stop at byte 64, reads of the file at the read
// buffer's 512 bytes, whatever the count asked for; the arithmetic cannot
// wrap.
TEST_F(RetranslationTest, ReadCountsAreClamped)
{
    const struct {
        uint32_t type, index, count, from, expected;
    } cases[] = {
        {2, 60, 128, 60, 4},         {2, 64, 128, 0, 0},           {2, 0, 128, 0, 64},
        {2, 60, 0xFFFFFFFF, 60, 4},  {2, 0xFFFFFFF0, 128, 0, 0},   {3, 0, 128, 0, 128},
        {3, 1900, 128, 1900, 100},   {3, 0, 100000, 0, 512},       {3, 100, 0xFFFFFFFF, 100, 512},
        {3, 0xFFFFFF00, 512, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.index) + " " + std::to_string(c.count));
        if (c.type == 2) {
            Send(std::make_unique<ReadSetup<2>>(c.index, c.count));
            EXPECT_EQ(Answer<5>(c.index), FileBytes(c.from, c.expected));
        } else {
            Send(std::make_unique<ReadSetup<3>>(c.index, c.count));
            EXPECT_EQ(Answer<4>(c.index), FileBytes(c.from, c.expected));
        }
    }
}

// Setup slices are taken where the image ends; the answer echoes what was
// taken and is empty for a refused slice.
TEST_F(RetranslationTest, SetupSlicesInOrder)
{
    const std::vector<uint8_t> ten(10, 7);
    auto slice = [](uint32_t index, const std::vector<uint8_t>& bytes) {
        auto message = std::make_unique<SetupDataTemplate<4>>(index);
        message->AddBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return message;
    };
    LogCapture log("Gateway");
    Send(slice(0, ten));
    EXPECT_EQ(Answer<6>(0), ten);
    Send(slice(20, ten));  // a gap
    EXPECT_TRUE(Answer<6>(20).empty());
    EXPECT_TRUE(log.Contains("Setup slice at 20 refused, received so far: 10"));
    Send(slice(10, ten));
    EXPECT_EQ(Answer<6>(10), ten);
    Send(slice(10, ten));  // a repeat
    EXPECT_TRUE(Answer<6>(10).empty());
}

// The error log is read into memory at index 0, lines ended with CR LF, and
// served in chunks; an odd chunk gets a trailing space; once used up the
// next index 0 reads the file again.
TEST_F(RetranslationTest, ErrorLogInChunks)
{
    const std::string line(20, 'x');
    tmp.Write("var/log/error.log", line + "\n" + line + "\n" + line + "\n");
    Send(std::make_unique<ReadSetup<9>>(0, 128));
    EXPECT_EQ(Answer<10>(0).size(), 66u);
    Send(std::make_unique<ReadSetup<9>>(66, 128));
    EXPECT_TRUE(Answer<10>(66).empty());

    LogCapture log("Gateway");
    Send(std::make_unique<ReadSetup<9>>(0, 65));
    const std::vector<uint8_t> odd = Answer<10>(0);
    ASSERT_EQ(odd.size(), 66u);
    EXPECT_EQ(odd[64], '\r');
    EXPECT_EQ(odd[65], ' ');
    EXPECT_TRUE(log.Contains("Uneven number of bytes: 65"));

    // A line longer than 511 characters ends the copy after its first 511.
    tmp.Write("var/log/error.log", std::string(600, 'y') + "\nnext\n");
    Send(std::make_unique<ReadSetup<9>>(66, 128));  // what was left: the newline
    Answer<10>(66);
    Send(std::make_unique<ReadSetup<9>>(0, 1000));
    EXPECT_EQ(Answer<10>(0).size(), 514u);
}

// A new read-out at index 0 starts from the file again, even when the last
// one stopped part-way: nothing of the old text is served first.
TEST_F(RetranslationTest, ErrorLogReadOutStoppedPartWayStartsAfresh)
{
    tmp.Write("var/log/error.log", "old line\n");
    Send(std::make_unique<ReadSetup<9>>(0, 4));
    EXPECT_EQ(Answer<10>(0), std::vector<uint8_t>({'o', 'l', 'd', ' '}));
    tmp.Write("var/log/error.log", "new\n");
    Send(std::make_unique<ReadSetup<9>>(0, 100));
    EXPECT_EQ(Answer<10>(0), std::vector<uint8_t>({'n', 'e', 'w', '\r', '\n', ' '}));
}

// A reset command flushes the file systems and schedules its restart code.
TEST_F(RetranslationTest, ResetCommand)
{
    const int syncs = clock.SyncCalls();
    Send(std::make_unique<ResetCommand>(100));
    EXPECT_EQ(clock.SyncCalls(), syncs + 1);
    EXPECT_EQ(core->GetRestartCode(), 100u);
}

// A message that is not what its type says is logged and dropped; nothing
// is answered and the next message is handled.
TEST_F(RetranslationTest, BadMessageIsLoggedAndDropped)
{
    LogCapture log("Gateway");
    Send(std::make_unique<Impostor>());
    EXPECT_FALSE(core->GetTranslator().HasData(kRequester));
    EXPECT_TRUE(log.ContainsFragment("Retranslation message dropped, "));
    Send(std::make_unique<ReadSetup<2>>(0, 2));
    EXPECT_EQ(Answer<5>(0).size(), 2u);
    // Nothing queued: nothing happens.
    log.Clear();
    core->ProcessRetranslation();
    for (const CapturedLine& line : log.Lines())
        EXPECT_TRUE(line.logger != "Gateway" && line.logger != "Gateway.retranslation") << line.message;
}

// Device 0 is the core itself; a master that shows no connection and an
// unknown device are errors.
TEST_F(CoreTest, RetranslationTargets)
{
    setup->Fill = [](FakeSetup& s) { s.AddChannel({kMasterType}); };
    Build(SetupXml(""));
    core->Configure();
    EXPECT_EQ(core->FindRetranslationTarget(0), static_cast<void*>(core.get()));
    const auto device = static_cast<uint32_t>(core->Protocols().at(0)->getSetup()->getDeviceNumber());
    try {
        core->FindRetranslationTarget(device);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not connected to target");
    }
    try {
        core->FindRetranslationTarget(device + 50);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device doesn't exist");
    }
}
