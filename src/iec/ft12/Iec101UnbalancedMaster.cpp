/*
 * Runs the master side of an unbalanced IEC 60870-5-101 or 103 link on FT1.2 frames, where a
 * station speaks when it is asked. Step executes one state per call: a send state writes a frame
 * and starts the receive timer, and its wait state searches the receive ring on later calls. The
 * path is status request, link reset, one class 1 request, then a steady round of user data and
 * polls. m_fcb, m_answerReceived and m_fcvSent together decide whether the next frame toggles the
 * frame count bit (FCB) or repeats it. MsUntilDue gives the time until another Step has something
 * to do.
 */
#include "iec/ft12/Iec101UnbalancedMaster.h"

#include <cstring>

#include "iec/ft12/Ft12Link.h"

namespace Iec {

using namespace Ft12;

Iec101UnbalancedMaster::Iec101UnbalancedMaster(LinkHost& host, LinkConnection& connection,
                                               UnbalancedMasterConfig config)
    : m_host(host), m_connection(connection), m_config(config), m_logger(host.GetLinkLogger())
{
    m_config.linkAddressLength = CheckAddressLength(config.linkAddressLength, m_logger);
    // Gives the timer its period here, because STATE_START_DELAY later restarts it without naming
    // one.
    m_delayTimer.Start(m_config.communicationDelayMs);
    // Comes after m_config is complete, since ResetLink reads is103 and the communication delay
    // from it. Nothing is sent yet; the first frame leaves in a later Step.
    ResetLink();
}

const char* Iec101UnbalancedMaster::PrimaryName(uint8_t function)
{
    switch (function) {
    case 0:
    case 7: return "RESET LINK";
    case 3: return "USER DATA";
    case 4: return "USER DATA NO REPLAY";
    case 9: return "REQUEST STATUS";
    case 10: return "REQUEST CLASS 1";
    case 11: return "REQUEST CLASS 2";
    default: return "UNKNOWN";
    }
}

const char* Iec101UnbalancedMaster::SecondaryName(uint8_t function)
{
    switch (function) {
    case 0: return "ACK";
    case 1: return "NACK";
    case 8: return "DATA";
    case 9: return "NO DATA";
    case 11: return "STATUS OK";
    default: return "UNKNOWN";
    }
}

// No station answers a broadcast, so the callers use this to skip the status and reset exchanges,
// the polls and the wait after user data.
bool Iec101UnbalancedMaster::IsBroadcastAddress() const
{
    return m_config.linkAddress == 255 || m_config.linkAddress == 65535;
}

LinkResult Iec101UnbalancedMaster::Step(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength,
                                        uint32_t rxAsduCapacity, const uint8_t* txAsdu, uint32_t txAsduLength)
{
    LinkResult result = LinkResult::NoEvent;
    // Runs before the offered ASDU is taken. ResetLink clears m_sendLength, so in the other order
    // a reset would discard an ASDU handed over in the same step.
    if (resetRequest != 0)
        ResetLink();
    if (!m_connection.IsPortOpen()) {
        // A closed port fails as a request without an answer does: once it
        // has stayed closed for the polling timeout. A serial line whose
        // first opening comes a few milliseconds after the channel's first
        // step is no failed exchange; a line that stays closed still fails
        // once every polling timeout.
        if (!m_portClosed) {
            LOG4CXX_TRACE(m_logger, "Port not connected");
            m_portClosed = true;
            ResetLink();
            // An answer still due for a frame with a valid FCB is given up with the port, so the
            // bit must not count as acknowledged.
            if (m_fcvSent)
                m_answerReceived = false;
            m_connection.RestartReceiveTimer();
        }
        if (!m_connection.IsReceiveTimeout()) {
            m_host.SetPortRetryTime(m_connection.GetReceiveDeadline());
            return LinkResult::NoEvent;
        }
        m_connection.RestartReceiveTimer();
        return LinkResult::LinkFailed;
    }
    m_portClosed = false;
    // While the redirection partner cannot take data, ask for the link
    // status instead of polling.
    if (m_host.HasPartner() && m_host.IsAsduQueueEmpty() && m_state == STATE_SEND &&
        !m_host.IsPartnerReady(m_config.linkAddress))
        m_state = STATE_REQUEST_STATUS;
    if (txAsduLength > 0) {
        // The length is checked first because the copy below has no bound of its own. A refused
        // ASDU ends the step with the state untouched, so a running wait simply continues in the
        // next one.
        if (RefuseLongAsdu(txAsduLength, m_config.linkAddressLength, m_logger))
            return LinkResult::Idle;
        std::memcpy(m_sendData, txAsdu, txAsduLength);
        m_sendLength = txAsduLength;
        // Marks the copy as not yet on the line, which lets DropUnwrittenAsdu still take it back.
        m_sendWritten = false;
    }

    switch (m_state) {
    case STATE_WAIT_STATUS:
        result = WaitStatus();
        if (result == LinkResult::Idle)
            SetState(STATE_STATUS_DONE);
        else if (result == LinkResult::LinkFailed)
            ResetLink();
        break;
    case STATE_STATUS_DONE:
        // A status request made because the partner was not ready finds m_resetNeeded false on an
        // established link, so polling resumes without resetting the station.
        m_state = m_resetNeeded ? STATE_RESET_LINK : STATE_LINK_READY;
        break;
    case STATE_RESET_LINK:
        result = SendReset();
        // Idle means that nothing was sent (broadcast address), so there is no answer to wait for.
        m_state = result == LinkResult::Idle ? STATE_LINK_READY : STATE_WAIT_RESET;
        break;
    case STATE_WAIT_RESET:
        result = WaitReset();
        if (result == LinkResult::Idle) {
            m_resetNeeded = false;
            m_state = STATE_LINK_READY;
        } else if (result == LinkResult::LinkFailed) {
            ResetLink();
        }
        break;
    case STATE_LINK_READY:
        // Forces one class 1 request ahead of user data and class 2 polls once the link is up,
        // even if the station has not set ACD.
        m_requestClass1 = true;
        SetState(STATE_SEND);
        break;
    case STATE_SEND:
        result = SendRequest();
        // Both results come from the broadcast address, where no answer follows, so the state
        // stays STATE_SEND. With any other address the frame just written needs STATE_WAIT_ANSWER.
        if (result == LinkResult::ConfirmedPositive || result == LinkResult::Idle)
            m_sendLength = 0;
        else
            m_state = STATE_WAIT_ANSWER;
        break;
    case STATE_WAIT_ANSWER:
        result = WaitMessage(rxAsdu, rxAsduLength, rxAsduCapacity);
        switch (result) {
        case LinkResult::NoEvent: break;
        case LinkResult::AsduReceived:
        case LinkResult::ConfirmedPositive:
        case LinkResult::ConfirmedNegative:
            m_requestPending = m_userDataSent = false;
            m_sendLength = 0;
            m_state = STATE_ANSWER_DONE;
            break;
        // The station answered but had nothing to deliver. Unlike the other results that end the
        // wait, this one keeps m_sendLength, so an ASDU taken during the wait can go out in the
        // next STATE_SEND.
        case LinkResult::Idle:
            m_requestPending = m_userDataSent = false;
            SetState(STATE_SEND);
            break;
        // A failed exchange goes back to STATE_SEND without the communication delay.
        // m_requestPending is left as it was, so an unanswered poll is followed by another poll
        // before any user data.
        default:
            m_sendLength = 0;
            m_state = STATE_SEND;
            break;
        }
        break;
    case STATE_ANSWER_DONE:
        SetState(STATE_SEND);
        break;
    case STATE_DELAY:
        // Expiry only selects the next state; that state runs in the following step.
        if (m_delayTimer.IsExpired())
            m_state = m_nextState;
        else
            m_host.SchedulePortRetry(static_cast<uint32_t>(m_delayTimer.GetRemaining()));
        break;
    case STATE_START_DELAY:
        m_delayTimer.Restart();
        m_host.SchedulePortRetry(static_cast<uint32_t>(m_delayTimer.GetRemaining()));
        m_state = STATE_DELAY;
        break;
    default:
        result = RequestStatus();
        m_state = result == LinkResult::Idle ? STATE_STATUS_DONE : STATE_WAIT_STATUS;
        break;
    }

    // An unusable answer counts like none: the next counted frame keeps its FCB, by which the
    // station recognises a repetition. A class 2 request sent as 0x7B that times out goes out
    // again as 0x7B.
    if (result == LinkResult::LinkFailed && m_fcvSent)
        m_answerReceived = false;
    // ConfirmedNegative falls under the default, since a station that refuses data is still
    // answering. NoEvent reports neither, as the exchange is still open.
    switch (result) {
    case LinkResult::LinkFailed:
    case LinkResult::LinkReset:
    case LinkResult::ConnectionClosed:
        m_host.CommunicationBad();
        break;
    case LinkResult::NoEvent:
        break;
    default:
        m_host.CommunicationOk();
        break;
    }
    return result;
}

// Withdraws an ASDU that was taken but not yet sent. Once SendVariable has written it the station
// may already have it, so it stays and false is returned.
bool Iec101UnbalancedMaster::DropUnwrittenAsdu()
{
    if (m_sendLength == 0 || m_sendWritten)
        return false;
    LOG4CXX_DEBUG(m_logger, "Unsent USER DATA dropped");
    m_sendLength = 0;
    return true;
}

void Iec101UnbalancedMaster::ResetLink()
{
    m_resetNeeded = true;
    // The 103 variant has no status request and starts directly with the reset.
    SetState(m_config.is103 ? STATE_RESET_LINK : STATE_REQUEST_STATUS);
    m_sendLength = 0;
}

void Iec101UnbalancedMaster::SetState(int32_t state)
{
    if (m_config.communicationDelayMs == 0) {
        m_state = state;
    } else {
        // The target is parked in m_nextState while STATE_START_DELAY and STATE_DELAY run. The
        // timer starts in the next step, not here, so a delayed change takes at least two extra
        // steps.
        m_nextState = state;
        m_state = STATE_START_DELAY;
    }
}

LinkResult Iec101UnbalancedMaster::RequestStatus()
{
    if (m_config.is103 || IsBroadcastAddress())
        return LinkResult::Idle;
    SendFixed(9);
    return LinkResult::NoEvent;
}

LinkResult Iec101UnbalancedMaster::WaitStatus()
{
    switch (ReceiveAnswer()) {
    case Answer::Nothing: return LinkResult::NoEvent;
    case Answer::Fixed:
        // FitsRequest lets only function 11 and the refusals 14 and 15 through in this state, so a
        // failure here is a refusal by the station.
        return (m_answer.control & kFunctionMask) == 11 ? LinkResult::Idle : LinkResult::LinkFailed;
    default: return LinkResult::LinkFailed;
    }
}

LinkResult Iec101UnbalancedMaster::SendReset()
{
    if (IsBroadcastAddress())
        return LinkResult::Idle;
    SendFixed(m_config.is103 ? 7 : 0);
    return LinkResult::NoEvent;
}

LinkResult Iec101UnbalancedMaster::WaitReset()
{
    switch (ReceiveAnswer()) {
    case Answer::Nothing: return LinkResult::NoEvent;
    // The single character has set m_answerReceived, so the next counted frame toggles the 0 left
    // by SendFixed and goes out with FCB 1.
    case Answer::Single: return LinkResult::Idle;
    case Answer::Fixed:
        if ((m_answer.control & kFunctionMask) == 0) {
            // ReceiveAnswer leaves m_answerReceived alone for a reset, which carries no valid FCB.
            // The bit is therefore set directly: with m_answerReceived false, the first request
            // after the reset has FCB 1.
            m_fcb = 1;
            return LinkResult::Idle;
        }
        return LinkResult::LinkFailed;
    default: return LinkResult::LinkFailed;
    }
}

LinkResult Iec101UnbalancedMaster::SendRequest()
{
    // User data goes out only when no poll is unfinished and no forced class 1 request is due. ACD
    // alone does not hold it back; it only selects the class of the next poll.
    if (!m_requestPending && !m_requestClass1 && m_sendLength > 0) {
        SendVariable(m_sendData, m_sendLength);
        return IsBroadcastAddress() ? LinkResult::ConfirmedPositive : LinkResult::NoEvent;
    }
    if (IsBroadcastAddress()) {
        m_requestPending = false;
        m_requestClass1 = false;
        return LinkResult::Idle;
    }
    m_requestPending = true;
    SendFixed((m_acd || m_requestClass1) ? 10 : 11);
    m_requestClass1 = false;
    return LinkResult::NoEvent;
}

LinkResult Iec101UnbalancedMaster::WaitMessage(uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity)
{
    switch (ReceiveAnswer()) {
    case Answer::Nothing: return LinkResult::NoEvent;
    case Answer::Fixed:
        switch (m_answer.control & kFunctionMask) {
        // ACK has two meanings: after a poll it says there is no data, after user data it confirms
        // the ASDU.
        case 0: return m_requestPending ? LinkResult::Idle : LinkResult::ConfirmedPositive;
        case 1: return LinkResult::ConfirmedNegative;
        case 9: return LinkResult::Idle;
        default: return LinkResult::LinkFailed;
        }
    case Answer::Variable:
        // An ASDU larger than the caller's buffer fails the exchange before anything is copied,
        // and rxAsduLength is left unchanged.
        if ((m_answer.control & kFunctionMask) != 8 || m_answer.asduLength > rxAsduCapacity)
            return LinkResult::LinkFailed;
        CopyAsdu(m_connection, m_answer, rxAsdu);
        *rxAsduLength = m_answer.asduLength;
        return LinkResult::AsduReceived;
    case Answer::Single: return m_userDataSent ? LinkResult::ConfirmedPositive : LinkResult::Idle;
    default: return LinkResult::LinkFailed;
    }
}

bool Iec101UnbalancedMaster::FitsRequest(const Frame& f) const
{
    const uint8_t function = f.control & kFunctionMask;
    const bool fixed = f.kind == Kind::Fixed;
    // The link's own refusals (service not functioning, not implemented)
    // answer any request.
    if (fixed && function >= 14)
        return true;
    switch (m_state) {
    case STATE_WAIT_STATUS: return fixed && function == 11;
    case STATE_WAIT_RESET: return f.kind == Kind::Single || (fixed && (function == 0 || function == 1));
    // While waiting for a message only a late STATUS OK is ruled out; every other function is left
    // for WaitMessage to judge.
    default: return !(fixed && function == 11);
    }
}

// Searches the ring for the one frame that answers the request in progress and discards everything
// before it. An accepted frame stays in the ring, described by m_answer, so that WaitMessage can
// still copy its ASDU.
Iec101UnbalancedMaster::Answer Iec101UnbalancedMaster::ReceiveAnswer()
{
    // What the ring holds is looked at before the wait is judged: an answer
    // that arrived in time counts even when the step that takes it runs
    // after the receive timer has run out (a loaded machine's late step).
    const uint32_t addressLength = m_config.linkAddressLength;
    while (m_connection.GetReceivedCount() > 0) {
        Frame f;
        const Scan scan = ScanConnection(m_connection, addressLength, f);
        if (scan == Scan::Incomplete)
            break;
        if (scan == Scan::Invalid) {
            // Name what is wrong with a frame whose end can be found.
            const uint8_t start = m_connection.PeekReceived(0);
            const uint32_t count = m_connection.GetReceivedCount();
            // Index of the frame's last octet, 0 if it cannot be determined. A variable frame has
            // four octets before the L counted ones and two after them, so L = 10 gives 16 octets
            // and end = 15.
            uint32_t end = 0;
            if (start == kFixedStart)
                end = FixedLength(addressLength) - 1;
            else if (start == kVariableStart && count >= 4 && m_connection.PeekReceived(1) == m_connection.PeekReceived(2) &&
                     m_connection.PeekReceived(3) == kVariableStart && m_connection.PeekReceived(1) >= 1 + addressLength)
                end = m_connection.PeekReceived(1) + 5u;
            if (end != 0 && end < count)
                LOG4CXX_ERROR(m_logger, (m_connection.PeekReceived(end) != kEnd ? "Invalid message end symbol!"
                                                                                 : "CRC error!"));
            // Only one octet is dropped, because the start of a good frame may lie among the
            // following ones.
            m_connection.SkipReceived(1);
            continue;
        }
        // An answer that cannot be the one to the request in progress
        // answers a request given up before (its answer came late: a status
        // request repeated after a timeout, say). Taken, it would leave the
        // master one answer behind its station; it is dropped, and the wait
        // goes on for the answer that fits.
        if (f.kind == Kind::Single && !FitsRequest(f)) {
            LOG4CXX_DEBUG(m_logger, "Late answer dropped: ACK (single character)");
            m_connection.SkipReceived(1);
            continue;
        }
        if (f.kind == Kind::Single) {
            m_answerReceived = true;
            return Answer::Single;
        }
        if (f.kind == Kind::Fixed && (f.control & kPrm)) {
            m_connection.SkipReceived(1);
            continue;
        }
        if (f.kind == Kind::Fixed)
            LOG4CXX_DEBUG(m_logger, "receiveFixedMessage ADDR(" << m_config.linkAddress << ") ACD("
                                                                << ((f.control & kAcd) ? 1 : 0) << ") FN("
                                                                << int(f.control & kFunctionMask) << ") "
                                                                << SecondaryName(f.control & kFunctionMask));
        // The single character carries no address and was handled above; here frames of other
        // stations and variable frames from a primary are skipped whole.
        if (f.address != m_config.linkAddress || (f.control & kPrm)) {
            m_connection.SkipReceived(f.length);
            continue;
        }
        if (!FitsRequest(f)) {
            LOG4CXX_DEBUG(m_logger, "Late answer dropped: FN(" << int(f.control & kFunctionMask) << ") "
                                                               << SecondaryName(f.control & kFunctionMask));
            m_connection.SkipReceived(f.length);
            continue;
        }
        // Octets behind the answer are left for the next search; the next
        // request empties the ring.
        m_acd = (f.control & kAcd) != 0;
        // Answers to status and reset requests must not advance the FCB, as those requests did not
        // carry a valid one.
        if (m_fcvSent)
            m_answerReceived = true;
        m_answer = f;
        return f.kind == Kind::Fixed ? Answer::Fixed : Answer::Variable;
    }
    if (m_connection.IsReceiveTimeout())
        return Answer::Timeout;
    m_host.SetPortRetryTime(m_connection.GetReceiveDeadline());
    return Answer::Nothing;
}

void Iec101UnbalancedMaster::SendFixed(uint8_t function)
{
    bool fcv = false;
    if (function == 0 || function == 7) {
        m_fcb = 0;
    } else if (function == 3 || function == 10 || function == 11) {
        fcv = true;
        // The bit changes only after the previous counted frame was answered. Clearing the flag at
        // once makes a second sending without an answer reuse the same value.
        if (m_answerReceived) {
            m_fcb ^= 1;
            m_answerReceived = false;
        }
    }
    m_fcvSent = fcv;
    const int fcb = fcv ? m_fcb : 0;
    LOG4CXX_DEBUG(m_logger, "sendFixedMessage ADDR(" << m_config.linkAddress << ") FCV(" << (fcv ? 1 : 0) << ") FCB("
                                                     << fcb << ") FN(" << int(function) << ") "
                                                     << PrimaryName(function));
    // Emptied before sending, so that leftovers of an earlier exchange are not read as the answer
    // to this frame.
    m_connection.SkipReceived(m_connection.GetReceivedCount());
    // 0x40 marks a frame from the primary. Class 2 (11) with FCB 1 gives 0x40 + 0x20 + 0x10 + 0x0B
    // = 0x7B; a link reset (0) gives 0x40.
    const uint8_t control = static_cast<uint8_t>(0x40 + fcb * 0x20 + (fcv ? 0x10 : 0) + function);
    SendFixedFrame(m_connection, control, m_config.linkAddress, m_config.linkAddressLength);
    m_connection.RestartReceiveTimer();
    m_host.SetPortRetryTime(m_connection.GetReceiveDeadline());
}

void Iec101UnbalancedMaster::SendVariable(const uint8_t* asdu, uint32_t length)
{
    // SEND/NO REPLY for the broadcast address: no valid FCB, and m_fcb keeps its value. A single
    // station gets SEND/CONFIRM instead, 0x53 or, with FCB set, 0x73.
    uint8_t control = 0x44;
    bool fcv = false;
    if (!IsBroadcastAddress()) {
        if (m_answerReceived) {
            m_fcb ^= 1;
            m_answerReceived = false;
        }
        control = static_cast<uint8_t>(0x53 | (m_fcb ? kFcb : 0));
        fcv = true;
    }
    m_fcvSent = fcv;
    LOG4CXX_DEBUG(m_logger, "sendVarLenMessage FCV=" << (fcv ? 1 : 0) << " FCB=" << (fcv ? m_fcb : 0));
    uint8_t frame[kMaxFrame];
    const auto n = EncodeVariable(control, m_config.linkAddress, m_config.linkAddressLength, asdu, length, frame,
                                  sizeof frame);
    m_connection.SendData(frame, static_cast<uint32_t>(n));
    m_sendWritten = true;
    ++m_userDataWrites;
    if (!IsBroadcastAddress()) {
        // Lets WaitMessage read a single character as the confirmation of this ASDU rather than as
        // an empty poll.
        m_userDataSent = true;
        m_connection.RestartReceiveTimer();
        m_connection.SkipReceived(m_connection.GetReceivedCount());
        m_host.SetPortRetryTime(m_connection.GetReceiveDeadline());
    }
}

} // namespace Iec

namespace Iec {

// Must agree with Step: a state that acts at once has to yield 0 here, or its action is put off. A
// new waiting state needs its own case.
int64_t Iec101UnbalancedMaster::MsUntilDue(int64_t receiveRemainingMs)
{
    // A closed port fails once its polling timeout has run out; its opening
    // asks for a step of its own.
    if (!m_connection.IsPortOpen())
        return m_portClosed ? receiveRemainingMs : 0;
    switch (m_state) {
    case STATE_WAIT_STATUS:
    case STATE_WAIT_RESET:
    case STATE_WAIT_ANSWER: {
        // A whole frame (or octets to skip) waits in the ring: the next
        // step takes it; a frame's first part waits for the rest.
        Frame f;
        if (ScanConnection(m_connection, m_config.linkAddressLength, f) != Scan::Incomplete)
            return 0;
        return receiveRemainingMs;
    }
    case STATE_DELAY:
        return m_delayTimer.GetRemaining();
    default:
        // Every other state sends or moves on in its step.
        return 0;
    }
}

} // namespace Iec
