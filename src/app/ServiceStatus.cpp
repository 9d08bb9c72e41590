/*
 * Walks the core's channels into a ServiceCounts, from which the other functions work without
 * touching the core again: one makes the status text, PairFaults makes the momentary fault bits,
 * and PairFaultsJudge delays the centre bit with state kept between calls. TickHeartbeat stands
 * apart and depends only on the watchdog interval.
 */
#include "app/ServiceStatus.h"

#include <algorithm>

#include "core/CGateway.h"
#include "pair/Voter.h"
#include "port/Port.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/CQv3Setup.h"

namespace Gateway::App {

namespace {

// A controlled station towards a control centre.
bool ServesCentre(const CProtocol& protocol)
{
    const CSetupProtocol* setup = protocol.getSetup();
    if (setup == nullptr)
        return false;
    switch (setup->getType()) {
    case CSetupProtocol::IEC101_UB_SLAVE:
    case CSetupProtocol::IEC104_SLAVE:
        return true;
    // Both ends of a balanced link have this type, so the role tells them apart.
    case CSetupProtocol::IEC101_BALANCED:
        return !setup->isMaster();
    default:
        return false;
    }
}

// Adds one channel to the counts. It can count both as a field line and as a centre, but at most
// once as each.
void Count(CChannel& channel, ServiceCounts& counts)
{
    ++counts.channels;
    std::size_t masters = 0, lost = 0;
    for (const CProtocol* protocol : channel.getProtocols())
        if (protocol != nullptr && protocol->isMaster()) {
            ++masters;
            lost += protocol->isRemovedFromPolling() ? 1 : 0;
        }
    // Without this test a channel with no masters would count as lost, since 0 equals 0. With
    // three masters and two out of polling the line is not lost.
    if (masters > 0) {
        ++counts.fieldLines;
        counts.fieldLinesLost += lost == masters ? 1 : 0;
    }
    for (const CProtocol* protocol : channel.getProtocols()) {
        if (protocol == nullptr || !ServesCentre(*protocol))
            continue;
        ++counts.centres;
        Gateway::Port::Port* port = channel.FindPort();
        if (port != nullptr && port->IsOpen())
            ++counts.centresConnected;
        // The first protocol that serves a centre settles it; more on the same channel add
        // nothing. A channel without a port counts as a centre that is not connected.
        break;
    }
}

} // namespace

ServiceCounts CountServiceState(CGateway& core)
{
    ServiceCounts counts;
    // The board's own channels (the system channel to the I/O co-processor,
    // the service technician's USB serial line) are not the plant's.
    const CSetupChannel* auxiliary = core.GetSetup() != nullptr ? core.GetSetup()->getAuxiliaryChannel() : nullptr;
    // The null test on auxiliary matters: without it a channel whose setup is null would match a
    // missing auxiliary channel and go uncounted.
    for (const auto* list : {&core.GetChannels(), &core.GetPriorityChannels()})
        for (CChannel* channel : *list)
            if (channel != nullptr && channel != core.GetSystemChannel() &&
                (auxiliary == nullptr || channel->getSetup() != auxiliary))
                Count(*channel, counts);
    return counts;
}

std::string ServiceStatusText(const ServiceCounts& counts)
{
    return std::to_string(counts.channels) + (counts.channels == 1 ? " channel, " : " channels, ") +
           std::to_string(counts.centresConnected) + " of " + std::to_string(counts.centres) +
           (counts.centres == 1 ? " control centre connected" : " control centres connected");
}

// The thresholds differ: one lost field line is enough for its bit, while one connected centre out
// of several keeps the centre bit clear.
uint8_t PairFaults(const ServiceCounts& counts, bool journalFailing)
{
    uint8_t faults = 0;
    if (counts.fieldLinesLost > 0)
        faults |= Gateway::Pair::FieldLost;
    if (counts.centres > 0 && counts.centresConnected == 0)
        faults |= Gateway::Pair::CentreLost;
    if (journalFailing)
        faults |= Gateway::Pair::JournalFault;
    return faults;
}

uint8_t PairFaultsJudge::Judge(const ServiceCounts& counts, bool journalFailing, uint64_t nowMs)
{
    uint8_t faults = PairFaults(counts, journalFailing);
    const bool lost = (faults & Gateway::Pair::CentreLost) != 0;
    // m_connected still holds the previous judgement here, so it must be updated only afterwards.
    // With a 3000 ms hold, a connection last seen at 10000 and found gone at 15000 moves the mark
    // to 15000; the bit is held back until 18000 and reported from then on.
    if (!lost || m_connected)
        m_lastConnectedMs = std::max(m_lastConnectedMs, nowMs);
    m_connected = !lost;
    m_holdEndsMs.reset();
    if (lost && nowMs < m_lastConnectedMs + m_holdMs) {
        // Only the centre bit waits; field and journal faults pass at once.
        faults = static_cast<uint8_t>(faults & ~Gateway::Pair::CentreLost);
        m_holdEndsMs = m_lastConnectedMs + m_holdMs;
    }
    return faults;
}

std::chrono::milliseconds TickHeartbeat(std::chrono::microseconds watchdogInterval)
{
    std::chrono::milliseconds heartbeat = StepSchedule::kHeartbeat;
    // Whole milliseconds are taken before dividing: 30 s gives 7500 ms, while anything under 4 ms
    // gives zero and is treated like no watchdog. The clamp needs kTickPeriod to be no greater
    // than kHeartbeat.
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(watchdogInterval) / 4;
    if (quarter.count() > 0)
        heartbeat = std::clamp(quarter, StepSchedule::kTickPeriod, StepSchedule::kHeartbeat);
    return heartbeat;
}

} // namespace Gateway::App
