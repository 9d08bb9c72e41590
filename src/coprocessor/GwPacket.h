#pragma once
// One frame of the serial link to the I/O co-processor, as a value.
//
// On the wire: 0xAB; address (high nibble) and sub-address (low nibble);
// function code (high nibble), direction bit (bit 3) and toggle bit (bit 0);
// for function code 0 only: the data length N and N data bytes; then the sum
// of every earlier byte modulo 256. Multi-byte values inside the data are
// little-endian.
//
// The builders fill the fixed contents of each request; they do not touch the
// toggle and direction bits, which the link sets when it queues the packet.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "coprocessor/GwConf.h"

namespace Gateway::Port {
class SerialPortSetup;
}

// A received data packet whose contents cannot be used.
class PacketContentsException : public std::runtime_error {
public:
    PacketContentsException() : std::runtime_error("strange packet contents") {}
};

class GwPacket {
public:
    using Bytes = std::deque<uint8_t>;

    enum FunctionCode {
        FCODE_DATA = 0,
        FCODE_POLL = 4,
        FCODE_RESET_LINK = 5,
        FCODE_ACK = 8,
        FCODE_UNSUPPORTED = 9,
        FCODE_RESET_REQUEST = 10,
        FCODE_NACK = 15,
    };

    enum PacketType {
        PACKET_POLL = 21,
        PACKET_RESET_LINK = 22,
        PACKET_SEND_TIME = 23,
        PACKET_POLL_TIME = 24,
        PACKET_POLL_TIME_INV = 25,
        PACKET_POLL_DI = 26,
        PACKET_INDICATOR_PANEL = 27,
        PACKET_ANNOUNCIATOR = 28,
        PACKET_POLL_CLEAR_SETUP = 29,
        PACKET_RESET_DSP = 30,
    };

    static constexpr uint8_t StartByte = 0xAB;
    // The most data a frame can carry (one length byte).
    static constexpr std::size_t MaxData = 255;
    // The most bytes of one tunnelled-port request.
    static constexpr std::size_t MaxPortData = 248;

    // An empty packet; the caller sets every header field.
    GwPacket() = default;
    // The fixed contents of a request kind; PACKET_SEND_TIME and unknown
    // kinds leave the packet empty (the time request has its own builder).
    explicit GwPacket(PacketType kind);
    // The time request for a UTC time: milliseconds within the minute,
    // minute, hour, day, month, year modulo 100.
    explicit GwPacket(const boost::posix_time::ptime& utc);
    // Output command (address 8: first data byte 0x14) or LED command (any
    // other address: 0x01), then a and b.
    GwPacket(int address, uint8_t a, uint8_t b, uint8_t subAddress);
    // Serial-port setup of a tunnelled port.
    GwPacket(const Gateway::Port::SerialPortSetup& setup, uint32_t portIndex);
    // Module configuration requests.
    explicit GwPacket(const DiConf& conf);
    explicit GwPacket(const DoConf& conf);
    explicit GwPacket(const AiConf& conf);
    // Only address and function; the caller adds sub-address and data.
    GwPacket(int address, int function);
    // Decodes a complete received frame; see GetDecodeResult.
    explicit GwPacket(const Bytes& frame);

    int GetAddress() const { return mAddress; }
    void SetAddress(int address) { mAddress = address; }
    uint8_t GetSubAddress() const { return mSubAddress; }
    void SetSubAddress(uint8_t subAddress) { mSubAddress = subAddress; }
    int GetFunction() const { return mFunction; }
    void SetFunction(int function) { mFunction = function; }
    uint8_t GetToggleBit() const { return mToggleBit; }
    void SetToggleBit(uint8_t bit) { mToggleBit = bit; }
    uint8_t GetDirectionBit() const { return mDirectionBit; }
    void SetDirectionBit(uint8_t bit) { mDirectionBit = bit; }
    int GetLength() const { return mLength; }
    Bytes& Data() { return mData; }
    const Bytes& Data() const { return mData; }
    // 1 when the decoding builder took a frame with a correct sum, -1 when
    // the sum was wrong (nothing decoded), 0 for packets built otherwise.
    int GetDecodeResult() const { return mDecodeResult; }

    // The frame of the packet.
    Bytes ToBytes() const;
    // Hands the bytes of the frame, in order, to put(uint8_t).
    template <class Put>
    void Emit(Put put) const;

    // Sum modulo 256 of all bytes of frame except the last skipLast.
    static uint8_t Sum(const Bytes& frame, std::size_t skipLast);
    // PACKET_POLL_TIME_INV for a clock poll that asks for the validity
    // byte, PACKET_POLL for every other packet.
    PacketType GetKind() const;
    static const char* KindName(PacketType kind);

private:
    int mAddress = 0;
    uint8_t mSubAddress = 0;
    int mFunction = 0;
    uint8_t mToggleBit = 0;
    uint8_t mDirectionBit = 0;
    int mLength = 0;
    Bytes mData;
    int mDecodeResult = 0;
};

template <class Put>
void GwPacket::Emit(Put put) const
{
    uint8_t sum = StartByte;
    auto add = [&](uint8_t b) {
        put(b);
        sum = static_cast<uint8_t>(sum + b);
    };
    put(StartByte);
    add(static_cast<uint8_t>((mAddress << 4) | mSubAddress));
    add(static_cast<uint8_t>((mFunction << 4) | (mDirectionBit << 3) | mToggleBit));
    if (mFunction == FCODE_DATA) {
        add(static_cast<uint8_t>(mData.size()));
        for (uint8_t b : mData)
            add(b);
    }
    put(sum);
}
