#include "database/table/DatabaseRecords.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using namespace Database;
using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

std::string Printed(const Event& record)
{
    std::ostringstream out;
    out << record;
    return out.str();
}

std::string Flags(const Event& record)
{
    std::ostringstream out;
    record.printFlags(out);
    return out.str();
}

const ptime kMorning(date(2016, 4, 28), time_duration(9, 50, 11) + boost::posix_time::milliseconds(500));

TEST(DatabaseRecords, DefaultsAreTheDocumentedOnes)
{
    SDigitalInput di;
    EXPECT_EQ(0, di.value);
    EXPECT_FALSE(di.invalid || di.notTopical || di.single || di.timeInvalid);
    EXPECT_TRUE(di.time.is_not_a_date_time());

    SAnalogInput ai(1.5f, true, false, true, false, true);
    EXPECT_FLOAT_EQ(1.5f, ai.value);
    EXPECT_TRUE(ai.normalized);
    EXPECT_FALSE(ai.invalid);
    EXPECT_TRUE(ai.notTopical);
    EXPECT_FALSE(ai.overflow);
    EXPECT_TRUE(ai.step);
    EXPECT_FALSE(ai.timeInvalid);
    EXPECT_TRUE(ai.getTime().is_not_a_date_time());

    SDigitalOutputCommand cmd;
    EXPECT_TRUE(cmd.activation);
    EXPECT_EQ(CommandSelect, cmd.commandType);
    EXPECT_EQ(0, cmd.qualifier);
    SDigitalOutputResponse resp;
    EXPECT_TRUE(resp.activation);
    EXPECT_EQ(ResponseSelectOk, resp.responseType);
}

// Each record's whole print: value, flags when there are any, time when real.
TEST(DatabaseRecords, PrintsValueFlagsAndTime)
{
    struct Case {
        const char* what;
        std::function<std::string()> print;
        const char* expected;
    };
    const Case cases[] = {
        {"default DI", [] { return Printed(SDigitalInput()); }, "value: 0"},
        {"DI with only SN",
         [] {
             SDigitalInput r;
             r.single = true;
             return Printed(r);
         },
         "value: 0 flags: SN "},
        {"DI with all flags, in order",
         [] {
             SDigitalInput r;
             r.value = 3;
             r.timeInvalid = r.single = r.notTopical = r.invalid = true;
             return Printed(r);
         },
         "value: 3 flags: INV NT SN TIME_INV "},
        {"DI with state 2, INV and a time",
         [] {
             SDigitalInput r;
             r.value = 2;
             r.invalid = true;
             r.setTime(kMorning);
             return Printed(r);
         },
         "value: 2 flags: INV  time: 2016-Apr-28 09:50:11.500000"},
        {"AI with only NORM",
         [] {
             SAnalogInput r;
             r.normalized = true;
             return Printed(r);
         },
         "value: 0 flags: NORM "},
        {"AI with all flags, in order",
         [] {
             SAnalogInput r(-2.25f, true, true, true, true, true);
             r.timeInvalid = true;
             return Printed(r);
         },
         "value: -2.25 flags: NORM INV NT OVF STEP TIME_INV "},
        {"counter with all flags, in order",
         [] {
             SCounterInput r;
             r.value = -7;
             r.invalid = r.notTopical = r.overflow = r.adjusted = r.timeInvalid = true;
             return Printed(r);
         },
         "value: -7 flags: INV NT OVF ADJ TIME_INV "},
        {"counter without flags", [] { return Printed(SCounterInput()); }, "value: 0"},
        {"DI substituted and blocked",
         [] {
             SDigitalInput r;
             r.value = 2;
             r.substituted = r.blocked = true;
             return Printed(r);
         },
         "value: 2 flags: SB BL "},
        {"AI blocked only",
         [] {
             SAnalogInput r;
             r.value = 1.5f;
             r.blocked = true;
             return Printed(r);
         },
         "value: 1.5 flags: BL "},
        {"counter with its sequence number and carry",
         [] {
             SCounterInput r;
             r.value = 12;
             r.overflow = true;
             r.sequence = 31;
             return Printed(r);
         },
         "value: 12 flags: OVF SQ=31 "},
        {"DO execute",
         [] {
             SDigitalOutputCommand r;
             r.value = 1;
             r.commandType = CommandExecute;
             return Printed(r);
         },
         "value: 1 flags: execute activation"},
        {"DO command of unknown type 7",
         [] {
             SDigitalOutputCommand r;
             r.commandType = 7;
             return Printed(r);
         },
         "value: 0 flags:  activation"},
        {"DO internal select deactivation",
         [] {
             SDigitalOutputCommand r;
             r.value = 2;
             r.commandType = CommandInternalSelect;
             r.activation = false;
             return Printed(r);
         },
         "value: 2 flags: internal select deactivation"},
        {"AO select, normalized",
         [] {
             SAnalogOutputCommand r;
             r.value = 1.5f;
             r.normalized = true;
             return Printed(r);
         },
         "value: 1.5 flags: select NORM"},
        {"AO response select NACK, normalized",
         [] {
             SAnalogOutputResponse r;
             r.responseType = ResponseSelectNack;
             r.normalized = true;
             return Printed(r);
         },
         "value: 0 flags: select NACK  NORM"},
        {"AO response of unknown type, normalized",
         [] {
             SAnalogOutputResponse r;
             r.responseType = 9;
             r.normalized = true;
             return Printed(r);
         },
         "value: 0 flags:  NORM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.print()) << c.what;
}

TEST(DatabaseRecords, DigitalResponseTextsByTypeAndActivation)
{
    struct Case {
        int type;
        const char* activation;
        const char* deactivation;
    };
    const Case cases[] = {
        {0, "select OK ", "select deactivation "},
        {1, "select NACK ", "select deactivation "},
        {2, "exec OK ", "exec deactivation"},
        {3, "exec NACK ", "exec deactivation"},
        {4, "exec done OK ", "exec deactivation"},
        {5, "exec done NACK ", "exec deactivation"},
        {6, "", ""},
        {-1, "", ""},
    };
    for (const Case& c : cases) {
        SDigitalOutputResponse r;
        r.responseType = c.type;
        EXPECT_EQ(c.activation, Flags(r)) << c.type;
        r.activation = false;
        EXPECT_EQ(c.deactivation, Flags(r)) << c.type;

        // The analog response has no deactivation form.
        SAnalogOutputResponse a;
        a.responseType = c.type;
        EXPECT_EQ(c.activation, Flags(a)) << c.type;
    }
}

TEST(DatabaseRecords, OnlyRealTimesCountAndOutputsNeverPrintOne)
{
    const ptime specials[] = {ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin),
                              ptime(boost::posix_time::neg_infin)};
    for (const ptime& t : specials) {
        SDigitalInput di;
        di.setTime(t);
        SAnalogInput ai;
        ai.setTime(t);
        SCounterInput ci;
        ci.setTime(t);
        EXPECT_FALSE(di.hasTime() || ai.hasTime() || ci.hasTime()) << t;
        std::ostringstream out;
        di.printTime(out);
        di.printLocalTime(out, nullptr);
        EXPECT_EQ("", out.str());
    }
    SCounterInput ci;
    ci.setTime(kMorning);
    EXPECT_TRUE(ci.hasTime());

    SDigitalOutputCommand cmd;
    SAnalogOutputResponse resp;
    EXPECT_TRUE(cmd.hasFlags() && resp.hasFlags());
    EXPECT_FALSE(cmd.hasTime() || resp.hasTime());
}

// The time follows the format installed in the stream's locale.
TEST(DatabaseRecords, TimeUsesTheStreamsTimeFormat)
{
    SDigitalInput r;
    r.setTime(kMorning);
    std::ostringstream out;
    out.imbue(std::locale(out.getloc(), new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S.%f")));
    r.printTime(out);
    EXPECT_EQ("2016-04-28 09:50:11.500000", out.str());
}

TEST(DatabaseRecords, LocalTimeFollowsTheZonesDaylightSaving)
{
    // Base offset +2 hours, daylight saving +1 hour from the end of March to
    // the end of October.
    const boost::local_time::time_zone_ptr zone(
        new boost::local_time::posix_time_zone("XXT+02XXS+01,M3.5.0/03:00,M10.5.0/04:00"));
    struct Case {
        ptime utc;
        boost::local_time::time_zone_ptr zone;
        const char* expected;
    };
    const Case cases[] = {
        {ptime(date(2016, 7, 1), time_duration(9, 50, 11)), zone, "12:50:11"},
        {ptime(date(2016, 1, 15), time_duration(9, 50, 11)), zone, "11:50:11"},
        {ptime(date(2016, 7, 1), time_duration(9, 50, 11)), nullptr, "09:50:11"},
        // Past the last representable year: the conversion fails.
        {ptime(date(9999, 12, 31), time_duration(23, 0, 0)), zone, "invalid_time"},
    };
    for (const Case& c : cases) {
        SAnalogInput r;
        r.setTime(c.utc);
        std::ostringstream out;
        out.imbue(std::locale(out.getloc(), new boost::posix_time::time_facet("%H:%M:%S")));
        r.printLocalTime(out, c.zone);
        EXPECT_EQ(c.expected, out.str()) << c.utc;
    }
}

} // namespace

namespace {

template <class Print>
std::string Streamed(Print print, const char* timeFormat = nullptr)
{
    std::ostringstream out;
    if (timeFormat != nullptr)
        out.imbue(std::locale(out.getloc(), new boost::posix_time::time_facet(timeFormat)));
    print(out);
    return out.str();
}

// The log lines of the database are built without a stream: every value,
// flag and time text is the one a stream in its default state prints (the
// standard library's number output and the date/time library's time output
// judge ours), for every kind of record, odd floats, every flag, times with
// and without a fraction, and local times around a zone's changes.
TEST(DatabaseRecords, TextsBuiltWithoutAStreamAreThoseAStreamPrints)
{
    std::vector<std::unique_ptr<Event>> records;
    const float floats[] = {0.0f, -0.0f, 1.0f, 0.1f, -2.5f, 1e-7f, 123456.0f, 1234567.0f, 999999.5f, 3.4e38f,
                            1.17549435e-38f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(), 1e6f, 999999.0f, 100000.0f, 123456.7f,
                            0.0001f, 0.00012345f, 1e-5f, -1.5e-5f, 0.3333333f, 16777216.0f, 12.5f, 1e-45f, 2e9f,
                            -123.456f, 10.001f, 20.999f, 1234565.0f, 4194304.5f, 0.1f + 1e-8f};
    for (int bits = 0; bits < 64; ++bits) {
        auto di = std::make_unique<SDigitalInput>();
        di->value = static_cast<uint8_t>(bits % 4);
        di->invalid = bits & 1;
        di->notTopical = bits & 2;
        di->single = bits & 4;
        di->timeInvalid = bits & 8;
        di->substituted = bits & 16;
        di->blocked = bits & 32;
        records.push_back(std::move(di));
        auto cn = std::make_unique<SCounterInput>();
        cn->value = bits % 3 == 0 ? std::numeric_limits<int32_t>::min() : bits * -7919 + 3;
        cn->invalid = bits & 1;
        cn->notTopical = bits & 2;
        cn->overflow = bits & 4;
        cn->adjusted = bits & 8;
        cn->timeInvalid = bits & 16;
        cn->sequence = static_cast<uint8_t>(bits % 32);
        records.push_back(std::move(cn));
    }
    for (std::size_t i = 0; i < std::size(floats); ++i) {
        auto ai = std::make_unique<SAnalogInput>(floats[i], i & 1, i & 2, i & 4, i & 8, i & 16);
        ai->substituted = i & 1;
        records.push_back(std::move(ai));
        auto aoc = std::make_unique<SAnalogOutputCommand>();
        aoc->value = floats[i];
        aoc->commandType = static_cast<int32_t>(i % 4);
        aoc->normalized = i & 1;
        records.push_back(std::move(aoc));
        auto aor = std::make_unique<SAnalogOutputResponse>();
        aor->value = floats[i];
        aor->responseType = static_cast<int32_t>(i % 7);
        aor->normalized = i & 2;
        records.push_back(std::move(aor));
    }
    for (int i = 0; i < 16; ++i) {
        auto doc = std::make_unique<SDigitalOutputCommand>();
        doc->value = static_cast<uint8_t>(i % 4);
        doc->commandType = i % 4;
        doc->activation = i & 4;
        records.push_back(std::move(doc));
        auto dor = std::make_unique<SDigitalOutputResponse>();
        dor->value = static_cast<uint8_t>(i % 4);
        dor->responseType = i % 7;
        dor->activation = i & 8;
        records.push_back(std::move(dor));
    }
    for (const auto& record : records) {
        std::string value, flags;
        record->appendValue(value);
        record->appendFlags(flags);
        EXPECT_EQ(value, Streamed([&](std::ostream& out) { record->printValue(out); }));
        EXPECT_EQ(flags, Streamed([&](std::ostream& out) { record->printFlags(out); }));
        EXPECT_TRUE(record->timeStamp().is_not_a_date_time());
    }

    // Times: the library's default output and the events file's format.
    std::vector<ptime> times = {ptime(date(1400, 1, 1)), ptime(date(2026, 12, 15), time_duration(3, 4, 5)),
                                ptime(date(2026, 2, 28), time_duration(23, 59, 59) + boost::posix_time::microseconds(1)),
                                kMorning, ptime(date(9999, 12, 31), time_duration(23, 59, 59, 999999)),
                                ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin)};
    for (int month = 1; month <= 12; ++month)
        times.emplace_back(date(2000 + month, month, month * 2), time_duration(month, month * 4, month * 5, month * 7));
    for (const ptime& t : times) {
        SCOPED_TRACE(boost::posix_time::to_simple_string(t));
        SAnalogInput record;
        record.setTime(t);
        EXPECT_EQ(record.timeStamp(), t);
        for (const char* format : {static_cast<const char*>(nullptr), "%Y-%m-%d %H:%M:%S.%f"}) {
            std::string text;
            AppendTime(text, t, format ? TimeFormat::Numeric : TimeFormat::Library);
            EXPECT_EQ(text, Streamed([&](std::ostream& out) { record.printTime(out); }, format));
        }
    }

    // Local times: every 10 minutes and a second around both changes of two
    // zones, in both directions of the offset, and past the last year.
    const boost::local_time::time_zone_ptr zones[] = {
        nullptr, boost::local_time::time_zone_ptr(new boost::local_time::posix_time_zone("EET+2EEST,M3.5.0/3,M10.5.0/4")),
        boost::local_time::time_zone_ptr(new boost::local_time::posix_time_zone("NST-03:30NDT,M3.2.0/2,M11.1.0/2"))};
    std::vector<ptime> around;
    for (const date& day : {date(2026, 3, 29), date(2026, 10, 25), date(2026, 3, 8), date(2026, 11, 1)})
        for (int minutes = -24 * 60; minutes <= 24 * 60; minutes += 10)
            for (int second : {0, 1, 59})
                around.push_back(ptime(day) + boost::posix_time::minutes(minutes) + boost::posix_time::seconds(second) +
                                 boost::posix_time::microseconds(minutes % 3 == 0 ? 0 : 250000));
    around.push_back(ptime(date(9999, 12, 31), time_duration(23, 0, 0)));
    around.push_back(ptime(date(1400, 1, 1), time_duration(0, 30, 0)));
    for (const auto& zone : zones) {
        for (const ptime& t : around) {
            SDigitalInput record;
            record.setTime(t);
            for (const char* format : {static_cast<const char*>(nullptr), "%Y-%m-%d %H:%M:%S.%f"}) {
                std::string text;
                AppendLocalTime(text, t, zone, format ? TimeFormat::Numeric : TimeFormat::Library);
                ASSERT_EQ(text, Streamed([&](std::ostream& out) { record.printLocalTime(out, zone); }, format))
                    << boost::posix_time::to_simple_string(t) << " in " << (zone ? zone->to_posix_string() : "UTC");
            }
        }
    }
}

// A float's text is the one a stream prints across the whole range of
// floats: some 100,000 bit patterns spread over every sign, exponent and
// fraction (subnormals, values of six digits and fewer and of more, both
// ends of the fixed layout, infinities and NaNs), and values where the
// sixth digit's rounding is hard: halves exactly between two texts (a
// stream rounds them to the even digit), the float next to a half on
// either side, a rounding that carries into a digit more, the ends of the
// range of values rounded straight and of the fixed layout.
TEST(DatabaseRecords, FloatTextsAcrossTheirRangeAreThoseAStreamPrints)
{
    int wrong = 0;
    auto check = [&](float value) {
        const SAnalogInput record(value, false, false, false, false, false);
        std::string text;
        record.appendValue(text);
        const std::string streamed = Streamed([&](std::ostream& out) { record.printValue(out); });
        if (text != streamed) {
            std::uint32_t pattern;
            std::memcpy(&pattern, &value, sizeof pattern);
            ADD_FAILURE() << "bits " << std::hex << pattern << ": " << text << " where a stream prints " << streamed;
            ++wrong;
        }
    };
    for (std::uint64_t bits = 0; bits <= 0xffffffffULL && wrong < 10; bits += 40009) {
        const auto pattern = static_cast<std::uint32_t>(bits);
        float value;
        std::memcpy(&value, &pattern, sizeof value);
        check(value);
    }
    const float hard[] = {
        // Halves: to the even sixth digit, up or down.
        100000.5f, 100001.5f, 999998.5f, 123456.5f, 1234565.0f, 1234575.0f, 12345650.0f, 9999995.0f, 0.5f,
        1.25f, 0.0001220703125f, 3.0517578125e-05f,
        // Carries into a digit more.
        999999.5f, 999999.7f, 9999999.0f, 99999.95f, 9.999999f, 0.9999999f, 0.00099999997f, 9.9999997e-05f,
        // Both ends of the straight range and of the fixed layout.
        1e-05f, 9.9999997e-06f, 1.00000008e-05f, 1e-04f, 9.99999975e-05f, 1e10f, 9.99999949e+09f,
        1.00000005e+10f, 999999.0f, 1000000.0f, 100000.0f, 1.0f, 0.99999994f, 1.00000012f, 10.0f, 9.99999905f,
        // A measured value and its neighbours.
        230.125f, 20.674f, 0.1f, 0.3f, 16777216.0f, 16777215.0f, 4294967296.0f,
    };
    for (const float value : hard)
        for (const float nearby : {value, std::nextafter(value, 0.0f), std::nextafter(value, 1e30f)}) {
            check(nearby);
            check(-nearby);
        }
}

// The texts of times that follow each other as a burst of lines has them:
// the same second with and without a fraction, the same time of day on
// another day, the seconds either side of the epoch and of a day's end,
// and local times of one second in several zones in turn, each in both
// formats, every text the one a stream prints.
TEST(DatabaseRecords, TimesInARowAreEachTheirOwnText)
{
    using boost::posix_time::microseconds;
    using boost::posix_time::seconds;
    const ptime epoch(date(1970, 1, 1));
    const ptime noon(date(2026, 12, 15), time_duration(12, 0, 0));
    const ptime row[] = {
        noon + microseconds(250000), noon, noon + microseconds(999999), noon + microseconds(1),
        noon + boost::gregorian::days(1), noon + boost::gregorian::days(1) + microseconds(5), noon - seconds(1),
        epoch, epoch - microseconds(500000), epoch + microseconds(500000), epoch - microseconds(1), epoch,
        epoch - seconds(86400) + microseconds(3), epoch - seconds(86399), ptime(date(2026, 12, 15)) - microseconds(1),
        ptime(date(2026, 12, 15)), ptime(date(2026, 12, 15)) - microseconds(1),
    };
    // One format's run, the other's, then both in turn for each time.
    using Formats = std::vector<const char*>;
    const char* const numeric = "%Y-%m-%d %H:%M:%S.%f";
    for (const Formats& formats : {Formats{nullptr}, Formats{numeric}, Formats{nullptr, numeric}}) {
        for (const ptime& t : row) {
            SAnalogInput record;
            record.setTime(t);
            for (const char* format : formats) {
                std::string text;
                AppendTime(text, t, format ? TimeFormat::Numeric : TimeFormat::Library);
                EXPECT_EQ(text, Streamed([&](std::ostream& out) { record.printTime(out); }, format))
                    << boost::posix_time::to_simple_string(t) << (format ? " numeric" : "");
            }
        }
    }

    // Local times in a row: one UTC second in each zone in turn and back,
    // with and without a fraction, either side of a zone's change of
    // offset, each in both formats in turn.
    const boost::local_time::time_zone_ptr eet(new boost::local_time::posix_time_zone("EET+2EEST,M3.5.0/3,M10.5.0/4"));
    const boost::local_time::time_zone_ptr nst(new boost::local_time::posix_time_zone("NST-03:30NDT,M3.2.0/2,M11.1.0/2"));
    const ptime change(date(2026, 3, 29), time_duration(1, 0, 0));  // EET's change to summer time, in UTC
    const std::pair<ptime, boost::local_time::time_zone_ptr> local[] = {
        {noon, nullptr}, {noon, eet}, {noon, nst}, {noon, eet}, {noon + microseconds(250000), eet},
        {noon + microseconds(250000), nullptr}, {noon, nullptr}, {noon + microseconds(1), nst}, {noon, nst},
        {change - seconds(1), eet}, {change, eet}, {change - microseconds(1), eet}, {change, nullptr}, {change, eet},
        {epoch - microseconds(500000), eet}, {epoch - microseconds(500000), nullptr}, {epoch, eet},
    };
    for (const Formats& formats : {Formats{nullptr}, Formats{numeric}, Formats{nullptr, numeric}}) {
        for (const auto& row : local) {
            const ptime& t = row.first;
            const boost::local_time::time_zone_ptr& zone = row.second;
            SAnalogInput record;
            record.setTime(t);
            for (const char* format : formats) {
                std::string text;
                AppendLocalTime(text, t, zone, format ? TimeFormat::Numeric : TimeFormat::Library);
                EXPECT_EQ(text, Streamed([&](std::ostream& out) { record.printLocalTime(out, zone); }, format))
                    << boost::posix_time::to_simple_string(t) << " in " << (zone ? zone->to_posix_string() : "UTC")
                    << (format ? " numeric" : "");
            }
        }
    }
}

} // namespace

