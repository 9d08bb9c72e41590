#pragma once
// What the three FT1.2 link procedures share: the frame scan on a
// connection's receive ring, copying a received ASDU out, sending a fixed
// frame, and the checks of the line's settings.
#include <cstdint>

#include "iec/ft12/Ft12.h"
#include "iec/link104/LinkConnection.h"

namespace Iec::Ft12 {

inline Scan ScanConnection(LinkConnection& c, uint32_t addressLength, Frame& frame)
{
    return ScanFront([&c](uint32_t i) { return c.PeekReceived(i); }, c.GetReceivedCount(), addressLength, frame);
}

inline void CopyAsdu(LinkConnection& c, const Frame& f, uint8_t* out)
{
    for (uint32_t i = 0; i < f.asduLength; ++i)
        out[i] = c.PeekReceived(f.asduOffset + i);
}

inline void SendFixedFrame(LinkConnection& c, uint8_t control, uint32_t address, uint32_t addressLength)
{
    uint8_t frame[8];
    c.SendData(frame, static_cast<uint32_t>(EncodeFixed(control, address, addressLength, frame, sizeof frame)));
}

// A link-address length of 1 or 2 octets; any other is refused with a
// warning and 1 stands in.
uint32_t CheckAddressLength(uint32_t addressLength, const log4cxx::LoggerPtr& logger);
// A timeout of 0 would make every wait expire at once: refused with a
// warning naming the setting, and the fallback stands in.
uint32_t CheckTimeout(uint32_t milliseconds, uint32_t fallback, const char* name, const log4cxx::LoggerPtr& logger);
// An ASDU longer than a frame carries is refused with a warning (true).
bool RefuseLongAsdu(uint32_t asduLength, uint32_t addressLength, const log4cxx::LoggerPtr& logger);

} // namespace Iec::Ft12
