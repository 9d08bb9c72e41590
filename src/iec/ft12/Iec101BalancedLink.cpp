#include "iec/ft12/Iec101BalancedLink.h"

#include <algorithm>

#include "iec/ft12/Ft12Link.h"

namespace Iec {

using namespace Ft12;

namespace {

uint8_t Function(uint8_t control) { return control & kFunctionMask; }
int Bit(uint8_t control, uint8_t mask) { return (control & mask) ? 1 : 0; }

} // namespace

Iec101BalancedLink::Iec101BalancedLink(LinkHost& host, LinkConnection& connection, BalancedLinkConfig config)
    : m_host(host), m_connection(connection), m_config(config), m_logger(host.GetLinkLogger())
{
    m_config.linkAddressLength = CheckAddressLength(config.linkAddressLength, m_logger);
    m_config.pollingTimeoutMs = CheckTimeout(config.pollingTimeoutMs, 1500, "Polling timeout", m_logger);
    m_nextFcb = m_config.isMaster ? 1 : 0;
    m_dir = m_config.isMaster;
    m_retries = m_config.repetitionCount > 0 ? m_config.repetitionCount - 1 : 0;
    // Stopped, it reads as expired, so the first DFC status request goes
    // out at once; restarts run for its period.
    m_dfcTimer.Start(m_config.dfcDelayMs != 0 ? m_config.dfcDelayMs : m_config.pollingTimeoutMs);
    m_dfcTimer.Stop();
    m_connection.RestartIdleTimer();
}

const char* Iec101BalancedLink::FunctionName(uint8_t control)
{
    if (control & kPrm) {
        switch (Function(control)) {
        case 0: return "RESET_LINK";
        case 2: return "TEST_LINK";
        case 3: return "USER_DATA";
        case 4: return "USER_DATA_NO_REPLAY";
        case 9: return "REQUEST_STATUS";
        default: return "UNKNOWN_FUNCTION";
        }
    }
    switch (Function(control)) {
    case 0: return "ACK";
    case 1: return "NACK";
    case 4: return "USER_DATA_NO_REPLAY";
    case 8: return "SEND_USER_DATA";
    case 9: return "NO_DATA";
    case 11: return "STATUS_OK";
    case 15: return "NOT_IMPLEMENTED";
    default: return "UNKNOWN_FUNCTION";
    }
}

LinkResult Iec101BalancedLink::Step(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength,
                                    uint32_t rxAsduCapacity, const uint8_t* txAsdu, uint32_t txAsduLength)
{
    // The data layer resets the link when the protocol drops its link state
    // and releases the reads of its event buffer: what the application
    // layer still holds of them goes back too, or it would be sent next to
    // the events handed out again.
    if (resetRequest != 0)
        m_linkClosed = true;
    const LinkResult result = StepLink(resetRequest, rxAsdu, rxAsduLength, rxAsduCapacity, txAsdu, txAsduLength);
    // Received user data is handed up first; the close is told in a later
    // step.
    if (m_linkClosed && result != LinkResult::AsduReceived) {
        m_linkClosed = false;
        return LinkResult::ConnectionClosed;
    }
    return result;
}

void Iec101BalancedLink::DropUserData()
{
    if (m_sendLength == 0)
        return;
    m_sendLength = 0;
    m_linkClosed = true;
}

LinkResult Iec101BalancedLink::StepLink(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength,
                                        uint32_t rxAsduCapacity, const uint8_t* txAsdu, uint32_t txAsduLength)
{
    *rxAsduLength = 0;
    m_deliveredLength = 0;
    if (resetRequest != 0)
        ForceLinkReset("By data layer");
    if (!m_connection.IsPortOpen()) {
        ForceLinkReset("Port not connected");
        return LinkResult::LinkFailed;
    }

    // At most one frame per step; octets before it are skipped one by one.
    LinkResult result = LinkResult::NoEvent;
    while (m_connection.GetReceivedCount() > 0) {
        Frame f;
        const Scan scan = ScanConnection(m_connection, m_config.linkAddressLength, f);
        if (scan == Scan::Incomplete)
            break;
        if (scan == Scan::Invalid) {
            m_connection.SkipReceived(1);
            continue;
        }
        if (IsStaleRequest(m_connection, m_config.linkAddressLength, f)) {
            // Left unanswered: the remote primary repeated it or gave up on
            // it, and this answer would be taken for the newer frame's.
            m_connection.SkipReceived(f.length);
            if (f.address == m_config.linkAddress) {
                ++m_staleBurst;
                ++m_staleRequests;
            }
            continue;
        }
        // A frame of the remote primary that asks for an answer waits while
        // the line holds octets the ring has not taken: a newer frame among
        // them would make it stale (see Ft12::HoldForWaitingInput). The
        // remote's answers to our own frames never wait.
        if (f.kind != Kind::Single && (f.control & kPrm) &&
            !(f.kind == Kind::Variable && Function(f.control) == 4) &&
            HoldForWaitingInput(m_connection, m_inputWaitSteps))
            return result;
        ReportStaleRequests(m_logger, m_staleBurst);
        Rcv status = Rcv::Processed;
        switch (f.kind) {
        case Kind::Single: status = ReceiveSingle(); break;
        case Kind::Fixed: status = ReceiveFixed(f); break;
        case Kind::Variable: status = ReceiveVariable(f); break;
        }
        if (status == Rcv::UserData) {
            m_connection.RestartIdleTimer();
            if (f.asduLength <= rxAsduCapacity) {
                CopyAsdu(m_connection, f, rxAsdu);
                *rxAsduLength = f.asduLength;
            }
            m_deliveredLength = f.length;
            return LinkResult::AsduReceived;
        }
        if (status == Rcv::Confirmed)
            result = LinkResult::ConfirmedPositive;
        m_connection.RestartIdleTimer();
        m_connection.SkipReceived(f.length);
        break;
    }

    if (m_fixedRequestPending) {
        if (!m_connection.IsReceiveTimeout())
            return result;
        ForceLinkReset("Timeout of ", FunctionName(m_lastPrimaryControl));
        return LinkResult::LinkFailed;
    }
    if (m_connection.IsIdleTimeout() || m_replyPending) {
        if (!m_connection.IsReceiveTimeout())
            return result;
        if (m_replyPending) {
            if (Function(m_lastPrimaryControl) == 3) {
                if (m_retriesLeft > 0) {
                    --m_retriesLeft;
                    Resend();
                } else {
                    m_retriesLeft = m_retries;
                    ForceLinkReset("Data send retry failed");
                }
            }
            return LinkResult::LinkFailed;
        }
        if (m_requestStatusNeeded) {
            m_requestStatusNeeded = false;
            SendFixed(0x49);
        } else {
            SendFixed(0x52);
        }
        m_connection.RestartIdleTimer();
        return result;
    }

    if (m_dfcReceived) {
        // The remote station cannot take more: only ask for its status.
        if (!m_dfcStatusRequested && m_dfcTimer.IsExpired()) {
            SendFixed(0x49);
            m_dfcStatusRequested = true;
        }
    } else if (m_requestStatusNeeded) {
        SendFixed(0x49);
        m_requestStatusNeeded = false;
    } else if (m_resetRemoteNeeded && !m_resetRemoteSent && !m_connected) {
        SendFixed(0x40);
        m_resetRemoteNeeded = false;
        m_resetRemoteSent = true;
    } else if (m_sendLength == 0 && m_connected) {
        // A confirmation in this step is reported before anything new goes.
        if (m_host.IsCommunicationOk() && txAsduLength > 0 && result != LinkResult::ConfirmedPositive) {
            if (RefuseLongAsdu(txAsduLength, m_config.linkAddressLength, m_logger))
                return LinkResult::Idle;
            SendVariable(txAsdu, txAsduLength);
            m_retriesLeft = m_retries;
            return LinkResult::NoEvent;
        }
    } else if (m_connected && m_sendLength > 0) {
        if (m_retriesLeft > 0) {
            // Left unconfirmed by a NACK: sent again as a new frame.
            LOG4CXX_DEBUG(m_logger, "RESEND previous session USER_DATA");
            uint8_t asdu[kMaxFrame];
            const uint32_t n = m_sendLength - 8 - (m_config.linkAddressLength - 1);
            for (uint32_t i = 0; i < n; ++i)
                asdu[i] = m_sendFrame[5 + m_config.linkAddressLength + i];
            SendVariable(asdu, n);
            --m_retriesLeft;
        } else {
            // No repetition left: the frame is given up, so the application
            // layer is not held forever; its events are handed back.
            LOG4CXX_WARN(m_logger, "USER_DATA given up: not confirmed after its repetitions");
            DropUserData();
            return LinkResult::Idle;
        }
    }
    return result;
}

void Iec101BalancedLink::AsduProcessed(bool accepted)
{
    m_connection.SkipReceived(m_deliveredLength);
    m_deliveredLength = 0;
    if (!m_noReply)
        SendFixed(accepted ? 0x00 : 0x01);
}

Iec101BalancedLink::Rcv Iec101BalancedLink::ReceiveSingle()
{
    m_replyPending = false;
    if (m_dfcStatusRequested) {
        m_dfcStatusRequested = false;
        m_dfcTimer.Restart();
    }
    if (m_resetRemoteSent && !m_connected) {
        if (!m_remoteResetDone) {
            LOG4CXX_DEBUG(m_logger, "Remote linklayer reset done");
            m_remoteResetDone = true;
        }
        if ((m_localResetDone && m_remoteResetDone) || m_config.tdcWorkaround)
            LinkLayerConnected();
        UserDataConfirmed();
        return Rcv::Processed;
    }
    return UserDataConfirmed() ? Rcv::Confirmed : Rcv::Processed;
}

Iec101BalancedLink::Rcv Iec101BalancedLink::ReceiveFixed(const Frame& f)
{
    const uint8_t control = f.control;
    if (f.address != m_config.linkAddress) {
        LOG4CXX_ERROR(m_logger, "Invalid link address, " << f.address << ", expected " << m_config.linkAddress);
        return Rcv::Processed;
    }
    m_dir = !(control & kDir);
    if (control & kPrm) {
        // Only a primary frame carries a frame count bit; in a secondary
        // frame the same bits are DFC and ACD.
        CheckFcb(control);
        LogFrame("Recv", control);
    } else {
        LogFrame("Recv", control);
        m_dfcReceived = (control & kDfc) != 0;
    }
    return ProcessFixed(control) ? Rcv::Confirmed : Rcv::Processed;
}

Iec101BalancedLink::Rcv Iec101BalancedLink::ReceiveVariable(const Frame& f)
{
    const uint8_t control = f.control;
    if (f.address != m_config.linkAddress && f.address != BroadcastAddress(m_config.linkAddressLength))
        return Rcv::Processed;
    m_dir = !(control & kDir);
    LogFrame("Recv", control);
    const uint8_t function = Function(control);
    if (function != 3 && function != 4) {
        CheckFcb(control);
        SendFixed(0x0F);
        return Rcv::Processed;
    }
    if (!m_connected) {
        if (!m_config.tdcWorkaround) {
            SendFixed(0x01);
            ForceLinkReset("received data, but linklayer not connected");
            return Rcv::Processed;
        }
        LOG4CXX_WARN(m_logger, "LinkLayer not connected");
    }
    m_noReply = function == 4;
    if (CheckFcb(control))
        return Rcv::UserData;
    // A repetition: confirmed again, not handed up twice.
    SendFixed(0x00);
    return Rcv::Processed;
}

bool Iec101BalancedLink::CheckFcb(uint8_t control)
{
    if (!(control & kFcv)) {
        m_expectedFcb = 255;
        return true;
    }
    const int fcb = Bit(control, kFcb);
    if (m_expectedFcb != 255 && fcb != m_expectedFcb)
        return false;
    m_expectedFcb = 1 - fcb;
    return true;
}

bool Iec101BalancedLink::ProcessFixed(uint8_t control)
{
    const uint8_t function = Function(control);
    if (!(control & kPrm)) {
        m_fixedRequestPending = false;
        switch (function) {
        case 1:
            m_replyPending = false;
            return false;
        case 0:
            m_replyPending = false;
            if (m_dfcStatusRequested) {
                m_dfcStatusRequested = false;
                m_dfcTimer.Restart();
            }
            if (!m_resetRemoteSent || m_connected)
                return UserDataConfirmed();
            if (!m_remoteResetDone) {
                LOG4CXX_DEBUG(m_logger, "Remote linklayer reset done");
                m_remoteResetDone = true;
            }
            if ((m_localResetDone && m_remoteResetDone) || m_config.tdcWorkaround)
                LinkLayerConnected();
            return false;
        case 11:
            m_replyPending = false;
            // The answer to a status request under DFC: the next request
            // follows at the pace, until a status without DFC clears it.
            if (m_dfcStatusRequested) {
                m_dfcStatusRequested = false;
                m_dfcTimer.Restart();
            }
            return false;
        default:
            return false;
        }
    }
    switch (function) {
    case 2:
        SendFixed(0x00);
        return false;
    case 0:
        // The remote resets our secondary side; the frame count of our own
        // frames restarts only with our reset of its link.
        SendFixed(0x00);
        m_requestStatusNeeded = true;
        if (!m_connected) {
            m_fixedRequestPending = false;
            if (Function(m_lastPrimaryControl) == 9)
                m_replyPending = false;
        } else if (!m_config.tdcWorkaround) {
            ForceLinkReset("received reset on connected linklayer");
        }
        LOG4CXX_DEBUG(m_logger, "Local linklayer reset done");
        m_localResetDone = true;
        if (m_remoteResetDone)
            LinkLayerConnected();
        return false;
    case 9:
        if (!m_connected)
            m_fixedRequestPending = false;
        SendFixed(0x0B);
        return false;
    default:
        SendFixed(0x0F);
        return false;
    }
}

bool Iec101BalancedLink::UserDataConfirmed()
{
    // Only the confirmation of a user-data frame confirms the ASDU the
    // application layer gave; the answer to a link test does not.
    bool delivered = false;
    if (m_sendLength > 0 && !m_fixedRequestPending && Function(m_lastPrimaryControl) == 3) {
        LOG4CXX_DEBUG(m_logger, "USER_DATA delivered");
        m_sendLength = 0;
        delivered = true;
    }
    m_fixedRequestPending = false;
    return delivered;
}

void Iec101BalancedLink::SendFixed(uint8_t control)
{
    uint8_t cf = control;
    const uint8_t function = Function(cf);
    if (!(cf & kPrm)) {
        if (m_host.HasPartner() && !m_host.IsPartnerReady(m_config.linkAddress))
            cf |= kDfc;
    } else if (function == 0 || function == 2 || function == 9) {
        m_fixedRequestPending = true;
        m_replyPending = true;
        m_connection.RestartReceiveTimer();
        m_host.SetPortRetryTime(m_connection.GetReceiveDeadline());
    }
    // Our reset of the remote link starts its frame count: the first frame
    // with a valid frame count bit after it carries FCB 1.
    if ((cf & kPrm) && function == 0)
        m_nextFcb = 1;
    if ((cf & kPrm) && (cf & kFcv)) {
        if (m_nextFcb)
            cf |= kFcb;
        m_nextFcb ^= 1;
    }
    if (m_dir)
        cf |= kDir;
    if (cf & kPrm)
        m_lastPrimaryControl = cf;
    LogFrame("Send", cf);
    SendFixedFrame(m_connection, cf, m_config.linkAddress, m_config.linkAddressLength);
}

void Iec101BalancedLink::SendVariable(const uint8_t* asdu, uint32_t length)
{
    uint8_t cf = 0x53;
    if (m_nextFcb)
        cf |= kFcb;
    m_nextFcb ^= 1;
    if (m_dir)
        cf |= kDir;
    m_lastPrimaryControl = cf;
    m_sendLength = static_cast<uint32_t>(EncodeVariable(cf, m_config.linkAddress, m_config.linkAddressLength, asdu,
                                                        length, m_sendFrame, sizeof m_sendFrame));
    LOG4CXX_TRACE(m_logger, "Send DIR(" << Bit(cf, kDir) << ") PRM(1) FCV(1) FCB(" << Bit(cf, kFcb) << ") ADDR("
                                        << m_config.linkAddress << ") " << FunctionName(cf));
    Resend();
}

void Iec101BalancedLink::Resend()
{
    m_connection.SendData(m_sendFrame, m_sendLength);
    m_connection.RestartReceiveTimer();
    m_replyPending = true;
    m_host.SetPortRetryTime(m_connection.GetReceiveDeadline());
}

void Iec101BalancedLink::ForceLinkReset(const char* reason, const char* detail)
{
    // A lasting fault (a closed port) resets the link in every step; it is
    // logged once, and the step allocates nothing for it.
    if (m_loggedReason != reason || m_loggedDetail != detail)
        LOG4CXX_WARN(m_logger, "ForceLinkReset: " << reason << detail);
    m_loggedReason = reason;
    m_loggedDetail = detail;
    m_host.CommunicationBad();
    // The frame waiting for its confirmation goes with the link: after the
    // reset it would reach the remote station as new data next to the
    // events handed out again.
    DropUserData();
    m_requestStatusNeeded = true;
    m_resetRemoteNeeded = true;
    m_resetRemoteSent = false;
    m_fixedRequestPending = false;
    m_localResetDone = false;
    m_replyPending = false;
    m_remoteResetDone = false;
    if (m_connected)
        LOG4CXX_DEBUG(m_logger, "Linklayer disconnected");
    m_connected = false;
    m_connection.RestartReceiveTimer();
    m_connection.RestartIdleTimer();
}

void Iec101BalancedLink::LinkLayerConnected()
{
    if (!m_connected)
        LOG4CXX_DEBUG(m_logger, "Linklayer connected");
    m_connected = true;
    m_loggedReason = nullptr;
    m_loggedDetail = nullptr;
    m_host.CommunicationOk();
    if (m_sendLength > 0)
        m_retriesLeft = m_retries;
    m_remoteResetDone = false;
}

void Iec101BalancedLink::LogFrame(const char* direction, uint8_t control)
{
    if (!m_logger->isDebugEnabled())
        return;
    if (control & kPrm)
        LOG4CXX_DEBUG(m_logger, direction << " DIR(" << Bit(control, kDir) << ") PRM(1) FCV(" << Bit(control, kFcv)
                                          << ") FCB(" << Bit(control, kFcb) << ") ADDR(" << m_config.linkAddress
                                          << ") FN(" << int(Function(control)) << ") " << FunctionName(control));
    else
        LOG4CXX_DEBUG(m_logger, direction << " DIR(" << Bit(control, kDir) << ") PRM(0) DFC(" << Bit(control, kDfc)
                                          << ") ACD(0) ADDR(" << m_config.linkAddress << ") FN("
                                          << int(Function(control)) << ") " << FunctionName(control));
}

} // namespace Iec

namespace Iec {

int64_t Iec101BalancedLink::MsUntilDue(int64_t receiveRemainingMs, int64_t idleRemainingMs, bool asduOffered)
{
    // A close to tell, or a closed port that resets the link in every step.
    if (m_linkClosed || !m_connection.IsPortOpen())
        return 0;
    Frame f;
    if (ScanConnection(m_connection, m_config.linkAddressLength, f) != Scan::Incomplete)
        return 0;
    // Waiting for an answer: nothing but its timeout until it comes.
    if (m_fixedRequestPending || m_replyPending)
        return receiveRemainingMs;
    // A silent link is tested once the receive timer has run out too; until
    // then the step does nothing else.
    if (idleRemainingMs <= 0)
        return receiveRemainingMs;
    const int64_t linkTest = std::max(idleRemainingMs, receiveRemainingMs);
    int64_t next = linkTest;
    if (m_dfcReceived) {
        if (!m_dfcStatusRequested)
            next = m_dfcTimer.GetRemaining();
    } else if (m_requestStatusNeeded || (m_resetRemoteNeeded && !m_resetRemoteSent && !m_connected)) {
        next = 0;
    } else if (m_sendLength == 0 && m_connected) {
        if (asduOffered && m_host.IsCommunicationOk())
            next = 0;
    } else if (m_connected && m_sendLength > 0) {
        // Left unconfirmed by a NACK: repeated or given up at once.
        next = 0;
    }
    return std::min(next, linkTest);
}

} // namespace Iec
