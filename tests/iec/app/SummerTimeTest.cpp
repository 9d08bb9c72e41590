// Time tags across the changes of a local time zone with summer time: the
// summer-time bit (SU) of a CP56 tag tells the repeated hour of the change
// back to standard time from the hour before it, so a control centre sees
// two events an hour apart, never the later one at the time of the earlier,
// and a device's events of that hour reach the database at their own time.
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LayerRig.h"

using namespace kavex::test::iec;

namespace {

// Central European time as the setup gives it (offsets east of Greenwich
// are positive there).
const char* kZone = "CET+1CEST,M3.5.0/2,M10.5.0/3";

coreToProt::SEventDigitalInputWithTimetag DiAt(uint32_t index, const pt::ptime& utc)
{
    coreToProt::SEventDigitalInputWithTimetag message;
    message.event().setData(index, 2, false, false, true);
    message.setTime(utc);
    return message;
}

} // namespace

TEST(SummerTime, TheSuBitOfCp56TagsFollowsTheZoneAcrossBothChanges)
{
    const struct {
        const char* name;
        pt::ptime first, second;  // UTC, an hour apart
        const char* asdu;
    } cases[] = {
        // 02:30 summer time, then 02:30 again in standard time.
        {"back to standard time", pt::ptime(boost::gregorian::date(2026, 10, 25), pt::hours(0) + pt::minutes(30)),
         pt::ptime(boost::gregorian::date(2026, 10, 25), pt::hours(1) + pt::minutes(30)),
         "1E 02 03 00 01 00 E8 03 00 01 00 00 1E 82 19 0A 1A E9 03 00 01 00 00 1E 02 19 0A 1A"},
        // 01:30 standard time, then 03:30 summer time.
        {"forward to summer time", pt::ptime(boost::gregorian::date(2026, 3, 29), pt::hours(0) + pt::minutes(30)),
         pt::ptime(boost::gregorian::date(2026, 3, 29), pt::hours(1) + pt::minutes(30)),
         "1E 02 03 00 01 00 E8 03 00 01 00 00 1E 01 1D 03 1A E9 03 00 01 00 00 1E 83 1D 03 1A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayerRig rig;
        rig.SlaveDi(0, 1000, 1);
        rig.SlaveDi(1, 1001, 1);
        rig.Layer();
        rig.protocol.setTimezone(kZone);
        rig.PutCode(50);
        rig.Step(3);
        rig.Sent();
        rig.Put(1100, DiAt(0, c.first));
        rig.Put(1100, DiAt(1, c.second));
        rig.Step(2);
        EXPECT_EQ(rig.Sent(), std::vector<std::string>{c.asdu});
    }
}

// A device's events of the repeated hour, read once standard time is back:
// 02:30 with the SU bit is the first pass (00:30 UTC), 02:30 without it the
// second (01:30 UTC).
TEST(SummerTime, TheSuBitOfAReceivedTagPicksThePassOfTheRepeatedHour)
{
    kavex::test::FakeClock clock;
    clock.Set(timeval{pt::to_time_t(pt::ptime(boost::gregorian::date(2026, 10, 25), pt::hours(2) + pt::minutes(10))), 0});
    LayerRig rig(true);
    rig.MasterDi(3, 100);
    rig.Layer();
    rig.protocol.setTimezone(kZone);
    rig.Step(2);
    rig.ToCore();
    const struct {
        const char* asdu;
        pt::ptime utc;
    } cases[] = {
        {"1E 01 03 00 01 00 64 00 00 01 00 00 1E 82 19 0A 1A",
         pt::ptime(boost::gregorian::date(2026, 10, 25), pt::hours(0) + pt::minutes(30))},
        {"1E 01 03 00 01 00 64 00 00 01 00 00 1E 02 19 0A 1A",
         pt::ptime(boost::gregorian::date(2026, 10, 25), pt::hours(1) + pt::minutes(30))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asdu);
        rig.Receive(c.asdu);
        const auto di = LayerRig::Only(rig.ToCore(), 1000);
        ASSERT_EQ(di.size(), 1u);
        protToCore::SEventDigitalInputWithTimetag event;
        ASSERT_TRUE(protocol::Event::ReadImage(di[0].image.data(), static_cast<uint32_t>(di[0].image.size()), event));
        EXPECT_EQ(event.getTime(), c.utc);
    }
}
