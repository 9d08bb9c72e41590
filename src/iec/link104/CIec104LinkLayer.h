#pragma once
// The IEC 60870-5-104 link layer of the stack (controlled station, type 20;
// controlling station, type 21): one connection buffer per port of the
// channel, the APCI procedure of Iec104Link over all of them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "iec/CIecLinkLayer.h"
#include "iec/link104/Iec104Link.h"
#include "iec/link104/LinkLayerSeams.h"
#include "protocol/CProtocol.h"

class CIec104LinkLayer : public CIecLinkLayer {
public:
    // T is the acknowledge timeout (t1; t2 is T / 2); the idle timeout (t3)
    // is the connection buffers'. k, w and T that make the link unusable are
    // refused with a warning and the standard's values used.
    CIec104LinkLayer(uint32_t receiveTimeoutMs, uint32_t idleTimeoutS, uint32_t acknowledgeTimeoutS,
                     bool controllingStation, uint32_t k, uint32_t w);
    ~CIec104LinkLayer() override;

    // Grows the buffers up to the index: one connection per port, each
    // further one with rings of k x 260 + 520 octets.
    CPortBuffer* GetPortBuffer(uint32_t index) override;
    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                           uint8_t* txAsdu, uint32_t txAsduLength, bool retainAsdu) override;
    void AsduProcessed(bool) override {}
    bool IsTransmitPending() override { return m_link->IsTransmitPending(); }
    // Data transfer is started, and frames not confirmed plus the ASDUs the
    // application layer holds back stay below k; the address does not
    // matter.
    bool IsReadyForData(uint32_t address) override;
    void ConnectionRenewed(uint32_t index) override;
    void SetLinkRedirection(CIecLinkLayer* partner) override { m_redirection = partner; }
    CIecLinkLayer* GetLinkRedirection() override { return m_redirection; }
    uint32_t GetMaxAsduLength() const override { return Iec::Apci::kMaxAsdu; }
    FrameLength GetFrameLength() const override { return &Iec::Apci::FrameLength; }

    // The link would take and send one more ASDU in this step: a frame slot
    // and window room are free, and the active connection's send ring has
    // room for another frame.
    bool CanSendMore();
    // Data transfer is started and k frames wait for the peer's
    // confirmation: nothing more goes out until it confirms (its bytes step
    // the channel).
    bool WindowFull() const
    {
        return m_link->GetActiveConnection() != nullptr && m_link->GetUnconfirmedCount() >= m_link->GetParameters().k;
    }
    // The octets the connections hold received and not yet taken as
    // frames: a step takes one frame per connection, so a centre's frames
    // that arrived together (its S frame and its next request) wait here
    // for the steps after.
    uint32_t ReceivedHeld();
    // The connection buffer on which data transfer is started; null when
    // there is none.
    CPortBuffer* GetActiveBuffer();
    // While held, a step leaves what it sends in the connections' send rings
    // (a window's frames go to the port in one write); the release and every
    // step after it hand them on.
    void HoldFlush() { m_holdFlush = true; }
    void ReleaseFlush();

    // The procedure itself: the parameters in use, the frame outcome handler
    // through which frames confirmed or dropped unconfirmed are told, the
    // tag of the frame whose sending the last step reported.
    Iec::Iec104Link& Link() { return *m_link; }

    // The connection with data transfer as the last step left it: its port
    // index and since when (ms since the epoch); none while no connection
    // has it. Read from any thread.
    std::optional<CProtocol::DataTransfer> GetDataTransfer() const;

private:
    // Notes a change of the connection with data transfer (another port, or
    // a new connection on the same port) with the time it was seen.
    void NoteDataTransfer();

    Iec::LinkLayerHost m_host;
    std::unique_ptr<Iec::Iec104Link> m_link;
    std::vector<std::unique_ptr<Iec::PortBufferConnection>> m_connections;
    uint32_t m_receiveTimeoutMs;
    uint32_t m_idleTimeoutS;
    CIecLinkLayer* m_redirection = nullptr;
    bool m_holdFlush = false;
    // The connection with data transfer at the last step (its link
    // connection and the identity of its port's connection), and what the
    // page reads of it under m_transferLock.
    Iec::LinkConnection* m_seenActive = nullptr;
    uint64_t m_seenConnection = 0;
    mutable std::mutex m_transferLock;
    std::optional<CProtocol::DataTransfer> m_transfer;
};
