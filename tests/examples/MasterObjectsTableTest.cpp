// Every object its own value: a plant built by kavex-setup whose devices
// each hold three objects of every kind their protocol reads, every one
// with a value of its own at the device, and a 104 control centre that
// interrogates the gateway. An object that shows another object's value
// (read at another's data address, or merged with another's link) fails
// the table by its address. The devices: a SPA-Bus relay, an IEC 62056-21
// meter (all its objects at master address 0, told apart by their data
// address alone), Modbus RTU and TCP devices (libmodbus), a 101 relay and
// a 104 substation (lib60870-C), and a 103 protection relay (the tests' own
// byte-level device, on a line of its own).
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "RelaySimulator.h"

#include "CentrePlant.h"
#include "ExamplePlant.h"
#include "IecPeers.h"
#include "LibmodbusSlave.h"
#include "MeterSimulator.h"
#include "PeerLoop.h"
#include "PlantChecks.h"
#include "PtyPair.h"
#include "SerialBus.h"
#include "iec/master103/Device103.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::master_objects_table_test {
namespace {

using kavex::test::iec62056::MeterSimulator;
using kavex::test::modbus::LibmodbusSlave;
using kavex::test::spabus::RelaySimulator;

// One object of a device: its kind, its address towards the centre, the
// keys that place it at the device, and the value the centre must see.
struct Row {
    const char* kind;
    int address;
    std::string keys;
    int type;
    double value;
};

std::string Objects(const std::vector<Row>& rows)
{
    std::ostringstream out;
    for (const Row& r : rows) {
        out << "\n  [[device.object]]\n  kind = \"" << r.kind << "\"\n  address = " << r.address << "\n";
        std::istringstream keys(r.keys);
        for (std::string line; std::getline(keys, line);)
            out << "  " << line << "\n";
        if (std::string(r.kind) == "ai")
            out << "  slave-type = \"float\"\n";
    }
    return out.str();
}

const std::vector<Row> kRelay = {
    {"di", 1301, "object-address = 1\nmaster-address = 1\ndata-category = \"I\"", M_SP_NA_1, 1},
    {"di", 1302, "object-address = 1\nmaster-address = 2\ndata-category = \"I\"", M_SP_NA_1, 0},
    {"di", 1303, "object-address = 1\nmaster-address = 3\ndata-category = \"I\"", M_SP_NA_1, 1},
    {"ai", 1101, "format-code = 73\nmaster-address = 1", M_ME_NC_1, 11.5},
    {"ai", 1102, "format-code = 73\nmaster-address = 2", M_ME_NC_1, 12.5},
    {"ai", 1103, "format-code = 73\nmaster-address = 3", M_ME_NC_1, 13.5},
    {"counter", 1201, "sub-type = 67\nmaster-address = 1", M_IT_NA_1, 21},
    {"counter", 1202, "sub-type = 67\nmaster-address = 2", M_IT_NA_1, 22},
    {"counter", 1203, "sub-type = 67\nmaster-address = 3", M_IT_NA_1, 23},
};
const std::vector<Row> kMeter = {
    {"ai", 3101, "iec61850 = \"32.7.0\"", M_ME_NC_1, 230.1},  {"ai", 3102, "iec61850 = \"52.7.0\"", M_ME_NC_1, 231.2},
    {"ai", 3103, "iec61850 = \"72.7.0\"", M_ME_NC_1, 232.3},  {"counter", 3201, "iec61850 = \"1.8.0\"", M_IT_NA_1, 12345},
    {"counter", 3202, "iec61850 = \"2.8.0\"", M_IT_NA_1, 678}, {"counter", 3203, "iec61850 = \"3.8.0\"", M_IT_NA_1, 9},
};
// A Modbus device: coils 1-3, holding registers 40001-40003 (int16, shown
// in their own units) and
// the 32-bit counters in input registers 30001-30006; first: the addresses'
// base towards the centre, base: the values'.
std::vector<Row> ModbusRows(int first, int base)
{
    return {
        {"di", first + 1, "master-address = 1", M_SP_NA_1, 1},
        {"di", first + 2, "master-address = 2", M_SP_NA_1, 0},
        {"di", first + 3, "master-address = 3", M_SP_NA_1, 1},
        {"ai", first + 11, "master-address = 40001\nformat = \"int16\"\nraw = [0, 1000]\nscale = [0.0, 1000.0]", M_ME_NC_1, base + 1.0},
        {"ai", first + 12, "master-address = 40002\nformat = \"int16\"\nraw = [0, 1000]\nscale = [0.0, 1000.0]", M_ME_NC_1, base + 2.0},
        {"ai", first + 13, "master-address = 40003\nformat = \"int16\"\nraw = [0, 1000]\nscale = [0.0, 1000.0]", M_ME_NC_1, base + 3.0},
        {"counter", first + 21, "master-address = 30001\nformat = \"uint32\"", M_IT_NA_1, 70000.0 + base + 1},
        {"counter", first + 22, "master-address = 30003\nformat = \"uint32\"", M_IT_NA_1, 70000.0 + base + 2},
        {"counter", first + 23, "master-address = 30005\nformat = \"uint32\"", M_IT_NA_1, 70000.0 + base + 3},
    };
}
// The substation's objects by their address there (1-9) and here.
const std::vector<Row> kSubstation = {
    {"di", 6001, "master-address = 1", M_SP_NA_1, 1},       {"di", 6002, "master-address = 2", M_SP_NA_1, 0},
    {"di", 6003, "master-address = 3", M_SP_NA_1, 1},       {"ai", 6101, "master-address = 4", M_ME_NC_1, 40.5},
    {"ai", 6102, "master-address = 5", M_ME_NC_1, 41.5},    {"ai", 6103, "master-address = 6", M_ME_NC_1, 42.5},
    {"counter", 6201, "master-address = 7", M_IT_NA_1, 501}, {"counter", 6202, "master-address = 8", M_IT_NA_1, 502},
    {"counter", 6203, "master-address = 9", M_IT_NA_1, 503},
};

// The 101 relay's objects (its addresses 1-9), as the substation's.
const std::vector<Row> kRelay101 = {
    {"di", 7001, "master-address = 1", M_SP_NA_1, 0},       {"di", 7002, "master-address = 2", M_SP_NA_1, 1},
    {"di", 7003, "master-address = 3", M_SP_NA_1, 1},       {"ai", 7101, "master-address = 4", M_ME_NC_1, 50.5},
    {"ai", 7102, "master-address = 5", M_ME_NC_1, 51.5},    {"ai", 7103, "master-address = 6", M_ME_NC_1, 52.5},
    {"counter", 7201, "master-address = 7", M_IT_NA_1, 601}, {"counter", 7202, "master-address = 8", M_IT_NA_1, 602},
    {"counter", 7203, "master-address = 9", M_IT_NA_1, 603},
};

// The 103 relay's objects: double-point indications FUN 160 INF 16-18
// (master-address INF x 256 + FUN), the three measurands of one ASDU (FUN
// 160 INF 148, told apart by master-index) and counters FUN 160 INF 200-202.
// A measurand word carries its value in bits 3-15, in 32767ths of the
// object's scale.
constexpr uint16_t kMeasurandWords[3] = {0x1000, 0x2000, 0x3000};
const std::vector<Row> kRelay103 = {
    {"di", 8001, "master-address = 4256", M_SP_NA_1, 0},
    {"di", 8002, "master-address = 4512", M_SP_NA_1, 1},
    {"di", 8003, "master-address = 4768", M_SP_NA_1, 1},
    {"ai", 8101, "master-address = 38048\nmaster-index = 0\nscale = [0.0, 1000.0]", M_ME_NC_1,
     kMeasurandWords[0] * 1000.0 / 32767},
    {"ai", 8102, "master-address = 38048\nmaster-index = 1\nscale = [0.0, 1000.0]", M_ME_NC_1,
     kMeasurandWords[1] * 1000.0 / 32767},
    {"ai", 8103, "master-address = 38048\nmaster-index = 2\nscale = [0.0, 1000.0]", M_ME_NC_1,
     kMeasurandWords[2] * 1000.0 / 32767},
    {"counter", 8201, "master-address = 51360", M_IT_NA_1, 801},
    {"counter", 8202, "master-address = 51616", M_IT_NA_1, 802},
    {"counter", 8203, "master-address = 51872", M_IT_NA_1, 803},
};

// The 103 relay on its line: the tests' device (link and common address 5)
// served in a thread of its own, with kRelay103's values: its indications
// in its interrogation's answer, its measurands as class 2 data and its
// counters as class 1 data, each queued a few times over.
class Relay103Peer {
public:
    Relay103Peer()
    {
        device.states[{160, 16}] = 1;
        device.states[{160, 17}] = 2;
        device.states[{160, 18}] = 2;
        for (int copy = 0; copy < 3; ++copy) {
            device.QueueClass2(device.Measurands(2, 160, 148, {kMeasurandWords[0], kMeasurandWords[1],
                                                               kMeasurandWords[2]}));
            for (uint8_t k = 0; k < 3; ++k)
                device.QueueClass1(device.Counter(1, 160, static_cast<uint8_t>(200 + k), 801u + k, 0, 0, 0));
        }
        loop.Start([this] { Serve(); });
    }
    ~Relay103Peer() { loop.Stop(); }

    PtyPair line;

private:
    void Serve()
    {
        pollfd ready{line.Master(), POLLIN, 0};
        if (::poll(&ready, 1, 5) <= 0)
            return;
        uint8_t block[512];
        const ssize_t n = ::read(line.Master(), block, sizeof block);
        if (n <= 0)
            return;
        const auto answer = device.Take(iec103::Device103::Bytes(block, block + n));
        if (!answer.empty() && ::write(line.Master(), answer.data(), answer.size()) < 0)
            return;  // the gateway's side has gone: nothing to answer
    }

    iec103::Device103 device{5, 5};
    PeerLoop loop;
};

std::string Plant()
{
    std::string plant = PlantHead(GatewayAndInitialisation());
    const auto serial = [](const char* name, int line, const char* protocol, const char* more) {
        return std::string("\n[[port]]\nname = \"") + name + "\"\ntype = \"serial\"\nline = " + std::to_string(line) +
               "\nbaud = 9600\nparity = \"even\"\ndata-bits = 8\nstop-bits = 1\nprotocol = \"" + protocol + "\"\n" +
               more;
    };
    plant += serial("relays", 1, "spabus", "role = \"master\"\npolling-timeout = \"500 ms\"\n");
    plant += serial("meter", 2, "iec62056-21", "role = \"master\"\npolling-timeout = \"1500 ms\"\ndelay = \"1 s\"\n");
    plant += serial("relays101", 3, "iec101",
                    "role = \"master\"\nbalanced = false\nlink-address-length = 1\n"
                    "cause-of-transmission-length = 1\npolling-timeout = \"500 ms\"\n");
    plant += ScadaPort();
    plant += serial("rtu", 4, "modbus", "role = \"master\"\npolling-timeout = \"1 s\"\n");
    plant += serial("relays103", 5, "iec103", "role = \"master\"\npolling-timeout = \"500 ms\"\n");
    for (const char* name : {"tcp-meter", "substation"})
        plant += std::string("\n[[port]]\nname = \"") + name +
                 "\"\ntype = \"tcp-client\"\nremote-address = \"192.168.0.60\"\ntcp-port = 502\nprotocol = \"" +
                 (std::string(name) == "substation" ? "iec104" : "modbus") +
                 "\"\nrole = \"master\"\npolling-timeout = \"1 s\"\n";
    plant += "\n[[device]]\nport = \"relays\"\nlink-address = 1\n" + Objects(kRelay);
    plant += "\n[[device]]\nport = \"meter\"\nlink-address = 17\n" + Objects(kMeter);
    plant += "\n[[device]]\nport = \"rtu\"\nlink-address = 1\n" + Objects(ModbusRows(4000, 100));
    plant += "\n[[device]]\nport = \"tcp-meter\"\nlink-address = 1\n" + Objects(ModbusRows(5000, 200));
    plant += "\n[[device]]\nport = \"substation\"\nasdu-address = 7\nobject-address-length = 3\n" +
             Objects(kSubstation);
    plant += "\n[[device]]\nport = \"relays101\"\nlink-address = 3\nasdu-address = 3\nobject-address-length = 3\n" +
             Objects({{"link-state", 7000, "", M_SP_NA_1, 0}}) + Objects(kRelay101);
    plant += "\n[[device]]\nport = \"relays103\"\nlink-address = 5\nasdu-address = 5\nasdu-address-length = 1\n" +
             Objects(kRelay103);
    return plant;
}

ExpectedObjects AllObjects()
{
    ExpectedObjects expected;
    for (const auto* rows : {&kRelay, &kMeter, &kSubstation, &kRelay101, &kRelay103})
        for (const Row& r : *rows)
            expected[r.address] = {r.type, r.value};
    expected[7000] = {M_SP_NA_1, 0};  // the 101 relay's link is up
    for (const auto& [first, base] : {std::pair<int, int>{4000, 100}, {5000, 200}})
        for (const Row& r : ModbusRows(first, base))
            expected[r.address] = {r.type, r.value};
    return expected;
}

// The Modbus device's values: ModbusRows' coils and registers.
void Fill(LibmodbusSlave& device, int base)
{
    device.SetRecording(false);
    for (uint32_t k = 0; k < 3; ++k) {
        device.SetCoil(k, k != 1);
        device.SetHoldingRegister(k, static_cast<uint16_t>(base + 1 + k));
        const uint32_t total = 70000u + static_cast<uint32_t>(base) + 1 + k;
        device.SetInputRegister(2 * k, static_cast<uint16_t>(total >> 16));
        device.SetInputRegister(2 * k + 1, static_cast<uint16_t>(total & 0xFFFF));
    }
}

// A station's table: its rows at addresses 1, 2, 3 ...
std::vector<TableObject> StationTable(const std::vector<Row>& rows)
{
    std::vector<TableObject> table;
    int ioa = 1;
    for (const Row& r : rows)
        table.push_back({ioa++, r.type, r.value});
    return table;
}

class MasterObjectsTable : public CentrePlant {
protected:
    void SetUp() override
    {
        CentrePlant::SetUp();
        relay.items = {{"1I1", "1"},  {"1I2", "0"},  {"1I3", "1"},  {"0I1", "11.5"}, {"0I2", "12.5"},
                       {"0I3", "13.5"}, {"0C1", "21"}, {"0C2", "22"}, {"0C3", "23"}};
        relayLoop.Start([&] { relay.Serve(5); });
        meterLoop.Start([&] { meter.Serve(5); });
        rtu = LibmodbusSlave::Rtu(rtuLine.StationDevice(0), 1);
        Fill(*rtu, 100);
        tcp = LibmodbusSlave::Tcp(1);
        Fill(*tcp, 200);
        const uint16_t substationPort = ListenPort();
        substation = std::make_unique<Substation104>(substationPort, StationTable(kSubstation), 7);
        relay101 = std::make_unique<Relay101>(relay101Line.StationDevice(0), 3, StationTable(kRelay101), 3);
        ASSERT_TRUE(WaitUntil([&] { return substation->Running(); }));
        ServeCentre(Plant(), {{"tcp-meter", tcp->Port()}, {"substation", substationPort}},
                    {{1, relayLine.SlavePath()},
                     {2, meterLine.SlavePath()},
                     {3, relay101Line.GatewayDevice()},
                     {4, rtuLine.GatewayDevice()},
                     {5, relay103.line.SlavePath()}});
    }
    void TearDown() override
    {
        centre.reset();
        relayLoop.Stop();
        meterLoop.Stop();
        CentrePlant::TearDown();
    }

    PtyPair relayLine;
    RelaySimulator relay{relayLine, "1"};
    PeerLoop relayLoop;
    PtyPair meterLine;
    MeterSimulator meter{meterLine, "17", "/KVX5EM100\r\n",
                         "1.8.0(0012345*kWh)\r\n2.8.0(0000678*kWh)\r\n3.8.0(0000009*kWh)\r\n32.7.0(230.1*V)\r\n"
                         "52.7.0(231.2*V)\r\n72.7.0(232.3*V)\r\n"};
    PeerLoop meterLoop;
    SerialBus relay101Line{1};
    SerialBus rtuLine{1};
    std::unique_ptr<LibmodbusSlave> rtu;
    std::unique_ptr<LibmodbusSlave> tcp;
    std::unique_ptr<Substation104> substation;
    std::unique_ptr<Relay101> relay101;
    Relay103Peer relay103;
};

} // namespace

TEST_F(MasterObjectsTable, EveryObjectReachesTheCentreWithItsOwnValue)
{
    EXPECT_EQ(InterrogateUntil(*centre, AllObjects(), 30000), "") << gateway->Out();
    // A clean start: no WARN or ERROR, also where a loaded machine opens a
    // serial line after its master's first steps.
    Stop();
}

} // namespace kavex::test::examples::master_objects_table_test
