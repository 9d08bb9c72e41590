// A controlled station reads the changes of its event buffer in the step
// that sends them and acknowledges them to the database itself: a burst
// larger than an ASDU, a peer that confirms late, a history that overflows
// while a change waits for its confirmation and two stations on the same
// database each get every change exactly once and in order; a flood the
// event journal cannot hold leaves a balanced or an unbalanced centre the
// true image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "LayerRig.h"
#include "LogCapture.h"
#include "MemoryJournalDisk.h"
#include "database/journal/EventJournal.h"
#include "iec/ft12/CIec101LinkLayers.h"

using namespace kavex::test::iec;

namespace {

// One object of a sent ASDU: its address and its value (the quality octet
// of a single point, the float of a short floating point value).
struct Sent {
    uint32_t address;
    float value;
    bool operator==(const Sent& other) const { return address == other.address && value == other.value; }
};

// The objects of the ASDUs a rig sent (M_SP_NA_1 and M_ME_NC_1, two-octet
// cause and common address, three-octet object addresses, no sequence).
std::vector<Sent> Objects(const std::vector<ByteVector>& asdus)
{
    std::vector<Sent> out;
    for (const ByteVector& asdu : asdus) {
        const uint32_t n = asdu[1] & 0x7F;
        const std::size_t element = asdu[0] == 13 ? 5 : 1;
        std::size_t at = 6;
        for (uint32_t i = 0; i < n && at + 3 + element <= asdu.size(); ++i) {
            const uint32_t address = asdu[at] | asdu[at + 1] << 8 | asdu[at + 2] << 16;
            float value = asdu[at + 3];
            if (asdu[0] == 13)
                std::memcpy(&value, &asdu[at + 3], sizeof value);
            out.push_back(Sent{address, value});
            at += 3 + element;
        }
    }
    return out;
}

void StoreDi(LayerRig& rig, uint32_t index, uint8_t value)
{
    Database::SDigitalInput record;
    record.value = value;
    rig.core.database->addDigitalInput(index, record, true, rig.protocol.getEventLogger());
}

void StoreAi(LayerRig& rig, uint32_t index, float value)
{
    Database::SAnalogInput record;
    record.value = value;
    rig.core.database->addAnalogInput(index, record, true, rig.protocol.getEventLogger());
}

// The rig's station initialised by the core, its start-up ASDUs forgotten.
void Initialise(LayerRig& rig)
{
    rig.Layer();
    rig.PutCode(50);
    rig.Step(3);
    rig.Sent();
    rig.ToCore();
}

Database::SDigitalInput g_read;

} // namespace

// 300 changes of single points and 3 measured values, more than five ASDUs
// hold: the single points leave first, oldest first, in full ASDUs, then the
// measured values; every change once, each consumed when its ASDU is
// confirmed, and nothing asked of the core or acknowledged through it.
TEST(EventBufferRoad, ABurstLargerThanAnAsduLeavesOnceAndInOrder)
{
    RigCore core(300);
    LayerRig rig(false, "10.0.0.1", false, &core);
    for (uint32_t i = 0; i < 300; ++i)
        rig.SlaveDi(i, 1000 + i, 1);
    for (uint32_t i = 0; i < 3; ++i)
        rig.SlaveAi(i, 5000 + i, 0, 100, 1);
    Initialise(rig);
    for (uint32_t i = 0; i < 300; ++i)
        StoreDi(rig, i, i % 2 ? 2 : 1);
    for (uint32_t i = 0; i < 3; ++i)
        StoreAi(rig, i, 10.0f + static_cast<float>(i));
    const uint32_t buffer = rig.protocol.getEventBufferId();
    ASSERT_EQ(core.database->getEventBufferCounts(buffer).backlog, 303u);

    uint32_t steps = 0;
    while (core.database->getEventBufferCounts(buffer).backlog > 0 && steps < 100) {
        rig.Step();
        ++steps;
    }
    EXPECT_LT(steps, 100u);
    const std::vector<ByteVector> asdus = rig.link->sent;
    ASSERT_GT(asdus.size(), 5u);
    std::vector<Sent> expected;
    for (uint32_t i = 0; i < 300; ++i)
        expected.push_back(Sent{1000 + i, i % 2 ? 1.0f : 0.0f});
    for (uint32_t i = 0; i < 3; ++i)
        expected.push_back(Sent{5000 + i, 10.0f + static_cast<float>(i)});
    EXPECT_EQ(Objects(asdus), expected);
    for (std::size_t i = 0; i + 1 < asdus.size(); ++i)
        if (asdus[i][0] == asdus[i + 1][0]) {
            EXPECT_TRUE(asdus[i].size() + 4 > rig.link->GetMaxAsduLength() || (asdus[i][1] & 0x7F) == 127)
                << "ASDU " << i << " not full";
        }
    EXPECT_EQ(core.database->readDigitalInput(buffer, g_read), -1);
    const auto messages = rig.ToCore();
    EXPECT_TRUE(LayerRig::Only(messages, 50).empty());
    for (const auto& poll : LayerRig::Only(messages, 300))
        EXPECT_EQ(Image::LoadU32(poll.image.data() + 4), 3u);
}

// A peer that confirms late: a change waits in the database until its
// frame is confirmed, and the object's next change leaves only then, after
// it; a frame lost unconfirmed hands its changes out again, once.
TEST(EventBufferRoad, APeerConfirmingLateGetsEachChangeOnceInOrder)
{
    LayerRig rig(false, "10.0.0.1", true);
    rig.SlaveDi(0, 1000, 1);
    rig.SlaveDi(1, 1001, 1);
    Initialise(rig);
    auto& link = static_cast<TaggingRigLink&>(*rig.link);
    const uint32_t buffer = rig.protocol.getEventBufferId();
    CDatabaseEngine& db = *rig.core.database;

    StoreDi(rig, 0, 2);
    rig.Step();
    const uint64_t first = link.tag;
    StoreDi(rig, 0, 1); // the same object again, its first change unconfirmed
    StoreDi(rig, 1, 2);
    rig.Step(3);
    const uint64_t second = link.tag;
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 01 03 00 01 00 E8 03 00 01", "01 01 03 00 01 00 E9 03 00 01"}));
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 3u);

    link.outcome(first, true);
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 2u);
    rig.Step(2);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 01 03 00 01 00 E8 03 00 00"}));

    // The connection dies before the last two frames are confirmed.
    link.outcome(second, false);
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 2u);
    rig.Step(3);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 02 03 00 01 00 E9 03 00 01 E8 03 00 00"}));
    link.outcome(link.tag, true);
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 0u);
    rig.Step(3);
    EXPECT_TRUE(rig.Sent().empty());
}

// The history of an object overflows while its change waits for the peer:
// the changes the history dropped are counted lost, none is sent twice, and
// the rest follow oldest first once the peer confirms.
TEST(EventBufferRoad, AnOverflowWhileUnconfirmedKeepsTheOverflowRules)
{
    LayerRig rig(false, "10.0.0.1", true);
    rig.SlaveAi(0, 5000, 0, 100, 1);
    Initialise(rig);
    auto& link = static_cast<TaggingRigLink&>(*rig.link);
    const uint32_t buffer = rig.protocol.getEventBufferId();
    CDatabaseEngine& db = *rig.core.database;

    StoreAi(rig, 0, 1.0f);
    rig.Step();
    ASSERT_EQ(Objects(link.sent), (std::vector<Sent>{{5000, 1.0f}}));
    link.sent.clear();
    for (int v = 2; v <= 20; ++v)
        StoreAi(rig, 0, static_cast<float>(v));
    rig.Step(3);
    EXPECT_TRUE(link.sent.empty()); // the object's change in flight goes first
    const uint64_t lost = db.getEventBufferCounts(buffer).lost;
    EXPECT_GT(lost, 0u);

    link.outcome(link.tag, true);
    for (int i = 0; i < 40 && db.getEventBufferCounts(buffer).backlog > 0; ++i) {
        rig.Step();
        link.outcome(link.tag, true);
    }
    // The history holds the newest depth + 1 changes: those follow, oldest
    // first; every older one was dropped (the one in flight among them) and
    // counted.
    std::vector<Sent> expected;
    const uint32_t kept = CDatabaseEngine::AnalogInputDepth + 1;
    for (uint32_t v = 20 - kept + 1; v <= 20; ++v)
        expected.push_back(Sent{5000, static_cast<float>(v)});
    EXPECT_EQ(Objects(link.sent), expected);
    EXPECT_EQ(lost, 20u - kept);
    EXPECT_EQ(db.getEventBufferCounts(buffer).lost, lost);
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 0u);
}

// Two stations on one database, one confirming at once and one late: each
// gets every change once, in order, whatever the other one does.
TEST(EventBufferRoad, TwoConsumersEachGetEveryChangeOnce)
{
    RigCore core;
    LayerRig quick(false, "10.0.0.1", false, &core, "quick");
    LayerRig slow(false, "10.0.0.1", true, &core, "slow");
    for (LayerRig* rig : {&quick, &slow}) {
        for (uint32_t i = 0; i < 40; ++i)
            rig->SlaveDi(i, 1000 + i, 1);
        Initialise(*rig);
    }
    auto& slowLink = static_cast<TaggingRigLink&>(*slow.link);
    std::vector<Sent> expected;
    for (uint32_t round = 0; round < 3; ++round)
        for (uint32_t i = 0; i < 40; ++i) {
            const uint8_t value = (i + round) % 2 ? 2 : 1;
            StoreDi(quick, i, value);
            expected.push_back(Sent{1000 + i, value == 2 ? 1.0f : 0.0f});
            // Both step between the changes; the slow one confirms every
            // tenth step only.
            if (i % 7 == 0) {
                quick.Step();
                slow.Step();
                if (i % 10 == 0)
                    slowLink.outcome(slowLink.tag, true);
            }
        }
    for (int i = 0; i < 60; ++i) {
        quick.Step();
        slow.Step();
        slowLink.outcome(slowLink.tag, true);
    }
    for (LayerRig* rig : {&quick, &slow}) {
        std::vector<Sent> sent = Objects(rig->link->sent);
        // Per object the changes arrive in order and once each.
        std::map<uint32_t, std::vector<float>> perObject, expectedPerObject;
        for (const Sent& s : sent)
            perObject[s.address].push_back(s.value);
        for (const Sent& s : expected)
            expectedPerObject[s.address].push_back(s.value);
        EXPECT_EQ(perObject, expectedPerObject) << rig->protocol.getId();
        EXPECT_EQ(core.database->getEventBufferCounts(rig->protocol.getEventBufferId()).backlog, 0u);
        EXPECT_EQ(core.database->getEventBufferCounts(rig->protocol.getEventBufferId()).lost, 0u);
    }
}

// A burst larger than an ASDU when the connection dies: the changes in the
// unconfirmed frame and the one held for the next ASDU go back to the
// database together and follow again once each, oldest first.
TEST(EventBufferRoad, ALinkLossWithAChangeHeldSendsEachOnce)
{
    LayerRig rig(false, "10.0.0.1", true);
    for (uint32_t i = 0; i < 70; ++i)
        rig.SlaveDi(i, 1000 + i, 1);
    Initialise(rig);
    auto& link = static_cast<TaggingRigLink&>(*rig.link);
    const uint32_t buffer = rig.protocol.getEventBufferId();
    for (uint32_t i = 0; i < 70; ++i)
        StoreDi(rig, i, 2);
    rig.Step();
    ASSERT_EQ(link.sent.size(), 1u);
    const std::size_t first = Objects(link.sent).size();
    ASSERT_LT(first, 70u); // one held for the next ASDU
    link.sent.clear();
    link.outcome(link.tag, false);
    EXPECT_EQ(rig.core.database->getEventBufferCounts(buffer).backlog, 70u);
    for (int i = 0; i < 6; ++i) {
        rig.Step();
        link.outcome(link.tag, true);
    }
    std::vector<Sent> expected;
    for (uint32_t i = 0; i < 70; ++i)
        expected.push_back(Sent{1000 + i, 1.0f});
    EXPECT_EQ(Objects(link.sent), expected);
    EXPECT_EQ(rig.core.database->getEventBufferCounts(buffer).backlog, 0u);
}


// Changes of objects the station does not report are consumed as they are
// read: they never go out, never wait in the buffer and never overflow an
// object's history.
TEST(EventBufferRoad, ChangesOfObjectsTheStationDoesNotReportAreConsumed)
{
    LayerRig rig;
    rig.SlaveDi(0, 1000, 1);
    Initialise(rig);
    const uint32_t buffer = rig.protocol.getEventBufferId();
    for (int round = 0; round < 30; ++round) {
        StoreDi(rig, 1, round % 2 ? 2 : 1);
        StoreDi(rig, 2, round % 2 ? 2 : 1);
        rig.Step();
    }
    StoreDi(rig, 0, 2);
    rig.Step(2);
    EXPECT_EQ(rig.Sent(), (std::vector<std::string>{"01 01 03 00 01 00 E8 03 00 01"}));
    EXPECT_EQ(rig.core.database->getEventBufferCounts(buffer).backlog, 0u);
    EXPECT_EQ(rig.core.database->getEventBufferCounts(buffer).lost, 0u);
}

namespace event_buffer_flood {

// An unbalanced secondary link whose frames the test replaces: it sends the
// ASDU it is offered, tagged; the centre's next poll confirms it (Confirm).
class ClassPolledLink : public CIec101UBLinkLayerSlave {
public:
    ClassPolledLink() : CIec101UBLinkLayerSlave(1, 1, 0) { CommunicationOk(); }
    ELinkLayerMessage main(int32_t, uint8_t*, uint32_t*, uint32_t, uint8_t* tx, uint32_t txLength, bool) override
    {
        if (txLength == 0)
            return NoEvent;
        sent.emplace_back(tx, tx + txLength);
        ++tag;
        return ConfirmedPositive;
    }
    void AsduProcessed(bool) override {}
    bool IsTransmitPending() override { return false; }
    uint64_t SentFrameTag() const override { return tag; }
    void SetFrameOutcome(Outcome handler) override { outcome = std::move(handler); }
    void Confirm()
    {
        if (outcome && tag > confirmed)
            outcome(confirmed = tag, true);
    }

    std::vector<ByteVector> sent;
    uint64_t tag = 0;
    uint64_t confirmed = 0;
    Outcome outcome;
};

// One single point as the centre received it: object address, 1 ON / 0 OFF,
// the cause.
struct Point {
    uint32_t address;
    int value;
    int cause;
};

// The single points (M_SP_NA_1, with or without the sequence bit) of the
// ASDUs, for a link of the given cause, common address and object address
// lengths.
std::vector<Point> SinglePoints(const std::vector<ByteVector>& asdus, std::size_t causeLength,
                                std::size_t commonLength, std::size_t objectLength)
{
    std::vector<Point> out;
    for (const ByteVector& asdu : asdus) {
        const std::size_t header = 2 + causeLength + commonLength;
        if (asdu.size() < header || asdu[0] != 1)
            continue;
        const bool sequence = (asdu[1] & 0x80) != 0;
        const uint32_t n = asdu[1] & 0x7F;
        std::size_t at = header;
        uint32_t address = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (!sequence || i == 0) {
                if (at + objectLength > asdu.size())
                    break;
                address = 0;
                for (std::size_t b = 0; b < objectLength; ++b)
                    address |= uint32_t(asdu[at + b]) << (8 * b);
                at += objectLength;
            } else {
                ++address;
            }
            if (at >= asdu.size())
                break;
            out.push_back(Point{address, asdu[at] & 1, asdu[2] & 0x3F});
            ++at;
        }
    }
    return out;
}

} // namespace event_buffer_flood

// A flood the event journal cannot hold on a 101 line, balanced (the
// station sends on its own) and unbalanced (the centre polls class 1 while
// the station has class 1 data, else class 2): the journal keeps 100
// events, so the changes of the objects that changed first are dropped
// before the centre took them. Once the centre has taken everything, each
// object's last value is the process image's, the present values came once
// each with cause 20 after the changes that were kept, and one WARN counts
// what was lost.
TEST(EventBufferRoad, AFloodTheJournalCannotHoldLeavesA101CentreTheTrueImage)
{
    using namespace event_buffer_flood;
    namespace journal = Database::Journal;
    struct Case {
        const char* name;
        bool unbalanced;
        // Octets of the cause, the common address and the object address.
        std::size_t cause, common, object;
    };
    // Each line in a call of its own: a failed assertion ends its line only.
    auto flood = [](const Case& c) {
        kavex::test::LogCapture log;
        constexpr uint32_t kPoints = 20;
        RigCore core(kPoints);
        LayerRig rig(false, "10.0.0.1", false, &core);
        for (uint32_t i = 0; i < kPoints; ++i)
            rig.SlaveDi(i, 100 + i, 1);
        journal::JournalOptions small;
        small.capacityEvents = 100;
        small.capacityBytes = 64 << 10;
        small.segmentBytes = 2048;
        auto events = std::make_shared<journal::EventJournal>(std::make_shared<kavex::test::MemoryJournalDisk>(), small,
                                                              log4cxx::Logger::getLogger("journal"));
        core.database->AttachJournal(events);
        struct Detach {
            CDatabaseEngine& database;
            ~Detach() { database.AttachJournal(nullptr); }
        } detach{*core.database};
        const uint32_t buffer = rig.protocol.getEventBufferId();
        core.database->setJournalRoad(buffer, "station", 7);

        ClassPolledLink polled;
        std::unique_ptr<CIec101DataLayer> own;
        if (c.unbalanced) {
            own = std::make_unique<CIec101DataLayer>(&rig.protocol, &polled, &rig.toProtocol, &rig.toCore, &rig.master,
                                                     &rig.slave, false, 1, 2, 1, false, false);
            polled.SetDataLayer(own.get());
        }
        CIec101DataLayer& layer = c.unbalanced ? *own : rig.Layer();
        std::vector<ByteVector>& sent = c.unbalanced ? polled.sent : rig.link->sent;
        // The core answers the station's reads of the image as the channel
        // does: each digital input's present value.
        auto serveReads = [&] {
            for (const CoreMessage& read : LayerRig::Only(rig.ToCore(), protToCore::POLL_INPUT_STATUS)) {
                if (Image::LoadU32(read.image.data() + 4) != protToCore::OBJECT_DIGITAL_INPUT)
                    continue;
                const uint32_t index = Image::LoadU32(read.image.data() + 8);
                Database::SDigitalInput value;
                core.database->reportDigitalInputValue(index, value);
                coreToProt::SEventDigitalInput status;
                status.setData(index, value.value, value.notTopical, value.invalid, value.single);
                rig.Put(coreToProt::DIGITAL_INPUT_STATUS, status);
            }
        };
        auto step = [&] {
            serveReads();
            if (c.unbalanced) {
                polled.Confirm();
                if (layer.IsData(1) || layer.IsData(2))
                    layer.RequestData(layer.IsData(1) ? 1 : 2);
            }
            layer.main();
        };
        auto taken = [&] {
            return core.database->getEventBufferCounts(buffer).backlog == 0 && !layer.IsData(1) && !layer.IsData(2);
        };
        rig.PutCode(50);
        for (int i = 0; i < 3; ++i)
            layer.main();
        // The centre takes one change: the road is served.
        StoreDi(rig, 0, 2);
        for (int i = 0; i < 20 && !taken(); ++i)
            step();
        ASSERT_TRUE(taken());
        sent.clear();

        // The flood: every other point goes ON once, then point 0 toggles a
        // thousand times (ending OFF); the station steps not meanwhile.
        for (uint32_t i = 1; i < kPoints; i += 2)
            StoreDi(rig, i, 2);
        for (int n = 0; n < 1000; ++n)
            StoreDi(rig, 0, n % 2 == 0 ? 2 : 1);
        ASSERT_GT(core.database->getEventBufferLost(buffer), 0u);

        int steps = 0;
        for (; steps < 500 && !taken(); ++steps)
            step();
        ASSERT_TRUE(taken()) << steps << " steps";
        for (int i = 0; i < 20; ++i)
            step();

        const std::vector<Point> points = SinglePoints(sent, c.cause, c.common, c.object);
        std::map<uint32_t, int> image, present;
        std::size_t firstPresent = points.size(), lastChange = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            image[points[i].address] = points[i].value;
            if (points[i].cause == 20) {
                ++present[points[i].address];
                firstPresent = std::min(firstPresent, i);
            } else {
                lastChange = i;
            }
        }
        for (uint32_t i = 0; i < kPoints; ++i) {
            Database::SDigitalInput value;
            core.database->getDigitalInputValue(i, value);
            ASSERT_TRUE(image.count(100 + i)) << "point " << i << " never sent after the flood";
            EXPECT_EQ(image[100 + i], value.value == 2 ? 1 : 0) << "point " << i;
            EXPECT_EQ(present[100 + i], 1) << "point " << i << ": its present value once, cause 20";
        }
        EXPECT_EQ(present.size(), std::size_t(kPoints));
        EXPECT_LT(lastChange, firstPresent) << "the present values follow the changes that were kept";
        std::size_t warnings = 0;
        for (const auto& line : log.Lines())
            warnings += line.level == "WARN" && line.message.rfind("Event buffer lost ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(log.Count("Present values sent after lost events"), 1u);
    };
    for (const Case& c : {Case{"balanced", false, 2, 2, 3}, Case{"unbalanced", true, 1, 1, 2}}) {
        SCOPED_TRACE(c.name);
        flood(c);
    }
}
