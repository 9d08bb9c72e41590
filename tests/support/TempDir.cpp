#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

namespace kavex::test {

namespace {

// The directories alive in this process, with the process that made each.
// A process that ends through exit() (a death test's child, code that ends
// the program) runs no destructors; the exit handler removes what it made.
// A forked child inherits its parent's entries and leaves them alone.
struct LiveDirs {
    std::mutex lock;
    std::map<std::string, pid_t> made;
};

// Never destroyed: the exit handler may run after static destructors began.
LiveDirs& Live()
{
    static LiveDirs* dirs = [] {
        auto* created = new LiveDirs;
        std::atexit([] {
            LiveDirs& live = Live();
            std::lock_guard<std::mutex> hold(live.lock);
            for (const auto& dir : live.made) {
                if (dir.second != getpid())
                    continue;
                std::error_code ec;
                std::filesystem::remove_all(dir.first, ec);
            }
            live.made.clear();
        });
        return created;
    }();
    return *dirs;
}

} // namespace

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kavex-test-XXXXXX";
    LiveDirs& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = templ;
    live.made[m_path] = getpid();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    LiveDirs& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    live.made.erase(m_path);
}

std::string TempDir::operator/(const std::string& name) const
{
    return m_path + "/" + name;
}

std::string TempDir::Write(const std::string& name, const std::string& content) const
{
    const std::string path = *this / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::string TempDir::Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempDir::Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

} // namespace kavex::test
