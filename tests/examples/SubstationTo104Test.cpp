// examples/104-substation-to-104-formulas: a substation (lib60870-C's 104
// server) read by the gateway's 104 master, and a 104 control centre
// (lib60870-C client) that sees its values and two formulas over them.
#include <memory>

#include "ExamplePlant.h"
#include "IecPeers.h"
#include "PlantChecks.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::substation_to_104_test {

TEST_F(ExamplePlant, SubstationAndFormulasServeA104ControlCentre)
{
    const uint16_t substationPort = ListenPort();
    const uint16_t scada = ListenPort();
    Substation104 substation(substationPort,
                             {{1001, M_SP_NA_1, 1}, {1002, M_SP_NA_1, 0}, {2001, M_ME_NC_1, 40.5},
                              {2002, M_ME_NC_1, 12.25}, {3001, M_IT_NA_1, 12345}},
                             7);
    ASSERT_TRUE(WaitUntil([&] { return substation.Running(); }));
    Build("104-substation-to-104-formulas", {{"substation", substationPort}, {"scada", scada}});
    Start({scada});
    auto first = std::make_unique<Centre104>(scada);
    Centre104& centre = *first;
    ASSERT_TRUE(centre.Connect()) << gateway->Out();

    EXPECT_EQ(InterrogateUntil(centre, {{101, {M_SP_NA_1, 0}},
                                        {102, {M_SP_NA_1, 1}},
                                        {103, {M_SP_NA_1, 0}},
                                        {201, {M_ME_NC_1, 40.5}},
                                        {202, {M_ME_NC_1, 12.25}},
                                        {301, {M_IT_NA_1, 12345}},
                                        {901, {M_SP_NA_1, 0}},          // Q1 and Q2
                                        {911, {M_ME_NC_1, 52.75}}}),    // P1 + P2
              "")
        << gateway->Out();
    EXPECT_GT(substation.table.interrogations, 0);

    // The centre's command for Q1 reaches the substation at the
    // substation's address, with its common address, and is confirmed and
    // terminated to the centre.
    centre.Command(reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, 401, false, false, 0)));
    EXPECT_TRUE(
        centre.image.Wait([&] { return centre.image.Answered(C_SC_NA_1, 401, CS101_COT_ACTIVATION_TERMINATION); }))
        << gateway->Out();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const Confirmation& c : substation.table.Commands())
                if (c.type == C_SC_NA_1 && c.ioa == 5001 && c.value == 0)
                    return true;
            return false;
        },
        5000));
    EXPECT_EQ(NegativeCommandAnswers(centre.image), "");

    // Q2 closes and feeder 2's power rises: the substation's events reach
    // the centre, and so do the formulas' new results.
    substation.Change(1002, 1);
    substation.Change(2002, 20);
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 103, 1)) << gateway->Out();
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 901, 1)) << gateway->Out();
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 202, 20)) << gateway->Out();
    EXPECT_TRUE(ArrivesSpontaneously(centre.image, 911, 60.5)) << gateway->Out();

    // The centre drops its connection and is back at once: the new
    // connection's interrogation answers the values as they are now.
    first.reset();
    Centre104 again(scada);
    ASSERT_TRUE(again.Connect()) << gateway->Out();
    EXPECT_EQ(InterrogateUntil(again, {{101, {M_SP_NA_1, 0}},
                                       {102, {M_SP_NA_1, 1}},
                                       {103, {M_SP_NA_1, 1}},
                                       {201, {M_ME_NC_1, 40.5}},
                                       {202, {M_ME_NC_1, 20}},
                                       {301, {M_IT_NA_1, 12345}},
                                       {901, {M_SP_NA_1, 1}},
                                       {911, {M_ME_NC_1, 60.5}}}),
              "")
        << gateway->Out();
    Stop();
}

} // namespace kavex::test::examples::substation_to_104_test
