// The IEC 62056-21 master and slave on a memory line with a fake clock: the
// readout exchange, the values it stores, failures, and the slave's answers.
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../spabus/FieldTestSupport.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "field/iec62056/Iec62056Master.h"
#include "field/iec62056/Iec62056Slave.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace kavex::test::iec62056 {
namespace {

using Gateway::Protocol::Iec62056::Master;
using Gateway::Protocol::Iec62056::Slave;

// A data message as a meter writes it, with its BCC computed here.
std::string MeterData(const std::string& lines)
{
    const std::string block = lines + "!\r\n\x03";
    unsigned char bcc = 0;
    for (char c : block)
        bcc = static_cast<unsigned char>(bcc ^ static_cast<unsigned char>(c));
    return "\x02" + block + std::string(1, static_cast<char>(bcc));
}

template <class Protocol>
class Fixture : public ::testing::Test {
protected:
    CSetupObjectBase* AddAi()
    {
        auto object = std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 1.0f, false, 0, 0.0f, 0.0f, 0.0f);
        CSetupObjectBase* raw = object.get();
        core.objects.addObject(std::move(object));
        return raw;
    }
    CSetupObjectBase* AddCn()
    {
        auto object = std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false);
        CSetupObjectBase* raw = object.get();
        core.objects.addObject(std::move(object));
        return raw;
    }
    // general: with the general block (link address 5, delay 200 ms,
    // response time 1000 ms).
    void Build(bool general = true, const std::string& protocolChildren = "", uint32_t baud = 9600)
    {
        core.Build();
        if (general)
            setup.addSetup(std::make_unique<CSetupGeneralConf>(5, 0, 0, 0, false, false, 200, false, 1000));
        setup.addSetup(std::move(ownedLinks));
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        std::unique_ptr<Gateway::Port::PortSetup> portSetup;
        if (baud)
            portSetup = std::make_unique<libcpp::Configuration::SerialPortConf>(0, baud, 8, 0, 1, 0, false);
        line = std::make_shared<field::MemoryLine>(std::move(portSetup));
        channel.AddPort(line);
        const SetupNode device = field::Xml(
            "<Device><Protocol><Type isMaster='1'/>" + protocolChildren + "</Protocol></Device>", "Device");
        protocol = std::make_unique<Protocol>(&channel, &setup, device);
        core.Register(*protocol);
        protocol->ConfigureFromSetup();
    }
    int Step(int advanceMs = 1)
    {
        clock.AdvanceMs(advanceMs);
        return protocol->Process();
    }
    // Steps (1 ms each) until a result other than 0; 0 after limit steps.
    int StepToResult(int limit = 2000)
    {
        for (int i = 0; i < limit; ++i)
            if (const int result = Step())
                return result;
        return 0;
    }

    FakeClock clock;
    field::FieldCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
    std::shared_ptr<field::MemoryLine> line;
    CSetupProtocol setup{std::is_same<Protocol, Master>::value ? CSetupProtocol::IEC62056_MASTER
                                                               : CSetupProtocol::IEC62056_SLAVE,
                         0, true, 0};
    std::unique_ptr<CSetupMasterObjects> ownedLinks = std::make_unique<CSetupMasterObjects>();
    CSetupMasterObjects& links = *ownedLinks;
    std::unique_ptr<Protocol> protocol;
};

using Iec62056Master = Fixture<Master>;

TEST_F(Iec62056Master, ReadoutStoresTheDataSets)
{
    links.addCounterInput(AddCn(), 0, 0, "1.8.0");
    links.addAnalogInput(AddAi(), 0, 0, 0.0f, 100.0f, "0.9.1");
    LogCapture log("Field");
    Build();
    EXPECT_TRUE(log.Contains("AddIndexMap: id=1.8.0 setup_index=0 obj_index=0"));
    EXPECT_EQ(0, Step());
    EXPECT_EQ("/?5!\r\n", line->Sent());
    EXPECT_EQ(Master::ExchangeState::WaitMessage, protocol->GetExchangeState());
    line->Receive("/ABC5XYZ\r\n");
    EXPECT_EQ(0, Step());
    EXPECT_EQ(std::string("\x06" "050\r\n"), line->Sent());
    EXPECT_TRUE(log.Contains("Identification>> Man: ABC \tIdent: XYZ"));
    line->Receive(MeterData("1.8.0(123.4*kWh)\r\n0.9.1(42.5)\r\n"));
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(123, core.Cn(0).value);
    EXPECT_FLOAT_EQ(42.5f, core.Ai(0).value);
    EXPECT_TRUE(protocol->isInitialized());
    // The pause of the communication delay lies between the exchanges.
    EXPECT_EQ("", line->Sent());
    Step(200);
    EXPECT_EQ("/?5!\r\n", line->Sent());
}

TEST_F(Iec62056Master, LongReadoutStoresEverySetInOrder)
{
    links.addCounterInput(AddCn(), 0, 0, "1.8.0");
    links.addAnalogInput(AddAi(), 0, 0, 0.0f, 100.0f, "0.9.1");
    Build();
    EXPECT_EQ(0, Step());
    line->Receive("/ABC5XYZ\r\n");
    EXPECT_EQ(0, Step());
    line->Sent();
    // Seventy sets of varied lengths; "1.8.0" comes first and again as the
    // sixty-seventh set, which is stored last.
    std::string lines = "1.8.0(123.4*kWh)\r\n";
    for (int i = 1; i < 69; ++i) {
        if (i == 66)
            lines += "1.8.0(77*kWh)\r\n";
        else
            lines += "C.1." + std::to_string(i) + "(" + std::string(static_cast<std::size_t>(i % 23), '7') +
                     (i % 3 ? "*V" : "") + ")\r\n";
    }
    lines += "0.9.1(42.5)\r\n";
    line->Receive(MeterData(lines));
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(77, core.Cn(0).value);
    EXPECT_FLOAT_EQ(42.5f, core.Ai(0).value);
}

TEST_F(Iec62056Master, ValuesAreClampedToTheRawRangeAndTextsWithoutNumberAreInvalid)
{
    // Distinct master addresses: equal links would be merged into one.
    links.addAnalogInput(AddAi(), 1, 0, 0.0f, 100.0f, "a");
    links.addAnalogInput(AddAi(), 2, 0, 0.0f, 100.0f, "b");
    links.addAnalogInput(AddAi(), 3, 0, 0.0f, 100.0f, "c");
    links.addAnalogInput(AddAi(), 4, 0, 7.0f, 7.0f, "d");
    links.addAnalogInput(AddAi(), 5, 0, 100.0f, 0.0f, "e");
    links.addAnalogInput(AddAi(), 6, 0, 0.0f, 100.0f, "f");
    // Texts strtod would take but no meter sends as a reading, and one
    // beyond a float's range: invalid, never NaN or infinity stored good.
    const char* const notReadings[] = {"nan", "-inf", "0x10", "1e999"};
    for (uint32_t k = 0; k < 4; ++k)
        links.addAnalogInput(AddAi(), 10 + k, 0, k < 2 ? 0.0f : 5.0f, 5.0f, std::string(1, "pqrs"[k]));
    links.addCounterInput(AddCn(), 7, 0, "g");
    links.addCounterInput(AddCn(), 8, 0, "h");
    links.addCounterInput(AddCn(), 9, 0, "c");  // the analog input of the same text wins
    Build();
    Step();
    line->Receive("/ABC5XYZ\r\n");
    Step();
    line->Receive(MeterData("a(150)\r\nb(-5)\r\nc(42.5)\r\nd(1234)\r\ne(50)\r\nf(kWh)\r\ng(123.4)\r\nh(x)\r\n"
                            "p(" + std::string(notReadings[0]) + ")\r\nq(" + notReadings[1] + ")\r\nr(" +
                            notReadings[2] + ")\r\ns(" + notReadings[3] + ")\r\nA(1)\r\n"));
    EXPECT_EQ(1, StepToResult());
    struct Expected {
        float value;
        bool overflow;
    };
    const std::vector<Expected> expected = {{100, true}, {0, true}, {42.5f, false}, {1234, false}, {100, true}};
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(expected[i].value, core.Ai(i).value) << i;
        EXPECT_EQ(expected[i].overflow, core.Ai(i).overflow) << i;
        EXPECT_FALSE(core.Ai(i).invalid) << i;
    }
    EXPECT_TRUE(core.Ai(5).invalid);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(core.Ai(6 + k).invalid) << notReadings[k];
        EXPECT_EQ(0.0f, core.Ai(6 + k).value) << notReadings[k];
    }
    EXPECT_EQ(123, core.Cn(0).value);
    EXPECT_FALSE(core.Cn(0).invalid);
    EXPECT_TRUE(core.Cn(1).invalid);
    EXPECT_EQ(0, core.Cn(2).value);
}

TEST_F(Iec62056Master, TheOptionSelectKeepsTheLineAtItsSpeed)
{
    Build();
    Step();
    line->Sent();
    // The meter offers 19200 baud; the port stays at 9600, so the
    // acknowledgement asks for 9600.
    line->Receive("/ABC6XYZ\r\n");
    Step();
    EXPECT_EQ(std::string("\x06" "050\r\n"), line->Sent());
}

TEST_F(Iec62056Master, AddressModeControlAndDefaultsFromTheSetup)
{
    Build(false, "<Address>12345678</Address><MCC>1</MCC>", 0);
    Step();
    EXPECT_EQ("/?12345678!\r\n", line->Sent());
    EXPECT_EQ('1', protocol->GetModeControl());
    // Port speed unknown: the standard's opening speed, 300 baud.
    line->Receive("/ABC5\r\n");
    Step();
    EXPECT_EQ(std::string("\x06" "001\r\n"), line->Sent());
    // Without the general block the response time is 1500 ms.
    clock.AdvanceMs(1499);
    EXPECT_EQ(0, Step(0));
    EXPECT_EQ(-1, StepToResult());
}

TEST_F(Iec62056Master, FailuresAreNotReportedAsCompletedExchanges)
{
    links.addCounterInput(AddCn(), 0, 0, "1.8.0");
    LogCapture log("Field");
    Build();
    struct Case {
        std::string answer;
        int result;
        std::string logged;
        bool identified;  // the answer follows the identification
    };
    std::string corrupt = MeterData("1.8.0(7)\r\n");
    corrupt.back() = static_cast<char>(corrupt.back() ^ 1);
    const std::vector<Case> cases = {
        {corrupt, -1, "checksum", true},
        {"X", -1, "unexpected character received", false},
        {"/1BC5\r\n", -1, "Error", false},
        {MeterData("1.8.0\r\n"), -1, "Error", true},
        {"", -1, "", false},                 // silence: a timeout
        {"\x15", 1, "", false},              // the meter refuses the readout
    };
    for (const Case& c : cases) {
        log.Clear();
        Step(200);
        EXPECT_EQ("/?5!\r\n", line->Sent()) << c.answer;
        if (c.identified) {
            line->Receive("/ABC5XYZ\r\n");
            Step();
            line->Sent();
        }
        line->Receive(c.answer);
        EXPECT_EQ(c.result, StepToResult()) << c.answer;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.answer;
        }
        EXPECT_EQ(0, core.Cn(0).value) << c.answer;
    }
    EXPECT_FALSE(protocol->isInitialized());
}

// A meter that answers after the exchange timed out: its data message
// arrives while the next exchange waits for the identification. It is
// dropped, and the next exchange stores only its own data message.
TEST_F(Iec62056Master, ALateDataMessageIsDroppedNotStoredAsTheNextAnswer)
{
    links.addCounterInput(AddCn(), 0, 0, "1.8.0");
    LogCapture log("Field");
    Build();
    Step();
    line->Receive("/ABC5XYZ\r\n");
    Step();
    EXPECT_EQ(std::string("\x06" "050\r\n"), line->Sent().substr(6));
    EXPECT_EQ(-1, StepToResult());  // no data message in time
    // A piece of it comes in the pause: the next request empties the input.
    line->Receive(MeterData("1.8.0(5)\r\n").substr(0, 4));
    Step(200);
    EXPECT_EQ("/?5!\r\n", line->Sent());
    EXPECT_EQ(0u, line->Waiting());
    // The whole late message comes after the request, in two pieces.
    const std::string late = MeterData("1.8.0(7)\r\n");
    line->Receive(late.substr(0, 5));
    EXPECT_EQ(0, Step());
    line->Receive(late.substr(5));
    EXPECT_EQ(0, Step());
    EXPECT_EQ(0, core.Cn(0).value);
    EXPECT_TRUE(log.Contains("Late data message dropped"));
    // The exchange goes on with its own identification and data message.
    line->Receive("/ABC5XYZ\r\n");
    EXPECT_EQ(0, Step());
    EXPECT_EQ(std::string("\x06" "050\r\n"), line->Sent());
    line->Receive(MeterData("1.8.0(9)\r\n"));
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(9, core.Cn(0).value);
}

TEST_F(Iec62056Master, BytesThatKeepComingHoldOffTheTimeout)
{
    Build();
    Step();
    line->Sent();
    line->Receive("/ABC5XYZ\r\n");
    Step();
    line->Sent();
    const std::string message = MeterData("1.1.1(1)\r\n1.1.2(2)\r\n1.1.3(3)\r\n");
    for (char c : message) {
        line->Receive(std::string(1, c));
        EXPECT_EQ(0, Step(900));
    }
    EXPECT_EQ(1, StepToResult());
}

using Iec62056Slave = Fixture<Slave>;

TEST_F(Iec62056Slave, AnswersRequestsAndOptionSelectsWithGeneratedValues)
{
    Build();
    for (const std::string request : {"/?!\r\n", "/?5!\r\n"}) {
        line->Receive(request);
        EXPECT_EQ(0, Step());
        EXPECT_EQ("/OVN0QV7Lin_19062\r\n", line->Sent());
        EXPECT_EQ(1, StepToResult());
    }
    line->Receive("\x06" "050\r\n");
    Step();
    const std::string first = line->Sent();
    EXPECT_EQ(MeterData("0.9.0(1.337)\r\n0.8.0(1)\r\n"), first);
    EXPECT_EQ(0x3D, static_cast<unsigned char>(first.back()));
    EXPECT_EQ(1, StepToResult());
    line->Receive("\x06" "050\r\n");
    Step();
    const std::string second = line->Sent();
    EXPECT_EQ(MeterData("0.9.0(2.674)\r\n0.8.0(2)\r\n"), second);
    EXPECT_EQ(0x3F, static_cast<unsigned char>(second.back()));
    for (int answer = 3; answer <= 33; ++answer) {
        EXPECT_EQ(1, StepToResult());
        line->Receive("\x06" "050\r\n");
        Step();
        const std::string data = line->Sent();
        if (answer == 11) {
            EXPECT_NE(std::string::npos, data.find("0.9.0(1369.09)"));
        }
        if (answer == 33) {
            EXPECT_NE(std::string::npos, data.find("0.8.0(1)\r\n"));
        }
    }
}

TEST_F(Iec62056Slave, RequestsForAnotherDeviceAreNotAnswered)
{
    Build();
    line->Receive("/?12345678!\r\n");
    EXPECT_EQ(0, Step());
    line->Receive("\x06" "050\r\n");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(0, Step());
    EXPECT_EQ("", line->Sent());
    EXPECT_EQ(0u, line->Waiting());
    // Its own request is answered again, in the step its line end arrives.
    line->Receive("/?5");
    EXPECT_EQ(0, Step());
    line->Receive("!\r\n");
    Step();
    EXPECT_EQ("/OVN0QV7Lin_19062\r\n", line->Sent());
}

TEST_F(Iec62056Slave, RejectedBytesAndNakDoNotJamTheInput)
{
    Build();
    line->Receive("X");
    EXPECT_EQ(-1, StepToResult());
    EXPECT_EQ("", line->Sent());
    line->Receive("\x15");
    EXPECT_EQ(1, StepToResult());
    line->Receive("garbage/?!\r\n");
    EXPECT_EQ(-1, StepToResult());
    EXPECT_EQ(0, Step());
    EXPECT_EQ("/OVN0QV7Lin_19062\r\n", line->Sent());
}

TEST_F(Iec62056Slave, WithoutGeneralBlockTheIdentificationIsEmpty)
{
    Build(false);
    line->Receive("/?!\r\n");
    Step();
    EXPECT_EQ("/OVN0\r\n", line->Sent());
}

} // namespace
} // namespace kavex::test::iec62056
