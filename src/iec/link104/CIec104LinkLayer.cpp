/*
 * Adapts the link-layer interface the application layer calls to the IEC 104 procedure in
 * Iec104Link. Each port buffer is wrapped in a connection that the link receives from and sends
 * through; buffers and connections are matched by index, so both lists must grow together. One
 * call of main runs one link step, notes which port has data transfer, then flushes the send rings
 * unless flushing is held. The noted transfer is the one piece guarded by a mutex here.
 */
#include "iec/link104/CIec104LinkLayer.h"

#include "system/time/Clock.h"

CIec104LinkLayer::CIec104LinkLayer(uint32_t receiveTimeoutMs, uint32_t idleTimeoutS, uint32_t acknowledgeTimeoutS,
                                   bool controllingStation, uint32_t k, uint32_t w)
    : CIecLinkLayer(receiveTimeoutMs, idleTimeoutS),
      m_host(*this),
      m_receiveTimeoutMs(receiveTimeoutMs),
      m_idleTimeoutS(idleTimeoutS)
{
    m_link = std::make_unique<Iec::Iec104Link>(m_host, controllingStation,
                                               Iec::Apci::Parameters{k, w, acknowledgeTimeoutS});
    m_connections.push_back(std::make_unique<Iec::PortBufferConnection>(*m_portBuffer));
    m_link->AddConnection(*m_connections.back());
}

CIec104LinkLayer::~CIec104LinkLayer() = default;

CPortBuffer* CIec104LinkLayer::GetPortBuffer(uint32_t index)
{
    // Uses the link's checked k, which may differ from the constructor's argument. With k = 12
    // each ring has 12 * 260 + 520 = 3640 octets.
    const uint32_t ringSize = m_link->GetParameters().k * 260 + 520;
    while (m_portBuffers.size() <= index) {
        m_portBuffers.push_back(std::make_unique<CPortBuffer>(ringSize, ringSize, m_receiveTimeoutMs, m_idleTimeoutS));
        m_connections.push_back(std::make_unique<Iec::PortBufferConnection>(*m_portBuffers.back()));
        m_link->AddConnection(*m_connections.back());
    }
    return m_portBuffers[index].get();
}

CIecLinkLayer::ELinkLayerMessage CIec104LinkLayer::main(int32_t, uint8_t* rxAsdu, uint32_t* rxAsduLength,
                                                        uint32_t rxAsduCapacity, uint8_t* txAsdu,
                                                        uint32_t txAsduLength, bool retainAsdu)
{
    // The cast needs the values of LinkResult and ELinkLayerMessage to stay equal.
    const auto result = static_cast<ELinkLayerMessage>(
        m_link->Step(rxAsdu, rxAsduLength, rxAsduCapacity, txAsdu, txAsduLength, retainAsdu));
    NoteDataTransfer();
    // Step has several early returns, so the flush is done here, after whichever one it took.
    if (!m_holdFlush)
        for (auto& connection : m_connections)
            connection->FlushToPort();
    return result;
}

void CIec104LinkLayer::ReleaseFlush()
{
    m_holdFlush = false;
    for (auto& connection : m_connections)
        connection->FlushToPort();
}

void CIec104LinkLayer::ConnectionRenewed(uint32_t index)
{
    // Creates the connection if the port has none yet; indexing m_connections first could run past
    // its end.
    GetPortBuffer(index);
    m_link->ConnectionRenewed(*m_connections[index]);
}

bool CIec104LinkLayer::CanSendMore()
{
    Iec::LinkConnection* active = m_link->GetActiveConnection();
    if (active == nullptr || m_link->IsTransmitPending() ||
        m_link->GetUnconfirmedCount() >= m_link->GetParameters().k)
        return false;
    for (auto& connection : m_connections) {
        if (connection.get() == active)
            // An I frame of the longest kind and the S and U frames one step
            // may add.
            return connection->Buffer().GetSendRoom() >= Iec::Apci::kMaxLength + 2 + 2 * Iec::Apci::kHeaderLength;
    }
    return false;
}

uint32_t CIec104LinkLayer::ReceivedHeld()
{
    uint32_t held = 0;
    for (auto& connection : m_connections)
        held += connection->Buffer().GetReceivedCount();
    return held;
}

CPortBuffer* CIec104LinkLayer::GetActiveBuffer()
{
    Iec::LinkConnection* active = m_link->GetActiveConnection();
    for (auto& connection : m_connections)
        if (connection.get() == active)
            return &connection->Buffer();
    return nullptr;
}

bool CIec104LinkLayer::IsReadyForData(uint32_t) { return m_link->IsReadyForData(); }

void CIec104LinkLayer::NoteDataTransfer()
{
    Iec::LinkConnection* active = m_link->GetActiveConnection();
    std::size_t port = 0;
    while (port < m_connections.size() && m_connections[port].get() != active)
        ++port;
    const uint64_t connection = port < m_portBuffers.size() ? m_portBuffers[port]->GetConnectionId() : 0;
    // A peer that reconnects on the same port can leave the pointer unchanged, so the connection's
    // identity is compared as well. Returning here keeps the time of the original change.
    if (active == m_seenActive && connection == m_seenConnection)
        return;
    m_seenActive = active;
    m_seenConnection = connection;
    std::optional<CProtocol::DataTransfer> transfer;
    if (active != nullptr && port < m_connections.size()) {
        const timeval now = Gateway::System::Now();
        // Widened to 64 bits before multiplying; 5 s and 250000 us give 5250 ms.
        transfer = CProtocol::DataTransfer{static_cast<uint32_t>(port), int64_t{now.tv_sec} * 1000 + now.tv_usec / 1000};
    }
    // Held just for the assignment, so a reader never waits for the search above.
    std::lock_guard<std::mutex> hold(m_transferLock);
    m_transfer = transfer;
}

std::optional<CProtocol::DataTransfer> CIec104LinkLayer::GetDataTransfer() const
{
    std::lock_guard<std::mutex> hold(m_transferLock);
    return m_transfer;
}
