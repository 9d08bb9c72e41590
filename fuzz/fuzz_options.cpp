// libFuzzer target for the program options: the input is split at NUL bytes
// into the option file's text, the user option file's text and up to 16
// command-line arguments. FillSettings reads them as main does; what it
// accepts must hold values of the declared types, numbers within their
// ranges. The two option files are always named on the command line (a
// second name given by the input is refused as a key given twice), so only
// the files of this target are read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <unistd.h>

#include "FuzzTempDir.h"
#include "object/settings/FillSettings.h"
#include "object/settings/Settings.h"

namespace {

namespace fs = std::filesystem;

std::string g_dir;
std::string g_conf;
std::string g_user;

void WriteFile(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size())
        std::abort();
    std::fclose(file);
}

// Every stored value has one of the option table's types, and the numbers
// lie within their ranges.
void CheckValues(const Gateway::System::Settings& settings)
{
    for (const auto& entry : settings) {
        const boost::any& value = entry.second.value();
        if (value.empty())
            continue;  // a switch
        const std::type_info& type = value.type();
        if (type != typeid(fs::path) && type != typeid(std::string) && type != typeid(bool)
            && type != typeid(std::uint32_t))
            std::abort();
    }
    const std::uint32_t threads = settings["thread.count"].as<std::uint32_t>();
    if (threads < 1 || threads > 64)
        std::abort();
    if (settings["protocol.iec101b.dfc-delay"].as<std::uint32_t>() > 3600000)
        std::abort();
    // The option files named on the command line stay the ones read.
    if (settings["conf-path"].as<fs::path>() != fs::path(g_conf)
        || settings["conf.user.path"].as<fs::path>() != fs::path(g_user))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = MakeFuzzTempDir("options");
    g_conf = g_dir + "/kavex-gw.conf";
    g_user = g_dir + "/kavex-gw.user.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (parts.size() == 18)
                break;
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    parts.resize(std::max<size_t>(parts.size(), 2));
    WriteFile(g_conf, parts[0]);
    WriteFile(g_user, parts[1]);

    std::vector<std::string> args = {"kavex-gw", "--conf-path", g_conf, "--conf.user.path", g_user};
    args.insert(args.end(), parts.begin() + 2, parts.end());
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());

    Gateway::System::Settings settings;
    std::ostringstream out;
    try {
        const auto outcome =
            Gateway::System::FillSettings(static_cast<int>(argv.size()), argv.data(), out, settings);
        if (outcome == Gateway::System::FillOutcome::Filled)
            CheckValues(settings);
    } catch (const std::exception&) {
        // Refused: main reports it and ends with exit code 2.
    }
    return 0;
}
