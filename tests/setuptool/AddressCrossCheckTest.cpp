// An object address used twice towards a control-centre port, through
// kavex-setup's build: an object whose forbidden ports name the port is not
// carried there, so it clashes with nothing there; a port that carries both
// objects is reported. A list names a port by its index + 1, five bits each.
#include <gtest/gtest.h>

#include "setuptool/DescriptionFaults.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace address_cross_check_test {

namespace {

using kavex::test::FaultList;

// Ports 0 "line" (the device's), 1 "scada" and 2 "scada2" (two control
// centres); two objects with address 7, the second with the given key.
std::string Plant(const std::string& forbidden)
{
    return "[[port]]\nname = \"line\"\nprotocol = \"iec101\"\nrole = \"master\"\n"
           "[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\n"
           "[[port]]\nname = \"scada2\"\ntype = \"tcp-server\"\ntcp-port = 2405\nprotocol = \"iec104\"\n"
           "role = \"slave\"\n"
           "[[device]]\nport = \"line\"\n"
           "[[device.object]]\nkind = \"ai\"\naddress = 7\n"
           "[[device.object]]\nkind = \"di\"\naddress = 7\n" +
           forbidden;
}

} // namespace

TEST(AddressCrossCheck, AForbiddenPortIsNoDoubleUseAndACarryingPortIs)
{
    const std::string towardsScada =
        "plant.toml:21:1: address: address 7 is used twice towards port \"scada\" (also at plant.toml:18:1)";
    const std::string towardsScada2 =
        "plant.toml:21:1: address: address 7 is used twice towards port \"scada2\" (also at plant.toml:18:1)";
    const struct Case {
        const char* forbidden;
        std::vector<std::string> faults;
    } cases[] = {
        {"", {towardsScada, towardsScada2}},
        {"forbidden-ports = [\"scada\"]\n", {towardsScada2}},
        {"forbidden-ports = [\"scada2\"]\n", {towardsScada}},
        // Port 1 as index + 1: 2.
        {"forbidden-ports-code = 2\n", {towardsScada2}},
        // Port 2 as index + 1 in the second place: 3 << 5.
        {"forbidden-ports-code = 96\n", {towardsScada}},
        // The device's own port only: both centres carry both objects.
        {"forbidden-ports = [\"line\"]\n", {towardsScada, towardsScada2}},
        {"forbidden-ports = [\"scada\", \"scada2\"]\n", {}},
        {"forbidden-ports-code = 98\n", {}},
        {"forbidden-ports = \"all\"\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forbidden);
        EXPECT_EQ(FaultList(Plant(c.forbidden)), c.faults);
    }
}

} // namespace address_cross_check_test
