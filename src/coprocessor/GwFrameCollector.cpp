/*
 * Cuts answer frames out of the received bytes: Extract draws bytes from the ring through Take,
 * checks start byte, length and sum, and keeps an unfinished frame in mPacketData between calls. A
 * finished frame stays there until Clear, and calling Extract again before that reports the same
 * frame.
 */
#include "coprocessor/GwFrameCollector.h"

#include <stdexcept>

#include "coprocessor/GwPacket.h"

void GetData(std::size_t count, GwRing& source, std::deque<uint8_t>& destination)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (source.IsEmpty())
            throw std::runtime_error("GetData() rSource.IsEmpty()");
        destination.push_back(source.Pop());
    }
}

bool GwFrameCollector::Take(std::size_t count, GwRing& source)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (source.IsEmpty())
            return false;
        mPacketData.push_back(source.Pop());
    }
    return true;
}

int GwFrameCollector::Extract(GwRing& source)
{
    for (;;) {
        // Four bytes are the shortest frame and also hold the length byte of a data frame.
        if (mPacketData.size() < 4) {
            if (!Take(4 - mPacketData.size(), source))
                return -1;
            continue;
        }
        if (mPacketData[0] != GwPacket::StartByte) {
            mPacketData.pop_front();
            continue;
        }
        // A data frame with 3 in its length byte is 3 + 5 = 8 bytes long.
        const std::size_t expected = (mPacketData[2] >> 4) == GwPacket::FCODE_DATA
                                         ? static_cast<std::size_t>(mPacketData[3]) + 5
                                         : 4;
        if (mPacketData.size() < expected) {
            if (!Take(expected - mPacketData.size(), source))
                return -1;
            continue;
        }
        // The last byte must equal the sum of all bytes before it, modulo 256.
        uint8_t sum = 0;
        for (std::size_t i = 0; i + 1 < expected; ++i)
            sum = static_cast<uint8_t>(sum + mPacketData[i]);
        if (sum == mPacketData[expected - 1]) {
            // Bytes behind the frame (left over from a resynchronisation)
            // follow a complete answer and are not kept.
            mPacketData.resize(expected);
            return 1;
        }
        mPacketData.pop_front();
    }
}
