#pragma once
// The IEC 60870-5-104 link procedure of a controlled or a controlling
// station over any number of connections (one per port of the channel), as
// one step driven by the received octets, the time and the ASDU the
// application layer offers.
//
// On each connection it parses APCI frames, answers U frames and supervises
// silence with test frames; on the one connection where data transfer is
// started it sends I frames within the window k, acknowledges received ones
// after w frames or T / 2 seconds and waits at most T seconds for the
// acknowledgement of its own. Sequence numbers live as long as the TCP
// connection. I frames the peer has not confirmed when their connection is
// lost are sent again after the next STARTDT when the application layer
// asked to retain them, else handed back through the frame outcome handler.
// A STARTDT on another connection while the one that had data transfer is
// still open moves data transfer there at once: the stopped connection gets
// no more I frames, and every frame it left unconfirmed goes out again on
// the started connection, in order and before anything newer, numbered
// there and confirmed only there; what the stopped connection's peer
// acknowledges later confirms nothing. A STOPDT stops data transfer in
// order: the STOPDT con goes out once the peer has confirmed the frames sent
// on that connection, or after T, when they are left to go out again after
// the next STARTDT. Each I frame waits at most T for its acknowledgement,
// counted from its own sending. A controlled station whose program has begun
// its orderly stop sends no new I frame but the answers it owes (what waits
// goes back through the frame outcome handler) and takes the peer's
// acknowledgements of what it sent until the connection closes.
//
// A controlling station with several connections to its station (the
// station's addresses) keeps each of them up and supervised and starts data
// transfer on one; when that one is lost, it starts data transfer on
// another that is up at once, and leaves polling only when none is.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iec/link104/Apci.h"
#include "iec/link104/LinkConnection.h"
#include "system/time/Timer.h"

namespace Iec {

class Iec104Link {
public:
    // Told once for every I frame whose sending was reported (step result
    // ConfirmedPositive, tag SentTag()): confirmed by the peer, or dropped
    // unconfirmed with its connection.
    using FrameOutcome = std::function<void(uint64_t tag, bool confirmed)>;

    // The parameters are checked (Apci::CheckParameters) and refused values
    // logged on the host's link logger and replaced.
    Iec104Link(LinkHost& host, bool controllingStation, Apci::Parameters parameters);
    ~Iec104Link();
    Iec104Link(const Iec104Link&) = delete;
    Iec104Link& operator=(const Iec104Link&) = delete;

    // Connections in port order; not owned. A controlling station stops the
    // first connection's idle timer, so its first step starts data transfer.
    void AddConnection(LinkConnection& connection);

    LinkResult Step(uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity, const uint8_t* txAsdu,
                    uint32_t txAsduLength, bool retainAsdu);

    // The connection begins anew (its port made a new TCP connection): what
    // the link kept of the earlier one ends as on a disconnection, quietly
    // and without a ConnectionClosed report (the earlier connection's end
    // was reported when it was seen), and nothing is awaited on the new one.
    void ConnectionRenewed(LinkConnection& connection);

    // An ASDU is waiting to be sent or the window is full.
    bool IsTransmitPending() const;
    // Data transfer is started on a connection, and frames not confirmed
    // plus the application layer's queued ASDUs stay below k.
    bool IsReadyForData() const;

    void SetFrameOutcome(FrameOutcome outcome) { m_outcome = std::move(outcome); }
    // A seam for tests: runs in each step of a controlled station just
    // before the link reads whether this side may act, after it took the
    // ASDU offered, as a pair thread that changes the lease in between
    // would (empty: nothing runs, as in every production start).
    static void SetBeforeLeaseRead(std::function<void()> hook);
    // The tag of the I frame whose sending the last step reported.
    uint64_t SentTag() const { return m_sentTag; }
    // The tag of the last ASDU the link took to send (sent or waiting).
    uint64_t TakenTag() const { return m_nextTag; }

    const Apci::Parameters& GetParameters() const { return m_parameters; }
    LinkConnection* GetActiveConnection() const { return m_active; }
    uint32_t GetUnconfirmedCount() const { return m_sentCount; }

    // How long from now the procedure can go without a step, in the state
    // its last step left it in, for what it does on its own: the timers of
    // every connection (an unfinished frame, silence, an activation awaiting
    // its confirmation), the acknowledgement of received I frames (w or
    // T / 2), the oldest frame awaiting the peer's acknowledgement (T) and a
    // STOPDT waiting for it. Zero when the step has something to do
    // at once. Bytes received, a connection opened or closed and an ASDU
    // offered ask for a step of their own.
    std::chrono::milliseconds MsUntilDue();

private:
    struct Frame {
        uint8_t data[256];
        uint32_t length = 0;
        bool retain = false;
        // An answer of the application layer (a confirmation, a
        // termination, a mirror) to a request it took.
        bool answer = false;
        uint64_t tag = 0;
        // T for the peer's acknowledgement, from the frame's own sending.
        libcpp::Timer sent;
    };
    // Per connection: the activation (STARTDT, STOPDT, TESTFR) we sent and
    // wait to have confirmed within T.
    struct Supervision {
        LinkConnection* connection = nullptr;
        uint8_t awaited = 0;  // the confirmation's function code; 0: none
        libcpp::Timer activationTimer;
        // The peer's bytes were found wrong on this connection and warned
        // about: what follows of them until the connection is closed is
        // the same mistake.
        bool badBytesLogged = false;
        // A STARTDT refused as the pair's standby was logged on this
        // connection.
        bool standbyRefusalLogged = false;
        // A STARTDT act taken while the pair's standby, to be confirmed
        // when this side becomes the active one.
        bool startDtHeld = false;
        // A STOPDT act was taken while frames sent here were unconfirmed:
        // its confirmation waits for them.
        bool stopPending = false;
    };
    // How a disconnection is logged: quietly (an ordinary end), as the
    // peer's mistake in its bytes (a warning once per connection), or as a
    // fault (an error).
    enum class Severity { Quiet, PeerMistake, Fault };
    enum class Rcv { Error, IFormat, Incomplete, Control, None };

    Rcv ReceiveMessage(Supervision& s, uint32_t& frameLength);
    Rcv ReceiveFrame(Supervision& s, uint32_t& frameLength);
    Rcv ReceiveIFormat(LinkConnection& c, uint32_t& frameLength);
    Rcv ReceiveSFormat(LinkConnection& c);
    Rcv ReceiveUFormat(Supervision& s);
    void StartDataTransfer(LinkConnection& c);
    // A STOPDT con that waited for the stopped connection's frames goes out
    // once none of them is open there, or after T.
    void ConfirmPendingStops();
    // A controlling station that lost data transfer: another connection
    // that is up is started, or the station leaves polling.
    void StartStandby();
    bool AnyPortOpen();
    // The started connection takes over every unconfirmed frame: they go
    // out again there, oldest first, before anything newer.
    void TakeOver(LinkConnection& c);
    // The frames still waiting to go out again are older than those already
    // sent again: they move behind them, so the ring holds every unconfirmed
    // frame in the order it was first sent.
    void RestoreSendingOrder();
    // The oldest frame sent on the owner's numbering has waited T for its
    // acknowledgement.
    bool IsAcknowledgeOverdue() const;
    void Acknowledge(LinkConnection& c, uint16_t nr);
    void IdleSupervision(Supervision& s);
    void SendIFormat(LinkConnection& c);
    void ResendIFormat(LinkConnection& c);
    void SendSFormat(LinkConnection& c);
    void SendUFormat(Supervision& s, uint8_t function);
    void Disconnect(LinkConnection& c, const std::string& reason, Severity severity);
    // The receive error of a frame the peer got wrong.
    Rcv Mistake(const char* reason);
    void FrameReceived(LinkConnection& c);
    void StartSFrameTimer();
    void DropUnretained();
    // A frame taken to send that a controlled station whose program is
    // stopping holds back: anything but an answer owed.
    bool HeldAtStop(const Frame& f) const;
    // Drops every frame kept for a later peer, sent or waiting, retained or
    // not, each told to the host as not confirmed; keepAnswer keeps a
    // waiting frame that is an answer owed to the centre.
    void DropAll(bool keepAnswer = false);
    Supervision* Find(LinkConnection* c);
    bool ActivationAwaited(uint8_t confirmation) const;

    // Frames sent and not confirmed, oldest first, in a ring of k + 1 slots
    // (the frames and the slots are allocated once).
    Frame* SentAt(uint32_t i) const { return m_sent[(m_sentHead + i) % m_sent.size()]; }
    void PushSent(Frame* f);
    Frame* PopSent();
    void EraseSent(uint32_t from, uint32_t count);

    LinkHost& m_host;
    const bool m_controlling;
    // The side of a pair this link serves could act at the last step.
    bool m_acted = false;
    // Until when a side that may no longer act waits for devices' answers,
    // and until when it still sends the answers it owes on its connection
    // (T; both started once it could not act with a connection serving
    // data transfer).
    bool m_answersDeadlineSet = false;
    libcpp::Timer m_deviceAnswersDeadline;
    libcpp::Timer m_answersDeadline;
    // How long such a side keeps the connection after the last answer it
    // owed, for a request the centre sent right behind it; running once an
    // answer was owed since the side could no longer act.
    static constexpr uint32_t kRequestsBehindMs = 200;
    bool m_requestsBehindSet = false;
    libcpp::Timer m_requestsBehind;
    Apci::Parameters m_parameters;
    std::vector<std::unique_ptr<Supervision>> m_connections;
    LinkConnection* m_active = nullptr;
    // The connection the unconfirmed frames were numbered on; it stays after
    // a STOPDT, so their acknowledgements are still taken there.
    LinkConnection* m_owner = nullptr;
    LinkConnection* m_disconnected = nullptr;
    std::string m_disconnectReason;
    // Why the connection with data transfer ended, for the log line of a
    // controlling station's switch to another address.
    std::string m_lostBecause;
    // The receive error is the end of a connection its peer closed, or a
    // mistake in the peer's bytes.
    bool m_peerGone = false;
    bool m_badBytes = false;
    uint32_t m_rxCapacity = 0;

    // Allocated once: a frame's timer is registered for clock steps and
    // must not move.
    std::unique_ptr<Frame[]> m_frames;
    std::vector<Frame*> m_free;
    std::vector<Frame*> m_sent;
    uint32_t m_sentHead = 0;
    uint32_t m_sentCount = 0;
    // The first m_resendCount unconfirmed frames still wait to be sent again
    // on the connection that started data transfer.
    uint32_t m_resendCount = 0;
    Frame* m_pending = nullptr;
    uint64_t m_nextTag = 0;
    uint64_t m_sentTag = 0;
    FrameOutcome m_outcome;

    // A controlling station's connection with data transfer was lost.
    bool m_standbyWanted = false;
    time_t m_sFrameDeadline = 0;
    bool m_sFrameTimerArmed = false;
    bool m_redirectionRemoved = false;
    time_t m_redirectionRemovedDeadline = 0;
};

} // namespace Iec
