/*
 * Runs the link as a state machine that advances by one Process call at a time. ReadyToSend fills
 * the queue and sends its front packet, WaitingForResponse moves link input into the receive
 * packet, and PollDelay idles until the next send is due. A complete answer passes through
 * TakeResponse, which runs the payload handlers and then retires the front packet unless a handler
 * marked a NACK. Handlers may queue new payloads meanwhile; these go into a later packet, because
 * the front one is already finalised.
 */
#include "coprocessor/module/Qv7MasterModule.h"

#include <mutex>

#include <log4cxx/logger.h>

#include "coprocessor/HexText.h"
#include "coprocessor/module/Payload.h"
#include "port/buffer/IoBuffer.h"

namespace protocol::Qv7 {

namespace {

// The dump of what a buffer holds, read without removing it.
std::string BufferDump(const Gateway::Port::Buffer& buffer)
{
    // The size is read once, so the caller must hold the buffer's mutex for the indices to stay
    // valid; both callers do.
    std::string text;
    const uint32_t size = buffer.Size();
    text.reserve(size * 3);
    for (uint32_t i = 0; i < size; ++i)
        AppendHexByte(text, static_cast<uint8_t>(buffer.at(i)));
    return text;
}

} // namespace

template <class tDATA>
Qv7MasterModule<tDATA>::Qv7MasterModule(uint32_t packetCapacity, uint32_t receiveCapacity)
    : m_packetCapacity(packetCapacity), m_inPacket(this, receiveCapacity)
{
}

template <class tDATA>
Qv7MasterModule<tDATA>::~Qv7MasterModule() = default;

template <class tDATA>
int Qv7MasterModule<tDATA>::Process()
{
    // Tested before the input is read, so an answer still lying in the buffer at expiry is not
    // taken; the next send clears it. The front packet stays queued for that send.
    if (m_state == WaitingForResponse && m_responseTimer.IsExpired()) {
        m_responseTimer.Restart();
        m_state = ReadyToSend;
        return ResponseTimeout;
    }

    if (m_state == WaitingForResponse) {
        Gateway::Port::IoBuffer* io = GetLinkIoBuffer();
        Gateway::Port::Buffer* in = io != nullptr ? io->GetIn() : nullptr;
        if (in == nullptr)
            return Waiting;
        // The lock is held through TakeResponse too, and so while the payload handlers run.
        std::lock_guard<Gateway::Port::Buffer::Mutex> hold(in->GetMutex());
        while (!in->IsEmpty()) {
            // The receive packet keeps its bytes and escape state between calls, so a frame may
            // arrive spread over several steps.
            const int received = m_inPacket.ReceiveByte(static_cast<tDATA>(in->Pop()));
            // A full packet keeps taking bytes until its END, so that the
            // rest of an overlong frame is not read as a packet of its own.
            if (received != PacketType::Complete)
                continue;
            // A frame counts as the answer only if its END was the last byte buffered. With two
            // whole frames waiting, the first is dropped below and the second is taken.
            if (in->IsEmpty()) {
                TakeResponse();
                m_state = PollDelay;
                m_pollDelayTimer.Restart();
                return Done;
            }
            LOG4CXX_ERROR(this->GetLogger(),
                          "there seems to be more data in incoming buffer, dropping packet... " << BufferDump(*in));
            m_inPacket.Reset(false);
        }
        return Waiting;
    }

    // Falls through to the send below, so the step that sees the pause expire also sends.
    if (m_state == PollDelay && m_pollDelayTimer.IsExpired())
        m_state = ReadyToSend;

    if (m_state == ReadyToSend) {
        m_inPacket.Reset(false);
        DropStaleInput();
        m_responseTimer.Restart();
        // Comes before ProcessSendExtra, so on the first send the identification request is the
        // first payload of the packet.
        RequestIdentification(false);
        this->ProcessSendExtra();
        if (m_outQueue.empty())
            OutgoingPacket(0);  // a bare header rather than no request at all
        // On a resend Finalize adds no second CRC, so the same bytes go out again.
        m_outQueue.front()->Send();
        m_state = WaitingForResponse;
        return Waiting;
    }

    this->Idle();
    return Done;
}

template <class tDATA>
void Qv7MasterModule<tDATA>::TakeResponse()
{
    // An overlong packet is reported by its own message, as the CRC of a truncated one means
    // nothing. Any complete frame ends the exchange, even one with a bad CRC; only a timeout or a
    // NACK keeps the front packet.
    if (m_inPacket.IsOverflowed()) {
        LOG4CXX_ERROR(this->GetLogger(), "packet longer than " << m_inPacket.GetBuffer().GetCapacity()
                                                               << " bytes, dropped");
    } else {
        switch (m_inPacket.CheckCrc()) {
        case -1:
            LOG4CXX_ERROR(this->GetLogger(), "bad crc");
            break;
        case -3:
            LOG4CXX_ERROR(this->GetLogger(), "no data");
            break;
        default:
            // Requests built by OutgoingPacket carry the master bit, so an echo of one is not read
            // as an answer.
            if (!m_inPacket.IsFromMaster())
                m_inPacket.ProcessPayloads();
            break;
        }
    }
    // A refused packet stays at the front and goes out once more; the mark
    // is spent on it, so the next answer decides again.
    if (m_nackMark) {
        m_nackMark = false;
    } else if (!m_outQueue.empty()) {
        m_outQueue.pop_front();
    }
}

template <class tDATA>
void Qv7MasterModule<tDATA>::DropStaleInput()
{
    Gateway::Port::IoBuffer* io = GetLinkIoBuffer();
    Gateway::Port::Buffer* in = io != nullptr ? io->GetIn() : nullptr;
    if (in == nullptr)
        return;
    // One lock spans the dump and Clear, so no byte arriving in between is discarded unlogged.
    std::lock_guard<Gateway::Port::Buffer::Mutex> hold(in->GetMutex());
    if (in->IsEmpty())
        return;
    // Bytes that are there before the request goes out cannot answer it
    // (a late answer to a packet that timed out); taken as the answer they
    // would pair every later answer with the wrong request.
    LOG4CXX_ERROR(this->GetLogger(), "stale data in incoming buffer before sending, dropping..." << BufferDump(*in));
    in->Clear();
}

template <class tDATA>
typename Qv7MasterModule<tDATA>::PacketType* Qv7MasterModule<tDATA>::OutgoingPacket(uint32_t needed)
{
    // A finalised packet must not grow, since its CRC is already in place. A needed of 0 accepts
    // any open packet, however full.
    if (m_outQueue.empty() || m_outQueue.back()->IsFinalised() ||
        (needed != 0 && m_outQueue.back()->Room() < needed)) {
        auto packet = std::make_unique<PacketType>(this, m_packetCapacity);
        packet->Reset(true);
        packet->SetFromMaster(true);
        m_outQueue.push_back(std::move(packet));
    }
    PacketType* back = m_outQueue.back().get();
    // The packet is returned even when too small, and its Push drops what does not fit, so writers
    // of variable length must check Room themselves.
    if (back->Room() < needed)
        LOG4CXX_DEBUG(this->GetLogger(), "Event won't fit in buffer!");
    return back;
}

template <class tDATA>
void Qv7MasterModule<tDATA>::RequestIdentification(bool force)
{
    // One unforced request is enough, because an unanswered packet stays queued and is sent again.
    if (!m_identRequested || force)
        OutgoingPacket(1)->Push(static_cast<tDATA>(payload::GET_IDENTIFICATION));
    m_identRequested = true;
}

template <class tDATA>
void Qv7MasterModule<tDATA>::MarkNack()
{
    m_nackMark = true;
}

template <class tDATA>
bool Qv7MasterModule<tDATA>::PayloadFits(uint32_t size, const char* name)
{
    // Available counts from the payload's code byte, with the CRC already removed, so size must
    // include the code byte. A caller that then returns Available moves the reader to the packet's
    // end.
    if (m_inPacket.Available() >= size)
        return true;
    LOG4CXX_ERROR(this->GetLogger(), name << " of " << size << " bytes runs past the end of the packet ("
                                          << m_inPacket.Available() << " bytes left), dropped");
    return false;
}

template <class tDATA>
unsigned Qv7MasterModule<tDATA>::Identification(unsigned expectedId, unsigned expectedVersion)
{
    if (!PayloadFits(payload::IdentificationSize, payload::Name(payload::IDENTIFICATION)))
        return m_inPacket.Available();
    if (static_cast<unsigned>(m_inPacket.PayloadByte(1)) != expectedId)
        return payload::IdentificationSize;
    // Stored before the two hooks below run, because SendConfiguration may choose its payloads by
    // version.
    m_swVersion = static_cast<uint8_t>(m_inPacket.PayloadByte(2));
    LOG4CXX_INFO(this->GetLogger(), "RtcSlaveModule is identified, SW version: " << static_cast<unsigned>(m_swVersion));
    if (m_swVersion < expectedVersion)
        LOG4CXX_WARN(this->GetLogger(), "RTC module software is outdated");
    else if (m_swVersion > expectedVersion)
        LOG4CXX_WARN(this->GetLogger(), "RTU software is outdated");
    ModuleIdentified();
    SendConfiguration();
    return payload::IdentificationSize;
}

// The header declares this instantiation extern, so the member definitions are compiled here;
// another byte type needs its own line.
template class Qv7MasterModule<uint8_t>;

} // namespace protocol::Qv7
