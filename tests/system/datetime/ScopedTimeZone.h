#pragma once
// Sets the process time zone (the TZ environment variable) for one scope and
// restores the previous one afterwards. Only this process is affected; the
// machine's zone files are never touched.
#include <cstdlib>
#include <ctime>
#include <string>

namespace kavex::test {

class ScopedTimeZone {
public:
    // A POSIX zone string ("UTC0", "CET-1CEST,M3.5.0,M10.5.0/3") or a zone name.
    explicit ScopedTimeZone(const std::string& zone)
    {
        const char* old = std::getenv("TZ");
        m_hadZone = old != nullptr;
        if (m_hadZone)
            m_oldZone = old;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_hadZone)
            setenv("TZ", m_oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_hadZone = false;
    std::string m_oldZone;
};

} // namespace kavex::test
