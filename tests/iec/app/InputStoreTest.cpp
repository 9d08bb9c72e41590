// A controlling station stores the values it receives through its protocol
// in the step that received them: after that one step the database holds the
// value with its quality and time tag, another consumer's event buffer holds
// the change, and no message waits for the core. A value the database
// refuses costs only itself.
#include <gtest/gtest.h>

#include "LayerRig.h"
#include "LogCapture.h"

using namespace kavex::test::iec;
namespace pt = boost::posix_time;

namespace {

// A controlling station whose received values reach the database only
// (nothing recorded among its messages), with a single point at 100
// (database DI 5), a normalised value at 200 (AI 1) and a counter at 300
// (CI 2), and a consumer's event buffer on the same database.
struct StoringStation {
    StoringStation()
    {
        rig.protocol.recordInto = nullptr;
        rig.MasterDi(0, 100);
        rig.master.addAiObject(0, 200, IecTableAccess::Convert<IecTableAccess::AiConf>(IecTableAccess::AnalogConf{}));
        rig.master.addCiObject(0, 300, IecTableAccess::CiConf{});
        rig.channel.GetDiIndexMap()[0].push_back(5);
        rig.channel.GetAiIndexMap()[0].push_back(1);
        rig.channel.GetCnIndexMap()[0].push_back(2);
        consumer = rig.core.database->registerNewEventBuffer();
        rig.Layer();
        rig.Step(2);
        rig.Sent();
        rig.ToCore();
    }
    LayerRig rig{true};
    uint32_t consumer = 0;
};

} // namespace

TEST(InputStore, ReceivedValuesAreInTheDatabaseAfterTheStepThatReceivedThem)
{
    StoringStation s;
    auto& database = *s.rig.core.database;

    // A spontaneous single point ON with its CP56 time 2020-03-15 10:20:30.456.
    s.rig.Receive("1E 01 03 00 01 00 64 00 00 01 F8 76 14 0A 0F 03 14");
    Database::SDigitalInput di;
    database.getDigitalInputValue(5, di);
    EXPECT_EQ(di.value, 2);
    EXPECT_TRUE(di.single);
    EXPECT_FALSE(di.invalid || di.notTopical || di.timeInvalid);
    EXPECT_EQ(di.time, pt::ptime(boost::gregorian::date(2020, 3, 15), pt::time_duration(10, 20, 30) + pt::milliseconds(456)));
    Database::SDigitalInput event;
    EXPECT_EQ(database.readDigitalInput(s.consumer, event), 5);
    EXPECT_EQ(event.value, 2);

    // A normalised value of 0.5, invalid and not topical.
    s.rig.Receive("09 01 03 00 01 00 C8 00 00 00 40 C0");
    Database::SAnalogInput ai;
    database.getAnalogInputValue(1, ai);
    EXPECT_NEAR(ai.value, 0.5f, 1e-4f);
    EXPECT_TRUE(ai.normalized);
    EXPECT_TRUE(ai.invalid);
    EXPECT_TRUE(ai.notTopical);
    EXPECT_TRUE(ai.time.is_not_a_date_time() || !ai.timeInvalid);

    // An integrated total of 1234 with its carry and adjusted bits.
    s.rig.Receive("0F 01 03 00 01 00 2C 01 00 D2 04 00 00 65");
    Database::SCounterInput ci;
    database.getCounterInputValue(2, ci);
    EXPECT_EQ(ci.value, 1234);
    EXPECT_TRUE(ci.overflow);
    EXPECT_TRUE(ci.adjusted);
    EXPECT_FALSE(ci.invalid);

    // No value went the way of a message.
    for (const CoreMessage& m : s.rig.ToCore())
        EXPECT_TRUE(m.code < 600 || (m.code > 602 && m.code < 1000) || m.code > 1002) << m.code;
}

// Two single points in one ASDU, the first standing for an object beyond the
// database's table: it is dropped with an error line, the second is stored.
TEST(InputStore, AValueTheDatabaseRefusesCostsOnlyItself)
{
    kavex::test::LogCapture log;
    StoringStation s;
    s.rig.MasterDi(1, 101);
    s.rig.channel.GetDiIndexMap()[0] = {999};
    s.rig.channel.GetDiIndexMap()[1].push_back(6);

    s.rig.Receive("01 02 03 00 01 00 64 00 00 01 65 00 00 01");
    Database::SDigitalInput di;
    s.rig.core.database->getDigitalInputValue(6, di);
    EXPECT_EQ(di.value, 2);
    EXPECT_TRUE(log.ContainsFragment("dropped"));
}
