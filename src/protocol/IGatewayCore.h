#pragma once
// What protocols and channels use of the gateway core.
//
// Protocols (CProtocol and every class derived from it) and channels
// (CChannel, Channel2, TransparentChannel) never see the core's class: they
// hold an IGatewayCore* and reach the core only through the operations below.
// The protocol framework is therefore built and tested without the core, and
// the co-processor link, the RTC module and every other protocol call the
// core the same way.
//
// How to implement it (the gateway core):
//   class CGateway : public IGatewayCore, ... { ... };
// override every pure operation below with the behaviour the comment gives;
// pass `this` as the IGatewayCore* to the channels it creates
// (CChannel(IGatewayCore*, CSetupChannel*, const SetupNode&)). A protocol
// reaches the core as getGateway() (its channel's core), a channel as
// getGateway().
//
// How to use it (protocols): `getGateway()->TimeSync(...)`,
// `getGateway()->ScheduleRestart(100)`, ... Never cast the pointer to the
// core's class.
//
// Thread rules: the operations are called from the main tick (polling steps
// of the channels), from the protocols' timer tasks on the I/O service pool,
// and from threads that protocols run themselves; the core guards its own
// state.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "database/table/DatabaseRecords.h"
#include "object/model/LoggerFwd.h"

namespace boost::asio {
class io_context;
using io_service = io_context;
} // namespace boost::asio

namespace Gateway::Port {
class Port;
class Manager;
} // namespace Gateway::Port

namespace libcpp {
class WatchdogThread;
}

namespace Retranslation2 {
class Translator;
}

class CDatabaseEngine;
class CProtocol;
class CQv3Setup;

class IGatewayCore {
public:
    virtual ~IGatewayCore() = default;

    // ---- Services ----

    // The shared I/O service of the pool: the protocols' timer tasks and the
    // channels' strands live on it.
    virtual boost::asio::io_service& GetIoService() = 0;
    // The core's logger ("Gateway"); channel loggers are its children. The
    // same signature as Gateway::Object::Logging::GetLogger, so one override
    // serves both.
    virtual log4cxx::LoggerPtr& GetLogger() = 0;
    // The process-object database. It exists for the core's whole life (an
    // empty one before the first configuration); ask again after a
    // configuration pass, which builds it anew.
    virtual CDatabaseEngine& GetDatabase() = 0;
    // The setup object the core was built with (never deleted before the
    // core); its GPS-sync flag decides whether time received from protocols
    // is applied. May be null in a core without setup.
    virtual CQv3Setup* GetSetup() = 0;
    // The gateway's time zone (a POSIX zone); an empty pointer means UTC.
    virtual Database::TimeZonePtr GetTimeZone() = 0;
    // The port manager that creates and owns every port.
    virtual Gateway::Port::Manager& GetPortManager() = 0;
    // The port stored under that gateway port number (1000 * i + channel
    // number + 1 for port i of a channel). None: throws
    // libcpp::Communication::PortError ("get port", "port <n> doesn't exist").
    virtual Gateway::Port::Port& GetPort(uint32_t number) = 0;
    // The watchdog thread of the core; protocols create their watchdog nodes
    // through it.
    virtual libcpp::WatchdogThread& GetWatchdogThread() = 0;
    // The queues of the remote maintenance messages.
    virtual Retranslation2::Translator& GetTranslator() = 0;

    // ---- State ----

    // The core has found every channel initialised and sent the
    // gateway-initialized notice: from then on every input change is an event.
    virtual bool IsInitialized() = 0;
    // The gateway-wide "time invalid" state: values stored with a time tag
    // while it is set carry TIME_INV.
    virtual bool IsTimeInvalid() = 0;
    // Set the state ("Set time invalid" at WARN, only on a change).
    virtual void SetTimeInvalid() = 0;
    // Clear the state ("Clear time invalid" at WARN, only on a change).
    virtual void ClearTimeInvalid() = 0;

    // ---- Time ----

    // Sets the system clock to time + correction (times up to 2012 throw
    // std::runtime_error "invalid time for syncing"), shifts the registered
    // timers by the step and, unless noForwarding, raises the time-sync
    // request of every other protocol whose forwarding flag is set
    // (CChannel::forwardTimeSync of every channel). source may be null;
    // sourceName names it in the log line.
    virtual void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                          CProtocol* source, const std::string& sourceName, bool noForwarding) = 0;

    // ---- Configuration and restarts ----

    // The configuration pass (channels, protocols, ports, database). Only the
    // co-processor link starts it, from its polling step.
    virtual void Configure() = 0;
    // Deletes the stored setup files and marks the setup to be cleared at
    // the next boot ("Clear setup."); no restart.
    virtual void ClearSetup() = 0;
    // Schedules a restart code (1 restart, 2 restart, 3 clear setup and
    // restart, 100 reboot, 101 power off, 102 service address, 202 I/O board
    // wake-up); a newer request within the delay replaces a pending one.
    virtual void ScheduleRestart(uint32_t code) = 0;

    // ---- Protocols ----

    // Every protocol of the gateway, in creation order.
    virtual const std::vector<CProtocol*>& Protocols() = 0;
    // The first protocol whose id (CProtocol::getId) equals id; none: throws
    // std::runtime_error "protocol not found!".
    virtual CProtocol* FindProtocol(const std::string& id) = 0;
    // The core's own general interrogation on behalf of requester: every
    // other initialised master with GI forwarding refreshes all its values,
    // unless one is already in progress.
    virtual void RefreshAllValues(CProtocol* requester) = 0;
    // The target handle of remote maintenance messages for a device number
    // (0: the core itself); throws "not connected to target" or "device
    // doesn't exist".
    virtual void* FindRetranslationTarget(uint32_t device) = 0;
    // Closes every TCP client port of the gateway.
    virtual void CloseAllSocketClients() = 0;

    // ---- I/O board ----

    // Connects a slot that receives the I/O board's next wake-up (UTC) when
    // its power-off is announced; answers an id for the disconnection. A
    // core without I/O-board handling connects nothing and answers 0.
    virtual uint32_t ConnectIoBoardPowerOff(std::function<void(const boost::posix_time::ptime&)> slot)
    {
        (void)slot;
        return 0;
    }
    virtual void DisconnectIoBoardPowerOff(uint32_t id) { (void)id; }
};
