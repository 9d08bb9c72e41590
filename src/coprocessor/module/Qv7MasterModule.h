#pragma once
// Master end of the time module's packet link. It sends one packet, waits for
// one packet in answer (or the response timeout), pauses, and sends the next;
// all of it in the caller's polling step, which it never blocks: Process
// tests its two timers and the link port's input buffer and returns.
//
// Outgoing packets wait in a queue: the front one is the packet being sent
// and answered (sent again, byte for byte, after a timeout), the back one the
// packet being filled by the payload writers.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "coprocessor/module/Qv7Module.h"
#include "system/time/Timer.h"

namespace Gateway::Port {
class IoBuffer;
}

namespace protocol::Qv7 {

template <class tDATA>
class Qv7MasterModule : public Qv7Module<tDATA> {
public:
    using typename Qv7Module<tDATA>::PacketType;

    // Process results, the values of the protocol framework's step result.
    enum ProcessResult : int { ResponseTimeout = -1, Waiting = 0, Done = 1 };
    // m_state values.
    enum State : int { WaitingForResponse = 0, PollDelay = 1, ReadyToSend = 2 };

    // packetCapacity: bytes of every outgoing packet; receiveCapacity: bytes
    // of the receive packet.
    Qv7MasterModule(uint32_t packetCapacity, uint32_t receiveCapacity);
    ~Qv7MasterModule() override;
    Qv7MasterModule(const Qv7MasterModule&) = delete;
    Qv7MasterModule& operator=(const Qv7MasterModule&) = delete;

    // One step: -1 response timeout (the front packet goes out again at the
    // next send), 0 waiting for a response or a packet was just sent, 1 a
    // response was taken or the master pauses between exchanges.
    int Process();

    void RequestIdentification(bool force) override;
    void MarkNack() override;
    PacketType* OutgoingPacket(uint32_t needed) override;
    PacketType& IncomingPacket() override { return m_inPacket; }

    // Handler of an identification payload: stores the software version when
    // the module id is the expected one, reports a version other than the
    // expected one, then runs ModuleIdentified and SendConfiguration.
    // Answers the payload size.
    unsigned Identification(unsigned expectedId, unsigned expectedVersion);

    // Module software version from the last valid identification (0 before).
    uint8_t GetSwVersion() const { return m_swVersion; }
    int GetState() const { return m_state; }
    std::size_t QueuedPackets() const { return m_outQueue.size(); }

protected:
    virtual void ModuleIdentified() {}
    virtual void SendConfiguration() = 0;
    // The buffers of the port the module hangs on (null when there is none);
    // the input buffer must be a thread-safe buffer.
    virtual Gateway::Port::IoBuffer* GetLinkIoBuffer() = 0;

    // True when the current payload of the receive packet holds size bytes;
    // otherwise logs the payload as cut off (it runs past the end of the
    // packet) and the caller skips the rest of the packet.
    bool PayloadFits(uint32_t size, const char* name);

    libcpp::Timer m_responseTimer{2000};
    int m_state = ReadyToSend;
    bool m_identRequested = false;
    uint8_t m_swVersion = 0;
    uint32_t m_packetCapacity;
    bool m_nackMark = false;
    std::deque<std::unique_ptr<PacketType>> m_outQueue;
    PacketType m_inPacket;
    libcpp::Timer m_pollDelayTimer{0};

private:
    // A complete packet was received as the answer to the front packet.
    void TakeResponse();
    // Empties the input buffer of bytes that arrived before the next request.
    void DropStaleInput();
};

extern template class Qv7MasterModule<uint8_t>;

} // namespace protocol::Qv7
