#pragma once
// Logging never stops the gateway. The logging library lets a failed write
// (a full disk, a file system gone read-only) throw out of the call that
// logged, into whatever thread logged it. Once the guard is installed, every
// appender the logging configuration attaches to a logger, now and at every
// re-read of the configuration, is wrapped: a line its appender cannot write
// is dropped and counted, and when the appender writes again its first line
// is one WARN that says how many lines it lost.
#include <cstdint>

namespace Gateway::Object::LogWriteGuard {

// Wraps the appenders attached so far and every one attached later. Once per
// process; later calls do nothing.
void Install();

// Lines dropped since the start because an appender could not write them.
std::uint64_t LostLines();

// The WARN an appender writes first when it writes again after losing lines.
constexpr const char* RecoveredLogger = "Logging";

} // namespace Gateway::Object::LogWriteGuard
