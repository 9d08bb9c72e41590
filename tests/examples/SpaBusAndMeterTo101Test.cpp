// examples/spabus-and-meter-to-101: two SPA-Bus relays on one serial line
// and an IEC 62056-21 meter on another (the field tests' simulators), and a
// 101 control centre (lib60870-C's unbalanced master) on a third line that
// polls the gateway's 101 slave.
#include <algorithm>
#include <csignal>
#include <thread>
#include <string>

#include "RelaySimulator.h"

#include "ExamplePlant.h"
#include "Ft12Frames.h"
#include "IecPeers.h"
#include "MeterSimulator.h"
#include "PlantChecks.h"
#include "PtyPair.h"
#include "SerialBus.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::spa_bus_and_meter_to_101_test {
namespace {

using kavex::test::iec62056::MeterSimulator;
using kavex::test::spabus::RelaySimulator;

// The relays of one SPA-Bus loop: each hears every byte the gateway sends
// and answers only its own slave number, so they share the line.
class SpaBusLoop {
public:
    SpaBusLoop()
        : relays{RelaySimulator([this](int) { return Take(0); }, [this](const std::string& b) { line.Send(b); }, "1"),
                 RelaySimulator([this](int) { return Take(1); }, [this](const std::string& b) { line.Send(b); }, "2")}
    {
        loop.Start([this] {
            const std::string heard = line.Receive(1, 5);
            for (std::string& p : m_pending)
                p += heard;
            for (RelaySimulator& relay : relays)
                relay.Serve(0);
        });
    }
    ~SpaBusLoop() { loop.Stop(); }

    PtyPair line;
    RelaySimulator relays[2];
    PeerLoop loop;

private:
    std::string Take(int relay)
    {
        std::string out;
        out.swap(m_pending[relay]);
        return out;
    }
    std::string m_pending[2];
};

// Every object the centre sees, with the values the peers hold at first.
const ExpectedObjects kObjects = {{1001, {M_SP_NA_1, 0}},    {1101, {M_ME_NC_1, 245.5}}, {1201, {M_IT_NA_1, 3}},
                                  {1401, {M_SP_NA_1, 1}},    {1402, {M_SP_NA_1, 0}},
                                  {2001, {M_SP_NA_1, 0}},    {2101, {M_ME_NC_1, 198.25}}, {2201, {M_IT_NA_1, 11}},
                                  {3001, {M_SP_NA_1, 0}},    {3101, {M_ME_NC_1, 230.1}},  {3201, {M_IT_NA_1, 12345}}};

// The plant running with its peers: the relays with their values, the
// meter, and the control centre polling the gateway's 101 slave.
class SpaBusAndMeterPlant : public ExamplePlant {
protected:
    void SetUp() override
    {
        ExamplePlant::SetUp();
        spa.relays[0].items = {{"0I1", "245.5"}, {"0I5", "3"}, {"2I1", "1"}, {"3O1", "0"}};
        spa.relays[1].items = {{"0I1", "198.25"}, {"0I5", "11"}};
        meterLoop.Start([&] { meter.Serve(5); });
        Build("spabus-and-meter-to-101", {},
              {{1, spa.line.SlavePath()}, {2, meterLine.SlavePath()}, {3, scadaLine.GatewayDevice()}});
        Patch();
        Start();
        centre = std::make_unique<Centre101>(scadaLine.StationDevice(0), 1, centreOctets, centreOctets);
        ASSERT_TRUE(WaitUntil([&] { return centre->Ready(); }, 10000)) << gateway->Out();
    }
    void TearDown() override
    {
        centre.reset();
        meterLoop.Stop();
        ExamplePlant::TearDown();
    }

    SpaBusLoop spa;
    PtyPair meterLine;
    MeterSimulator meter{meterLine, "17", "/KVX5EM100\r\n", "1.8.0(0012345.6*kWh)\r\n32.7.0(230.1*V)\r\n"};
    PeerLoop meterLoop;
    SerialBus scadaLine{1};
    std::unique_ptr<Centre101> centre;
    // The centre's link address and cause of transmission, in octets.
    int centreOctets = 1;
    // Changes the built plant before the gateway starts.
    virtual void Patch() {}
};

// The centre line with link addresses and causes of transmission of two
// octets, by the slave port's keys.
class SpaBusAndMeterPlantTwoOctets : public SpaBusAndMeterPlant {
protected:
    SpaBusAndMeterPlantTwoOctets() { centreOctets = 2; }
    void Patch() override
    {
        RebuildPlant(tmp, {{"name = \"scada\"\n", "name = \"scada\"\nlink-address-length = 2\n"
                                                    "cause-of-transmission-length = 2\n"}});
    }
};

} // namespace

// The gateway's 101 slave answers a centre that speaks two-octet link
// addresses and causes in frames of those lengths (its confirmation and
// termination of the station interrogation: 10 octets of ASDU).
TEST_F(SpaBusAndMeterPlantTwoOctets, TheCentreLineHasTheLengthsThePlantGives)
{
    EXPECT_EQ(InterrogateUntil(*centre, kObjects), "") << gateway->Out();
    std::string error;
    const auto asdus = Ft12Asdus(scadaLine.FromGateway(), 2, 100, error);
    EXPECT_EQ(error, "");
    ASSERT_FALSE(asdus.empty());
    for (const std::string& asdu : asdus) {
        ASSERT_EQ(asdu.size(), 10u);
        const int cause = static_cast<uint8_t>(asdu[2]) & 0x3F;
        EXPECT_TRUE(cause == 7 || cause == 10) << cause;
    }
    Stop();
}

TEST_F(SpaBusAndMeterPlant, RelaysAndMeterServeA101ControlCentre)
{
    // The relays' and the meter's values, as the plant types them.
    EXPECT_EQ(InterrogateUntil(*centre, kObjects), "") << gateway->Out();

    // Relay 2's current changes: the centre gets it without asking.
    spa.loop.Do([&] { spa.relays[1].items["0I1"] = "201.5"; });
    EXPECT_TRUE(ArrivesSpontaneously(centre->image, 2101, 201.5)) << gateway->Out();
    Stop();
}

// Relay 1's digital inputs: one read by value every cycle, one the relay
// reports by its events (3E1 ON, 3E2 OFF on channel 3); each change reaches
// the centre without its asking.
TEST_F(SpaBusAndMeterPlant, RelayInputsFollowTheirValuesAndEvents)
{
    ASSERT_EQ(InterrogateUntil(*centre, kObjects), "") << gateway->Out();
    spa.loop.Do([&] { spa.relays[0].items["2I1"] = "0"; });
    EXPECT_TRUE(ArrivesSpontaneously(centre->image, 1401, 0)) << gateway->Out();
    spa.loop.Do([&] { spa.relays[0].eventReplies.push_back("12.250 3E1"); });
    EXPECT_TRUE(ArrivesSpontaneously(centre->image, 1402, 1)) << gateway->Out();
    spa.loop.Do([&] { spa.relays[0].eventReplies.push_back("13.500 3E2"); });
    EXPECT_TRUE(centre->image.Wait(
        [&] {
            const auto s = centre->image.spontaneous.find(1402);
            return s != centre->image.spontaneous.end() && s->second.size() >= 2 && s->second.back().value == 0;
        },
        15000))
        << gateway->Out();
    Stop();
}

// The relays' protocols share the line's channel and so each sees every
// command of it: relay 2's protocol leaves relay 1's breaker command to
// relay 1's, neither refusing nor answering it. Two selects go out; once
// the centre has the answers to both, relay 2's protocol has stepped past
// the first.
TEST_F(SpaBusAndMeterPlant, ARelayLeavesTheOtherRelaysCommandsAlone)
{
    ASSERT_EQ(InterrogateUntil(*centre, kObjects), "") << gateway->Out();
    const auto answers = [&] {
        return centre->image.With([&] {
            int n = 0;
            for (const Confirmation& c : centre->image.answers)
                n += c.type == C_SC_NA_1 && c.ioa == 1301 ? 1 : 0;
            return n;
        });
    };
    for (int command = 1; command <= 2; ++command) {
        centre->Command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 1301, true, true, 0)));
        EXPECT_TRUE(WaitUntil([&] { return answers() >= command; }, 10000)) << gateway->Out();
    }
    EXPECT_EQ(gateway->Out().find("refused, slave 2"), std::string::npos) << gateway->Out();
}

// The centre closes relay 1's breaker (select, then execute): the relay
// gets the write of its data item 1O1 and acknowledges it, relay 2 gets
// nothing, and the centre gets the confirmations. The SPA-Bus master takes
// its outputs' command addresses from the "Objects" element kavex-setup
// writes (without it the gateway refuses the command: "command for object 0
// without command address refused").
TEST_F(SpaBusAndMeterPlant, CommandReachesItsRelay)
{
    ASSERT_EQ(InterrogateUntil(*centre, kObjects), "") << gateway->Out();
    centre->Command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 1301, true, true, 0)));
    EXPECT_TRUE(centre->image.Wait([&] { return centre->image.Answered(C_SC_NA_1, 1301, CS101_COT_ACTIVATION_CON); }))
        << gateway->Out();
    centre->Command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 1301, true, false, 0)));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return spa.loop.Do([&] {
                const auto& writes = spa.relays[0].writes;
                return std::find(writes.begin(), writes.end(), "1O1:1") != writes.end();
            });
        },
        10000))
        << gateway->Out();
    spa.loop.Do([&] { EXPECT_TRUE(spa.relays[1].writes.empty()); });
    EXPECT_EQ(NegativeCommandAnswers(centre->image), "");
    Stop();
}

} // namespace kavex::test::examples::spa_bus_and_meter_to_101_test

namespace kavex::test::examples::spa_bus_and_meter_to_101_test {
// The station frozen for 2.5 s (as a loaded machine or a stalled process)
// while the centre's requests queue up on the line: once it runs again it
// answers only the newest of them, so lib60870-C's unbalanced master never
// takes a late answer for the answer to a newer request, and its next
// interrogation ends within 12 s.
TEST_F(SpaBusAndMeterPlant, AStationFrozenForSecondsServesItsCentreAgain)
{
    EXPECT_EQ(InterrogateUntil(*centre, kObjects), "") << gateway->Out();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        centre->Interrogate();
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * i));
        gateway->Signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        gateway->Signal(SIGCONT);
        // The reason last: the gateway's output comes first.
        const std::string missed = InterrogateUntil(*centre, kObjects, 12000);
        ASSERT_EQ(missed, "") << gateway->Out() << "\n" << missed;
    }
    // A field exchange under way when the process stops outlasts its time
    // for the answer: the relays' and the meter's masters may log a timeout,
    // and a relay's answers to a request and its repetition both wait on the
    // line. The SPA-Bus master may then take a relay's late reply for the
    // answer to its next request (a DI read answered with another item's
    // value): a fault of that master, open, not of the 101 station.
    Stop({" - Timeout", "more replies after the answer to the request dropped",
          "DI value sent from slave invalid"});
}
} // namespace kavex::test::examples::spa_bus_and_meter_to_101_test
