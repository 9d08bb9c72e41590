#pragma once
// The traces each start leaves and the device identity it publishes: the
// feature list file, the two start counters, the boot counter, and the
// identity values (product, device id, software version, CPU clock, CPU board,
// kernel) put into the program options for every component to read. Nothing
// here stops the start: each failure is logged and start-up goes on.
#include <cstdint>
#include <optional>
#include <string>

#include "object/model/LoggerFwd.h"

namespace Gateway::System {
class Settings;
}

namespace Gateway::App {

// Writes "DO_FN" (no line end) to the file, replacing what it held.
void WriteFeatureList(const std::string& path);

// The first word of a file (its text up to the first white space, leading
// white space skipped); none when the file cannot be read or holds only white
// space.
std::optional<std::string> FirstWord(const std::string& path);

// Adds one to the decimal start counter in the file and logs the new value as
// "<infoText><value>". A missing or unreadable file stays as it is and gives
// "<errorText>"; a file whose text does not begin with a number counts from 0,
// with a warning. The new value replaces the number and keeps what followed
// it; it is written to a temporary file that is then renamed over the
// counter, so a crash never leaves a half-written counter.
void CountStart(const std::string& path, const std::string& infoText, const std::string& errorText,
                const log4cxx::LoggerPtr& logger);

// The board name that the "Hardware" lines of a cpuinfo text name, the last
// of VMX25 VMX51 VMX53 R881 R882 PXA270 that occurs; "-" when none does.
std::string CpuBoardFromCpuInfo(const std::string& cpuInfo);

// Inserts the value under the key unless the key is present already.
void PublishOption(Gateway::System::Settings& settings, const std::string& key, uint32_t value,
                   bool defaulted = false);
void PublishOption(Gateway::System::Settings& settings, const std::string& key, const std::string& value,
                   bool defaulted = false);

// Counts the start in "stats/app_start_count" and "stats/app_start_count_total"
// of the data directory, reads "stats/boot_count" and publishes sys.bootcount,
// product, device-id, software-version, cpu-freq, cpu-board and uname. Fixed
// system files are read below "path.root".
void CountStartAndPublishIdentity(Gateway::System::Settings& settings, const log4cxx::LoggerPtr& logger);

} // namespace Gateway::App
