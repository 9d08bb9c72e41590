// The 101/104 application layer as controlled station (towards a control
// centre) and as controlling station (towards a device), driven step by step
// with hex ASDUs and core messages.

#include <cstdio>
#include <tuple>
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LayerRig.h"
#include "LogCapture.h"
#include "protocol/CommandRules.h"
#include "setup/model/CSetupGeneralConf.h"
#include "system/PairOrders.h"
#include "system/grants/MachineGrants.h"

using namespace kavex::test::iec;

namespace {

const char* kGiAct = "64 01 06 00 01 00 00 00 00 14";
const char* kGiCon = "64 01 07 00 01 00 00 00 00 14";
const char* kGiTerm = "64 01 0A 00 01 00 00 00 00 14";

coreToProt::SEventDigitalInput Di(uint32_t index, uint8_t value, bool single = true)
{
    coreToProt::SEventDigitalInput message;
    message.setData(index, value, false, false, single);
    return message;
}

coreToProt::SEventDigitalInputWithTimetag DiAt(uint32_t index, uint8_t value, bool single, const pt::ptime& utc)
{
    coreToProt::SEventDigitalInputWithTimetag message;
    message.event().setData(index, value, false, false, single);
    message.setTime(utc);
    return message;
}

coreToProt::SEventDigitalOutputResponse Response(uint32_t index, uint8_t flags)
{
    coreToProt::SEventDigitalOutputResponse message;
    message.setIndex(index);
    message.setFlags(flags);
    return message;
}

std::vector<uint32_t> PolledIndexes(const std::vector<CoreMessage>& messages)
{
    std::vector<uint32_t> out;
    for (const auto& m : LayerRig::Only(messages, 200))
        out.push_back(Image::LoadU32(m.image.data() + 8));
    return out;
}

// A controlled station with n single-point inputs at 1000.., initialised by
// the core.
namespace {

int Warnings(const kavex::test::LogCapture& log)
{
    int n = 0;
    for (const auto& line : log.Lines())
        n += line.level == "WARN" ? 1 : 0;
    return n;
}

} // namespace

class SlaveLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t i = 0; i < 70; ++i)
            rig.SlaveDi(i, 1000 + i, 1);
        rig.SlaveDo(0, 2000);
        rig.SlaveDo(1, 2001);
        rig.Layer();
    }
    void Initialise()
    {
        rig.PutCode(50);
        rig.Step(3);
        rig.Sent();
        rig.ToCore();
    }
    // Answers the interrogation's value requests with ON.
    void Answer(const std::vector<uint32_t>& indexes)
    {
        for (uint32_t index : indexes)
            rig.Put(600, Di(index, 2));
    }

    LayerRig rig;
};

} // namespace

TEST_F(SlaveLayer, EndOfInitialisationOnceTheCoreIsReady)
{
    rig.PutCode(50);
    rig.Step(2);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"46 01 04 00 01 00 00 00 00 00"}));
}

// Station interrogation of 70 points: confirmation, then batches of at most
// 30 value requests, each asked only when the last is answered and sent,
// then one empty step ("Finish GI") and the termination.
TEST_F(SlaveLayer, StationInterrogationInBatches)
{
    Initialise();
    rig.Receive(kGiAct);
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{kGiCon}));
    auto polled = PolledIndexes(rig.ToCore());
    ASSERT_EQ(polled.size(), 30u);
    EXPECT_EQ(polled.front(), 0u);
    rig.Step(2);
    EXPECT_TRUE(rig.Sent().empty()); // nothing until the answers come
    EXPECT_TRUE(PolledIndexes(rig.ToCore()).empty());

    std::vector<size_t> batches;
    for (int round = 0; round < 3; ++round) {
        Answer(polled);
        rig.Step();
        const auto sent = rig.Sent();
        ASSERT_EQ(sent.size(), 1u);
        const ByteVector asdu = Bytes(sent[0]);
        EXPECT_EQ(asdu[0], 1);    // M_SP_NA_1
        EXPECT_EQ(asdu[2], 20);   // interrogated by station
        EXPECT_EQ(asdu[6], (1000 + polled.front()) & 0xFF);
        EXPECT_EQ(asdu[9], 0x01); // ON
        batches.push_back(asdu[1]);
        rig.Step();
        polled = PolledIndexes(rig.ToCore());
    }
    EXPECT_EQ(batches, (std::vector<size_t>{30, 30, 10}));
    EXPECT_TRUE(polled.empty());
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{kGiTerm}));
    // Interrogated values are not events: nothing to acknowledge.
    EXPECT_TRUE(LayerRig::Only(rig.ToCore(), 50).empty());
}

// A group interrogation as the first after start asks the core for its own
// kinds only: group 1 the digital inputs, group 2 the analog inputs.
TEST(ControlledStationLayer, GroupInterrogationFirstAfterStartAsksForItsOwnKindsOnly)
{
    const struct {
        const char* activation;
        const char* confirmation;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {"64 01 06 00 01 00 00 00 00 15", "64 01 07 00 01 00 00 00 00 15", {0, 0, 0}},
        {"64 01 06 00 01 00 00 00 00 16", "64 01 07 00 01 00 00 00 00 16", {1, 1}},
    };
    for (const auto& c : cases) {
        LayerRig rig;
        for (uint32_t i = 0; i < 3; ++i)
            rig.SlaveDi(i, 1000 + i, 1);
        for (uint32_t i = 0; i < 2; ++i)
            rig.SlaveAi(i, 3000 + i, 0.0f, 100.0f, 1);
        rig.Layer();
        rig.PutCode(50);
        rig.Step(3);
        rig.Sent();
        rig.ToCore();
        rig.Receive(c.activation);
        rig.Step();
        EXPECT_EQ(rig.Sent(), std::vector<std::string>{c.confirmation});
        std::vector<uint32_t> kinds;
        for (const auto& m : LayerRig::Only(rig.ToCore(), 200))
            kinds.push_back(Image::LoadU32(m.image.data() + 4));
        EXPECT_EQ(kinds, c.kinds) << c.activation;
    }
}

TEST_F(SlaveLayer, InterrogationBeforeTheCoreIsReadyIsRefused)
{
    rig.Receive(kGiAct);
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"64 01 47 00 01 00 00 00 00 14"}));
    EXPECT_TRUE(rig.core.refreshes.empty());
}

// Time-tagged events leave packed by type: three single points in one
// M_SP_TB_1, the double point behind them in the next ASDU; the layer reads
// them from the protocol's event buffer itself and each is acknowledged to
// the database once its ASDU is confirmed.
TEST_F(SlaveLayer, SpontaneousEventsPackedByType)
{
    Initialise();
    rig.SlaveDi(70, 1070, 2);
    const pt::ptime at(boost::gregorian::date(2020, 3, 15), pt::time_duration(10, 20, 30) + pt::milliseconds(456));
    CDatabaseEngine& db = *rig.core.database;
    for (const auto& [index, value, single] : {std::tuple<uint32_t, uint8_t, bool>{0, 2, true}, {1, 1, true},
                                              {2, 3, true}, {70, 2, false}}) {
        Database::SDigitalInput record;
        record.value = value;
        record.single = single;
        record.time = at + pt::microseconds(789); // below the tag's milliseconds
        db.addDigitalInput(index, record, true, rig.protocol.getEventLogger());
    }
    const uint32_t buffer = rig.protocol.getEventBufferId();
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 4u);
    rig.Step(2);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{
                              "1E 03 03 00 01 00 E8 03 00 01 F8 76 14 0A 0F 03 14 E9 03 00 00 F8 76 14 0A 0F 03 14 "
                              "EA 03 00 81 F8 76 14 0A 0F 03 14",
                              "1F 01 03 00 01 00 2E 04 00 02 F8 76 14 0A 0F 03 14"}));
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 0u);
    Database::SDigitalInput read;
    EXPECT_EQ(db.readDigitalInput(buffer, read), -1);
    // Neither the events nor their acknowledgements travel as messages.
    const auto messages = rig.ToCore();
    EXPECT_TRUE(LayerRig::Only(messages, 50).empty());
    for (const auto& poll : LayerRig::Only(messages, 300))
        EXPECT_EQ(Image::LoadU32(poll.image.data() + 4), 3u);
    ASSERT_FALSE(rig.link->retained.empty());
    EXPECT_TRUE(rig.link->retained.front()); // events survive a link loss in the link layer
}

// With a link layer that tells the fate of each frame, events are
// acknowledged only when the peer confirms their frame; a frame lost with its
// connection hands its events back to the event buffer, and nothing of it is
// kept for a resend by the link layer.
TEST(ControlledStationLayer, EventsAcknowledgedOnlyOnThePeersConfirmation)
{
    LayerRig rig(false, "10.0.0.1", true);
    rig.SlaveDi(0, 1000, 1);
    rig.SlaveDi(1, 1001, 1);
    rig.Layer();
    rig.PutCode(50);
    rig.Step(3);
    rig.Sent();
    rig.ToCore();
    auto& link = static_cast<TaggingRigLink&>(*rig.link);

    CDatabaseEngine& db = *rig.core.database;
    auto store = [&](uint32_t index) {
        Database::SDigitalInput value;
        value.value = 2;
        db.addDigitalInput(index, value, true, rig.protocol.getEventLogger());
    };
    const uint32_t buffer = rig.protocol.getEventBufferId();
    Database::SDigitalInput read;
    store(0);
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 01 03 00 01 00 E8 03 00 01"}));
    ASSERT_FALSE(link.retained.empty());
    EXPECT_FALSE(link.retained.back());
    const uint64_t first = link.tag;
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 1u); // sent, not yet confirmed
    link.outcome(first, true);
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 0u);
    EXPECT_TRUE(LayerRig::Only(rig.ToCore(), 50).empty()); // acknowledged to the database itself

    store(1);
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 01 03 00 01 00 E9 03 00 01"}));
    link.outcome(link.tag, false);
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 1u);
    EXPECT_EQ(db.readDigitalInput(buffer, read), 1); // handed out again
}

// Select before operate and direct execute of a single command, a double
// command with its originator, and the confirmations from the core.
TEST_F(SlaveLayer, CommandsReachTheCoreAndTheirConfirmationsReturn)
{
    Initialise();
    struct Case {
        const char* command;
        uint8_t coreFlags;
        uint8_t responseFlags;
        const char* confirmation;
    };
    const Case cases[] = {
        {"2D 01 06 00 01 00 D0 07 00 81", 0x0E, 0x26, "2D 01 07 00 01 00 D0 07 00 81"}, // select ON
        {"2D 01 06 00 01 00 D0 07 00 01", 0x0A, 0x22, "2D 01 07 00 01 00 D0 07 00 01"}, // execute ON
        {"2D 01 06 00 01 00 D0 07 00 01", 0x0A, 0x32, "2D 01 0A 00 01 00 D0 07 00 01"}, // done
        {"2E 01 06 05 01 00 D1 07 00 06", 0x2A, 0x3A, "2E 01 4A 05 01 00 D1 07 00 06"}, // failed, QU 1
        {"2D 01 08 00 01 00 D0 07 00 80", 0x05, 0x05, "2D 01 09 00 01 00 D0 07 00 80"}, // withdrawn select
        {"2D 01 08 00 01 00 D0 07 00 80", 0x05, 0x0D, "2D 01 49 00 01 00 D0 07 00 80"}, // withdrawal refused
    };
    for (const auto& c : cases) {
        rig.Receive(c.command);
        const auto commands = LayerRig::Only(rig.ToCore(), 500);
        ASSERT_EQ(commands.size(), 1u) << c.command;
        EXPECT_EQ(commands[0].image[8], c.coreFlags) << c.command;
        const uint32_t index = Image::LoadU32(commands[0].image.data() + 4);
        rig.Put(501, Response(index, c.responseFlags));
        rig.Step();
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{c.confirmation})) << c.command;
    }
}

// A deactivation always gets its confirmation: positive when a running
// interrogation is stopped (no values or termination of it follow),
// negative when there is nothing to stop (no such interrogation; a command
// or set-point is carried out when it arrives). Nothing reaches the core.
TEST_F(SlaveLayer, DeactivationsAreAlwaysConfirmed)
{
    Initialise();
    rig.slaveObjects->addAnalogOutput(rig.core.aout[0], 4000, 0.0f, 200.0f, false);
    const struct {
        const char* what;
        const char* deactivation;
        const char* confirmation;
    } cases[] = {
        {"interrogation not running", "64 01 08 00 01 00 00 00 00 14", "64 01 49 00 01 00 00 00 00 14"},
        {"group interrogation not running", "64 01 08 00 01 00 00 00 00 15", "64 01 49 00 01 00 00 00 00 15"},
        {"executed command", "2D 01 08 00 01 00 D0 07 00 01", "2D 01 49 00 01 00 D0 07 00 01"},
        {"double command", "2E 01 08 00 01 00 D1 07 00 02", "2E 01 49 00 01 00 D1 07 00 02"},
        {"set-point", "32 01 08 00 01 00 A0 0F 00 00 00 48 42 00", "32 01 49 00 01 00 A0 0F 00 00 00 48 42 00"},
    };
    const uint32_t buffer = rig.protocol.getEventBufferId();
    for (const auto& c : cases) {
        rig.Receive(c.deactivation);
        rig.Step();
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{c.confirmation})) << c.what;
        EXPECT_TRUE(LayerRig::Only(rig.ToCore(), 500).empty()) << c.what;
    }
    EXPECT_FALSE(rig.core.database->hasAnalogOutputCommands(buffer));

    // A running station interrogation: its first batch is asked of the
    // core, then the centre withdraws it.
    rig.Receive(kGiAct);
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{kGiCon}));
    ASSERT_EQ(PolledIndexes(rig.ToCore()).size(), 30u);
    rig.Receive("64 01 08 00 01 00 00 00 00 14");
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"64 01 09 00 01 00 00 00 00 14"}));
    rig.Step(6);
    EXPECT_TRUE(rig.Sent().empty());
    EXPECT_TRUE(PolledIndexes(rig.ToCore()).empty());
    // Now there is none to stop.
    rig.Receive("64 01 08 00 01 00 00 00 00 14");
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"64 01 49 00 01 00 00 00 00 14"}));
}

// A clock synchronisation that is no activation, and a set-point of another
// type than its output's, are refused with their mirrors (cause 45, cause
// 44 in the type they came with); nothing reaches the core or the database.
TEST_F(SlaveLayer, ClockSyncOfAnotherCauseAndSetpointOfAnotherTypeAreRefused)
{
    Initialise();
    rig.slaveObjects->addAnalogOutput(rig.core.aout[0], 4000, 0.0f, 200.0f, false); // short float
    rig.slaveObjects->addAnalogOutput(rig.core.aout[1], 4001, 0.0f, 0.0f, false);   // scaled
    const struct {
        const char* request;
        const char* mirror;
    } cases[] = {
        {"67 01 03 00 01 00 00 00 00 68 42 30 10 ED 0C 1A", "67 01 6D 00 01 00 00 00 00 68 42 30 10 ED 0C 1A"},
        {"67 01 08 00 01 00 00 00 00 68 42 30 10 ED 0C 1A", "67 01 6D 00 01 00 00 00 00 68 42 30 10 ED 0C 1A"},
        {"30 01 06 00 01 00 A0 0F 00 00 40 00", "30 01 6C 00 01 00 A0 0F 00 00 40 00"},             // normalised
        {"31 01 06 00 01 00 A0 0F 00 D2 04 00", "31 01 6C 00 01 00 A0 0F 00 D2 04 00"},             // scaled
        {"32 01 06 00 01 00 A1 0F 00 00 00 48 42 00", "32 01 6C 00 01 00 A1 0F 00 00 00 48 42 00"}, // float
        // One object of the request is of another type: none is written.
        {"32 02 06 00 01 00 A0 0F 00 00 00 48 42 00 A1 0F 00 00 00 48 42 00",
         "32 02 6C 00 01 00 A0 0F 00 00 00 48 42 00 A1 0F 00 00 00 48 42 00"},
    };
    const uint32_t buffer = rig.protocol.getEventBufferId();
    for (const auto& c : cases) {
        rig.Receive(c.request);
        rig.Step();
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{c.mirror})) << c.request;
        EXPECT_TRUE(LayerRig::Only(rig.ToCore(), 101).empty()) << c.request;
    }
    EXPECT_TRUE(rig.core.timeSyncs.empty());
    EXPECT_FALSE(rig.core.database->hasAnalogOutputCommands(buffer));
    // The output's own type is taken.
    rig.Receive("31 01 06 00 01 00 A1 0F 00 D2 04 00");
    EXPECT_TRUE(rig.core.database->hasAnalogOutputCommands(buffer));
}

// A centre that keeps sending set-points the outputs cannot take (beyond
// the raw range: cause 7 negative; of another type: cause 44) gets each
// mirror at once, and the log one WARN for the burst with its count once
// the burst is over.
TEST_F(SlaveLayer, ABurstOfRefusedSetpointsIsOneWarnWithItsCount)
{
    kavex::test::FakeClock clock;
    Initialise();
    rig.slaveObjects->addAnalogOutput(rig.core.aout[0], 4000, 0.0f, 200.0f, false); // short float
    kavex::test::LogCapture log;
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
            rig.Receive("32 01 06 00 01 00 A0 0F 00 00 00 96 43 00");  // 300 of 0 ... 200
            rig.Step();
            EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"32 01 47 00 01 00 A0 0F 00 00 00 96 43 00"}));
        } else {
            rig.Receive("30 01 06 00 01 00 A0 0F 00 00 40 00");  // normalised
            rig.Step();
            EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"30 01 6C 00 01 00 A0 0F 00 00 40 00"}));
        }
        clock.AdvanceMs(10);
    }
    rig.Step();
    EXPECT_EQ(Warnings(log), 0) << "the burst goes on";
    EXPECT_FALSE(rig.core.database->hasAnalogOutputCommands(rig.protocol.getEventBufferId()));
    clock.AdvanceMs(Gateway::Commands::RefusalLog::kQuietMs);
    rig.Step();
    EXPECT_EQ(Warnings(log), 1);
    EXPECT_TRUE(log.Contains("Commands refused on the 101 station: 100 in a burst, the first: Set-point "
                             "300.000000 to address 4000: outside the output's range"));
}

// A request whose cause the station does not take for its type (a
// confirmation or termination sent to it, a test command that is no
// activation) is refused with its mirror, cause 45, and nothing of it is
// carried out: no command, set-point or interrogation reaches the core.
TEST_F(SlaveLayer, RequestsWithACauseTheirTypeDoesNotTakeAreRefused)
{
    Initialise();
    rig.slaveObjects->addAnalogOutput(rig.core.aout[0], 4000, 0.0f, 200.0f, false);
    const struct {
        const char* request;
        const char* mirror;
    } cases[] = {
        {"2D 01 07 00 01 00 D0 07 00 01", "2D 01 6D 00 01 00 D0 07 00 01"},  // single command, act. confirmation
        {"2E 01 0A 00 01 00 D1 07 00 02", "2E 01 6D 00 01 00 D1 07 00 02"},  // double command, termination
        {"32 01 0A 00 01 00 A0 0F 00 00 00 48 42 00", "32 01 6D 00 01 00 A0 0F 00 00 00 48 42 00"},
        {"64 01 07 00 01 00 00 00 00 14", "64 01 6D 00 01 00 00 00 00 14"},  // interrogation confirmation
        {"6B 01 03 00 01 00 00 00 00 55 AA 00 00 00 00 01 01 14", "6B 01 6D 00 01 00 00 00 00 55 AA 00 00 00 00 01 01 14"},
    };
    const uint32_t buffer = rig.protocol.getEventBufferId();
    for (const auto& c : cases) {
        rig.Receive(c.request);
        rig.Step();
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{c.mirror})) << c.request;
        EXPECT_TRUE(PolledIndexes(rig.ToCore()).empty()) << c.request;
    }
    EXPECT_FALSE(rig.core.database->hasAnalogOutputCommands(buffer));
    EXPECT_FALSE(rig.core.database->hasDigitalOutputCommands(buffer));
    // The same set-point as an activation is taken.
    rig.Receive("32 01 06 00 01 00 A0 0F 00 00 00 48 42 00");
    EXPECT_TRUE(rig.core.database->hasAnalogOutputCommands(buffer));
}

// A control centre's mistakes (another station's common address, a cause
// a command does not take, an unknown object address, a read command) are
// each refused with the request's mirror every time, and logged as one
// warning per kind and connection, the repetitions at debug level; never
// as errors. After the connection is lost they are warned about again.
TEST_F(SlaveLayer, ACentresMistakesAreWarnedOncePerConnectionAndKind)
{
    Initialise();
    kavex::test::LogCapture log;
    const struct {
        const char* request;
        const char* mirror;
        const char* warning;
    } cases[] = {
        {"2D 01 06 00 07 00 D0 07 00 01", "2D 01 6E 00 07 00 D0 07 00 01", "invalid ASDU address: 7"},
        {"2D 01 05 00 01 00 D0 07 00 01", "2D 01 6D 00 01 00 D0 07 00 01", "Negative confirmation, cause 45, type 45"},
        {"2D 01 06 00 01 00 99 09 00 01", "2D 01 6F 00 01 00 99 09 00 01", "Negative confirmation, cause 47, type 45"},
        {"66 01 05 00 01 00 E8 03 00", "66 01 6C 00 01 00 E8 03 00", "Negative confirmation, cause 44, type 102"},
    };
    auto levels = [&](const std::string& message) {
        std::vector<std::string> out;
        for (const auto& line : log.Lines())
            if (line.message == message)
                out.push_back(line.level);
        return out;
    };
    for (int connection = 0; connection < 2; ++connection) {
        log.Clear();
        for (int round = 0; round < 3; ++round)
            for (const auto& c : cases) {
                rig.Receive(c.request);
                rig.Step();
                EXPECT_EQ(rig.Sent(), (std::vector<std::string>{c.mirror})) << c.request;
            }
        for (const auto& c : cases)
            EXPECT_EQ(levels(c.warning), (std::vector<std::string>{"WARN", "DEBUG", "DEBUG"})) << c.warning;
        for (const auto& line : log.Lines())
            EXPECT_NE(line.level, "ERROR") << line.message;
        rig.link->closeNext = true;
        rig.Step();
    }
    EXPECT_TRUE(LayerRig::Only(rig.ToCore(), 500).empty());
}

TEST_F(SlaveLayer, ClockSynchronisationConfirmedAndHandedToTheCore)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Clock});
    Initialise();
    rig.Receive("67 01 06 00 01 00 00 00 00 F8 76 14 0A 0F 03 14");
    // The core set the clock in the step that took the request.
    ASSERT_EQ(rig.core.timeSyncs.size(), 1u);
    EXPECT_EQ(rig.core.timeSyncs[0],
              pt::ptime(boost::gregorian::date(2020, 3, 15), pt::time_duration(10, 20, 30) + pt::milliseconds(456)));
    rig.Step();
    // The confirmation carries the station's own time (2020-03-11 07:20:30).
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"67 01 07 00 01 00 00 00 00 30 75 14 07 0B 03 14"}));
}

// A time source whose plant does not grant the clock: the clock
// synchronisation is confirmed negatively (cause 7 with P/N) with the
// station's own time, nothing reaches the core, and a warning names the key.
TEST_F(SlaveLayer, ClockSynchronisationWithoutTheClockGrantIsRefused)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    kavex::test::LogCapture log;
    Initialise();
    rig.Receive("67 01 06 00 01 00 00 00 00 F8 76 14 0A 0F 03 14");
    EXPECT_TRUE(LayerRig::Only(rig.ToCore(), 101).empty());
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"67 01 47 00 01 00 00 00 00 30 75 14 07 0B 03 14"}));
    EXPECT_TRUE(log.ContainsFragment("\"clock\" is not granted by the plant (machine-actions)"));
}

// A clock synchronisation is confirmed positively only where the clock was
// set: the port is a time source (a controlled station's unless its port
// refuses time, time-sync-receiving false), the plant grants "clock", the
// time is usable and the core's setting did not fail. Otherwise the
// confirmation is negative (cause 7 with P/N), the clock keeps its time, and
// one warning says why; a repeated refusal on the same connection is DEBUG.
TEST(ControlledStationLayer, ClockSynchronisationIsConfirmedOnlyWhereTheClockWasSet)
{
    using Gateway::System::MachineAction;
    // The XML setup names the protocol a time source, or says nothing of it
    // and the port's time-sync-receiving decides, or says "false", which
    // holds whatever the port says.
    enum class Source { Named, ReceivingPort, RefusingPort, RefusingSetup };
    struct Case {
        const char* name;
        Source source;
        bool granted;
        const char* failure;   // the core's clock setting fails with it
        const char* request;
        bool set;
        const char* why;
    };
    const char* good = "67 01 06 00 01 00 00 00 00 F8 76 14 0A 0F 03 14";
    const Case cases[] = {
        {"named time source", Source::Named, true, "", good, true, ""},
        {"port takes time", Source::ReceivingPort, true, "", good, true, ""},
        {"port refuses time", Source::RefusingPort, true, "", good, false,
         "not carried out: the port takes no time from its centre (time-sync-receiving)"},
        {"setup refuses time, port takes it", Source::RefusingSetup, true, "", good, false,
         "not carried out: the setup takes no time from its centre (TimeSync isEnabled false)"},
        {"not granted", Source::ReceivingPort, false, "", good, false,
         "\"clock\" is not granted by the plant (machine-actions)"},
        {"the setting fails", Source::Named, true, "Setting system time failed: Operation not permitted", good, false,
         "not carried out: Setting system time failed: Operation not permitted"},
        {"time marked invalid", Source::Named, true, "", "67 01 06 00 01 00 00 00 00 F8 76 94 0A 0F 03 14", false,
         "not carried out: the time it carries is not usable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::System::ScopedMachineGrants grants(c.granted ? Gateway::System::MachineGrants{MachineAction::Clock}
                                                              : Gateway::System::MachineGrants{});
        kavex::test::LogCapture log;
        LayerRig rig;
        if (c.source != Source::Named) {
            rig.setup.addSetup(std::make_unique<CSetupGeneralConf>(1, 2, 1, 3, false, false, 0,
                                                                   c.source == Source::RefusingPort, 500));
            rig.protocol.Configure(SetupNode(XMLNode::parseString(
                c.source == Source::RefusingSetup ? "<Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"0\"/></Protocol>"
                                                  : "<Protocol><Type isMaster=\"0\"/></Protocol>",
                "Protocol")));
        }
        rig.core.timeSyncFailure = c.failure;
        rig.Layer();
        rig.Step(2);
        rig.Sent();
        rig.Receive(c.request);
        rig.Step();
        const auto sent = rig.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].substr(0, 8), c.set ? "67 01 07" : "67 01 47");
        EXPECT_EQ(rig.core.timeSyncs.size(), c.set ? 1u : 0u);
        if (*c.why) {
            EXPECT_TRUE(log.ContainsFragment(c.why));
            EXPECT_EQ(Warnings(log), 1) << "one line says why";
        } else {
            EXPECT_EQ(Warnings(log), 0);
        }
        // The same again on the same connection: negative again, no second
        // warning.
        if (!c.set && c.source != Source::ReceivingPort) {
            rig.Receive(c.request);
            rig.Step();
            EXPECT_EQ(rig.Sent().at(0).substr(0, 8), "67 01 47");
            EXPECT_EQ(Warnings(log), 1);
        }
    }
}

// The refusal line names the peer that asked, by its address and port
// number, not the gateway's own listening port.
TEST(ControlledStationLayer, RemoteMaintenanceRefusalNamesThePeer)
{
    kavex::test::LogCapture log;
    LayerRig rig(false, "0.0.0.0");
    rig.channel.GetPort()->SetPeerName("10.0.0.7:50123");
    rig.Layer();
    rig.Step(2);
    rig.Sent();
    rig.Receive("69 01 06 00 01 00 00 00 00 01");
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"69 01 47 00 01 00 00 00 00 01"}));
    EXPECT_TRUE(log.ContainsFragment("Remote maintenance refused from 10.0.0.7:50123: type 105 cause 6"));
    EXPECT_FALSE(log.ContainsFragment("refused from rig-port"));
}

// Remote reset, setup write, setup reads and redirection: taken only from a
// port that admits known clients only, only with the standard's cause and,
// for a reset, a known qualifier; anything else is refused with the
// negative confirmation and a warning naming the port.
TEST(ControlledStationLayer, RemoteMaintenanceOnlyFromAdmittedPeers)
{
    struct Case {
        const char* mask;
        const char* request;
        const char* refusal; // empty: accepted
    };
    const Case cases[] = {
        {"0.0.0.0", "69 01 06 00 01 00 00 00 00 01", "69 01 47 00 01 00 00 00 00 01"},
        {"10.0.0.1", "69 01 03 00 01 00 00 00 00 01", "69 01 6D 00 01 00 00 00 00 01"},
        {"10.0.0.1", "69 01 06 00 01 00 00 00 00 07", "69 01 47 00 01 00 00 00 00 07"},
        {"0.0.0.0", "6E 01 60 00 01 00 0A 00 00 34 12 60", "6E 01 47 00 01 00 0A 00 00 34 12 60"},
        {"0.0.0.0", "64 01 06 00 01 00 00 00 00 23", "64 01 47 00 01 00 00 00 00 23"},
        {"0.0.0.0", "80 01 06 00 01 00 00 00 00 03 00 00 00 00", "80 01 47 00 01 00 00 00 00 03 00 00 00 00"},
        {"10.0.0.1", "69 01 06 00 01 00 00 00 00 01", ""},
    };
    // The restart (1) is granted: what refuses here is the port.
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Reboot});
    for (const auto& c : cases) {
        kavex::test::LogCapture log;
        LayerRig rig(false, c.mask);
        rig.Layer();
        rig.Step(2);
        rig.Sent();
        rig.Receive(c.request);
        rig.Step();
        const auto sent = rig.Sent();
        void* core = static_cast<IGatewayCore*>(&rig.core);
        if (*c.refusal) {
            EXPECT_EQ(sent, (std::vector<std::string>{c.refusal})) << c.request;
            EXPECT_TRUE(log.ContainsFragment("Remote maintenance refused from rig-port")) << c.request;
            EXPECT_FALSE(rig.core.translator.HasData(core)) << c.request;
        } else {
            EXPECT_EQ(sent, (std::vector<std::string>{"69 01 07 00 01 00 00 00 00 01"})) << c.request;
            rig.Step();
            auto reset = rig.core.translator.Pop(core);
            ASSERT_EQ(reset->GetDataType(), 1u);
            EXPECT_EQ(static_cast<Retranslation2::ResetCommand&>(*reset).GetCode(), 1u);
        }
    }
}

// A reset that stops the station or acts on the machine is taken only with
// the plant's grant: the gateway's restarts (1, and 3 with the setup
// cleared), reboot and power-off (100, 101) with "reboot", the service
// address (102) with "network". Granted: the positive confirmation goes first
// and the reset reaches the core after it. Not granted: the negative
// confirmation, a warning, and nothing for the core. The reset of the event
// buffer (2) is its own row: see ResetOfTheEventBufferDropsTheWaitingEvents.
TEST(ControlledStationLayer, MachineResetsNeedTheirGrant)
{
    using Gateway::System::MachineAction;
    using Gateway::System::MachineGrants;
    struct Case {
        uint32_t qualifier;
        MachineGrants grants;
        bool granted;
    };
    const Case cases[] = {
        {100, {}, false},
        {100, {MachineAction::Reboot}, true},
        {101, {MachineAction::Clock, MachineAction::Network}, false},
        {101, {MachineAction::Reboot}, true},
        {102, {MachineAction::Reboot}, false},
        {102, {MachineAction::Network}, true},
        {1, {}, false},
        {1, {MachineAction::Clock, MachineAction::Network}, false},
        {1, {MachineAction::Reboot}, true},
        {3, {}, false},
        {3, {MachineAction::Reboot}, true},
    };
    for (const auto& c : cases) {
        Gateway::System::ScopedMachineGrants grants(c.grants);
        kavex::test::LogCapture log;
        LayerRig rig;
        rig.Layer();
        rig.Step(2);
        rig.Sent();
        char request[64];
        std::snprintf(request, sizeof request, "69 01 06 00 01 00 00 00 00 %02X", c.qualifier);
        rig.Receive(request);
        rig.Step();
        std::string reply = request;
        reply.replace(6, 2, c.granted ? "07" : "47");
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{reply})) << request;
        rig.Step();
        void* core = static_cast<IGatewayCore*>(&rig.core);
        EXPECT_EQ(rig.core.translator.HasData(core), c.granted) << request;
        if (c.granted)
            EXPECT_EQ(static_cast<Retranslation2::ResetCommand&>(*rig.core.translator.Pop(core)).GetCode(),
                      c.qualifier);
        else
            EXPECT_TRUE(log.ContainsFragment("type 105 cause 6, the machine action is not granted by the plant "
                                             "(machine-actions)"))
                << request;
    }
}

// A client that repeats a reset the plant does not grant gets a negative
// confirmation for each, and the journal one warning a minute for each kind
// of machine action: restarts and reboots (1, 100) share "reboot", the
// service address (102) is "network"; the next warning counts the ones
// between.
TEST(ControlledStationLayer, RefusedResetsWarnOnceAMinutePerKind)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    kavex::test::LogCapture log;
    LayerRig rig;
    rig.Layer();
    rig.Step(2);
    rig.Sent();
    const auto refused = [&](uint32_t qualifier) {
        char request[64];
        std::snprintf(request, sizeof request, "69 01 06 00 01 00 00 00 00 %02X", qualifier);
        rig.Receive(request);
        rig.Step();
        std::string reply = request;
        reply.replace(6, 2, "47");
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{reply})) << request;
        rig.clock.AdvanceMs(4000);
    };
    const auto warned = [&log] {
        std::vector<std::string> lines;
        for (const auto& line : log.Lines())
            if (line.level == "WARN")
                lines.push_back(line.message);
        return lines;
    };
    const std::string reboot = "Remote maintenance refused from rig-port 10.0.0.1: type 105 cause 6, the machine action is "
                               "not granted by the plant (machine-actions)";
    for (const uint32_t qualifier : {100u, 100u, 1u, 100u, 1u})
        refused(qualifier);
    EXPECT_EQ(warned(), std::vector<std::string>{reboot});
    refused(102);
    EXPECT_EQ(warned(), (std::vector<std::string>{reboot, reboot}));
    rig.clock.AdvanceMs(30000);
    refused(100);
    EXPECT_EQ(warned().size(), 2u);
    // A minute after the first warning: the next one, with the count.
    rig.clock.AdvanceMs(2000);
    refused(1);
    EXPECT_EQ(warned().back(), reboot + " (5 more refused since the last warning)");
    EXPECT_EQ(warned().size(), 3u);
    void* core = static_cast<IGatewayCore*>(&rig.core);
    EXPECT_FALSE(rig.core.translator.HasData(core));
}

// The reset of the time-tagged event buffer (qualifier 2), granted or not:
// confirmed positively, the events waiting for the centre (the link busy
// meanwhile) are dropped, those already in an ASDU go on their way, one line
// says how many were dropped, the core
// restarts nothing, and the changes after it arrive as ever.
TEST(ControlledStationLayer, ResetOfTheEventBufferDropsTheWaitingEvents)
{
    using Gateway::System::MachineAction;
    for (const Gateway::System::MachineGrants& grants :
         {Gateway::System::MachineGrants{}, Gateway::System::MachineGrants{MachineAction::Reboot}}) {
        Gateway::System::ScopedMachineGrants scope(grants);
        kavex::test::LogCapture log;
        LayerRig rig;
        for (uint32_t i = 0; i < 5; ++i)
            rig.SlaveDi(i, 1000 + i, 1);
        rig.Layer();
        rig.PutCode(50);
        rig.Step(3);
        rig.Sent();
        const uint32_t buffer = rig.protocol.getEventBufferId();
        auto change = [&](uint32_t index, uint8_t state) {
            Database::SDigitalInput value;
            value.value = state;
            value.single = true;
            rig.core.database->addDigitalInput(index, value, true, rig.protocol.getEventLogger());
        };
        // The first change fills the ASDU that waits for the link (it is on
        // its way); the four after it wait in the event buffer.
        rig.link->holdTransmit = true;
        change(0, 2);
        rig.Step(2);
        for (uint32_t i = 1; i < 5; ++i)
            change(i, 2);
        rig.Step(2);
        rig.Receive("69 01 06 00 01 00 00 00 00 02");
        rig.link->holdTransmit = false;
        rig.Step(6);
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 01 03 00 01 00 E8 03 00 01",
                                                        "69 01 07 00 01 00 00 00 00 02"}))
            << "a dropped event was sent";
        void* core = static_cast<IGatewayCore*>(&rig.core);
        EXPECT_FALSE(rig.core.translator.HasData(core)) << "the reset of the event buffer restarted";
        EXPECT_TRUE(rig.core.restarts.empty());
        EXPECT_FALSE(rig.core.database->hasDigitalInputEvents(buffer));
        EXPECT_EQ(rig.core.database->getEventBufferCounts(buffer).backlog, 0u);
        EXPECT_TRUE(log.ContainsFragment("Reset process command 2: 4 events dropped from the event buffer"));
        change(3, 1);
        rig.Step(4);
        const auto after = rig.Sent();
        ASSERT_EQ(after.size(), 1u) << "a change after the reset was lost";
        EXPECT_EQ(after[0].substr(0, 8), "01 01 03") << after[0];
    }
}

// The reset waits for its confirmation: while the link takes nothing (a
// full window of unconfirmed frames) neither goes anywhere; the reset
// reaches the core only after the link took the confirmation.
TEST(ControlledStationLayer, ResetIsCarriedOutOnlyAfterItsConfirmationLeft)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Reboot});
    LayerRig rig;
    rig.Layer();
    rig.Step(2);
    rig.Sent();
    void* core = static_cast<IGatewayCore*>(&rig.core);
    rig.link->holdTransmit = true;
    rig.Receive("69 01 06 00 01 00 00 00 00 64");
    rig.Step(3);
    EXPECT_TRUE(rig.Sent().empty());
    EXPECT_FALSE(rig.core.translator.HasData(core));
    rig.link->holdTransmit = false;
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"69 01 07 00 01 00 00 00 00 64"}));
    rig.Step();
    ASSERT_TRUE(rig.core.translator.HasData(core));
    EXPECT_EQ(static_cast<Retranslation2::ResetCommand&>(*rig.core.translator.Pop(core)).GetCode(), 100u);
}

// A link loss hands every event read from the protocol's event buffer and
// not yet in a confirmed ASDU back to the buffer; the layer drops its copies,
// so each is sent once, after the reconnection, oldest first.
TEST_F(SlaveLayer, LinkLossReleasesUnsentEvents)
{
    Initialise();
    CDatabaseEngine& db = *rig.core.database;
    for (uint32_t i = 0; i < 3; ++i) {
        Database::SDigitalInput value;
        value.value = 2;
        db.addDigitalInput(i, value, true, rig.protocol.getEventLogger());
    }
    const uint32_t buffer = rig.protocol.getEventBufferId();
    rig.link->closeNext = true;
    rig.Step();
    EXPECT_TRUE(rig.Sent().empty());
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 3u);
    rig.Step(4);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 03 03 00 01 00 E8 03 00 01 E9 03 00 01 EA 03 00 01"}));
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 0u);
}

// With nothing to send and nothing queued, one step reads the protocol's
// event buffer itself and asks the core only for output traffic (commands,
// responses, the time-sync notice).
TEST_F(SlaveLayer, IdleStepAsksTheCoreOnlyForOutputTraffic)
{
    Initialise();
    rig.Step();
    std::vector<std::pair<uint32_t, uint32_t>> polls;
    for (const auto& m : LayerRig::Only(rig.ToCore(), 300))
        polls.emplace_back(Image::LoadU32(m.image.data() + 4), Image::LoadU32(m.image.data() + 8));
    EXPECT_EQ(polls, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {3, 1}}));
}

// An event whose message cannot be built (its time tag holds month 13) is
// not left read: it goes back to the event buffer with everything read after
// it, and the station goes on sending.
TEST_F(SlaveLayer, EventThatCannotBeBuiltIsReleased)
{
    Initialise();
    CDatabaseEngine& db = *rig.core.database;
    Database::SDigitalInput value;
    value.value = 2;
    db.addDigitalInput(0, value, true, rig.protocol.getEventLogger());
    db.scanActiveEvents();
    const uint32_t buffer = rig.protocol.getEventBufferId();
    Database::SDigitalInput read;
    ASSERT_EQ(db.readDigitalInput(buffer, read), 0);
    auto broken = DiAt(0, 2, true, pt::ptime(boost::gregorian::date(2020, 3, 15)));
    broken.timetag().bytes[2] = 13;
    rig.Put(1100, broken);
    rig.Step();
    EXPECT_TRUE(rig.Sent().empty());
    EXPECT_EQ(db.readDigitalInput(buffer, read), 0); // handed out again
    rig.Put(1000, Di(1, 2));
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 01 03 00 01 00 E9 03 00 01"}));
}

// An interrogation of a peer whose connection is lost ends with it: the next
// peer gets no termination it did not ask for.
TEST_F(SlaveLayer, InterrogationEndsWithItsConnection)
{
    Initialise();
    rig.Receive(kGiAct);
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{kGiCon}));
    rig.link->closeNext = true;
    rig.Step();
    for (uint32_t i = 0; i < 30; ++i)
        rig.Put(600, Di(i, 2));
    rig.Step(6);
    EXPECT_TRUE(rig.Sent().empty());
}

// The class-1 question of an unbalanced link answers from the protocol's
// event buffer even though the channel maps no input of its own.
TEST_F(SlaveLayer, PendingEventsAnnouncedFromTheEventBuffer)
{
    Initialise();
    EXPECT_FALSE(rig.layer->IsDataImpl(1));
    Database::SDigitalInput value;
    value.value = 2;
    rig.core.database->addDigitalInput(5, value, true, rig.protocol.getEventLogger());
    rig.core.database->scanActiveEvents();
    EXPECT_TRUE(rig.layer->IsDataImpl(1));
    EXPECT_FALSE(rig.layer->IsDataImpl(3));
}

// Class 1 data is what a class 1 poll sends. A command the control centre
// sent through this protocol lies in the protocol's own event buffer as well
// (every buffer sees every command) and is never sent back: it announces
// nothing. Its confirmation does, and so does a command of an output the
// protocol commands itself (a master link).
TEST_F(SlaveLayer, ClassOneCountsOnlyWhatAClassPollSends)
{
    Initialise();
    CDatabaseEngine& db = *rig.core.database;
    const uint32_t buffer = rig.protocol.getEventBufferId();
    Database::SDigitalOutputCommand command;
    command.value = 2;
    command.commandType = Database::CommandExecute;
    command.activation = true;
    db.addDigitalOutputCommand(buffer, 0, command, rig.protocol.getEventLogger());
    Database::SAnalogOutputCommand setpoint;
    setpoint.value = 0.5f;
    setpoint.commandType = Database::CommandExecute;
    db.addAnalogOutputCommand(buffer, 0, setpoint, rig.protocol.getEventLogger());
    ASSERT_TRUE(db.hasDigitalOutputCommands(buffer));
    ASSERT_TRUE(db.hasAnalogOutputCommands(buffer));
    EXPECT_FALSE(rig.layer->IsDataImpl(1));

    Database::SAnalogOutputResponse response;
    response.value = 0.5f;
    response.responseType = Database::ResponseSelectOk;
    db.addAnalogOutputResponse(0, response, rig.protocol.getEventLogger());
    response.responseType = Database::ResponseExecOk;
    db.addAnalogOutputResponse(0, response, rig.protocol.getEventLogger());
    ASSERT_TRUE(db.hasAnalogOutputResponses(buffer));
    EXPECT_TRUE(rig.layer->IsDataImpl(1));
}

TEST_F(SlaveLayer, CommandOfAnOutputItCommandsAnnouncesClassOne)
{
    Initialise();
    rig.MasterDo(3, 5000, false, false);
    Database::SDigitalOutputCommand command;
    command.value = 2;
    command.commandType = Database::CommandExecute;
    command.activation = true;
    rig.core.database->addDigitalOutputCommand(rig.core.database->registerNewEventBuffer(), 3, command,
                                               rig.protocol.getEventLogger());
    EXPECT_TRUE(rig.layer->IsDataImpl(1));
}

// A set-point reaches the database as a command of this protocol; with no
// protocol executing that output the database refuses it at once, and the
// refusal returns as the negative confirmation in the command's own terms.
TEST_F(SlaveLayer, SetpointReachesTheDatabaseAndItsConfirmationReturns)
{
    Initialise();
    rig.slaveObjects->addAnalogOutput(rig.core.aout[0], 4000, 0.0f, 200.0f, false);
    rig.slaveObjects->addAnalogOutput(rig.core.aout[1], 4001, 0.0f, 0.0f, false);
    rig.Receive("32 01 06 00 01 00 A0 0F 00 00 00 48 42 00"); // 50.0, execute
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"32 01 47 00 01 00 A0 0F 00 00 00 48 42 00"}));
    rig.Receive("31 01 06 00 01 00 A1 0F 00 D2 04 80"); // scaled 1234, select
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"31 01 47 00 01 00 A1 0F 00 D2 04 80"}));
}

// A set-point that reached the database through a master link (no slave link
// has its address) gets a response this line cannot answer: it is logged and
// taken, the step goes on, and the next confirmation still gets through. A
// command response from the core for an output without slave link is dropped
// the same way, before anything is built.
TEST_F(SlaveLayer, ResponsesWithoutSlaveLinkAreDroppedAndTheNextGetsThrough)
{
    Initialise();
    rig.masterObjects->addAnalogOutput(rig.core.aout[0], 4000, 0, 0.0f, 200.0f, 0.0f, 200.0f, false, 2, "");
    rig.slaveObjects->addAnalogOutput(rig.core.aout[1], 4001, 0.0f, 0.0f, false);
    kavex::test::LogCapture log;
    rig.Receive("32 01 06 00 01 00 A0 0F 00 00 00 48 42 00"); // 50.0 to 4000, execute
    ASSERT_NO_THROW(rig.Step());
    EXPECT_TRUE(rig.Sent().empty());
    EXPECT_TRUE(log.ContainsFragment("AO resp id: " + std::to_string(rig.core.aout[0]->getIndex())
                                     + " has no slave link, confirmation dropped"));
    EXPECT_FALSE(rig.protocol.hasAnalogOutputResponse());
    rig.Receive("31 01 06 00 01 00 A1 0F 00 D2 04 80"); // scaled 1234 to 4001, select
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"31 01 47 00 01 00 A1 0F 00 D2 04 80"}));

    rig.Put(501, Response(3, 0x22)); // output 3 has no slave link
    rig.Put(501, Response(0, 0x22));
    ASSERT_NO_THROW(rig.Step(2));
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"2D 01 07 00 01 00 D0 07 00 01"}));
}

// ---------------------------------------------------------------- master

TEST(ControllingStationLayer, InterrogationWithoutStatusDi)
{
    LayerRig rig(true);
    rig.MasterDi(3, 100);
    rig.Layer();
    rig.Step(3);
    const auto sent = rig.Sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), std::string(kGiAct)), sent.end());
}

TEST(ControllingStationLayer, ProcessDataAndConfirmationsReachTheCore)
{
    LayerRig rig(true);
    rig.MasterDi(3, 100);
    rig.MasterDo(2, 3000, false, true);
    rig.Layer();
    rig.Step(2);
    rig.ToCore();

    rig.Receive("1E 01 03 00 01 00 64 00 00 01 F8 76 14 0A 0F 03 14");
    auto di = LayerRig::Only(rig.ToCore(), 1000);
    ASSERT_EQ(di.size(), 1u);
    protToCore::SEventDigitalInputWithTimetag event;
    ASSERT_TRUE(protocol::Event::ReadImage(di[0].image.data(), static_cast<uint32_t>(di[0].image.size()), event));
    EXPECT_EQ(event.event().getIndex(), 3u);
    EXPECT_EQ(event.event().getValue(), 2);
    EXPECT_TRUE(event.event().isSingle());
    EXPECT_TRUE(event.event().isSpontaneous());
    EXPECT_EQ(event.getTime(),
              pt::ptime(boost::gregorian::date(2020, 3, 15), pt::time_duration(10, 20, 30) + pt::milliseconds(456)));

    // A deactivation confirmation ends the database's command (activation
    // clear) instead of being dropped, with the device's own P/N bit:
    // positive when it withdrew the command, negative when it had nothing
    // to withdraw.
    const struct {
        const char* frame;
        uint8_t negative;
    } deactivations[] = {{"2D 01 09 00 01 00 B8 0B 00 00", 0x00}, {"2D 01 49 00 01 00 B8 0B 00 00", 0x08}};
    for (const auto& d : deactivations) {
        SCOPED_TRACE(d.frame);
        rig.Receive(d.frame);
        const auto withdrawn = LayerRig::Only(rig.ToCore(), 501);
        ASSERT_EQ(withdrawn.size(), 1u);
        EXPECT_EQ(Image::LoadU32(withdrawn[0].image.data() + 4), 2u);
        EXPECT_EQ(withdrawn[0].image[8] & 0x28, d.negative);
    }

    rig.Receive("2D 01 0A 00 01 00 B8 0B 00 01");
    auto responses = LayerRig::Only(rig.ToCore(), 501);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].image[8], 0x32); // ON, done, activation
}

TEST(ControllingStationLayer, CommandsToTheDevice)
{
    LayerRig rig(true);
    rig.MasterDo(2, 3000, false, true);
    rig.MasterDo(3, 3001, true, false);
    rig.Layer();
    rig.Step(2);
    rig.Sent();
    rig.ToCore();
    coreToProt::SEventDigitalOutputCommand select;
    select.setIndex(2);
    select.setFlags(0x02 | 0x04 | 0x08);
    rig.Put(500, select);
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"2D 01 06 00 01 00 B8 0B 00 81"}));
    // Select on an object without select before operate: answered at once.
    coreToProt::SEventDigitalOutputCommand noSelect;
    noSelect.setIndex(3);
    noSelect.setFlags(0x01 | 0x04 | 0x08);
    rig.Put(500, noSelect);
    rig.Step();
    EXPECT_TRUE(rig.Sent().empty());
    const auto responses = LayerRig::Only(rig.ToCore(), 501);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].image[8], 0x01 | 0x04 | 0x20);
}

// A device that refuses what it got (its mirror with P/N and cause 44 to
// 47) is known by its cause: one warning naming the cause per kind and
// connection, never an unknown cause; a refused command's mirror is its
// negative confirmation.
TEST(ControllingStationLayer, ADevicesRefusalIsNamedByItsCause)
{
    LayerRig rig(true);
    rig.MasterDo(2, 3000, false, true);
    rig.Layer();
    rig.Step(2);
    rig.Sent();
    rig.ToCore();
    kavex::test::LogCapture log;
    for (int i = 0; i < 2; ++i)
        rig.Receive("2D 01 6E 00 01 00 B8 0B 00 81"); // unknown common address, P/N
    rig.Receive("2D 01 6F 00 01 00 B8 0B 00 81");     // unknown object address, P/N
    std::vector<std::string> warnings;
    for (const auto& line : log.Lines())
        if (line.level == "WARN")
            warnings.push_back(line.message);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Refused by the device: cause 46, type 45",
                                                  "Refused by the device: cause 47, type 45"}));
    EXPECT_FALSE(log.ContainsFragment("unknown message cause"));
    const auto responses = LayerRig::Only(rig.ToCore(), 501);
    ASSERT_EQ(responses.size(), 3u);
    for (const auto& response : responses) {
        EXPECT_EQ(Image::LoadU32(response.image.data() + 4), 2u);
        // Select, negative, no termination, activation.
        EXPECT_EQ(response.image[8] & 0x3C, 0x04 | 0x08 | 0x20);
    }
}

// The pair's force at a side's force address: an execute of a single
// command from a centre the plant grants it goes to the pair (ON: force that
// side, OFF: end its force) and is confirmed and terminated at once where
// the pair takes it; everything else is refused with its mirror and nothing
// reaches the pair or the core.
TEST_F(SlaveLayer, ThePairsForceGoesToThePairOnlyFromAGrantedCentre)
{
    Initialise();
    std::vector<Gateway::System::PairOrder> orders;
    auto verdict = Gateway::System::PairOrderVerdict::Done;
    const auto install = [&](const std::string& granted) {
        Gateway::System::PairForceObjects objects;
        objects.address[0] = 4001;
        objects.address[1] = 4002;
        objects.centres = {granted};
        Gateway::System::SetPairOrders(objects, [&](const Gateway::System::PairOrder& order) {
            orders.push_back(order);
            return Gateway::System::PairOrderAnswer{verdict, "the partner is heard on no path"};
        });
    };
    // The station goes by its port's name (the protocol's PortName), which
    // the plant's force-centres names, not by its comment.
    rig.protocol.Configure(SetupNode(XMLNode::parseString(
        "<Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"1\"/><PortName>scada</PortName></Protocol>",
        "Protocol")));
    const std::string centre = "scada";
    ASSERT_NE(rig.protocol.getComment(), centre);
    const struct {
        const char* what;
        bool granted;
        Gateway::System::PairOrderVerdict verdict;
        const char* request;
        std::vector<std::string> sent;
        int force;  // the order the pair got: -1 none, 0 end, 1 force
        int side;
    } cases[] = {
        {"ON at b's address forces b", true, Gateway::System::PairOrderVerdict::Done, "2D 01 06 00 01 00 A2 0F 00 01",
         {"2D 01 07 00 01 00 A2 0F 00 01", "2D 01 0A 00 01 00 A2 0F 00 01"}, 1, 1},
        {"OFF at a's address ends a's force", true, Gateway::System::PairOrderVerdict::Done,
         "3A 01 06 00 01 00 A1 0F 00 00 00 00 00 00 00 00 00",
         {"3A 01 07 00 01 00 A1 0F 00 00 00 00 00 00 00 00 00", "3A 01 0A 00 01 00 A1 0F 00 00 00 00 00 00 00 00 00"},
         0, 0},
        {"the pair cannot take it", true, Gateway::System::PairOrderVerdict::Refused, "2D 01 06 00 01 00 A2 0F 00 01",
         {"2D 01 47 00 01 00 A2 0F 00 01"}, 1, 1},
        {"a centre not granted", false, Gateway::System::PairOrderVerdict::Done, "2D 01 06 00 01 00 A2 0F 00 01",
         {"2D 01 47 00 01 00 A2 0F 00 01"}, -1, 0},
        {"a select", true, Gateway::System::PairOrderVerdict::Done, "2D 01 06 00 01 00 A2 0F 00 81",
         {"2D 01 47 00 01 00 A2 0F 00 81"}, -1, 0},
        {"a deactivation", true, Gateway::System::PairOrderVerdict::Done, "2D 01 08 00 01 00 A2 0F 00 01",
         {"2D 01 49 00 01 00 A2 0F 00 01"}, -1, 0},
        {"a double command", true, Gateway::System::PairOrderVerdict::Done, "2E 01 06 00 01 00 A2 0F 00 02",
         {"2E 01 6C 00 01 00 A2 0F 00 02"}, -1, 0},
        {"a set-point", true, Gateway::System::PairOrderVerdict::Done, "30 01 06 00 01 00 A2 0F 00 00 40 00",
         {"30 01 6C 00 01 00 A2 0F 00 00 40 00"}, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install(c.granted ? centre : "another centre");
        verdict = c.verdict;
        orders.clear();
        rig.Receive(c.request);
        rig.Step(3);
        EXPECT_EQ(rig.Sent(), c.sent);
        ASSERT_EQ(orders.size(), c.force < 0 ? 0u : 1u);
        if (c.force >= 0) {
            EXPECT_EQ(orders[0].force, c.force == 1);
            EXPECT_EQ(orders[0].side, c.side);
            EXPECT_EQ(orders[0].who, "the centre " + centre);
        }
        EXPECT_TRUE(LayerRig::Only(rig.ToCore(), 500).empty()) << "no command reaches the core";
    }
    // A grant of the station's comment grants nothing, nor one of a port
    // the setup does not name.
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "granted by its comment" : "no port name");
        if (!named)
            rig.protocol.Configure(SetupNode(XMLNode::parseString(
                "<Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"1\"/></Protocol>", "Protocol")));
        install(rig.protocol.getComment());
        verdict = Gateway::System::PairOrderVerdict::Done;
        orders.clear();
        rig.Receive("2D 01 06 00 01 00 A2 0F 00 01");
        rig.Step(3);
        EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"2D 01 47 00 01 00 A2 0F 00 01"}));
        EXPECT_TRUE(orders.empty());
    }
    // Without a pair the address is an address like any: no output there.
    Gateway::System::ClearPairOrders();
    rig.Receive("2D 01 06 00 01 00 A2 0F 00 01");
    rig.Step();
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"2D 01 6F 00 01 00 A2 0F 00 01"}));
}
