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

// Whether a complete primary frame (one a primary station sends: a fixed or
// variable frame with PRM set) lies in the receive ring at `offset` or
// after it. Octets that start no valid frame are passed over as the scan at
// the front drops them; an incomplete frame ends the search.
inline bool PrimaryFrameWaits(LinkConnection& c, uint32_t addressLength, uint32_t offset)
{
    const uint32_t count = c.GetReceivedCount();
    while (offset < count) {
        Frame f;
        const auto peek = [&c, offset](uint32_t i) { return c.PeekReceived(offset + i); };
        const Scan scan = ScanFront(peek, count - offset, addressLength, f);
        if (scan == Scan::Incomplete)
            return false;
        if (scan == Scan::Invalid) {
            ++offset;
            continue;
        }
        if (f.kind != Kind::Single && (f.control & kPrm))
            return true;
        offset += f.length;
    }
    return false;
}

// A primary station waits for the answer to each request it sends (all but
// user data sent without reply) before it sends the next. A request with a
// newer primary frame behind it in the receive ring is therefore stale: its
// primary has repeated it or given up on it, and an answer now would be
// taken for the answer to the newer one. Whether `f`, complete at the front,
// is such a request.
inline bool IsStaleRequest(LinkConnection& c, uint32_t addressLength, const Frame& f)
{
    if (f.kind == Kind::Single || !(f.control & kPrm))
        return false;
    if (f.kind == Kind::Variable && (f.control & kFunctionMask) == 4)
        return false;
    return PrimaryFrameWaits(c, addressLength, f.length);
}

// A request may also be made stale by one the line delivered already but
// the receive ring does not hold yet (the port's thread or the channel had
// not moved it: the process was held up, or the machine loaded). Answered
// now, the primary would take the answer for the answer to its newer
// request, and stay one answer behind from then on. So a link's answers wait
// until the ring holds what the line delivered, for kInputWaitSteps steps
// in a row at most: a line that never falls silent gets its answers all the
// same. Whether the step holds its answer back; `steps` counts the steps
// held in a row.
constexpr uint32_t kInputWaitSteps = 16;
inline bool HoldForWaitingInput(LinkConnection& c, uint32_t& steps)
{
    if (!c.IsInputWaiting()) {
        steps = 0;
        return false;
    }
    if (steps >= kInputWaitSteps)
        return false;
    ++steps;
    return true;
}

// One line for the stale requests a link dropped (`burst`, set to 0 after)
// before the request it answers now; nothing when there were none.
void ReportStaleRequests(const log4cxx::LoggerPtr& logger, uint32_t& burst);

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
