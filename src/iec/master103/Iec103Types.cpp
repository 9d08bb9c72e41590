/*
 * Holds the fixed table of ASDU types the master sends or takes, and the lookup that the receive
 * step uses to choose a handler. Rows for both directions share the table, told apart by their
 * control flag. Rows that are only sent carry no handler and name one cause, while received rows
 * accept any cause but 0.
 */
#include "iec/master103/Iec103Types.h"

namespace Iec103Types {

namespace {

using H = Handler;

// Type 6 has two rows, one for the device's answer and one for the command sent, so an id alone
// does not identify a row.
constexpr Type kRows[] = {
    {1, "Time-tagged message", false, false, H::Indication, kAnyCause,
     "digital inputs; causes 20 and 21 answer a general command, 12 (remote operation) both; the first answer "
     "to a command confirms it (one confirmation and termination, or one negative confirmation), what follows "
     "is the state alone"},
    {2, "Time-tagged message with relative time", false, false, H::Indication, kAnyCause,
     "as type 1"},
    {3, "Measurands I", false, false, H::Measurand, kAnyCause,
     "analog inputs: each value a signed fraction of the relay's full scale (bits 3-15; bit 0 overflow, bit 1 "
     "error: invalid), by its position in the ASDU (`master-index`), to the object's `scale`"},
    {4, "Time-tagged measurands with relative time", false, false, H::Measurand, kAnyCause,
     "analog inputs: the fault location as the float it is (its `scale` is then not used), or a fraction of the "
     "object's `raw` range where it has one"},
    {kTiTimeSync, "Time synchronization", false, false, H::ClockSynchronisation, kAnyCause,
     "the device's answer to the clock synchronisation"},
    {kTiTimeSync, "Time synchronization", true, false, H::None, Cause(kCauseTimeSync),
     "to every device, global FUN 255 INF 0"},
    {kTiGeneralInterrogation, "General interrogation", true, false, H::None, Cause(kCauseGeneralInterrogation),
     "after every link reset"},
    {8, "General interrogation termination", false, false, H::InterrogationEnd, kAnyCause, ""},
    {9, "Measurands II", false, false, H::Measurand, kAnyCause, "analog inputs, as type 3"},
    {kTiGeneralCommand, "General command", true, false, H::None, Cause(kCauseGeneralCommand),
     "digital output commands"},
    {140, "Measurands (private range)", false, true, H::Measurand, kAnyCause, "analog inputs, as type 3"},
    {205, "Integrated totals (private range)", false, true, H::Counter, kAnyCause, "counters"},
};

} // namespace

const Type* Begin() { return kRows; }
// Points one past the last row and follows the array's size, so a new row needs no change here.
const Type* End() { return kRows + sizeof kRows / sizeof kRows[0]; }

// Skips sent rows: 6 finds the clock answer, while 7 and 20 give null, on which
// general_procReceivedData ignores the ASDU.
const Type* FindMonitor(uint8_t id)
{
    for (const Type* row = Begin(); row != End(); ++row)
        if (row->id == id && !row->control)
            return row;
    return nullptr;
}

} // namespace Iec103Types
