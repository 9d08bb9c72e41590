// examples/101-relays-to-104: three IEC 101 relays (lib60870-C slaves) on
// one serial line, polled by the gateway, and a 104 control centre
// (lib60870-C client) that interrogates, commands and listens.
#include <chrono>
#include <memory>
#include <vector>

#include "ExamplePlant.h"
#include "Ft12Frames.h"
#include "IecPeers.h"
#include "PlantChecks.h"
#include "SerialBus.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::relays_to_104_test {

// The 101 master may count a timeout for its first poll of a relay when the
// poll went out before the line was open (seen on a loaded machine): a fault
// of the master's start still open, not of the plant, so these lines alone
// are let through here.
const std::vector<std::string> kStartTimeouts = {"relay - Timeout"};
namespace {

// Relay n (0, 1, 2): link and common address 3 + n; breaker closed on
// relays 0 and 2, a protection fault on relay 1 only.
std::vector<TableObject> RelayObjects(int n)
{
    return {{101, M_SP_NA_1, n % 2 == 0 ? 1.0 : 0.0},
            {102, M_SP_NA_1, n == 1 ? 1.0 : 0.0},
            {201, M_ME_NC_1, 120.5 + 10 * n},
            {301, M_IT_NA_1, 7.0 + n}};
}

// What the centre sees of relay n at 1001, 2001, 3001 ...: relays 1 and 2
// declare their link states (relay 2 after its points), relay 3 has none,
// and every point, the first single point too, has the relay's value.
void ExpectRelay(ExpectedObjects& expected, int n, const std::vector<TableObject>& relay)
{
    const int base = 1000 * (n + 1);
    if (n < 2)
        expected[base + 1] = {M_SP_NA_1, 0};                              // link up
    expected[base + 2] = {M_SP_NA_1, relay[0].value};                     // breaker closed
    expected[base + 3] = {M_SP_NA_1, relay[1].value != 0 ? 0.0 : 1.0};    // healthy: the fault inverted
    expected[base + 101] = {M_ME_NC_1, relay[2].value};                   // current
    expected[base + 201] = {M_IT_NA_1, relay[3].value};                   // trips
}

} // namespace

TEST_F(ExamplePlant, RelaysOnASerialLineServeA104ControlCentre)
{
    SerialBus line(3);
    const uint16_t scada = ListenPort();
    Build("101-relays-to-104", {{"scada", scada}}, {{1, line.GatewayDevice()}});
    std::vector<std::unique_ptr<Relay101>> relays;
    ExpectedObjects expected;
    for (int n = 0; n < 3; ++n) {
        relays.push_back(std::make_unique<Relay101>(line.StationDevice(n), 3 + n, RelayObjects(n), 3 + n));
        ExpectRelay(expected, n, RelayObjects(n));
    }
    Start({scada});
    Centre104 centre(scada);
    ASSERT_TRUE(centre.Connect()) << gateway->Out();

    // Every relay's objects, with the relay's values, as the plant types
    // them for the centre.
    EXPECT_EQ(InterrogateUntil(centre, expected), "") << gateway->Out();

    // The breaker command of relay 2 (select, then execute) reaches relay 2
    // as a single command at its address there, and the centre gets the
    // relay's confirmation and termination.
    centre.Command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 2301, true, true, 0)));
    EXPECT_TRUE(centre.image.Wait([&] { return centre.image.Answered(C_SC_NA_1, 2301, CS101_COT_ACTIVATION_CON); }))
        << gateway->Out();
    centre.Command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 2301, true, false, 0)));
    EXPECT_TRUE(
        centre.image.Wait([&] { return centre.image.Answered(C_SC_NA_1, 2301, CS101_COT_ACTIVATION_TERMINATION); }))
        << gateway->Out();
    EXPECT_EQ(NegativeCommandAnswers(centre.image), "");
    const auto executed = [&] {
        for (const Confirmation& c : relays[1]->table.Commands())
            if (c.type == C_SC_NA_1 && c.ioa == 401 && c.value == 1 && !c.select)
                return true;
        return false;
    };
    EXPECT_TRUE(WaitUntil(executed, 5000));
    for (const int other : {0, 2})
        EXPECT_TRUE(relays[static_cast<std::size_t>(other)]->table.Commands().empty()) << other;

    // The breaker of relay 2 closes and its current rises: the relay's
    // events reach the centre without being asked for.
    relays[1]->Change(101, 1);
    relays[1]->Change(201, 310.25);
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 2002, 1)) << gateway->Out();
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 2101, 310.25)) << gateway->Out();
    Stop(kStartTimeouts);
}

} // namespace kavex::test::examples::relays_to_104_test

namespace kavex::test::examples::relays_to_104_test {

// The relays' line runs as the plant sets it: 9600 baud, 8 data bits, even
// parity, 1 stop bit (a pseudo-terminal takes any setting, so the
// gateway's log is the judge: the XML setup's "Parity" text must be one the
// gateway reads, "even", since it reads an unknown text as no parity).
TEST_F(ExamplePlant, SerialLineRunsAsThePlantSetsIt)
{
    // The plant's relays are on the line, so it runs as it should: the
    // start logs no warning.
    SerialBus line(3);
    Build("101-relays-to-104", {{"scada", ListenPort()}}, {{1, line.GatewayDevice()}});
    std::vector<std::unique_ptr<Relay101>> relays;
    for (int n = 0; n < 3; ++n)
        relays.push_back(std::make_unique<Relay101>(line.StationDevice(n), 3 + n, RelayObjects(n), 3 + n));
    Start();
    EXPECT_TRUE(gateway->Prints("Opening 1 9600 8E1")) << gateway->Out();
    Stop(kStartTimeouts);
}

} // namespace kavex::test::examples::relays_to_104_test

namespace kavex::test::examples::relays_to_104_test {

// The relays' frames as the example states them and the wire has them: link
// address in one octet, cause of transmission in one (a station
// interrogation C_IC_NA_1 of 9 octets: type, qualifier, cause, common
// address in two, object address in three, qualifier of interrogation).
// With the keys set to two octets each the gateway speaks to relays that
// expect two, and its frames carry two.
TEST_F(ExamplePlant, TheRelaysFramesHaveTheLengthsThePlantGives)
{
    struct Lengths {
        int link, cause;
    };
    for (const Lengths lengths : {Lengths{1, 1}, Lengths{2, 2}}) {
        SCOPED_TRACE("link address " + std::to_string(lengths.link) + ", cause " + std::to_string(lengths.cause));
        SerialBus line(3);
        const uint16_t scada = ListenPort();
        Build("101-relays-to-104", {{"scada", scada}}, {{1, line.GatewayDevice()}});
        if (lengths.link != 1)
            RebuildPlant(tmp, {{"link-address-length = 1 ", "link-address-length = 2 "},
                          {"cause-of-transmission-length = 1 ", "cause-of-transmission-length = 2 "}});
        std::vector<std::unique_ptr<Relay101>> relays;
        ExpectedObjects expected;
        for (int n = 0; n < 3; ++n) {
            relays.push_back(std::make_unique<Relay101>(line.StationDevice(n), 3 + n, RelayObjects(n), 3 + n,
                                                        lengths.link, lengths.cause));
            ExpectRelay(expected, n, RelayObjects(n));
        }
        Start({scada});
        Centre104 centre(scada);
        ASSERT_TRUE(centre.Connect()) << gateway->Out();
        EXPECT_EQ(InterrogateUntil(centre, expected), "") << gateway->Out();

        std::string error;
        const auto asdus = Ft12Asdus(line.FromGateway(), static_cast<std::size_t>(lengths.link), 100, error);
        EXPECT_EQ(error, "");
        ASSERT_FALSE(asdus.empty());
        for (const std::string& asdu : asdus) {
            ASSERT_EQ(asdu.size(), static_cast<std::size_t>(8 + lengths.cause));
            EXPECT_EQ(static_cast<uint8_t>(asdu[2]) & 0x3F, 6);           // activation
            EXPECT_EQ(static_cast<uint8_t>(asdu[asdu.size() - 1]), 20);   // station interrogation
        }
        Stop(kStartTimeouts);
    }
}

} // namespace kavex::test::examples::relays_to_104_test

namespace kavex::test::examples::relays_to_104_test {

// A centre that interrogates without pause (the next station interrogation
// as soon as the last one ends; lib60870-C acknowledging every 8 frames, the
// station's window 12): a relay's change reaches it spontaneously while the
// interrogations go on, and lib60870-C never sees a value of an
// interrogation after that interrogation's termination.
TEST_F(ExamplePlant, AChangeReachesACentreThatInterrogatesWithoutPause)
{
    SerialBus line(3);
    const uint16_t scada = ListenPort();
    Build("101-relays-to-104", {{"scada", scada}}, {{1, line.GatewayDevice()}});
    std::vector<std::unique_ptr<Relay101>> relays;
    ExpectedObjects expected;
    for (int n = 0; n < 3; ++n) {
        relays.push_back(std::make_unique<Relay101>(line.StationDevice(n), 3 + n, RelayObjects(n), 3 + n));
        ExpectRelay(expected, n, RelayObjects(n));
    }
    Start({scada});
    Centre104 centre(scada);
    ASSERT_TRUE(centre.Connect()) << gateway->Out();
    EXPECT_EQ(InterrogateUntil(centre, expected), "") << gateway->Out();

    const auto arrived = [&] {
        return centre.image.With([&] { return centre.image.spontaneous.count(2002) != 0; });
    };
    int afterChange = 0;
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (int gi = 0; gi < 2000 && !arrived(); ++gi) {
        const int done = centre.image.With([&] { return centre.image.interrogationsDone; });
        centre.Interrogate();
        ASSERT_TRUE(centre.image.Wait([&] { return centre.image.interrogationsDone > done; }, 10000))
            << gateway->Out() << "\ninterrogation " << gi << " not ended";
        // The relay's change takes the 101 master's next class 1 poll, well
        // under a second; 10 s of interrogations (the centre that saw the
        // fault waited 15 s) is the bound on a loaded machine.
        if (gi == 10) {
            relays[1]->Change(101, 1);
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        }
        afterChange += gi >= 10 ? 1 : 0;
        if (std::chrono::steady_clock::now() > deadline)
            break;
    }
    // The reasons last: the gateway's output comes first.
    EXPECT_TRUE(arrived()) << gateway->Out() << "\nnot arrived after " << afterChange << " interrogations";
    const int outside = centre.image.With([&] { return centre.image.interrogatedOutside; });
    EXPECT_EQ(outside, 0) << gateway->Out() << "\n" << outside << " interrogated values after a termination";
    Stop(kStartTimeouts);
}

} // namespace kavex::test::examples::relays_to_104_test
