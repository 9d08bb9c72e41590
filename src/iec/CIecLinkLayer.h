#pragma once
// Base of the IEC 60870-5 link layers (101 unbalanced slave and master, 101
// balanced, 104). It owns the port buffers, one per connection (the index is
// the channel's port index), keeps the link's communication state under its
// lock (port-closed handlers reach it from the channel's strand), points back
// to its application layer and defines the one link step per polling step
// with its outcome.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iec/C101Data.h"
#include "iec/CPortBuffer.h"
#include "object/model/LoggerFwd.h"
#include "system/lock/Lock.h"

class CIecDataLayer;

// One ASDU that a link layer keeps to send: 256 octets, a length of at most
// 255 and a retention flag.
struct DataBuffer {
    static constexpr uint32_t kMaxLength = 255;
    uint8_t data[256] = {};
    uint32_t length = 0;
    bool retain = false;

    void Clear()
    {
        length = 0;
        retain = false;
    }
    // Keeps at most kMaxLength octets.
    void Set(const uint8_t* bytes, uint32_t count, bool retainAsdu);
    uint32_t Count() const { return length; }
};

class CIecLinkLayer {
public:
    // The outcome of one link step; any value of 7 or more counts as 7.
    enum ELinkLayerMessage {
        NoEvent = 0,
        LinkFailed = 1,
        AsduReceived = 2,
        ConfirmedPositive = 3,
        ConfirmedNegative = 4,
        LinkReset = 5,
        Idle = 6,
        ConnectionClosed = 7,
    };
    static ELinkLayerMessage Normalise(int value)
    {
        return value >= ConnectionClosed || value < 0 ? ConnectionClosed : static_cast<ELinkLayerMessage>(value);
    }

    // The first port buffer: rings of 30000 octets, the receive and idle
    // timeouts of the derived layer (0: the buffer's defaults).
    static constexpr uint32_t kRingSize = 30000;
    CIecLinkLayer(uint32_t receiveTimeoutMs, uint32_t idleTimeoutS);
    CIecLinkLayer(const CIecLinkLayer&) = delete;
    CIecLinkLayer& operator=(const CIecLinkLayer&) = delete;
    // Deletes the port buffers, last first.
    virtual ~CIecLinkLayer();

    // The port buffer of a port index; here the single one whatever the
    // index (the 104 layer keeps one per index).
    virtual CPortBuffer* GetPortBuffer(uint32_t index);
    // One link step: takes at most one received frame (an ASDU goes to
    // rxAsdu, its length to rxAsduLength) and offers txAsdu (length 0: none)
    // for sending.
    virtual ELinkLayerMessage main(int32_t resetRequest, uint8_t* rxAsdu, uint32_t* rxAsduLength,
                                   uint32_t rxAsduCapacity, uint8_t* txAsdu, uint32_t txAsduLength,
                                   bool retainAsdu) = 0;
    virtual void AsduProcessed(bool accepted) = 0;
    virtual bool IsTransmitPending() = 0;
    // User-data frames the link has written to its line since it was made
    // (a repetition counts again); 0 from a link that does not count them.
    // The application layer tells by it whether the ASDU it offered has
    // gone out.
    virtual uint64_t UserDataWrites() const { return 0; }
    // Drops the ASDU the link took to send and has not written yet, so none
    // of it reaches the line; one written stays for its answer. True when
    // one was dropped. A link that takes an ASDU only to write it at once
    // never holds one unwritten.
    virtual bool DropUnwrittenAsdu() { return false; }
    virtual bool IsBroadcastAddress() { return false; }
    virtual std::string GetName() { return std::string(); }
    // Ready when the application layer holds no queued ASDU for the address.
    virtual bool IsReadyForData(uint32_t address);
    // The connection of the port buffer at index begins anew: the link
    // forgets what it kept of the earlier one (nothing in the base).
    virtual void ConnectionRenewed(uint32_t) {}
    virtual void SetLinkRedirection(CIecLinkLayer*) {}
    virtual CIecLinkLayer* GetLinkRedirection() { return nullptr; }
    // The longest ASDU one frame of this link carries; the application layer
    // builds its ASDUs within it (C101Data::setSendLimit). A 104 link answers
    // C101Data::kMaxAsdu104.
    virtual uint32_t GetMaxAsduLength() const { return C101Data::kDefaultSendLimit; }
    // The link's framing, for the ports it speaks on (see
    // Gateway::Port::Port::SetFrameLength); null where no port needs it.
    using FrameLength = uint32_t (*)(const uint8_t* bytes, uint32_t size);
    virtual FrameLength GetFrameLength() const { return nullptr; }

    // The communication state; a change logs "CommunicationOk" or
    // "CommunicationBad" at debug level.
    void CommunicationOk();
    void CommunicationBad();
    bool IsCommunicationOk();

    uint32_t GetPortBufferCount() const { return static_cast<uint32_t>(m_portBuffers.size()); }
    CIecDataLayer* GetDataLayer() const { return m_dataLayer; }
    void SetDataLayer(CIecDataLayer* dataLayer) { m_dataLayer = dataLayer; }
    log4cxx::LoggerPtr GetLogger() const { return m_logger; }
    void SetLogger(const log4cxx::LoggerPtr& logger) { m_logger = logger; }
    bool IsReadyForDataCall(uint32_t address) { return IsReadyForData(address); }

protected:
    // Appends one more port buffer (the 104 layer's further connections).
    CPortBuffer* AddPortBuffer(uint32_t receiveTimeoutMs, uint32_t idleTimeoutS);

    log4cxx::LoggerPtr m_logger;
    std::vector<std::unique_ptr<CPortBuffer>> m_portBuffers;
    CPortBuffer* m_portBuffer = nullptr;
    CIecDataLayer* m_dataLayer = nullptr;
    bool m_communicationOk = false;
    libcpp::Lock m_lock;
};
