/*
 * Holds one constant table in which each row ties a type identification to its handler, its
 * companion standards and four sets of causes, and gives read access to it by range or by
 * identification. A set is a 64-bit word with one bit per cause, so a check is a single AND
 * through Has. Walking the whole table goes from Begin to End; a lookup for one received type goes
 * through Find. Nothing is written at run time, so the calls need no set-up and no order.
 */
#include "iec/app/Iec101Types.h"

namespace Iec101Types {

namespace {

using H = Handler;

// Monitor direction: the controlled station sends a value spontaneously
// (3) and in the answer to an interrogation, whose qualifier is the cause:
// 20 the station, 21 group 1 (the digital inputs), 22 group 2 (the analog
// inputs and counters); a time-tagged value only spontaneously. The
// controlling station takes a value whatever its cause.
constexpr Causes kDigital = Cause(3) | Cause(20) | Cause(21);
// Bits 3, 20 and 22 give 0x500008; kDigital differs only in having bit 21 in place of bit 22,
// which keeps the two interrogation groups apart.
constexpr Causes kAnalog = Cause(3) | Cause(20) | Cause(22);
constexpr Causes kTagged = Cause(3);
// Control direction: activation and deactivation; the answers are the
// confirmations and the termination (with the P/N bit where refused).
constexpr Causes kActDeact = Cause(6) | Cause(8);
// The bits stand for the bare cause without P/N. A negative confirmation 0x47 is 71, and Has
// returns false from 64 up, so the octet must be masked first: 0x47 & 0x3F is 7, which is listed
// here.
constexpr Causes kAnswers = Cause(7) | Cause(9) | Cause(10);

// The last four columns are, in order, controlled sends, controlled takes, controlling sends,
// controlling takes. They share one type, so swapped columns still compile. Row 48 reads: the
// controlled station answers with 7, 9 or 10 and takes 6 or 8, while the controlling one sends
// only 6. A 0 means no cause at all: the scaled values 11, 12 and 35 are taken by a controlling
// station but not sent by a controlled one, which agrees with AnalogInputType.
constexpr Type kRows[] = {
    {1, "M_SP_NA_1", "Single-point information", H::DigitalInput, false, Both, kDigital, 0, 0, kAnyCause},
    {2, "M_SP_TA_1", "Single-point information with time tag", H::DigitalInput, false, Only101, kTagged, 0, 0,
     kAnyCause},
    {3, "M_DP_NA_1", "Double-point information", H::DigitalInput, false, Both, kDigital, 0, 0, kAnyCause},
    {4, "M_DP_TA_1", "Double-point information with time tag", H::DigitalInput, false, Only101, kTagged, 0, 0,
     kAnyCause},
    {5, "M_ST_NA_1", "Step position information", H::AnalogInput, false, Both, kAnalog, 0, 0, kAnyCause},
    {6, "M_ST_TA_1", "Step position information with time tag", H::AnalogInput, false, Only101, kTagged, 0, 0,
     kAnyCause},
    {9, "M_ME_NA_1", "Measured value, normalized value", H::AnalogInput, false, Both, kAnalog, 0, 0, kAnyCause},
    {10, "M_ME_TA_1", "Measured value, normalized value with time tag", H::AnalogInput, false, Only101, kTagged, 0, 0,
     kAnyCause},
    {11, "M_ME_NB_1", "Measured value, scaled value", H::AnalogInput, false, Both, 0, 0, 0, kAnyCause},
    {12, "M_ME_TB_1", "Measured value, scaled value with time tag", H::AnalogInput, false, Only101, 0, 0, 0,
     kAnyCause},
    {13, "M_ME_NC_1", "Measured value, short floating point value", H::AnalogInput, false, Both, kAnalog, 0, 0,
     kAnyCause},
    {14, "M_ME_TC_1", "Measured value, short floating point value with time tag", H::AnalogInput, false, Only101,
     kTagged, 0, 0, kAnyCause},
    {15, "M_IT_NA_1", "Integrated totals", H::CounterInput, false, Both, kAnalog, 0, 0, kAnyCause},
    {16, "M_IT_TA_1", "Integrated totals with time tag", H::CounterInput, false, Only101, kTagged, 0, 0, kAnyCause},
    {30, "M_SP_TB_1", "Single-point information with time tag CP56Time2a", H::DigitalInput, false, Both, kTagged, 0,
     0, kAnyCause},
    {31, "M_DP_TB_1", "Double-point information with time tag CP56Time2a", H::DigitalInput, false, Both, kTagged, 0,
     0, kAnyCause},
    {32, "M_ST_TB_1", "Step position information with time tag CP56Time2a", H::AnalogInput, false, Both, kTagged, 0,
     0, kAnyCause},
    {34, "M_ME_TD_1", "Measured value, normalized value with time tag CP56Time2a", H::AnalogInput, false, Both,
     kTagged, 0, 0, kAnyCause},
    {35, "M_ME_TE_1", "Measured value, scaled value with time tag CP56Time2a", H::AnalogInput, false, Both, 0, 0, 0,
     kAnyCause},
    {36, "M_ME_TF_1", "Measured value, short floating point value with time tag CP56Time2a", H::AnalogInput, false,
     Both, kTagged, 0, 0, kAnyCause},
    {37, "M_IT_TB_1", "Integrated totals with time tag CP56Time2a", H::CounterInput, false, Both, kTagged, 0, 0,
     kAnyCause},
    {45, "C_SC_NA_1", "Single command", H::Command, true, Both, kAnswers, kActDeact, kActDeact, kAnswers},
    {46, "C_DC_NA_1", "Double command", H::Command, true, Both, kAnswers, kActDeact, kActDeact, kAnswers},
    {47, "C_RC_NA_1", "Regulating step command", H::Command, true, Both, kAnswers, kActDeact, kActDeact, kAnswers},
    {48, "C_SE_NA_1", "Set point command, normalized value", H::Setpoint, true, Both, kAnswers, kActDeact, Cause(6),
     kAnswers},
    {49, "C_SE_NB_1", "Set point command, scaled value", H::Setpoint, true, Both, kAnswers, kActDeact, Cause(6),
     kAnswers},
    {50, "C_SE_NC_1", "Set point command, short floating point value", H::Setpoint, true, Both, kAnswers, kActDeact,
     Cause(6), kAnswers},
    {58, "C_SC_TA_1", "Single command with time tag CP56Time2a", H::Command, true, Only104, kAnswers, kActDeact,
     kActDeact, kAnswers},
    {59, "C_DC_TA_1", "Double command with time tag CP56Time2a", H::Command, true, Only104, kAnswers, kActDeact,
     kActDeact, kAnswers},
    {60, "C_RC_TA_1", "Regulating step command with time tag CP56Time2a", H::Command, true, Only104, kAnswers,
     kActDeact, kActDeact, kAnswers},
    {70, "M_EI_NA_1", "End of initialization", H::EndOfInitialisation, false, Both, Cause(4), 0, 0, kAnyCause},
    {100, "C_IC_NA_1", "Interrogation command", H::Interrogation, true, Both, kAnswers, kActDeact, Cause(6),
     kAnswers},
    // A controlled station that is the time source of its line also sends
    // its clock spontaneously.
    {103, "C_CS_NA_1", "Clock synchronization command", H::ClockSynchronisation, true, Both, Cause(3) | Cause(7),
     Cause(6), Cause(6), Cause(3) | Cause(7)},
    // The reset is carried out by a restart: no confirmation goes out.
    {105, "C_RP_NA_1", "Reset process command", H::ResetProcess, true, Both, 0, Cause(6), Cause(6), 0},
    {107, "C_TS_TA_1", "Test command with time tag CP56Time2a", H::TestCommand, true, Only104, Cause(7), Cause(6), 0,
     0},
};

} // namespace

const Type* Begin() { return kRows; }
// One past the last row, so it must not be dereferenced; the count follows from the array, and a
// new row needs no change here.
const Type* End() { return kRows + sizeof kRows / sizeof kRows[0]; }

const Type* Find(uint8_t id)
{
    // The scan compares every id until one matches, so it does not depend on the row order; of two
    // rows with the same id only the first would be found.
    for (const Type* row = Begin(); row != End(); ++row)
        if (row->id == id)
            return row;
    // Gaps in the numbering end here, for example 7 or 33, so a caller must test the result before
    // using it.
    return nullptr;
}

} // namespace Iec101Types
