#pragma once
// The RTC/GPS time module as seen over its packet link: identification,
// configuration of its serial ports and of its GPS receiver port, the bytes
// of its three tunnelled serial ports (its fourth port carries the module's
// own debug text) and its time, which goes to the clock discipline.
//
// What ties it to the gateway (the link port, the tunnelled ports, the
// loggers, the clock discipline) is left to the protocol class derived from
// it.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "coprocessor/module/Qv7MasterModule.h"

namespace Gateway::Port {
class Port;
}

namespace protocol::Qv7 {

namespace Qv7RtcModuleConf {

struct Init {
    uint32_t timeout = 500;       // response timeout, ms
    uint32_t pollDelay = 10;      // pause after a response, ms
    uint32_t syncPeriod = 10000;  // time request period until the first valid time, ms
    bool gpsSync = true;          // GPS time synchronisation on
    uint32_t gpsPort = 0;         // GPS receiver port: 1 RS-232, 2 RS-422, other optical
};

} // namespace Qv7RtcModuleConf

template <class tDATA>
class RtcMasterModule : public Qv7MasterModule<tDATA> {
public:
    using ptime = boost::posix_time::ptime;
    using time_duration = boost::posix_time::time_duration;

    // The module this master expects, and the software version it is made for.
    static constexpr unsigned ModuleId = 0xCC;
    static constexpr unsigned ExpectedVersion = 5;
    // The module port whose data is the module's debug text.
    static constexpr uint32_t DebugPort = 3;
    // Longest debug text kept without a line end.
    static constexpr std::size_t DebugLineLimit = 1000;
    // While this many packets wait to be sent, no more port data or time
    // requests are queued: a module that does not answer must not make the
    // queue grow; the port bytes wait in their port's own buffer meanwhile.
    static constexpr std::size_t MaxQueuedPackets = 16;
    // While this many packets wait, an identification or power-on report of
    // the module queues no configuration and no identification request: a
    // module that sends them in every answer, or many in one, must not make
    // the queue grow without end. Port data and time requests stop at
    // MaxQueuedPackets, so the queue reaches this only with earlier
    // configurations or requests still waiting in it.
    static constexpr std::size_t MaxQueuedConfiguration = 2 * MaxQueuedPackets;

    RtcMasterModule(uint32_t packetCapacity, uint32_t receiveCapacity);
    ~RtcMasterModule() override;

    // Takes the configuration and starts the three timers with it.
    void Configure(const Qv7RtcModuleConf::Init* conf);
    const Qv7RtcModuleConf::Init& GetConf() const { return m_conf; }

    // Appends the byte to the link port's output buffer.
    void WriteByte(tDATA byte) override;
    unsigned Payload(tDATA code) override;
    void Idle() override {}
    // Before each send: a time request when due, a poll when nothing else
    // waits, and the bytes waiting in each tunnelled port's output buffer.
    void ProcessSendExtra() override;
    // Queues the serial parameters of every tunnelled port and, for module
    // software from version 2, the GPS receiver port kind.
    void SendConfiguration() override;
    // n bytes of the module's debug text, from byte 3 of the current payload.
    void RtcDebugMessage(uint32_t n);

    const ptime& GetRequestTime() const { return m_requestTime; }

protected:
    virtual void TimeSyncToCore(const ptime& moduleTime, const ptime& requestTime, const ptime& receiveTime,
                                bool valid) = 0;
    virtual log4cxx::LoggerPtr& GetModuleLogger() = 0;
    // The gateway port of a module port; null when there is none.
    virtual Gateway::Port::Port* GetVirtualPort(uint32_t index) = 0;
    virtual uint32_t GetVirtualPortCount() = 0;
    // Period of the time requests once a valid time has arrived.
    virtual time_duration GetSyncInterval() { return time_duration(0, 0, 0); }
    virtual void LowPower() = 0;

    Qv7RtcModuleConf::Init m_conf;
    libcpp::Timer m_syncTimer{10000};
    ptime m_requestTime;
    std::string m_debugLine;

private:
    unsigned ComPortData();
    unsigned TimeNow();
    // Queues the COM_PORT_CONFIG of one port; false when the port has no
    // serial setup yet (a tunnelled port that is not bound).
    bool QueuePortConfiguration(uint32_t index);
    void QueuePortData(uint32_t index);
    // Ports whose configuration could not be sent yet: sent as soon as the
    // port can give its serial setup.
    std::vector<bool> m_configPending;
};

extern template class RtcMasterModule<uint8_t>;

} // namespace protocol::Qv7
