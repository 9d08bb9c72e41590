/*
 * Answers the program's root and data directories from the settings, looked up again at each call,
 * and places absolute paths below that root.
 */
#include "system/SystemPaths.h"

#include <filesystem>

#include "object/settings/Settings.h"

namespace Gateway::System {
namespace {

std::string PathSetting(const char* key, const char* fallback)
{
    const Settings& s = Settings::Instance();
    if (s.count(key) == 0)
        return fallback;
    return s[key].as<std::filesystem::path>().string();
}

} // namespace

std::string RootPath() { return PathSetting("path.root", "/"); }

std::string ResolveRootPath(const std::string& absolutePath)
{
    std::string root = RootPath();
    // "/tmp/x//" becomes "/tmp/x", while "//" stops at "/", which the next test treats as no root
    // at all.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty() || root == "/")
        return absolutePath;
    if (!absolutePath.empty() && absolutePath.front() == '/')
        return root + absolutePath;
    return root + "/" + absolutePath;
}

std::string DataDirectory() { return PathSetting("var.kavex.path", "/var/local/kavex"); }

} // namespace Gateway::System
