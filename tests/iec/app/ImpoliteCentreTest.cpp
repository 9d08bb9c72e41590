// Our 104 controlled station in front of control centres that behave as real
// ones do: lib60870-C's client (an independent IEC 60870-5-104 stack, a test
// peer only) with its default parameters (k 12, w 8, t2 10 s), which confirms
// only every eighth frame, and a raw-byte centre for what lib60870 does not do
// on request: STARTDT and an interrogation in one segment, confirming exactly
// when the test says, dropping the connection with frames it never confirmed.
// Changes go out as they happen, each reaches the centre exactly once across
// link losses, and the centre's image never goes back in time.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <sys/socket.h>

extern "C" {
#include "cs104_connection.h"
}

#include "LogCapture.h"
#include "Station104.h"
#include "iec/link104/PeerLoop.h"

using namespace kavex::test::iec;

namespace {

// One single point as it arrived: object address, 1 ON / 0 OFF, the cause,
// and for a time-tagged one the milliseconds within its minute (-1 without).
struct Point {
    int ioa;
    int value;
    int cot;
    int ms;
};

// The single points of an ASDU as the station sends them (two-octet cause,
// two-octet common address, three-octet object addresses).
std::vector<Point> PointsOf(const ByteVector& asdu)
{
    std::vector<Point> out;
    if (asdu.size() < 6 || (asdu[0] != 1 && asdu[0] != 30))
        return out;
    const bool tagged = asdu[0] == 30;
    const bool sequence = (asdu[1] & 0x80) != 0;
    const int n = asdu[1] & 0x7F;
    const int cot = asdu[2] & 0x3F;
    std::size_t at = 6;
    int ioa = 0;
    for (int i = 0; i < n; ++i) {
        if (!sequence || i == 0) {
            if (at + 3 > asdu.size())
                break;
            ioa = asdu[at] | asdu[at + 1] << 8 | asdu[at + 2] << 16;
            at += 3;
        } else {
            ++ioa;
        }
        const std::size_t size = tagged ? 8 : 1;
        if (at + size > asdu.size())
            break;
        out.push_back(Point{ioa, asdu[at] & 1, cot, tagged ? asdu[at + 1] | asdu[at + 2] << 8 : -1});
        at += size;
    }
    return out;
}

// A control centre written in bytes: it answers test frames and nothing
// else on its own; it confirms I frames only when told.
class RawCentre {
public:
    explicit RawCentre(uint16_t port) : socket(Tcp::Connect(port)) {}

    void Send(const ByteVector& bytes) { ::send(socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    static ByteVector StartDt() { return {0x68, 0x04, 0x07, 0x00, 0x00, 0x00}; }
    // An I frame carrying the ASDU with the current numbers.
    ByteVector IFrame(const ByteVector& asdu)
    {
        ByteVector frame{0x68, static_cast<uint8_t>(asdu.size() + 4), static_cast<uint8_t>(sent << 1),
                         static_cast<uint8_t>(sent >> 7), static_cast<uint8_t>(received << 1),
                         static_cast<uint8_t>(received >> 7)};
        frame.insert(frame.end(), asdu.begin(), asdu.end());
        ++sent;
        return frame;
    }
    // Confirms every I frame received so far.
    void Confirm()
    {
        Send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(received << 1), static_cast<uint8_t>(received >> 7)});
        confirmed = received;
    }
    // Takes what arrived: the ASDUs of I frames in order.
    void Read()
    {
        uint8_t block[4096];
        for (;;) {
            const ssize_t n = ::recv(socket.fd, block, sizeof block, 0);
            if (n <= 0)
                break;
            in.insert(in.end(), block, block + n);
        }
        while (in.size() >= 2 && in.size() >= in[1] + 2u) {
            const std::size_t length = in[1] + 2u;
            if ((in[2] & 0x01) == 0) {
                asdus.emplace_back(in.begin() + 6, in.begin() + static_cast<std::ptrdiff_t>(length));
                numbers.push_back((in[2] | in[3] << 8) >> 1);
                ++received;
            } else if (in[2] == 0x0B) {
                started = true;
            } else if (in[2] == 0x43) {
                Send({0x68, 0x04, 0x83, 0x00, 0x00, 0x00});
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }
    // Ends the connection with a reset, as a centre that loses its network.
    void Reset()
    {
        linger hard{1, 0};
        ::setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        socket.Close();
    }
    // An interrogation's termination arrived.
    bool Terminated() const
    {
        for (const ByteVector& asdu : asdus)
            if (asdu[0] == 100 && (asdu[2] & 0x3F) == 10)
                return true;
        return false;
    }
    std::vector<Point> Points(std::size_t from = 0) const
    {
        std::vector<Point> out;
        for (std::size_t i = from; i < asdus.size(); ++i)
            for (const Point& p : PointsOf(asdus[i]))
                out.push_back(p);
        return out;
    }

    Tcp socket;
    ByteVector in;
    std::vector<ByteVector> asdus;
    std::vector<int> numbers; // N(S) of each I frame
    uint16_t received = 0;
    uint16_t sent = 0;
    uint16_t confirmed = 0;
    bool started = false;
};

// lib60870's client with its default parameters; records every single point
// with a time tag (milliseconds within the minute) in arrival order.
class DefaultClient {
public:
    explicit DefaultClient(uint16_t port) : client(CS104_Connection_create("127.0.0.1", port))
    {
        CS104_Connection_setASDUReceivedHandler(client, OnAsdu, this);
        CS104_Connection_setConnectionHandler(client, OnConnection, this);
    }
    ~DefaultClient()
    {
        CS104_Connection_stopThreadless(client);
        CS104_Connection_destroy(client);
    }
    static bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
    {
        auto* self = static_cast<DefaultClient*>(parameter);
        if (CS101_ASDU_getTypeID(asdu) != M_SP_TB_1)
            return true;
        for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
            InformationObject io = CS101_ASDU_getElement(asdu, i);
            auto* point = reinterpret_cast<SinglePointWithCP56Time2a>(io);
            CP56Time2a time = SinglePointWithCP56Time2a_getTimestamp(point);
            self->points.push_back(Point{InformationObject_getObjectAddress(io),
                                         SinglePointInformation_getValue(reinterpret_cast<SinglePointInformation>(io)),
                                         CS101_ASDU_getCOT(asdu),
                                         CP56Time2a_getSecond(time) * 1000 + CP56Time2a_getMillisecond(time)});
            InformationObject_destroy(io);
        }
        return true;
    }
    static void OnConnection(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
    {
        if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED)
            static_cast<DefaultClient*>(parameter)->started = true;
    }

    CS104_Connection client;
    std::vector<Point> points;
    bool started = false;
};

class ImpoliteCentre : public ::testing::Test {
protected:
    // A station with `points` single points (addresses 100 on).
    void Build(uint32_t points)
    {
        core = std::make_unique<RigCore>(points);
        station = std::make_unique<Station104>(false, "10.0.0.1", core.get());
        for (uint32_t i = 0; i < points; ++i)
            station->slaveObjects->addDigitalInput(core->objects.getDigitalInput(i), 100 + i, 1);
        station->Start();
        station->Initialise();
        listener = Tcp::Listen();
    }
    // A change of a point; with ms >= 0 it carries a time tag that many
    // milliseconds into a minute.
    void Change(uint32_t index, bool on, int ms = -1)
    {
        Database::SDigitalInput value;
        value.value = on ? 2 : 1;
        value.single = true;
        if (ms >= 0)
            value.time = pt::ptime(boost::gregorian::date(2026, 1, 1), pt::milliseconds(ms));
        core->database->addDigitalInput(index, value, true, station->protocol->getEventLogger());
    }
    bool Accept()
    {
        return RunUntil([] {}, [&] { return station->Connected(listener.Accept()); }, 3);
    }
    // Runs the station (and the raw centre's reading) until done holds.
    bool Run(RawCentre& centre, const std::function<bool()>& done, int seconds = 5)
    {
        return RunUntil(
            [&] {
                station->Pump();
                centre.Read();
            },
            done, seconds);
    }
    // The centre's connection is accepted and data transfer started on it.
    bool Started(RawCentre& centre)
    {
        if (!Accept())
            return false;
        centre.Send(RawCentre::StartDt());
        return Run(centre, [&] { return centre.started; });
    }
    // Runs lib60870's client and the station until done holds.
    bool Run(DefaultClient& centre, const std::function<bool()>& done, int seconds = 5)
    {
        return RunUntil(
            [&] {
                CS104_Connection_run(centre.client, 1);
                station->Pump();
            },
            done, seconds);
    }
    // lib60870's client connects, is accepted and starts data transfer.
    bool Started(DefaultClient& centre, int seconds = 5)
    {
        if (!CS104_Connection_startThreadless(centre.client) || !Accept())
            return false;
        CS104_Connection_sendStartDT(centre.client);
        return Run(centre, [&] { return centre.started; }, seconds);
    }
    // As the socket manager does on its thread: the port's connection ends
    // and the next waiting one is accepted into empty buffers at once; the
    // handlers the port posts wait for the station's next pass.
    bool ReplacedAtOnce()
    {
        station->port->socket.Close();
        station->port->NotifyClosed();
        auto accepted = [&] {
            station->port->socket = listener.Accept();
            return station->port->socket.Open();
        };
        if (!RunUntil([] {}, accepted, 3))
            return false;
        station->port->ClearBuffers();
        station->port->PortIsOpen();
        return true;
    }
    // The station sees its connection gone.
    bool Lost()
    {
        return RunUntil([&] { station->Pump(); }, [&] { return !station->port->socket.Open(); }, 3);
    }

    kavex::test::LogCapture log;
    std::unique_ptr<RigCore> core;
    std::unique_ptr<Station104> station;
    Tcp listener;
};

// Every change once, and per object in the order made (the milliseconds of
// its time tags rise).
void ExpectEachOnceInOrder(const std::vector<Point>& points, const std::map<int, std::vector<int>>& made)
{
    std::map<int, std::vector<int>> seen;
    for (const Point& p : points)
        if (p.cot == CS101_COT_SPONTANEOUS)
            seen[p.ioa].push_back(p.ms);
    EXPECT_EQ(seen, made);
}

} // namespace

// A client with the usual parameters confirms only every eighth frame (or
// after t2 = 10 s): one object changing once a second must still reach it
// change by change, each before the next is made, not in batches when the
// client gets round to confirming.
TEST_F(ImpoliteCentre, OneObjectChangesFlowWithoutWaitingForConfirmation)
{
    Build(1);
    DefaultClient centre(listener.port);
    ASSERT_TRUE(Started(centre));
    // Fewer changes than the client's w, so it confirms none of them: the
    // client's t2 (10 s) lies beyond each wait.
    std::map<int, std::vector<int>> made;
    for (int n = 0; n < 6; ++n) {
        Change(0, n % 2 == 0, n);
        made[100].push_back(n);
        ASSERT_TRUE(Run(centre, [&] { return centre.points.size() == static_cast<std::size_t>(n + 1); }))
            << "change " << n;
    }
    ExpectEachOnceInOrder(centre.points, made);
}

// A thousand objects changing twice, a thousand changes at a time: each
// object's second change follows its first without waiting for the client's
// confirmation of the frame that carried it; all arrive once, in order.
TEST_F(ImpoliteCentre, ThousandObjectsChangeTwiceWithoutWaitingForConfirmation)
{
    Build(1000);
    DefaultClient centre(listener.port);
    // A limit for a slow machine only: the changes need no timer to flow.
    ASSERT_TRUE(Started(centre, 30));
    std::map<int, std::vector<int>> made;
    for (int round = 0; round < 2; ++round)
        for (uint32_t i = 0; i < 1000; ++i) {
            Change(i, round == 0, round);
            made[100 + static_cast<int>(i)].push_back(round);
        }
    ASSERT_TRUE(Run(centre, [&] { return centre.points.size() >= 2000u; }, 30)) << centre.points.size() << " of 2000";
    for (int i = 0; i < 200; ++i) { // nothing more may follow
        CS104_Connection_run(centre.client, 1);
        station->Pump();
    }
    ExpectEachOnceInOrder(centre.points, made);
}

// 60 changes of three objects; the centre confirms the frames of the first
// 20, takes further frames without confirming them, and drops the connection
// with a reset; more changes are made while no centre is connected. On the
// next connection every change the centre never confirmed arrives exactly
// once, in order per object: the unconfirmed frames are sent again once,
// and nothing read while no connection existed goes out twice.
TEST_F(ImpoliteCentre, SixtyChangesAcrossALinkLossArriveExactlyOnce)
{
    Build(3);
    std::map<int, std::vector<int>> made;
    auto change = [&](int n) {
        Change(static_cast<uint32_t>(n % 3), (n / 3) % 2 == 0, n);
        made[100 + n % 3].push_back(n);
    };
    auto first = std::make_unique<RawCentre>(listener.port);
    ASSERT_TRUE(Accept());
    first->Send(RawCentre::StartDt());
    ASSERT_TRUE(Run(*first, [&] { return first->started; }));
    for (int n = 0; n < 20; ++n)
        change(n);
    auto spontaneous = [](const std::vector<Point>& points) {
        std::size_t n = 0;
        for (const Point& p : points)
            n += p.cot == CS101_COT_SPONTANEOUS;
        return n;
    };
    ASSERT_TRUE(Run(*first, [&] { return spontaneous(first->Points()) >= 20; }));
    first->Confirm();
    std::vector<Point> confirmed = first->Points();
    ASSERT_EQ(spontaneous(confirmed), 20u);
    // Changes go out and are never confirmed.
    for (int n = 20; n < 40; ++n)
        change(n);
    ASSERT_TRUE(Run(*first, [&] { return first->received > first->confirmed; }));
    first->Reset();
    ASSERT_TRUE(Lost());
    for (int n = 40; n < 60; ++n)
        change(n);
    for (int i = 0; i < 200; ++i)
        station->Pump();
    // Nothing is read for a link without data transfer, neither while no
    // connection exists nor on a connection before its STARTDT: the changes
    // wait in the database, none handed out.
    const uint32_t buffer = station->protocol->getEventBufferId();
    EXPECT_TRUE(core->database->hasDigitalInputEvents(buffer)) << "events were read while no connection existed";
    RawCentre second(listener.port);
    ASSERT_TRUE(Accept());
    for (int i = 0; i < 200; ++i) {
        station->Pump();
        second.Read();
    }
    EXPECT_TRUE(core->database->hasDigitalInputEvents(buffer)) << "events were read before STARTDT";
    second.Send(RawCentre::StartDt());
    // The centre confirms as a default client does: every eighth frame.
    ASSERT_TRUE(Run(second, [&] {
        if (second.received >= second.confirmed + 8)
            second.Confirm();
        return spontaneous(confirmed) + spontaneous(second.Points()) >= 60;
    })) << spontaneous(second.Points()) << " arrived on the second connection" << [&] {
        std::string text;
        for (const Point& p : first->Points())
            text += " a" + std::to_string(p.ms);
        for (const Point& p : second.Points())
            text += " b" + std::to_string(p.ms) + "/" + std::to_string(p.cot);
        for (const auto& m : log.Messages())
            text += "\n" + m;
        return text;
    }();
    for (int i = 0; i < 200; ++i) {
        station->Pump();
        second.Read();
    }
    std::vector<Point> all = confirmed;
    for (const Point& p : second.Points())
        all.push_back(p);
    ExpectEachOnceInOrder(all, made);
    if (HasFailure()) {
        for (std::size_t i = 0; i < second.asdus.size(); ++i) {
            std::cerr << "N(S) " << second.numbers[i] << ":";
            for (const Point& p : PointsOf(second.asdus[i]))
                std::cerr << " " << p.ms;
            std::cerr << "\n";
        }
        for (const auto& m : log.Messages())
            std::cerr << m << "\n";
    }
}

// An object changes four times while no centre is connected (single points
// without time tags). The next centre sends STARTDT and a station
// interrogation in one segment. The buffered changes are older than the
// value the interrogation reports: none of them may arrive after its
// termination, and the last value the centre holds is the object's value.
TEST_F(ImpoliteCentre, BufferedChangesNeverFollowTheInterrogation)
{
    Build(2);
    {
        RawCentre first(listener.port);
        ASSERT_TRUE(Accept());
        first.Send(RawCentre::StartDt());
        ASSERT_TRUE(Run(first, [&] { return first.started; }));
        first.Reset();
    }
    ASSERT_TRUE(Lost());
    for (int n = 0; n < 4; ++n)
        Change(0, n % 2 == 0);
    Change(1, true);
    for (int i = 0; i < 200; ++i)
        station->Pump();

    RawCentre second(listener.port);
    ASSERT_TRUE(Accept());
    ByteVector request = RawCentre::StartDt();
    const ByteVector interrogation = second.IFrame({100, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 20});
    request.insert(request.end(), interrogation.begin(), interrogation.end());
    second.Send(request);
    auto terminated = [&] {
        for (std::size_t i = 0; i < second.asdus.size(); ++i)
            if (second.asdus[i][0] == 100 && (second.asdus[i][2] & 0x3F) == 10)
                return i + 1;
        return std::size_t(0);
    };
    ASSERT_TRUE(Run(second, [&] { return terminated() != 0; }));
    for (int i = 0; i < 200; ++i) {
        station->Pump();
        second.Read();
    }
    const std::size_t end = terminated();
    EXPECT_TRUE(second.Points(end).empty()) << "values arrived after the interrogation's termination";
    // The image the centre holds: every value applied in arrival order.
    std::map<int, int> image;
    std::vector<int> object0;
    for (const Point& p : second.Points()) {
        image[p.ioa] = p.value;
        if (p.ioa == 100)
            object0.push_back(p.value);
    }
    EXPECT_EQ(image[100], 0);
    EXPECT_EQ(image[101], 1);
    // The four changes, oldest first, then the interrogation's value.
    EXPECT_EQ(object0, (std::vector<int>{1, 0, 1, 0, 0}));
}

// A centre that is back before the station steps again: its first
// connection (STARTDT, an interrogation, three changes it never confirms)
// ends and the next one is made, and the new centre sends STARTDT and an
// interrogation at once, all before the channel's strand runs the port's
// handlers. The new connection's numbers start at 0 before its first byte
// is read, and the station takes the first connection's end as a lost
// connection: the unconfirmed changes arrive once more, then the
// interrogation runs to its termination.
TEST_F(ImpoliteCentre, ACentreBackBeforeTheNextStepIsServedFromItsFirstFrame)
{
    Build(3);
    const ByteVector interrogation{100, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 20};
    auto spontaneous = [](const std::vector<Point>& points) {
        std::vector<Point> out;
        for (const Point& p : points)
            if (p.cot == CS101_COT_SPONTANEOUS)
                out.push_back(p);
        return out;
    };
    RawCentre first(listener.port);
    ASSERT_TRUE(Accept());
    ByteVector request = RawCentre::StartDt();
    ByteVector frame = first.IFrame(interrogation);
    request.insert(request.end(), frame.begin(), frame.end());
    first.Send(request);
    ASSERT_TRUE(Run(first, [&] { return first.Terminated(); }));
    std::map<int, std::vector<int>> made;
    for (int n = 0; n < 3; ++n) {
        Change(static_cast<uint32_t>(n), true, n);
        made[100 + n].push_back(n);
    }
    ASSERT_TRUE(Run(first, [&] { return spontaneous(first.Points()).size() == 3; }));

    // As the socket manager does, on its thread: the first connection ends,
    // the next is accepted into empty buffers; the handlers it posts wait.
    first.Reset();
    RawCentre second(listener.port);
    ASSERT_TRUE(ReplacedAtOnce());
    request = RawCentre::StartDt();
    frame = second.IFrame(interrogation);
    request.insert(request.end(), frame.begin(), frame.end());
    second.Send(request);
    // The port takes both frames; the steps below run before the handlers.
    auto waiting = [&] { return station->port->GetIoBuffer()->GetIn()->Size() >= request.size(); };
    ASSERT_TRUE(RunUntil([&] { station->port->Pump(); }, waiting, 3));
    for (int i = 0; i < 20; ++i) {
        station->channel.channelMain();
        station->port->Pump();
        second.Read();
    }
    ASSERT_TRUE(Run(second, [&] {
        if (second.received >= second.confirmed + 8)
            second.Confirm();
        return second.Terminated();
    })) << [&] {
        std::string text;
        for (const auto& m : log.Messages())
            text += "\n" + m;
        return text;
    }();
    EXPECT_FALSE(log.Contains("Request disconnect"));
    ExpectEachOnceInOrder(spontaneous(second.Points()), made);
    // The interrogation reports the three points, after the changes.
    std::map<int, int> image;
    for (const Point& p : second.Points())
        image[p.ioa] = p.value;
    EXPECT_EQ(image, (std::map<int, int>{{100, 1}, {101, 1}, {102, 1}}));
}

// A centre drops its connection with a reset the moment the first values
// of its interrogation arrive, and the next centre is connected, with
// STARTDT and an interrogation of its own, before the station steps again
// (the step that ends the first connection builds the first interrogation's
// termination). What was left of the first centre's interrogation, its
// termination among it, ends with its connection: the next centre's first
// I frame is its own confirmation, then its values and one termination.
TEST_F(ImpoliteCentre, AnInterrogationEndsWithTheCentreThatAskedForIt)
{
    Build(20);
    const ByteVector interrogation{100, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 20};
    auto withInterrogation = [&](RawCentre& centre) {
        ByteVector request = RawCentre::StartDt();
        const ByteVector frame = centre.IFrame(interrogation);
        request.insert(request.end(), frame.begin(), frame.end());
        return request;
    };
    auto interrogated = [](const RawCentre& centre) {
        for (const Point& p : centre.Points())
            if (p.cot == CS101_COT_INTERROGATED_BY_STATION)
                return true;
        return false;
    };
    RawCentre first(listener.port);
    ASSERT_TRUE(Accept());
    first.Send(withInterrogation(first));
    ASSERT_TRUE(Run(first, [&] { return interrogated(first); }));
    // The race is on: the termination is due and not sent yet.
    ASSERT_FALSE(first.Terminated());

    // The reset ends the first connection, the next follows at once.
    first.Reset();
    RawCentre second(listener.port);
    ASSERT_TRUE(ReplacedAtOnce());
    second.Send(withInterrogation(second));
    ASSERT_TRUE(Run(second, [&] {
        if (second.received >= second.confirmed + 8)
            second.Confirm();
        return second.Terminated();
    }));
    for (int i = 0; i < 100; ++i) {
        station->Pump();
        second.Read();
    }
    // Its end of initialisation aside, what the second centre got: the
    // type and cause of each ASDU, values of the interrogation as 1/20.
    std::vector<std::pair<int, int>> got;
    for (const ByteVector& asdu : second.asdus)
        if (asdu[0] != 70 && (got.empty() || got.back() != std::make_pair(int(asdu[0]), asdu[2] & 0x3F)))
            got.emplace_back(asdu[0], asdu[2] & 0x3F);
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{100, CS101_COT_ACTIVATION_CON},
                                                     {1, CS101_COT_INTERROGATED_BY_STATION},
                                                     {100, CS101_COT_ACTIVATION_TERMINATION}}));
    std::size_t values = 0;
    for (const Point& p : second.Points())
        values += p.cot == CS101_COT_INTERROGATED_BY_STATION ? 1 : 0;
    EXPECT_EQ(values, 20u);
    EXPECT_FALSE(log.ContainsFragment("No gi in progress"));
}

// A connection that brings 20 KB of random bytes is the peer's mistake: one
// warning for it on that connection, no error, however many of its bytes
// arrive (and whatever each piece gets wrong) before the connection is
// closed. The next such connection is warned about again.
TEST_F(ImpoliteCentre, RandomBytesAreOneWarningPerConnection)
{
    Build(2);
    ByteVector noise(20000);
    uint32_t seed = 42;
    for (uint8_t& b : noise) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    noise[0] = 0x11; // no start octet
    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& line : log.Lines())
            if (line.message.rfind("Request disconnect, ", 0) == 0)
                out.push_back(line.level);
        return out;
    };
    log.Clear(); // the setup's own lines
    for (int connection = 1; connection <= 2; ++connection) {
        RawCentre centre(listener.port);
        ASSERT_TRUE(Accept());
        // The bytes come in pieces, each stepped before the next arrives, as
        // they do while the close of the connection is on its way (the
        // test's port leaves the closing to the test).
        for (std::size_t at = 0; at < noise.size(); at += 500) {
            centre.Send(ByteVector(noise.begin() + static_cast<std::ptrdiff_t>(at),
                                   noise.begin() + static_cast<std::ptrdiff_t>(at + 500)));
            for (int i = 0; i < 3; ++i) {
                station->port->Pump();
                station->channel.channelMain();
            }
        }
        centre.socket.Close();
        ASSERT_TRUE(Lost());
        const auto levels = warnings();
        ASSERT_GT(levels.size(), 1u) << "the connection was closed at once";
        EXPECT_EQ(std::count(levels.begin(), levels.end(), "WARN"), connection);
        for (const auto& line : log.Lines())
            EXPECT_NE(line.level, "ERROR") << line.message;
    }
}

// The frames one step sends leave in one write to the port: an interrogation
// of 600 points (the confirmation, ten ASDUs, the termination: twelve
// frames, one window) reaches the port in far fewer writes than frames, and
// in the order of their numbers.
TEST_F(ImpoliteCentre, TheFramesOfAStepGoToThePortInOneWrite)
{
    Build(600);
    RawCentre centre(listener.port);
    ASSERT_TRUE(Started(centre));
    // What the station sent on its own before (its end of initialisation).
    const std::size_t before = centre.asdus.size();
    int writes = 0;
    auto counter = station->port->dataToSend.connect([&] { ++writes; });
    centre.Send(centre.IFrame({100, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 20}));
    ASSERT_TRUE(Run(centre, [&] { return centre.Terminated(); }));
    counter.disconnect();
    ASSERT_EQ(centre.asdus.size() - before, 12u);
    for (std::size_t i = 0; i < centre.numbers.size(); ++i)
        EXPECT_EQ(centre.numbers[i], static_cast<int>(i));
    EXPECT_EQ(centre.Points(before).size(), 600u);
    EXPECT_LE(writes, 4) << "for 12 frames";
}

#endif
