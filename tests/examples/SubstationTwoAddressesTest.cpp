// examples/104-substation-two-addresses: a substation whose 104 station
// answers on two addresses (two lib60870-C servers), read by the gateway's
// 104 master, and a 104 control centre (a lib60870-C client). The station's
// main address goes away in the middle of a flow of changes: the gateway
// starts data transfer on the other address and interrogates the station
// there, and the centre gets every value newer than the one before, ending
// with the last, with the link state good throughout. With both addresses
// gone the link state goes on and the values not topical; the first address
// back brings them back.
#include <chrono>
#include <memory>
#include <thread>

#include "ExamplePlant.h"
#include "IecPeers.h"
#include "PlantChecks.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::substation_two_addresses_test {

// The example's plant with both addresses of the substation up (two
// lib60870-C servers) and a centre that has interrogated the gateway. Both
// addresses are connected; data transfer runs on one (the first that was
// up), which the gateway interrogated: first names it.
class SubstationTwoAddresses : public ExamplePlant {
protected:
    void StartWithBothAddresses(uint16_t scada, std::unique_ptr<Substation104> (&stations)[2],
                                std::unique_ptr<Centre104>& centre, int& first)
    {
        ports[0] = ListenPort();
        ports[1] = ListenPort();
        stations[0] = std::make_unique<Substation104>(ports[0], objects, 7);
        stations[1] = std::make_unique<Substation104>(ports[1], objects, 7);
        ASSERT_TRUE(WaitUntil([&] { return stations[0]->Running() && stations[1]->Running(); }));
        Build("104-substation-two-addresses",
              {{"substation", ports[0]}, {"substation.standby", ports[1]}, {"scada", scada}});
        Start({scada});
        centre = std::make_unique<Centre104>(scada);
        ASSERT_TRUE(centre->Connect()) << gateway->Out();
        EXPECT_EQ(InterrogateUntil(*centre, {{101, {M_SP_NA_1, 0}}, {102, {M_SP_NA_1, 1}}, {201, {M_ME_NC_1, 0}}}),
                  "")
            << gateway->Out();
        ASSERT_TRUE(
            WaitUntil([&] { return stations[0]->Connections() == 1 && stations[1]->Connections() == 1; }, 10000))
            << gateway->Out();
        ASSERT_NE(stations[0]->table.interrogations > 0, stations[1]->table.interrogations > 0) << gateway->Out();
        first = stations[0]->table.interrogations > 0 ? 0 : 1;
    }

    // The substation's two addresses and its objects.
    uint16_t ports[2] = {};
    const std::vector<TableObject> objects = {{1001, M_SP_NA_1, 1}, {2001, M_ME_NC_1, 0}};
};

TEST_F(SubstationTwoAddresses, ServesOnWhenOneGoes)
{
    const uint16_t scada = ListenPort();
    std::unique_ptr<Substation104> stations[2];
    std::unique_ptr<Centre104> centreHeld;
    int first = -1;
    ASSERT_NO_FATAL_FAILURE(StartWithBothAddresses(scada, stations, centreHeld, first));
    Centre104& centre = *centreHeld;
    std::unique_ptr<Substation104>& serving = stations[first];
    std::unique_ptr<Substation104>& other = stations[1 - first];
    // (The centre's interrogation has the gateway interrogate the station
    // too: its answer, which lib60870-C sends ahead of events queued before
    // it, is in before the flow starts.)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The address that stands by goes and comes back: the serving one is
    // served on, its link is not taken for lost (no interrogation again,
    // the link state stays good), and the other is connected again.
    const int interrogations = serving->table.interrogations;
    auto closes = [&] {
        const std::string out = gateway->Out();
        std::size_t n = 0;
        for (std::size_t at = out.find("- Close connection"); at != std::string::npos;
             at = out.find("- Close connection", at + 1))
            ++n;
        return n;
    };
    const std::size_t closed = closes();
    other.reset();
    ASSERT_TRUE(WaitUntil([&] { return closes() > closed; }, 5000)) << gateway->Out();
    serving->Change(1001, 0);
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 102, 0)) << gateway->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(serving->table.interrogations, interrogations);
    other = std::make_unique<Substation104>(ports[1 - first], objects, 7);
    other->Set(1001, 0);
    EXPECT_TRUE(WaitUntil([&] { return other->Connections() == 1; }, 10000)) << gateway->Out();
    EXPECT_EQ(other->table.interrogations, 0);

    // A flow of changes; the serving address goes in the middle of it.
    // Until the gateway has started and interrogated the other address,
    // that one only keeps the value (it has no events for a link that
    // carries no data, and lib60870-C would send its interrogation answer
    // ahead of events queued before it); from then on it reports each
    // change.
    const int kChanges = 1000;
    for (int i = 1; i <= kChanges; ++i) {
        if (i == kChanges / 2)
            serving.reset();
        if (serving) {
            serving->Change(2001, i);
            other->Set(2001, i);
        } else if (other->table.interrogations == 0) {
            other->Set(2001, i);
        } else {
            other->Change(2001, i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 201, kChanges)) << gateway->Out();
    EXPECT_GT(other->table.interrogations, 0) << "no interrogation after the switch";
    centre.image.With([&] {
        double before = 0;
        std::string seen;
        for (const Point& p : centre.image.spontaneous[201])
            seen += std::to_string(static_cast<int>(p.value)) + " ";
        for (const Point& p : centre.image.spontaneous[201]) {
            EXPECT_GT(p.value, before) << "a value older than one already delivered: " << seen << "\n"
                                       << gateway->Out();
            EXPECT_EQ(p.quality, 0) << p.value;
            before = p.value;
        }
        for (const Point& p : centre.image.spontaneous[101])
            EXPECT_EQ(p.value, 0) << "the link state went on while the other address served";
        return 0;
    });
    EXPECT_TRUE(gateway->Out().find("Data transfer lost (the station closed the connection): STARTDT on another "
                                    "connection to the station") !=
                std::string::npos)
        << gateway->Out();

    // The other address goes too: the link state goes on and the value is
    // no longer shown as good.
    other.reset();
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 101, 1)) << gateway->Out();
    EXPECT_TRUE(centre.image.Wait([&] {
        const auto p = centre.image.last.find(201);
        return p != centre.image.last.end() && (p->second.quality & IEC60870_QUALITY_NON_TOPICAL) != 0;
    })) << gateway->Out();

    // The first address is back with a new value: the gateway returns to it
    // at once and interrogates it.
    std::vector<TableObject> now = objects;
    now[1].value = 2000;
    serving = std::make_unique<Substation104>(ports[first], now, 7);
    EXPECT_TRUE(centre.image.Wait(
        [&] {
            const auto link = centre.image.last.find(101);
            const auto value = centre.image.last.find(201);
            return link != centre.image.last.end() && link->second.value == 0 &&
                   value != centre.image.last.end() && value->second.value == 2000 && value->second.quality == 0;
        },
        20000))
        << gateway->Out();
    // An address gone, and both, on purpose.
    Stop({"Remove from polling", "Failed to connect to 127.0.0.1"});
}

// The address that stands by goes while the station's interrogation runs
// on the other (confirmed, then silent): the interrogation is not taken for
// ended with it, and its bound still runs out with its warning.
TEST_F(SubstationTwoAddresses, KeepsItsInterrogationWhenTheStandbyGoes)
{
    const uint16_t scada = ListenPort();
    std::unique_ptr<Substation104> stations[2];
    std::unique_ptr<Centre104> centreHeld;
    int first = -1;
    ASSERT_NO_FATAL_FAILURE(StartWithBothAddresses(scada, stations, centreHeld, first));
    Centre104& centre = *centreHeld;
    std::unique_ptr<Substation104>& serving = stations[first];
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const int interrogations = serving->table.interrogations;
    serving->table.silentInterrogations = 1;
    centre.Interrogate();
    ASSERT_TRUE(WaitUntil([&] { return serving->table.interrogations > interrogations; }, 5000)) << gateway->Out();
    stations[1 - first].reset();
    EXPECT_TRUE(
        WaitUntil([&] { return gateway->Out().find("GI brought no answer within") != std::string::npos; }, 10000))
        << gateway->Out();
    // The silent interrogation and the standby address gone, on purpose.
    Stop({"GI brought no answer within", "Failed to connect to 127.0.0.1"});
}

} // namespace kavex::test::examples::substation_two_addresses_test
