#include "iec/CIecLinkLayer.h"

#include <algorithm>
#include <cstring>

#include <log4cxx/logger.h>

#include "iec/CIecDataLayer.h"

void DataBuffer::Set(const uint8_t* bytes, uint32_t count, bool retainAsdu)
{
    retain = retainAsdu;
    length = std::min(count, kMaxLength);
    if (length)
        std::memcpy(data, bytes, length);
}

CIecLinkLayer::CIecLinkLayer(uint32_t receiveTimeoutMs, uint32_t idleTimeoutS)
{
    m_portBuffer = AddPortBuffer(receiveTimeoutMs, idleTimeoutS);
}

CIecLinkLayer::~CIecLinkLayer()
{
    while (!m_portBuffers.empty())
        m_portBuffers.pop_back();
}

CPortBuffer* CIecLinkLayer::AddPortBuffer(uint32_t receiveTimeoutMs, uint32_t idleTimeoutS)
{
    m_portBuffers.push_back(std::make_unique<CPortBuffer>(kRingSize, kRingSize, receiveTimeoutMs, idleTimeoutS));
    return m_portBuffers.back().get();
}

CPortBuffer* CIecLinkLayer::GetPortBuffer(uint32_t)
{
    return m_portBuffer;
}

bool CIecLinkLayer::IsReadyForData(uint32_t address)
{
    return !m_dataLayer || m_dataLayer->GetQueuedAsduCount(address) == 0;
}

void CIecLinkLayer::CommunicationOk()
{
    libcpp::Lock hold(m_lock);
    if (!m_communicationOk && m_logger)
        LOG4CXX_DEBUG(m_logger, "CommunicationOk");
    m_communicationOk = true;
}

void CIecLinkLayer::CommunicationBad()
{
    libcpp::Lock hold(m_lock);
    if (m_communicationOk && m_logger)
        LOG4CXX_DEBUG(m_logger, "CommunicationBad");
    m_communicationOk = false;
}

bool CIecLinkLayer::IsCommunicationOk()
{
    libcpp::Lock hold(m_lock);
    return m_communicationOk;
}
