// Output commands of the Modbus master: the request PDUs and the command
// responses the commanding protocol sees.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ModbusTestSupport.h"
#include "field/modbus/ModbusMaster.h"
#include "field/modbus/ValueFormat.h"

namespace kavex::test::modbus {
namespace {

using Gateway::Protocol::Modbus::ModbusMaster;
using namespace Database;

std::string Pdu(const Bytes& request)
{
    return request.size() < 3 ? "" : HexOf(Bytes(request.begin() + 1, request.end() - 2));
}

class Commands : public ::testing::Test {
protected:
    MasterBench bench;
    LogCapture log{""};
};

TEST_F(Commands, DigitalOutputsAsSingleOrDoubleCoils)
{
    struct Case {
        bool isDouble;
        uint8_t value;
        const char* pdu;
        const char* answer;
    };
    const Case cases[] = {
        {false, 2, "05 00 10 FF 00", "05 00 10 FF 00"},
        {false, 1, "05 00 10 00 00", "05 00 10 00 00"},
        {true, 2, "0F 00 10 00 02 01 02", "0F 00 10 00 02"},
        {true, 1, "0F 00 10 00 02 01 01", "0F 00 10 00 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdu);
        MasterBench bench;
        const uint32_t out = bench.objects.Do(17, c.isDouble);
        bench.objects.Ai(40001, 0);
        bench.Start();
        bench.Step();
        bench.commander->AddDigitalOutputCommand(out, c.value, false, true, false, 0);
        EXPECT_EQ(Pdu(bench.NextRequest()), c.pdu);
        EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecOk}));
        EXPECT_EQ(bench.Answer(RtuFrame(1, Hex(c.answer))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
        EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecDoneOk}));
        // Polling goes on.
        EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
    }
}

// Two outputs linked alike to one coil (or one register) are merged into one
// link when the master is made: a command to either is written and answered
// to that output, the second's as well as the first's.
TEST_F(Commands, OutputsMergedOntoOneDeviceOutputAreEachExecuted)
{
    struct Case {
        const char* what;
        bool digital;
        bool second;
        const char* pdu;
    };
    const Case cases[] = {
        {"the first of two coil outputs", true, false, "05 00 10 FF 00"},
        {"the second of two coil outputs", true, true, "05 00 10 FF 00"},
        {"the first of two set-points", false, false, "06 00 64 00 05"},
        {"the second of two set-points", false, true, "06 00 64 00 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MasterBench bench;
        const uint32_t first = c.digital ? bench.objects.Do(17) : bench.objects.Ao(40101);
        const uint32_t second = c.digital ? bench.objects.Do(17) : bench.objects.Ao(40101);
        bench.objects.Ai(40001, 0);
        bench.Start();
        bench.Step();
        const uint32_t out = c.second ? second : first;
        if (c.digital)
            bench.commander->AddDigitalOutputCommand(out, 2, false, true, false, 0);
        else
            bench.commander->AddAnalogOutputCommand(out, 5.0f, false, false, false);
        EXPECT_EQ(Pdu(bench.NextRequest()), c.pdu);
        bench.Answer(RtuFrame(1, Hex(c.pdu)));
        const auto answers = c.digital ? bench.commander->DoAnswers() : bench.commander->AoAnswers();
        const std::vector<Commander::Answer> expected{{static_cast<int32_t>(out), ResponseExecOk},
                                                     {static_cast<int32_t>(out), ResponseExecDoneOk}};
        EXPECT_EQ(answers, expected);
    }
}

// A confirmed command leaves the database: the next command to the same
// output goes out, and a link loss (the pending reads handed out again) does
// not send the confirmed one a second time.
TEST_F(Commands, AConfirmedCommandLeavesTheDatabase)
{
    struct Case {
        bool isDouble;
        const char* on;
        const char* onAnswer;
        const char* off;
        const char* offAnswer;
    };
    const Case cases[] = {
        {false, "05 00 10 FF 00", "05 00 10 FF 00", "05 00 10 00 00", "05 00 10 00 00"},
        {true, "0F 00 10 00 02 01 02", "0F 00 10 00 02", "0F 00 10 00 02 01 01", "0F 00 10 00 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on);
        MasterBench bench;
        const uint32_t out = bench.objects.Do(17, c.isDouble);
        bench.objects.Ai(40001, 0);
        bench.Start();
        bench.Step();
        bench.commander->AddDigitalOutputCommand(out, 2, false, true, false, 0);
        EXPECT_EQ(Pdu(bench.NextRequest()), c.on);
        EXPECT_EQ(bench.Answer(RtuFrame(1, Hex(c.onAnswer))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
        EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneOk}));
        bench.commander->AddDigitalOutputCommand(out, 1, false, true, false, 0);
        EXPECT_EQ(Pdu(bench.NextRequest()), c.off);
        EXPECT_EQ(bench.Answer(RtuFrame(1, Hex(c.offAnswer))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
        EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneOk}));
        bench.Master().ReleasePendingReads();
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 01"))), "03 00 00 00 01");
        EXPECT_TRUE(bench.commander->DoResponses().empty());
    }
}

// Commands to one output that reach the database before the master has
// read the first (a burst, the same command sent twice at once): each is
// written, in the order given, and answered with its own confirmation and
// termination; the select the database makes first of each stays its own.
TEST_F(Commands, CommandsQueuedForOneOutputAreEachWrittenInTurn)
{
    struct Case {
        const char* what;
        bool digital;
        std::vector<float> values;  // a coil's state (2 on, 1 off) or a set-point
        std::vector<const char*> pdus;
    };
    const Case cases[] = {
        {"a coil on, then off", true, {2, 1}, {"05 00 10 FF 00", "05 00 10 00 00"}},
        {"a coil on twice", true, {2, 2}, {"05 00 10 FF 00", "05 00 10 FF 00"}},
        {"a coil on, off, on", true, {2, 1, 2}, {"05 00 10 FF 00", "05 00 10 00 00", "05 00 10 FF 00"}},
        {"a set-point 5, then 7", false, {5, 7}, {"06 00 64 00 05", "06 00 64 00 07"}},
        {"a set-point 5 twice", false, {5, 5}, {"06 00 64 00 05", "06 00 64 00 05"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MasterBench bench;
        const uint32_t out = c.digital ? bench.objects.Do(17) : bench.objects.Ao(40101);
        bench.objects.Ai(40001, 0);
        bench.Start();
        bench.Step();
        for (const float value : c.values) {
            if (c.digital)
                bench.commander->AddDigitalOutputCommand(out, static_cast<uint8_t>(value), false, true, false, 0);
            else
                bench.commander->AddAnalogOutputCommand(out, value, false, false, false);
        }
        // Each write answered by its echo; the commander reads its answers
        // after each, as a controlled station does at its next step.
        std::vector<std::string> written;
        std::vector<int32_t> answers;
        for (std::size_t i = 0; i < c.pdus.size(); ++i) {
            const Bytes request = bench.NextRequest();
            written.push_back(Pdu(request));
            if (request.size() < 4)
                break;
            bench.Answer(RtuFrame(1, Bytes(request.begin() + 1, request.end() - 2)));
            for (const int32_t answer : c.digital ? bench.commander->DoResponses() : bench.commander->AoResponses())
                answers.push_back(answer);
        }
        EXPECT_EQ(written, std::vector<std::string>(c.pdus.begin(), c.pdus.end()));
        // Nothing more is written: the master polls again.
        EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
        std::vector<int32_t> expected;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            expected.push_back(ResponseExecOk);
            expected.push_back(ResponseExecDoneOk);
        }
        EXPECT_EQ(answers, expected);
    }
}

TEST_F(Commands, SelectIsAnsweredAtOnceAndSendsNothing)
{
    const uint32_t out = bench.objects.Do(17);
    const uint32_t ao = bench.objects.Ao(40010);
    bench.objects.Ai(40001, 0);
    bench.Start();
    bench.Step();
    bench.commander->AddDigitalOutputCommand(out, 2, true, true, false, 0);
    bench.commander->AddAnalogOutputCommand(ao, 5.0f, true, false, false);
    EXPECT_EQ(bench.Step(), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_TRUE(bench.port->Sent().empty());
    EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseSelectOk}));
    bench.Step();  // the AO select, also without traffic
    EXPECT_TRUE(bench.port->Sent().empty());
    EXPECT_EQ(bench.commander->AoResponses(), (std::vector<int32_t>{ResponseSelectOk}));
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
}

TEST_F(Commands, NoAnswerOrAnExceptionEndsInExecutionDoneNegative)
{
    const uint32_t out = bench.objects.Do(17);
    bench.Start({0, 1, 0, 50});
    bench.Step();
    bench.commander->AddDigitalOutputCommand(out, 2, false, true, false, 0);
    EXPECT_EQ(Pdu(bench.NextRequest()), "05 00 10 FF 00");
    CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
    for (int i = 0; i < 60 && result == CProtocol::PROCESS_NOTHING_COMPLETED; ++i)
        result = bench.Step();
    EXPECT_EQ(result, CProtocol::PROCESS_TIMEOUT);
    EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneNack}));

    // An illegal address: negative, and the output is not taken away.
    for (int round = 0; round < 2; ++round) {
        bench.commander->AddDigitalOutputCommand(out, 2, false, true, false, 0);
        EXPECT_EQ(Pdu(bench.Exchange(Hex("85 02"))), "05 00 10 FF 00");
        EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneNack}));
    }
    EXPECT_TRUE(log.Contains("Modbus M 1, obj_addr=17 Exception: 2 - Bad output address!"));
}

TEST_F(Commands, OutputsOfNoTableAreRefusedAtOnce)
{
    const uint32_t refused = bench.objects.Do(20000);  // bad address: not in the master's table
    const uint32_t foreign = bench.core.AddDo()->getIndex();  // linked to no master
    bench.Start();
    bench.Step();
    bench.commander->AddDigitalOutputCommand(foreign, 2, false, true, false, 0);
    EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecNack}));
    bench.commander->AddDigitalOutputCommand(foreign, 2, true, true, false, 0);
    EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseSelectNack}));
    bench.commander->AddDigitalOutputCommand(refused, 2, false, true, false, 0);
    for (int i = 0; i < 3; ++i)
        bench.Step();
    EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_TRUE(bench.port->Sent().empty());
}

// Whatever set-point type its object has towards the centres (normalised,
// scaled, short float), a set-point is written into the register in the
// register's format: one register with function code 6, two with 16, each
// confirmed by its echo.
TEST_F(Commands, SetPointsOfEveryTypeInTheRegistersFormat)
{
    using namespace Gateway::Protocol::Modbus;
    struct Case {
        int32_t slaveSubType;
        uint16_t format;
        float value;
        bool normalised;
        float scaleMin, scaleMax;
        const char* pdu;
        const char* echo;
    };
    const Case cases[] = {
        {2, Format::Register16ByScale, 123.4f, false, 0, 0, "06 00 09 00 7B", "06 00 09 00 7B"},
        {1, Format::Register16ByScale, -5.0f, false, 0, 0, "06 00 09 FF FB", "06 00 09 FF FB"},
        {2, Format::UInt16, 40000.0f, false, 0, 0, "06 00 09 9C 40", "06 00 09 9C 40"},
        {2, Format::FloatHighFirst, 2.5f, false, 0, 0, "10 00 09 00 02 04 40 20 00 00", "10 00 09 00 02"},
        {2, Format::FloatLowFirst, 2.5f, false, 0, 0, "10 00 09 00 02 04 00 00 40 20", "10 00 09 00 02"},
        {1, Format::Int32, -2.0f, false, 0, 0, "10 00 09 00 02 04 FF FF FF FE", "10 00 09 00 02"},
        {1, Format::Int32LowFirst, 100000.0f, false, 0, 0, "10 00 09 00 02 04 86 A0 00 01", "10 00 09 00 02"},
        {2, Format::UInt32, 4000000000.0f, false, 0, 0, "10 00 09 00 02 04 EE 6B 28 00", "10 00 09 00 02"},
        {0, Format::UInt32LowFirst, 0.5f, true, 0, 200000, "10 00 09 00 02 04 86 A0 00 01", "10 00 09 00 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdu);
        MasterBench bench;
        LogCapture log{""};
        const uint32_t ao = bench.objects.AoFormat(40010, c.format, c.slaveSubType, c.scaleMin, c.scaleMax);
        bench.Start();
        bench.Step();
        bench.commander->AddAnalogOutputCommand(ao, c.value, false, c.normalised, false);
        EXPECT_EQ(Pdu(bench.NextRequest()), c.pdu);
        EXPECT_EQ(bench.Answer(RtuFrame(1, Hex(c.echo))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
        EXPECT_EQ(bench.commander->AoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneOk}));
        EXPECT_FALSE(log.Contains("unsupported subtype"));
    }
}

// A two-register write refused by the device, or left unanswered, ends in a
// negative confirmation; a value the register cannot hold is refused before
// anything is written.
TEST_F(Commands, TwoRegisterSetPointsRefusedOrUnanswered)
{
    using namespace Gateway::Protocol::Modbus;
    {
        const uint32_t ao = bench.objects.AoFormat(40010, Format::Int32, 1);
        bench.objects.Ai(40001, 0);
        bench.Start({0, 1, 0, 50});
        bench.Step();
        bench.commander->AddAnalogOutputCommand(ao, 7.0f, false, false, false);
        EXPECT_EQ(Pdu(bench.NextRequest()), "10 00 09 00 02 04 00 00 00 07");
        bench.Answer(RtuFrame(1, Hex("90 02")));
        EXPECT_EQ(bench.commander->AoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneNack}));
        bench.commander->AddAnalogOutputCommand(ao, 8.0f, false, false, false);
        EXPECT_EQ(Pdu(bench.NextRequest()), "10 00 09 00 02 04 00 00 00 08");
        CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
        for (int i = 0; i < 60 && result == CProtocol::PROCESS_NOTHING_COMPLETED; ++i)
            result = bench.Step();
        EXPECT_EQ(result, CProtocol::PROCESS_TIMEOUT);
        EXPECT_EQ(bench.commander->AoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneNack}));
    }
    MasterBench other;
    LogCapture log{""};
    const uint32_t ao = other.objects.AoFormat(40010, Format::UInt16, 2);
    other.objects.Ai(40001, 0);
    other.Start();
    other.Step();
    other.commander->AddAnalogOutputCommand(ao, -1.0f, false, false, false);
    EXPECT_EQ(Pdu(other.NextRequest()), "03 00 00 00 01");
    EXPECT_EQ(other.commander->AoResponses(), (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_TRUE(log.Contains("set-point -1 (raw -1) outside the raw range 0 to 65535 of object:40010, refused"));
}

TEST_F(Commands, SetPointsAsRegisterValues)
{
    struct Case {
        float value;
        bool normalised;
        float scaleMin, scaleMax;
        const char* pdu;
    };
    const Case cases[] = {
        {0.5f, true, 0, 0, "06 00 09 40 00"},      {-1.0f, true, 0, 0, "06 00 09 80 00"},
        {1.0f, true, 0, 0, "06 00 09 7F FF"},      {0.5f, true, 4, 20, "06 00 09 00 0C"},
        {123.5f, false, 0, 0, "06 00 09 00 7C"},   {-2.5f, false, 0, 0, "06 00 09 FF FD"},
        {32767.0f, false, 0, 0, "06 00 09 7F FF"}, {-32768.0f, false, 0, 0, "06 00 09 80 00"},
        {1.0f, true, 0, 1000, "06 00 09 03 E8"},   {-0.0001f, true, 0, 1000, "06 00 09 00 00"},
        {0.5f, true, 0, 65535, "06 00 09 80 00"},  // an unsigned register
        {0.5f, true, 1000, 0, "06 00 09 01 F4"},   // a falling scale
        {500.0f, false, 0, 1000, "06 00 09 01 F4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdu);
        MasterBench bench;
        const uint32_t ao = bench.objects.Ao(40010, 0, c.scaleMin, c.scaleMax);
        bench.Start();
        bench.Step();
        bench.commander->AddAnalogOutputCommand(ao, c.value, false, c.normalised, false);
        EXPECT_EQ(Pdu(bench.NextRequest()), c.pdu);
        EXPECT_EQ(bench.Answer(RtuFrame(1, Hex(c.pdu))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
        EXPECT_EQ(bench.commander->AoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneOk}));
    }
}

// A set-point whose register value lies outside the output's raw range (its
// scale, or the signed 16-bit register without one) is refused: negative
// confirmation, nothing written, a warning. Never wrapped into 16 bits.
TEST_F(Commands, SetPointsOutsideTheRawRangeAreRefused)
{
    struct Case {
        float value;
        bool normalised;
        float scaleMin, scaleMax;
        bool select;
        const char* warning;
    };
    const Case cases[] = {
        {-0.25f, true, 0, 1000, false, "set-point -0.25 (raw -250) outside the raw range 0 to 1000 of object:40010, refused"},
        {1.25f, true, 0, 1000, false, "set-point 1.25 (raw 1250) outside the raw range 0 to 1000 of object:40010"},
        {-0.25f, true, 0, 1000, true, "(raw -250) outside the raw range 0 to 1000"},
        {1.5f, true, 0, 0, false, "(raw 49150.5) outside the raw range -32768 to 32767"},
        {70000.0f, false, 0, 0, false, "set-point 70000 (raw 70000) outside the raw range -32768 to 32767"},
        {-70000.0f, false, 0, 0, false, "(raw -70000) outside the raw range -32768 to 32767"},
        {32767.6f, false, 0, 0, false, "outside the raw range -32768 to 32767"},
        {2000.0f, false, 0, 1000, false, "(raw 2000) outside the raw range 0 to 1000"},
        {1.0f, true, 0, 100000, false, "(raw 100000) outside the raw range 0 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        MasterBench bench;
        LogCapture log{""};
        const uint32_t ao = bench.objects.Ao(40010, 0, c.scaleMin, c.scaleMax);
        bench.objects.Ai(40001, 0);
        bench.Start();
        bench.Step();
        bench.commander->AddAnalogOutputCommand(ao, c.value, c.select, c.normalised, false);
        // Nothing written: the next request is the poll.
        EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
        EXPECT_EQ(bench.commander->AoResponses(),
                  (std::vector<int32_t>{c.select ? ResponseSelectNack : ResponseExecNack}));
        const auto lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& line) {
            return line.level == "WARN" && line.message.find(c.warning) != std::string::npos;
        }));
    }
}

// A set-point that is no number is refused instead of sending an undefined
// register value.
TEST_F(Commands, ASetPointThatIsNoNumberIsRefused)
{
    const uint32_t ao = bench.objects.Ao(40010);
    bench.Start();
    bench.Step();
    bench.commander->AddAnalogOutputCommand(ao, std::nanf(""), false, false, false);
    bench.Step();
    EXPECT_EQ(bench.commander->AoResponses(), (std::vector<int32_t>{ResponseExecNack}));
    EXPECT_TRUE(bench.port->Sent().empty());
}

TEST_F(Commands, ACommandGoesBeforeTheRestOfTheCycle)
{
    const uint32_t out = bench.objects.Do(17);
    bench.objects.Ai(40001, 0);
    bench.objects.Ai(40003, 0);
    bench.Start();
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 01"))), "03 00 00 00 01");
    bench.commander->AddDigitalOutputCommand(out, 2, false, true, false, 0);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("05 00 10 FF 00"))), "05 00 10 FF 00");
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 02 00 01");
}

// A write whose link is lost before its answer ends negatively once and is
// never written again. The new connection takes back what the master was
// handed (as does its removal from polling); it comes before the response
// timer runs out or after it, and a link that flaps comes back twice.
TEST_F(Commands, AWriteTheLinkLossInterruptsEndsOnceAndIsNotWrittenAgain)
{
    using namespace Gateway::Protocol::Modbus;
    struct Case {
        bool coil;
        bool linkBackFirst;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::string(c.coil ? "coil" : "register") + (c.linkBackFirst ? ", link back first" : ", timer first"));
        MasterBench bench;
        LogCapture log{""};
        // The set-point's execute comes without select: the core selects it
        // first, as the centre's does.
        const uint32_t out = c.coil ? bench.objects.Do(17) : bench.objects.AoFormat(40010, Format::UInt16, 1);
        bench.objects.Ai(40001, 0);
        bench.Start({0, 1, 0, 50});
        bench.Step();
        const auto command = [&] {
            if (c.coil)
                bench.commander->AddDigitalOutputCommand(out, 2, false, true, false, 0);
            else
                bench.commander->AddAnalogOutputCommand(out, 7.0f, false, false, false);
        };
        const auto responses = [&] { return c.coil ? bench.commander->DoResponses() : bench.commander->AoResponses(); };
        const auto runOutTimer = [&] {
            CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
            for (int i = 0; i < 60 && result == CProtocol::PROCESS_NOTHING_COMPLETED; ++i)
                result = bench.Step();
            EXPECT_EQ(result, CProtocol::PROCESS_TIMEOUT);
        };
        const std::string write = c.coil ? "05 00 10 FF 00" : "06 00 09 00 07";
        command();
        EXPECT_EQ(Pdu(bench.NextRequest()), write);
        EXPECT_EQ(responses(), std::vector<int32_t>{ResponseExecOk});
        if (c.linkBackFirst) {
            bench.Master().ReleasePendingReads();
            runOutTimer();
        } else {
            runOutTimer();
            bench.Master().ReleasePendingReads();
        }
        bench.Master().ReleasePendingReads();
        EXPECT_EQ(responses(), std::vector<int32_t>{ResponseExecDoneNack});
        EXPECT_EQ(log.Contains(std::string(c.coil ? "DO" : "AO") + " cmd id: " + std::to_string(out) +
                               " ended negatively, device link lost"),
                  c.linkBackFirst);
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 01"))), "03 00 00 00 01");
        EXPECT_TRUE(responses().empty());
        // The output takes its next command.
        command();
        EXPECT_EQ(Pdu(bench.Exchange(Hex(write))), write);
        EXPECT_EQ(responses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneOk}));
    }
}

// A new connection while a request waits for its answer (the device closed
// the old one on the write): the old request's time-out does not count
// against the new connection, which would take the device out of polling
// at its first time-out. The next poll goes out instead.
TEST_F(Commands, ANewConnectionEndsTheWaitForTheOldRequest)
{
    MasterBench bench;
    LogCapture log{""};
    const uint32_t out = bench.objects.AoFormat(40010, Gateway::Protocol::Modbus::Format::UInt16, 1);
    bench.objects.Ai(40001, 0);
    bench.Start({0, 1, 0, 50});
    bench.Step();
    bench.commander->AddAnalogOutputCommand(out, 7.0f, false, false, false);
    EXPECT_EQ(Pdu(bench.NextRequest()), "06 00 09 00 07");
    // What a reconnect does.
    bench.Master().ReleasePendingReads();
    bench.Master().EnablePolling();
    bench.Master().ResetCommunication();
    // The master's step comes only after the old request's time-out.
    bench.clock().AdvanceMs(200);
    EXPECT_NE(bench.Step(), CProtocol::PROCESS_TIMEOUT);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 01"))), "03 00 00 00 01");
    EXPECT_FALSE(bench.Master().isRemovedFromPolling());
    EXPECT_FALSE(log.Contains("Remove from polling"));
    EXPECT_EQ(bench.commander->AoResponses(), (std::vector<int32_t>{ResponseExecOk, ResponseExecDoneNack}));
}

} // namespace
} // namespace kavex::test::modbus
