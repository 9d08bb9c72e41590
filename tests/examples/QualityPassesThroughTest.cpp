// The quality a device sends is the quality a control centre gets: values
// of a 104 substation and of a 101 relay (lib60870-C, an independent IEC
// 60870-5 stack, on both ends) with substituted (SB) and blocked (BL) set,
// and integrated totals with their sequence number, carry (CY), adjusted
// (CA) and invalid (IV) bits, reach a 104 control centre (lib60870-C) with
// the same bits, in the interrogation's answer and in spontaneous events;
// values without them arrive clear.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CentrePlant.h"
#include "ExamplePlant.h"
#include "IecPeers.h"
#include "PlantChecks.h"
#include "SerialBus.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::quality_passes_through_test {
namespace {

constexpr int SB = IEC60870_QUALITY_SUBSTITUTED;
constexpr int BL = IEC60870_QUALITY_BLOCKED;
// The status octet of an integrated total: sequence number in bits 0-4.
constexpr int CY = 0x20, CA = 0x40, IV = 0x80;

// One object of a station: its address there, its type, value and quality
// (for an integrated total its status octet), and its address at the centre.
struct Row {
    int ioa;
    int type;
    double value;
    int quality;
    int centre;
};

// Each station the same rows, at the centre from base on.
std::vector<Row> Rows(int base)
{
    return {
        {1, M_SP_NA_1, 1, SB | BL, base + 1},  {2, M_SP_NA_1, 0, SB, base + 2},
        {3, M_SP_NA_1, 1, 0, base + 3},        {4, M_ME_NC_1, 40.5, SB | BL, base + 11},
        {5, M_ME_NC_1, 41.5, BL, base + 12},   {6, M_ME_NC_1, 42.5, 0, base + 13},
        {7, M_IT_NA_1, 501, 5 | CY | CA, base + 21}, {8, M_IT_NA_1, 502, 31 | IV, base + 22},
        {9, M_IT_NA_1, 503, 0, base + 23},
    };
}

std::vector<TableObject> Table(const std::vector<Row>& rows)
{
    std::vector<TableObject> table;
    for (const Row& r : rows)
        table.push_back({r.ioa, r.type, r.value, r.quality});
    return table;
}

std::string Objects(const std::vector<Row>& rows)
{
    std::string out;
    for (const Row& r : rows) {
        const char* kind = r.type == M_SP_NA_1 ? "di" : r.type == M_ME_NC_1 ? "ai" : "counter";
        out += std::string("\n  [[device.object]]\n  kind = \"") + kind + "\"\n  address = " +
               std::to_string(r.centre) + "\n  master-address = " + std::to_string(r.ioa) + "\n";
        if (r.type == M_ME_NC_1)
            out += "  slave-type = \"float\"\n";
    }
    return out;
}

std::string Plant(const std::vector<Row>& substation, const std::vector<Row>& relay)
{
    return PlantHead(GatewayAndInitialisation()) + R"(
[[port]]
name = "substation"
type = "tcp-client"
remote-address = "192.168.0.60"
tcp-port = 2404
protocol = "iec104"
role = "master"
polling-timeout = "1 s"

[[port]]
name = "relays101"
type = "serial"
line = 1
baud = 9600
parity = "even"
data-bits = 8
stop-bits = 1
protocol = "iec101"
role = "master"
balanced = false
link-address-length = 1
cause-of-transmission-length = 1
polling-timeout = "500 ms"
)" + ScadaPort() + R"(
[[device]]
port = "substation"
asdu-address = 7
object-address-length = 3
)" + Objects(substation) +
           R"(
[[device]]
port = "relays101"
link-address = 3
asdu-address = 3
object-address-length = 3
)" + Objects(relay);
}

// What the centre got for the rows that differs from what the station
// sent: one line per object.
std::string QualityDifferences(const std::vector<Row>& rows, const std::map<int, Point>& got)
{
    std::string out;
    for (const Row& r : rows) {
        const auto g = got.find(r.centre);
        if (g == got.end()) {
            out += std::to_string(r.centre) + ": missing\n";
            continue;
        }
        const int quality = r.type == M_IT_NA_1 ? g->second.status : g->second.quality;
        if (g->second.value != r.value || quality != r.quality)
            out += std::to_string(r.centre) + ": value " + std::to_string(g->second.value) + " quality " +
                   std::to_string(quality) + ", sent " + std::to_string(r.value) + " quality " +
                   std::to_string(r.quality) + "\n";
    }
    return out;
}

class QualityPassesThrough : public CentrePlant {
protected:
    void SetUp() override
    {
        CentrePlant::SetUp();
        const uint16_t substationPort = ListenPort();
        substation = std::make_unique<Substation104>(substationPort, Table(substationRows), 7);
        relay = std::make_unique<Relay101>(relayLine.StationDevice(0), 3, Table(relayRows), 3);
        ASSERT_TRUE(WaitUntil([&] { return substation->Running(); }));
        ServeCentre(Plant(substationRows, relayRows), {{"substation", substationPort}},
                    {{1, relayLine.GatewayDevice()}});
    }

    // Interrogates until every row arrived as its station sent it; the
    // differences of the last answer.
    std::string InterrogateUntilAsSent(int timeoutMs = 30000)
    {
        std::vector<Row> all = substationRows;
        all.insert(all.end(), relayRows.begin(), relayRows.end());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string differences = "no interrogation answered";
        while (std::chrono::steady_clock::now() < deadline) {
            const int done = centre->image.With([&] {
                centre->image.interrogated.clear();
                return centre->image.interrogationsDone;
            });
            centre->Interrogate();
            if (!centre->image.Wait([&] { return centre->image.interrogationsDone > done; }, 10000))
                return "the interrogation was not terminated";
            differences = centre->image.With([&] { return QualityDifferences(all, centre->image.interrogated); });
            if (differences.empty())
                return differences;
            const std::size_t seen = centre->image.With([&] { return centre->image.answers.size(); });
            centre->image.Wait([&] { return centre->image.answers.size() > seen; }, 300);
        }
        return differences;
    }

    // Waits for a spontaneous value of the centre's object with the quality
    // (for an integrated total its status octet).
    bool ArrivesWith(int centreAddress, double value, int quality)
    {
        return centre->image.Wait([&] {
            const auto s = centre->image.spontaneous.find(centreAddress);
            if (s == centre->image.spontaneous.end())
                return false;
            for (const Point& p : s->second) {
                const bool counter = p.type == M_IT_NA_1 || p.type == M_IT_TB_1;
                if (p.value == value && (counter ? p.status : p.quality) == quality)
                    return true;
            }
            return false;
        });
    }

    const std::vector<Row> substationRows = Rows(6000);
    const std::vector<Row> relayRows = Rows(7000);
    SerialBus relayLine{1};
    std::unique_ptr<Substation104> substation;
    std::unique_ptr<Relay101> relay;
};

} // namespace

// The interrogation's answer carries each value's bits as its station sent
// them, whichever master read it; then each station's events do: a value
// that becomes blocked, one whose substitution ends, a counter's next
// reading with its next sequence number and its carry gone.
TEST_F(QualityPassesThrough, SubstitutedBlockedAndTheCounterSequenceReachTheCentre)
{
    EXPECT_EQ(InterrogateUntilAsSent(), "") << gateway->Out();

    for (const auto& [station, base] : {std::pair<StationTable*, int>{&substation->table, 6000}, {&relay->table, 7000}}) {
        SCOPED_TRACE(base);
        auto change = [&, station = station](int ioa, double value, int quality) {
            station->SetQuality(ioa, quality);
            if (station == &substation->table)
                substation->Change(ioa, value);
            else
                relay->Change(ioa, value);
        };
        change(3, 0, BL);
        change(1, 0, 0);
        change(4, 43.5, SB);
        change(7, 511, 6 | CA);
        EXPECT_TRUE(ArrivesWith(base + 3, 0, BL)) << gateway->Out();
        EXPECT_TRUE(ArrivesWith(base + 1, 0, 0)) << gateway->Out();
        EXPECT_TRUE(ArrivesWith(base + 11, 43.5, SB)) << gateway->Out();
        EXPECT_TRUE(ArrivesWith(base + 21, 511, 6 | CA)) << gateway->Out();
    }
    Stop();
}

// The 101 relay stops (its line silent until the master takes it out of
// polling) and a new one starts on the same line: the master tries it again
// after the remove time, polls it as before, and its values and events reach
// the centre as it sends them.
TEST_F(QualityPassesThrough, ARelayRestartedOnItsLineIsPolledAgain)
{
    EXPECT_EQ(InterrogateUntilAsSent(), "") << gateway->Out();
    relay.reset();
    EXPECT_TRUE(ArrivesWith(7003, 1, IEC60870_QUALITY_NON_TOPICAL)) << gateway->Out();
    relayLine.ResetStation(0);
    relay = std::make_unique<Relay101>(relayLine.StationDevice(0), 3, Table(relayRows), 3);
    // The remove time (20 s) and a margin.
    EXPECT_EQ(InterrogateUntilAsSent(45000), "") << gateway->Out();
    relay->table.SetQuality(1, 0);
    relay->Change(1, 0);
    EXPECT_TRUE(ArrivesWith(7001, 0, 0)) << gateway->Out();
    Stop({"relays101 - Timeout", "relays101 - Remove from polling"});
}

} // namespace kavex::test::examples::quality_passes_through_test
