#pragma once
// A temporary directory that lives as long as the object and is removed with
// everything in it afterwards. Tests write only below such a directory.
#include <string>

#include <gtest/gtest.h>

namespace kavex::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Absolute path of a name below the directory.
    std::string operator/(const std::string& name) const;
    // Writes a file below the directory (parents are created) and answers its path.
    std::string Write(const std::string& name, const std::string& content) const;
    // Reads a whole file; empty when it does not exist.
    static std::string Read(const std::string& path);
    static bool Exists(const std::string& path);

private:
    std::string m_path;
};

// gtest fixture that gives each test its own temporary directory.
class TempDirTest : public ::testing::Test {
protected:
    TempDir tmp;
};

} // namespace kavex::test
