// The 103 master's receive side on hex ASDUs: indications with their time
// tags, measurands, short-circuit locations and counters with their
// conversions, the device's clock as the date of four-octet time tags, the
// common-address check.
#include <cmath>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Rig103.h"

namespace kavex::test::iec103 {
namespace {

namespace pt = boost::posix_time;
using protToCore::SEventAnalogInput;
using protToCore::SEventAnalogInputWithTimetag;
using protToCore::SEventCounterInput;
using protToCore::SEventCounterInputWithTimetag;
using protToCore::SEventDigitalInput;
using protToCore::SEventDigitalInputWithTimetag;
namespace Bit = protocol::Event;

bool Flag(uint8_t flags, unsigned bit) { return ((flags >> bit) & 1u) != 0; }

// Fake clock 2015-03-09 08:07:06 UTC (protocol zone UTC), past start-up.
class Receive103 : public ::testing::Test {
protected:
    Receive103()
    {
        rig.MasterDi(10, 0x1BA0);  // FUN 160, INF 27
        rig.Settle();
    }
    std::vector<CoreMessage> Handle(const std::string& hex)
    {
        rig.Receive(hex);
        return rig.ToCore();
    }
    Rig103 rig;
};

// Time-tagged indications: spontaneous with their time, answers to an
// interrogation as the current state without time.
TEST_F(Receive103, IndicationsWithAndWithoutTime)
{
    // 30 000 ms, minute 5, hour 12: today's date from the local clock.
    auto messages = Handle("01 81 01 05 A0 1B 02 30 75 05 0C 00");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{1000});
    auto timed = messages[0].As<SEventDigitalInputWithTimetag>();
    EXPECT_EQ(timed.event().getIndex(), 10u);
    EXPECT_EQ(timed.event().getFlags() & 0x03, 2);
    EXPECT_TRUE(Flag(timed.event().getFlags(), Bit::DigitalInputBit::SPONTANEOUS));
    EXPECT_FALSE(Flag(timed.event().getFlags(), Bit::DigitalInputBit::INTERROGATED));
    EXPECT_EQ(timed.getTime(), pt::time_from_string("2015-03-09 12:05:30"));
    EXPECT_FALSE(timed.isTimeInvalid());

    messages = Handle("01 81 09 05 A0 1B 01 30 75 05 0C 00");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{600});
    auto state = messages[0].As<SEventDigitalInput>();
    EXPECT_EQ(state.getFlags() & 0x03, 1);
    EXPECT_TRUE(Flag(state.getFlags(), Bit::DigitalInputBit::INTERROGATED));
    EXPECT_FALSE(Flag(state.getFlags(), Bit::DigitalInputBit::SPONTANEOUS));

    // Two objects with their own addresses (one not configured, skipped),
    // then two sharing one address: the second is position 1 of 0x1BA0.
    rig.MasterDi(11, 0x1CA0);
    rig.MasterDi(12, 0x01001BA0);
    messages = Handle("01 82 01 05 A0 1B 02 30 75 05 0C 00 A0 99 01 30 75 05 0C 00");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{1000});
    messages = Handle("01 02 01 05 A0 1B 02 30 75 05 0C 00 01 30 75 05 0C 00");
    ASSERT_EQ(Rig103::Codes(messages), (std::vector<uint32_t>{1000, 1000}));
    EXPECT_EQ(messages[1].As<SEventDigitalInputWithTimetag>().event().getIndex(), 12u);
    EXPECT_EQ(messages[1].As<SEventDigitalInputWithTimetag>().event().getFlags() & 0x03, 1);

    // TI 2: relative time and fault number are skipped over.
    messages = Handle("02 81 01 05 A0 1B 02 10 00 07 00 30 75 05 0C 00");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{1000});
    EXPECT_EQ(messages[0].As<SEventDigitalInputWithTimetag>().getTime(), pt::time_from_string("2015-03-09 12:05:30"));
}

// The date of a four-octet time: the local clock's until the device sends
// its clock, then the device's.
TEST_F(Receive103, FourOctetTimeTakesItsDateFromTheDevicesClock)
{
    rig.clock.Advance(24LL * 3600 * 1000000);  // 2015-03-10 on the local clock
    auto messages = Handle("01 81 01 05 A0 1B 02 30 75 05 0C 00");
    EXPECT_EQ(messages.at(0).As<SEventDigitalInputWithTimetag>().getTime(), pt::time_from_string("2015-03-10 12:05:30"));

    // The device's clock: 2015-03-09 08:07:06.500.
    EXPECT_TRUE(Handle("06 81 08 05 FF 00 64 19 07 08 09 03 0F").empty());
    EXPECT_EQ(rig.Layer().GetLastTimeSync().day, 9);
    // The four-octet time's own hour stays; date from the device.
    messages = Handle("01 81 01 05 A0 1B 02 30 75 05 0C 00");
    EXPECT_EQ(messages.at(0).As<SEventDigitalInputWithTimetag>().getTime(), pt::time_from_string("2015-03-09 12:05:30"));
}

// A device clock with 31 February: the event carries the current UTC time
// with the time-invalid mark, and the failure is logged.
TEST_F(Receive103, TimeThatIsNoDateFallsBackToTheClockMarkedInvalid)
{
    LogCapture log("Iec103Test");
    Handle("06 81 08 05 FF 00 64 19 07 08 1F 02 0F");
    auto messages = Handle("01 81 01 05 A0 1B 02 30 75 05 0C 00");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{1000});
    auto timed = messages[0].As<SEventDigitalInputWithTimetag>();
    EXPECT_TRUE(timed.isTimeInvalid());
    EXPECT_EQ(timed.getTime(), pt::time_from_string("2015-03-09 08:07:06"));
    EXPECT_TRUE(log.ContainsFragment("time conversion failed, using SystemTime with TimeInv: "));

    // An hour of 25 is no time of day either.
    log.Clear();
    Handle("06 81 08 05 FF 00 64 19 07 08 09 03 0F");
    messages = Handle("01 81 01 05 A0 1B 02 30 75 05 19 00");
    EXPECT_TRUE(messages.at(0).As<SEventDigitalInputWithTimetag>().isTimeInvalid());
    EXPECT_TRUE(log.ContainsFragment("time conversion failed"));
}

// Measurands I/II and the private 16-bit type: signed fractions of full
// scale, overflow and error bits as flags; a deep negative value logs the
// ASDU on "IEC103Data".
TEST_F(Receive103, Measurands)
{
    struct Case {
        int16_t word;
        float value;
        bool overflow;
        bool invalid;
        bool logged;
    } cases[] = {
        {32760, 32760.0f / 32767.0f, false, false, false},
        {-32768, -1.0f, false, false, true},
        {1, 0.0f, true, false, false},
        {2, 0.0f, false, true, false},
        {-30004, static_cast<float>(-30004 / 32768.0), false, false, true},
        {-30000, static_cast<float>(-30000 / 32768.0), false, false, false},
    };
    for (uint32_t k = 0; k < 4; ++k)
        rig.MasterAi(20 + k, 0x9490 + (k << 24));  // FUN 144, INF 148, positions 0-3
    for (const Case& c : cases) {
        LogCapture log("IEC103Data");
        char hex[64];
        const uint16_t w = static_cast<uint16_t>(c.word);
        // The case's word at position 2 of four measurands.
        std::snprintf(hex, sizeof hex, "09 04 02 05 90 94 00 00 00 00 %02X %02X 00 00", w & 0xFF, w >> 8);
        const auto messages = Handle(hex);
        ASSERT_EQ(Rig103::Codes(messages), (std::vector<uint32_t>{601, 601, 601, 601})) << c.word;
        const auto m = messages[2].As<SEventAnalogInput>();
        EXPECT_EQ(m.getIndex(), 22u);
        EXPECT_FLOAT_EQ(m.getValue(), c.value) << c.word;
        EXPECT_TRUE(Flag(m.getFlags(), Bit::AnalogInputBit::NORM));
        EXPECT_EQ(Flag(m.getFlags(), Bit::AnalogInputBit::OVF), c.overflow) << c.word;
        EXPECT_EQ(Flag(m.getFlags(), Bit::AnalogInputBit::INV), c.invalid) << c.word;
        EXPECT_TRUE(Flag(m.getFlags(), Bit::AnalogInputBit::SPONTANEOUS) == false);
        EXPECT_EQ(log.Contains(std::string(hex) + " "), c.logged) << c.word;
    }
    // TI 3 with cause 9: the interrogation flag.
    const auto messages = Handle("03 01 09 05 90 94 F8 3F");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{601});
    EXPECT_TRUE(Flag(messages[0].As<SEventAnalogInput>().getFlags(), Bit::AnalogInputBit::INTERROGATED));
}

// Short-circuit locations normalised to the raw range.
TEST(Iec103Conversions, ShortCircuitLocation)
{
    const float nan = std::nanf("");
    const float inf = HUGE_VALF;
    struct Case {
        float value, minimum, maximum, expected;
        bool norm, overflow, invalid;
    } cases[] = {
        {50.0f, 0, 100, 0.5f, true, false, false},   {150.0f, 0, 100, 1.0f, true, true, false},
        {-150.0f, 0, 100, -1.0f, true, true, false}, {12.0f, 4, 20, 0.5f, true, false, false},
        {0.0f, 4, 20, 0.0f, true, true, false},      {7.5f, 10, 0, 7.5f, false, false, false},
        // A peer's bit pattern that is no number never reaches the database
        // as one; infinities saturate.
        {nan, 0, 100, 0.0f, true, false, true},      {nan, 10, 0, 0.0f, false, false, true},
        {inf, 4, 20, 1.0f, true, true, false},       {-inf, 0, 100, -1.0f, true, true, false},
    };
    for (const Case& c : cases) {
        const auto n = CIec103DataLayer::NormaliseLocation(c.value, c.minimum, c.maximum);
        EXPECT_FLOAT_EQ(n.value, c.expected) << c.value << " " << c.minimum << " " << c.maximum;
        EXPECT_EQ(n.norm, c.norm) << c.value;
        EXPECT_EQ(n.overflow, c.overflow) << c.value;
        EXPECT_EQ(n.invalid, c.invalid) << c.value;
    }
}

TEST_F(Receive103, ShortCircuitLocationWithItsTime)
{
    rig.MasterAi(30, 0x8380, 0, 100);
    float scl = 50.0f;
    uint32_t bits;
    std::memcpy(&bits, &scl, sizeof bits);
    char hex[96];
    std::snprintf(hex, sizeof hex, "04 81 01 05 80 83 %02X %02X %02X %02X 10 00 07 00 30 75 05 0C", bits & 0xFF,
                  (bits >> 8) & 0xFF, (bits >> 16) & 0xFF, bits >> 24);
    auto messages = Handle(hex);
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{1001});
    auto m = messages[0].As<SEventAnalogInputWithTimetag>();
    EXPECT_FLOAT_EQ(m.event().getValue(), 0.5f);
    EXPECT_EQ(m.getTime(), pt::time_from_string("2015-03-09 12:05:30"));
    hex[6] = '0';
    hex[7] = '9';  // cause 9
    messages = Handle(hex);
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{601});
}

TEST(Iec103Conversions, Counters)
{
    struct Case {
        uint32_t element;
        float offset, divisor;
        int32_t expected;
    } cases[] = {
        {0x1FFFFFFF, 0, 0, -1},
        {0x2000000A, 0, 0, 10},
        {0x10000000, 0, 0, -268435456},
        {1001, 0, 10, 100},          // truncated toward zero
        {0x1FFFFFF7, 0.9f, 2, -4},   // -9 / 2 = -4.5 -> -4, offset 0.9 -> 0
        {100, 5.7f, 0, 105},
        {0x0FFFFFFF, 0, 1e-30f, 2147483647},  // saturated, never undefined
    };
    for (const Case& c : cases)
        EXPECT_EQ(CIec103DataLayer::ConvertCounter(c.element, c.offset, c.divisor), c.expected) << std::hex << c.element;
}

TEST_F(Receive103, CountersWithAndWithoutTime)
{
    rig.MasterCi(40, 0x0A80);
    auto messages = Handle("CD 81 01 05 80 0A FF FF FF 1F 30 75 05 0C");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{1002});
    auto timed = messages[0].As<SEventCounterInputWithTimetag>();
    EXPECT_EQ(timed.event().getIndex(), 40u);
    EXPECT_EQ(timed.event().getValue(), -1);
    EXPECT_TRUE(Flag(timed.event().getFlags(), Bit::CounterInputBit::SPONTANEOUS));
    EXPECT_EQ(timed.getTime(), pt::time_from_string("2015-03-09 12:05:30"));
    messages = Handle("CD 81 09 05 80 0A 0A 00 00 20 30 75 05 0C");
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{602});
    EXPECT_EQ(messages[0].As<SEventCounterInput>().getValue(), 10);
    EXPECT_TRUE(Flag(messages[0].As<SEventCounterInput>().getFlags(), Bit::CounterInputBit::INTERROGATED));
}

// Another common address, TIs the master does not take and an object count
// the bytes do not hold: nothing reaches the core, and the link is told
// which ASDUs were handled.
TEST_F(Receive103, AsdusNotHandled)
{
    LogCapture errors("NErrorLogger");
    EXPECT_TRUE(Handle("01 81 01 06 A0 1B 02 30 75 05 0C 00").empty());
    EXPECT_TRUE(Handle("14 81 14 05 80 11 02 00").empty());
    EXPECT_TRUE(Handle("05 81 03 05 FF 00 00").empty());
    EXPECT_TRUE(Handle("01 85 01 05 A0 1B 02 30 75 05 0C 00").empty());
    EXPECT_EQ(rig.link.processed, (std::vector<bool>{false, false, false, true}));
    // An unknown cause is handled as cause 0: neither flag.
    const auto messages = Handle("01 81 03 05 A0 1B 02 30 75 05 0C 00");
    EXPECT_TRUE(errors.Contains("Warning: C103Data::getMessageCause unknown message cause"));
    ASSERT_EQ(Rig103::Codes(messages), std::vector<uint32_t>{1000});
    EXPECT_FALSE(Flag(messages[0].As<SEventDigitalInputWithTimetag>().event().getFlags(),
                      Bit::DigitalInputBit::SPONTANEOUS));
}

// Every cut-off prefix of the device's ASDUs, and each with its object
// count raised to 127: read within the bytes given (the sanitizer watches),
// and no object the bytes do not hold reaches the core.
TEST_F(Receive103, CutOffAndOverstatedAsdusStayWithinTheirBytes)
{
    rig.MasterAi(20, 0x9490);
    rig.MasterCi(40, 0x0A80);
    rig.MasterDo(3, 0x1BA0);
    const std::vector<std::string> asdus = {
        "01 81 01 05 A0 1B 02 30 75 05 0C 00", "02 81 14 05 A0 1B 02 10 00 07 00 30 75 05 0C 00",
        "09 04 02 05 90 94 00 00 00 00 F8 3F 00 00", "CD 81 01 05 80 0A FF FF FF 1F 30 75 05 0C",
        "04 81 01 05 90 94 00 00 48 42 10 00 07 00 30 75 05 0C", "06 81 08 05 FF 00 64 19 07 08 09 03 0F",
        "08 81 0A 05 FF 00 00"};
    for (const std::string& hex : asdus) {
        const ByteVector whole = Bytes(hex);
        for (std::size_t n = 0; n < whole.size(); ++n) {
            rig.Receive(Hex(ByteVector(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))));
            ByteVector raised(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            if (raised.size() > 1)
                raised[1] = static_cast<uint8_t>((raised[1] & 0x80) | 0x7F);
            rig.Receive(Hex(raised));
        }
        for (const CoreMessage& m : rig.ToCore())
            EXPECT_EQ(m.code, protToCore::PROTOCOL_INITIALIZED) << hex;  // only a whole-header termination counts
    }
}

} // namespace
} // namespace kavex::test::iec103
