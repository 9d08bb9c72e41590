// The send dispatch of the 101/104 application layer: the fixed priority of
// what fills the send message, clock synchronisation, set-points, the
// controlled station's interrogation and the tunnel of setup messages.

#include <cstring>

#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/logger.h>

#include "core/retranslation/Messages.h"
#include "core/retranslation/Translator.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "iec/CConfigurationTable.h"
#include "iec/CIecLinkLayer.h"
#include "iec/app/CIec101DataLayer.h"
#include "iec/app/Iec101Values.h"
#include "iec/link104/CIec104LinkLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StatusLines.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "system/ActingGate.h"
#include "system/OrderlyStop.h"
#include "system/time/Clock.h"

namespace pt = boost::posix_time;
namespace V = Iec101Values;

pt::ptime CIec101DataLayer::PreciseUtcNow()
{
    const timeval now = Gateway::System::Now();
    return pt::from_time_t(now.tv_sec) + pt::microseconds(now.tv_usec);
}

void CIec101DataLayer::toCoreImage(uint32_t code, const uint8_t* image, uint32_t size)
{
    m_protocolToCoreQueue->insertEvent(CEventQueue::CEvent(code, image, size));
}

void CIec101DataLayer::newTx(uint8_t type, uint8_t cause, bool sequence, uint8_t originator)
{
    m_txAsdu.newMessage(type, sequence, m_originatorAddressLength, cause, static_cast<uint32_t>(m_commonAddress),
                        static_cast<uint32_t>(m_commonAddressLength), m_objectAddressLength, originator);
}

// ------------------------------------------------------------------ step

void CIec101DataLayer::general_procSendData()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    bool fromSetpoints = false;
    if (m_txAsdu.getLength() == 0) {
        if (sendItems())
            return;
        // Item 11 ended without an ASDU: the events follow.
        if (m_isUnbalancedSlave)
            return;
        pollCoreEvents(true);
        fromSetpoints = true;
    }
    dispatchCoreEvent(fromSetpoints);
}

// Items 1 to 11 of the sending step; true when the step is used up.
bool CIec101DataLayer::sendItems()
{
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    if (!m_priorityAsdus.empty()) {
        // Built by this layer in its own format: sent as it is.
        m_txAsdu = m_priorityAsdus.front();
        m_priorityAsdus.pop_front();
        m_answerInTx = true;
        if (m_resetConfirmation == ResetConfirmation::Queued &&
            m_txAsdu.getRawMessageType() == C101Data::C_RP_NA_1 &&
            (m_txAsdu.getData()[2] & 0x7F) == V::CauseActivationCon)
            m_resetConfirmation = ResetConfirmation::Offered;
        return true;
    }
    if (m_ioBoard) {
        if (m_wakeUpPending) {
            const int64_t seconds = (m_wakeUpDueUs - Gateway::System::MonotonicUs()) / 1000000;
            const int32_t minutes = V::WakeUpMinutes(seconds);
            LOG4CXX_WARN(logger, "Wake up IO-board in " << minutes << " minutes (" << seconds << ")");
            newTx(C101Data::C_SE_NA_1, V::CauseActivation);
            m_txAsdu.addObject(3002, static_cast<uint16_t>(static_cast<int16_t>(minutes)), 0);
            m_wakeUpPending = false;
            if (m_firstWakeUp)
                m_firstWakeUp = false;
            else
                m_powerOffPending = true;
            return true;
        }
        if (m_powerOffPending) {
            LOG4CXX_WARN(logger, "Power OFF system");
            newTx(C101Data::C_SC_NA_1, V::CauseActivation);
            m_txAsdu.addObject(3001, 0, 0x01);
            m_powerOffPending = false;
            // The core runs the power-off through its command runner.
            if (IGatewayCore* core = m_protocol->getGateway())
                core->ScheduleRestart(101);
            return true;
        }
    }
    if (m_isUnbalancedSlave && !mIsRequestClass1 && !misRequestClass2) {
        CEventQueue::CEvent event;
        if (m_coreToProtocolQueue->getFirstEvent(event) && event.getEventCode() == 50 && !m_gatewayInitialized) {
            if (!m_linkLayer->IsBroadcastAddress()) {
                m_gatewayInitialized = true;
                if (m_slaveConfiguration->getNumberOfObjects() > 0)
                    buildEndOfInitialization();
            }
            m_coreToProtocolQueue->deleteFirstEvent();
        }
        return true;
    }
    if (m_clockSyncConfirmationPending) {
        // 2: refused (the clock is not granted), negative with the time kept.
        const uint8_t cause = m_clockSyncConfirmationPending == 2 ? V::CauseNegativeCon : V::CauseActivationCon;
        m_clockSyncConfirmationPending = 0;
        SClockFields now;
        splitLocalTime(PreciseUtcNow(), *m_protocol, now);
        buildTimeSyncMessage(cause, now, m_clockSyncOriginator);
        return true;
    }
    if (!m_interrogationStatus.empty() && sendData_interrogationCommand())
        return true;
    if (!m_isUnbalancedSlave) {
        if (sendData_linkTranslation(0))
            return true;
    } else if (mIsRequestClass1) {
        if (!sendData_linkTranslation(1))
            PollClass1();
        return true;
    } else if (misRequestClass2) {
        if (!sendData_linkTranslation(2))
            PollClass2();
        return true;
    }
    if (m_giRequested && m_isMaster && m_commonAddress != 255) {
        // A master without a status DI judges the link by its own state.
        const bool connected =
            m_protocol->hasStatusDi() ? m_protocol->getStatusDi() : m_linkLayer->IsCommunicationOk();
        if (connected) {
            LOG4CXX_INFO(logger, "Send GI");
            buildInterrogationCommand(20, V::CauseActivation);
            m_giRequested = false;
            m_giAwaitingConfirmation = true;
            m_giWatch.Started(*m_masterConfiguration);
            return true;
        }
    }
    if (HasLinkRedirection()) {
        std::lock_guard<std::recursive_mutex> hold(m_queueLock);
        if (!m_forwardQueue.empty()) {
            C101Data& front = *m_forwardQueue.front();
            LOG4CXX_DEBUG(logger, "Convert data from: " << static_cast<uint32_t>(front.getMessageType()));
            copyAsduInto(m_txAsdu, static_cast<uint32_t>(m_commonAddress), front);
            if (front.GetNextObjectIndex() >= front.getObjectCount())
                m_forwardQueue.pop_front();
            return true;
        }
    }
    if (m_redirectConfirmationPending) {
        LOG4CXX_INFO(logger, "Redirection target: " << m_redirectionTarget);
        newTx(128, V::CauseActivationCon);
        m_txAsdu.addObject(0, m_redirectionTarget, 0);
        m_redirectConfirmationPending = false;
        return true;
    }
    try {
        if (sendData_retranslation())
            return true;
    } catch (const std::exception&) {
    }
    if (sendSetpointCommand())
        return true;
    return sendSetpointConfirmation();
}

// Sends the events of the protocol's event buffer, read in this step, and
// asks the core for the output traffic (commands, responses, the time-sync
// notice). Input events are read only while the link can carry them: on a
// 104 link that is data transfer started on a connection; and only when the
// core's queue holds nothing to go before them.
void CIec101DataLayer::pollCoreEvents(bool fromSetpoints)
{
    auto pollOutputs = [this]() {
        protToCore::SEventPollEvents message(protToCore::OBJECT_DIGITAL_OUTPUT, 1);
        toCore(message);
    };
    const bool good = m_linkLayer->IsCommunicationOk();
    // A controlled station of a side of a pair that may no longer act reads
    // no events: they are the new active side's to send, and its
    // connection carries only the answers it still owes. Nor does a 104
    // station of a program that is stopping: it sends nothing new, and its
    // events wait in the journal for the next start.
    const bool served = (m_link104 == nullptr || m_link104->Link().GetActiveConnection() != nullptr) &&
                        (m_isMaster || Gateway::System::MayAct()) &&
                        (m_isMaster || m_link104 == nullptr || !Gateway::System::OrderlyStopBegun());
    const bool inputs = !m_linkLayer->IsBroadcastAddress() && served && m_coreToProtocolQueue->getNumberOfEvents() == 0;
    if (fromSetpoints) {
        if (inputs && good)
            packBufferEvents(0, 2);
        pollOutputs();
        return;
    }
    if (good)
        pollOutputs();
    if (inputs)
        packBufferEvents(0, 2);
}

void CIec101DataLayer::dispatchCoreEvent(bool fromSetpoints)
{
    if (m_coreToProtocolQueue->getNumberOfEvents() == 0) {
        if (m_isUnbalancedSlave)
            return;
        pollCoreEvents(false);
        (void)fromSetpoints;
        return;
    }
    if (m_txAsdu.getLength() != 0)
        return;
    CEventQueue::CEvent event;
    m_coreToProtocolQueue->getFirstEvent(event);
    const uint32_t code = event.getEventCode();
    try {
        if (!handleCoreEvent(event, m_linkLayer->IsBroadcastAddress(), true)) {
            LOG4CXX_WARN(m_protocol->GetLogger(), "procSendData unknown event code " << code);
            m_coreToProtocolQueue->deleteFirstEvent();
        }
    } catch (const std::exception& e) {
        // An event whose message cannot be built must not stay read: it and
        // everything read after it go back to the event buffer.
        LOG4CXX_ERROR(m_protocol->GetLogger(), "Event " << code << " not sent: " << e.what());
        m_txAsdu.clear();
        m_pendingAcknowledgements.clear();
        releaseUnconfirmedEvents();
    }
}

// Acts on the front event of the core-to-protocol queue (event is its copy)
// for the codes every dispatch shares; false for any other code, which is
// left in place. refresh: a refresh request is served, not only removed.
bool CIec101DataLayer::handleCoreEvent(CEventQueue::CEvent& event, bool broadcast, bool refresh)
{
    switch (event.getEventCode()) {
    case 600:
    case 1000:
    case 1100:
    case 601:
    case 1001:
    case 1101:
    case 602:
    case 1002:
    case 1102:
        if (broadcast)
            m_coreToProtocolQueue->deleteFirstEvent();
        else if (event.getEventCode() % 100 == 0)
            procEvent_digitalInputEvent(event);
        else if (event.getEventCode() % 100 == 1)
            procEvent_analogInputEvent(event);
        else
            procEvent_counterInputEvent(event);
        return true;
    case 500:
        m_coreToProtocolQueue->deleteFirstEvent();
        procEvent_digitalOutputCommand(event);
        return true;
    case 501:
        m_coreToProtocolQueue->deleteFirstEvent();
        if (!broadcast)
            procEvent_digitalOutputResponse(event);
        return true;
    case 102:
        m_coreToProtocolQueue->deleteFirstEvent();
        if (refresh && !broadcast && !HasLinkRedirection())
            procEvent_refreshValues(event);
        return true;
    case 50:
        m_coreToProtocolQueue->deleteFirstEvent();
        if (!broadcast) {
            m_gatewayInitialized = true;
            if (m_slaveConfiguration->getNumberOfObjects() > 0)
                buildEndOfInitialization();
        }
        return true;
    case 101: {
        uint8_t image[8] = {};
        const int32_t n = event.getEventData(image, sizeof image);
        if (m_timeSyncEnabled || (n >= 5 && image[4] != 0))
            m_timeSyncRequested = true;
        m_coreToProtocolQueue->deleteFirstEvent();
        return true;
    }
    default:
        return false;
    }
}

// ------------------------------------------------------------------ clock

void CIec101DataLayer::buildTimeSyncMessage(uint8_t cause, const SClockFields& t, uint8_t originator)
{
    newTx(C101Data::C_CS_NA_1, cause, false, originator);
    m_txAsdu.addObject(0, 0, 0, static_cast<uint8_t>(t.year), static_cast<uint8_t>(t.month),
                       static_cast<uint8_t>(t.day), static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute),
                       static_cast<uint8_t>(t.second), t.millisecond, false, t.summer);
}

void CIec101DataLayer::sendData_TimesyncCommand()
{
    const pt::ptime utc = PreciseUtcNow() +
                          pt::milliseconds(m_timeSyncCorrection);
    SClockFields t;
    splitLocalTime(utc, *m_protocol, t);
    LOG4CXX_DEBUG(m_protocol->GetLogger(), "Corrected timesync: " << utc);
    buildTimeSyncMessage(V::CauseActivation, t);
}

void CIec101DataLayer::sendData_spontaneousTimesync(int8_t year, int8_t month, int8_t day, int8_t hour, bool summer)
{
    LOG4CXX_DEBUG(m_protocol->GetLogger(), "Send spontaneous timesync: " << int(year) << "-" << int(month) << "-"
                                                                         << int(day) << " " << int(hour) << "h");
    m_spontaneousClockSync.year = year;
    m_spontaneousClockSync.month = month;
    m_spontaneousClockSync.day = day;
    m_spontaneousClockSync.hour = hour;
    m_spontaneousClockSync.summer = summer;
    SClockFields t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.summer = summer;
    t.minute = 0;
    t.second = 0;
    t.millisecond = 0;
    buildTimeSyncMessage(V::CauseSpontaneous, t);
}

void CIec101DataLayer::splitLocalTime(const pt::ptime& utc, const CProtocol& protocol, SClockFields& out)
{
    pt::ptime local = utc;
    out.summer = false;
    if (protocol.getTimeZone()) {
        const boost::local_time::local_date_time zoned(utc, protocol.getTimeZone());
        local = zoned.local_time();
        out.summer = zoned.is_dst();
    }
    const auto date = local.date();
    const auto tod = local.time_of_day();
    out.year = static_cast<int8_t>(date.year() % 100);
    out.month = static_cast<int8_t>(date.month());
    out.day = static_cast<int8_t>(date.day());
    out.hour = static_cast<int8_t>(tod.hours());
    out.minute = static_cast<int8_t>(tod.minutes());
    out.second = static_cast<int8_t>(tod.seconds());
    out.millisecond = static_cast<uint16_t>(tod.fractional_seconds() / (pt::time_duration::ticks_per_second() / 1000));
}

CIec101DataLayer::SClockFields CIec101DataLayer::ObjectClock(const C101Data& asdu, uint32_t index, bool& invalid)
{
    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    asdu.getObjectTime(index, y, mo, d, h, mi, s, ms, invalid);
    SClockFields t;
    t.year = static_cast<int8_t>(y);
    t.month = static_cast<int8_t>(mo);
    t.day = static_cast<int8_t>(d);
    t.hour = static_cast<int8_t>(h);
    t.minute = static_cast<int8_t>(mi);
    t.second = static_cast<int8_t>(s);
    t.millisecond = ms;
    return t;
}

void CIec101DataLayer::completeTimeFields(SClockFields& t) const
{
    if (t.year < 0)
        t.year = m_receivedClockSync.year;
    if (t.month < 0)
        t.month = m_receivedClockSync.month;
    if (t.day < 0)
        t.day = m_receivedClockSync.day;
    if (t.hour < 0)
        t.hour = m_receivedClockSync.hour;
    if (t.year >= 0 && t.month >= 0 && t.day >= 0 && t.hour >= 0 && t.minute >= 0 && t.second >= 0 &&
        (t.millisecond & 0x8000) == 0)
        return;
    SClockFields now;
    splitLocalTime(PreciseUtcNow(), *m_protocol, now);
    if (t.year < 0)
        t.year = now.year;
    if (t.month < 0)
        t.month = now.month;
    if (t.day < 0)
        t.day = now.day;
    if (t.hour < 0)
        t.hour = now.hour;
    if (t.minute < 0)
        t.minute = now.minute;
    if (t.second < 0)
        t.second = now.second;
    if (t.millisecond & 0x8000)
        t.millisecond = now.millisecond;
}

void CIec101DataLayer::setWakeUpTime(const pt::ptime& wakeUp)
{
    setWakeUpIn(wakeUp - CProtocol::getUtcTime());
}

void CIec101DataLayer::setWakeUpIn(const pt::time_duration& after)
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    m_wakeUpDueUs = Gateway::System::MonotonicUs() + after.total_microseconds();
    m_wakeUpPending = true;
    // Announced from the core's thread: the next step sends it.
    StepSchedule::DueNow();
}

void CIec101DataLayer::buildEndOfInitialization()
{
    newTx(C101Data::M_EI_NA_1, V::CauseInitialised);
    m_txAsdu.addObject(0, 0, 0);
}

void CIec101DataLayer::buildInterrogationCommand(uint8_t qualifier, uint8_t cause, uint8_t originator)
{
    newTx(C101Data::C_IC_NA_1, cause, false, originator);
    m_txAsdu.addObject(0, qualifier, 0);
}

void CIec101DataLayer::acknowledgeSentEvents()
{
    while (!m_pendingAcknowledgements.empty()) {
        const auto& front = m_pendingAcknowledgements.front();
        acknowledgeInputEvent(front.first, front.second);
        m_pendingAcknowledgements.pop_front();
    }
}

void CIec101DataLayer::sendProtocolInitialized()
{
    if (m_protocolInitializedSent)
        return;
    protToCore::SEventProtocolInitialized message;
    m_protocolToCoreQueue->addEvent(message, sizeof message);
    m_protocolInitializedSent = true;
}

// ------------------------------------------------------------------ set-points

bool CIec101DataLayer::sendSetpointCommand()
{
    Database::SAnalogOutputCommand command;
    const int32_t index = m_protocol->GetAnalogOutputCommand(command);
    if (index < 0)
        return false;
    try {
        const auto& link = m_protocol->GetMasterObjectsSetup().findAnalogOutput(static_cast<uint32_t>(index));
        const uint32_t object = link.object ? link.object->getIndex() : static_cast<uint32_t>(index);
        uint8_t type = 0;
        switch (link.slaveSubType) {
        case 0:
            type = 48;
            break;
        case 1:
            type = 49;
            break;
        case 2:
            type = 50;
            break;
        default:
            throw std::runtime_error("unknown set-point type");
        }
        float v = command.value;
        uint32_t element = 0;
        if (type == 48) {
            element = static_cast<uint16_t>(V::SetpointNormalised(v, command.normalized, link.scaleMin, link.scaleMax));
        } else {
            const float world = V::SetpointWorld(v, command.normalized, link.scaleMin, link.scaleMax);
            if (type == 49) {
                element = static_cast<uint16_t>(V::SetpointScaled(world));
            } else {
                std::memcpy(&element, &world, sizeof element);
            }
        }
        uint8_t qualifier = 0;
        if (command.commandType == 0 || command.commandType == 1) {
            if (!link.isSelectCommand) {
                m_protocol->AddAnalogOutputResponse(object, v, command.normalized, 0);
                m_protocol->AckAnalogOutputCommand(object);
                return true;
            }
            qualifier = 0x80;
        } else {
            m_protocol->AckAnalogOutputCommand(object);
        }
        newTx(type, V::CauseActivation);
        m_txAsdu.addObject(link.masterAddress, element, qualifier);
        m_commandInTx = CommandInTx{};
        m_commandInTx.valid = true;
        m_commandInTx.digital = false;
        m_commandInTx.number = object;
        m_commandInTx.select = qualifier != 0;
        m_commandInTx.value = v;
        m_commandInTx.normalized = command.normalized;
        return true;
    } catch (const std::exception& e) {
        LOG4CXX_INFO(m_protocol->GetLogger(), "Send AO id: " << index << " error: " << e.what());
        return false;
    }
}

// The database hands a response out and acknowledges it in one read, so the
// response is already taken when its index is known. Its slave link is looked
// up before anything of the step is touched: a response whose object has no
// slave link here (a set-point that arrived through a master link, a slave
// setup that is gone) cannot be answered on this line. It is logged and left
// taken, so it neither leaves the step as an exception nor blocks the
// responses behind it; the step goes on as when there was none.
bool CIec101DataLayer::sendSetpointConfirmation()
{
    Database::SAnalogOutputResponse response;
    const int32_t index = m_protocol->GetAnalogOutputResponse(response);
    if (index < 0)
        return false;
    const CSetupSlaveObjects::SAnalogOutputLink* found = nullptr;
    try {
        found = &m_protocol->GetSlaveObjectsSetup().findAnalogOutput(static_cast<uint32_t>(index));
    } catch (const std::exception& e) {
        LOG4CXX_WARN(m_protocol->GetLogger(),
                     "AO resp id: " << index << " has no slave link, confirmation dropped: " << e.what());
        return false;
    }
    const auto& link = *found;
    const uint8_t type = SlaveSetpointType(m_protocol->GetSlaveObjectsSetup().object(link));
    const uint32_t responseType = static_cast<uint32_t>(response.responseType);
    const auto originator = m_setpointOriginators.find(static_cast<uint32_t>(index));
    newTx(type, V::SetpointResponseCause(responseType), false,
          originator != m_setpointOriginators.end() ? originator->second : 0);
    commandAnswered(false, static_cast<uint32_t>(index), V::SetpointResponseCause(responseType), false);
    m_answerInTx = true;
    m_txAsdu.addObject(link.slaveAddress, V::SetpointResponseElement(type, response.value, response.normalized, link.rawMin,
                                                                link.rawMax),
                       V::SetpointResponseQualifier(responseType));
    return true;
}

// ------------------------------------------------------------------ interrogation

bool CIec101DataLayer::sendData_interrogationCommand()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    auto it = m_interrogationStatus.begin();
    for (auto e = m_interrogationStatus.begin(); e != m_interrogationStatus.end(); ++e)
        if (e->qualifier == 0) {
            it = e;
            break;
        }
    SInterrogationStatus& entry = *it;
    const uint32_t q = entry.qualifier;
    switch (entry.state) {
    case 0:
    case 1:
        if ((q == 20 || q == 21 || q == 22) && !m_gatewayInitialized) {
            StatusLines::Line(logger, "Interrogation type %u negative activation confirmation", q);
            buildInterrogationCommand(static_cast<uint8_t>(q), V::CauseNegativeCon, entry.originator);
            m_interrogationStatus.erase(it);
            return true;
        }
        if (entry.state == 0) {
            StatusLines::Line(logger, "Interrogation type %u activation confirmation", q);
            buildInterrogationCommand(static_cast<uint8_t>(q), V::CauseActivationCon, entry.originator);
        }
        if (olderChangesFirst(entry)) {
            entry.state = 4;
            return m_txAsdu.getLength() != 0;
        }
        gatherInterrogation(entry, true);
        entry.state = 2;
        return true;
    case 4:
        // Confirmed; the changes stored before the interrogation go out
        // before its values.
        if (olderChangesFirst(entry))
            return false;
        gatherInterrogation(entry, true);
        entry.state = 2;
        return true;
    case 2: {
        const int32_t result = gatherInterrogation(entry, false);
        if (result == 0) {
            entry.state = 3;
            return false;
        }
        return result == 1;
    }
    case 3:
        if (entry.unsolicited) {
            LOG4CXX_INFO(logger, "Present values sent after lost events");
            m_interrogationStatus.erase(it);
            return false;
        }
        StatusLines::Line(logger, "Interrogation type %u activation termination", q);
        buildInterrogationCommand(static_cast<uint8_t>(q), V::CauseActivationTerm, entry.originator);
        m_interrogationStatus.erase(it);
        if (m_batteryPowered)
            if (IGatewayCore* core = m_protocol->getGateway())
                core->ScheduleRestart(202);
        return true;
    default:
        return false;
    }
}

void CIec101DataLayer::watchLosses()
{
    const uint32_t buffer = m_protocol->getEventBufferId();
    if (m_isMaster || buffer == CProtocol::NoEventBuffer || m_linkLayer->IsBroadcastAddress())
        return;
    const bool served = m_link104 != nullptr ? m_link104->Link().GetActiveConnection() != nullptr
                                             : m_linkLayer->IsCommunicationOk();
    const uint64_t lost = m_protocol->getDatabase().getEventBufferLost(buffer);
    if (!m_lossBaseline) {
        // What was lost before a centre first took data in this run (a road
        // nobody served, a centre away across a restart) its own station
        // interrogation after connecting makes good.
        if (served) {
            m_lossBaseline = true;
            m_lostSeen = lost;
        }
        return;
    }
    if (lost <= m_lostSeen || !served || !m_gatewayInitialized)
        return;
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    for (const SInterrogationStatus& entry : m_interrogationStatus)
        if (entry.qualifier == 20 && entry.state != 3)
            return;  // a station interrogation still to read the image covers them
    // The unbalanced slave answers the centre's class polls in their order,
    // so its present values wait here until every change still waiting has
    // gone: none may follow them with an older value.
    if (m_isUnbalancedSlave &&
        (inputChangesWaiting() || m_class1Events.getNumberOfEvents() > 0 || m_class2Events.getNumberOfEvents() > 0))
        return;
    LOG4CXX_WARN(m_protocol->GetLogger(),
                 "Event buffer lost " << lost - m_lostSeen
                                      << " event(s) the centre had not taken (the event journal was full): sends the "
                                         "present value of every object (cause 20) after the changes still waiting");
    m_lostSeen = lost;
    SInterrogationStatus entry;
    entry.qualifier = 20;
    entry.state = 1;
    entry.unsolicited = true;
    entry.connection = servingConnection();
    m_interrogationStatus.push_back(entry);
}

// A control centre's image must never go back in time: after an
// interrogation's termination no value of an object may arrive that is older
// than the one the interrogation reported. So the input changes the station
// holds when a station or group interrogation is confirmed (those stored
// while no control centre was connected, those read and not yet sent) go out
// first, and the interrogation reads the values only once none is left.
// Changes stored while the interrogation runs leave before the values of
// their kind (the queue's priority). The unbalanced 101 slave sends by class
// polls and keeps its order.
bool CIec101DataLayer::olderChangesFirst(const SInterrogationStatus& entry)
{
    if (m_isUnbalancedSlave || m_linkLayer->IsBroadcastAddress() ||
        (entry.qualifier != 20 && entry.qualifier != 21 && entry.qualifier != 22))
        return false;
    return inputChangesWaiting();
}

bool CIec101DataLayer::inputChangesWaiting()
{
    if (!m_pendingAcknowledgements.empty())
        return true;
    if (m_held[0].valid || m_held[1].valid || m_held[2].valid)
        return true;
    CEventQueue::CEvent event;
    for (uint32_t i = 0; m_coreToProtocolQueue->getEvent(i, event); ++i) {
        const uint32_t code = event.getEventCode();
        if ((code >= 1000 && code <= 1002) || (code >= 1100 && code <= 1102))
            return true;
    }
    return hasInputEvents(0) || hasInputEvents(1) || hasInputEvents(2);
}

int32_t CIec101DataLayer::gatherInterrogation(SInterrogationStatus& entry, bool start)
{
    switch (entry.qualifier) {
    case 20:
    case 21:
    case 22:
        return internal_checkGeneralInterrogationData(entry, start);
    case 34:
    case 35:
    case 36:
        return requestSetupRead(entry, start);
    default:
        return 0;
    }
}

int32_t CIec101DataLayer::internal_checkGeneralInterrogationData(SInterrogationStatus& entry, bool start)
{
    CConfigurationEngine& slave = *m_slaveConfiguration;
    if (start) {
        entry.counter = 0;
        // A group interrogation answers its own kinds only: the positions of
        // the others are set past their ends, whatever an earlier (or no)
        // interrogation left there.
        if (entry.qualifier == 21) {
            m_interrogationDiIndex = 0;
            m_interrogationAiIndex = slave.getNumberOfAiObjects();
            m_interrogationCiIndex = slave.getNumberOfCiObjects();
        } else if (entry.qualifier == 22) {
            m_interrogationDiIndex = slave.getNumberOfDiObjects();
            m_interrogationAiIndex = 0;
            m_interrogationCiIndex = 0;
        } else {
            m_interrogationDiIndex = m_interrogationAiIndex = m_interrogationCiIndex = 0;
        }
    }
    if (m_link104 != nullptr && !m_linkLayer->IsBroadcastAddress()) {
        // On a 104 link the values are read in the step that sends them, a
        // frame's worth at a time; the activation's confirmation, still in
        // the send message at the start, goes first. counter is 1 while
        // values are left (an interrogation that ends with its connection
        // then takes its values still in the send message with it).
        if (m_txAsdu.getLength() != 0) {
            entry.counter = 1;
            return -1;
        }
        const int32_t result = packInterrogationValues(entry);
        entry.counter = result == 0 ? 0 : 1;
        return result;
    }
    // Up to 60 single points fit in one ASDU: a round of requests to the
    // core is half an ASDU's worth; the next round goes out once it is
    // answered.
    const int32_t round = 30;
    if (entry.counter > 0)
        return -1;
    if (entry.counter < 0) {
        LOG4CXX_ERROR(m_protocol->GetLogger(), "GI problem (unknown)");
        return 0;
    }
    auto request = [&](uint32_t kind, uint32_t& position, uint32_t count, auto idOf) {
        while (entry.counter < round && position < count) {
            protToCore::SEventPollInputStatus message(kind, idOf(position));
            toCore(message);
            ++entry.counter;
            ++position;
        }
    };
    request(0, m_interrogationDiIndex, slave.getNumberOfDiObjects(), [&](uint32_t p) { return slave.getDiObjectId(p); });
    if (entry.counter == 0)
        request(1, m_interrogationAiIndex, slave.getNumberOfAiObjects(),
                [&](uint32_t p) { return slave.getAiObjectId(p); });
    if (entry.counter == 0)
        request(2, m_interrogationCiIndex, slave.getNumberOfCiObjects(),
                [&](uint32_t p) { return slave.getCiObjectId(p); });
    if (entry.counter > 0)
        return 1;
    LOG4CXX_DEBUG(m_protocol->GetLogger(), "Finish GI");
    return 0;
}

// Qualifier 35 reads the general block (type 2), 36 the whole setup file
// (type 3), 34 the error log (type 9), 128 bytes per request.
int32_t CIec101DataLayer::requestSetupRead(SInterrogationStatus& entry, bool start)
{
    if (start) {
        entry.counter = 0;
        m_setupReadOffset = 0;
    }
    if (entry.counter < 0)
        return 0;
    if (entry.counter > 0)
        return -1;
    if (entry.qualifier == 35)
        Retranslate(std::make_unique<Retranslation2::ReadSetup<2>>(m_setupReadOffset, 128));
    else if (entry.qualifier == 36)
        Retranslate(std::make_unique<Retranslation2::ReadSetup<3>>(m_setupReadOffset, 128));
    else
        Retranslate(std::make_unique<Retranslation2::ReadSetup<9>>(m_setupReadOffset, 128));
    entry.counter = 1;
    return 1;
}

void CIec101DataLayer::internal_setDataInterrogationStatus(uint32_t qualifier, int32_t status)
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    for (auto& entry : m_interrogationStatus)
        if (entry.qualifier == qualifier) {
            entry.counter = status;
            return;
        }
    LOG4CXX_WARN(m_protocol->GetLogger(), "internal_setDataInterrogationStatus No data interrogation in progress");
}

bool CIec101DataLayer::internal_decreaseGeneralInterrogationCounter(uint32_t qualifier)
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    for (auto& entry : m_interrogationStatus)
        if (entry.qualifier == qualifier) {
            if (entry.counter < 1)
                return false;
            --entry.counter;
            return true;
        }
    LOG4CXX_WARN(m_protocol->GetLogger(), "internal_decreaseGeneralInterrogationCounter: No gi in progress");
    return false;
}

uint32_t CIec101DataLayer::getCurrentInterrogationQualifier()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    return m_interrogationStatus.empty() ? 20 : m_interrogationStatus.front().qualifier;
}

uint8_t CIec101DataLayer::getCurrentInterrogationOriginator()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    return m_interrogationStatus.empty() ? 0 : m_interrogationStatus.front().originator;
}

void CIec101DataLayer::insertInterrogationStatusFirst(uint8_t qualifier, int32_t counter, int32_t state)
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    SInterrogationStatus entry;
    entry.qualifier = qualifier;
    entry.counter = counter;
    entry.state = state;
    entry.connection = servingConnection();
    m_interrogationStatus.push_front(entry);
}

bool CIec101DataLayer::isStationInterrogationRunning()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    for (const auto& entry : m_interrogationStatus)
        if (entry.qualifier == 20 && entry.state != 3)
            return true;
    return false;
}

void CIec101DataLayer::RequestGI()
{
    if (!m_isMaster)
        return;
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    // A request while the station's interrogation runs is served by it (the
    // start-up's own request, the first exchange's and a control centre's
    // come together): nothing wrong.
    if (!isStationInterrogationRunning() && !m_giAwaitingConfirmation)
        m_giRequested = true;
    else
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "GI already in progress");
}

// ------------------------------------------------------------------ tunnel

bool CIec101DataLayer::isSetupReadPending()
{
    if (m_setupReadTimer.IsExpired())
        m_setupReadPending = false;
    return m_setupReadPending;
}

template <class Message>
void CIec101DataLayer::sendSetupData(const Message& message, uint8_t cause, uint8_t qualifier, uint8_t typeId,
                                     uint8_t qualifierOctet)
{
    const uint32_t n = message.GetCount();
    m_setupReadOffset += n;
    newTx(typeId, cause, true);
    const uint32_t e = message.GetIndex();
    if (n > 0) {
        for (uint32_t i = 0; i < n && m_txAsdu.hasRoomForObject(); i += 2) {
            const uint32_t low = message.GetByte(i);
            const uint32_t high = i + 1 < n ? message.GetByte(i + 1) : 0;
            m_txAsdu.addObject(e / 2 + i / 2, high * 256 + low, qualifierOctet);
        }
    } else {
        m_txAsdu.addObject(e / 2, 0, qualifierOctet);
    }
    if (qualifier != 0)
        internal_setDataInterrogationStatus(qualifier, n > 0 ? 0 : -1);
}

template <class Message>
void CIec101DataLayer::sendIoModuleSetupData(const Message& message, uint8_t cause)
{
    newTx(C101Data::P_ME_NA_1, cause);
    for (const auto& entry : message.GetValues()) {
        if (!m_txAsdu.hasRoomForObject())
            break;
        m_txAsdu.addObject(entry.first, entry.second, 96);
    }
}

bool CIec101DataLayer::sendData_retranslation()
{
    IGatewayCore* core = m_protocol->getGateway();
    // Asking first keeps the steady-state step free of thrown exceptions:
    // Pop throws when the queue is missing or empty.
    if (!core || !core->GetTranslator().HasData(m_protocol))
        return false;
    std::unique_ptr<Retranslation2::Data> data = core->GetTranslator().Pop(m_protocol);
    LOG4CXX_DEBUG(m_protocol->GetLogger(), *data);
    using namespace Retranslation2;
    switch (data->GetDataType()) {
    case 1: {
        const auto& reset = static_cast<const ResetCommand&>(*data);
        newTx(C101Data::C_RP_NA_1, V::CauseActivation);
        m_txAsdu.addObject(0, reset.GetCode(), 0);
        return true;
    }
    case 2:
    case 3:
        if (isSetupReadPending())
            return true;
        LOG4CXX_DEBUG(m_protocol->GetLogger(), *data);
        TranslationTarget(data->GetSource());
        buildInterrogationCommand(data->GetDataType() == 2 ? 35 : 36, V::CauseActivation);
        m_setupReadPending = true;
        return true;
    case 4:
        sendSetupData(static_cast<const SetupDataTemplate<4>&>(*data), m_isMaster ? V::CauseSetupWrite : 36, 36, 110,
                      96);
        return true;
    case 5:
        sendSetupData(static_cast<const SetupDataTemplate<5>&>(*data), 35, 35, 110, 96);
        return true;
    case 6:
        sendSetupData(static_cast<const SetupDataTemplate<6>&>(*data), 7, 0, 110, 96);
        return true;
    case 7:
        TranslationTarget(data->GetSource());
        sendIoModuleSetupData(static_cast<const IoModuleSetupDataTemplate<7>&>(*data), m_isMaster ? 6 : 36);
        return true;
    case 8:
        sendIoModuleSetupData(static_cast<const IoModuleSetupDataTemplate<8>&>(*data), 7);
        return true;
    case 10:
        sendSetupData(static_cast<const SetupDataTemplate<10>&>(*data), 34, 34, 110, 34);
        return true;
    default:
        return false;
    }
}

// ------------------------------------------------------------------ lost link

void CIec101DataLayer::RefuseHeldCommands()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    if (m_isMaster && !m_linkLayer->IsBroadcastAddress())
        refuseCommandsOfLostLink();
}

void CIec101DataLayer::refuseCommandsOfLostLink()
{
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    // The master of a side that may no longer act is not stepped: its
    // device's answers no longer reach it (CChannel ends its commands).
    const char* why = Gateway::System::MayAct() ? "device link down" : "this gateway became the standby of its pair";
    const auto analogRefusal = [](bool select) {
        return select ? Database::ResponseSelectNack : Database::ResponseExecNack;
    };
    // The command in the send message: the link layer has not carried it
    // (or lost it with the link), so it is refused instead of being offered
    // again once the link is back. One the link took and has not written
    // yet (it waits behind a poll) is taken back from the link too: it
    // never reaches the device.
    if (m_txAsdu.getLength() != 0 && m_commandInTx.valid) {
        const CommandInTx c = m_commandInTx;
        if (!c.written)
            m_linkLayer->DropUnwrittenAsdu();
        m_txAsdu.clear();
        m_commandInTx.valid = false;
        if (c.digital) {
            m_commandsAwaitingConfirmation.erase(c.number);
            LOG4CXX_WARN(logger, "DO cmd id: " << c.number << " refused, " << why);
            digitalOutputResponseToCore(c.number, c.state, c.select, true, false, c.activation);
        } else {
            LOG4CXX_WARN(logger, "AO cmd id: " << c.number << " refused, " << why);
            m_protocol->AddAnalogOutputResponse(c.number, c.value, c.normalized, analogRefusal(c.select));
        }
    }
    // Commands the device may have lost with the link: their confirmation
    // will not come.
    for (const auto& [index, c] : m_commandsAwaitingConfirmation) {
        LOG4CXX_WARN(logger, "DO cmd id: " << index << " unconfirmed, " << why << ", refused");
        digitalOutputResponseToCore(index, c.state, c.select, true, false, c.activation);
    }
    m_commandsAwaitingConfirmation.clear();
    // Commands the core handed over that wait in the queues.
    const auto refuseQueued = [&](CEventQueue& queue) {
        CEventQueue kept;
        CEventQueue::CEvent event;
        while (queue.getFirstEvent(event)) {
            queue.deleteFirstEvent();
            coreToProt::SEventDigitalOutputCommand command;
            uint8_t buffer[16];
            const int32_t length = event.getEventCode() == 500 ? event.getEventData(buffer, sizeof buffer) : -1;
            if (length < 0 || !protocol::Event::ReadImage(buffer, static_cast<uint32_t>(length), command)) {
                kept.insertEvent(event);
                continue;
            }
            if (m_masterConfiguration->searchDoObjectById(command.getIndex()) < 0)
                continue;
            protToCore::SEventAcknowledge ack(command.getIndex(), 3);
            toCore(ack);
            LOG4CXX_WARN(logger, "DO cmd id: " << command.getIndex() << " refused, " << why);
            digitalOutputResponseToCore(command.getIndex(), command.getState(), command.isSelect(), true, false,
                                        command.isActivation());
        }
        while (kept.getFirstEvent(event)) {
            kept.deleteFirstEvent();
            queue.insertEvent(event);
        }
    };
    refuseQueued(*m_coreToProtocolQueue);
    refuseQueued(m_class1Events);
    refuseQueued(m_class2Events);
    // Commands still in the database for this protocol's outputs.
    if (hasCommandsToSend(true)) {
        Database::SDigitalOutputCommand command;
        for (int32_t number; (number = m_protocol->GetDigitalOutputCommand(command)) >= 0;) {
            m_protocol->AckDigitalOutputCommand(static_cast<uint32_t>(number));
            LOG4CXX_WARN(logger, "DO cmd id: " << number << " refused, " << why);
            m_protocol->AddDigitalOutputResponse(static_cast<uint32_t>(number), command.value,
                                                 command.commandType == Database::CommandExecute
                                                     ? Database::ResponseExecNack
                                                     : Database::ResponseSelectNack,
                                                 command.activation);
        }
    }
    if (hasCommandsToSend(false)) {
        Database::SAnalogOutputCommand command;
        for (int32_t index; (index = m_protocol->GetAnalogOutputCommand(command)) >= 0;) {
            uint32_t object = static_cast<uint32_t>(index);
            try {
                const auto& link = m_protocol->GetMasterObjectsSetup().findAnalogOutput(object);
                if (link.object)
                    object = link.object->getIndex();
            } catch (const std::exception&) {
            }
            m_protocol->AckAnalogOutputCommand(object);
            LOG4CXX_WARN(logger, "AO cmd id: " << index << " refused, " << why);
            m_protocol->AddAnalogOutputResponse(object, command.value, command.normalized,
                                                analogRefusal(command.commandType != Database::CommandExecute));
        }
    }
}
