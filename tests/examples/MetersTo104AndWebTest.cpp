// examples/modbus-meters-to-104-and-web: a Modbus RTU meter on a serial
// line and a Modbus TCP meter (libmodbus slaves), served to a 104 control
// centre (lib60870-C client) and on the web page.
#include <cstring>
#include <memory>

#include "ExamplePlant.h"
#include "IecPeers.h"
#include "LibmodbusSlave.h"
#include "PlantChecks.h"
#include "SerialBus.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::meters_to_104_and_web_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;

// A float into two registers, high word first or low word first.
void SetFloat(LibmodbusSlave& meter, bool input, uint32_t first, float value, bool highFirst)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const auto high = static_cast<uint16_t>(bits >> 16);
    const auto low = static_cast<uint16_t>(bits & 0xFFFF);
    const uint16_t words[2] = {highFirst ? high : low, highFirst ? low : high};
    for (uint32_t i = 0; i < 2; ++i) {
        if (input)
            meter.SetInputRegister(first + i, words[i]);
        else
            meter.SetHoldingRegister(first + i, words[i]);
    }
}

// One HTTP/1.0 GET on 127.0.0.1: the whole answer.
std::string HttpGet(uint16_t port, const std::string& target)
{
    kavex::test::PeerSocket peer = kavex::test::PeerSocket::Connect(port, 10000);
    if (!peer.IsValid() || !peer.Send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        return std::string();
    return peer.Read(1 << 20, 10000);
}

} // namespace

TEST_F(ExamplePlant, ModbusMetersServeA104ControlCentreAndTheWebPage)
{
    SerialBus line(1);
    std::unique_ptr<LibmodbusSlave> rtu = LibmodbusSlave::Rtu(line.StationDevice(0), 1);
    rtu->SetRecording(false);
    rtu->SetInputRegister(0, 2305);               // 230.5 V
    SetFloat(*rtu, true, 2, 1.25f, true);         // 1.25 kW
    std::unique_ptr<LibmodbusSlave> tcp = LibmodbusSlave::Tcp(1);
    tcp->SetRecording(false);
    tcp->SetHoldingRegister(0, 1234);             // 12.34 A
    SetFloat(*tcp, false, 2, 5678.5f, false);     // 5678.5 kWh
    const uint16_t scada = ListenPort();
    const uint16_t web = ListenPort();
    Build("modbus-meters-to-104-and-web", {{"tcp-meter", tcp->Port()}, {"scada", scada}, {"web", web}},
          {{1, line.GatewayDevice()}});
    Start({scada, web});
    Centre104 centre(scada);
    ASSERT_TRUE(centre.Connect()) << gateway->Out();

    EXPECT_EQ(InterrogateUntil(centre, {{1, {M_SP_NA_1, 0}},
                                        {2, {M_SP_NA_1, 0}},
                                        {101, {M_ME_NC_1, 230.5}},
                                        {102, {M_ME_NC_1, 1.25}},
                                        {11, {M_SP_NA_1, 0}},
                                        {12, {M_SP_NA_1, 0}},
                                        {111, {M_ME_NC_1, 12.34}},
                                        {112, {M_ME_NC_1, 5678.5}}}),
              "")
        << gateway->Out();

    // The centre switches the load relay on: coil 1 of the TCP meter is
    // written, the centre gets the confirmation, and the coil read back
    // reaches it spontaneously.
    centre.Command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 211, true, false, 0)));
    EXPECT_TRUE(centre.image.Wait([&] { return centre.image.Answered(C_SC_NA_1, 211, CS101_COT_ACTIVATION_CON); }))
        << gateway->Out();
    EXPECT_TRUE(WaitUntil([&] { return tcp->Coil(0); }, 5000));
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 12, 1)) << gateway->Out();
    EXPECT_EQ(NegativeCommandAnswers(centre.image), "");

    // The RTU meter's voltage and alarm change: both reach the centre
    // without being asked for.
    rtu->SetInputRegister(0, 2531);
    rtu->SetDiscreteInput(0, true);
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 101, 253.1)) << gateway->Out();
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 2, 1)) << gateway->Out();

    // The web page: served, and its state document lists every object.
    const std::string page = HttpGet(web, "/");
    EXPECT_EQ(page.substr(0, page.find("\r\n")).substr(8), " 200 OK") << page.substr(0, 200);
    const std::string states = HttpGet(web, "/qv7event.xml?gi=true&qh=0");
    for (const char* object : {"type=\"DI\" addressUp=\"1\"", "type=\"DI\" addressUp=\"2\"",
                               "type=\"AI\" addressUp=\"101\"", "type=\"AI\" addressUp=\"102\"",
                               "type=\"DI\" addressUp=\"11\"", "type=\"DI\" addressUp=\"12\"",
                               "type=\"AI\" addressUp=\"111\"", "type=\"AI\" addressUp=\"112\""})
        EXPECT_NE(states.find(object), std::string::npos) << object << "\n" << states;
    Stop();
}

} // namespace kavex::test::examples::meters_to_104_and_web_test
