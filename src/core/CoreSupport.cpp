#include "core/CoreSupport.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "object/settings/Settings.h"
#include "setup/reader/ReplacingFileWriter.h"
#include "system/time/Clock.h"

namespace Gateway::Core {

std::string OptionText(const char* key)
{
    const Gateway::System::Settings& settings = Gateway::System::Settings::Instance();
    auto entry = settings.find(key);
    if (entry == settings.end() || entry->second.empty())
        throw std::runtime_error(std::string("option not set: ") + key);
    const boost::any& value = entry->second.value();
    if (const auto* text = boost::any_cast<std::string>(&value))
        return *text;
    if (const auto* path = boost::any_cast<std::filesystem::path>(&value))
        return path->string();
    throw std::runtime_error(std::string("option is not text: ") + key);
}

boost::posix_time::time_duration OptionDuration(const char* key)
{
    const std::string text = OptionText(key);
    const boost::posix_time::time_duration d = boost::posix_time::duration_from_string(text);
    if (d.is_special())
        throw std::runtime_error(std::string("bad duration for ") + key + ": " + text);
    return d;
}

boost::posix_time::ptime ToPtime(const timeval& tv)
{
    return boost::posix_time::from_time_t(tv.tv_sec) + boost::posix_time::microseconds(tv.tv_usec);
}

boost::posix_time::ptime NowUtc() { return ToPtime(Gateway::System::Now()); }

timeval ToTimeval(const boost::posix_time::ptime& time)
{
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const boost::posix_time::time_duration since = time - epoch;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(since.total_seconds());
    tv.tv_usec = static_cast<suseconds_t>(time.time_of_day().total_microseconds() % 1000000);
    return tv;
}

bool ReplaceFile(const std::string& path, const std::string& text)
{
    ReplacingFileWriter writer(path);
    if (writer.file() == nullptr)
        return false;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), writer.file()) != text.size())
        return false;
    return writer.commit();
}

} // namespace Gateway::Core
