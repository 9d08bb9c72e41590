// Admission of remote reset, setup write, setup reads and redirection.
#include <gtest/gtest.h>

#include "iec/app/RemoteMaintenance.h"

using RemoteMaintenance::Verdict;

TEST(RemoteMaintenanceTest, ControlledStationAdmitsOnlyTheStandardForm)
{
    // The last two fields are what the peer's admission is and what Check must answer for it;
    // type, cause and value come from the received ASDU.
    struct Case {
        uint8_t type, cause;
        uint32_t value;
        bool admitted;
        Verdict verdict;
    };
    // Rows differ in one input where possible, so a changed verdict points at its rule: 105/6/1
    // passes for an admitted peer, cause 3 or value 7 fails. Value 2 is the sole row accepted
    // without admission, and type 100 with value 20 stays an ordinary interrogation.
    const Case cases[] = {
        {105, 6, 1, true, Verdict::Accept},
        {105, 6, 101, true, Verdict::Accept},
        {105, 3, 1, true, Verdict::WrongCause},
        {105, 6, 7, true, Verdict::WrongQualifier},
        {105, 6, 100, false, Verdict::PeerNotAdmitted},
        {105, 6, 1, false, Verdict::PeerNotAdmitted},
        {105, 6, 3, false, Verdict::PeerNotAdmitted},
        {105, 6, 2, false, Verdict::Accept},
        {110, 96, 0, true, Verdict::Accept},
        {110, 6, 0, true, Verdict::Accept},
        {110, 7, 0, true, Verdict::WrongCause},
        {110, 96, 0, false, Verdict::PeerNotAdmitted},
        {100, 6, 35, true, Verdict::Accept},
        {100, 6, 34, false, Verdict::PeerNotAdmitted},
        {100, 8, 36, true, Verdict::WrongCause},
        {100, 6, 20, false, Verdict::NotMaintenance},
        {128, 6, 3, true, Verdict::Accept},
        {128, 7, 3, true, Verdict::WrongCause},
        {45, 6, 0, false, Verdict::NotMaintenance},
    };
    // The octets are cast to int because a uint8_t would print as a character.
    for (const auto& c : cases)
        EXPECT_EQ(RemoteMaintenance::Check(c.type, c.cause, c.value, false, c.admitted), c.verdict)
            << int(c.type) << "/" << int(c.cause) << "/" << c.value;
}

TEST(RemoteMaintenanceTest, ControllingStationTakesAnswersOnly)
{
    // With the fourth argument true the roles turn round: cause 96, accepted above for type 110,
    // is now refused, and answers pass without admission.
    EXPECT_EQ(RemoteMaintenance::Check(110, 35, 0, true, false), Verdict::Accept);
    EXPECT_EQ(RemoteMaintenance::Check(110, 96, 0, true, false), Verdict::WrongCause);
    EXPECT_EQ(RemoteMaintenance::Check(100, 10, 35, true, false), Verdict::Accept);
    EXPECT_EQ(RemoteMaintenance::Check(105, 6, 1, true, true), Verdict::WrongCause);
    // Bit 0x40 marks a negative confirmation: 0x40 + 45 (unknown cause) = 0x6D, 0x40 + 7
    // (activation confirmation) = 0x47.
    EXPECT_EQ(RemoteMaintenance::NegativeCause(Verdict::WrongCause), 0x6D);
    EXPECT_EQ(RemoteMaintenance::NegativeCause(Verdict::PeerNotAdmitted), 0x47);
}
