/*
 * Keeps an on/off state as the existence of a file, with a cached record in front of it. m_set
 * means something only once m_unknown is false; the first IsSet, Set or Clear settles both. After
 * that, a marker that another program creates or deletes is noticed only through Exists.
 */
#include "system/FlagFile.h"

#include <filesystem>
#include <fstream>

#include "system/SystemPaths.h"

namespace fs = std::filesystem;

FlagFile::FlagFile(const std::string& name)
    : m_path((fs::path(Gateway::System::DataDirectory()) / name).string())
{
}

FlagFile::FlagFile(const std::string& directory, const std::string& name)
    : m_path((fs::path(directory) / name).string())
{
}

std::string FlagFile::ErrorDirectory()
{
    return (fs::path(Gateway::System::DataDirectory()) / "errors").string();
}

bool FlagFile::Exists() const
{
    return fs::exists(m_path);
}

bool FlagFile::IsSet()
{
    if (m_unknown) {
        m_set = fs::exists(m_path);
        m_unknown = false;
    }
    return m_set;
}

bool FlagFile::Set()
{
    if (!m_unknown && m_set)
        return true;
    std::ofstream file(m_path, std::ios::out | std::ios::trunc);
    if (!file.is_open())
        return false;  // the record stays as it was, so a later Set tries again
    file.close();
    // Closing flushes the stream, so a late failure shows only here; it too leaves the record
    // unchanged.
    if (file.fail())
        return false;
    m_unknown = false;
    m_set = true;
    return true;
}

void FlagFile::Clear()
{
    if (!m_unknown && !m_set)
        return;
    // Remove first: when removal throws the record keeps the old state.
    if (fs::exists(m_path))
        fs::remove(m_path);
    m_unknown = false;
    m_set = false;
}
