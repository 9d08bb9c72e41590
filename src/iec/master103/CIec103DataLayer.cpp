// Life cycle, the step and the send side of the IEC 60870-5-103 master:
// interrogation, clock synchronisation and general commands.

#include "iec/master103/CIec103DataLayer.h"

#include <algorithm>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <log4cxx/logger.h>

#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "iec/CConfigurationTable.h"
#include "iec/CIecLinkLayer.h"
#include "iec/master103/Iec103Types.h"
#include "object/log/NErrorLogger.h"
#include "object/model/Logging.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupProtocol.h"
#include "system/ActingGate.h"
#include "system/time/Clock.h"

namespace pt = boost::posix_time;

namespace {

// Type identifications and causes the master sends.
using Iec103Types::kCauseGeneralCommand;
using Iec103Types::kCauseGeneralInterrogation;
using Iec103Types::kCauseTimeSync;
using Iec103Types::kTiGeneralCommand;
using Iec103Types::kTiGeneralInterrogation;
using Iec103Types::kTiTimeSync;
// FUN 255 (global), INF 0.
constexpr uint16_t kGlobalAddress = 0x00FF;
// Steps the channel stays on the device after a command.
constexpr uint32_t kPollSameDeviceSteps = 10;

} // namespace

CIec103DataLayer::CIec103DataLayer(CProtocol* protocol, CIecLinkLayer* linkLayer, CEventQueue* coreToProtocol,
                                   CEventQueue* protocolToCore, CConfigurationEngine* masterConfiguration,
                                   CConfigurationEngine* slaveConfiguration, int32_t asduAddressLength,
                                   int32_t /*objectAddressLength*/, int32_t asduAddress, bool /*linkOption*/,
                                   bool timeSyncEnabled)
    : CIecDataLayer(linkLayer, coreToProtocol, protocolToCore, masterConfiguration, slaveConfiguration, protocol),
      m_asduAddressLength(asduAddressLength),
      m_asduAddress(asduAddress),
      m_timeSyncEnabled(timeSyncEnabled)
{
    // The start-up interrogation runs as a refresh from the core would.
    coreToProt::SEventRefreshAllValues refresh;
    m_coreToProtocolQueue->addEvent(refresh, sizeof refresh);

    if (!protocol)
        return;
    // The clock synchronisation frame's own transmission time: L + 20
    // characters.
    m_timeCorrectionMs = SerialTimeSyncCorrectionMs(protocol, static_cast<uint32_t>(m_asduAddressLength) + 20u);
}

CIec103DataLayer::~CIec103DataLayer() = default;

int32_t CIec103DataLayer::main()
{
    if (m_txData.getLength() == 0)
        m_commandInTx.valid = false;
    if (m_giWatch.Expired(*m_masterConfiguration)) {
        // The next refresh asks again; the gateway waits no longer for the
        // end of this interrogation.
        m_giAwaitingAnswer = false;
        sendProtocolInitialized();
    }
    if (m_timeSyncPending && m_txData.getLength() == 0 && !m_linkLayer->IsTransmitPending()) {
        m_timeSyncPending = false;
        sendData_TimesyncCommand();
    } else {
        general_procSendData();
    }
    const uint32_t txLength =
        (m_txData.getLength() != 0 && !m_linkLayer->IsTransmitPending()) ? m_txData.getLength() : 0;

    if (!m_linkLoggerSet && m_protocol) {
        m_linkLayer->SetLogger(Gateway::Object::GetChildLogger(m_protocol->GetLogger(), "link"));
        m_linkLoggerSet = true;
    }
    int32_t resetRequest = 0;
    if (m_protocol && m_protocol->isResetCommunication()) {
        resetRequest = 1;
        m_protocol->ResetCommunicationDone();
    }

    uint32_t rxLength = 0;
    const uint64_t writesBefore = m_linkLayer->UserDataWrites();
    const CIecLinkLayer::ELinkLayerMessage result = CIecLinkLayer::Normalise(
        m_linkLayer->main(resetRequest, m_rxData.getData(), &rxLength, C103Data::getMaxLength(), m_txData.getData(),
                          txLength, true));
    // The link holds no ASDU but the send message's: user data it wrote in
    // this step is that message.
    if (m_linkLayer->UserDataWrites() != writesBefore)
        m_commandInTx.written = true;
    switch (result) {
    case CIecLinkLayer::LinkFailed:
        // The interrogation may be lost with the failed exchange: the next
        // connection's request is not held off by it.
        m_giAwaitingAnswer = false;
        m_giWatch.Ended();
        // A command stays awaited: a failed exchange is repeated, and the
        // device's answer to it may come with the repetition.
        return -1;
    case CIecLinkLayer::AsduReceived:
        m_rxData.setFormat(rxLength, static_cast<uint32_t>(m_asduAddressLength));
        m_linkLayer->AsduProcessed(general_procReceivedData() != 0);
        break;
    case CIecLinkLayer::ConfirmedNegative:
        // The device refused the frame: when it was the interrogation, no
        // answer to it will come.
        m_giAwaitingAnswer = false;
        if (!m_linkLayer->IsTransmitPending())
            m_txData.clear();
        break;
    case CIecLinkLayer::ConfirmedPositive:
    case CIecLinkLayer::Idle:
        if (!m_linkLayer->IsTransmitPending())
            m_txData.clear();
        break;
    case CIecLinkLayer::LinkReset:
        m_giAwaitingAnswer = false;
        break;
    case CIecLinkLayer::NoEvent:
        return 0;
    default:
        m_giAwaitingAnswer = false;
        return 0;
    }

    if (!m_pollSameDevice)
        return 1;
    ++m_pollCount;
    if (m_protocol)
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "Poll count: " << m_pollCount);
    if (m_pollCount < kPollSameDeviceSteps)
        return 0;
    m_pollSameDevice = false;
    if (m_protocol)
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "Finished polling the same device.");
    return 1;
}

bool CIec103DataLayer::IsMaster() const
{
    return m_protocol && m_protocol->getSetup() && m_protocol->getSetup()->isMaster();
}

bool CIec103DataLayer::IsDeviceConnected()
{
    if (!m_protocol)
        return false;
    if (!m_protocol->hasStatusDi())
        return m_linkLayer->IsCommunicationOk();
    return m_protocol->getStatusDi();
}

void CIec103DataLayer::general_procSendData()
{
    // The interrogation waits, like a core event, until the ASDU before it
    // has been confirmed: it never takes that ASDU's place.
    if (m_giRequested && IsMaster() && m_asduAddress != 255 && m_txData.getLength() == 0 &&
        !m_linkLayer->IsTransmitPending() && IsDeviceConnected()) {
        LOG4CXX_INFO(m_protocol->GetLogger(), "Send GI");
        newInterrogationMessage(kCauseGeneralInterrogation);
        m_giRequested = false;
        m_giAwaitingAnswer = true;
        m_giWatch.Started(*m_masterConfiguration);
        return;
    }
    if (m_coreToProtocolQueue->getNumberOfEvents() == 0) {
        protToCore::SEventPollEvents poll(protToCore::OBJECT_DIGITAL_OUTPUT, 1);
        m_protocolToCoreQueue->addEvent(poll, sizeof poll);
        return;
    }
    CEventQueue::CEvent event;
    if (!m_coreToProtocolQueue->getFirstEvent(event))
        return;
    if (m_txData.getLength() != 0 || (m_protocol && m_protocol->isResetCommunication()))
        return;
    m_coreToProtocolQueue->deleteFirstEvent();
    switch (event.getEventCode()) {
    case coreToProt::GATEWAY_INITIALIZED:
        break;
    case coreToProt::SEND_TIMESYNC:
        if (m_timeSyncEnabled || (event.getEventSize() > 4 && event.getEventDataPointer()[4] != 0))
            m_timeSyncPending = true;
        break;
    case coreToProt::REFRESH_ALL_VALUES:
        if (!m_linkLayer->IsBroadcastAddress())
            procEvent_refreshValues(event);
        break;
    case coreToProt::DIGITAL_OUTPUT_COMMAND:
        procEvent_digitalOutputCommand(event);
        break;
    default:
        NErrorLogger::logError("Warning: CIec103DataLayer::procSendData unknown event code " +
                               std::to_string(event.getEventCode()));
        break;
    }
}

void CIec103DataLayer::RequestGI()
{
    if (!IsMaster())
        return;
    // At start-up the layer's own refresh and the channel's refresh on the
    // first completed exchange both ask; the second comes while the first
    // interrogation waits for its answer and is merged into it.
    if (m_giAwaitingAnswer) {
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "GI already in progress");
        return;
    }
    LOG4CXX_DEBUG(m_protocol->GetLogger(), "Request GI");
    m_giRequested = true;
}

void CIec103DataLayer::procEvent_refreshValues(const CEventQueue::CEvent& event)
{
    coreToProt::SEventRefreshAllValues refresh;
    if (!protocol::Event::ReadImage(event.getEventDataPointer(), event.getEventSize(), refresh)) {
        NErrorLogger::logError("Warning: CIec103DataLayer::procEvent_refreshValues Wrong buffer size");
        return;
    }
    if (m_masterConfiguration->getNumberOfObjects() == 0) {
        sendProtocolInitialized();
        // Nothing to ask the device: the interrogation is over at once.
        m_protocol->InterrogationEnded();
    } else {
        RequestGI();
    }
}

void CIec103DataLayer::procEvent_digitalOutputCommand(const CEventQueue::CEvent& event)
{
    coreToProt::SEventDigitalOutputCommand command;
    if (!protocol::Event::ReadImage(event.getEventDataPointer(), event.getEventSize(), command)) {
        NErrorLogger::logError("Warning CIec103DataLayer::procEvent_digitalOutputCommand wrong buffer size");
        return;
    }
    const int32_t position = m_masterConfiguration->searchDoObjectById(command.getIndex());
    if (position < 0)
        return;
    protToCore::SEventAcknowledge acknowledge(command.getIndex(), protToCore::OBJECT_DIGITAL_OUTPUT);
    m_protocolToCoreQueue->addEvent(acknowledge, sizeof acknowledge);
    if (command.isSelect()) {
        // The device sees nothing of the select phase.
        QueueCommandResponse(command.getIndex(), command.getState(), true, false, false);
        return;
    }
    const uint32_t address = m_masterConfiguration->getDoObjectAddress(static_cast<uint32_t>(position));
    m_txData.newMessage(kTiGeneralCommand, false, kCauseGeneralCommand, static_cast<uint32_t>(m_asduAddress),
                        static_cast<uint32_t>(m_asduAddressLength));
    // DCO in the first octet, return information identifier 0 in the second.
    m_txData.addObject(static_cast<uint16_t>(address & 0xFFFF), command.getState());
    if (!m_pollSameDevice) {
        m_pollSameDevice = true;
        m_pollCount = 0;
        if (m_protocol)
            LOG4CXX_DEBUG(m_protocol->GetLogger(), "Polling same device for faster DO response.");
    }
    if (m_linkLayer->IsBroadcastAddress()) {
        // No device answers a broadcast.
        QueueCommandResponse(command.getIndex(), command.getState(), false, false, false);
        QueueCommandResponse(command.getIndex(), command.getState(), false, false, true);
        return;
    }
    m_commandInTx = CommandInTx{true, command.getIndex(), command.getState(), false};
    // A newer command to the same output takes the place of one never
    // answered: one answer is awaited per output.
    if (std::find(m_commandsAwaitingAnswer.begin(), m_commandsAwaitingAnswer.end(), command.getIndex()) ==
        m_commandsAwaitingAnswer.end())
        m_commandsAwaitingAnswer.push_back(command.getIndex());
}

void CIec103DataLayer::RefuseHeldCommands()
{
    // No device answers a broadcast: its commands are answered when sent.
    if (m_linkLayer->IsBroadcastAddress())
        return;
    // A yield is the pair's ordinary course (INFO); a device out of
    // polling is a fault (WARN).
    const bool standby = !Gateway::System::MayAct();
    const auto note = [&](uint32_t id) {
        if (m_protocol && standby)
            LOG4CXX_INFO(m_protocol->GetLogger(),
                         "DO cmd id: " << id << " refused, this gateway became the standby of its pair before its "
                                                "device had it");
        else if (m_protocol)
            LOG4CXX_WARN(m_protocol->GetLogger(), "DO cmd id: " << id << " refused, device out of polling");
    };
    // The oldest first: the command handed to the link that waits there
    // behind a poll, or that the link gave back after a failed exchange
    // before it went out. It is taken back, so the device never gets it,
    // and refused. Once on the line it stays for its answer (a repetition
    // included), and the channel ends it if none comes.
    if (m_commandInTx.valid && !m_commandInTx.written && m_txData.getLength() != 0) {
        const CommandInTx held = m_commandInTx;
        m_linkLayer->DropUnwrittenAsdu();
        m_txData.clear();
        m_commandInTx.valid = false;
        takeCommandAwaitingAnswer(held.id);
        note(held.id);
        QueueCommandResponse(held.id, held.state, false, true, false);
    }
    CEventQueue kept;
    CEventQueue::CEvent event;
    while (m_coreToProtocolQueue->getFirstEvent(event)) {
        m_coreToProtocolQueue->deleteFirstEvent();
        if (event.getEventCode() != coreToProt::DIGITAL_OUTPUT_COMMAND) {
            kept.insertEvent(event);
            continue;
        }
        coreToProt::SEventDigitalOutputCommand command;
        // One the layer cannot read, or for no output of this device, is
        // left to its step, which sends nothing of it.
        if (!protocol::Event::ReadImage(event.getEventDataPointer(), event.getEventSize(), command) ||
            m_masterConfiguration->searchDoObjectById(command.getIndex()) < 0) {
            kept.insertEvent(event);
            continue;
        }
        protToCore::SEventAcknowledge acknowledge(command.getIndex(), protToCore::OBJECT_DIGITAL_OUTPUT);
        m_protocolToCoreQueue->addEvent(acknowledge, sizeof acknowledge);
        note(command.getIndex());
        QueueCommandResponse(command.getIndex(), command.getState(), command.isSelect(), true, false);
    }
    while (kept.getFirstEvent(event)) {
        kept.deleteFirstEvent();
        m_coreToProtocolQueue->insertEvent(event);
    }
}

bool CIec103DataLayer::takeCommandAwaitingAnswer(uint32_t id)
{
    const auto it = std::find(m_commandsAwaitingAnswer.begin(), m_commandsAwaitingAnswer.end(), id);
    if (it == m_commandsAwaitingAnswer.end())
        return false;
    m_commandsAwaitingAnswer.erase(it);
    return true;
}

void CIec103DataLayer::QueueCommandResponse(uint32_t id, uint8_t state, bool select, bool negative, bool terminated)
{
    protToCore::SEventDigitalOutputResponse response;
    response.setIndex(id);
    response.setState(state);
    response.setSelect(select);
    response.setNegative(negative);
    response.setExecutionDone(terminated);
    m_protocolToCoreQueue->addEvent(response, sizeof response);
}

void CIec103DataLayer::sendData_TimesyncCommand()
{
    pt::ptime now;
    if (m_protocol) {
        now = m_protocol->getLocalTime();
    } else {
        const timeval tv = Gateway::System::Now();
        now = pt::from_time_t(tv.tv_sec) + pt::microseconds(tv.tv_usec);
    }
    now += pt::milliseconds(m_timeCorrectionMs);
    if (m_protocol)
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "Corrected timesync: " << now);
    const auto date = now.date();
    const auto time = now.time_of_day();
    const auto ticks = time.fractional_seconds() * 1000 / pt::time_duration::ticks_per_second();
    newTimeSyncMessage(kCauseTimeSync, static_cast<int8_t>(date.year() % 100), static_cast<int8_t>(date.month()),
                       static_cast<int8_t>(date.day()), static_cast<int8_t>(time.hours()),
                       static_cast<int8_t>(time.minutes()), static_cast<int8_t>(time.seconds()),
                       static_cast<int16_t>(ticks));
}

void CIec103DataLayer::newTimeSyncMessage(uint8_t cause, int8_t year, int8_t month, int8_t day, int8_t hour,
                                          int8_t minute, int8_t second, int16_t milliseconds)
{
    m_txData.newMessage(kTiTimeSync, false, cause, static_cast<uint32_t>(m_asduAddress),
                        static_cast<uint32_t>(m_asduAddressLength));
    m_txData.addObject(kGlobalAddress, 0, year, month, day, hour, minute, second, milliseconds);
}

void CIec103DataLayer::newInterrogationMessage(uint8_t cause)
{
    m_txData.newMessage(kTiGeneralInterrogation, false, cause, static_cast<uint32_t>(m_asduAddress),
                        static_cast<uint32_t>(m_asduAddressLength));
    m_txData.addObject(kGlobalAddress, 0);
}

void CIec103DataLayer::sendProtocolInitialized()
{
    if (m_protocolInitializedSent)
        return;
    m_protocolInitializedSent = true;
    protToCore::SEventProtocolInitialized initialized;
    m_protocolToCoreQueue->addEvent(initialized, sizeof initialized);
}
