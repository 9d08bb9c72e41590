// Our 104 controlled station reading its events from the event journal, in
// front of a centre written in bytes that confirms as lib60870-C's client
// does at its defaults (every w = 8 I frames, otherwise after t2 = 10 s):
//  - a flood the journal cannot hold loses history, never the centre's
//    image: the station sends the present value of every object after the
//    changes still waiting, unasked (cause 20);
//  - a backlog leaves at the pace of the centre's window: the station never
//    stops with room in the window while events wait (which would leave the
//    centre waiting for its t2 before confirming).
// The simulated time counts 2 ms per pass of the main tick and 10 s per t2
// the centre had to wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sys/socket.h>

#include "Invariant.h"
#include "LogCapture.h"
#include "Station104.h"
#include "TempDir.h"
#include "database/journal/EventJournal.h"
#include "database/journal/JournalDisk.h"
#include "iec/PairSide.h"
#include "iec/link104/Iec104Link.h"
#include "iec/link104/PeerLoop.h"

namespace kavex::test::iec::journal_road {

namespace journal = Database::Journal;

// One single point as it arrived: object address, 1 ON / 0 OFF, the cause.
struct Point {
    int ioa;
    int value;
    int cot;
};

// A centre in bytes: STARTDT, answers test frames, confirms every w I frames
// (Settle), or after its t2 when nothing more comes.
class Centre {
public:
    explicit Centre(uint16_t port) : socket(Tcp::Connect(port)) {}
    void Send(const ByteVector& bytes) { ::send(socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void StartDt() { Send({0x68, 0x04, 0x07, 0x00, 0x00, 0x00}); }
    void Confirm()
    {
        Send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(received << 1), static_cast<uint8_t>(received >> 7)});
        confirmed = received;
    }
    // Takes what arrived; answers how many I frames.
    uint32_t Read()
    {
        uint32_t frames = 0;
        uint8_t block[8192];
        for (;;) {
            const ssize_t n = ::recv(socket.fd, block, sizeof block, 0);
            if (n <= 0)
                break;
            in.insert(in.end(), block, block + n);
        }
        while (in.size() >= 2 && in.size() >= in[1] + 2u) {
            const std::size_t length = in[1] + 2u;
            if ((in[2] & 0x01) == 0) {
                ByteVector asdu(in.begin() + 6, in.begin() + static_cast<std::ptrdiff_t>(length));
                types.push_back(asdu[0]);
                if (asdu.size() >= 3 && asdu[0] == 100)
                    interrogations.emplace_back(points.size(), asdu[2]);
                Points(asdu);
                ++received;
                ++frames;
            } else if (in[2] == 0x0B) {
                started = true;
            } else if (in[2] == 0x43) {
                Send({0x68, 0x04, 0x83, 0x00, 0x00, 0x00});
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
        }
        return frames;
    }
    uint16_t Unconfirmed() const { return static_cast<uint16_t>(received - confirmed); }

    Tcp socket;
    ByteVector in;
    std::vector<Point> points;
    std::vector<uint8_t> types;
    // Each C_IC_NA_1 the station sent: the points that had arrived before
    // it, and its cause octet (with the P/N bit).
    std::vector<std::pair<std::size_t, uint8_t>> interrogations;
    uint16_t received = 0;
    uint16_t confirmed = 0;
    uint16_t sent = 0;  // I frames the centre sent
    bool started = false;

private:
    // Single points without time tag (type 1), two-octet cause and common
    // address, three-octet object addresses.
    void Points(const ByteVector& asdu)
    {
        if (asdu.size() >= 6 && asdu[0] == 37) {
            // Integrated totals with CP56 time tags: the count as the value.
            const int n = asdu[1] & 0x7F;
            for (int i = 0; i < n && 6u + (i + 1) * 15u <= asdu.size(); ++i) {
                const std::size_t at = 6u + static_cast<std::size_t>(i) * 15u;
                points.push_back(Point{asdu[at] | asdu[at + 1] << 8 | asdu[at + 2] << 16,
                                       asdu[at + 3] | asdu[at + 4] << 8 | asdu[at + 5] << 16 | asdu[at + 6] << 24,
                                       asdu[2] & 0x3F});
            }
            return;
        }
        if (asdu.size() < 6 || asdu[0] != 1)
            return;
        const bool sequence = (asdu[1] & 0x80) != 0;
        const int n = asdu[1] & 0x7F;
        std::size_t at = 6;
        int ioa = 0;
        for (int i = 0; i < n; ++i) {
            if (!sequence || i == 0) {
                if (at + 3 > asdu.size())
                    return;
                ioa = asdu[at] | asdu[at + 1] << 8 | asdu[at + 2] << 16;
                at += 3;
            } else {
                ++ioa;
            }
            if (at >= asdu.size())
                return;
            points.push_back(Point{ioa, asdu[at] & 1, asdu[2] & 0x3F});
            at += 1;
        }
    }
};

class JournalRoad104 : public ::testing::Test {
protected:
    ~JournalRoad104() override
    {
        station.reset();
        if (core)
            core->database->AttachJournal(nullptr);
    }
    void Build(uint32_t points, const journal::JournalOptions& options,
               const std::function<void()>& moreObjects = [] {}, bool initialise = true)
    {
        core = std::make_unique<RigCore>(points);
        events = std::make_shared<journal::EventJournal>(std::make_shared<journal::PosixJournalDisk>(tmp / "journal"),
                                                         options, log4cxx::Logger::getLogger("journal"));
        core->database->AttachJournal(events);
        station = std::make_unique<Station104>(false, "10.0.0.1", core.get());
        for (uint32_t i = 0; i < points; ++i)
            station->slaveObjects->addDigitalInput(core->objects.getDigitalInput(i), 100 + i, 1);
        moreObjects();
        station->Start();
        core->database->setJournalRoad(station->protocol->getEventBufferId(), "station", 7);
        if (initialise)
            station->Initialise();
        listener = Tcp::Listen();
    }
    // A read of the point; event: whether it makes an event (a read in the
    // first seconds after a start, before the gateway is initialised, makes
    // none).
    void Change(uint32_t index, bool on, bool event = true)
    {
        Database::SDigitalInput value;
        value.value = on ? 2 : 1;
        value.single = true;
        core->database->addDigitalInput(index, value, event, station->protocol->getEventLogger());
    }
    bool On(uint32_t index) const
    {
        Database::SDigitalInput value;
        core->database->getDigitalInputValue(index, value);
        return value.value == 2;
    }
    // C_IC_NA_1, activation, station interrogation, as the centre's next I
    // frame (its send count, and what it received so far).
    static void Interrogate(Centre& centre)
    {
        const uint16_t sent = centre.sent++;
        centre.Send({0x68, 0x0E, static_cast<uint8_t>(sent << 1), static_cast<uint8_t>(sent >> 7),
                     static_cast<uint8_t>(centre.received << 1), static_cast<uint8_t>(centre.received >> 7), 0x64, 0x01,
                     0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14});
        centre.confirmed = centre.received;
    }
    // The points of the centre's interrogation that ended (cause 10) last,
    // between its confirmation (cause 7) and its termination.
    static std::map<int, int> Answer(const Centre& centre, std::size_t& end)
    {
        std::map<int, int> answer;
        end = 0;
        std::size_t begin = 0;
        for (const auto& [at, cause] : centre.interrogations) {
            if (cause == 7)
                begin = at;
            else if (cause == 10)
                end = at;
        }
        for (std::size_t i = begin; i < end; ++i)
            if (centre.points[i].cot == 20)
                answer[centre.points[i].ioa] = centre.points[i].value;
        return answer;
    }
    bool Started(Centre& centre)
    {
        if (!RunUntil([] {}, [&] { return station->Connected(listener.Accept()); }, 3))
            return false;
        centre.StartDt();
        return RunUntil(
            [&] {
                station->Pump();
                centre.Read();
            },
            [&] { return centre.started; });
    }
    // The centre started and served once (it takes and confirms one
    // change of point 0), so the road keeps its whole backlog; what it got
    // is forgotten.
    bool StartedAndServed(Centre& centre)
    {
        if (!Started(centre))
            return false;
        Change(0, false);
        if (!Drive(centre, [&] { return centre.points.size() == 1; }))
            return false;
        centre.Confirm();
        centre.points.clear();
        return true;
    }
    // Passes of the main tick, the centre confirming every w = 8 frames,
    // until done. A pass in which nothing arrives while frames wait for
    // confirmation below w, repeated, is the centre's t2: it confirms then,
    // and the wait counts 10 s.
    bool Drive(Centre& centre, const std::function<bool()>& done, int seconds = 60)
    {
        uint32_t quiet = 0;
        return RunUntil(
            [&] {
                station->Pump();
                const uint32_t frames = centre.Read();
                ++passes;
                if (centre.Unconfirmed() >= 8) {
                    centre.Confirm();
                    quiet = 0;
                } else if (frames == 0 && centre.Unconfirmed() > 0 && ++quiet > 200) {
                    centre.Confirm();
                    ++t2Waits;
                    quiet = 0;
                } else if (frames != 0) {
                    quiet = 0;
                }
            },
            done, seconds);
    }
    double SimulatedSeconds() const { return passes * 0.002 + t2Waits * 10.0; }

    kavex::test::LogCapture log;
    TempDir tmp;
    std::unique_ptr<RigCore> core;
    std::shared_ptr<journal::EventJournal> events;
    std::unique_ptr<Station104> station;
    Tcp listener;
    uint64_t passes = 0;
    uint64_t t2Waits = 0;
};

// A flood of changes while the centre takes nothing: the journal keeps 100
// events, so the changes of the objects that changed first are dropped
// before the station took them. The centre still ends with each object's
// present value, sent unasked as an interrogation answers (cause 20, no
// C_IC_NA_1 of its own), after the changes that were kept; one WARN counts
// what was lost.
TEST_F(JournalRoad104, AFloodTheJournalCannotHoldLeavesTheCentreTheTrueImage)
{
    journal::JournalOptions small;
    small.capacityEvents = 100;
    small.capacityBytes = 64 << 10;
    small.segmentBytes = 2048;
    constexpr uint32_t kPoints = 20;
    Build(kPoints, small);
    Centre centre(listener.port);
    ASSERT_TRUE(Started(centre));
    // The centre takes one change: the road is served.
    Change(0, true);
    ASSERT_TRUE(Drive(centre, [&] { return centre.points.size() == 1; }));
    centre.Confirm();
    const uint32_t buffer = station->protocol->getEventBufferId();

    // The flood: every other point goes ON once, then point 0 toggles a
    // thousand times (ending OFF); the station steps not meanwhile.
    for (uint32_t i = 1; i < kPoints; i += 2)
        Change(i, true);
    for (int n = 0; n < 1000; ++n)
        Change(0, n % 2 == 0);
    ASSERT_GT(core->database->getEventBufferLost(buffer), 0u);

    const std::size_t before = centre.points.size();
    ASSERT_TRUE(Drive(centre, [&] {
        return core->database->getEventBufferCounts(buffer).backlog == 0 && centre.Unconfirmed() == 0;
    })) << centre.points.size();
    for (int i = 0; i < 200; ++i)
        Drive(centre, [] { return true; });

    std::map<int, int> image;
    std::size_t interrogated = 0;
    for (std::size_t i = before; i < centre.points.size(); ++i) {
        image[centre.points[i].ioa] = centre.points[i].value;
        interrogated += centre.points[i].cot == 20 ? 1 : 0;
    }
    for (uint32_t i = 0; i < kPoints; ++i) {
        Database::SDigitalInput value;
        core->database->getDigitalInputValue(i, value);
        const int on = value.value == 2 ? 1 : 0;
        ASSERT_TRUE(image.count(100 + static_cast<int>(i))) << "point " << i << " never sent after the flood";
        EXPECT_EQ(image[100 + static_cast<int>(i)], on) << "point " << i;
    }
    EXPECT_EQ(interrogated, kPoints) << "each object's present value once, cause 20";
    for (uint8_t type : centre.types)
        EXPECT_NE(type, 100) << "no interrogation command of its own";
    EXPECT_EQ(log.Count("Present values sent after lost events"), 1u);
    EXPECT_TRUE(log.ContainsFragment("Event buffer lost "));
}

// A backlog of 20,000 changes (1,000 points, twenty each) waits in the
// journal when the centre, already served, comes to take it. It leaves at
// the pace of the centre's window: the centre never has to wait for its t2
// with frames unconfirmed below w while changes wait, and the simulated
// time is that of the passes of the main tick the window needs. Each change
// arrives once, in order per point.
TEST_F(JournalRoad104, ABacklogLeavesAtThePaceOfTheCentresWindow)
{
    constexpr uint32_t kPoints = 1000;
    constexpr int kRounds = 20;
    Build(kPoints, journal::JournalOptions{});
    Centre centre(listener.port);
    ASSERT_TRUE(StartedAndServed(centre));
    passes = 0;

    for (int round = 0; round < kRounds; ++round)
        for (uint32_t i = 0; i < kPoints; ++i)
            Change(i, round % 2 == 0);
    const std::size_t total = std::size_t(kPoints) * kRounds;
    ASSERT_TRUE(Drive(centre, [&] { return centre.points.size() >= total; }, 120))
        << centre.points.size() << " of " << total;
    EXPECT_EQ(t2Waits, 0u) << "the station stopped with room in the window while changes waited";
    // 20,000 single points in ASDUs of up to 48: some 420 frames, 35
    // windows; a pass of the tick sends a window's worth.
    EXPECT_LT(SimulatedSeconds(), 2.0) << passes << " passes, " << t2Waits << " t2 waits";
    std::map<int, std::vector<int>> seen;
    for (const Point& p : centre.points)
        seen[p.ioa].push_back(p.value);
    ASSERT_EQ(seen.size(), kPoints);
    for (const auto& [ioa, values] : seen) {
        ASSERT_EQ(values.size(), std::size_t(kRounds)) << ioa;
        for (int round = 0; round < kRounds; ++round)
            ASSERT_EQ(values[std::size_t(round)], round % 2 == 0 ? 1 : 0) << ioa << " round " << round;
    }
    std::printf("backlog of %zu: %llu passes, %llu t2 waits, %.2f simulated s\n", total,
                static_cast<unsigned long long>(passes), static_cast<unsigned long long>(t2Waits),
                SimulatedSeconds());
}

// The events of the frames a centre confirms are confirmed in the journal
// together: a confirmation of eight frames of a backlog moves the road's
// mark with one write of the marks, not one per event (2,000 writes held
// the link's sending back by as many copies into the journal's file).
TEST_F(JournalRoad104, TheEventsOfTheFramesACentreConfirmsAreConfirmedWithOneWriteOfTheMarks)
{
    constexpr uint32_t kPoints = 1000;
    constexpr int kRounds = 2;
    Build(kPoints, journal::JournalOptions{});
    Centre centre(listener.port);
    ASSERT_TRUE(StartedAndServed(centre));
    for (int round = 0; round < kRounds; ++round)
        for (uint32_t i = 0; i < kPoints; ++i)
            Change(i, round % 2 == 0);
    events->Flush();
    const uint64_t writesBefore = events->Counters().writes;
    const uint16_t framesBefore = centre.received;
    const std::size_t total = std::size_t(kPoints) * kRounds;
    ASSERT_TRUE(Drive(centre, [&] { return centre.points.size() >= total; })) << centre.points.size();
    centre.Confirm();
    const uint32_t buffer = station->protocol->getEventBufferId();
    ASSERT_TRUE(RunUntil([&] { station->Pump(); },
                         [&] { return core->database->getEventBufferCounts(buffer).backlog == 0; }))
        << "every event confirmed in the journal";
    const uint64_t writes = events->Counters().writes - writesBefore;
    const uint16_t frames = static_cast<uint16_t>(centre.received - framesBefore);
    std::printf("%zu events in %u frames: %llu write(s) of the journal\n", total, unsigned(frames),
                static_cast<unsigned long long>(writes));
    // The centre confirms every eighth frame, and once at the end.
    EXPECT_LE(writes, frames / 8u + 1u) << "more than one write per confirmation of the centre";
}

// The same at the pace of a counter backlog as a plant makes it: four
// counters with time tags, 5,000 readings each, and a centre that
// interrogates the station as it starts data transfer (the interrogation
// waits for the backlog: the changes stored before it go first).
TEST_F(JournalRoad104, ACounterBacklogBehindAnInterrogationLeavesAtThePaceOfTheWindow)
{
    constexpr uint32_t kCounters = 4;
    constexpr int kReadings = 5000;
    Build(1, journal::JournalOptions{}, [&] {
        for (uint32_t i = 0; i < kCounters; ++i)
            station->slaveObjects->addCounterInput(core->objects.getCounterInput(i), 500 + i);
    });
    const auto t0 = pt::ptime(boost::gregorian::date(2026, 1, 1));
    auto reading = [&](uint32_t counter, int32_t value) {
        Database::SCounterInput r;
        r.value = value;
        r.time = t0 + pt::milliseconds(value);
        core->database->addCounterInput(counter, r, true, station->protocol->getEventLogger());
    };
    Centre centre(listener.port);
    ASSERT_TRUE(Started(centre));
    reading(0, 1);
    ASSERT_TRUE(Drive(centre, [&] { return centre.points.size() == 1; }));
    centre.Confirm();
    // Gone and back: the backlog waits meanwhile.
    centre.socket.Close();
    ASSERT_TRUE(RunUntil([&] { station->Pump(); }, [&] { return !station->port->socket.Open(); }));
    for (int n = 2; n <= kReadings + 1; ++n)
        for (uint32_t i = 0; i < kCounters; ++i)
            reading(i, n);
    Centre again(listener.port);
    ASSERT_TRUE(Started(again));
    Interrogate(again);
    passes = 0;
    const std::size_t total = std::size_t(kCounters) * kReadings;
    ASSERT_TRUE(Drive(again, [&] {
        std::size_t spontaneous = 0;
        for (const Point& p : again.points)
            spontaneous += p.cot == 3 ? 1 : 0;
        return spontaneous >= total;
    }, 120)) << again.points.size() << " of " << total;
    EXPECT_EQ(t2Waits, 0u) << "the station stopped with room in the window while changes waited";
    EXPECT_LT(SimulatedSeconds(), 2.0) << passes << " passes, " << t2Waits << " t2 waits";
    // The frame of the first reading may come again (its confirmation and
    // the connection's end crossed): the frames a connection left
    // unconfirmed are sent again once on the next.
    std::map<int, int> last;
    for (const Point& p : again.points)
        if (p.cot == 3 && p.value != 1) {
            EXPECT_EQ(p.value, last.count(p.ioa) ? last[p.ioa] + 1 : 2) << p.ioa;
            last[p.ioa] = p.value;
        }
    std::printf("counter backlog of %zu: %llu passes, %llu t2 waits, %.2f simulated s\n", total,
                static_cast<unsigned long long>(passes), static_cast<unsigned long long>(t2Waits),
                SimulatedSeconds());
}

// A flood the journal cannot hold while the centre is away (served before,
// its connection gone): the alarm raised and the link state of device A
// gone down come first, so their events are dropped with the oldest; device
// A's values change once at the start, device B's and its link state flap
// on to the end. The centre comes back and interrogates: the answer carries
// every object's present value from the process image (the alarm raised,
// device A's link down and its last values among them), and nothing that
// arrives after the interrogation's end takes an object back to an older
// value.
TEST_F(JournalRoad104, AfterAFloodTheInterrogationCarriesTheAlarmTheLinkStatesAndTheLastValues)
{
    journal::JournalOptions small;
    small.capacityEvents = 100;
    small.capacityBytes = 64 << 10;
    small.segmentBytes = 2048;
    // 0: the alarm; 1, 2: the link states of devices A and B; 3-7: device
    // A's inputs; 8-11: device B's.
    constexpr uint32_t kPoints = 12, kAlarm = 0, kLinkA = 1, kLinkB = 2;
    Build(kPoints, small);
    const uint32_t buffer = station->protocol->getEventBufferId();
    {
        Centre centre(listener.port);
        ASSERT_TRUE(Started(centre));
        for (uint32_t i = 0; i < kPoints; ++i)
            Change(i, i == kLinkA || i == kLinkB);  // no alarm, both links up
        ASSERT_TRUE(Drive(centre, [&] { return centre.points.size() == kPoints; }));
        centre.Confirm();
        ASSERT_TRUE(Drive(centre, [&] { return core->database->getEventBufferCounts(buffer).backlog == 0; }));
        centre.socket.Close();
        ASSERT_TRUE(RunUntil([&] { station->Pump(); }, [&] { return !station->port->socket.Open(); }));
    }
    Change(kAlarm, true);
    Change(kLinkA, false);
    for (uint32_t i = 3; i <= 7; ++i)
        Change(i, i % 2 == 1);
    for (int n = 0; n < 400; ++n) {
        Change(8 + n % 4, (n / 4) % 3 != 0);
        if (n % 50 == 0)
            Change(kLinkB, (n / 50) % 2 == 0);
    }
    Change(kLinkB, true);
    ASSERT_GT(core->database->getEventBufferLost(buffer), 0u) << "the flood overflowed the journal";

    Centre centre(listener.port);
    ASSERT_TRUE(Started(centre));
    Interrogate(centre);
    std::size_t end = 0;
    ASSERT_TRUE(Drive(centre, [&] {
        Answer(centre, end);
        return end > 0 && core->database->getEventBufferCounts(buffer).backlog == 0 && centre.Unconfirmed() == 0;
    })) << centre.points.size();
    for (int i = 0; i < 200; ++i)
        Drive(centre, [] { return true; });

    const std::map<int, int> answer = Answer(centre, end);
    ASSERT_TRUE(On(kAlarm));
    ASSERT_FALSE(On(kLinkA));
    for (uint32_t i = 0; i < kPoints; ++i) {
        const int ioa = 100 + static_cast<int>(i);
        ASSERT_TRUE(answer.count(ioa)) << "point " << i << " not in the interrogation's answer";
        EXPECT_EQ(answer.at(ioa), On(i) ? 1 : 0) << "point " << i;
    }
    for (std::size_t i = end; i < centre.points.size(); ++i) {
        const Point& p = centre.points[i];
        EXPECT_EQ(p.value, On(static_cast<uint32_t>(p.ioa - 100)) ? 1 : 0)
            << "point " << p.ioa - 100 << " went back to an older value after the interrogation (cause " << p.cot
            << ")";
    }
}

// The first seconds after a start: reads before the gateway is initialised
// make no event (none is in the journal, none goes out spontaneously). A
// centre connected meanwhile has its interrogation refused; once the
// gateway is initialised, its interrogation carries every value read in
// those seconds, from the image.
TEST_F(JournalRoad104, TheInterrogationAfterTheStartWindowCarriesWhatWasReadInIt)
{
    constexpr uint32_t kPoints = 10;
    Build(kPoints, journal::JournalOptions{}, [] {}, false);
    Centre centre(listener.port);
    ASSERT_TRUE(Started(centre));
    for (uint32_t i = 0; i < kPoints; ++i)
        Change(i, i % 3 != 0, false);  // polled: no event before the gateway is initialised
    EXPECT_EQ(events->NextSequence(), 1u) << "no event in the journal";
    Interrogate(centre);
    ASSERT_TRUE(Drive(centre, [&] { return !centre.interrogations.empty(); }));
    EXPECT_EQ(centre.interrogations.front().second & 0x40, 0x40) << "refused until the gateway is initialised";
    EXPECT_TRUE(centre.points.empty());

    station->Initialise();
    Interrogate(centre);
    std::size_t end = 0;
    ASSERT_TRUE(Drive(centre, [&] {
        Answer(centre, end);
        return end > 0;
    })) << centre.points.size();
    const std::map<int, int> answer = Answer(centre, end);
    for (uint32_t i = 0; i < kPoints; ++i) {
        const int ioa = 100 + static_cast<int>(i);
        ASSERT_TRUE(answer.count(ioa)) << "point " << i << " read in the start window, not in the answer";
        EXPECT_EQ(answer.at(ioa), i % 3 != 0 ? 1 : 0) << "point " << i;
    }
    for (const Point& p : centre.points)
        EXPECT_NE(p.cot, 3) << "a read in the start window went out as a change: point " << p.ioa - 100;
    EXPECT_EQ(events->NextSequence(), 1u);
}

// The side of a pair stops acting (its lease lapses: its pair thread held
// up on a loaded machine) in the very step that offers a change to the
// link: the link takes the frame, then finds the side may not act and
// drops it with the connection. The change is still the road's to send: the
// centre that connects once the side acts again gets it, then the next
// change, as a value read and sent in the same millisecond as the lapse
// must not vanish while the next one arrives.
TEST_F(JournalRoad104, AChangeWhoseFrameIsDroppedAsTheLeaseLapsesGoesToTheNextConnection)
{
    PairSide side;
    Build(2, journal::JournalOptions{});
    auto first = std::make_unique<Centre>(listener.port);
    ASSERT_TRUE(StartedAndServed(*first));
    for (int i = 0; i < 10; ++i)
        station->Pump();  // the centre's confirmation taken

    // The lease lapses after the station offered the change, before its
    // link looks at the lease.
    bool armed = false;
    Iec::Iec104Link::SetBeforeLeaseRead([&] {
        if (armed) {
            armed = false;
            PairSide::Yield();
        }
    });
    struct Unhook {
        ~Unhook() { Iec::Iec104Link::SetBeforeLeaseRead(nullptr); }
    } unhook;
    Change(1, true);
    armed = true;
    for (int i = 0; i < 10; ++i) {
        station->Pump();
        first->Read();
    }
    ASSERT_FALSE(armed);
    ASSERT_TRUE(first->points.empty()) << "the frame went out before the lease lapsed: no race";
    // The connection ends, as the port ends it for the yielding link.
    station->port->socket.Close();
    station->port->NotifyClosed();
    station->RunHandlers();
    first.reset();
    for (int i = 0; i < 10; ++i)
        station->Pump();

    // The side acts again; the centre connects anew, and the next read
    // comes.
    PairSide::Acting();
    Centre again(listener.port);
    ASSERT_TRUE(Started(again));
    Change(1, false);
    Drive(again, [&] { return again.points.size() >= 2 && again.Unconfirmed() == 0; }, 5);
    std::vector<std::pair<int, int>> got;
    for (const Point& p : again.points)
        got.emplace_back(p.ioa, p.value);
    KAVEX_INVARIANT(EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{101, 1}, {101, 0}})))
        << "the change read as the lease lapsed was lost";
}

} // namespace kavex::test::iec::journal_road
