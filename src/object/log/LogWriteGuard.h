#pragma once
// Logging never stops the gateway. The logging library lets a failed write
// (a full disk, a file system gone read-only) throw out of the call that
// logged, into whatever thread logged it. Once the guard is installed, every
// appender the logging configuration attaches to a logger, now and at every
// re-read of the configuration, is wrapped: a line its appender cannot write
// is dropped and counted, and when the appender writes again its first line
// is one WARN that says how many lines it lost.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace log4cxx {
class Appender;
} // namespace log4cxx

namespace Gateway::Object::LogWriteGuard {

// Wraps the appenders attached so far and every one attached later. Once per
// process; later calls do nothing.
void Install();

// Lines dropped since the start because an appender could not write them.
std::uint64_t LostLines();

// The appender the guard wraps, or appender itself when the guard does not
// wrap it: for code that tunes how a file appender writes (in blocks) while
// its lines still pass the guard.
std::shared_ptr<log4cxx::Appender> Guarded(const std::shared_ptr<log4cxx::Appender>& appender);

// Whether the guard around appender (an appender attached to a logger) has
// lost lines it has not yet said it lost; false for an appender it does not
// wrap.
bool Losing(const std::shared_ptr<log4cxx::Appender>& appender);

// For a writer that writes an appender's lines around it (formatted by its
// own code, straight to the appender's file): runs write with the guard's
// lock held, so no other line reaches the appender meanwhile, and counts the
// lines write answers it lost as lines the guard lost. Answers false without
// running write when appender is not guarded or its guard has lost lines it
// has not said yet: those lines go through the guard, which says so first.
bool WriteAround(const std::shared_ptr<log4cxx::Appender>& appender, const std::function<std::uint64_t()>& write);

// What a writer that holds lines back and writes them together throws when
// that write fails: every line it held is lost, and the guard counts them
// all instead of the one line whose write failed.
class LinesLost : public std::runtime_error {
public:
    explicit LinesLost(std::uint64_t lines)
        : std::runtime_error("log lines lost in a failed write"), m_lines(lines)
    {
    }
    std::uint64_t Lines() const { return m_lines; }

private:
    std::uint64_t m_lines;
};

// The WARN an appender writes first when it writes again after losing lines.
constexpr const char* RecoveredLogger = "Logging";

} // namespace Gateway::Object::LogWriteGuard
