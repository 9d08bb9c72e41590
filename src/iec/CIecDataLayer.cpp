/*
 * Keeps the pointers to a stack instance's parts and supplies what the application layers share.
 * Retranslate passes messages to the gateway's translator, addressed to the target that the
 * constructor looks up and TranslationTarget replaces. The two static helpers work from a protocol
 * alone: one builds the callbacks of an interrogation watch, the other works out the delay of a
 * clock synchronisation frame.
 */
#include "iec/CIecDataLayer.h"

#include <log4cxx/logger.h>

#include "core/retranslation/Data.h"
#include "core/retranslation/Translator.h"
#include "port/Port.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupChannel.h"

// Without a protocol or its gateway the target stays null until TranslationTarget sets one.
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

// The callbacks capture the bare protocol pointer, so the protocol must outlive every copy of the
// host.
InterrogationWatch::Host CIecDataLayer::WatchHost(CProtocol* protocol)
{
    InterrogationWatch::Host host;
    if (protocol == nullptr)
        return host;
    // Evaluated at each call, so the bound follows the polling timeout the protocol reports at
    // that moment.
    host.boundMs = [protocol] {
        return InterrogationWatch::BoundOf(protocol->getProtocolNode(),
                                           static_cast<uint32_t>(protocol->getPollingTimeout().total_milliseconds()));
    };
    host.markNotTopical = [protocol](uint32_t kind, uint32_t number) {
        protocol->MarkInput(static_cast<CProtocol::InputKind>(kind), number, false, true);
    };
    host.ended = [protocol] { protocol->InterrogationEnded(); };
    host.logger = [protocol] { return protocol->GetLogger(); };
    return host;
}

int32_t CIecDataLayer::SerialTimeSyncCorrectionMs(CProtocol* protocol, uint32_t characters)
{
    int32_t correction = 0;
    bool serialLine = false;
    const log4cxx::LoggerPtr& logger = protocol->GetLogger();
    try {
        CChannel* channel = protocol->getChannel();
        // A missing channel or port passes on as null, and the cast gives null for a port setup of
        // another type, so all these cases end in the default correction of 0.
        Gateway::Port::Port* port = channel ? channel->GetPort() : nullptr;
        const auto* serial =
            port ? dynamic_cast<const Gateway::Port::SerialPortSetup*>(port->GetPortSetup()) : nullptr;
        // A port without a baud rate carries no frame in any time.
        serialLine = serial != nullptr && serial->GetBaudRate() != 0;
        if (serialLine) {
            const uint32_t bits =
                serial->GetDataBits() + (serial->GetParity() != 0 ? 1u : 0u) + serial->GetStopBits() + 1u;
            // Multiplies before dividing to keep the milliseconds, and the division rounds down.
            // For 20 characters with 8 data bits, parity and 1 stop bit, a character takes 11
            // bits, and 20 * 11 * 1000 / 9600 gives 22 ms.
            correction = static_cast<int32_t>(characters * bits * 1000u / serial->GetBaudRate());
            if (channel->getSetup())
                correction += channel->getSetup()->getTimeSyncCorrectionMs();
        }
    } catch (const std::exception&) {
        // Also discards a correction already computed when a later call threw, since the branch
        // below resets it to 0.
        serialLine = false;
    }
    if (!serialLine) {
        LOG4CXX_INFO(logger, "Failed to get serial port settings, using default time correction.");
        correction = 0;
    }
    LOG4CXX_INFO(logger, "Timesync correction set to: " << correction << " ms");
    return correction;
}

void CIecDataLayer::TranslationTarget(void* target)
{
    if (m_protocol && m_protocol->GetLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "Translation target set to " << target);
    m_translationTarget = target;
}

void CIecDataLayer::Retranslate(std::unique_ptr<Retranslation2::Data> message)
{
    // The message is owned here, so returning early destroys it without a log entry.
    if (!message || !m_protocol || !m_protocol->getGateway())
        return;
    if (m_protocol->GetLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "To: " << m_translationTarget << " data: " << *message);
    // Source and log output both need the message, so they come before the move, which leaves the
    // pointer empty.
    message->SetSource(static_cast<void*>(m_protocol));
    m_protocol->getGateway()->GetTranslator().Push(m_translationTarget, std::move(message));
}
