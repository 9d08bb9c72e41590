/*
 * Turns small text files and kernel facts into start counters and program options. ReadWhole
 * fetches a file, FirstWord or LeadingNumber cuts out the part that matters, and Publish stores
 * the result in the settings, which are the only state shared between the steps.
 * CountStartAndPublishIdentity drives it all: first the two start counters are raised on disk,
 * then the identity values are inserted one by one. Since an insert never replaces a key, a value
 * already in the settings when this runs wins over the one found here.
 */
#include "app/DeviceIdentity.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/utsname.h>

#include <boost/any.hpp>
#include <boost/io/quoted.hpp>
#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "object/settings/Settings.h"
#include "system/SystemPaths.h"

namespace Gateway::App {

namespace {

namespace fs = std::filesystem;

// The number a text begins with (after leading white space); none when it
// does not begin with a digit or the number does not fit 32 bits.
std::optional<uint32_t> LeadingNumber(const std::string& text, std::string::size_type& end)
{
    std::string::size_type at = 0;
    // The cast matters: isspace and isdigit are undefined for negative values, which a plain char
    // above 127 may have.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    if (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
        return std::nullopt;
    uint64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        // Testing after each digit keeps value small enough that the next multiplication by ten
        // cannot overflow 64 bits. 4294967295 is accepted, 4294967296 gives none.
        if (value > UINT32_MAX)
            return std::nullopt;
        ++at;
    }
    // Written only on success, so a caller may use end only after checking the result.
    end = at;
    return static_cast<uint32_t>(value);
}

std::optional<std::string> ReadWhole(const std::string& path)
{
    std::error_code ignored;
    // On Linux a directory can be opened for reading like a file and fails only at the read, so it
    // is turned away first. An empty file is no failure: it gives an empty text.
    if (fs::is_directory(path, ignored))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

std::string DataFile(const std::string& name)
{
    return Gateway::System::DataDirectory() + "/" + name;
}

template <class T>
void Publish(Gateway::System::Settings& settings, const std::string& key, const T& value, bool defaulted)
{
    // The any holds exactly T, and the two PublishOption overloads narrow that to uint32_t or
    // std::string. A reader has to ask for the same type, or the conversion throws.
    settings.insert(std::make_pair(key, boost::program_options::variable_value(boost::any(value), defaulted)));
}

} // namespace

void WriteFeatureList(const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "DO_FN";
}

std::optional<std::string> FirstWord(const std::string& path)
{
    const std::optional<std::string> text = ReadWhole(path);
    if (!text)
        return std::nullopt;
    std::istringstream in(*text);
    std::string word;
    if (!(in >> word))
        return std::nullopt;
    return word;
}

void CountStart(const std::string& path, const std::string& infoText, const std::string& errorText,
                const log4cxx::LoggerPtr& logger)
{
    // The counter is never created: resetting or setting it up is done
    // outside the program.
    std::error_code ignored;
    // Anything but a regular file counts as missing; reading a pipe, for instance, could block the
    // start.
    const std::optional<std::string> text = fs::is_regular_file(path, ignored) ? ReadWhole(path) : std::nullopt;
    if (!text) {
        LOG4CXX_ERROR(logger, errorText);
        return;
    }
    std::string::size_type end = 0;
    std::optional<uint32_t> count = LeadingNumber(*text, end);
    std::string rest;
    if (count) {
        // For "41\n" end is 2 and rest is the line end, so "42\n" is written back. White space
        // before the number is not kept, and a damaged text leaves rest empty and is replaced as a
        // whole by "1".
        rest = text->substr(end);
    } else {
        LOG4CXX_WARN(logger, "Start counter " << boost::io::quoted(path, '&') << " is damaged, counting from 0");
        count = 0;
    }
    // Unsigned arithmetic: a stored 4294967295 is followed by 0. The new value is logged before it
    // is written, so a failed replace shows up as the info line followed by the error.
    const uint32_t next = *count + 1;
    LOG4CXX_INFO(logger, infoText << next);
    if (!Gateway::Core::ReplaceFile(path, std::to_string(next) + rest))
        LOG4CXX_ERROR(logger, errorText);
}

std::string CpuBoardFromCpuInfo(const std::string& cpuInfo)
{
    static const char* const boards[] = {"VMX25", "VMX51", "VMX53", "R881", "R882", "PXA270"};
    std::string hardware;
    std::istringstream in(cpuInfo);
    // Only the "Hardware" lines are searched, so a board name elsewhere in the text has no effect.
    // The line end added to each keeps a name from matching across two joined lines.
    for (std::string line; std::getline(in, line);)
        if (line.find("Hardware") != std::string::npos)
            hardware += line + "\n";
    std::string found = "-";
    // There is no break, so the order of the table decides, not the order in the text: lines
    // naming both R881 and VMX51 give R881.
    for (const char* board : boards)
        if (hardware.find(board) != std::string::npos)
            found = board;
    return found;
}

void PublishOption(Gateway::System::Settings& settings, const std::string& key, uint32_t value, bool defaulted)
{
    Publish(settings, key, value, defaulted);
}

void PublishOption(Gateway::System::Settings& settings, const std::string& key, const std::string& value,
                   bool defaulted)
{
    Publish(settings, key, value, defaulted);
}

void CountStartAndPublishIdentity(Gateway::System::Settings& settings, const log4cxx::LoggerPtr& logger)
{
    using Gateway::System::ResolveRootPath;

    CountStart(DataFile("stats/app_start_count"), "Application start count: ",
               "Failed to read application start count", logger);
    CountStart(DataFile("stats/app_start_count_total"), "Application start count total: ",
               "Failed to read application start count total", logger);

    // "17\n" gives 17. A missing file, a blank one or a word such as "x17" gives none, and then
    // sys.bootcount is not inserted here at all.
    const std::optional<std::string> bootText = FirstWord(DataFile("stats/boot_count"));
    std::string::size_type end = 0;
    const std::optional<uint32_t> boots = bootText ? LeadingNumber(*bootText, end) : std::nullopt;
    if (boots) {
        LOG4CXX_INFO(logger, "System boot count: " << *boots);
        PublishOption(settings, "sys.bootcount", *boots);
    } else {
        LOG4CXX_ERROR(logger, "Failed to read System boot count");
    }

    PublishOption(settings, "product", FirstWord(ResolveRootPath("/usr/local/etc/kavex/product")).value_or("Kavex-QVX"));

    // An existence test that cannot read the status (other than absence)
    // throws and ends the start.
    const std::string productId = ResolveRootPath("/usr/local/etc/kavex/product_id");
    // An absent file and a file without a usable word are kept apart: only the latter gives
    // "UNKNWN1234".
    PublishOption(settings, "device-id", fs::exists(productId) ? FirstWord(productId).value_or("UNKNWN1234") : "");

    // Without a version file the date and time at which this source file was compiled stand in for
    // the version.
    PublishOption(settings, "software-version",
                  FirstWord(ResolveRootPath("/usr/local/etc/kavex/version")).value_or(__DATE__ " " __TIME__));

    const std::optional<std::string> khz =
        FirstWord(ResolveRootPath("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"));
    const std::optional<uint32_t> frequency = khz ? LeadingNumber(*khz, end) : std::nullopt;
    // The kernel reports kHz and the option holds whole MHz: 996000 becomes 996. An unreadable or
    // non-numeric file gives 0.
    PublishOption(settings, "cpu-freq", frequency.value_or(0) / 1000);

    PublishOption(settings, "cpu-board",
                  CpuBoardFromCpuInfo(ReadWhole(ResolveRootPath("/proc/cpuinfo")).value_or("")));

    // Zeroed first, so that if uname fails the fields are empty strings and the published text is
    // just the two separating spaces.
    utsname names{};
    uname(&names);
    PublishOption(settings, "uname",
                  std::string(names.sysname) + " " + names.release + " " + names.version);
}

} // namespace Gateway::App
