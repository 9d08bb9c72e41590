#include "protocol/TransparentChannel.h"

#include <algorithm>
#include <sstream>

#include <log4cxx/logger.h>

#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/StepSchedule.h"

namespace {

uint32_t SendRoom(Gateway::Port::Port& port)
{
    const Gateway::Port::Buffer* out = port.GetIoBuffer()->GetOut();
    const uint32_t capacity = out->Capacity();
    const uint32_t size = out->Size();
    return capacity > size ? capacity - size : 0;
}

} // namespace

TransparentChannel::TransparentChannel(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node)
    : CChannel(gateway, setup, node), m_copy(new uint8_t[CopySize])
{
}

TransparentChannel::~TransparentChannel() = default;

void TransparentChannel::channelMain()
{
    // A step on receive (through the strand) and the main tick's step may
    // come at once on two threads: one at a time keeps the bytes in order.
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_ports.empty())
        return;
    uint8_t* const copy = m_copy.get();
    for (const auto& from : m_ports) {
        if (!from->IsOpen())
            continue;
        // No more than every open receiver's send ring has room for: a full
        // ring would overwrite bytes not yet sent. What stays in the input
        // waits for the next step (and a TCP sender is held by its window).
        uint32_t room = CopySize;
        for (const auto& to : m_ports)
            if (to != from && to->IsOpen())
                room = std::min(room, SendRoom(*to));
        if (room == 0)
            continue;
        const uint32_t count = from->GetIoBuffer()->GetIn()->PopBlock(copy, room);
        if (count == 0)
            continue;
        for (const auto& to : m_ports) {
            if (to == from || !to->IsOpen())
                continue;
            if (m_logger && m_logger->isTraceEnabled()) {
                std::ostringstream text;
                text << "send " << count << " bytes from ";
                from->ToStream(text);
                text << " to ";
                to->ToStream(text);
                LOG4CXX_TRACE(m_logger, text.str());
            }
            to->Write(copy, count);
        }
    }
}

std::chrono::milliseconds TransparentChannel::NextStepIn()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    for (const auto& port : m_ports)
        if (port->IsOpen() && port->GetIoBuffer()->GetIn()->Size() != 0)
            return StepSchedule::kNow;
    return StepSchedule::kNever;
}
