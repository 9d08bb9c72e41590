// The Modbus master on a memory port: requests, poll groups, decoding into
// the database, exception responses and the framing's checks.
#include <algorithm>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "field/modbus/ApplicationDataUnit.h"
#include "field/modbus/ModbusMaster.h"
#include "field/modbus/ValueFormat.h"
#include "ModbusTestSupport.h"
#include "system/ActingGate.h"

namespace kavex::test::modbus {
namespace {

using Gateway::Protocol::Modbus::ModbusMaster;

class Master : public ::testing::Test {
protected:
    MasterBench bench;
    LogCapture log{""};

    // The PDU of an RTU request (address and CRC stripped).
    static std::string Pdu(const Bytes& request)
    {
        if (request.size() < 3)
            return "";
        return HexOf(Bytes(request.begin() + 1, request.end() - 2));
    }
    // Completes the first (empty) poll cycle of a started master.
    void Started(const MasterOptions& options = MasterOptions()) { bench.Start(options); }
};

TEST_F(Master, FirstStepsSendNothingThenTheFirstGroup)
{
    for (int i = 0; i < 10; ++i)
        bench.objects.Ai(40001 + i, 0);
    Started();
    EXPECT_EQ(bench.Master().Process(), CProtocol::PROCESS_NOTHING_COMPLETED);  // start, no time passed
    EXPECT_TRUE(bench.port->Sent().empty());
    EXPECT_FALSE(bench.Master().isInitialized());
    bench.Step();  // end of the empty first cycle: initialized, nothing sent
    EXPECT_TRUE(bench.Master().isInitialized());
    EXPECT_TRUE(bench.port->Sent().empty());
    EXPECT_EQ(HexOf(bench.NextRequest()), "01 03 00 00 00 0A C5 CD");
    EXPECT_TRUE(log.Contains("Using MODBUS RTU"));
    EXPECT_TRUE(log.Contains("Protocol ID string: Modbus M 1"));
}

// One side of a pair of gateways whose lease lapses while its request is
// out (the side held up for a moment, or handing over): the device answered
// this side, so the answer is still taken and its value stored; nothing more
// is sent until the side may act again.
TEST_F(Master, AnswerToARequestSentWhileActingIsTakenAfterTheLeaseLapses)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    const uint32_t ai = bench.objects.Ai(40001, 0);
    Started();
    const auto channelStep = [&] {
        bench.clock().AdvanceMs(1);
        bench.channel.channelMain();
    };
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    Bytes request;
    for (int i = 0; i < 50 && request.empty(); ++i) {
        channelStep();
        request = bench.port->Sent();
    }
    ASSERT_EQ(Pdu(request), "03 00 00 00 01");

    Gateway::System::SetActingLease(0);
    bench.port->Receive(RtuFrame(1, Hex("03 02 40 00")));
    channelStep();
    EXPECT_NEAR(bench.core.Ai(ai).value, 0.5f, 0.001f) << "the answer was dropped";
    for (int i = 0; i < 1000; ++i)
        channelStep();
    EXPECT_TRUE(bench.port->Sent().empty()) << "a request went out without the lease";

    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    request.clear();
    for (int i = 0; i < 50 && request.empty(); ++i) {
        channelStep();
        request = bench.port->Sent();
    }
    EXPECT_EQ(Pdu(request), "03 00 00 00 01") << "polls again once it may act";
}

TEST_F(Master, TcpRequestsCarryTheMbapHeaderAndCountTransactions)
{
    for (int i = 0; i < 3; ++i)
        bench.objects.Ai(40001 + i, 0);
    Started({0, 1, 0, 500, "TCP"});
    EXPECT_EQ(HexOf(bench.TcpExchange(Hex("03 06 00 01 00 02 00 03"))), "00 00 00 00 00 06 01 03 00 00 00 03");
    EXPECT_EQ(HexOf(bench.NextRequest()), "00 01 00 00 00 06 01 03 00 00 00 03");
    EXPECT_TRUE(log.Contains("Using MODBUS TCP"));
}

TEST_F(Master, ObjectAddressesSelectTableAndElement)
{
    struct Case {
        bool digital;
        uint32_t address;
        int32_t subType;
        const char* pdu;
    };
    const Case cases[] = {
        {false, 40001, 0, "03 00 00 00 01"}, {true, 10001, 0, "02 00 00 00 01"}, {true, 1, 0, "01 00 00 00 01"},
        {false, 30005, 0, "04 00 04 00 01"}, {false, 400001, 0, "03 00 00 00 01"},
        {false, 5, 10, "04 00 05 00 01"},  // Satec/Circutor: input register 5 as written
        {false, 13, 14, "01 00 0C 00 01"},  // sub-type 14: "Standard"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        MasterBench bench;
        if (c.digital)
            bench.objects.Di(c.address);
        else
            bench.objects.Ai(c.address, 0);
        bench.Start({c.subType});
        EXPECT_EQ(Pdu(bench.NextRequest()), c.pdu);
    }
    EXPECT_TRUE(log.Contains("ModbusProtocol::ModbusProtocol(): Version: Standard(14). Running on port: memory"));
}

TEST_F(Master, RefusesAddressesWithoutElement)
{
    for (uint32_t address : {40000u, 20000u, 410000u})
        bench.objects.Ai(address, 0);
    bench.objects.Ai(40002, 0);
    Started();
    EXPECT_TRUE(log.Contains("Bad object address, 40000, ignoring object"));
    EXPECT_TRUE(log.Contains("Bad object address, 410000, ignoring object"));
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 01 00 01");
}

TEST_F(Master, GroupsConsecutiveObjectsUpToTheReadLimits)
{
    struct Case {
        const char* what;
        std::function<void(MasterObjects&)> objects;
        std::vector<std::string> pdus;
    };
    const std::vector<Case> cases = {
        {"three registers", [](MasterObjects& o) { for (int i = 0; i < 3; ++i) o.Ai(40001 + i, 0); },
         {"03 00 00 00 03"}},
        {"a gap", [](MasterObjects& o) { o.Ai(40001, 0); o.Ai(40003, 0); }, {"03 00 00 00 01", "03 00 02 00 01"}},
        {"another format", [](MasterObjects& o) { o.Ai(40001, 0); o.Ai(40002, 7); },
         {"03 00 00 00 01", "03 00 01 00 01"}},
        {"two-register values", [](MasterObjects& o) { o.Ai(40001, 3); o.Ai(40003, 3); }, {"03 00 00 00 04"}},
        {"126 registers", [](MasterObjects& o) { for (int i = 0; i < 126; ++i) o.Ai(40001 + i, 0); },
         {"03 00 00 00 7D", "03 00 7D 00 01"}},
        {"63 two-register values", [](MasterObjects& o) { for (int i = 0; i < 63; ++i) o.Ai(40001 + 2 * i, 4); },
         {"03 00 00 00 7C", "03 00 7C 00 02"}},
        {"2001 bits", [](MasterObjects& o) { for (int i = 0; i < 2001; ++i) o.Di(10001 + i); },
         {"02 00 00 07 D0", "02 07 D0 00 01"}},
        {"inputs before registers", [](MasterObjects& o) { o.Ai(40001, 0); o.Di(1); },
         {"01 00 00 00 01", "03 00 00 00 01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MasterBench bench;
        c.objects(bench.objects);
        bench.Start();
        for (const std::string& pdu : c.pdus) {
            const Bytes request = bench.NextRequest();
            EXPECT_EQ(Pdu(request), pdu);
            ASSERT_GT(request.size(), 2u);
            bench.Answer(RtuFrame(1, {static_cast<uint8_t>(request[1] | 0x80), 4}));  // ends the exchange
        }
    }
    EXPECT_TRUE(log.Contains("DI poll group at 10001 of 2001 bits split into reads of at most 2000 bits"));
}

TEST_F(Master, StoresBitsAndRegistersWithTheirFlags)
{
    std::vector<uint32_t> di;
    for (int i = 0; i < 10; ++i)
        di.push_back(bench.objects.Di(1 + i));
    const uint32_t signed16 = bench.objects.Ai(40001, 0);
    const uint32_t positive = bench.objects.Ai(40002, 0);
    const uint32_t ranged = bench.objects.Ai(40003, 0, 4000, 20000);
    const uint32_t unsigned16 = bench.objects.Ai(40005, 7);
    const uint32_t wide = bench.objects.Ai(40011, 3, 0, 100);
    const uint32_t plain = bench.objects.Ai(40013, 3);
    Started();
    // 10 bits: byte 2 all bits, byte 3 bits 0-1; bits 2-7 of byte 3 are not ours.
    EXPECT_EQ(Pdu(bench.Exchange(Hex("01 02 A5 FE"))), "01 00 00 00 0A");
    const uint8_t expected[] = {2, 1, 2, 1, 1, 2, 1, 2, 1, 2};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(bench.core.Di(di[i]).value, expected[i]) << i;
        EXPECT_TRUE(bench.core.Di(di[i]).single);
        EXPECT_FALSE(bench.core.Di(di[i]).invalid);
    }
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 06 80 00 7F FF 2E E0"))), "03 00 00 00 03");
    EXPECT_FLOAT_EQ(bench.core.Ai(signed16).value, -1.0f);
    EXPECT_TRUE(bench.core.Ai(signed16).overflow);
    EXPECT_TRUE(bench.core.Ai(signed16).normalized);
    EXPECT_FALSE(bench.core.Ai(signed16).invalid);
    EXPECT_FLOAT_EQ(bench.core.Ai(positive).value, 1.0f);
    EXPECT_FALSE(bench.core.Ai(positive).overflow);
    EXPECT_FLOAT_EQ(bench.core.Ai(ranged).value, 0.5f);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 FF FF"))), "03 00 04 00 01");
    EXPECT_FLOAT_EQ(bench.core.Ai(unsigned16).value, 1.0f);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 08 41 20 00 00 41 20 00 00"))), "03 00 0A 00 04");
    EXPECT_FLOAT_EQ(bench.core.Ai(wide).value, 0.1f);
    EXPECT_TRUE(bench.core.Ai(wide).normalized);
    EXPECT_FLOAT_EQ(bench.core.Ai(plain).value, 10.0f);
    EXPECT_FALSE(bench.core.Ai(plain).normalized);
}

// A poll cycle ends once each of its groups was sent: a consumer that
// waits for a device's whole answer counts the cycles' ends (the empty
// first cycle before any read is none).
TEST_F(Master, APollCycleEndsOnceEachGroupWasSent)
{
    bench.objects.Di(1);
    bench.objects.Ai(40001, 0);
    Started();
    EXPECT_EQ(bench.Master().getPollCycles(), 0u);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("01 01 01"))), "01 00 00 00 01");
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 05"))), "03 00 00 00 01");
    EXPECT_EQ(bench.Master().getPollCycles(), 0u);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("01 01 01"))), "01 00 00 00 01");
    EXPECT_EQ(bench.Master().getPollCycles(), 1u);
}

// Counters are read from holding and input registers in their integer
// format into integrated totals; a group joins counters of one format at
// consecutive addresses, and an analog input of the same format beside them.
TEST_F(Master, CountersAreReadFromRegistersIntoIntegratedTotals)
{
    using namespace Gateway::Protocol::Modbus;
    const uint32_t energy = bench.objects.Cn(40005, Format::UInt32);
    const uint32_t export_ = bench.objects.Cn(40007, Format::UInt32);
    const uint32_t signed32 = bench.objects.Cn(30001, Format::Int32LowFirst);
    const uint32_t small = bench.objects.Cn(30011, Format::Int16);
    const uint32_t pulses = bench.objects.Cn(30012, Format::UInt16);
    Started();
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 08 00 01 86 A0 80 00 00 05"))), "03 00 04 00 04");
    EXPECT_EQ(bench.core.Cn(energy).value, 100000);
    EXPECT_FALSE(bench.core.Cn(energy).overflow);
    EXPECT_FALSE(bench.core.Cn(energy).invalid);
    EXPECT_EQ(bench.core.Cn(export_).value, 5);  // 2^31 + 5 rolled over
    EXPECT_TRUE(bench.core.Cn(export_).overflow);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("04 04 FF FE FF FF"))), "04 00 00 00 02");
    EXPECT_EQ(bench.core.Cn(signed32).value, -2);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("04 02 FF FF"))), "04 00 0A 00 01");
    EXPECT_EQ(bench.core.Cn(small).value, -1);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("04 02 FF FF"))), "04 00 0B 00 01");
    EXPECT_EQ(bench.core.Cn(pulses).value, 65535);
    // The next cycle reads them again.
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 08 00 01 86 A1 00 00 00 06"))), "03 00 04 00 04");
    EXPECT_EQ(bench.core.Cn(energy).value, 100001);
    EXPECT_EQ(bench.core.Cn(export_).value, 6);
    EXPECT_FALSE(bench.core.Cn(export_).overflow);
}

// A counter's read refused by the device marks the counter invalid, one that
// goes unanswered not topical; the next good read clears it. A counter of no
// integer format is not read, and said so at configuration.
TEST_F(Master, CountersFollowTheirOwnRefresh)
{
    using namespace Gateway::Protocol::Modbus;
    const uint32_t total = bench.objects.Cn(40001, Format::Int32);
    bench.objects.Cn(40011, Format::FloatHighFirst);
    Started({0, 1, 0, 50, "RTU"});
    EXPECT_TRUE(log.Contains("counter obj_addr=40011: format 3 is no integer format, the counter is not read"));
    EXPECT_EQ(Pdu(bench.Exchange(Hex("83 04"))), "03 00 00 00 02");
    EXPECT_TRUE(bench.core.Cn(total).invalid);
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 04 00 00 00 2A"))), "03 00 00 00 02");
    EXPECT_FALSE(bench.core.Cn(total).invalid);
    EXPECT_EQ(bench.core.Cn(total).value, 42);
    for (int read = 0; read < 5 && !bench.core.Cn(total).notTopical; ++read) {
        EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 02");
        for (int i = 0; i < 60 && bench.Step() == CProtocol::PROCESS_NOTHING_COMPLETED; ++i) {
        }
    }
    EXPECT_TRUE(bench.core.Cn(total).notTopical);
    EXPECT_EQ(bench.core.Cn(total).value, 42);
}

// Within a response, an address without an object still takes its bytes:
// the values after it land in their own objects.
TEST_F(Master, ValuesAfterAnAddressWithoutObjectKeepTheirPlace)
{
    const uint32_t first = bench.objects.Ai(40001, 0);
    const uint32_t third = bench.objects.Ai(40003, 0);
    bench.objects.Ai(40002, 7);  // another format: not in the group of 40001
    Started();
    // The device answers three registers to a read of one.
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 06 00 00 7F FF 7F FF"))), "03 00 00 00 01");
    EXPECT_FLOAT_EQ(bench.core.Ai(first).value, 0.0f);
    EXPECT_FLOAT_EQ(bench.core.Ai(third).value, 0.0f);  // beyond the request: not stored
    // A group with a hole in the response's addresses.
    MasterBench other;
    const uint32_t a = other.objects.Ai(40001, 0);
    const uint32_t b = other.objects.Ai(40002, 0);
    other.Start();
    other.Exchange(Hex("03 04 00 00 7F FF"));
    EXPECT_FLOAT_EQ(other.core.Ai(a).value, 0.0f);
    EXPECT_FLOAT_EQ(other.core.Ai(b).value, 1.0f);
}

// Satec/Circutor: addresses up to 9999 read input registers as written;
// their answers and those of ordinary addresses land in their own objects.
TEST_F(Master, SatecCircutorAnswersReachTheirObjects)
{
    const uint32_t low = bench.objects.Ai(5, 0);
    const uint32_t input = bench.objects.Ai(30008, 0);
    const uint32_t holding = bench.objects.Ai(40001, 0);
    Started({10});
    EXPECT_EQ(Pdu(bench.Exchange(Hex("04 02 7F FF"))), "04 00 05 00 01");
    EXPECT_EQ(Pdu(bench.Exchange(Hex("04 02 7F FF"))), "04 00 07 00 01");
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 7F FF"))), "03 00 00 00 01");
    for (uint32_t ai : {low, input, holding})
        EXPECT_FLOAT_EQ(bench.core.Ai(ai).value, 1.0f) << ai;
    EXPECT_FALSE(log.ContainsFragment("AI not found"));
}

// An exception response cut after its function code is no answer to read
// past: it is logged and ends the exchange.
TEST_F(Master, ATruncatedExceptionResponseIsNotReadPastItsEnd)
{
    const uint32_t ai = bench.objects.Ai(40001, 0);
    Started({0, 1, 0, 500, "TCP"});
    EXPECT_EQ(HexOf(bench.TcpExchange(Hex("83"))), "00 00 00 00 00 06 01 03 00 00 00 01");
    // A length field of 2 (unit and function code only) is no header: skipped.
    EXPECT_TRUE(log.ContainsFragment("bytes without MBAP header"));
    bench.port->Receive(TcpFrame(0, 1, Hex("03 02 00 05")));
    EXPECT_EQ(bench.Step(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_NEAR(bench.core.Ai(ai).value * 32767, 5.0, 1e-3);
}

TEST_F(Master, ResponsesShorterThanTheirByteCountStoreNothing)
{
    const uint32_t ai = bench.objects.Ai(40001, 0);
    const uint32_t next = bench.objects.Ai(40002, 0);
    Started({0, 1, 0, 500, "TCP"});
    // TCP: the length field ends the PDU after one register, the byte count says 4.
    EXPECT_EQ(HexOf(bench.TcpExchange(Hex("03 04 7F FF"))), "00 00 00 00 00 06 01 03 00 00 00 02");
    EXPECT_TRUE(log.Contains("Response dropped: byte count 4 beyond its 2 data bytes"));
    EXPECT_FLOAT_EQ(bench.core.Ai(ai).value, 0.0f);
    EXPECT_FLOAT_EQ(bench.core.Ai(next).value, 0.0f);
    // The dropped frame answers nothing: the exchange waits on, and the whole
    // answer behind it is taken.
    EXPECT_EQ(bench.Master().GetState(), ModbusMaster::ProtocolState::WaitResponse);
    EXPECT_EQ(bench.Answer(TcpFrame(0, 1, Hex("03 04 7F FF 00 05"))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_FLOAT_EQ(bench.core.Ai(ai).value, 1.0f);
    EXPECT_NEAR(bench.core.Ai(next).value * 32767, 5.0, 1e-3);
}

// Answers that do not fit the request in progress (a late or repeated answer
// to an earlier request, a device answering another count) are dropped with a
// warning, nothing of them is stored, and the exchange waits on for its own
// answer.
TEST_F(Master, AnswersThatDoNotFitTheRequestAreDropped)
{
    struct Case {
        const char* what;
        const char* framing;
        uint32_t address;     // the one object read: coil 21 or register 40011
        const char* request;  // PDU of the request answered
        const char* misfit;   // PDU of the answer that does not fit
        const char* warning;
        const char* fitting;  // PDU of the request's own answer
    };
    const uint32_t coils = 21;
    const uint32_t register11 = 40011;
    const std::vector<Case> cases = {
        {"three registers for one", "RTU", register11, "03 00 0A 00 01", "03 06 00 64 00 C8 01 2C",
         "Response dropped: byte count 6, expected 2", "03 02 03 E8"},
        {"ten coils for one", "RTU", coils, "01 00 14 00 01", "01 02 01 00", "Response dropped: byte count 2, expected 1",
         "01 01 00"},
        {"TCP, three registers for one", "TCP", register11, "03 00 0A 00 01", "03 06 00 64 00 C8 01 2C",
         "Response dropped: byte count 6, expected 2", "03 02 03 E8"},
        {"TCP, byte count beyond the data", "TCP", register11, "03 00 0A 00 01", "03 02 00",
         "Response dropped: byte count 2 beyond its 1 data bytes", "03 02 03 E8"},
        {"TCP, data beyond the byte count", "TCP", register11, "03 00 0A 00 01", "03 02 00 64 00 C8",
         "Response dropped: byte count 2 short of its 4 data bytes", "03 02 03 E8"},
        {"an exception of another function", "RTU", register11, "03 00 0A 00 01", "81 02",
         "Response dropped: function code 129, expected 3", "03 02 03 E8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MasterBench bench;
        LogCapture log{""};
        const bool digital = c.address == coils;
        const uint32_t index = digital ? bench.objects.Di(c.address) : bench.objects.Ai(c.address, 0);
        bench.Start({0, 1, 0, 500, c.framing});
        const bool tcp = std::string(c.framing) == "TCP";
        const Bytes request = bench.NextRequest();
        ASSERT_GT(request.size(), 7u);
        const uint16_t transaction = static_cast<uint16_t>((request[0] << 8) | request[1]);
        const auto frame = [&](const char* pdu) {
            return tcp ? TcpFrame(transaction, 1, Hex(pdu)) : RtuFrame(1, Hex(pdu));
        };
        EXPECT_EQ(HexOf(tcp ? Bytes(request.begin() + 7, request.end()) : Bytes(request.begin() + 1, request.end() - 2)),
                  c.request);
        const auto stored = [&] { return digital ? float(bench.core.Di(index).value) : bench.core.Ai(index).value; };
        const float before = stored();
        EXPECT_EQ(bench.Answer(frame(c.misfit)), CProtocol::PROCESS_NOTHING_COMPLETED);
        EXPECT_TRUE(log.Contains(c.warning));
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(bench.Answer(frame(c.fitting)), CProtocol::PROCESS_EXCHANGE_COMPLETE);
        if (digital)
            EXPECT_EQ(stored(), 1.0f);
        else
            EXPECT_NEAR(stored() * 32767, 1000.0, 1e-3);
    }
}

// A write is confirmed only by the echo of its own address and value: the
// late echo of an earlier command to the same coil confirms nothing.
TEST_F(Master, AWriteIsConfirmedOnlyByItsOwnEcho)
{
    const uint32_t out = bench.objects.Do(17);
    const uint32_t pair = bench.objects.Do(21, true);
    Started();
    bench.Step();
    bench.commander->AddDigitalOutputCommand(out, 1, false, true, false, 0);
    EXPECT_EQ(Pdu(bench.NextRequest()), "05 00 10 00 00");
    for (const char* misfit : {"05 00 10 FF 00", "05 00 11 00 00", "0F 00 10 00 01"}) {
        EXPECT_EQ(bench.Answer(RtuFrame(1, Hex(misfit))), CProtocol::PROCESS_NOTHING_COMPLETED) << misfit;
    }
    EXPECT_TRUE(log.Contains("Response dropped: echo 16 65280 of 5 bytes, expected 16 0"));
    EXPECT_TRUE(log.Contains("Response dropped: function code 15, expected 5"));
    EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{Database::ResponseExecOk}));
    EXPECT_EQ(bench.Answer(RtuFrame(1, Hex("05 00 10 00 00"))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_EQ(bench.commander->DoResponses(), (std::vector<int32_t>{Database::ResponseExecDoneOk}));
    // A coil pair: the echo carries address and quantity.
    bench.commander->AddDigitalOutputCommand(pair, 2, false, true, false, 0);
    EXPECT_EQ(Pdu(bench.NextRequest()), "0F 00 14 00 02 01 02");
    EXPECT_EQ(bench.Answer(RtuFrame(1, Hex("0F 00 14 00 01"))), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_EQ(bench.Answer(RtuFrame(1, Hex("0F 00 14 00 02"))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_EQ(bench.commander->DoResponses(),
              (std::vector<int32_t>{Database::ResponseExecOk, Database::ResponseExecDoneOk}));
}

// A write the device refuses (an exception reply) is its answer, not our
// fault: a WARN, once per burst of refusals of that object; the repeats
// within a minute are DEBUG, and the next burst's line counts them.
TEST_F(Master, ARefusedWriteIsOneWarnPerBurst)
{
    const uint32_t out = bench.objects.Do(17);
    Started();
    bench.Step();
    auto refused = [&] {
        bench.commander->AddDigitalOutputCommand(out, 1, false, true, false, 0);
        EXPECT_EQ(Pdu(bench.NextRequest()), "05 00 10 00 00");
        bench.Answer(RtuFrame(1, Hex("85 04")));
    };
    auto lines = [&](const std::string& level) {
        std::size_t n = 0;
        for (const auto& line : log.Lines())
            n += line.level == level && line.message.find("obj_addr=17 Exception: 4") != std::string::npos ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 3; ++i) {
        refused();
        bench.clock().AdvanceMs(10000);
    }
    EXPECT_EQ(lines("WARN"), 1u);
    EXPECT_EQ(lines("DEBUG"), 2u);
    EXPECT_EQ(lines("ERROR"), 0u);
    bench.clock().AdvanceMs(60000);
    refused();
    EXPECT_EQ(lines("WARN"), 2u);
    EXPECT_TRUE(log.ContainsFragment("(the burst before: 2 more)")) << log.Messages().back();
}

// What the port received before a request went out answers an earlier
// request: it is dropped even when it would fit the new one.
TEST_F(Master, WhatArrivedBeforeARequestIsDropped)
{
    const uint32_t first = bench.objects.Ai(40001, 0);
    const uint32_t second = bench.objects.Ai(40003, 0);
    Started({0, 1, 20, 100});
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
    CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
    for (int i = 0; i < 150 && result == CProtocol::PROCESS_NOTHING_COMPLETED; ++i)
        result = bench.Step();
    ASSERT_EQ(result, CProtocol::PROCESS_TIMEOUT);
    // The late answer arrives in the pause before the next request; it has
    // the byte count of that request too.
    bench.port->Receive(RtuFrame(1, Hex("03 02 00 07")));
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 02 00 01");
    EXPECT_EQ(bench.Step(), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_FLOAT_EQ(bench.core.Ai(second).value, 0.0f);
    EXPECT_EQ(bench.Answer(RtuFrame(1, Hex("03 02 00 09"))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_NEAR(bench.core.Ai(second).value * 32767, 9.0, 1e-3);
    EXPECT_FLOAT_EQ(bench.core.Ai(first).value, 0.0f);
}

TEST_F(Master, AnIllegalAddressMarksTheObjectInvalidAndSplitsItsGroup)
{
    const uint32_t a = bench.objects.Ai(40011, 0);
    const uint32_t b = bench.objects.Ai(40012, 0);
    const uint32_t c = bench.objects.Ai(40013, 0);
    Started();
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 06 00 01 00 02 00 03"))), "03 00 0A 00 03");
    EXPECT_EQ(Pdu(bench.Exchange(Hex("83 02"))), "03 00 0A 00 03");
    EXPECT_TRUE(log.Contains("obj_addr=40011 marked invalid; the objects of its group are read one by one from the "
                             "next cycle on"));
    EXPECT_TRUE(bench.core.Ai(a).invalid);
    EXPECT_FALSE(bench.core.Ai(b).invalid);
    // From now on each object of the group is read alone; the refused one
    // keeps being tried.
    EXPECT_EQ(Pdu(bench.Exchange(Hex("83 02"))), "03 00 0A 00 01");
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 07"))), "03 00 0B 00 01");
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 08"))), "03 00 0C 00 01");
    EXPECT_EQ(Pdu(bench.Exchange(Hex("03 02 00 09"))), "03 00 0A 00 01");
    EXPECT_FALSE(bench.core.Ai(a).invalid);
    EXPECT_TRUE(log.Contains("Modbus M 1, obj_addr=40011 valid again"));
    EXPECT_NEAR(bench.core.Ai(b).value * 32767, 7.0, 1e-3);
    EXPECT_NEAR(bench.core.Ai(c).value * 32767, 8.0, 1e-3);
}

TEST_F(Master, ExceptionTexts)
{
    struct Case {
        uint32_t address;  // DI read (1), AI read (40001)
        const char* answer;
        const char* text;
        bool invalid;  // the device refused the read
    };
    const Case cases[] = {
        {40001, "83 01", "Modbus M 1, obj_addr=40001 invalid, Exception: 1 - Function code not supported!", true},
        {40001, "83 03", "Modbus M 1, obj_addr=40001 invalid, Exception: 3 - Wrong number of registers requested!",
         true},
        {1, "81 04", "Modbus M 1, obj_addr=1 invalid, Exception: 4 - Failed to read registers!", true},
        {1, "81 0B", "Modbus M 1, obj_addr=1 invalid, Exception: 11 - Unknown exception code!", true},
        {1, "81 07", "Modbus M 1, obj_addr=1 Exception: 7 - Unknown exception code!", false},
        {1, "81 00", "Modbus M 1, obj_addr=1 Exception: 0 - Unknown exception code!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MasterBench bench;
        const uint32_t index = c.address == 1 ? bench.objects.Di(1) : bench.objects.Ai(c.address, 0);
        bench.Start();
        bench.Exchange(c.address == 1 ? Hex("01 01 01") : Hex("03 02 00 01"));
        bench.Exchange(Hex(c.answer));
        EXPECT_TRUE(log.Contains(c.text));
        EXPECT_EQ(c.address == 1 ? bench.core.Di(index).invalid : bench.core.Ai(index).invalid, c.invalid);
    }
}

TEST_F(Master, NoAnswerIsATimeoutAndPollingGoesOn)
{
    bench.objects.Ai(40001, 0);
    bench.objects.Ai(40003, 0);
    Started({0, 1, 5, 100});
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
    bench.port->Receive(Hex("01 03"));  // a piece of an answer
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(bench.Step(), CProtocol::PROCESS_NOTHING_COMPLETED) << i;
    EXPECT_EQ(bench.Step(), CProtocol::PROCESS_TIMEOUT);
    EXPECT_EQ(bench.port->Waiting(), 0u);
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 02 00 01");
}

// The device answered in time, but the port's I/O thread (held up on a
// loaded machine) has not moved the answer into the in buffer when the
// response timer runs out: the wait goes on for it, and the answer is
// taken once it is there. Bytes that never reach the buffer cost one more
// polling timeout, then the timeout counts.
TEST_F(Master, AnAnswerOnItsWayWhenTheTimerRunsOutIsTaken)
{
    for (const bool delivered : {true, false}) {
        SCOPED_TRACE(delivered ? "the answer reaches the buffer" : "it never does");
        MasterBench bench;
        const uint32_t ai = bench.objects.Ai(40001, 0);
        bench.Start({0, 1, 0, 100});
        ASSERT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
        bench.port->Arrive(RtuFrame(1, Hex("03 02 40 00")));
        bench.clock().AdvanceMs(150);
        EXPECT_EQ(bench.Step(), CProtocol::PROCESS_NOTHING_COMPLETED);
        if (delivered) {
            bench.port->Deliver();
            EXPECT_EQ(bench.Step(), CProtocol::PROCESS_EXCHANGE_COMPLETE);
            EXPECT_NEAR(bench.core.Ai(ai).value, 0.5f, 0.001f);
            continue;
        }
        int steps = 1;
        CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
        for (; steps < 500 && result == CProtocol::PROCESS_NOTHING_COMPLETED; ++steps)
            result = bench.Step();
        EXPECT_EQ(result, CProtocol::PROCESS_TIMEOUT);
        EXPECT_GE(steps, 100);
        EXPECT_LE(steps, 110);
    }
}

// A port that stays closed costs one timeout per polling timeout, as an
// unanswered request does; nothing is written to it.
TEST_F(Master, AClosedPortCountsAsTimeoutsAndWritesNothing)
{
    bench.objects.Ai(40001, 0);
    Started({0, 1, 0, 100});
    bench.port->open = false;
    for (int round = 0; round < 2; ++round) {
        int steps = 0;
        CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
        while (result == CProtocol::PROCESS_NOTHING_COMPLETED && steps < 1000) {
            result = bench.Step();
            ++steps;
        }
        EXPECT_EQ(result, CProtocol::PROCESS_TIMEOUT) << round;
        EXPECT_GE(steps, 100) << round;  // 1 ms per step: the polling timeout passed first
    }
    EXPECT_TRUE(bench.port->Sent().empty());
}

// A TCP connection still being made when the first poll is due (at start,
// or when the device is slow to accept) is no timeout: the poll goes out as
// soon as the port opens within the polling timeout.
TEST_F(Master, APortThatOpensWithinThePollingTimeoutCostsNoTimeout)
{
    bench.objects.Ai(40001, 0);
    bench.port->open = false;
    Started({0, 1, 0, 100});
    for (int i = 0; i < 90; ++i)
        ASSERT_EQ(bench.Step(), CProtocol::PROCESS_NOTHING_COMPLETED) << i;
    EXPECT_TRUE(bench.port->Sent().empty());
    bench.port->open = true;
    EXPECT_EQ(Pdu(bench.NextRequest()), "03 00 00 00 01");
    // The response timer runs afresh for the request.
    for (int i = 0; i < 95; ++i)
        ASSERT_EQ(bench.Step(), CProtocol::PROCESS_NOTHING_COMPLETED) << i;
}

// ---------------------------------------------------------------- framing checks

TEST_F(Master, RtuTakesOnlyAFrameOfItsSlaveWithItsCrcAndFunction)
{
    const uint32_t ai = bench.objects.Ai(40001, 0);
    Started({0, 7});
    bench.NextRequest();
    Bytes good = RtuFrame(7, Hex("03 02 00 05"));
    Bytes badCrc = good;
    badCrc[4] ^= 0x01;
    // Garbage, a frame of slave 8, a frame with a broken CRC, an answer of
    // another function: none is taken, and the exchange waits on.
    EXPECT_EQ(bench.Answer(Join(Hex("FF 00"), Join(RtuFrame(8, Hex("03 02 00 09")), badCrc))),
              CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_TRUE(log.Contains("CRC failed"));
    EXPECT_EQ(bench.Answer(RtuFrame(7, Hex("04 02 00 09"))), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_TRUE(log.Contains("Response dropped: function code 4, expected 3"));
    EXPECT_TRUE(log.ContainsFragment("bytes before slave address 7"));
    EXPECT_FLOAT_EQ(bench.core.Ai(ai).value, 0.0f);
    EXPECT_EQ(bench.Answer(good), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_NEAR(bench.core.Ai(ai).value * 32767, 5.0, 1e-3);
}

TEST_F(Master, RtuFindsAValidFrameBehindABrokenOneInOneStep)
{
    const uint32_t ai = bench.objects.Ai(40001, 0);
    Started();
    bench.NextRequest();
    Bytes broken = RtuFrame(1, Hex("03 02 00 09"));
    broken.back() ^= 0xFF;
    EXPECT_EQ(bench.Answer(Join(broken, RtuFrame(1, Hex("03 02 00 05")))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_NEAR(bench.core.Ai(ai).value * 32767, 5.0, 1e-3);
}

TEST_F(Master, TcpTakesOnlyTheAnswerToItsTransactionAndUnit)
{
    const uint32_t ai = bench.objects.Ai(40001, 0);
    Started({0, 9, 0, 500, "TCP"});
    const Bytes request = bench.NextRequest();
    ASSERT_EQ(HexOf(request), "00 00 00 00 00 06 09 03 00 00 00 01");
    const Bytes stale = TcpFrame(0xFFFF, 9, Hex("03 02 00 01"));
    const Bytes otherUnit = TcpFrame(0, 3, Hex("03 02 00 02"));
    const Bytes otherFunction = TcpFrame(0, 9, Hex("04 02 00 03"));
    const Bytes shortLength = Hex("00 00 00 00 00 01 09");
    EXPECT_EQ(bench.Answer(Join(Join(stale, otherUnit), Join(otherFunction, shortLength))),
              CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_TRUE(log.Contains("Response dropped: transaction identifier 65535, unit identifier 9, expected 0 and 9"));
    EXPECT_TRUE(log.Contains("Response dropped: transaction identifier 0, unit identifier 3, expected 0 and 9"));
    EXPECT_TRUE(log.Contains("Response dropped: function code 4, expected 3"));
    EXPECT_FLOAT_EQ(bench.core.Ai(ai).value, 0.0f);
    // What is left of the short header is skipped once more bytes show it
    // is no header; the answer behind it is taken.
    EXPECT_EQ(bench.Answer(TcpFrame(0, 9, Hex("03 02 00 05"))), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_TRUE(log.ContainsFragment("bytes without MBAP header"));
    EXPECT_NEAR(bench.core.Ai(ai).value * 32767, 5.0, 1e-3);
}

TEST_F(Master, TcpTransactionIdentifierWraps)
{
    bench.objects.Ai(40001, 0);
    Started({0, 1, 0, 500, "TCP"});
    auto& tcp = dynamic_cast<Gateway::Protocol::Modbus::TcpMaster&>(bench.Master().GetApplicationDataUnit());
    tcp.SetTransactionIdentifier(0xFFFF);
    EXPECT_EQ(HexOf(bench.TcpExchange(Hex("03 02 00 05"))), "FF FF 00 00 00 06 01 03 00 00 00 01");
    EXPECT_NE(bench.Master().GetState(), ModbusMaster::ProtocolState::WaitResponse);  // the exchange ended
    EXPECT_EQ(HexOf(bench.NextRequest()), "00 00 00 00 00 06 01 03 00 00 00 01");
}

} // namespace
} // namespace kavex::test::modbus

// ---------------------------------------------------------------- step deadline

namespace kavex::test::modbus {
namespace {

// The deadline the master reports to the main tick, against the old tick
// on the fake clock (a step every millisecond here): every request, answer
// taken and timeout comes in a step the channel announced as due, and the
// quiet spans between them are as long as the communication delay and the
// response timer allow.
TEST_F(Master, EveryPollAndTimeoutIsAnnounced)
{
    bench.objects.Ai(40001, 0);
    bench.objects.Ai(40003, 0);
    Started({0, 1, 100, 200});
    int requests = 0;
    int timeouts = 0;
    int quietSteps = 0;
    for (int step = 0; step < 3000; ++step) {
        const std::chrono::milliseconds due = bench.channel.NextStepIn();
        if (due > std::chrono::milliseconds(1))
            ++quietSteps;
        const CProtocol::ProcessReturnValue result = bench.Step();
        const Bytes sent = bench.port->Sent();
        if (!sent.empty() || result != CProtocol::PROCESS_NOTHING_COMPLETED) {
            EXPECT_LE(due, std::chrono::milliseconds(1)) << "unannounced step " << step << " result " << result;
        }
        if (result == CProtocol::PROCESS_TIMEOUT)
            ++timeouts;
        if (sent.empty())
            continue;
        // Every other request is answered, the others time out.
        if (++requests % 2 == 0)
            bench.port->Receive(RtuFrame(1, Hex("03 02 00 05")));
    }
    EXPECT_GE(requests, 8);
    EXPECT_GE(timeouts, 4);
    // Most steps fall in a delay or a wait for an answer.
    EXPECT_GT(quietSteps, 2700);
}

// A silent device is removed at its remove-count of unanswered requests,
// each sent once and waited for the polling timeout (100 ms), then the
// delay (50 ms): 3 x 150 ms; after the remove time of 2 s it is asked
// again.
TEST(ModbusRemoval, ASilentDeviceIsRemovedAtItsCountAndAskedAgainAfterTheRemoveTime)
{
    MasterBench bench;
    bench.objects.Ai(40001, 0);
    MasterOptions options(0, 1, 50, 100);
    options.protocolXml = "<TimeoutRemoveCount>3</TimeoutRemoveCount><TimeoutRemoveTime>2</TimeoutRemoveTime>";
    bench.Start(options);
    std::vector<int> requestsAt;
    int removedAt = -1;
    for (int ms = 1; ms <= 3000; ++ms) {
        bench.clock().AdvanceMs(1);
        bench.channel.channelMain();
        if (!bench.port->Sent().empty())
            requestsAt.push_back(ms);
        if (removedAt < 0 && bench.Master().isRemovedFromPolling())
            removedAt = ms;
    }
    ASSERT_GE(removedAt, 0);
    EXPECT_GE(removedAt, 450);
    EXPECT_LE(removedAt, 460);
    EXPECT_EQ(3, std::count_if(requestsAt.begin(), requestsAt.end(), [&](int ms) { return ms <= removedAt; }));
    const auto retry = std::find_if(requestsAt.begin(), requestsAt.end(), [&](int ms) { return ms > removedAt; });
    ASSERT_NE(retry, requestsAt.end());
    EXPECT_GE(*retry, removedAt + 2000);
    EXPECT_LE(*retry, removedAt + 2060);
}

} // namespace
} // namespace kavex::test::modbus
