#include "system/ActingGate.h"
#include "iec/link104/Iec104Link.h"
#include "system/OrderlyStop.h"

#include <cstring>
#include <sstream>

#include "system/time/Clock.h"

namespace Iec {

using namespace Apci;

namespace {

std::function<void()> g_beforeLeaseRead;

time_t NowSeconds() { return Gateway::System::MonotonicTv().tv_sec; }

uint8_t ConfirmationOf(uint8_t activation)
{
    switch (activation) {
    case kStartDtAct: return kStartDtCon;
    case kStopDtAct: return kStopDtCon;
    case kTestFrAct: return kTestFrCon;
    default: return 0;
    }
}

} // namespace

Iec104Link::Iec104Link(LinkHost& host, bool controllingStation, Parameters parameters)
    : m_host(host), m_controlling(controllingStation)
{
    std::string refused;
    m_parameters = CheckParameters(parameters, refused);
    std::istringstream lines(refused);
    for (std::string line; std::getline(lines, line);)
        LOG4CXX_WARN(m_host.GetLinkLogger(), "Invalid 104 link parameter: " << line);

    // k frames may wait for confirmation and one more for its turn.
    const uint32_t slots = m_parameters.k + 1;
    m_frames = std::make_unique<Frame[]>(slots);
    m_free.reserve(slots);
    for (uint32_t i = 0; i < slots; ++i)
        m_free.push_back(&m_frames[i]);
    m_sent.assign(slots, nullptr);
}

Iec104Link::~Iec104Link() = default;

void Iec104Link::SetBeforeLeaseRead(std::function<void()> hook) { g_beforeLeaseRead = std::move(hook); }

void Iec104Link::AddConnection(LinkConnection& connection)
{
    auto s = std::make_unique<Supervision>();
    s->connection = &connection;
    if (m_controlling && m_connections.empty())
        connection.StopIdleTimer();
    m_connections.push_back(std::move(s));
}

bool Iec104Link::IsTransmitPending() const { return m_pending != nullptr || m_free.empty(); }

bool Iec104Link::IsReadyForData() const
{
    // Data read for a link without data transfer would wait in a frame of its
    // own while the database takes the reads back when the peer is lost.
    return m_active != nullptr && m_sentCount + m_host.GetQueuedAsduCount(0) < m_parameters.k;
}

LinkResult Iec104Link::Step(uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                            const uint8_t* txAsdu, uint32_t txAsduLength, bool retainAsdu)
{
    // A controlled station of a program that is stopping sends nothing new:
    // an ASDU it took in an earlier step that
    // is no answer owed (events, an interrogation's values) goes back, its
    // events unconfirmed in the journal for the next start. (Not in the
    // step that took it: its events are tagged with its frame only once
    // that step is over.) What it sent stays
    // open for the peer's acknowledgements, which the steps until the close
    // still take, so the marks hold what the peer confirmed.
    if (m_pending != nullptr && HeldAtStop(*m_pending)) {
        Frame* f = m_pending;
        m_pending = nullptr;
        m_free.push_back(f);
        if (m_outcome)
            m_outcome(f->tag, false);
    }

    // 1. Take the offered ASDU while a frame buffer is free.
    if (txAsduLength > 0 && m_pending == nullptr && !m_free.empty()) {
        if (txAsduLength > kMaxAsdu) {
            LOG4CXX_WARN(m_host.GetLinkLogger(), "ASDU of " << txAsduLength << " octets refused: an APDU carries at most "
                                                            << kMaxAsdu);
            return LinkResult::Idle;
        }
        Frame* f = m_free.back();
        m_free.pop_back();
        std::memcpy(f->data, txAsdu, txAsduLength);
        f->length = txAsduLength;
        f->retain = retainAsdu;
        f->answer = !m_controlling && m_host.IsAnswerOffered();
        f->tag = ++m_nextTag;
        m_pending = f;
    }

    // 2. The redirection partner's protocol out of polling for long closes
    //    the active connection.
    if (m_host.HasPartner()) {
        const bool removed = m_host.IsPartnerRemovedFromPolling();
        if (m_redirectionRemoved) {
            if (!removed)
                m_redirectionRemoved = false;
        } else if (removed && m_active != nullptr) {
            m_redirectionRemoved = true;
            m_redirectionRemovedDeadline = NowSeconds() + 10;
        }
    }

    // A side of a pair that is no longer the active one ends the data
    // transfer it serves: the centre turns to the new active side. One that
    // has become the active side confirms the STARTDT it held.
    if (!m_controlling) {
        if (g_beforeLeaseRead)
            g_beforeLeaseRead();
        const bool mayAct = Gateway::System::MayAct();
        // What the application layer owes the centre for requests it took
        // goes out before the data transfer ends: the confirmation and
        // termination of the very order that made this side yield, the
        // refusal of a command that came after, and the answers to commands
        // handed to a field device before the yield. A device's answer is
        // awaited for Gateway::System::kDeviceAnswerHoldMs; then each
        // command still without one gets its negative answer. The answers
        // go ahead of any event frame (events are the new active side's to
        // send), and the connection ends once they are sent, at the latest
        // T after this side could no longer act: the centre gets one answer
        // per command. What the connection had already received when the
        // side stopped acting (a command in its receive ring) is read first,
        // so that it too gets its answer. A request the centre sent right
        // behind one this side answers (a command a few ms behind the
        // order) may still be on its way when that answer leaves: the
        // connection is kept kRequestsBehindMs after the last answer owed,
        // so that it finds the connection and gets its negative answer too.
        // Only what arrives later finds the connection ended. A yield with
        // no answer owed (a cut, a lease run out) ends it at once, once
        // what was received is read.
        bool owed = false;
        if (!mayAct && m_active != nullptr) {
            if (!m_answersDeadlineSet) {
                m_answersDeadlineSet = true;
                m_answersDeadline.Start(m_parameters.t * 1000);
                m_deviceAnswersDeadline.Start(Gateway::System::kDeviceAnswerHoldMs);
            }
            if (m_deviceAnswersDeadline.IsExpired())
                m_host.GiveUpOwedAnswers();
            const bool answerWaiting = m_host.IsAnswerWaiting();
            if (answerWaiting) {
                m_requestsBehindSet = true;
                m_requestsBehind.Start(kRequestsBehindMs);
            }
            owed = (answerWaiting || m_active->GetReceivedCount() > 0 ||
                    (m_requestsBehindSet && !m_requestsBehind.IsExpired())) &&
                   !m_answersDeadline.IsExpired();
        } else {
            m_answersDeadlineSet = false;
            m_requestsBehindSet = false;
        }
        if (m_active != nullptr && !mayAct && !owed)
            Disconnect(*m_active, "this gateway became the standby of its pair", Severity::Quiet);
        // Nor does it keep a frame for a later peer, of the time it acted or
        // taken since: the new active side serves their events from the
        // marks it took, and a frame kept here would reach a centre when
        // this side acts again, older than what the centre got meanwhile.
        // Their events go back to the journal, which serves each road from
        // its mark. An answer still owed is no event: it stays to go out;
        // once sent, it is no frame for a later peer either.
        if ((m_acted || m_pending != nullptr || m_sentCount > 0) && !mayAct)
            DropAll(owed);
        m_acted = mayAct;
        for (auto& sp : m_connections) {
            if (!sp->startDtHeld || !mayAct)
                continue;
            sp->startDtHeld = false;
            LOG4CXX_INFO(sp->connection->GetPortLogger(), "STARTDT confirmed: this gateway became the active side of its pair");
            StartDataTransfer(*sp->connection);
            SendUFormat(*sp, kStartDtCon);
        }
    }

    // 3. One frame per connection.
    m_rxCapacity = rxAsduCapacity;
    for (auto& sp : m_connections) {
        Supervision& s = *sp;
        LinkConnection& c = *s.connection;
        uint32_t frameLength = 0;
        Rcv status = ReceiveMessage(s, frameLength);
        if (status == Rcv::Incomplete && c.IsReceiveTimeout()) {
            m_disconnectReason = "receive message timeout";
            status = Rcv::Error;
        }
        switch (status) {
        case Rcv::IFormat: {
            c.SetFrameStarted(false);
            FrameReceived(c);
            const uint32_t n = frameLength - kHeaderLength;
            for (uint32_t i = 0; i < n; ++i)
                rxAsdu[i] = c.PeekReceived(kHeaderLength + i);
            *rxAsduLength = n;
            c.SkipReceived(frameLength);
            return LinkResult::AsduReceived;
        }
        case Rcv::Incomplete:
        case Rcv::None:
            if (status == Rcv::None)
                IdleSupervision(s);
            break;
        case Rcv::Control:
            c.SetFrameStarted(false);
            FrameReceived(c);
            c.SkipReceived(kHeaderLength);
            if (c.GetAckSequence() == c.GetSendSequence() && m_pending == nullptr)
                return LinkResult::ConfirmedPositive;
            break;
        case Rcv::Error:
            c.SetFrameStarted(false);
            c.SkipReceived(c.GetReceivedCount());
            // A port that is no longer connected: the peer has gone, which
            // the port logged with its reason.
            Disconnect(c, m_disconnectReason,
                       m_peerGone ? Severity::Quiet : m_badBytes ? Severity::PeerMistake : Severity::Fault);
            m_disconnectReason.clear();
            m_peerGone = false;
            m_badBytes = false;
            break;
        }
    }

    // 4. Sending and acknowledging on the active connection.
    if (m_standbyWanted)
        StartStandby();
    if (m_active != nullptr) {
        LinkConnection& c = *m_active;
        if (!c.IsConnected()) {
            // The peer has gone: the port logged the end of the connection
            // with its reason, so this is only a debug line.
            Disconnect(c, "no connection", Severity::Quiet);
        } else {
            const uint16_t unacknowledged = Distance(c.GetAckSentSequence(), c.GetReceiveSequence());
            if (m_resendCount > 0) {
                ResendIFormat(c);
            } else if (m_pending != nullptr && m_sentCount < m_parameters.k && !HeldAtStop(*m_pending)) {
                m_sentTag = m_pending->tag;
                SendIFormat(c);
                return LinkResult::ConfirmedPositive;
            } else if (unacknowledged >= m_parameters.w ||
                       (m_sFrameTimerArmed && unacknowledged != 0 && NowSeconds() > m_sFrameDeadline)) {
                m_sFrameTimerArmed = false;
                SendSFormat(c);
            }
        }
    }
    if (IsAcknowledgeOverdue()) {
        Supervision* owner = Find(m_owner);
        if (owner != nullptr && owner->stopPending && m_owner != m_active) {
            // The peer stopped data transfer and left frames unconfirmed
            // for T: its STOPDT is confirmed, and they go out again after
            // the next STARTDT.
            LOG4CXX_WARN(m_host.GetLinkLogger(), m_sentCount - m_resendCount
                                                     << " frames not confirmed within T after STOPDT: "
                                                        "sent again after the next STARTDT");
            RestoreSendingOrder();
            DropUnretained();
            m_owner = nullptr;
        } else {
            Disconnect(*m_owner, "acknowledge timeout", Severity::Fault);
        }
    }
    ConfirmPendingStops();
    if (m_redirectionRemoved && NowSeconds() > m_redirectionRemovedDeadline) {
        if (m_active != nullptr)
            Disconnect(*m_active, "subdevice removed from polling", Severity::Fault);
        m_redirectionRemoved = false;
    }

    // 5. A closed connection is reported once.
    if (m_disconnected != nullptr) {
        m_disconnected->SetConnected(false);
        m_disconnected = nullptr;
        return LinkResult::ConnectionClosed;
    }
    return LinkResult::NoEvent;
}

Iec104Link::Rcv Iec104Link::ReceiveMessage(Supervision& s, uint32_t& frameLength)
{
    LinkConnection& c = *s.connection;
    if (c.IsConnected() && !c.IsPortOpen()) {
        m_disconnectReason = "port not connected";
        m_peerGone = true;
        return Rcv::Error;
    }
    if (s.awaited != 0 && s.activationTimer.IsExpired()) {
        m_disconnectReason = "receive message timeout";
        return Rcv::Error;
    }
    // Bytes of a connection that has ended, read before its end was seen:
    // nothing of them was acknowledged, so their sender still answers for
    // them, and nothing can be answered on it. They are dropped unread, not
    // taken for the peer's mistake.
    if (!c.IsConnected() && c.GetReceivedCount() > 0) {
        LOG4CXX_DEBUG(c.GetReadLogger(), c.GetReceivedCount() << " bytes left by an ended connection dropped");
        c.SetFrameStarted(false);
        c.SkipReceived(c.GetReceivedCount());
        return Rcv::None;
    }
    while (c.GetReceivedCount() > 0) {
        if (c.PeekReceived(0) == kStart) {
            if (!c.IsFrameStarted()) {
                c.SetFrameStarted(true);
                c.RestartReceiveTimer();
            }
            return ReceiveFrame(s, frameLength);
        }
        if (c.IsNetworkPort())
            return Mistake("invalid message start symbol");
        c.SkipReceived(1);
    }
    return Rcv::None;
}

Iec104Link::Rcv Iec104Link::ReceiveFrame(Supervision& s, uint32_t& frameLength)
{
    LinkConnection& c = *s.connection;
    const uint32_t count = c.GetReceivedCount();
    if (count < 2)
        return Rcv::Incomplete;
    const uint32_t length = c.PeekReceived(1);
    if (length < 4 || length > kMaxLength)
        return Mistake("invalid message length");
    if (count < kHeaderLength)
        return Rcv::Incomplete;
    switch (FormatOf(c.PeekReceived(2))) {
    case Format::I:
        if (&c != m_active)
            return Mistake("received I-format message on non-active port");
        return ReceiveIFormat(c, frameLength);
    case Format::S:
        frameLength = kHeaderLength;
        return ReceiveSFormat(c);
    case Format::U:
        frameLength = kHeaderLength;
        return ReceiveUFormat(s);
    }
    return Rcv::Error;
}

Iec104Link::Rcv Iec104Link::ReceiveIFormat(LinkConnection& c, uint32_t& frameLength)
{
    const uint32_t length = c.PeekReceived(1);
    if (length < 5) // an I frame carries an ASDU
        return Mistake("invalid message length");
    frameLength = length + 2;
    if (c.GetReceivedCount() < frameLength)
        return Rcv::Incomplete;
    const uint16_t ns = GetSequence(c.PeekReceived(2), c.PeekReceived(3));
    const uint16_t nr = GetSequence(c.PeekReceived(4), c.PeekReceived(5));
    LOG4CXX_DEBUG(c.GetReadLogger(), "IFormat rcv-" << ns << " snd-" << nr);
    if (ns != c.GetReceiveSequence())
        return Mistake("received invalid message send count");
    if (!IsValidAck(c.GetAckSequence(), nr, c.GetSendSequence()))
        return Mistake("received invalid message receive count");
    if (frameLength - kHeaderLength > m_rxCapacity)
        return Mistake("received ASDU longer than the receive area");
    Acknowledge(c, nr);
    c.SetReceiveSequence(Next(c.GetReceiveSequence()));
    StartSFrameTimer();
    return Rcv::IFormat;
}

Iec104Link::Rcv Iec104Link::ReceiveSFormat(LinkConnection& c)
{
    if (c.PeekReceived(1) > 4)
        return Mistake("too long S-format message");
    const uint16_t nr = GetSequence(c.PeekReceived(4), c.PeekReceived(5));
    LOG4CXX_DEBUG(c.GetReadLogger(), "SFormat rcv-" << nr << " snd-" << c.GetSendSequence());
    if (!IsValidAck(c.GetAckSequence(), nr, c.GetSendSequence()))
        return Mistake("invalid message counter");
    Acknowledge(c, nr);
    return Rcv::Control;
}

Iec104Link::Rcv Iec104Link::ReceiveUFormat(Supervision& s)
{
    LinkConnection& c = *s.connection;
    if (c.PeekReceived(1) > 4)
        return Mistake("too long U-format message");
    const uint8_t function = c.PeekReceived(2);
    LOG4CXX_DEBUG(c.GetReadLogger(), "UFormat: " << UFormatName(function));
    if (s.awaited != 0 && s.awaited == function)
        s.awaited = 0;
    switch (function) {
    case kStartDtAct:
        // The standby of a pair of gateways serves no data transfer: the
        // activation waits unconfirmed. A front-end that has lost the active
        // side asks here: it is confirmed the moment this side becomes the
        // active one (see Step), within the front-end's t1.
        if (!m_controlling && !Gateway::System::MayAct()) {
            s.startDtHeld = true;
            if (!s.standbyRefusalLogged) {
                s.standbyRefusalLogged = true;
                LOG4CXX_INFO(c.GetPortLogger(), "STARTDT not confirmed: this gateway is the standby of its pair");
            }
            break;
        }
        StartDataTransfer(c);
        SendUFormat(s, kStartDtCon);
        break;
    case kStartDtCon:
        StartDataTransfer(c);
        break;
    case kStopDtAct:
        s.startDtHeld = false;
        if (&c == m_active) {
            // Acknowledge what arrived before data transfer stops; the
            // frames sent here stay open for the peer's acknowledgement,
            // and the STOPDT con waits for it.
            if (c.GetAckSentSequence() != c.GetReceiveSequence())
                SendSFormat(c);
            m_active = nullptr;
        }
        s.stopPending = true;
        ConfirmPendingStops();
        break;
    case kTestFrAct:
        SendUFormat(s, kTestFrCon);
        break;
    default:
        break;
    }
    return Rcv::Control;
}

void Iec104Link::ConfirmPendingStops()
{
    for (auto& sp : m_connections) {
        Supervision& s = *sp;
        if (!s.stopPending || s.connection == m_active)
            continue;
        // Frames numbered on this connection and not yet confirmed there.
        if (s.connection == m_owner && m_sentCount > m_resendCount)
            continue;
        s.stopPending = false;
        SendUFormat(s, kStopDtCon);
    }
}

bool Iec104Link::AnyPortOpen()
{
    for (auto& sp : m_connections)
        if (sp->connection != m_disconnected && sp->connection->IsPortOpen())
            return true;
    return false;
}

void Iec104Link::StartStandby()
{
    m_standbyWanted = false;
    if (m_active != nullptr || ActivationAwaited(kStartDtCon))
        return;
    for (auto& sp : m_connections) {
        LinkConnection& c = *sp->connection;
        if (&c == m_disconnected || !c.IsConnected() || !c.IsPortOpen())
            continue;
        // Switching to the station's other address is what it is there for.
        LOG4CXX_INFO(m_host.GetLinkLogger(), "Data transfer lost ("
                                                 << (m_lostBecause.empty() ? std::string("connection ended")
                                                                           : m_lostBecause)
                                                 << "): STARTDT on another connection to the station");
        SendUFormat(*sp, kStartDtAct);
        c.RestartIdleTimer();
        return;
    }
    // No connection to the station is left: its link is down.
    m_host.RemoveFromPolling();
}

void Iec104Link::StartDataTransfer(LinkConnection& c)
{
    if (m_active != nullptr && m_active != &c)
        // A centre moving to its standby front-end is normal operation.
        LOG4CXX_INFO(m_host.GetLinkLogger(),
                     "STARTDT on another connection: data transfer moves there, the connection that had it stands by");
    m_active = &c;
    c.RestartIdleTimer();
    c.ResetIdleCount();
    // Back on the connection that numbered the open frames: they stay
    // numbered there.
    if (m_owner != &c)
        TakeOver(c);
}

void Iec104Link::TakeOver(LinkConnection& c)
{
    RestoreSendingOrder();
    if (m_owner != nullptr) {
        // The stopped connection gets nothing more: whatever its peer has
        // not confirmed goes out here at once rather than after its peer's
        // acknowledgement delay, and its late acknowledgements confirm
        // nothing. Answers to its peer (not retained) go to no other peer,
        // nor does the one waiting for its turn.
        DropUnretained();
        if (m_pending != nullptr && !m_pending->retain) {
            m_free.push_back(m_pending);
            m_pending = nullptr;
        }
        if (m_sentCount > 0)
            LOG4CXX_INFO(m_host.GetLinkLogger(), m_sentCount
                                                     << " frames not confirmed on the stopped connection are sent "
                                                        "again on the started one");
    }
    // Frames numbered on another connection go out again here first.
    m_resendCount = m_sentCount;
    m_owner = &c;
}

void Iec104Link::RestoreSendingOrder()
{
    for (uint32_t i = 0; i < m_resendCount; ++i)
        PushSent(PopSent());
    m_resendCount = 0;
}

bool Iec104Link::IsAcknowledgeOverdue() const
{
    return m_owner != nullptr && m_sentCount > m_resendCount && SentAt(m_resendCount)->sent.IsExpired();
}

void Iec104Link::Acknowledge(LinkConnection& c, uint16_t nr)
{
    c.SetAckSequence(nr);
    if (&c != m_owner)
        return;
    // Only frames already sent on this numbering can be confirmed: those
    // behind the ones still waiting to go out again.
    const uint32_t numbered = m_sentCount - m_resendCount;
    uint32_t open = Distance(nr, c.GetSendSequence());
    if (open > numbered) {
        // Frames numbered here before data transfer moved away (and went out
        // again elsewhere) are no longer ours to confirm: a peer that gets
        // data transfer back and confirms only some of them is no fault.
        LOG4CXX_DEBUG(c.GetLogger(), "clearAcknowledgedMessages unAckedMessageCnt>m_sendBufferFillCount "
                                         << open << " > " << numbered);
        open = numbered;
    }
    const uint32_t confirmed = numbered - open;
    for (uint32_t i = 0; i < confirmed; ++i) {
        Frame* f = SentAt(m_resendCount + i);
        m_free.push_back(f);
        if (m_outcome)
            m_outcome(f->tag, true);
    }
    EraseSent(m_resendCount, confirmed);
    if (confirmed > 0)
        ConfirmPendingStops();
}

void Iec104Link::IdleSupervision(Supervision& s)
{
    LinkConnection& c = *s.connection;
    if (!c.IsIdleTimeout())
        return;
    if (c.IsPortOpen()) {
        if (m_controlling && m_active == nullptr) {
            if (!ActivationAwaited(kStartDtCon))
                SendUFormat(s, kStartDtAct);
        } else {
            if (c.GetIdleCount() == 0)
                SendUFormat(s, kTestFrAct);
            else
                Disconnect(c, "no activity detected", Severity::Fault);
            c.IncrementIdleCount();
        }
    } else if (m_controlling && m_active == nullptr) {
        // The station's link is down when no connection to it is left.
        if (!AnyPortOpen())
            m_host.RemoveFromPolling();
    } else {
        // A controlling station's closed connection that served nothing is
        // a standby address away: its port warned once when it went, and
        // the station's loss is reported when no address is left.
        const bool served = &c == m_active || &c == m_owner;
        Disconnect(c, "port is closed", m_controlling && served ? Severity::Fault : Severity::Quiet);
    }
    c.RestartIdleTimer();
}

void Iec104Link::SendIFormat(LinkConnection& c)
{
    Frame* f = m_pending;
    m_pending = nullptr;
    uint8_t header[kHeaderLength];
    const uint16_t vs = c.GetSendSequence();
    const uint16_t vr = c.GetReceiveSequence();
    LOG4CXX_DEBUG(c.GetWriteLogger(), "IFormat rcv-" << vr << " snd-" << vs);
    EncodeI(header, f->length, vs, vr);
    c.SendData(header, kHeaderLength);
    c.SendData(f->data, f->length);
    c.CountFrameSent();
    c.SetSendSequence(Next(vs));
    // The I frame acknowledges everything received: the T / 2 wait starts
    // again with the next frame that arrives.
    c.SetAckSentSequence(vr);
    m_sFrameTimerArmed = false;
    f->sent.Start(m_parameters.t * 1000);
    PushSent(f);
}

void Iec104Link::ResendIFormat(LinkConnection& c)
{
    if (m_resendCount > m_sentCount) {
        LOG4CXX_WARN(c.GetLogger(), "resendIFormatMessage m_resendMessageCount>m_sendBufferFillCount");
        m_resendCount = m_sentCount;
    }
    if (m_resendCount == 0) {
        SendSFormat(c);
        return;
    }
    // The oldest frame goes out with the current numbers and joins the back.
    Frame* keep = m_pending;
    m_pending = PopSent();
    --m_resendCount;
    SendIFormat(c);
    m_pending = keep;
}

void Iec104Link::SendSFormat(LinkConnection& c)
{
    const uint16_t vr = c.GetReceiveSequence();
    LOG4CXX_DEBUG(c.GetWriteLogger(), "SFormat rcv-" << vr);
    uint8_t frame[kHeaderLength];
    EncodeS(frame, vr);
    c.SendData(frame, kHeaderLength);
    c.CountFrameSent();
    c.SetAckSentSequence(vr);
}

void Iec104Link::SendUFormat(Supervision& s, uint8_t function)
{
    LinkConnection& c = *s.connection;
    LOG4CXX_DEBUG(c.GetWriteLogger(), "UFormat: " << UFormatName(function));
    uint8_t frame[kHeaderLength];
    EncodeU(frame, function);
    c.SendData(frame, kHeaderLength);
    c.CountFrameSent();
    // Only an activation waits for its confirmation; a confirmation we send
    // waits for nothing.
    const uint8_t confirmation = ConfirmationOf(function);
    if (confirmation != 0) {
        s.awaited = confirmation;
        s.activationTimer.Start(m_parameters.t * 1000);
    }
}

Iec104Link::Rcv Iec104Link::Mistake(const char* reason)
{
    m_disconnectReason = reason;
    m_badBytes = true;
    return Rcv::Error;
}

void Iec104Link::Disconnect(LinkConnection& c, const std::string& reason, Severity severity)
{
    const bool served = &c == m_active || (&c == m_owner && m_active == nullptr);
    if (&c == m_active) {
        // What ended data transfer, for the switch to another address.
        // A connection that is no longer there, or whose port is not, was
        // ended by its peer (a close or a reset): the link's own ends give
        // their reason.
        const bool peerEnded = m_peerGone || reason == "no connection";
        m_lostBecause = peerEnded ? std::string("the station closed the connection")
                                   : reason.empty() ? std::string("connection ended") : reason;
        m_host.CommunicationBad();
        m_active = nullptr;
        if (m_controlling && m_connections.size() > 1)
            m_standbyWanted = true;
    }
    if (&c == m_owner) {
        m_owner = nullptr;
        RestoreSendingOrder();
        DropUnretained();
    }
    if (served && m_pending != nullptr && !m_pending->retain) {
        // The frame waiting for its turn answered the lost peer (a
        // confirmation, an interrogation's values or termination): it goes
        // to no later one. A retained frame (events) waits for the next.
        m_free.push_back(m_pending);
        m_pending = nullptr;
    }
    Supervision* s = Find(&c);
    if (s) {
        s->awaited = 0;
        s->stopPending = false;
    }
    c.SetFrameStarted(false);
    const std::string text = "Request disconnect, " + (reason.empty() ? std::string("undefined reason") : reason);
    switch (severity) {
    case Severity::Fault:
        LOG4CXX_ERROR(c.GetPortLogger(), text);
        break;
    case Severity::PeerMistake:
        // What the peer got wrong, once per connection: the bytes that
        // follow until the connection is closed are more of the same.
        if (s && !s->badBytesLogged) {
            s->badBytesLogged = true;
            LOG4CXX_WARN(c.GetPortLogger(), text);
        } else {
            LOG4CXX_DEBUG(c.GetPortLogger(), text);
        }
        break;
    case Severity::Quiet:
        LOG4CXX_DEBUG(c.GetPortLogger(), text);
        break;
    }
    m_disconnected = &c;
}

void Iec104Link::ConnectionRenewed(LinkConnection& c)
{
    if (&c == m_active || &c == m_owner)
        Disconnect(c, std::string(), Severity::Quiet);
    if (m_disconnected == &c)
        m_disconnected = nullptr;
    if (Supervision* s = Find(&c)) {
        s->awaited = 0;
        s->badBytesLogged = false;
        s->standbyRefusalLogged = false;
        s->startDtHeld = false;
        s->stopPending = false;
    }
}

void Iec104Link::FrameReceived(LinkConnection& c)
{
    c.CountFrameTaken();
    c.RestartIdleTimer();
    c.ResetIdleCount();
    if (&c == m_active)
        m_host.CommunicationOk();
}

void Iec104Link::StartSFrameTimer()
{
    if (m_sFrameTimerArmed)
        return;
    m_sFrameDeadline = NowSeconds() + static_cast<time_t>(m_parameters.t / 2);
    m_sFrameTimerArmed = true;
}

void Iec104Link::DropAll(bool keepAnswer)
{
    RestoreSendingOrder();
    for (uint32_t i = 0; i < m_sentCount; ++i) {
        Frame* f = SentAt(i);
        m_free.push_back(f);
        if (m_outcome)
            m_outcome(f->tag, false);
    }
    EraseSent(0, m_sentCount);
    if (m_pending != nullptr && !(keepAnswer && m_pending->answer)) {
        Frame* f = m_pending;
        m_pending = nullptr;
        m_free.push_back(f);
        if (m_outcome)
            m_outcome(f->tag, false);
    }
}

bool Iec104Link::HeldAtStop(const Frame& f) const
{
    return !m_controlling && !f.answer && Gateway::System::OrderlyStopBegun();
}

void Iec104Link::DropUnretained()
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_sentCount; ++i) {
        Frame* f = SentAt(i);
        if (f->retain) {
            m_sent[(m_sentHead + kept) % m_sent.size()] = f;
            ++kept;
        } else {
            m_free.push_back(f);
            if (m_outcome)
                m_outcome(f->tag, false);
        }
    }
    m_sentCount = kept;
}

Iec104Link::Supervision* Iec104Link::Find(LinkConnection* c)
{
    for (auto& s : m_connections)
        if (s->connection == c)
            return s.get();
    return nullptr;
}

bool Iec104Link::ActivationAwaited(uint8_t confirmation) const
{
    for (const auto& s : m_connections)
        if (s->awaited == confirmation)
            return true;
    return false;
}

void Iec104Link::PushSent(Frame* f)
{
    m_sent[(m_sentHead + m_sentCount) % m_sent.size()] = f;
    ++m_sentCount;
}

Iec104Link::Frame* Iec104Link::PopSent()
{
    Frame* f = m_sent[m_sentHead];
    m_sentHead = static_cast<uint32_t>((m_sentHead + 1) % m_sent.size());
    --m_sentCount;
    return f;
}

void Iec104Link::EraseSent(uint32_t from, uint32_t count)
{
    if (count == 0)
        return;
    for (uint32_t i = from; i + count < m_sentCount; ++i)
        m_sent[(m_sentHead + i) % m_sent.size()] = SentAt(i + count);
    m_sentCount -= count;
}

namespace {

// Milliseconds, rounded up, until the whole-second clock a step reads
// (NowSeconds) passes the deadline: a step acts once now > deadline.
std::chrono::milliseconds UntilSecondsPassed(time_t deadline)
{
    const timeval now = Gateway::System::MonotonicTv();
    const int64_t leftUs = (static_cast<int64_t>(deadline) + 1) * 1000000 -
                           (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec);
    return std::chrono::milliseconds(leftUs <= 0 ? 0 : (leftUs + 999) / 1000);
}

} // namespace

std::chrono::milliseconds Iec104Link::MsUntilDue()
{
    using Ms = std::chrono::milliseconds;
    const Ms now{0};
    Ms due = Ms::max();
    auto earliest = [&due](Ms in) {
        if (in < due)
            due = in;
    };
    // A closed connection to report, a standby to start, a redirection
    // partner to watch: the next step acts.
    if (m_disconnected != nullptr || m_standbyWanted || m_host.HasPartner())
        return now;

    for (auto& sp : m_connections) {
        Supervision& s = *sp;
        LinkConnection& c = *s.connection;
        if (c.IsConnected() && !c.IsPortOpen())
            return now;
        if (s.awaited != 0)
            earliest(Ms(s.activationTimer.GetRemaining()));
        const uint32_t count = c.GetReceivedCount();
        if (count == 0) {
            // Silence: the idle supervision's test frame, STARTDT or end.
            earliest(Ms(c.IdleRemainingMs()));
            continue;
        }
        // A whole frame, or bytes that are no frame, are taken at once; an
        // unfinished frame waits for its rest until the receive timer runs
        // out.
        if (c.PeekReceived(0) != kStart || !c.IsFrameStarted())
            return now;
        if (count >= 2) {
            const uint32_t length = c.PeekReceived(1);
            if (length < 4 || length > kMaxLength)
                return now;
            if (count >= kHeaderLength) {
                if (FormatOf(c.PeekReceived(2)) != Format::I || &c != m_active || length < 5 || count >= length + 2)
                    return now;
            }
        }
        earliest(Ms(c.ReceiveRemainingMs()));
    }

    if (m_active != nullptr) {
        LinkConnection& c = *m_active;
        if (!c.IsConnected())
            return now;
        if (m_owner == &c && (m_resendCount > 0 || (m_pending != nullptr && m_sentCount < m_parameters.k)))
            return now;
        const uint16_t unacknowledged = Distance(c.GetAckSentSequence(), c.GetReceiveSequence());
        if (unacknowledged >= m_parameters.w)
            return now;
        if (m_sFrameTimerArmed && unacknowledged != 0)
            earliest(UntilSecondsPassed(m_sFrameDeadline));
    }
    // Our oldest frame sent waits at most T for the peer's acknowledgement.
    if (m_owner != nullptr && m_sentCount > m_resendCount)
        earliest(Ms(SentAt(m_resendCount)->sent.GetRemaining()));
    // A STOPDT whose confirmation no longer waits for frames.
    for (auto& sp : m_connections) {
        const Supervision& s = *sp;
        if (s.stopPending && s.connection != m_active && !(s.connection == m_owner && m_sentCount > m_resendCount))
            return now;
    }
    if (m_redirectionRemoved)
        earliest(UntilSecondsPassed(m_redirectionRemovedDeadline));
    // A side that may no longer act and still owes answers: the end of the
    // wait for a device's answer, and the end of the hold.
    if (m_answersDeadlineSet && m_active != nullptr) {
        earliest(Ms(m_deviceAnswersDeadline.GetRemaining()));
        earliest(Ms(m_answersDeadline.GetRemaining()));
        if (m_requestsBehindSet)
            earliest(Ms(m_requestsBehind.GetRemaining()));
    }
    return due;
}

} // namespace Iec
