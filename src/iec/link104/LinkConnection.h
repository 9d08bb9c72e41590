#pragma once
// What the IEC 60870-5 link procedures (the 104 APCI and the three FT1.2
// procedures) work on, as two small interfaces, so that each procedure is a
// unit driven by explicit inputs: received octets in a connection's receive
// ring, the time (through the process clock and the connection's timers)
// and the answers of its host; its outputs are octets in the send ring and
// the step's result.
//
// `LinkConnection` is one connection: the stack's connection buffer
// provides it in the gateway, a ring of the tests' own in unit tests.
// `LinkHost` is what a procedure asks of the layers around it: the link's
// communication state, the application layer's data questions and the
// protocol's port-retry time.
#include <cstdint>
#include <ctime>

#include <log4cxx/logger.h>

namespace Iec {

// The result of one link step; the values are those the application layers
// act on.
enum class LinkResult : int32_t {
    NoEvent = 0,
    LinkFailed = 1,
    AsduReceived = 2,
    ConfirmedPositive = 3,
    ConfirmedNegative = 4,
    LinkReset = 5,
    Idle = 6,
    ConnectionClosed = 7,
};

class LinkConnection {
public:
    virtual ~LinkConnection() = default;

    // Receive ring: octets not yet consumed, oldest first.
    virtual uint32_t GetReceivedCount() = 0;
    virtual uint8_t PeekReceived(uint32_t offset) = 0;
    virtual void SkipReceived(uint32_t count) = 0;
    // Octets the line delivered that the receive ring does not hold yet
    // (the port or the channel has not moved them); false where the
    // connection cannot tell.
    virtual bool IsInputWaiting() { return false; }
    // Send ring.
    virtual void SendData(const uint8_t* data, uint32_t length) = 0;
    // A whole frame was taken from the receive ring, or put into the send
    // ring: counted for monitoring where the connection has a port.
    virtual void CountFrameTaken() {}
    virtual void CountFrameSent() {}

    // Receive timer (the wait for an answer or the rest of a frame) and idle
    // timer (silence on the connection). A stopped timer reads as expired.
    virtual void RestartReceiveTimer() = 0;
    virtual bool IsReceiveTimeout() = 0;
    // When the answer to the last frame sent is due, UTC seconds.
    virtual time_t GetReceiveDeadline() = 0;
    virtual void RestartIdleTimer() = 0;
    virtual void StopIdleTimer() = 0;
    virtual bool IsIdleTimeout() = 0;
    // Milliseconds until IsReceiveTimeout (IsIdleTimeout) turns true: the
    // whole milliseconds left plus one, 0 when it already is. A connection
    // that cannot tell reads as due at once.
    virtual int ReceiveRemainingMs() { return 0; }
    virtual int IdleRemainingMs() { return 0; }

    // The 104 sequence numbers of the connection: V(S), the last N(R)
    // received, V(R), and the V(R) last sent to the peer. They go back to 0
    // only when the connection itself is made again.
    virtual uint16_t GetSendSequence() = 0;
    virtual void SetSendSequence(uint16_t value) = 0;
    virtual uint16_t GetAckSequence() = 0;
    virtual void SetAckSequence(uint16_t value) = 0;
    virtual uint16_t GetReceiveSequence() = 0;
    virtual void SetReceiveSequence(uint16_t value) = 0;
    virtual uint16_t GetAckSentSequence() = 0;
    virtual void SetAckSentSequence(uint16_t value) = 0;

    virtual uint32_t GetIdleCount() = 0;
    virtual void IncrementIdleCount() = 0;
    virtual void ResetIdleCount() = 0;
    virtual bool IsFrameStarted() = 0;
    virtual void SetFrameStarted(bool started) = 0;

    // The port's open state as the channel reported it with the last step,
    // and the port's own answer now.
    virtual bool IsConnected() = 0;
    virtual void SetConnected(bool connected) = 0;
    virtual bool IsPortOpen() = 0;
    // A TCP/IP connection: a wrong start octet is an error there; on a
    // serial line it is skipped.
    virtual bool IsNetworkPort() = 0;

    // The connection's logger, its loggers of received and sent frames, and
    // its port's logger (disconnection requests).
    virtual log4cxx::LoggerPtr GetLogger() = 0;
    virtual log4cxx::LoggerPtr GetReadLogger() = 0;
    virtual log4cxx::LoggerPtr GetWriteLogger() = 0;
    virtual log4cxx::LoggerPtr GetPortLogger() = 0;
};

class LinkHost {
public:
    virtual ~LinkHost() = default;

    // The link's communication state (good after traffic, bad after a fault).
    virtual void CommunicationOk() = 0;
    virtual void CommunicationBad() = 0;
    virtual bool IsCommunicationOk() = 0;
    virtual log4cxx::LoggerPtr GetLinkLogger() = 0;

    // The application layer: ASDUs it holds back for a common address (0:
    // the forwarding queue), its class 1 and class 2 data, and whether it
    // holds an ASDU back at all. RequestData throws when the class has none.
    virtual uint32_t GetQueuedAsduCount(uint32_t address) = 0;
    virtual bool IsData(uint32_t dataClass) = 0;
    virtual void RequestData(uint32_t dataClass) = 0;
    virtual bool IsAsduQueueEmpty() = 0;
    // An answer of the application layer to a request already taken (a
    // confirmation, a termination, a mirror) waits to go out, or is the
    // ASDU it offers now.
    virtual bool IsAnswerWaiting() { return false; }
    // The ASDU the application layer offers now is such an answer.
    virtual bool IsAnswerOffered() { return false; }
    // The answers still awaited from field devices for commands already
    // taken will not be awaited longer: each such command gets its negative
    // answer, to go out as an answer owed.
    virtual void GiveUpOwedAnswers() {}

    // The redirection partner: whether there is one, whether it can take
    // data for this link address now (communication good and nothing queued
    // for the address), and whether its protocol is removed from polling.
    virtual bool HasPartner() = 0;
    virtual bool IsPartnerReady(uint32_t address) = 0;
    virtual bool IsPartnerRemovedFromPolling() = 0;

    // The protocol: the number of its channel's ports, its removal from
    // polling, and the time it expects to be done (port retry), as a UTC
    // time or as a delay from now.
    virtual uint32_t GetChannelPortCount() = 0;
    virtual void RemoveFromPolling() = 0;
    virtual void SetPortRetryTime(time_t utcSeconds) = 0;
    virtual void SchedulePortRetry(uint32_t milliseconds) = 0;
};

} // namespace Iec
