// A plant of two Modbus TCP devices (libmodbus slaves), one whose 32-bit
// values hold their high word in the first register and one whose values
// hold their low word there, served to a 104 control centre (lib60870-C
// client): every register format an analog input, a counter and a set-point
// output can take reaches the centre, or the device, with its value.
#include <cstring>
#include <memory>
#include <sstream>

#include "CentrePlant.h"
#include "ExamplePlant.h"
#include "IecPeers.h"
#include "LibmodbusSlave.h"
#include "PlantChecks.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::modbus_counters_and_setpoints_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;

// One object of a device: its kind, format, addresses and, for inputs, the
// registers' contents and the value the centre gets; for outputs, the
// set-point the centre sends and the registers it must leave.
struct Point {
    const char* kind;
    const char* format;
    int ioa;
    int masterAddress;
    const char* more;             // other keys
    std::vector<uint16_t> words;  // registers from masterAddress on (inputs: set; outputs: expected)
    int type;                     // centre side: M_ME_NC_1 / M_IT_NA_1, or the set-point type
    double value;                 // what the centre gets, or sends
};

// 16-bit formats and the 32-bit ones of high word first.
const Point kHigh[] = {
    {"ai", "int16", 101, 40001, "raw = [-32767, 32767]\nscale = [0.0, 327.67]\n", {0xFB2E}, M_ME_NC_1, -12.34},
    {"ai", "uint16", 102, 30002, "raw = [0, 65535]\nscale = [0.0, 6553.5]\n", {2305}, M_ME_NC_1, 230.5},
    {"ai", "int32", 103, 40011, "", {0xFFFE, 0x7960}, M_ME_NC_1, -100000},
    {"ai", "uint32", 104, 40013, "", {0xB2D0, 0x5E00}, M_ME_NC_1, 3000000000.0},
    {"ai", "float", 105, 40015, "", {0x3FA0, 0x0000}, M_ME_NC_1, 1.25},
    {"ai", "float-high-first", 106, 30017, "", {0x4020, 0x0000}, M_ME_NC_1, 2.5},
    {"ai", "float-high-first-5", 107, 40019, "", {0x4070, 0x0000}, M_ME_NC_1, 3.75},
    {"counter", "int16", 201, 30001, "", {0xFFFB}, M_IT_NA_1, -5},
    {"counter", "uint16", 202, 40002, "", {65000}, M_IT_NA_1, 65000},
    {"counter", "int32", 203, 30021, "", {0xFFFE, 0x7960}, M_IT_NA_1, -100000},
    {"counter", "uint32", 204, 40023, "", {0x7735, 0x9400}, M_IT_NA_1, 2000000000},
    // Past 2^31 - 1: the total rolls over (with the carry set).
    {"counter", "uint32", 205, 40025, "", {0x8000, 0x0005}, M_IT_NA_1, 5},
    // Set-points: the object's own type from the centre, the register's format at the device.
    {"ao", "int16", 301, 40101, "slave-type = \"scaled\"\n", {0xFB2E}, C_SE_NB_1, -1234},
    {"ao", "uint16", 302, 40102, "slave-type = \"normalised\"\nscale = [0.0, 1000.0]\n", {500}, C_SE_NA_1, 0.5},
    {"ao", "int32", 303, 40111, "slave-type = \"float\"\n", {0xFFFE, 0x795F}, C_SE_NC_1, -100000.5},
    {"ao", "uint32", 304, 40113, "slave-type = \"float\"\n", {0xB2D0, 0x5E00}, C_SE_NC_1, 3000000000.0},
    {"ao", "float", 305, 40115, "slave-type = \"float\"\n", {0x4148, 0x0000}, C_SE_NC_1, 12.5},
    {"ao", "float-high-first", 306, 40117, "slave-type = \"float\"\n", {0xC148, 0x0000}, C_SE_NC_1, -12.5},
    {"ao", "float-high-first-5", 307, 40119, "slave-type = \"scaled\"\n", {0x4640, 0xE400}, C_SE_NB_1, 12345},
    {"ao", "", 308, 40121, "slave-type = \"float\"\n", {0x0007}, C_SE_NC_1, 7.4},
    // Through the raw range: 12.5 of 0 ... 100 is 125 of the register's 0 ... 1000.
    {"ao", "uint16", 309, 40123, "slave-type = \"float\"\nraw = [0.0, 100.0]\nscale = [0.0, 1000.0]\n", {125},
     C_SE_NC_1, 12.5},
};

// The 32-bit formats of low word first.
const Point kLow[] = {
    {"ai", "int32-low-first", 111, 40011, "", {0x7960, 0xFFFE}, M_ME_NC_1, -100000},
    {"ai", "uint32-low-first", 112, 30013, "", {0x5E00, 0xB2D0}, M_ME_NC_1, 3000000000.0},
    {"ai", "float-low-first", 113, 40015, "", {0x0000, 0x3FA0}, M_ME_NC_1, 1.25},
    {"ai", "float-low-first-6", 114, 40017, "", {0x0000, 0x4020}, M_ME_NC_1, 2.5},
    {"counter", "int32-low-first", 211, 30021, "", {0x7960, 0xFFFE}, M_IT_NA_1, -100000},
    {"counter", "uint32-low-first", 212, 40023, "", {0x9400, 0x7735}, M_IT_NA_1, 2000000000},
    {"ao", "int32-low-first", 311, 40111, "slave-type = \"scaled\"\n", {0xCFC7, 0xFFFF}, C_SE_NB_1, -12345},
    {"ao", "uint32-low-first", 312, 40113, "slave-type = \"float\"\n", {0x5E00, 0xB2D0}, C_SE_NC_1, 3000000000.0},
    {"ao", "float-low-first", 313, 40115, "slave-type = \"float\"\n", {0x0000, 0x4148}, C_SE_NC_1, 12.5},
    {"ao", "float-low-first-6", 314, 40117, "slave-type = \"normalised\"\nscale = [0.0, 100.0]\n",
     {0x0000, 0x42C8}, C_SE_NA_1, 1.0},
};

template <std::size_t N>
std::string Objects(const Point (&points)[N])
{
    std::ostringstream out;
    for (const Point& p : points) {
        out << "\n  [[device.object]]\n  kind = \"" << p.kind << "\"\n  address = " << p.ioa
            << "\n  master-address = " << p.masterAddress << "\n";
        if (p.format[0] != '\0')
            out << "  format = \"" << p.format << "\"\n";
        if (std::string(p.kind) == "ai")
            out << "  slave-type = \"float\"\n";
        std::istringstream more(p.more);
        for (std::string line; std::getline(more, line);)
            out << "  " << line << "\n";
    }
    return out.str();
}

std::string Plant()
{
    std::string plant = PlantHead();
    for (const char* name : {"high", "low"})
        plant += std::string("\n[[port]]\nname = \"") + name +
                 "\"\ntype = \"tcp-client\"\nremote-address = \"192.168.0.60\"\ntcp-port = 502\n"
                 "protocol = \"modbus\"\nrole = \"master\"\npolling-timeout = \"1 s\"\n";
    plant += ScadaPort();
    plant += "\n[[device]]\nport = \"high\"\nlink-address = 1\n" + Objects(kHigh);
    plant += "\n[[device]]\nport = \"low\"\nlink-address = 1\n" + Objects(kLow);
    return plant;
}

template <std::size_t N>
void Fill(LibmodbusSlave& device, const Point (&points)[N])
{
    for (const Point& p : points) {
        if (std::string(p.kind) == "ao")
            continue;
        const bool input = p.masterAddress / 10000 == 3;
        const uint32_t first = static_cast<uint32_t>(p.masterAddress % 10000 - 1);
        for (std::size_t i = 0; i < p.words.size(); ++i) {
            if (input)
                device.SetInputRegister(first + static_cast<uint32_t>(i), p.words[i]);
            else
                device.SetHoldingRegister(first + static_cast<uint32_t>(i), p.words[i]);
        }
    }
}

template <std::size_t N>
void Expect(ExpectedObjects& expected, const Point (&points)[N])
{
    for (const Point& p : points)
        if (std::string(p.kind) != "ao")
            expected[p.ioa] = {p.type, p.value};
}

InformationObject SetPoint(int type, int ioa, double value)
{
    switch (type) {
    case C_SE_NA_1:
        return reinterpret_cast<InformationObject>(
            SetpointCommandNormalized_create(nullptr, ioa, static_cast<float>(value), false, 0));
    case C_SE_NB_1:
        return reinterpret_cast<InformationObject>(
            SetpointCommandScaled_create(nullptr, ioa, static_cast<int>(value), false, 0));
    default:
        return reinterpret_cast<InformationObject>(
            SetpointCommandShort_create(nullptr, ioa, static_cast<float>(value), false, 0));
    }
}

std::vector<uint16_t> Registers(LibmodbusSlave& device, const Point& p)
{
    std::vector<uint16_t> words;
    for (std::size_t i = 0; i < p.words.size(); ++i)
        words.push_back(device.HoldingRegister(static_cast<uint32_t>(p.masterAddress % 10000 - 1 + i)));
    return words;
}

// The centre's positive confirmation of the set-point, and the registers
// written as expected.
template <std::size_t N>
void SetPointsReachTheirRegisters(Centre104& centre, LibmodbusSlave& device, const Point (&points)[N],
                                  const std::string& log)
{
    for (const Point& p : points) {
        if (std::string(p.kind) != "ao")
            continue;
        SCOPED_TRACE(std::string(p.format) + " at " + std::to_string(p.masterAddress));
        centre.Command(SetPoint(p.type, p.ioa, p.value));
        EXPECT_TRUE(centre.image.Wait([&] { return centre.image.Answered(p.type, p.ioa, CS101_COT_ACTIVATION_CON); }))
            << log;
        EXPECT_TRUE(WaitUntil([&] { return Registers(device, p) == p.words; }, 5000)) << log;
    }
}

} // namespace

TEST_F(ExamplePlant, ModbusCountersAndSetPointsInEveryRegisterFormat)
{
    std::unique_ptr<LibmodbusSlave> high = LibmodbusSlave::Tcp(1);
    std::unique_ptr<LibmodbusSlave> low = LibmodbusSlave::Tcp(1);
    high->SetRecording(false);
    low->SetRecording(false);
    Fill(*high, kHigh);
    Fill(*low, kLow);
    const uint16_t scada = ListenPort();
    BuildText(Plant(), {{"high", high->Port()}, {"low", low->Port()}, {"scada", scada}});
    Start({scada});
    Centre104 centre(scada);
    ASSERT_TRUE(centre.Connect()) << gateway->Out();

    ExpectedObjects expected;
    Expect(expected, kHigh);
    Expect(expected, kLow);
    EXPECT_EQ(InterrogateUntil(centre, expected), "") << gateway->Out();

    SetPointsReachTheirRegisters(centre, *high, kHigh, gateway->Out());
    SetPointsReachTheirRegisters(centre, *low, kLow, gateway->Out());
    EXPECT_EQ(NegativeCommandAnswers(centre.image), "");

    // A counter's change reaches the centre without being asked for.
    high->SetHoldingRegister(22, 0x7735);
    high->SetHoldingRegister(23, 0x9401);
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 204, 2000000001)) << gateway->Out();

    // A value its register cannot hold is refused with a negative
    // confirmation, and the register keeps its value.
    const struct {
        int type, ioa;
        double value;
    } refused[] = {{C_SE_NA_1, 302, -0.25}, {C_SE_NC_1, 308, 40000.0}, {C_SE_NC_1, 304, -1.0}};
    for (const auto& r : refused) {
        centre.Command(SetPoint(r.type, r.ioa, r.value));
        EXPECT_TRUE(centre.image.Wait([&] {
            for (const Confirmation& c : centre.image.answers)
                if (c.ioa == r.ioa && c.cot == CS101_COT_ACTIVATION_CON && c.negative)
                    return true;
            return false;
        })) << r.ioa << "\n" << gateway->Out();
    }
    EXPECT_EQ(high->HoldingRegister(101), 500u);
    EXPECT_EQ(high->HoldingRegister(120), 7u);
    EXPECT_EQ(high->HoldingRegister(112), 0xB2D0u);
    EXPECT_EQ(high->HoldingRegister(113), 0x5E00u);
    // The refused set-points, each a centre's mistake.
    Stop({"outside the raw range"});
}

} // namespace kavex::test::examples::modbus_counters_and_setpoints_test
