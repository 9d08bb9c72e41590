/*
 * Fits the three FT1.2 link procedures to the CIecLinkLayer interface. Each constructor gives its
 * procedure the host and connection that the base class has already built over one port buffer.
 * From then on main() runs one step of the procedure and passes its result back as a link layer
 * message. The balanced link and the unbalanced master also work out how long the next step can
 * wait, from the time left on that buffer's timers.
 */
#include "iec/ft12/CIec101LinkLayers.h"

#include <exception>

#include "iec/ft12/Ft12Link.h"
#include "object/settings/Settings.h"

namespace {

using Message = CIecLinkLayer::ELinkLayerMessage;

// Converts by number, so both enums must give the same event the same value.
Message ToMessage(Iec::LinkResult r) { return static_cast<Message>(r); }

Iec::BalancedLinkConfig BalancedConfig(uint32_t linkAddress, uint32_t linkAddressLength, uint32_t pollingTimeout,
                                       uint32_t timeoutRemoveCount, bool isMaster)
{
    Iec::BalancedLinkConfig c;
    c.linkAddress = linkAddress;
    c.linkAddressLength = linkAddressLength;
    c.pollingTimeoutMs = pollingTimeout;
    // Counts every send, not just the repeats: 3 means one send and two repetitions, while 0 and 1
    // both mean none.
    c.repetitionCount = timeoutRemoveCount;
    c.isMaster = isMaster;
    // Both options have defaults in the option table; a settings object
    // without them (a tool, a test) keeps these.
    try {
        auto& settings = Gateway::System::Settings::Instance();
        // An exception at this option skips the next one too; both then keep their defaults and
        // the link is still built.
        if (settings.count("protocol.iec101b.tdc-workaround"))
            c.tdcWorkaround = settings["protocol.iec101b.tdc-workaround"].as<bool>();
        // With 0 the link paces its status requests by the polling timeout.
        if (settings.count("protocol.iec101b.dfc-delay"))
            c.dfcDelayMs = settings["protocol.iec101b.dfc-delay"].as<uint32_t>();
    } catch (const std::exception&) {
    }
    return c;
}

} // namespace

CIec101BalancedLinkLayer::CIec101BalancedLinkLayer(uint32_t linkAddress, uint32_t linkAddressLength,
                                                   uint32_t pollingTimeout, uint32_t timeoutRemoveTime,
                                                   uint32_t timeoutRemoveCount, bool isMaster)
    : CIec101LinkLayerBase(pollingTimeout, timeoutRemoveTime),
      m_link(m_host, m_connection,
             BalancedConfig(linkAddress, linkAddressLength, pollingTimeout, timeoutRemoveCount, isMaster))
{
}

// After AsduReceived the frame stays in the receive ring until AsduProcessed() removes it and,
// where due, confirms it. Call that before the next step, which would otherwise find the same
// frame again.
CIecLinkLayer::ELinkLayerMessage CIec101BalancedLinkLayer::main(int32_t resetRequest, uint8_t* rxAsdu,
                                                                uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                                                                uint8_t* txAsdu, uint32_t txAsduLength, bool)
{
    return ToMessage(m_link.Step(resetRequest, rxAsdu, rxAsduLength, rxAsduCapacity, txAsdu, txAsduLength));
}

uint32_t CIec101BalancedLinkLayer::GetMaxAsduLength() const
{
    // Read from the link's configuration, not the constructor argument, because the link corrects
    // the length: 3 becomes 1, giving 253 octets.
    return Iec::Ft12::MaxAsdu(m_link.GetConfig().linkAddressLength);
}

CIec101UBLinkLayerMaster::CIec101UBLinkLayerMaster(uint32_t linkAddress, uint32_t linkAddressLength,
                                                   uint32_t pollingTimeout, uint32_t communicationDelay, bool is103)
    : CIec101LinkLayerBase(pollingTimeout, 0),
      m_link(m_host, m_connection, {linkAddress, linkAddressLength, communicationDelay, is103})
{
    // The port buffer already answers a zero receive timeout with its
    // default; say so, as the balanced link does for the same setting.
    Iec::Ft12::CheckTimeout(pollingTimeout, 1500, "Polling timeout", m_host.GetLinkLogger());
}

CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerMaster::main(int32_t resetRequest, uint8_t* rxAsdu,
                                                                uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                                                                uint8_t* txAsdu, uint32_t txAsduLength, bool)
{
    return ToMessage(m_link.Step(resetRequest, rxAsdu, rxAsduLength, rxAsduCapacity, txAsdu, txAsduLength));
}

uint32_t CIec101UBLinkLayerMaster::GetMaxAsduLength() const
{
    return Iec::Ft12::MaxAsdu(m_link.GetConfig().linkAddressLength);
}

CIec101UBLinkLayerSlave::CIec101UBLinkLayerSlave(uint32_t linkAddress, uint32_t linkAddressLength,
                                                 uint32_t communicationDelay)
    : CIec101LinkLayerBase(0, 0), m_link(m_host, m_connection, {linkAddress, linkAddressLength, communicationDelay})
{
}

// The secondary station's step takes no reset request, so the first argument is ignored.
CIecLinkLayer::ELinkLayerMessage CIec101UBLinkLayerSlave::main(int32_t, uint8_t* rxAsdu, uint32_t* rxAsduLength,
                                                               uint32_t rxAsduCapacity, uint8_t* txAsdu,
                                                               uint32_t txAsduLength, bool)
{
    return ToMessage(m_link.Step(rxAsdu, rxAsduLength, rxAsduCapacity, txAsdu, txAsduLength));
}

uint32_t CIec101UBLinkLayerSlave::GetMaxAsduLength() const
{
    return Iec::Ft12::MaxAsdu(m_link.GetConfig().linkAddressLength);
}

// With 400 ms of receive time and 2000 ms of idle time left, a link awaiting an answer is due in
// 400. A connected link with nothing to do is due in 2000, or at once if an ASDU is offered and
// communication is good.
int64_t CIec101BalancedLinkLayer::MsUntilDue(bool asduOffered)
{
    return m_link.MsUntilDue(m_portBuffer->ReceiveRemainingMs(), m_portBuffer->IdleRemainingMs(), asduOffered);
}

int64_t CIec101UBLinkLayerMaster::MsUntilDue()
{
    return m_link.MsUntilDue(m_portBuffer->ReceiveRemainingMs());
}
