#include "iec/CIecDataLayer.h"

#include <log4cxx/logger.h>

#include "core/retranslation/Data.h"
#include "core/retranslation/Translator.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"

CIecDataLayer::CIecDataLayer(CIecLinkLayer* linkLayer, CEventQueue* coreToProtocol, CEventQueue* protocolToCore,
                             CConfigurationEngine* master, CConfigurationEngine* slave, CProtocol* protocol)
    : m_linkLayer(linkLayer),
      m_coreToProtocolQueue(coreToProtocol),
      m_protocolToCoreQueue(protocolToCore),
      m_masterConfiguration(master),
      m_slaveConfiguration(slave),
      m_protocol(protocol),
      m_translationTarget(nullptr)
{
    // The core's own identity as a retranslation target (device 0).
    if (protocol && protocol->getGateway())
        m_translationTarget = protocol->getGateway()->FindRetranslationTarget(0);
}

CIecDataLayer::~CIecDataLayer() = default;

void CIecDataLayer::TranslationTarget(void* target)
{
    if (m_protocol && m_protocol->GetLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "Translation target set to " << target);
    m_translationTarget = target;
}

void CIecDataLayer::Retranslate(std::unique_ptr<Retranslation2::Data> message)
{
    if (!message || !m_protocol || !m_protocol->getGateway())
        return;
    if (m_protocol->GetLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "To: " << m_translationTarget << " data: " << *message);
    message->SetSource(static_cast<void*>(m_protocol));
    m_protocol->getGateway()->GetTranslator().Push(m_translationTarget, std::move(message));
}
