#pragma once
// Small helpers of the co-processor link and clock discipline tests.
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <sys/timex.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "FakeClock.h"
#include "HexBytes.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "coprocessor/clock/ClockHost.h"
#include "coprocessor/clock/TimeConversions.h"
#include "system/time/Clock.h"

namespace kavex::test {

// "AB 00 48 F3" -> bytes.
inline std::deque<uint8_t> Hex(const std::string& text) { return HexOctets<std::deque<uint8_t>>(text); }

inline std::string ToHex(const std::deque<uint8_t>& bytes) { return HexText(bytes); }

inline std::string ToHex(const std::string& bytes) { return HexText(bytes); }

inline std::string ToRaw(const std::deque<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A fake clock that also records what adjtimex was asked to set.
class RecordingClock : public FakeClock {
public:
    struct TimexCall {
        unsigned modes;
        long tick;
        long freq;
    };
    using FakeClock::FakeClock;
    int AdjTimex(struct timex* tx) override
    {
        if (tx)
            m_timex.push_back({tx->modes, tx->tick, tx->freq});
        return FakeClock::AdjTimex(tx);
    }
    std::vector<TimexCall> TimexCalls() const { return m_timex; }

private:
    std::vector<TimexCall> m_timex;
};

// The gateway core as the clock discipline sees it: validates and sets the
// time on the installed (fake) clock.
class FakeClockHost : public protocol::Qv7::ClockHost {
public:
    struct Call {
        boost::posix_time::ptime time;
        boost::posix_time::time_duration correction;
        std::string source;
        bool noForward;
    };
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                  const std::string& sourceName, bool noForward) override
    {
        if (!protocol::Qv7::IsValidTime(time))
            throw std::runtime_error("invalid time for syncing");
        calls.push_back({time, correction, sourceName, noForward});
        Gateway::System::GetClock().SetTime(protocol::Qv7::ToTimeval(time + correction));
    }
    void SetTimeInvalid() override { ++setInvalid; }
    void ClearTimeInvalid() override { ++clearInvalid; }
    bool IsGpsSyncEnabled() const override { return gpsEnabled; }

    std::vector<Call> calls;
    int setInvalid = 0;
    int clearInvalid = 0;
    bool gpsEnabled = false;
};

// A data directory and a root tree for one test: "errors" and "stats" exist.
class DataTree {
public:
    DataTree()
    {
        m_dir.Write("data/errors/.keep", "");
        m_dir.Write("data/stats/.keep", "");
        m_dir.Write("root/usr/local/etc/kavex/.keep", "");
        m_settings.SetPath("var.kavex.path", m_dir / "data");
        m_settings.SetPath("path.root", m_dir / "root");
    }
    std::string Data(const std::string& name) const { return m_dir / ("data/" + name); }
    std::string Product(const std::string& name) const { return m_dir / ("root/usr/local/etc/kavex/" + name); }
    void WriteData(const std::string& name, const std::string& text) const { m_dir.Write("data/" + name, text); }
    void WriteProduct(const std::string& name, const std::string& text) const
    {
        m_dir.Write("root/usr/local/etc/kavex/" + name, text);
    }
    // A file of the virtual system root ("disk/etc/ntp.conf").
    std::string Root(const std::string& name) const { return m_dir / ("root/" + name); }
    void WriteRoot(const std::string& name, const std::string& text) const { m_dir.Write("root/" + name, text); }

private:
    TempDir m_dir;
    SettingsOverride m_settings;
};

} // namespace kavex::test
