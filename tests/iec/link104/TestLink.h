/*
 * Gives an IEC link procedure an in-memory connection and host, so a test can feed it octets, run
 * it and check what it sent and asked for. Octets enter rx directly through Receive, or in two
 * steps through Arrive and ReachRing; the procedure peeks at them, skips them and puts its output
 * in tx, which Sent hands over and empties. The host answers from public fields the test sets
 * beforehand and logs requests in others. Nothing here locks, so both ends belong on one thread.
 */
#pragma once
// A connection and a host of the tests' own for the IEC link procedures:
// plain rings, timers on the process clock (a fake one in the tests), and a
// host that records what the procedure asked of it. Frames are written in
// hex.
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "iec/IecTestSupport.h"
#include "iec/link104/LinkConnection.h"
#include "system/time/Clock.h"
#include "system/time/Timer.h"

namespace kavex::test::iec {

class RingConnection : public ::Iec::LinkConnection {
public:
    // The units differ: the receive timeout is in milliseconds, the idle timeout in seconds (30
    // becomes 30000 ms). Both timers run from construction on, before any port connects.
    RingConnection(uint32_t receiveTimeoutMs = 1500, uint32_t idleTimeoutS = 30)
        : m_receiveTimeoutMs(receiveTimeoutMs)
    {
        m_receiveTimer.Start(receiveTimeoutMs);
        m_idleTimer.Start(idleTimeoutS * 1000);
    }

    // Test side.
    void Receive(const std::vector<uint8_t>& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
    void Receive(const std::string& hex) { Receive(Bytes(hex)); }
    // What was sent since the last call, in hex.
    std::string Sent()
    {
        std::string out = Hex(tx);
        tx.clear();
        return out;
    }
    // What the connection buffer does when its port (re)connects.
    void PortConnected()
    {
        // Only the counters and timers start afresh. The rings, frameStarted and deadline keep
        // their values, so a caller that wants empty rings clears them first, as
        // SocketConnection::Attach does.
        vs = ack = vr = ackSent = 0;
        m_idleTimer.Restart();
        m_receiveTimer.Restart();
        idleCount = 0;
    }

    uint32_t GetReceivedCount() override { return static_cast<uint32_t>(rx.size()); }
    uint8_t PeekReceived(uint32_t offset) override
    {
        // Throwing makes a read past the end visible as an error instead of undefined behaviour;
        // on an empty ring even offset 0 throws.
        if (offset >= rx.size())
            throw std::logic_error("peek beyond the received octets");
        return rx[offset];
    }
    void SkipReceived(uint32_t count) override
    {
        // The count is cut to what the ring holds: skipping 6 octets of 4 empties it and raises no
        // error.
        rx.erase(rx.begin(), rx.begin() + std::min<std::size_t>(count, rx.size()));
    }
    // Octets the line delivered that have not reached the ring yet (the
    // port's thread has not read them): Arrive puts them on the line,
    // ReachRing moves them into the ring.
    void Arrive(const std::string& hex)
    {
        const auto bytes = Bytes(hex);
        onLine.insert(onLine.end(), bytes.begin(), bytes.end());
    }
    // Appends behind what rx already holds, so the order of arrival is kept; afterwards
    // IsInputWaiting is false until the next Arrive.
    void ReachRing()
    {
        rx.insert(rx.end(), onLine.begin(), onLine.end());
        onLine.clear();
    }
    bool IsInputWaiting() override { return !onLine.empty(); }
    void SendData(const uint8_t* data, uint32_t length) override { tx.insert(tx.end(), data, data + length); }
    void RestartReceiveTimer() override
    {
        m_receiveTimer.Restart();
        // The deadline counts whole seconds while the timer keeps the milliseconds: with 1500 ms,
        // 1500 / 1000 gives 1, so the deadline is the current second plus 1.
        deadline = Gateway::System::Now().tv_sec + static_cast<time_t>(m_receiveTimeoutMs / 1000);
    }
    bool IsReceiveTimeout() override { return m_receiveTimer.IsExpired(); }
    time_t GetReceiveDeadline() override { return deadline; }
    void RestartIdleTimer() override { m_idleTimer.Restart(); }
    void StopIdleTimer() override { m_idleTimer.Stop(); }
    bool IsIdleTimeout() override { return m_idleTimer.IsExpired(); }
    // The sequence setters store what they are given, with no range check or wrap-around, which is
    // left to the procedure.
    uint16_t GetSendSequence() override { return vs; }
    void SetSendSequence(uint16_t v) override { vs = v; }
    uint16_t GetAckSequence() override { return ack; }
    void SetAckSequence(uint16_t v) override { ack = v; }
    uint16_t GetReceiveSequence() override { return vr; }
    void SetReceiveSequence(uint16_t v) override { vr = v; }
    uint16_t GetAckSentSequence() override { return ackSent; }
    void SetAckSentSequence(uint16_t v) override { ackSent = v; }
    uint32_t GetIdleCount() override { return idleCount; }
    void IncrementIdleCount() override { ++idleCount; }
    void ResetIdleCount() override { idleCount = 0; }
    bool IsFrameStarted() override { return frameStarted; }
    void SetFrameStarted(bool v) override { frameStarted = v; }
    bool IsConnected() override { return connected; }
    void SetConnected(bool v) override { connected = v; }
    bool IsPortOpen() override { return portOpen; }
    bool IsNetworkPort() override { return network; }
    log4cxx::LoggerPtr GetLogger() override { return log4cxx::Logger::getLogger("test.link.buffer"); }
    log4cxx::LoggerPtr GetReadLogger() override { return log4cxx::Logger::getLogger("test.link.read"); }
    log4cxx::LoggerPtr GetWriteLogger() override { return log4cxx::Logger::getLogger("test.link.write"); }
    log4cxx::LoggerPtr GetPortLogger() override { return log4cxx::Logger::getLogger("test.link.port"); }

    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;
    std::vector<uint8_t> onLine;
    uint16_t vs = 0, ack = 0, vr = 0, ackSent = 0;
    uint32_t idleCount = 0;
    bool frameStarted = false;
    bool connected = true;
    // The interface has no setter for portOpen or network; a test changes the fields directly.
    bool portOpen = true;
    bool network = true;
    // Stays 0 until the first RestartReceiveTimer, as neither the constructor nor PortConnected
    // sets it.
    time_t deadline = 0;

private:
    uint32_t m_receiveTimeoutMs;
    libcpp::Timer m_receiveTimer;
    libcpp::Timer m_idleTimer;
};

class RecordingHost : public ::Iec::LinkHost {
public:
    void CommunicationOk() override { communicationOk = true; }
    // Counts every call, even when communication is already bad, so a test can tell one report
    // from repeated ones.
    void CommunicationBad() override { communicationOk = false; ++badCalls; }
    bool IsCommunicationOk() override { return communicationOk; }
    log4cxx::LoggerPtr GetLinkLogger() override { return log4cxx::Logger::getLogger("test.link"); }
    uint32_t GetQueuedAsduCount(uint32_t) override { return queued; }
    // Any class other than 1 is answered from class2.
    bool IsData(uint32_t dataClass) override { return dataClass == 1 ? class1 : class2; }
    void RequestData(uint32_t dataClass) override
    {
        // Recorded before the check, so a refused request shows in the list too. The class flag is
        // not cleared here: the test resets it when the data is to run out.
        requested.push_back(dataClass);
        if (!IsData(dataClass))
            throw std::runtime_error("no data");
    }
    bool IsAsduQueueEmpty() override { return true; }
    bool HasPartner() override { return hasPartner; }
    bool IsPartnerReady(uint32_t) override { return partnerReady; }
    bool IsPartnerRemovedFromPolling() override { return partnerRemoved; }
    uint32_t GetChannelPortCount() override { return portCount; }
    void RemoveFromPolling() override { ++removedFromPolling; }
    void SetPortRetryTime(time_t t) override { retryTimes.push_back(t); }
    void SchedulePortRetry(uint32_t ms) override { retryDelays.push_back(ms); }
    bool IsAnswerWaiting() override { return answerWaiting; }
    bool IsAnswerOffered() override { return answerOffered; }

    bool communicationOk = false;
    int badCalls = 0;
    uint32_t queued = 0;
    bool class1 = false, class2 = false;
    std::vector<uint32_t> requested;
    bool hasPartner = false, partnerReady = true, partnerRemoved = false;
    uint32_t portCount = 1;
    int removedFromPolling = 0;
    // Retries are only noted, never carried out: retryTimes holds points in time, retryDelays
    // milliseconds.
    std::vector<time_t> retryTimes;
    std::vector<uint32_t> retryDelays;
    // The application layer holds an answer owed to the centre, and offers
    // one now.
    bool answerWaiting = false, answerOffered = false;
};

} // namespace kavex::test::iec
