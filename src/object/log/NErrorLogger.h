#pragma once
// Reports inconsistencies that the older parts of the system skip rather than
// stop for (a record of the wrong size, an index out of range, ...). Callers
// build the whole text, by convention "Warning: <Class>::<method> <problem>".
#include <string>

namespace NErrorLogger {

// Writes text unchanged as one ERROR event to the top-level logger
// "NErrorLogger"; does nothing when ERROR is disabled there. Any thread.
void logError(std::string text);

} // namespace NErrorLogger
