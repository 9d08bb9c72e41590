#pragma once
// Finds the co-processor's answer frames in the stream of received bytes.
//
// Bytes are taken from the receive ring only as far as the frame at the
// front needs them. A front byte that is not 0xAB, or a frame whose sum does
// not match, costs one byte and the search starts again at the next byte, so
// a correct frame that follows noise is still found. What is gathered of an
// incomplete frame stays for the next call.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "port/buffer/CircularBuffer.h"

using GwRing = libcpp::Communication::CircularBuffer<unsigned char>;

// Moves count bytes from the front of source to the end of destination;
// raises std::runtime_error "GetData() rSource.IsEmpty()" when the ring runs
// empty first (the bytes moved so far stay moved).
void GetData(std::size_t count, GwRing& source, std::deque<uint8_t>& destination);

class GwFrameCollector {
public:
    // 1: a complete frame with a correct sum is held (Frame() is exactly that
    // frame); -1: more bytes are needed.
    int Extract(GwRing& source);
    const std::deque<uint8_t>& Frame() const { return mPacketData; }
    std::size_t Size() const { return mPacketData.size(); }
    void Clear() { mPacketData.clear(); }

private:
    // Moves up to count bytes; true when all of them came.
    bool Take(std::size_t count, GwRing& source);

    std::deque<uint8_t> mPacketData;
};
