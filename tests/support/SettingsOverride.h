#pragma once
// Sets keys of the process-wide settings for one test and restores them after.
#include <map>
#include <string>

#include <boost/any.hpp>

namespace kavex::test {

class SettingsOverride {
public:
    SettingsOverride() = default;
    ~SettingsOverride();
    SettingsOverride(const SettingsOverride&) = delete;
    SettingsOverride& operator=(const SettingsOverride&) = delete;

    // Sets a path-typed key (path keys are read as std::filesystem::path).
    void SetPath(const std::string& key, const std::string& path);
    void SetValue(const std::string& key, const boost::any& value);
    void Erase(const std::string& key);

private:
    void Remember(const std::string& key);
    std::map<std::string, std::pair<bool, boost::any>> m_saved;  // had value, old value
};

} // namespace kavex::test
