#pragma once
// Packets of the time module's packet link. A packet buffer holds the
// unescaped bytes of one packet: a header byte, the payloads (each beginning
// with its code byte) and a trailing CRC-8 of everything before it. A packet
// adds the receive state (escape seen, read position of the payload reader)
// and the send state (finalised: the CRC is appended and the bytes no longer
// change, so a packet sent again goes out identical).
#include <cstdint>
#include <memory>

#include "coprocessor/module/Crc8.h"
#include "coprocessor/module/Slip.h"

namespace protocol::Qv7 {

template <class tDATA>
class Qv7Module;

// A byte buffer of fixed capacity.
template <class tDATA>
class PacketBufferBase {
public:
    virtual ~PacketBufferBase() = default;
    // Length 0.
    virtual void Clear() = 0;
    virtual uint32_t GetLength() const = 0;
    virtual tDATA* GetData() = 0;
    virtual const tDATA* GetData() const = 0;
    virtual uint32_t GetCapacity() const = 0;
    // 0 stored; -1 when the buffer is full and the byte was not stored.
    virtual int Push(tDATA byte) = 0;
    // Drops the last byte (nothing when empty).
    virtual void Pop() = 0;
};

// The second parameter does not size the storage; the capacity is given to
// the constructor.
template <class tDATA, unsigned tSIZE = 0>
class PacketBuffer final : public PacketBufferBase<tDATA> {
public:
    explicit PacketBuffer(uint32_t capacity) : m_data(new tDATA[capacity]), m_capacity(capacity) {}
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    void Clear() override { m_length = 0; }
    uint32_t GetLength() const override { return m_length; }
    tDATA* GetData() override { return m_data.get(); }
    const tDATA* GetData() const override { return m_data.get(); }
    uint32_t GetCapacity() const override { return m_capacity; }
    int Push(tDATA byte) override
    {
        if (m_length >= m_capacity)
            return -1;
        m_data[m_length++] = byte;
        return 0;
    }
    void Pop() override
    {
        if (m_length > 0)
            --m_length;
    }

private:
    std::unique_ptr<tDATA[]> m_data;
    uint32_t m_capacity;
    uint32_t m_length = 0;
};

template <class tDATA>
class PacketBase {
public:
    // The owner is not owned; it receives the bytes of Send and the payloads
    // of ProcessPayloads.
    explicit PacketBase(Qv7Module<tDATA>* owner) : m_owner(owner) {}
    virtual ~PacketBase() = default;
    PacketBase(const PacketBase&) = delete;
    PacketBase& operator=(const PacketBase&) = delete;

    virtual PacketBufferBase<tDATA>& GetBuffer() = 0;

protected:
    Qv7Module<tDATA>* m_owner;
};

template <class tDATA, unsigned tSIZE = 0>
class Packet final : public PacketBase<tDATA> {
    static_assert(sizeof(tDATA) == 1, "the link carries bytes");

public:
    // Results of ReceiveByte.
    enum Received : int {
        Stored = -1,         // the byte went into the packet
        EscapeSeen = -2,     // the next byte is an escaped one
        EmptyEnd = -3,       // END on an empty packet: a leading or repeated END
        Complete = 0,        // END after packet bytes
        Full = 1,            // the packet is full; the byte was lost
    };

    Packet(Qv7Module<tDATA>* owner, uint32_t capacity) : PacketBase<tDATA>(owner), m_buffer(capacity)
    {
        Reset(false);
    }

    PacketBufferBase<tDATA>& GetBuffer() override { return m_buffer; }
    const PacketBufferBase<tDATA>& GetBuffer() const { return m_buffer; }

    // Empties the packet for a new receive or send; withHeader appends a 0x00
    // header byte.
    void Reset(bool withHeader)
    {
        m_buffer.Clear();
        m_readIndex = 1;
        m_escape = false;
        m_finalised = false;
        m_overflow = false;
        if (withHeader)
            m_buffer.Push(0x00);
    }

    // Feeds one received line byte.
    int ReceiveByte(tDATA byte)
    {
        if (m_escape) {
            m_escape = false;
            if (byte == slip::EscEnd)
                byte = slip::End;
            else if (byte == slip::EscEsc)
                byte = slip::Esc;
            return Store(byte);
        }
        if (byte == slip::End)
            return m_buffer.GetLength() == 0 && !m_overflow ? EmptyEnd : Complete;
        if (byte == slip::Esc) {
            m_escape = true;
            return EscapeSeen;
        }
        return Store(byte);
    }

    // Bytes were lost since the last Reset because the packet was full.
    bool IsOverflowed() const { return m_overflow; }

    // -3 empty; -1 the last byte is not the CRC-8 of the bytes before it; 0 good.
    int CheckCrc() const
    {
        const uint32_t length = m_buffer.GetLength();
        if (length == 0)
            return -3;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(m_buffer.GetData());
        return Crc8(data, length - 1) == data[length - 1] ? 0 : -1;
    }

    // Hands every payload of a received packet, in order, to the owner's
    // Payload, which answers how many bytes its payload takes (at least 1).
    void ProcessPayloads()
    {
        DropLast();  // the CRC
        if (m_buffer.GetLength() <= 1)
            return;
        while (m_readIndex < m_buffer.GetLength()) {
            const unsigned size = this->m_owner->Payload(m_buffer.GetData()[m_readIndex]);
            m_readIndex += size > 0 ? size : 1;
        }
    }

    // Bit 3 of the header marks a packet sent by the master.
    bool IsFromMaster() const { return m_buffer.GetLength() > 0 && (m_buffer.GetData()[0] & 0x08) != 0; }
    void SetFromMaster(bool fromMaster)
    {
        if (m_buffer.GetLength() == 0)
            return;
        tDATA& header = m_buffer.GetData()[0];
        header = static_cast<tDATA>(fromMaster ? (header | 0x08) : (header & ~0x08));
    }

    // Room for payload bytes while one byte stays reserved for the CRC.
    uint32_t Room() const
    {
        const uint32_t used = m_buffer.GetLength() + 1;
        return used < m_buffer.GetCapacity() ? m_buffer.GetCapacity() - used : 0;
    }

    // Appends a byte; a full packet drops it without report.
    void Push(tDATA byte) { m_buffer.Push(byte); }

    // Appends the n low bytes of value, least significant first; -1 at the
    // first byte that does not fit (the rest is not written), else 0.
    int PushValue(uint32_t n, uint32_t value)
    {
        for (uint32_t i = 0; i < n; ++i) {
            if (m_buffer.Push(static_cast<tDATA>(i < 4 ? (value >> (8 * i)) & 0xFF : 0)) != 0)
                return -1;
        }
        return 0;
    }

    bool IsFinalised() const { return m_finalised; }

    // Appends the CRC once: -1 when already finalised or when the buffer is
    // full (no CRC appended), else 0.
    int Finalize()
    {
        if (m_finalised)
            return -1;
        m_finalised = true;
        const uint32_t length = m_buffer.GetLength();
        if (length >= m_buffer.GetCapacity())
            return -1;
        m_buffer.Push(static_cast<tDATA>(Crc8(reinterpret_cast<const uint8_t*>(m_buffer.GetData()), length)));
        return 0;
    }

    // Finalises the packet and writes its frame through the owner.
    void Send()
    {
        Finalize();
        Encode();
    }

    void Encode()
    {
        Qv7Module<tDATA>* owner = this->m_owner;
        slip::Encode(reinterpret_cast<const uint8_t*>(m_buffer.GetData()), m_buffer.GetLength(),
                     [owner](uint8_t byte) { owner->WriteByte(static_cast<tDATA>(byte)); });
    }

    void DropLast() { m_buffer.Pop(); }

    // The payload reader's view: the position of the current payload's code
    // byte, the bytes from there to the end of the packet, and byte k of the
    // current payload (0 beyond the end; readers test Available first).
    uint32_t GetReadIndex() const { return m_readIndex; }
    uint32_t Available() const
    {
        return m_readIndex < m_buffer.GetLength() ? m_buffer.GetLength() - m_readIndex : 0;
    }
    tDATA PayloadByte(uint32_t k) const
    {
        return k < Available() ? m_buffer.GetData()[m_readIndex + k] : tDATA{0};
    }

private:
    int Store(tDATA byte)
    {
        if (m_buffer.Push(byte) != 0) {
            m_overflow = true;
            return Full;
        }
        return Stored;
    }

    uint32_t m_readIndex = 1;
    bool m_escape = false;
    bool m_finalised = false;
    bool m_overflow = false;
    PacketBuffer<tDATA, tSIZE> m_buffer;
};

} // namespace protocol::Qv7
