#pragma once
// The balanced IEC 60870-5-101 link procedure on FT1.2 frames: both
// stations are primary and secondary at once. Each resets the other's link
// (REQUEST_STATUS, RESET_LINK), sends its user data with SEND/CONFIRM and a
// toggling frame count bit, repeats an unconfirmed frame after the receive
// timeout, tests a silent link, answers the other's requests, and holds back
// while the other signals data flow control (DFC). One step per call, driven
// by the octets in the connection's receive ring, its timers and the ASDU
// the application layer offers.
#include <cstdint>
#include <string>

#include "iec/ft12/Ft12.h"
#include "iec/link104/LinkConnection.h"
#include "system/time/Timer.h"

namespace Iec {

struct BalancedLinkConfig {
    uint32_t linkAddress = 1;
    uint32_t linkAddressLength = 1;
    uint32_t pollingTimeoutMs = 500;   // the wait for an answer
    uint32_t repetitionCount = 0;      // sendings of a user-data frame in all (0 and 1: once)
    bool isMaster = false;             // DIR of the first frames
    bool tdcWorkaround = true;         // lenient link establishment
    uint32_t dfcDelayMs = 0;           // REQUEST_STATUS pace under DFC; 0: the polling timeout
};

class Iec101BalancedLink {
public:
    // A link-address length other than 1 or 2 and a polling timeout of 0 are
    // refused with a warning on the link logger; 1 and 1500 ms stand in.
    Iec101BalancedLink(LinkHost& host, LinkConnection& connection, BalancedLinkConfig config);

    // A step in which the link gave up its unconfirmed user-data frame (a
    // forced link reset, or no repetition left) or was reset by the data
    // layer reports ConnectionClosed: the application layer then hands the
    // events it holds back to the event buffer, which releases its reads on
    // the same occasions, so they are sent once in a new frame and never
    // again from the old one.
    LinkResult Step(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                    const uint8_t* txAsdu, uint32_t txAsduLength);
    // After AsduReceived: drops the frame and confirms it (ACK or NACK),
    // unless it came with SEND/NO REPLY.
    void AsduProcessed(bool accepted);
    // A user-data frame waits for its confirmation.
    bool IsTransmitPending() const { return m_sendLength != 0; }
    bool IsConnected() const { return m_connected; }
    const BalancedLinkConfig& GetConfig() const { return m_config; }
    // Requests of the remote primary left unanswered because a newer one
    // waited behind them.
    uint64_t StaleRequests() const { return m_staleRequests; }

    static const char* FunctionName(uint8_t control);

private:
    LinkResult StepLink(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                        const uint8_t* txAsdu, uint32_t txAsduLength);
    void DropUserData();

    enum class Rcv { Invalid, UserData, Incomplete, Processed, Confirmed };

    Rcv ReceiveSingle();
    Rcv ReceiveFixed(const Ft12::Frame& f);
    Rcv ReceiveVariable(const Ft12::Frame& f);
    bool CheckFcb(uint8_t control);
    bool ProcessFixed(uint8_t control);
    bool UserDataConfirmed();
    void SendFixed(uint8_t control);
    void SendVariable(const uint8_t* asdu, uint32_t length);
    void Resend();
    void ForceLinkReset(const char* reason, const char* detail = "");
    void LinkLayerConnected();
    void LogFrame(const char* direction, uint8_t control);

    LinkHost& m_host;
    LinkConnection& m_connection;
    BalancedLinkConfig m_config;
    log4cxx::LoggerPtr m_logger;

    int32_t m_expectedFcb = 255;
    int32_t m_nextFcb = 0;
    uint32_t m_sendLength = 0;
    uint8_t m_sendFrame[Ft12::kMaxFrame] = {};
    uint32_t m_retries = 0;
    uint32_t m_deliveredLength = 0;
    uint32_t m_retriesLeft = 0;
    bool m_fixedRequestPending = false;
    bool m_dir = false;
    bool m_resetRemoteNeeded = true;
    bool m_resetRemoteSent = false;
    bool m_requestStatusNeeded = true;
    bool m_dfcStatusRequested = false;
    bool m_replyPending = false;
    bool m_localResetDone = false;
    bool m_remoteResetDone = false;
    uint8_t m_lastPrimaryControl = 0;
    bool m_connected = false;
    bool m_noReply = false;
    bool m_dfcReceived = false;
    // A step reports ConnectionClosed: the link dropped its frame or the
    // data layer reset it.
    bool m_linkClosed = false;
    uint32_t m_staleBurst = 0;
    uint64_t m_staleRequests = 0;
    // Steps in a row a request's answer waited for octets on the line.
    uint32_t m_inputWaitSteps = 0;
    libcpp::Timer m_dfcTimer;
    // The reason of the last reset logged (static texts), so a lasting
    // fault is logged once, not in every step.
    const char* m_loggedReason = nullptr;
    const char* m_loggedDetail = nullptr;

public:
    // Milliseconds until a step does anything (sends a request, a link test,
    // user data or a repetition, gives up waiting for an answer), given the
    // receive and idle timers' remaining milliseconds (0: run out or
    // stopped) and whether the application layer offers an ASDU; 0 when the
    // next step does. Octets received later ask for a step of their own.
    int64_t MsUntilDue(int64_t receiveRemainingMs, int64_t idleRemainingMs, bool asduOffered);
};

} // namespace Iec
