#include "SettingsOverride.h"

#include <filesystem>

#include <boost/program_options/variables_map.hpp>

#include "object/settings/Settings.h"

namespace kavex::test {

namespace po = boost::program_options;

SettingsOverride::~SettingsOverride()
{
    auto& s = Gateway::System::Settings::Instance();
    for (auto& [key, saved] : m_saved) {
        s.erase(key);
        if (saved.first)
            s.insert(std::make_pair(key, po::variable_value(saved.second, false)));
    }
}

void SettingsOverride::Remember(const std::string& key)
{
    if (m_saved.count(key))
        return;
    auto& s = Gateway::System::Settings::Instance();
    auto it = s.find(key);
    if (it == s.end())
        m_saved[key] = {false, boost::any()};
    else
        m_saved[key] = {true, it->second.value()};
}

void SettingsOverride::SetValue(const std::string& key, const boost::any& value)
{
    Remember(key);
    auto& s = Gateway::System::Settings::Instance();
    s.erase(key);
    s.insert(std::make_pair(key, po::variable_value(value, false)));
}

void SettingsOverride::SetPath(const std::string& key, const std::string& path)
{
    SetValue(key, std::filesystem::path(path));
}

void SettingsOverride::Erase(const std::string& key)
{
    Remember(key);
    Gateway::System::Settings::Instance().erase(key);
}

} // namespace kavex::test
