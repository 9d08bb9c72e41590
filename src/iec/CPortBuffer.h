#pragma once
// The per-connection state the IEC 60870-5 link layers work on: a receive
// ring (bytes the channel received), a send ring (bytes for the channel to
// send), a receive timer and an idle timer, the 104 sequence numbers and a few
// flags. The link layers never touch the port; they work on these rings once
// per polling step.
//
// Every operation but the network-port flag, the port pointer and the loggers
// holds the buffer's recursive mutex (port events reach it from the channel's
// strand while the polling step runs).
//
// A full ring keeps its newest bytes and drops the oldest; the drop is counted
// and logged once per burst (the burst ends when bytes are taken from that
// ring), never silent.
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "object/model/LoggerFwd.h"
#include "system/time/Timer.h"

namespace Gateway::Port {
class Port;
}

class CPortBuffer {
public:
    // A receive timeout of 0 means 1500 ms, an idle timeout of 0 means 30 s.
    // Both sizes are at least 1 (a 0 is taken as 1).
    CPortBuffer(uint32_t receiveSize, uint32_t sendSize, uint32_t receiveTimeoutMs, uint32_t idleTimeoutS);
    CPortBuffer(const CPortBuffer&) = delete;
    CPortBuffer& operator=(const CPortBuffer&) = delete;
    ~CPortBuffer();

    // ---- Bytes ----
    void PutReceivedData(uint32_t length, const uint8_t* data);
    uint32_t GetSendData(uint32_t maxLength, uint8_t* buffer);
    void SendByte(uint8_t byte);
    void SendData(const uint8_t* data, uint32_t length);
    uint32_t GetReceivedCount();
    uint32_t GetSendCount();
    // Octets the send ring takes before it drops its oldest.
    uint32_t GetSendRoom();
    // The byte at offset (taken modulo the capacity) from the front.
    uint8_t PeekReceived(uint32_t offset);
    void SkipReceived(uint32_t count);
    // Bytes each ring dropped when full, since construction.
    uint64_t GetReceiveDropCount();
    uint64_t GetSendDropCount();

    // ---- Timers ----
    void RestartReceiveTimer();
    bool IsReceiveTimeout();
    // Not a date until the first RestartReceiveTimer.
    boost::posix_time::ptime GetReceiveDeadline();
    void RestartIdleTimer();
    void StopIdleTimer();
    bool IsIdleTimeout();
    // The idle timer's remaining whole milliseconds plus one; 0 when it has
    // run out or is stopped.
    int IdleRemainingMs();
    // The same for the receive timer.
    int ReceiveRemainingMs();
    uint32_t GetReceiveTimeoutMs() const { return m_receiveTimeoutMs; }
    uint32_t GetIdleTimeoutS() const { return m_idleTimeoutS; }

    // ---- Connection state ----
    // The port (re)connected: sequence numbers and idle count to 0, both
    // timers restarted (the receive deadline stays); rings and flags stay.
    void PortConnected();
    // The buffer now serves the port's connection of that identity (see
    // Gateway::Port::Port::GetConnectionId): PortConnected, and nothing of
    // the earlier connection stays (both rings emptied, no frame started,
    // no response pending). Run before any byte of it is read or written.
    void BeginConnection(uint64_t connection);
    // The connection the buffer serves; 0 before the first.
    uint64_t GetConnectionId();
    // Drops every received byte not taken yet.
    void ClearReceived();
    void SetConnected(bool open);
    bool IsConnected();
    void SetFrameStarted(bool started);
    bool IsFrameStarted();
    void SetResponsePending(bool pending);
    bool IsResponsePending();
    void SetSendSequence(uint16_t value);
    void SetAckSequence(uint16_t value);
    void SetReceiveSequence(uint16_t value);
    void SetAckSentSequence(uint16_t value);
    uint16_t GetSendSequence();
    uint16_t GetAckSequence();
    uint16_t GetReceiveSequence();
    uint16_t GetAckSentSequence();
    void ResetIdleCount();
    void IncrementIdleCount();
    uint32_t GetIdleCount();
    // Written once by the adapter before the first polling step.
    void SetNetworkPort(bool network) { m_networkPort = network; }
    bool IsNetworkPort() const { return m_networkPort; }
    log4cxx::LoggerPtr GetLogger() const { return m_logger; }
    log4cxx::LoggerPtr GetReadLogger() const { return m_readLogger; }
    log4cxx::LoggerPtr GetWriteLogger() const { return m_writeLogger; }

    // Set directly by the adapter, once, while it builds the protocol.
    Gateway::Port::Port* m_port = nullptr;
    log4cxx::LoggerPtr m_logger;
    log4cxx::LoggerPtr m_writeLogger;
    log4cxx::LoggerPtr m_readLogger;

private:
    struct Ring {
        explicit Ring(uint32_t size);
        uint32_t capacity;
        std::unique_ptr<uint8_t[]> storage;
        uint32_t readPosition = 0;
        uint32_t count = 0;
        uint64_t dropped = 0;
        bool inDropBurst = false;
    };
    // Appends bytes; a full ring drops its oldest (counted, logged once per
    // burst with the ring's name).
    void PutBytes(Ring& ring, const uint8_t* data, uint32_t length, const char* name);
    // Takes up to maxLength front bytes into buffer (or drops them when it
    // is null); answers how many.
    uint32_t TakeBytes(Ring& ring, uint8_t* buffer, uint32_t maxLength);

    uint32_t m_receiveTimeoutMs;
    uint32_t m_idleTimeoutS;
    uint16_t m_sendSequence = 0;
    uint16_t m_ackSequence = 0;
    uint16_t m_receiveSequence = 0;
    uint16_t m_ackSentSequence = 0;
    libcpp::Timer m_receiveTimer;
    libcpp::Timer m_idleTimer;
    uint32_t m_idleCount = 0;
    Ring m_receive;
    Ring m_send;
    bool m_frameStarted = false;
    bool m_responsePending = false;
    bool m_connected = false;
    std::recursive_mutex m_lock;
    boost::posix_time::ptime m_receiveDeadline;  // not a date until set
    bool m_networkPort = true;
    uint64_t m_connectionId = 0;
};
