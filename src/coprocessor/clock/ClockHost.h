#pragma once
// What the clock discipline needs of the gateway core that owns its
// protocol: the one validated way of stepping the system clock, the core's
// time-invalid state and the setup's GPS switch.
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace protocol::Qv7 {

class ClockHost {
public:
    virtual ~ClockHost() = default;
    // Sets the system clock to time + correction; raises a std::exception
    // when the time is refused or cannot be set. noForward keeps the new
    // time from being passed on to the other protocols.
    virtual void TimeSync(const boost::posix_time::ptime& time,
                          const boost::posix_time::time_duration& correction,
                          const std::string& sourceName, bool noForward) = 0;
    virtual void SetTimeInvalid() = 0;
    virtual void ClearTimeInvalid() = 0;
    // GPS time synchronisation is enabled in the setup.
    virtual bool IsGpsSyncEnabled() const = 0;
};

} // namespace protocol::Qv7
