/*
 * Keeps one byte per configured input while an interrogation runs and turns the bytes still zero
 * at the deadline into not-topical marks. Started sizes and clears the bytes and starts the timer;
 * Refreshed sets a byte, while Answered only moves the deadline. A run closes through Ended or
 * Expired, and Expired has to be polled, since nothing here acts on the timer by itself.
 */
#include "iec/InterrogationWatch.h"

#include <algorithm>

#include <log4cxx/logger.h>

#include "iec/CConfigurationTable.h"
#include "object/setup/SetupNode.h"
#include "protocol/CProtocol.h"

namespace {

// Polling timeouts an interrogation may stay without an answer.
constexpr uint32_t DefaultBoundTimeouts = 3;

uint32_t BoundOf(CProtocol* protocol)
{
    if (!protocol)
        return 1500;
    try {
        const uint32_t ms = protocol->getProtocolNode().GetChild("GiTimeout").GetText<uint32_t>();
        if (ms > 0)
            return ms;
    } catch (const std::exception&) {
    }
    // Reached when the option is 0 or reading it throws: a polling timeout of 500 ms gives 3 * 500
    // = 1500 ms.
    return DefaultBoundTimeouts * static_cast<uint32_t>(protocol->getPollingTimeout().total_milliseconds());
}

uint32_t CountOf(const CConfigurationEngine& objects, uint32_t kind)
{
    return kind == 0 ? objects.getNumberOfDiObjects()
                     : kind == 1 ? objects.getNumberOfAiObjects() : objects.getNumberOfCiObjects();
}

} // namespace

void InterrogationWatch::Started(const CConfigurationEngine& objects)
{
    m_boundMs = BoundOf(m_protocol);
    m_timer.Start(m_boundMs);
    for (uint32_t kind = 0; kind < 3; ++kind)
        m_refreshed[kind].assign(CountOf(objects, kind), 0);
    m_running = true;
}

void InterrogationWatch::Answered()
{
    if (m_running)
        m_timer.Restart();
}

void InterrogationWatch::Refreshed(uint32_t kind, int32_t position)
{
    // Positions outside the table as Started sized it are ignored, negative ones included.
    if (m_running && kind < 3 && position >= 0 && static_cast<uint32_t>(position) < m_refreshed[kind].size())
        m_refreshed[kind][static_cast<uint32_t>(position)] = 1;
}

void InterrogationWatch::Ended()
{
    // Not guarded by m_running: the protocol is told on each call, even with no interrogation
    // running.
    m_running = false;
    if (m_protocol)
        m_protocol->InterrogationEnded();
}

bool InterrogationWatch::Expired(const CConfigurationEngine& objects)
{
    if (!m_running || !m_timer.IsExpired())
        return false;
    // Cleared first, so the next poll returns false.
    m_running = false;
    uint32_t marked = 0;
    for (uint32_t kind = 0; kind < 3; ++kind) {
        // The table may have changed size since Started; with 10 bytes and 8 objects now, only 8
        // are visited.
        const uint32_t count = std::min<uint32_t>(CountOf(objects, kind), static_cast<uint32_t>(m_refreshed[kind].size()));
        for (uint32_t position = 0; position < count; ++position) {
            if (m_refreshed[kind][position] || !m_protocol)
                continue;
            const uint32_t id = kind == 0 ? objects.getDiObjectId(position)
                                          : kind == 1 ? objects.getAiObjectId(position) : objects.getCiObjectId(position);
            m_protocol->MarkInput(static_cast<CProtocol::InputKind>(kind), id, false, true);
            ++marked;
        }
    }
    if (m_protocol) {
        LOG4CXX_WARN(m_protocol->GetLogger(), "GI brought no answer within " << m_boundMs << " ms: ended, " << marked
                                                                            << " objects without value not topical");
        m_protocol->InterrogationEnded();
    }
    return true;
}
