#pragma once
// The setup object of the hub-line boards: builds the setup model from the
// binary setup file like the RTU board, without the I/O co-processor's
// module blocks, and adds the board's fixed channels: the module channel
// "Rtc" to the RTC/GPS time module (protocol "RtcMaster") and the auxiliary
// channel "Usb", an IEC 60870-5-101 slave ("101S") on the USB gadget serial
// port. Neither is in the channel list; the core builds both itself.
//
// Never made alone: PcSetup and VoipacQv7Setup make the module channel in
// their constructors.
#include <cstdint>
#include <memory>

#include "setup/reader/CQv3Setup.h"

class Qv7HubSetup : public CQv3Setup {
public:
    static constexpr uint32_t kDefaultPortCount = 14;

    ~Qv7HubSetup() override;

    // As the RTU board's fill, except: a port channel takes the port's
    // comment when it has one; the "Usb" channel is made after the port
    // channels (a new one on every fill); a status DI's comment is entered
    // for its protocol; an IEC 60870-5-104 master's channel takes protocols
    // out of polling after one timeout; the formula protocol has device
    // number 0 and also gets slave links; subdevices of the module ports 100
    // and 101 make nothing.
    void fillGatewaySetupStructures() override;
    CSetupChannel* getModuleChannel() override { return m_moduleChannel.get(); }
    // Null until the first fill.
    CSetupChannel* getAuxiliaryChannel() override { return m_auxiliaryChannel.get(); }
    void setPortCount(uint32_t portCount) override { m_portCount = portCount; }
    // Type 300, comment "RtcMaster".
    std::unique_ptr<CSetupProtocol> createModuleProtocol() override;
    // "Rtc" on serial port 14 at 115200 baud with hardware flow control;
    // replaces the module channel.
    CSetupChannel* createModuleChannel() override;
    uint32_t getPortCount() const override { return m_portCount; }

protected:
    // No module channel, no auxiliary channel, 14 ports.
    Qv7HubSetup();

private:
    std::unique_ptr<CSetupChannel> createAuxiliaryChannel();

    std::unique_ptr<CSetupChannel> m_moduleChannel;
    CSetupProtocol* m_moduleProtocol = nullptr;  // held by the module channel
    uint32_t m_portCount = kDefaultPortCount;
    std::unique_ptr<CSetupChannel> m_auxiliaryChannel;
};
