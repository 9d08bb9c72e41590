#pragma once
// The three IEC 60870-5-101 link layers of the stack on FT1.2 frames, each
// its procedure over the single connection buffer: the balanced station
// (type 10), the unbalanced master (type 1, also for IEC 60870-5-103) and
// the unbalanced secondary station (every other type).
#include <cstdint>
#include <string>
#include <utility>

#include "iec/CIecLinkLayer.h"
#include "iec/app/FrameTags.h"
#include "iec/ft12/Ft12.h"
#include "iec/ft12/Iec101BalancedLink.h"
#include "iec/ft12/Iec101UnbalancedMaster.h"
#include "iec/ft12/Iec101UnbalancedSlave.h"
#include "iec/link104/LinkLayerSeams.h"

// The base's single buffer as the procedures' connection, and the layer as
// their host.
class CIec101LinkLayerBase : public CIecLinkLayer {
protected:
    CIec101LinkLayerBase(uint32_t receiveTimeoutMs, uint32_t idleTimeoutS)
        : CIecLinkLayer(receiveTimeoutMs, idleTimeoutS), m_connection(*m_portBuffer), m_host(*this)
    {
    }
    Iec::PortBufferConnection m_connection;
    Iec::LinkLayerHost m_host;
};

class CIec101BalancedLinkLayer : public CIec101LinkLayerBase {
public:
    // The program options "protocol.iec101b.tdc-workaround" and
    // "protocol.iec101b.dfc-delay" are read here.
    CIec101BalancedLinkLayer(uint32_t linkAddress, uint32_t linkAddressLength, uint32_t pollingTimeout,
                             uint32_t timeoutRemoveTime, uint32_t timeoutRemoveCount, bool isMaster);
    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                           uint8_t* txAsdu, uint32_t txAsduLength, bool retainAsdu) override;
    void AsduProcessed(bool accepted) override { m_link.AsduProcessed(accepted); }
    bool IsTransmitPending() override { return m_link.IsTransmitPending() || m_readAsBusy; }
    void SetLinkRedirection(CIecLinkLayer* partner) override { m_redirection = partner; }
    CIecLinkLayer* GetLinkRedirection() override { return m_redirection; }
    uint32_t GetMaxAsduLength() const override;
    Iec::Iec101BalancedLink& Link() { return m_link; }

private:
    Iec::Iec101BalancedLink m_link;
    CIecLinkLayer* m_redirection = nullptr;

public:
    // Milliseconds until the link's next step does anything; asduOffered:
    // the application layer offers an ASDU to send.
    int64_t MsUntilDue(bool asduOffered);
    // Unlike the other links, this one takes an offered ASDU only when it
    // can send it (its link up, no frame of its own waiting for an answer,
    // the communication good). While a question about the next step is
    // asked of the application layer, the link reads as busy with a frame
    // if it would not take the ASDU now: the ASDU then waits as it waits
    // for a frame's confirmation.
    void ReadAsBusy(bool busy) { m_readAsBusy = busy; }

private:
    bool m_readAsBusy = false;
};

class CIec101UBLinkLayerMaster : public CIec101LinkLayerBase {
public:
    CIec101UBLinkLayerMaster(uint32_t linkAddress, uint32_t linkAddressLength, uint32_t pollingTimeout,
                             uint32_t communicationDelay, bool is103);
    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                           uint8_t* txAsdu, uint32_t txAsduLength, bool retainAsdu) override;
    void AsduProcessed(bool) override {}
    bool IsTransmitPending() override { return m_link.IsTransmitPending(); }
    uint64_t UserDataWrites() const override { return m_link.UserDataWrites(); }
    bool DropUnwrittenAsdu() override { return m_link.DropUnwrittenAsdu(); }
    bool IsBroadcastAddress() override { return m_link.IsBroadcastAddress(); }
    std::string GetName() override { return "101 UB Master"; }
    void SetLinkRedirection(CIecLinkLayer* partner) override { m_redirection = partner; }
    CIecLinkLayer* GetLinkRedirection() override { return m_redirection; }
    uint32_t GetMaxAsduLength() const override;
    Iec::Iec101UnbalancedMaster& Link() { return m_link; }

private:
    Iec::Iec101UnbalancedMaster m_link;
    CIecLinkLayer* m_redirection = nullptr;

public:
    // Milliseconds until the link's next step does anything.
    int64_t MsUntilDue();
};

class CIec101UBLinkLayerSlave : public CIec101LinkLayerBase, public Iec::FrameTagSource {
public:
    CIec101UBLinkLayerSlave(uint32_t linkAddress, uint32_t linkAddressLength, uint32_t communicationDelay);
    ELinkLayerMessage main(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength, uint32_t rxAsduCapacity,
                           uint8_t* txAsdu, uint32_t txAsduLength, bool retainAsdu) override;
    void AsduProcessed(bool accepted) override { m_link.AsduProcessed(accepted); }
    bool IsTransmitPending() override { return m_link.IsTransmitPending(); }
    std::string GetName() override { return "101 UB Slave"; }
    uint32_t GetMaxAsduLength() const override;
    Iec::Iec101UnbalancedSlave& Link() { return m_link; }
    uint64_t SentFrameTag() const override { return m_link.SentTag(); }
    void SetFrameOutcome(Outcome outcome) override { m_link.SetFrameOutcome(std::move(outcome)); }

private:
    Iec::Iec101UnbalancedSlave m_link;
};
