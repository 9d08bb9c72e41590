/*
 * Runs the reading side of a readout as steps of the shared exchange cycle. A step in Ready sends
 * the request; the input's first byte then tells an identification, a data message and a NAK
 * apart. WaitResponse returns when the exchange is complete, throws Incomplete to go on waiting,
 * and throws Timeout or Error to end it as failed. The identification has to come before the data
 * message: m_identified and m_droppingLate carry that order from step to step, and StartExchange
 * resets both.
 */
#include "field/iec62056/Iec62056Master.h"

#include <mutex>

#include <log4cxx/logger.h>

#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupGeneralConf.h"

namespace Gateway::Protocol::Iec62056 {

Master::Master(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Common(channel, setup, deviceNode, ExchangeState::Ready), m_databaseAccess(this)
{
    if (GetLogger() && GetLogger()->isDebugEnabled())
        LOG4CXX_DEBUG(GetLogger(), "Master()");
    if (CSetupGeneralConf* conf = getProtocolConf()) {
        m_address = std::to_string(conf->getLinkAddress());
        ProtocolIdString("Iec62056 M " + std::to_string(conf->getLinkAddress()));
        m_exchangeState.Start(conf->getCommunicationDelay());
        // Replaces the 1500 the timer is built with; without a general block that default stays.
        m_responseTimer.Start(conf->getPollingTimeout());
    }
}

void Master::Configure(const SetupNode& protocolNode)
{
    CProtocol::Configure(protocolNode);
    std::string address = m_address;
    protocolNode.ChildText("Address", address, getSetupLogger());
    m_address = address;
    protocolNode.ChildText("MCC", m_modeControl, getSetupLogger(), "Mode control character");
}

CProtocol::ProcessReturnValue Master::Process()
{
    return ExchangeStep();
}

void Master::StartExchange()
{
    // A true m_identified left from the previous exchange would let a late data message pass as
    // the answer to this request.
    m_identified = false;
    m_droppingLate = false;
    Send(Message::Request(m_address));
}

std::chrono::milliseconds Master::AwaitedDueIn(bool ready)
{
    if (ready)
        return StepSchedule::kNow;
    return std::chrono::milliseconds(m_responseTimer.GetRemaining());
}

void Master::Rejected(const std::exception& error)
{
    if (GetLogger() && GetLogger()->isErrorEnabled())
        LOG4CXX_ERROR(GetLogger(), error.what());
}

void Master::Send(const Message::MsgBase& message)
{
    SendMessage(message);
    m_responseTimer.Restart();
    // Read after the restart, so the retry covers the new wait and not what was left of the
    // previous one.
    schedulePortRetry(boost::posix_time::milliseconds(m_responseTimer.GetRemaining()));
}

char Master::LineBaudRateCharacter()
{
    uint32_t baud = 300;
    try {
        const auto* serial = dynamic_cast<const Gateway::Port::SerialPortSetup*>(getChannel()->GetPort()->GetPortSetup());
        if (serial)
            baud = serial->GetBaudRate();
    } catch (const std::exception&) {
    }
    static const uint32_t speeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200};
    // The index is the character: 9600 stands at index 5 and gives '5'. A speed outside the table,
    // such as 38400, ends at '0'.
    for (char c = 0; c < 7; ++c)
        if (speeds[static_cast<int>(c)] == baud)
            return static_cast<char>('0' + c);
    return '0';
}

void Master::WaitResponse()
{
    // Tested before the input size, so bytes found after the time has run out can no longer
    // restart the timer.
    if (m_responseTimer.IsExpired())
        throw Timeout();
    Gateway::Port::Buffer& in = *getPortBuffer()->GetIn();
    std::lock_guard<Gateway::Port::Buffer::Mutex> hold(in.GetMutex());
    const uint32_t size = in.Size();
    if (size != m_lastInputSize) {
        m_responseTimer.Restart();
        m_lastInputSize = size;
    }
    if (size == 0)
        throw Message::Incomplete();
    const Message::Bytes bytes = Snapshot(in);
    // A late message may come in pieces, and after the first is erased the next begins with an
    // arbitrary byte. m_droppingLate keeps such pieces out of the switch, whose default case would
    // end the exchange.
    if (!m_identified && (bytes.data[0] == Message::STX || (m_droppingLate && bytes.data[0] != '/'))) {
        // A data message before the identification answers an earlier
        // exchange (it came after that one timed out): dropped up to the
        // identification, never stored as this exchange's answer.
        uint32_t late = 0;
        while (late < bytes.size && bytes.data[late] != '/')
            ++late;
        if (!m_droppingLate && GetLogger())
            LOG4CXX_WARN(GetLogger(), "Late data message dropped");
        m_droppingLate = late == bytes.size;
        in.Erase(late);
        // Records the size after the erase; otherwise the next step would take the shrunken input
        // for new bytes and restart the response time.
        m_lastInputSize = in.Size();
        throw Message::Incomplete();
    }
    switch (bytes.data[0]) {
    case Message::NAK:
        // The answer is taken: the input is empty through the pause (a
        // channel whose port holds bytes is stepped on every tick).
        in.Clear();
        m_lastInputSize = 0;
        return;
    case Message::STX: {
        Message::Data data(&m_databaseAccess);
        // Throws Incomplete while the message is still arriving, so a readout is begun only for a
        // whole message with a matching checksum.
        Message::Data::Check(bytes);
        m_databaseAccess.BeginReadout();
        data.Deserialize(bytes);
        m_databaseAccess.EndReadout();
        if (!m_dataReceived) {
            setAsInitialized();
            m_dataReceived = true;
        }
        in.Clear();
        m_lastInputSize = 0;
        return;
    }
    case '/': {
        Message::Identification identification;
        Message::Identification::Check(bytes);
        identification.Deserialize(bytes);
        if (GetLogger() && GetLogger()->isDebugEnabled())
            LOG4CXX_DEBUG(GetLogger(), "Identification>> Man: " << identification.Manufacturer()
                                                                << " \tIdent: " << identification.IdentificationText());
        // The line keeps its speed: the option select asks for the speed of
        // the line, so the meter changes to no speed the port is not on.
        Send(Message::OptionSelect('0', LineBaudRateCharacter(), m_modeControl));
        m_identified = true;
        throw Message::Incomplete();
    }
    default:
        throw Message::Error("unexpected character received");
    }
}

} // namespace Gateway::Protocol::Iec62056
