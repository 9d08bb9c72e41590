// Every object its own value: a plant built by kavex-setup whose devices
// each hold three objects of every kind their protocol reads, every one
// with a value of its own at the device, and a 101 control centre that
// interrogates the gateway. An object that shows another object's value
// (read at another's data address, or merged with another's link) fails
// the table by its address.
#include <string>

// The relay simulator first: it names the gateway's ::Gateway namespace,
// which the process tests' class kavex::test::Gateway would hide.
#include "RelaySimulator.h"

#include "ExamplePlant.h"
#include "IecPeers.h"
#include "MeterSimulator.h"
#include "PeerLoop.h"
#include "PlantChecks.h"
#include "PtyPair.h"
#include "SerialBus.h"

namespace kavex::test::examples {
namespace {

using kavex::test::iec62056::MeterSimulator;
using kavex::test::spabus::RelaySimulator;

// One SPA-Bus relay (three analog inputs of category I and three counters
// of category C on channel 0) and an IEC 62056-21 meter (three analog
// inputs and three counters by data address), all at master address 0 for
// the meter, as its objects are told apart by their data address alone.
const char* const kPlant = R"(
[general]
ip-address = "192.168.0.111/24"
default-gateway = "192.168.0.1"
configuration-version = 4
initialization-timeout = "2 s"

[xml]
timezone = "UTC0"

[[xml.interface]]
name = "eth0"
address = "192.168.0.111"
netmask = "255.255.255.0"

[[port]]
name = "relays"
type = "serial"
line = 1
baud = 9600
parity = "even"
data-bits = 7
stop-bits = 1
protocol = "spabus"
role = "master"
polling-timeout = "500 ms"

[[port]]
name = "meter"
type = "serial"
line = 2
baud = 300
parity = "even"
data-bits = 7
stop-bits = 1
protocol = "iec62056-21"
role = "master"
polling-timeout = "1500 ms"
delay = "1 s"

[[port]]
name = "scada"
type = "serial"
line = 3
baud = 9600
parity = "even"
data-bits = 8
stop-bits = 1
protocol = "iec101"
role = "slave"
balanced = false
link-address = 1
asdu-address = 1
asdu-address-length = 2
object-address-length = 3

[[device]]
name = "relay"
port = "relays"
link-address = 1

  [[device.object]]
  kind = "link-state"
  address = 1001

  [[device.object]]
  kind = "ai"
  address = 1101
  format-code = 73
  master-address = 1
  slave-type = "float"

  [[device.object]]
  kind = "ai"
  address = 1102
  format-code = 73
  master-address = 2
  slave-type = "float"

  [[device.object]]
  kind = "ai"
  address = 1103
  format-code = 73
  master-address = 3
  slave-type = "float"

  [[device.object]]
  kind = "counter"
  address = 1201
  sub-type = 67
  master-address = 1

  [[device.object]]
  kind = "counter"
  address = 1202
  sub-type = 67
  master-address = 2

  [[device.object]]
  kind = "counter"
  address = 1203
  sub-type = 67
  master-address = 3

[[device]]
name = "meter"
port = "meter"
link-address = 17

  [[device.object]]
  kind = "link-state"
  address = 3001

  [[device.object]]
  kind = "ai"
  address = 3101
  slave-type = "float"
  iec61850 = "32.7.0"

  [[device.object]]
  kind = "ai"
  address = 3102
  slave-type = "float"
  iec61850 = "52.7.0"

  [[device.object]]
  kind = "ai"
  address = 3103
  slave-type = "float"
  iec61850 = "72.7.0"

  [[device.object]]
  kind = "counter"
  address = 3201
  iec61850 = "1.8.0"

  [[device.object]]
  kind = "counter"
  address = 3202
  iec61850 = "2.8.0"

  [[device.object]]
  kind = "counter"
  address = 3203
  iec61850 = "3.8.0"
)";

const ExpectedObjects kObjects = {
    {1001, {M_SP_NA_1, 0}},     {3001, {M_SP_NA_1, 0}},     {1101, {M_ME_NC_1, 11.5}},  {1102, {M_ME_NC_1, 12.5}},
    {1103, {M_ME_NC_1, 13.5}},  {1201, {M_IT_NA_1, 21}},    {1202, {M_IT_NA_1, 22}},    {1203, {M_IT_NA_1, 23}},
    {3101, {M_ME_NC_1, 230.1}}, {3102, {M_ME_NC_1, 231.2}}, {3103, {M_ME_NC_1, 232.3}}, {3201, {M_IT_NA_1, 12345}},
    {3202, {M_IT_NA_1, 678}},   {3203, {M_IT_NA_1, 9}}};

class MasterObjectsTable : public ExamplePlant {
protected:
    void SetUp() override
    {
        ExamplePlant::SetUp();
        relay.items = {{"0I1", "11.5"}, {"0I2", "12.5"}, {"0I3", "13.5"},
                       {"0C1", "21"},   {"0C2", "22"},   {"0C3", "23"}};
        relayLoop.Start([&] { relay.Serve(5); });
        meterLoop.Start([&] { meter.Serve(5); });
        BuildText(kPlant, {}, {{1, relayLine.SlavePath()}, {2, meterLine.SlavePath()}, {3, scadaLine.GatewayDevice()}});
        Start();
        centre = std::make_unique<Centre101>(scadaLine.StationDevice(0), 1, 1, 1);
        ASSERT_TRUE(WaitUntil([&] { return centre->Ready(); }, 10000)) << gateway->Out();
    }
    void TearDown() override
    {
        centre.reset();
        relayLoop.Stop();
        meterLoop.Stop();
        ExamplePlant::TearDown();
    }

    PtyPair relayLine;
    RelaySimulator relay{relayLine, "1"};
    PeerLoop relayLoop;
    PtyPair meterLine;
    MeterSimulator meter{meterLine, "17", "/KVX5EM100\r\n",
                         "1.8.0(0012345*kWh)\r\n2.8.0(0000678*kWh)\r\n3.8.0(0000009*kWh)\r\n32.7.0(230.1*V)\r\n"
                         "52.7.0(231.2*V)\r\n72.7.0(232.3*V)\r\n"};
    PeerLoop meterLoop;
    SerialBus scadaLine{1};
    std::unique_ptr<Centre101> centre;
};

} // namespace

TEST_F(MasterObjectsTable, EveryObjectReachesTheCentreWithItsOwnValue)
{
    EXPECT_EQ(InterrogateUntil(*centre, kObjects), "") << gateway->Out();
    Stop();
}

} // namespace kavex::test::examples
