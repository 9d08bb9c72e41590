#pragma once
// One end of the time module's packet link, as the packets see it: where the
// line bytes go, who reads the payloads of a received packet, and the
// packet queue of the master.
#include <cstdint>

#include "coprocessor/module/Packet.h"
#include "object/model/LoggerFwd.h"

namespace protocol::Qv7 {

template <class tDATA>
class Qv7Module {
public:
    using PacketType = Packet<tDATA, 0>;

    virtual ~Qv7Module() = default;

    // One line byte to the output of the link port.
    virtual void WriteByte(tDATA byte) = 0;
    // Handles the payload whose code byte is at the receive packet's read
    // position and answers its size in bytes (at least 1).
    virtual unsigned Payload(tDATA code) = 0;
    // Queues an identification request once, or again when forced.
    virtual void RequestIdentification(bool force) = 0;
    // The module refused the last packet.
    virtual void MarkNack() = 0;
    // The packet to append payload bytes to, with at least needed bytes of
    // room when a new packet can give them.
    virtual PacketType* OutgoingPacket(uint32_t needed) = 0;
    // The packet being received.
    virtual PacketType& IncomingPacket() = 0;
    // The owning protocol's logger.
    virtual log4cxx::LoggerPtr& GetLogger() = 0;
    virtual const log4cxx::LoggerPtr& GetLogger() const = 0;
    // Run at every step spent in the pause between exchanges.
    virtual void Idle() = 0;
    // Fills the outgoing queue right before each send; leaves at least one
    // packet in it.
    virtual void ProcessSendExtra() = 0;
};

} // namespace protocol::Qv7
