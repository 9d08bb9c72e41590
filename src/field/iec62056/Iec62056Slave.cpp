/*
 * Answers a master's readout: a request gets the identification, an option select gets a data
 * message with two generated values. Each answer completes an exchange of its own, so the
 * communication delay lies between the two. What links them is m_otherDeviceAddressed, set by each
 * complete request and consulted when the option select arrives, so the slave stays silent through
 * a readout meant for another device.
 */
#include "field/iec62056/Iec62056Slave.h"

#include <mutex>
#include <sstream>

#include <log4cxx/logger.h>

#include "object/settings/BuildNumber.h"
#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupGeneralConf.h"

namespace Gateway::Protocol::Iec62056 {

namespace {

// The bytes WaitResponse has a case for; after a rejected byte the input is cut back to the next
// of these.
bool StartsMessage(uint32_t byte)
{
    return byte == '/' || byte == Message::ACK || byte == Message::NAK;
}

} // namespace

Slave::Slave(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Common(channel, setup, deviceNode, ExchangeState::WaitMessage), m_databaseAccess(this)
{
    if (GetLogger() && GetLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(GetLogger(), "Slave()");
    if (CSetupGeneralConf* conf = getProtocolConf()) {
        m_address = std::to_string(conf->getLinkAddress());
        ProtocolIdString("Iec62056 S " + std::to_string(conf->getLinkAddress()));
        // The master's check takes at most 23 bytes, 7 of them around this text, which leaves 9
        // digits for the build number.
        m_identification = "QV7Lin_" + std::to_string(GetBuildNumber());
        m_exchangeState.Start(conf->getCommunicationDelay());
    }
}

CProtocol::ProcessReturnValue Slave::Process()
{
    // The slave evaluates the input in Ready as in WaitMessage.
    return ExchangeStep();
}

std::chrono::milliseconds Slave::AwaitedDueIn(bool /*ready*/) { return StepSchedule::kNever; }

void Slave::WaitResponse()
{
    Gateway::Port::Buffer& in = *getPortBuffer()->GetIn();
    std::lock_guard<Gateway::Port::Buffer::Mutex> hold(in.GetMutex());
    if (in.IsEmpty())
        throw Message::Incomplete();
    const bool debug = GetLogger() && GetLogger()->isDebugEnabled();
    const Message::Bytes bytes = Snapshot(in);
    switch (bytes.data[0]) {
    case '/': {
        Message::Request request;
        Message::Request::Check(bytes);
        request.Deserialize(bytes);
        if (debug)
            LOG4CXX_DEBUG(GetLogger(), "Request address: " << request.Address());
        // An empty address asks any device; another device's request is
        // not answered (on a shared line that device answers).
        m_otherDeviceAddressed =
            !request.Address().empty() && !m_address.empty() && request.Address() != m_address;
        if (m_otherDeviceAddressed) {
            // Left in place, the foreign request would stay at byte 0 and hide the messages that
            // follow it. Incomplete keeps the slave waiting without an answer or a pause.
            in.Clear();
            throw Message::Incomplete();
        }
        SendMessage(Message::Identification("OVN", m_identification));
        return;
    }
    case Message::ACK: {
        Message::OptionSelect::Check(bytes);
        if (debug)
            LOG4CXX_DEBUG(GetLogger(), "Ack");
        if (m_otherDeviceAddressed) {
            in.Clear();
            throw Message::Incomplete();
        }
        Message::Data data(&m_databaseAccess);
        std::ostringstream value;
        value << m_generatedValue;
        data.AddLine("0.9.0(" + value.str() + ")");
        // Doubled after it was written, so each data message carries a new value.
        m_generatedValue = m_generatedValue + m_generatedValue;
        data.AddLine("0.8.0(" + std::to_string(m_generatedCounter) + ")");
        m_generatedCounter <<= 1;
        // Once the set bit is shifted out the counter would stay 0 through all later shifts, so it
        // starts again at 1.
        if (m_generatedCounter == 0)
            m_generatedCounter = 1;
        SendMessage(data);
        return;
    }
    case Message::NAK:
        // Taken off the input, so the next request is seen.
        in.Erase(1);
        return;
    default: {
        // The rejected bytes go up to the next byte that may begin a message.
        uint32_t n = 1;
        while (n < bytes.size && !StartsMessage(bytes.data[n]))
            ++n;
        in.Erase(n);
        throw Message::Error();
    }
    }
}

} // namespace Gateway::Protocol::Iec62056
