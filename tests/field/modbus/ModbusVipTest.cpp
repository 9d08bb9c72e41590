// The Modbus master for VIP meters against a small meter model: event inputs
// read directly once, the event counter, the event table and the clock.
#include <array>
#include <map>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "LogCapture.h"
#include "ModbusTestSupport.h"
#include "field/modbus/ModbusMasterVip.h"

namespace kavex::test::modbus {
namespace {

using Gateway::Protocol::Modbus::ModbusMasterVip;

// The meter: status bits by register address, the event counter and a table
// of 100 records of 12 registers.
struct Meter {
    std::map<uint32_t, bool> bits;
    uint16_t counter = 0;
    std::array<std::array<uint8_t, 24>, 100> table{};
    std::vector<std::string> requests;
    bool silent = false;

    // Records a change of a status bit at the given local time.
    void Change(uint32_t registerAddress, bool on, int year, int month, int day, int hour, int minute, int ms)
    {
        bits[registerAddress] = on;
        std::array<uint8_t, 24>& r = table[counter % 100];
        r.fill(0);
        r[3] = static_cast<uint8_t>(year - 2000);
        r[4] = static_cast<uint8_t>(month);
        r[5] = static_cast<uint8_t>(day);
        r[6] = static_cast<uint8_t>(hour);
        r[7] = static_cast<uint8_t>(minute);
        r[8] = static_cast<uint8_t>(ms >> 8);
        r[9] = static_cast<uint8_t>(ms & 0xFF);
        r[12] = static_cast<uint8_t>(registerAddress >> 8);
        r[13] = static_cast<uint8_t>(registerAddress & 0xFF);
        r[21] = on ? 1 : 0;
        ++counter;
    }

    Bytes Answer(const Bytes& pdu)
    {
        const uint32_t address = (pdu[1] << 8) | pdu[2];
        const uint32_t count = (pdu[3] << 8) | pdu[4];
        if (pdu[0] == 1) {
            Bytes out{1, static_cast<uint8_t>((count + 7) / 8)};
            out.resize(2 + out[1], 0);
            for (uint32_t k = 0; k < count; ++k)
                if (bits[address + k])
                    out[2 + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
            return out;
        }
        if (pdu[0] == 3 && address == 0xE000)
            return {3, 4, 0, 0, static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter & 0xFF)};
        if (pdu[0] == 3 && address >= 0xE002) {
            const uint32_t first = (address - 0xE002) / 12;
            Bytes out{3, static_cast<uint8_t>(count * 2)};
            for (uint32_t k = 0; k < count / 12; ++k)
                out.insert(out.end(), table[first + k].begin(), table[first + k].end());
            return out;
        }
        if (pdu[0] == 16)
            return {16, 0, 2, 0, 4};
        return {static_cast<uint8_t>(pdu[0] | 0x80), 2};
    }
};

class Vip : public ::testing::Test {
protected:
    // Runs n exchanges with the meter; stops early when nothing is sent.
    void Run(int n)
    {
        for (int i = 0; i < n; ++i) {
            const Bytes request = bench.NextRequest();
            if (request.empty())
                return;
            const Bytes pdu(request.begin() + 1, request.end() - 2);
            meter.requests.push_back(HexOf(pdu));
            if (!meter.silent)
                bench.Answer(RtuFrame(1, meter.Answer(pdu)));
            else
                for (int s = 0; s < 600 && bench.Step() == CProtocol::PROCESS_NOTHING_COMPLETED; ++s) {
                }
        }
    }
    std::vector<std::string> Requests()
    {
        std::vector<std::string> out;
        out.swap(meter.requests);
        return out;
    }
    ModbusMasterVip& Master() { return dynamic_cast<ModbusMasterVip&>(bench.Master()); }
    // A meter with one event input (4113), read directly and its counter
    // (1) taken: the next change brings records.
    uint32_t StartedWithOneEventInput()
    {
        const uint32_t input = bench.objects.Di(4113);
        bench.Start({13});
        meter.counter = 1;
        Run(2);
        return input;
    }

    MasterBench bench;
    Meter meter;
    LogCapture log{""};
};

TEST_F(Vip, EventInputsAreReadOnceThenThroughTheEventTable)
{
    const uint32_t tripped = bench.objects.Di(4113);
    const uint32_t closed = bench.objects.Di(4114);
    const uint32_t plain = bench.objects.Di(5);
    const uint32_t ai = bench.objects.Ai(40001, 0);
    bench.Start({13});
    meter.bits[4112] = true;
    meter.bits[4] = true;
    meter.counter = 40;
    Run(3);
    // The first cycle reads the plain DI and the AI; the event inputs follow
    // in the second.
    EXPECT_EQ(Requests(), (std::vector<std::string>{"01 00 04 00 01", "03 00 00 00 01", "01 10 10 00 02"}));
    EXPECT_EQ(bench.core.Di(tripped).value, 2);
    EXPECT_EQ(bench.core.Di(closed).value, 1);
    EXPECT_EQ(bench.core.Di(plain).value, 2);  // plain inputs of the meter are stored too
    EXPECT_EQ(Master().GetEventInputsToRead(), 0u);
    // From the next cycle on each cycle ends with the counter; its first
    // change only initialises.
    Run(5);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"01 00 04 00 01", "03 00 00 00 01", "01 00 04 00 01",
                                                    "03 00 00 00 01", "03 E0 00 00 02"}));
    EXPECT_TRUE(log.Contains("Init Ev C"));
    EXPECT_EQ(Master().GetEventCounter(), 40u);
    meter.Change(4112, false, 2026, 1, 1, 0, 0, 500);
    meter.Change(4113, true, 2025, 12, 31, 23, 59, 59999);
    Run(4);
    // 40 -> 42: records 40 and 41 at registers 0xE002 + 12 * 40.
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"01 00 04 00 01", "03 00 00 00 01", "03 E0 00 00 02", "03 E1 E2 00 18"}));
    EXPECT_EQ(Master().GetPendingEvents(), 0u);
    const Database::SDigitalInput trippedNow = bench.core.Di(tripped);
    EXPECT_EQ(trippedNow.value, 1);
    EXPECT_EQ(trippedNow.time, boost::posix_time::time_from_string("2026-01-01 00:00:00.500"));
    const Database::SDigitalInput closedNow = bench.core.Di(closed);
    EXPECT_EQ(closedNow.value, 2);
    EXPECT_EQ(closedNow.time, boost::posix_time::time_from_string("2025-12-31 23:59:59.999"));
    (void)ai;
}

TEST_F(Vip, NewRecordsAreCountedModulo65536AndCappedAt100)
{
    struct Case {
        uint16_t from, to;
        uint32_t pending;
        const char* warning;
    };
    const Case cases[] = {
        {65530, 3, 9, nullptr},
        {65535, 0, 1, nullptr},
        {100, 350, 100,
         "Some old events were lost in VIP event table due to capacity limits (max 100). Nr of recent events = 250"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        MasterBench bench;
        bench.objects.Di(4113);
        bench.Start({13});
        LogCapture log("");
        Meter meter;
        meter.counter = c.from;
        auto run = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const Bytes request = bench.NextRequest();
                ASSERT_FALSE(request.empty());
                bench.Answer(RtuFrame(1, meter.Answer(Bytes(request.begin() + 1, request.end() - 2))));
            }
        };
        run(2);  // event input, first counter (initialises)
        meter.counter = c.to;
        run(1);
        auto& vip = dynamic_cast<ModbusMasterVip&>(bench.Master());
        EXPECT_EQ(vip.GetPendingEvents(), c.pending);
        if (c.warning) {
            EXPECT_TRUE(log.Contains(c.warning));
        }
    }
}

TEST_F(Vip, TableReadsStopAtTheLastRecord)
{
    bench.objects.Di(4113);
    bench.Start({13});
    meter.counter = 93;
    Run(2);
    meter.counter = 105;  // 12 new records: 93 to 99, then 0 to 4
    Run(3);
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"01 10 10 00 01", "03 E0 00 00 02", "03 E0 00 00 02", "03 E4 5E 00 54",
                                        "03 E0 02 00 3C"}));
    EXPECT_EQ(Master().GetPendingEvents(), 0u);
}

TEST_F(Vip, ATimeoutDropsPendingEventsAndRereadsTheEventInputs)
{
    const uint32_t input = bench.objects.Di(4113);
    bench.Start({13, 1, 0, 100});
    meter.counter = 10;
    Run(2);
    meter.Change(4112, true, 2026, 1, 1, 0, 0, 0);
    meter.silent = true;
    Run(1);  // the counter read goes unanswered
    meter.silent = false;
    EXPECT_EQ(Master().GetEventInputsToRead(), 1u);
    Run(1);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"01 10 10 00 01", "03 E0 00 00 02", "03 E0 00 00 02",
                                                    "01 10 10 00 01"}));
    EXPECT_EQ(bench.core.Di(input).value, 2);
}

TEST_F(Vip, RecordsWithoutValidDateAreSkipped)
{
    const uint32_t input = StartedWithOneEventInput();
    meter.Change(4112, true, 2026, 13, 1, 0, 0, 0);
    meter.Change(4112, true, 2026, 2, 30, 0, 0, 0);
    Run(2);
    EXPECT_EQ(Requests().back(), "03 E0 0E 00 18");
    EXPECT_EQ(bench.core.Di(input).value, 1);
    EXPECT_TRUE(log.ContainsFragment("Event record of obj_addr=4113 skipped: invalid time 2026-13-1"));
}

// A table response with fewer records than asked for does not fit its
// request: nothing of it is stored, and after the timeout the event input is
// read directly again.
TEST_F(Vip, AShortTableResponseIsDropped)
{
    const uint32_t input = StartedWithOneEventInput();
    meter.Change(4112, true, 2026, 1, 1, 0, 0, 0);
    meter.Change(4112, true, 2026, 1, 1, 0, 1, 0);
    Run(1);  // the counter: 2 new records
    ASSERT_EQ(Master().GetPendingEvents(), 2u);
    const Bytes request = bench.NextRequest();
    ASSERT_EQ(HexOf(Bytes(request.begin() + 1, request.end() - 2)), "03 E0 0E 00 18");
    Bytes answer{3, 24};
    answer.insert(answer.end(), meter.table[1].begin(), meter.table[1].end());
    EXPECT_EQ(bench.Answer(RtuFrame(1, answer)), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_TRUE(log.Contains("Response dropped: byte count 24, expected 48"));
    EXPECT_EQ(bench.core.Di(input).value, 1);
    CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
    for (int i = 0; i < 600 && result == CProtocol::PROCESS_NOTHING_COMPLETED; ++i)
        result = bench.Step();
    EXPECT_EQ(result, CProtocol::PROCESS_TIMEOUT);
    EXPECT_EQ(Master().GetPendingEvents(), 0u);
    Requests();
    Run(1);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"01 10 10 00 01"}));
    EXPECT_EQ(bench.core.Di(input).value, 2);
}

// The event-table read goes out straight from the counter's answer; what the
// port received before it (here a repeated table answer that would fit it)
// is dropped, not taken as its answer.
TEST_F(Vip, WhatArrivedBeforeATableReadIsDropped)
{
    const uint32_t input = StartedWithOneEventInput();
    meter.Change(4112, true, 2026, 1, 1, 0, 0, 0);
    Run(1);  // the counter: 1 new record
    ASSERT_EQ(Master().GetPendingEvents(), 1u);
    Bytes stale{3, 24};
    stale.insert(stale.end(), meter.table[1].begin(), meter.table[1].end());
    stale[2 + 21] = 0;  // a record of the input going OFF
    bench.port->Receive(RtuFrame(1, stale));
    const Bytes request = bench.NextRequest();
    ASSERT_EQ(HexOf(Bytes(request.begin() + 1, request.end() - 2)), "03 E0 0E 00 0C");
    EXPECT_EQ(bench.Step(), CProtocol::PROCESS_NOTHING_COMPLETED);
    EXPECT_EQ(bench.core.Di(input).value, 1);
    EXPECT_EQ(Master().GetPendingEvents(), 1u);
    EXPECT_EQ(bench.Answer(RtuFrame(1, meter.Answer(Bytes(request.begin() + 1, request.end() - 2)))),
              CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_EQ(bench.core.Di(input).value, 2);
}

TEST_F(Vip, SetsTheMeterClockWhenTimeSyncIsDue)
{
    bench.objects.Ai(40001, 0);
    bench.Start({13});
    timeval t{};
    // Two steps of 1 ms each go before the request.
    t.tv_sec = (boost::posix_time::time_from_string("2019-11-05 07:03:08") -
                boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                   .total_seconds();
    t.tv_usec = 998000;
    bench.clock().Set(t);
    bench.Master().requestTimeSync();
    Run(2);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"10 00 02 00 04 08 00 13 0B 05 07 03 23 28", "03 00 00 00 01"}));
    EXPECT_TRUE(log.Contains("Syncing VIP time"));
    EXPECT_FALSE(bench.Master().IsTimeSyncRequested());
}

TEST_F(Vip, WithoutEventInputsNoCounterIsRead)
{
    bench.objects.Di(5);
    bench.Start({13});
    Run(4);
    EXPECT_EQ(Requests(), (std::vector<std::string>(4, "01 00 04 00 01")));
}

TEST_F(Vip, ARefreshReadsTheEventInputsAgain)
{
    bench.objects.Di(4113);
    bench.Start({13});
    Run(2);
    Requests();
    bench.Master().RefreshAllValues();
    Run(2);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"01 10 10 00 01", "03 E0 00 00 02"}));
    EXPECT_FALSE(bench.Master().isRefreshAllValues());
}

} // namespace
} // namespace kavex::test::modbus
