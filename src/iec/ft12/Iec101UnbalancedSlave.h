#pragma once
// The secondary station of unbalanced IEC 60870-5-101 on FT1.2 frames: it
// answers the primary station's requests and never sends on its own. It
// checks the frame count bit and answers a repeated request with its stored
// reply, delays replies by the communication delay, hands received user data
// to the application layer and fetches class 1 and class 2 data from it.
#include <cstdint>
#include <ctime>
#include <functional>
#include <utility>

#include "iec/ft12/Ft12.h"
#include "iec/link104/LinkConnection.h"

namespace Iec {

struct UnbalancedSlaveConfig {
    uint32_t linkAddress = 1;
    uint32_t linkAddressLength = 1;
    uint32_t communicationDelayMs = 0;
};

class Iec101UnbalancedSlave {
public:
    // A link-address length other than 1 or 2 is refused with a warning and
    // 1 stands in.
    Iec101UnbalancedSlave(LinkHost& host, LinkConnection& connection, UnbalancedSlaveConfig config);

    LinkResult Step(uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity, const uint8_t* txAsdu,
                    uint32_t txAsduLength);
    // The application layer's verdict on the user data handed up: ACK or
    // NACK, nothing after SEND/NO REPLY.
    void AsduProcessed(bool accepted);
    bool IsTransmitPending() const { return m_sendLength != 0; }
    // Milliseconds until a step finds the traffic deadline passed (the
    // link then counts as bad); with no traffic the only thing the link
    // does on its own.
    int64_t MsUntilTrafficDeadline() const;
    // Each user-data reply gets a tag; it counts as received when the
    // primary's next request with a valid frame count bit has the bit
    // toggled, and as lost when the primary resets the link instead.
    using FrameOutcome = std::function<void(uint64_t tag, bool confirmed)>;
    uint64_t SentTag() const { return m_sentTag; }
    void SetFrameOutcome(FrameOutcome outcome) { m_outcome = std::move(outcome); }
    const UnbalancedSlaveConfig& GetConfig() const { return m_config; }
    // Requests left unanswered because a newer one waited behind them.
    uint64_t StaleRequests() const { return m_staleRequests; }

private:
    int32_t ReceiveFixed(const Ft12::Frame& f);
    int32_t ReceiveVariable(const Ft12::Frame& f);
    bool CheckFrameCountBit(uint8_t control);
    bool ProcessFixedFunction(uint8_t control);
    void SendFixed(uint8_t function);
    void SendVariable(const uint8_t* data, uint32_t length);
    void SendReply();
    void StoreReply(size_t length);
    void RepeatCountedReply();
    void SettleReply(bool confirmed);
    bool IsAddressed(const Ft12::Frame& f) const;
    // Takes a stale request (see Ft12::IsStaleRequest) off the ring unanswered.
    void DropStaleRequest(const Ft12::Frame& f);
    // Whether the step holds its answers back for octets the line
    // delivered that the receive ring does not hold yet.
    bool HoldForWaitingInput();
    int64_t NowMs() const;

    LinkHost& m_host;
    LinkConnection& m_connection;
    UnbalancedSlaveConfig m_config;
    log4cxx::LoggerPtr m_logger;

    int32_t m_expectedFcb = 255;
    // The expected bit before the last request addressed to the station,
    // restored when a class request is left unanswered.
    int32_t m_expectedFcbBeforeRequest = 255;
    uint32_t m_staleBurst = 0;
    uint32_t m_inputWaitSteps = 0;
    uint64_t m_staleRequests = 0;
    bool m_sendNoReply = false;
    bool m_linkResetPending = false;
    // The last reply, sent again on a repeated request; room for the
    // longest frame.
    uint8_t m_reply[Ft12::kMaxFrame] = {};
    uint32_t m_replyLength = 0;
    // The reply to the last request with a valid frame count bit, apart
    // from the answers to link status requests sent since.
    uint8_t m_countedReply[Ft12::kMaxFrame] = {};
    uint32_t m_countedReplyLength = 0;
    bool m_lastRequestCounted = false;
    uint8_t m_sendData[256] = {};
    uint32_t m_sendLength = 0;
    bool m_class1Requested = false;
    bool m_class2Requested = false;
    // Steps the current class request has waited for an offer.
    uint32_t m_offerWaitSteps = 0;
    uint32_t m_lastTraceState = 0;
    bool m_replyDelayed = false;
    int64_t m_replyTimeMs = 0;  // UTC, milliseconds
    time_t m_trafficDeadline = 0;
    uint64_t m_sentTag = 0;
    bool m_replyUnsettled = false;
    FrameOutcome m_outcome;

public:
    // Milliseconds until a step does anything on its own: a class request
    // waits for the application layer's offer (counted in steps), a delayed
    // reply goes out, a frame waits in the ring, or the traffic deadline
    // passes while the link counts as good. Requests received later ask for
    // a step of their own.
    int64_t MsUntilDue();
};

} // namespace Iec
