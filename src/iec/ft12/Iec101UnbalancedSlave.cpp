#include "iec/ft12/Iec101UnbalancedSlave.h"

#include <cstring>
#include <exception>

#include "iec/ft12/Ft12Link.h"
#include "system/time/Clock.h"

namespace Iec {

using namespace Ft12;

namespace {

constexpr uint32_t kOneHourMs = 3600 * 1000;
constexpr uint32_t kOneMinuteMs = 60 * 1000;
// Steps a class request waits for the application layer's answer while it
// still reports data of the class. Its answer takes one round through the
// core (two steps); more steps leave room for an interrogation's rounds.
constexpr uint32_t kOfferWaitSteps = 16;

time_t SlaveNowSeconds() { return Gateway::System::MonotonicTv().tv_sec; }

} // namespace

Iec101UnbalancedSlave::Iec101UnbalancedSlave(LinkHost& host, LinkConnection& connection,
                                             UnbalancedSlaveConfig config)
    : m_host(host), m_connection(connection), m_config(config), m_logger(host.GetLinkLogger())
{
    m_config.linkAddressLength = CheckAddressLength(config.linkAddressLength, m_logger);
    m_trafficDeadline = SlaveNowSeconds() + 30;
}

int64_t Iec101UnbalancedSlave::MsUntilTrafficDeadline() const
{
    // Passed once the whole seconds of the clock exceed the deadline.
    const timeval now = Gateway::System::MonotonicTv();
    const int64_t passed = (static_cast<int64_t>(m_trafficDeadline) + 1) * 1000;
    const int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    return passed > nowMs ? passed - nowMs : 0;
}

int64_t Iec101UnbalancedSlave::NowMs() const { return static_cast<int64_t>(SlaveNowSeconds()) * 1000; }

LinkResult Iec101UnbalancedSlave::Step(uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                                       const uint8_t* txAsdu, uint32_t txAsduLength)
{
    if (m_trafficDeadline < SlaveNowSeconds())
        m_host.CommunicationBad();
    if (!m_connection.IsPortOpen())
        m_host.SchedulePortRetry(kOneHourMs);
    bool requested = m_class1Requested || m_class2Requested;
    if (requested && PrimaryFrameWaits(m_connection, m_config.linkAddressLength, 0)) {
        // The primary sent a newer frame while the class request waited for
        // the application layer's offer: it repeated the request or gave up
        // on it, and a late answer would be taken for the answer to the
        // newer frame. The request goes unanswered and its frame count bit
        // counts as not yet seen, so that a repetition is served as new;
        // an ASDU offered meanwhile waits for the next class request.
        m_class1Requested = m_class2Requested = false;
        m_expectedFcb = m_expectedFcbBeforeRequest;
        requested = false;
        ++m_staleBurst;
        ++m_staleRequests;
    }
    if (requested && HoldForWaitingInput())
        return LinkResult::NoEvent;
    if (requested && txAsduLength == 0 && m_sendLength == 0) {
        // The application layer prepares the answer in the next steps (one
        // round through the core at most); the receive ring waits meanwhile.
        if (++m_offerWaitSteps <= kOfferWaitSteps && m_host.IsData(m_class1Requested ? 1 : 2))
            return LinkResult::NoEvent;
        // Nothing of the class will be offered: the request is answered with
        // "requested data not available", and the step goes on.
        LOG4CXX_TRACE(m_logger, "no data offered after " << m_offerWaitSteps << " steps req1:" << m_class1Requested
                                                         << " req2:" << m_class2Requested);
        m_class1Requested = m_class2Requested = false;
        requested = false;
        SendFixed(9);
    }
    if (txAsduLength > 0) {
        if (RefuseLongAsdu(txAsduLength, m_config.linkAddressLength, m_logger)) {
            // The request gets "requested data not available" instead of
            // waiting for an answer that cannot be sent.
            if (requested) {
                SendFixed(9);
                m_class1Requested = m_class2Requested = false;
            }
            return LinkResult::Idle;
        }
        std::memcpy(m_sendData, txAsdu, txAsduLength);
        m_sendLength = txAsduLength;
    }
    const uint32_t traceState = (m_sendLength & 0xFF) | (m_class1Requested ? 1u << 16 : 0) |
                                (m_class2Requested ? 1u << 24 : 0);
    if (traceState != m_lastTraceState) {
        LOG4CXX_TRACE(m_logger, "mSendBuffer.Count() " << m_sendLength << " req1:" << m_class1Requested
                                                       << " req2:" << m_class2Requested);
        m_lastTraceState = traceState;
    }
    if (m_sendLength > 0 && requested) {
        LOG4CXX_TRACE(m_logger, "sending mSendBuffer.Count() " << m_sendLength << " req1:" << m_class1Requested
                                                               << " req2:" << m_class2Requested);
        m_class1Requested = m_class2Requested = false;
        const uint32_t n = m_sendLength;
        m_sendLength = 0;
        SendVariable(m_sendData, n);
        ++m_sentTag;
        m_replyUnsettled = true;
        return LinkResult::ConfirmedPositive;
    }
    if (m_config.communicationDelayMs != 0 && m_replyDelayed) {
        if (m_replyTimeMs < NowMs()) {
            m_connection.SendData(m_reply, m_replyLength);
            m_host.SchedulePortRetry(kOneHourMs);
            m_replyDelayed = false;
        } else {
            m_host.SetPortRetryTime(static_cast<time_t>(m_replyTimeMs / 1000));
        }
        return LinkResult::NoEvent;
    }

    while (m_connection.GetReceivedCount() > 0) {
        const uint8_t start = m_connection.PeekReceived(0);
        if (start != kFixedStart && start != kVariableStart) {
            m_connection.SkipReceived(1);
            continue;
        }
        Frame f;
        const Scan scan = ScanConnection(m_connection, m_config.linkAddressLength, f);
        if (scan == Scan::Incomplete) {
            m_host.SchedulePortRetry(kOneMinuteMs);
            return LinkResult::NoEvent;
        }
        if (scan == Scan::Complete && IsStaleRequest(m_connection, m_config.linkAddressLength, f)) {
            DropStaleRequest(f);
            continue;
        }
        if (scan == Scan::Complete && HoldForWaitingInput())
            return LinkResult::NoEvent;
        ReportStaleRequests(m_logger, m_staleBurst);
        if (start == kFixedStart) {
            const int32_t r = scan == Scan::Invalid ? -1 : ReceiveFixed(f);
            if (r > 0) {
                m_connection.SkipReceived(static_cast<uint32_t>(r));
                if (m_linkResetPending) {
                    m_linkResetPending = false;
                    m_host.CommunicationBad();
                    return LinkResult::LinkReset;
                }
                return LinkResult::NoEvent;
            }
            if (m_config.communicationDelayMs != 0)
                m_host.SetPortRetryTime(static_cast<time_t>(m_replyTimeMs / 1000));
            else
                m_host.SchedulePortRetry(kOneMinuteMs);
            m_connection.SkipReceived(static_cast<uint32_t>(-r));
            continue;
        }
        const int32_t r = scan == Scan::Invalid ? -1 : ReceiveVariable(f);
        if (r > 0) {
            // The ASDU's length, not the frame's, is what must fit.
            if (f.asduLength <= rxAsduCapacity) {
                CopyAsdu(m_connection, f, rxAsdu);
                *rxAsduLength = f.asduLength;
            } else {
                *rxAsduLength = 0;
            }
            m_connection.SkipReceived(static_cast<uint32_t>(r));
            m_trafficDeadline = SlaveNowSeconds() + 10;
            m_host.CommunicationOk();
            return LinkResult::AsduReceived;
        }
        m_host.SchedulePortRetry(kOneHourMs);
        m_connection.SkipReceived(static_cast<uint32_t>(-r));
        return LinkResult::NoEvent;
    }
    return LinkResult::NoEvent;
}

void Iec101UnbalancedSlave::AsduProcessed(bool accepted)
{
    if (!m_sendNoReply)
        SendFixed(accepted ? 0 : 1);
}

int32_t Iec101UnbalancedSlave::ReceiveFixed(const Frame& f)
{
    const int32_t n = static_cast<int32_t>(f.length);
    // Octets behind the frame are left for the next step.
    const bool addressed = f.address == m_config.linkAddress || f.address == 255 ||
                           f.address == BroadcastAddress(m_config.linkAddressLength);
    if (!addressed || !(f.control & kPrm))
        return -n;
    m_expectedFcbBeforeRequest = m_expectedFcb;
    if (!CheckFrameCountBit(f.control)) {
        RepeatCountedReply();
        return -n;
    }
    return ProcessFixedFunction(f.control) ? n : -n;
}

int32_t Iec101UnbalancedSlave::ReceiveVariable(const Frame& f)
{
    const int32_t t = static_cast<int32_t>(f.length);
    if (f.address != m_config.linkAddress)
        return -t;
    if (!CheckFrameCountBit(f.control)) {
        RepeatCountedReply();
        return -t;
    }
    switch (f.control & kFunctionMask) {
    case 3:
        m_sendNoReply = false;
        return t;
    case 4:
        m_sendNoReply = true;
        return t;
    default:
        SendFixed(15);
        return -t;
    }
}

bool Iec101UnbalancedSlave::CheckFrameCountBit(uint8_t control)
{
    m_lastRequestCounted = (control & kFcv) != 0;
    // Only a reset of the link starts the frame count anew; the other
    // requests without a valid bit (link status) leave it, so a request
    // repeated after them is still known as a repetition.
    if (!(control & kFcv)) {
        if ((control & kFunctionMask) == 0)
            m_expectedFcb = 255;
        return true;
    }
    const int32_t fcb = (control & kFcb) ? 1 : 0;
    if (m_expectedFcb != 255 && fcb != m_expectedFcb)
        return false;
    m_expectedFcb = 1 - fcb;
    // A new request: the primary received our last reply.
    SettleReply(true);
    return true;
}

bool Iec101UnbalancedSlave::IsAddressed(const Frame& f) const
{
    if (f.address == m_config.linkAddress)
        return true;
    return f.kind == Kind::Fixed && (f.address == 255 || f.address == BroadcastAddress(m_config.linkAddressLength));
}

void Iec101UnbalancedSlave::DropStaleRequest(const Frame& f)
{
    m_connection.SkipReceived(f.length);
    if (!IsAddressed(f))
        return;
    ++m_staleBurst;
    ++m_staleRequests;
    // A stale request with the frame count bit toggled still tells that the
    // primary received the last reply; the bit itself stays expected, so
    // that the request's repetition is served as new.
    const bool fcv = (f.control & kFcv) != 0;
    const int32_t fcb = (f.control & kFcb) ? 1 : 0;
    if (fcv && (m_expectedFcb == 255 || fcb == m_expectedFcb))
        SettleReply(true);
}

// See Ft12::HoldForWaitingInput.
bool Iec101UnbalancedSlave::HoldForWaitingInput()
{
    return Ft12::HoldForWaitingInput(m_connection, m_inputWaitSteps);
}

void Iec101UnbalancedSlave::SettleReply(bool confirmed)
{
    if (!m_replyUnsettled)
        return;
    m_replyUnsettled = false;
    if (m_outcome)
        m_outcome(m_sentTag, confirmed);
}

bool Iec101UnbalancedSlave::ProcessFixedFunction(uint8_t control)
{
    m_trafficDeadline = SlaveNowSeconds() + 10;
    m_host.CommunicationOk();
    const uint8_t function = control & kFunctionMask;
    switch (function) {
    case 0:
        // The primary starts anew: a reply it never confirmed is lost.
        SettleReply(false);
        SendFixed(0);
        m_linkResetPending = true;
        return true;
    case 9:
        SendFixed(11);
        return false;
    case 10:
    case 11:
        // An ASDU the link holds already (offered for a request left
        // unanswered) answers this request; nothing more is fetched.
        if (m_sendLength == 0) {
            try {
                m_host.RequestData(function == 10 ? 1 : 2);
            } catch (const std::exception&) {
                SendFixed(9);
                return false;
            }
        }
        (function == 10 ? m_class1Requested : m_class2Requested) = true;
        m_offerWaitSteps = 0;
        return true;
    default:
        SendFixed(15);
        return false;
    }
}

void Iec101UnbalancedSlave::SendFixed(uint8_t function)
{
    uint8_t control = function & kFunctionMask;
    if (m_host.IsData(1)) {
        control |= kAcd;
        LOG4CXX_TRACE(m_logger, "sendFixedMessage CTRL_ACD");
    }
    StoreReply(EncodeFixed(control, m_config.linkAddress, m_config.linkAddressLength, m_reply, sizeof m_reply));
    SendReply();
}

void Iec101UnbalancedSlave::SendVariable(const uint8_t* data, uint32_t length)
{
    // ACD tells whether class 1 data waits, as in the fixed replies.
    const uint8_t control = static_cast<uint8_t>(0x08 | (m_host.IsData(1) ? kAcd : 0));
    StoreReply(EncodeVariable(control, m_config.linkAddress, m_config.linkAddressLength, data, length, m_reply,
                              sizeof m_reply));
    SendReply();
}

void Iec101UnbalancedSlave::StoreReply(size_t length)
{
    m_replyLength = static_cast<uint32_t>(length);
    if (!m_lastRequestCounted)
        return;
    std::memcpy(m_countedReply, m_reply, m_replyLength);
    m_countedReplyLength = m_replyLength;
}

// A repeated request gets the reply its first sending got, octet for octet.
void Iec101UnbalancedSlave::RepeatCountedReply()
{
    if (m_countedReplyLength == 0)
        return;
    std::memcpy(m_reply, m_countedReply, m_countedReplyLength);
    m_replyLength = m_countedReplyLength;
    SendReply();
}

void Iec101UnbalancedSlave::SendReply()
{
    if (m_config.communicationDelayMs != 0) {
        m_replyTimeMs = NowMs() + m_config.communicationDelayMs;
        m_host.SetPortRetryTime(static_cast<time_t>(m_replyTimeMs / 1000));
        m_replyDelayed = true;
        return;
    }
    m_connection.SendData(m_reply, m_replyLength);
    m_host.SchedulePortRetry(kOneHourMs);
}

} // namespace Iec

namespace Iec {

int64_t Iec101UnbalancedSlave::MsUntilDue()
{
    if (m_class1Requested || m_class2Requested)
        return 0;
    if (m_config.communicationDelayMs != 0 && m_replyDelayed) {
        // Sent once the clock's whole seconds, in milliseconds, pass the
        // reply time.
        const timeval now = Gateway::System::MonotonicTv();
        const int64_t at = (m_replyTimeMs / 1000 + 1) * 1000;
        const int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
        return at > nowMs ? at - nowMs : 0;
    }
    Frame f;
    if (ScanConnection(m_connection, m_config.linkAddressLength, f) != Scan::Incomplete)
        return 0;
    if (!m_host.IsCommunicationOk())
        return INT64_MAX;
    return MsUntilTrafficDeadline();
}

} // namespace Iec
