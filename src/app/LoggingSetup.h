#pragma once
// Logging set-up from the XML logging configuration file, re-read whenever it
// changes. A log that cannot be written (a full disk) drops its lines and
// counts them; it never stops the gateway. A file that is missing, or that exists but gives no usable
// configuration (empty, malformed, a directory, no appender at all), leaves
// the log on the console, so no log line is ever lost silently.
#include <optional>
#include <string>

namespace Gateway::App {

// How often the logging configuration file is checked for changes.
constexpr long LogConfigWatchMs = 30000;

// Configures logging from the file. Answers the warning to log when the file
// exists but could not be used and the console took over; none otherwise.
std::optional<std::string> ConfigureLogging(const std::string& path);

} // namespace Gateway::App
