#include "database/table/DatabaseRecords.h"

#include <functional>
#include <locale>
#include <sstream>
#include <string>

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
