#pragma once
// The protocol that drives the external RTC/GPS time module over its packet
// link: one master on the module's channel ("Rtc"), polled by a Channel2.
// It identifies the module, configures its serial ports and its GPS
// receiver port, makes the module's serial ports 0 to 2 appear as gateway
// ports (3, 4 and 5 in the boards' setups) and keeps the system clock on the
// module's GPS time through its clock discipline.
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "coprocessor/clock/GpsSyncModule.h"
#include "coprocessor/module/RtcMasterModule.h"
#include "port/Port.h"
#include "protocol/Channel2Protocol.h"

namespace protocol::Qv7 {

class RtcModule : public Channel2Protocol, public RtcMasterModule<uint8_t> {
public:
    // Packet sizes of the module link.
    static constexpr uint32_t PacketCapacity = 30;
    static constexpr uint32_t ReceiveCapacity = 512;

    // Configures everything from the protocol setup and the board setup and
    // marks the protocol initialised.
    RtcModule(CChannel* channel, CSetupProtocol* setup, const SetupNode& node);
    ~RtcModule() override;

    log4cxx::LoggerPtr& GetLogger() override { return CProtocol::GetLogger(); }
    const log4cxx::LoggerPtr& GetLogger() const override { return CProtocol::GetLogger(); }
    uint32_t GetProtocolKind() const override { return KIND_RTC_MODULE; }
    void Configure(const SetupNode& protocolNode) override;
    // Reports a channel without link port, once.
    void CoreConfigured() override;
    // The module speaks UTC, whatever the setup says.
    void ConfigureTimezone(const SetupNode& protocolNode) override;
    // Marks the GPS time invalid, then the common removal.
    void RemoveFromPolling() override;
    ProcessReturnValue Process() override;
    // A step is due when the next packet goes out (at once, or when the
    // pause after an answer ends) or when the answer's time is up; the
    // answer's bytes ask for a step of their own.
    std::chrono::milliseconds NextDeadline() override;

    // Makes the gateway port named portIndex reachable through module port
    // rtcPort: a virtual port that shares that port's buffers and setup. The
    // module port numbers on the link are the positions in call order.
    void AddVirtualPort(uint32_t portIndex, uint32_t rtcPort);

    GpsSyncModule& GetGpsSync() { return m_gps; }
    Gateway::Port::Port* GetVirtualPort(uint32_t index) override;
    uint32_t GetVirtualPortCount() override;

protected:
    void ModuleIdentified() override;
    void TimeSyncToCore(const ptime& moduleTime, const ptime& requestTime, const ptime& receiveTime,
                        bool valid) override;
    log4cxx::LoggerPtr& GetModuleLogger() override { return m_moduleLogger; }
    time_duration GetSyncInterval() override { return m_gps.GetSyncInterval(); }
    Gateway::Port::IoBuffer* GetLinkIoBuffer() override;
    void LowPower() override {}

private:
    std::vector<Gateway::Port::PortPtr> m_virtualPorts;
    std::map<uint32_t, uint32_t> m_portMap;
    log4cxx::LoggerPtr m_moduleLogger;
    GpsSyncModule m_gps;
};

} // namespace protocol::Qv7
