/*
 * Ties the packet-link master to the gateway's channel, ports and clock discipline. Construction
 * gathers the response timeout, the GPS switch and the receiver port into one configuration and
 * hands it to the master; tunnelled ports are added afterwards through AddVirtualPort. Process
 * runs the master's step, and NextDeadline reads the master's state and timers to tell when the
 * next one is due. The remaining overrides give the master its link buffer and tunnelled ports,
 * and pass the module's version and time on to a flag file and to m_gps.
 */
#include "coprocessor/module/RtcModule.h"

#include <stdexcept>

#include <log4cxx/logger.h>

#include "object/model/Logging.h"
#include "port/Manager.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/CChannel.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/reader/CQv3Setup.h"
#include "system/FlagFile.h"

namespace protocol::Qv7 {

RtcModule::RtcModule(CChannel* channel, CSetupProtocol* setup, const SetupNode& node)
    : Channel2Protocol(channel, setup, node)
    , RtcMasterModule<uint8_t>(PacketCapacity, ReceiveCapacity)
    , m_moduleLogger(Gateway::Object::GetChildLogger(channel ? channel->getLogger() : log4cxx::LoggerPtr(),
                                                     "RtcSlave"))
    , m_gps(this, 30)
{
    // Without a general block the defaults of Init stand: a 500 ms timeout and GPS port 0, which
    // means optical.
    Qv7RtcModuleConf::Init conf;
    conf.gpsSync = m_gps.IsGpsEnabled();
    if (const CSetupGeneralConf* general = getProtocolConf()) {
        conf.timeout = general->getPollingTimeout();
        IGatewayCore* core = getGateway();
        CQv3Setup* boardSetup = core ? core->GetSetup() : nullptr;
        // Only the low byte selects the receiver port, so 0x0102 gives 2, RS-422.
        conf.gpsPort = boardSetup ? (boardSetup->getGpsPort() & 0xFF) : 0;
    } else {
        LOG4CXX_ERROR(GetLogger(), "general conf not found, using default");
    }
    // The "gps_is_enabled" marker follows the GPS synchronisation switch
    // (set or removed here), not the presence of the general block.
    m_gps.SetGpsEnabled(conf.gpsSync);
    RtcMasterModule<uint8_t>::Configure(&conf);
    ProtocolIdString("RtcModule");
    setAsInitialized();
}

RtcModule::~RtcModule() = default;

void RtcModule::Configure(const SetupNode& protocolNode)
{
    CProtocol::Configure(protocolNode);
}

void RtcModule::ConfigureTimezone(const SetupNode&)
{
    setTimezone("UTC");
}

void RtcModule::RemoveFromPolling()
{
    m_gps.SetGpsInvalid();
    CProtocol::RemoveFromPolling();
}

CProtocol::ProcessReturnValue RtcModule::Process()
{
    // The cast carries the bare number over, so the master's step results and ProcessReturnValue
    // must keep matching values.
    return static_cast<ProcessReturnValue>(Qv7MasterModule<uint8_t>::Process());
}

std::chrono::milliseconds RtcModule::NextDeadline()
{
    // The timers' remaining whole milliseconds plus one: expired by then.
    switch (m_state) {
    case WaitingForResponse:
        return std::chrono::milliseconds(m_responseTimer.GetRemaining());
    case PollDelay:
        return std::chrono::milliseconds(m_pollDelayTimer.GetRemaining());
    default:
        return StepSchedule::kNow;
    }
}

void RtcModule::AddVirtualPort(uint32_t portIndex, uint32_t rtcPort)
{
    LOG4CXX_DEBUG(GetLogger(), "RtcModule::AddVirtualPort() port index: " << portIndex << " rtc port: " << rtcPort);
    // Give each rtcPort once: the size of this map is the port count, while GetVirtualPort indexes
    // the vector filled below. Calls with rtcPort 0, 1 and 2 give count 3 and indexes 0 to 2.
    m_portMap[rtcPort] = portIndex;
    SetupNode port("Port");
    port.SetAttribute("class", "VirtualPort");
    port.AddChild("Ref").SetText(portIndex);
    port.AddChild("p").SetAttribute("n", "swap-buffers").SetAttribute("v", "1");
    IGatewayCore* core = getGateway();
    if (core == nullptr)
        throw std::runtime_error("no gateway core");
    m_virtualPorts.push_back(core->GetPortManager().Create(port, true));
}

Gateway::Port::Port* RtcModule::GetVirtualPort(uint32_t index)
{
    return index < m_virtualPorts.size() ? m_virtualPorts[index].get() : nullptr;
}

uint32_t RtcModule::GetVirtualPortCount()
{
    return static_cast<uint32_t>(m_portMap.size());
}

Gateway::Port::IoBuffer* RtcModule::GetLinkIoBuffer()
{
    // No link port: nothing is sent or received. Asked on every step, so the
    // missing port is reported once, when the gateway is configured.
    Gateway::Port::Port* port = getChannel() ? getChannel()->FindPort() : nullptr;
    return port ? port->GetIoBuffer() : nullptr;
}

void RtcModule::CoreConfigured()
{
    Channel2Protocol::CoreConfigured();
    if (getChannel() != nullptr && getChannel()->FindPort() == nullptr)
        LOG4CXX_ERROR(GetLogger(), "port doesn't exist.");
}

void RtcModule::ModuleIdentified()
{
    FlagFile oldVersion(FlagFile::ErrorDirectory(), "rtc-software-version-old");
    // Version 4 raises the flag; version 5 removes one left by an earlier identification and also
    // marks the GPS time invalid.
    if (m_swVersion <= 4) {
        oldVersion.Set();
    } else {
        oldVersion.Clear();
        if (m_gps.IsGpsEnabled())
            m_gps.SetGpsInvalid();
    }
}

void RtcModule::TimeSyncToCore(const ptime& moduleTime, const ptime& requestTime, const ptime& receiveTime,
                               bool valid)
{
    if (!m_gps.IsGpsEnabled())
        return;
    try {
        // 2012 is refused and 2013 passes; the throw lands in the catch below, so a refused time
        // is logged and never reaches Sync.
        if (moduleTime.date().year() <= 2012)
            throw std::runtime_error("invalid time in RTC");
        // The module reports a single instant, so it fills both middle arguments, between the
        // request's time and the answer's arrival.
        m_gps.Sync(requestTime, moduleTime, moduleTime, receiveTime, valid);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "TimeSyncToCore() " << e.what());
    }
}

} // namespace protocol::Qv7
