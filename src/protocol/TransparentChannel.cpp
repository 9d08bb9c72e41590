#include "protocol/TransparentChannel.h"

#include <sstream>

#include <log4cxx/logger.h>

#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"

TransparentChannel::TransparentChannel(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node)
    : CChannel(gateway, setup, node)
{
}

TransparentChannel::~TransparentChannel() = default;

void TransparentChannel::channelMain()
{
    if (m_ports.empty())
        return;
    uint8_t copy[CopySize];
    for (const auto& from : m_ports) {
        if (!from->IsOpen())
            continue;
        const uint32_t count = from->GetIoBuffer()->GetIn()->PopBlock(copy, CopySize);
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
