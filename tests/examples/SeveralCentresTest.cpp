// Two control centres, each on its own 104 slave port and redundancy group,
// each with its own event buffer, read one substation (lib60870-C's 104
// server) through the gateway's 104 master. Every change reaches each centre
// once and in order; a centre that is away keeps its events in the gateway
// and gets them, oldest first, when it is back, while the other centre is
// served on.
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "ExamplePlant.h"
#include "IecPeers.h"
#include "PlantChecks.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::several_centres_test {

namespace {

const int kObjects = 10;

// The plant: the substation's single points 1001.. as 101.. on both centres.
std::string TwoCentres()
{
    std::ostringstream plant;
    plant << "[xml]\ntimezone = \"UTC0\"\n\n[[xml.interface]]\nname = \"eth0\"\naddress = \"10.1.1.10\"\n"
             "netmask = \"255.255.255.0\"\n\n"
             "[[port]]\nname = \"substation\"\ntype = \"tcp-client\"\nremote-address = \"10.1.1.20\"\n"
             "tcp-port = 2404\nprotocol = \"iec104\"\nrole = \"master\"\npolling-timeout = \"1 s\"\n";
    for (const char* centre : {"centre-a", "centre-b"})
        plant << "\n[[port]]\nname = \"" << centre << "\"\ntype = \"tcp-server\"\ntcp-port = 2404\n"
              << "client-mask = \"10.1.2.0\"\nconnections = 2\nprotocol = \"iec104\"\nrole = \"slave\"\n"
              << "asdu-address = 1\nasdu-address-length = 2\nobject-address-length = 3\n";
    plant << "\n[[device]]\nname = \"substation\"\nport = \"substation\"\nasdu-address = 7\n"
             "object-address-length = 3\n";
    plant << "\n  [[device.object]]\n  kind = \"link-state\"\n  address = 100\n";
    for (int i = 1; i <= kObjects; ++i)
        plant << "\n  [[device.object]]\n  kind = \"di\"\n  address = " << 100 + i << "\n  master-address = "
              << 1000 + i << "\n";
    return plant.str();
}

// Each object toggles, object after object, `rounds` times.
void Toggle(Substation104& substation, std::vector<int>& values, int rounds)
{
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < kObjects; ++i) {
            values[static_cast<std::size_t>(i)] ^= 1;
            substation.Change(1001 + i, values[static_cast<std::size_t>(i)]);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
}

// The values each object's spontaneous reports carried, in order.
std::string Reports(Image& image)
{
    return image.With([&] {
        std::string out;
        for (int i = 1; i <= kObjects; ++i) {
            out += std::to_string(100 + i) + ":";
            for (const Point& p : image.spontaneous[100 + i])
                out += " " + std::to_string(static_cast<int>(p.value));
            out += "\n";
        }
        return out;
    });
}

std::string Toggled(int from, int count)
{
    std::string out;
    for (int i = 1; i <= kObjects; ++i) {
        out += std::to_string(100 + i) + ":";
        for (int n = from; n < from + count; ++n)
            out += n % 2 == 0 ? " 1" : " 0";
        out += "\n";
    }
    return out;
}

} // namespace

TEST_F(ExamplePlant, EachCentreGetsEveryChangeOnceAndOneAwayGetsItsEventsWhenBack)
{
    const uint16_t substationPort = ListenPort(), portA = ListenPort(), portB = ListenPort();
    std::vector<TableObject> objects;
    for (int i = 1; i <= kObjects; ++i)
        objects.push_back({1000 + i, M_SP_NA_1, 0});
    Substation104 substation(substationPort, objects, 7);
    ASSERT_TRUE(WaitUntil([&] { return substation.Running(); }));
    BuildText(TwoCentres(), {{"substation", substationPort}, {"centre-a", portA}, {"centre-b", portB}});
    Start({portA, portB});
    // Both confirm every frame at once: nothing is left unconfirmed when a
    // centre goes away.
    Centre104 a(portA, 1);
    auto b = std::make_unique<Centre104>(portB, 1);
    ASSERT_TRUE(a.Connect()) << gateway->Out();
    ASSERT_TRUE(b->Connect()) << gateway->Out();
    ExpectedObjects all{{100, {M_SP_NA_1, 0}}};
    for (int i = 1; i <= kObjects; ++i)
        all[100 + i] = {M_SP_NA_1, 0};
    EXPECT_EQ(InterrogateUntil(a, all), "") << gateway->Out();
    EXPECT_EQ(InterrogateUntil(*b, all), "") << gateway->Out();

    std::vector<int> values(kObjects, 0);
    Toggle(substation, values, 2);
    EXPECT_TRUE(b->image.Wait([&] { return b->image.spontaneous[100 + kObjects].size() == 2; })) << gateway->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Reports(b->image), Toggled(0, 2));

    // Centre B goes away; A is served on.
    b->Close();
    b.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Toggle(substation, values, 3);
    EXPECT_TRUE(a.image.Wait([&] { return a.image.spontaneous[100 + kObjects].size() == 5; })) << gateway->Out();

    // B is back: its events of the time away come first, oldest first, then
    // what follows.
    Centre104 back(portB, 1);
    ASSERT_TRUE(back.Connect()) << gateway->Out();
    EXPECT_TRUE(back.image.Wait([&] { return back.image.spontaneous[100 + kObjects].size() == 3; }))
        << gateway->Out();
    Toggle(substation, values, 1);
    EXPECT_TRUE(a.image.Wait([&] { return a.image.spontaneous[100 + kObjects].size() == 6; })) << gateway->Out();
    EXPECT_TRUE(back.image.Wait([&] { return back.image.spontaneous[100 + kObjects].size() == 4; }))
        << gateway->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Reports(a.image), Toggled(0, 6));
    EXPECT_EQ(Reports(back.image), Toggled(2, 4));
    Stop();
}

} // namespace kavex::test::examples::several_centres_test
