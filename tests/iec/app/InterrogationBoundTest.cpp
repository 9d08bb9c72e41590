// The bound of a controlling station's own general interrogation, on the
// fake clock: it limits the silence between answers, not the length of the
// whole interrogation.

#include <string>

#include <gtest/gtest.h>

#include "LayerRig.h"
#include "LogCapture.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace interrogation_bound_test {

using namespace kavex::test::iec;

namespace {

const char* const kInterrogation = "64 01 06 00 01 00 00 00 00 14";
const char* const kConfirmation = "64 01 07 00 01 00 00 00 00 14";
const char* const kTermination = "64 01 0A 00 01 00 00 00 00 14";

} // namespace

// A device answers the interrogation in three ASDUs (a single point each,
// cause 20), each 700 ms after the one before, and terminates 700 ms after
// the last: every answer comes within the 1,000 ms bound, the whole
// interrogation takes 2.8 s. It ends by its termination: no warning, and no
// object is marked not topical in the database.
TEST(InterrogationBound, RestartsWithEachAnswerOfASlowInterrogation)
{
    kavex::test::LogCapture log;
    LayerRig rig(true);
    rig.protocol.SetSetupNode(SetupNode(
        XMLNode::parseString("<Device><Protocol><GiTimeout>1000</GiTimeout></Protocol></Device>", "Device")));
    // Three single points, each with a good value in the database (the rig
    // hands the device's values to no core, so a mark would stay).
    for (uint32_t i = 0; i < 3; ++i) {
        rig.MasterDi(i, 100 + i);
        rig.channel.GetDiIndexMap()[i].push_back(i);
        Database::SDigitalInput good;
        good.value = 1;
        rig.core.database->addDigitalInput(i, good, false, rig.protocol.getEventLogger());
    }
    // The station interrogates the device once it runs.
    rig.Layer();
    rig.Step(2);
    ASSERT_EQ(rig.Sent(), (std::vector<std::string>{kInterrogation}));
    rig.ToCore();
    rig.Receive(kConfirmation);
    for (uint32_t i = 0; i < 3; ++i) {
        rig.clock.AdvanceMs(700);
        rig.Step();
        rig.Receive("01 01 14 00 01 00 " + std::string(i == 0 ? "64" : i == 1 ? "65" : "66") + " 00 00 01");
    }
    EXPECT_EQ(LayerRig::Only(rig.ToCore(), 600).size(), 3u); // the three values reached the core
    rig.clock.AdvanceMs(700);
    rig.Step();
    rig.Receive(kTermination);
    rig.clock.AdvanceMs(2000);
    rig.Step(3);

    for (const auto& line : log.Lines())
        EXPECT_NE(line.level, "WARN") << line.message;
    EXPECT_FALSE(log.ContainsFragment("GI brought no answer"));
    for (uint32_t i = 0; i < 3; ++i) {
        Database::SDigitalInput value;
        rig.core.database->getDigitalInputValue(i, value);
        EXPECT_FALSE(value.notTopical) << i;
    }

    // The same station still notices a device that falls silent: the next
    // interrogation, confirmed and then unanswered, ends after its bound.
    rig.layer->RequestGI();
    rig.Step();
    ASSERT_EQ(rig.Sent(), (std::vector<std::string>{kInterrogation}));
    rig.Receive(kConfirmation);
    rig.clock.AdvanceMs(700);
    rig.Receive("01 01 14 00 01 00 64 00 00 01");
    rig.clock.AdvanceMs(1100);
    rig.Step();
    EXPECT_TRUE(log.Contains("GI brought no answer within 1000 ms: ended, 2 objects without value not topical"));
    Database::SDigitalInput value;
    rig.core.database->getDigitalInputValue(0, value);
    EXPECT_FALSE(value.notTopical);
    rig.core.database->getDigitalInputValue(2, value);
    EXPECT_TRUE(value.notTopical);
}

} // namespace interrogation_bound_test
