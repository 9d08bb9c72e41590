#pragma once
// The link procedures' two interfaces over the stack's own parts: a
// connection buffer (CPortBuffer) as a LinkConnection, and a link layer with
// its application layer, its protocol and its redirection partner as a
// LinkHost.
#include <cstdint>
#include <ctime>

#include "iec/CPortBuffer.h"
#include "iec/link104/LinkConnection.h"

class CIecLinkLayer;

namespace Iec {

class PortBufferConnection : public LinkConnection {
public:
    explicit PortBufferConnection(CPortBuffer& buffer) : m_buffer(buffer) {}
    CPortBuffer& Buffer() { return m_buffer; }
    // Moves the send ring into the out buffer of the attached open port, as
    // far as that buffer has room, so that a step may hand the port more
    // than the channel's transmit area; the channel writes what is left.
    void FlushToPort();

    uint32_t GetReceivedCount() override { return m_buffer.GetReceivedCount(); }
    uint8_t PeekReceived(uint32_t offset) override { return m_buffer.PeekReceived(offset); }
    void SkipReceived(uint32_t count) override { m_buffer.SkipReceived(count); }
    bool IsInputWaiting() override;
    void SendData(const uint8_t* data, uint32_t length) override { m_buffer.SendData(data, length); }
    void CountFrameTaken() override;
    void CountFrameSent() override;
    void RestartReceiveTimer() override { m_buffer.RestartReceiveTimer(); }
    bool IsReceiveTimeout() override { return m_buffer.IsReceiveTimeout(); }
    time_t GetReceiveDeadline() override;
    void RestartIdleTimer() override { m_buffer.RestartIdleTimer(); }
    void StopIdleTimer() override { m_buffer.StopIdleTimer(); }
    bool IsIdleTimeout() override { return m_buffer.IsIdleTimeout(); }
    int ReceiveRemainingMs() override { return m_buffer.ReceiveRemainingMs(); }
    int IdleRemainingMs() override { return m_buffer.IdleRemainingMs(); }
    uint16_t GetSendSequence() override { return m_buffer.GetSendSequence(); }
    void SetSendSequence(uint16_t v) override { m_buffer.SetSendSequence(v); }
    uint16_t GetAckSequence() override { return m_buffer.GetAckSequence(); }
    void SetAckSequence(uint16_t v) override { m_buffer.SetAckSequence(v); }
    uint16_t GetReceiveSequence() override { return m_buffer.GetReceiveSequence(); }
    void SetReceiveSequence(uint16_t v) override { m_buffer.SetReceiveSequence(v); }
    uint16_t GetAckSentSequence() override { return m_buffer.GetAckSentSequence(); }
    void SetAckSentSequence(uint16_t v) override { m_buffer.SetAckSentSequence(v); }
    uint32_t GetIdleCount() override { return m_buffer.GetIdleCount(); }
    void IncrementIdleCount() override { m_buffer.IncrementIdleCount(); }
    void ResetIdleCount() override { m_buffer.ResetIdleCount(); }
    bool IsFrameStarted() override { return m_buffer.IsFrameStarted(); }
    void SetFrameStarted(bool v) override { m_buffer.SetFrameStarted(v); }
    bool IsConnected() override { return m_buffer.IsConnected(); }
    void SetConnected(bool v) override { m_buffer.SetConnected(v); }
    // The connection this buffer serves is the port's current one and open.
    // Without a port attached (a stack driven without channel) the line
    // counts as open.
    bool IsPortOpen() override;
    bool IsNetworkPort() override { return m_buffer.IsNetworkPort(); }
    // The buffer's loggers as the adapter set them, else "Gateway.link".
    log4cxx::LoggerPtr GetLogger() override;
    log4cxx::LoggerPtr GetReadLogger() override;
    log4cxx::LoggerPtr GetWriteLogger() override;
    log4cxx::LoggerPtr GetPortLogger() override;

private:
    CPortBuffer& m_buffer;
};

class LinkLayerHost : public LinkHost {
public:
    explicit LinkLayerHost(CIecLinkLayer& layer) : m_layer(layer) {}

    void CommunicationOk() override;
    void CommunicationBad() override;
    bool IsCommunicationOk() override;
    log4cxx::LoggerPtr GetLinkLogger() override;
    uint32_t GetQueuedAsduCount(uint32_t address) override;
    bool IsData(uint32_t dataClass) override;
    // Without an application layer there is no data: NoData is thrown.
    void RequestData(uint32_t dataClass) override;
    bool IsAsduQueueEmpty() override;
    bool IsAnswerWaiting() override;
    bool IsAnswerOffered() override;
    void GiveUpOwedAnswers() override;
    bool HasPartner() override;
    bool IsPartnerReady(uint32_t address) override;
    bool IsPartnerRemovedFromPolling() override;
    uint32_t GetChannelPortCount() override;
    void RemoveFromPolling() override;
    void SetPortRetryTime(time_t utcSeconds) override;
    void SchedulePortRetry(uint32_t milliseconds) override;

private:
    CIecLinkLayer& m_layer;
};

// "Gateway.link", the link layers' logger until their protocol gives its own.
log4cxx::LoggerPtr DefaultLinkLogger();

} // namespace Iec
