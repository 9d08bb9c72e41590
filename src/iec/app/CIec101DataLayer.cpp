// Life cycle, the main step and the received-data dispatch of the 101/104
// application layer.

#include "iec/app/CIec101DataLayer.h"
#include "iec/app/Iec101Types.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <log4cxx/logger.h>

#include "core/retranslation/Messages.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "iec/CConfigurationTable.h"
#include "iec/CIecLinkLayer.h"
#include "iec/ft12/CIec101LinkLayers.h"
#include "iec/CPortBuffer.h"
#include "iec/link104/CIec104LinkLayer.h"
#include "iec/app/Iec101Values.h"
#include "iec/app/RemoteMaintenance.h"
#include "object/model/Logging.h"
#include "object/setup/SetupNode.h"
#include "object/settings/Settings.h"
#include "port/Port.h"
#include "port/network/TcpIpServerSetup.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupProtocol.h"
#include "system/ActingGate.h"
#include "system/OrderlyStop.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/time/Clock.h"

namespace pt = boost::posix_time;
namespace V = Iec101Values;

namespace {

constexpr uint32_t kForwardQueueLimit = 100;

bool IsTimeSyncType(uint8_t type) { return type == C101Data::C_CS_NA_1; }

// Removes the messages of a queue whose code matches, the others keep their
// order.
template <class Match>
void DropEvents(CEventQueue& queue, Match match)
{
    CEventQueue kept;
    CEventQueue::CEvent event;
    while (queue.getFirstEvent(event)) {
        queue.deleteFirstEvent();
        if (!match(event.getEventCode()))
            kept.insertEvent(event);
    }
    while (kept.getFirstEvent(event)) {
        kept.deleteFirstEvent();
        queue.insertEvent(event);
    }
}

// Type ids of the control direction: process commands (45 to 69), system
// commands (100 to 109), parameters (110 to 119) and file transfer (120 to
// 127).
bool IsControlDirection(uint8_t rawType)
{
    return (rawType >= 45 && rawType <= 69) || (rawType >= 100 && rawType <= 127);
}

uint8_t WidenedType(uint8_t type)
{
    switch (type) {
    case 2:
        return 30;
    case 4:
        return 31;
    case 6:
        return 32;
    case 10:
        return 34;
    case 12:
        return 35;
    case 14:
        return 36;
    case 16:
        return 37;
    default:
        return type;
    }
}

} // namespace

CIec101DataLayer::CIec101DataLayer(CProtocol* protocol, CIecLinkLayer* linkLayer, CEventQueue* coreToProtocol,
                                   CEventQueue* protocolToCore, CConfigurationEngine* masterConfiguration,
                                   CConfigurationEngine* slaveConfiguration, bool twoOctetCause,
                                   int32_t commonAddressLength, int32_t objectAddressLength, int32_t commonAddress,
                                   bool shortTimeTags, bool timeSyncEnabled)
    : CIecDataLayer(linkLayer, coreToProtocol, protocolToCore, masterConfiguration, slaveConfiguration, protocol),
      m_originatorAddressLength(twoOctetCause ? 1 : 0),
      m_commonAddressLength(commonAddressLength),
      m_objectAddressLength(objectAddressLength),
      m_commonAddress(commonAddress),
      m_shortTimeTags(shortTimeTags),
      m_timeSyncEnabled(timeSyncEnabled)
{
    m_linkTranslationCursor = m_linkTranslationQueues.end();
    if (linkLayer)
        m_txAsdu.setSendLimit(linkLayer->GetMaxAsduLength());
    coreToProt::SEventRefreshAllValues refresh;
    m_coreToProtocolQueue->addEvent(refresh, sizeof refresh);

    m_isUnbalancedSlave = dynamic_cast<CIec101UBLinkLayerSlave*>(linkLayer) != nullptr;
    m_isBalanced = dynamic_cast<CIec101BalancedLinkLayer*>(linkLayer) != nullptr;
    m_isMaster = protocol && protocol->getSetup() && protocol->getSetup()->isMaster();
    // A link layer that tells the fate of each frame it sent: the 104 link
    // layer's procedure, or any other that offers the frame tags.
    std::weak_ptr<int> outcomeLife = m_life;
    auto outcome = [this, outcomeLife](uint64_t tag, bool confirmed) {
        if (!outcomeLife.expired())
            FrameOutcome(tag, confirmed);
    };
    if (auto* link104 = dynamic_cast<CIec104LinkLayer*>(linkLayer)) {
        m_link104 = link104;
        m_commandRefusals = Gateway::Commands::RefusalLog("the 104 station");
        m_sentFrameTag = [link104]() { return link104->Link().SentTag(); };
        link104->Link().SetFrameOutcome(outcome);
    } else if (auto* tags = dynamic_cast<Iec::FrameTagSource*>(linkLayer)) {
        m_sentFrameTag = [tags]() { return tags->SentFrameTag(); };
        tags->SetFrameOutcome(outcome);
    }
    if (m_sentFrameTag)
        m_lastSentTag = m_sentFrameTag();
    if (!m_isMaster)
        sendProtocolInitialized();
    if (!protocol)
        return;
    log4cxx::LoggerPtr logger = protocol->GetLogger();

    // Battery-powered controlled station: the session ends at the latest
    // after the longest session time.
    try {
        auto& settings = Gateway::System::Settings::Instance();
        const std::filesystem::path path = settings["ordercode.batterypowered.path"].as<std::filesystem::path>();
        if (!m_isMaster && !path.empty() && std::filesystem::exists(path)) {
            m_batteryPowered = true;
            pt::time_duration length = pt::minutes(30);
            try {
                length = pt::duration_from_string(settings["protocol.session.max-length"].as<std::string>());
            } catch (const std::exception&) {
            }
            setWakeUpIn(length);
        }
    } catch (const std::exception&) {
    }

    m_ioBoard = SetupNode::StringToBool(
        protocol->getProtocolNode().SearchByAttribute("n", "ioboard", -1).FindAttribute("v"));

    // Transmission time of a clock synchronisation command on a serial line.
    m_timeSyncCorrection = SerialTimeSyncCorrectionMs(
        protocol, static_cast<uint32_t>(m_commonAddressLength + m_objectAddressLength + 18));

    IGatewayCore* core = protocol->getGateway();
    if (core) {
        // The I/O board's next wake-up, announced when the core schedules
        // its power-off; the token keeps a late call off a destroyed layer.
        std::weak_ptr<int> wakeLife = m_life;
        m_wakeUpConnection = core->ConnectIoBoardPowerOff([this, wakeLife](const pt::ptime& wakeUp) {
            if (!wakeLife.expired())
                setWakeUpTime(wakeUp);
        });
        m_giRequestTask = std::make_unique<Gateway::ErrTaskIo>(core->GetIoService());
        std::weak_ptr<int> life = m_life;
        auto handler = [this, life](const boost::system::error_code& ec) {
            if (!life.expired())
                OnGiRequestTimer(ec);
        };
        if (protocol->getChannel())
            m_giRequestTask->SetHandler(protocol->getChannel()->getStrand().Wrap(handler));
        else
            m_giRequestTask->SetHandler(handler);
    }

    // "Translation": one partner protocol; the two link layers redirect to
    // each other. Left out (the usual case) it is not an error.
    const SetupNode translation = protocol->getProtocolNode().FindChild("Translation", 0);
    if (!translation.isEmpty()) {
        try {
            const std::string target = translation.GetAttribute("target");
            LOG4CXX_INFO(protocol->getSetupLogger(), "Data redirected to: " << target);
            if (!core)
                throw std::runtime_error("protocol not found!");
            CProtocol* partner = core->FindProtocol(target);
            LOG4CXX_INFO(protocol->getSetupLogger(), "Data redirected to: " << partner->getProtocolIdString());
            auto* partnerLayer =
                dynamic_cast<CIec101DataLayer*>(static_cast<CIecDataLayer*>(partner->getEngine()));
            if (!partnerLayer)
                throw std::runtime_error("target is not a 101/104 protocol");
            partnerLayer->GetLinkLayer()->SetLinkRedirection(m_linkLayer);
            m_linkLayer->SetLinkRedirection(partnerLayer->GetLinkLayer());
            LOG4CXX_INFO(protocol->getSetupLogger(),
                         "link target: " << static_cast<void*>(partnerLayer->GetLinkLayer()));
            LOG4CXX_INFO(protocol->getSetupLogger(), "link target: " << static_cast<void*>(GetLinkRedirection()));
        } catch (const EmptyNodeException&) {
            // No partner: the usual case, not an error.
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, e.what());
        }
    }

    // "LinkTranslation": partners reached by their common address.
    const SetupNode links = protocol->getProtocolNode().FindChild("LinkTranslation", 0);
    if (!links.isEmpty()) {
        try {
            int position = 0;
            for (int entry = 1;; ++entry) {
                const SetupNode p = links.FindChild("p", &position);
                if (p.isEmpty())
                    break;
                try {
                    const std::string name = p.GetAttribute("v");
                    if (!core)
                        throw std::runtime_error("protocol not found!");
                    CProtocol* partner = core->FindProtocol(name);
                    auto* partnerLayer =
                        dynamic_cast<CIec101DataLayer*>(static_cast<CIecDataLayer*>(partner->getEngine()));
                    if (!partnerLayer)
                        throw std::runtime_error("target is not a 101/104 protocol");
                    partnerLayer->GetLinkLayer()->SetLinkRedirection(m_linkLayer);
                    const uint32_t address = partnerLayer->getAsduAddress();
                    LOG4CXX_INFO(protocol->getSetupLogger(),
                                 "Link redirection target: " << name << " ASDU: " << address);
                    m_linkTranslationTargets[address] = partnerLayer;
                    m_linkTranslationQueues[address].clear();
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(protocol->getSetupLogger(), entry << ": " << e.what());
                }
            }
        } catch (const EmptyNodeException&) {
            // No link translation: the usual case, not an error.
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, e.what());
        }
    }
    m_linkTranslationCursor = m_linkTranslationQueues.end();
}

CIec101DataLayer::~CIec101DataLayer()
{
    // The task's destructor cancels a pending wait; a run already queued
    // finds the layer's life token expired.
    m_life.reset();
    if (m_wakeUpConnection != 0 && m_protocol && m_protocol->getGateway())
        m_protocol->getGateway()->DisconnectIoBoardPowerOff(m_wakeUpConnection);
}

// ------------------------------------------------------------------ slots

void CIec101DataLayer::RequestDataImpl(uint32_t requestClass)
{
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    if (!IsData(requestClass)) {
        LOG4CXX_TRACE(logger, "RequestData() class " << requestClass << " - data: no");
        throw NoData();
    }
    LOG4CXX_TRACE(logger, "RequestData() class " << requestClass << " - data: yes");
    if (m_txAsdu.getLength() != 0)
        return;
    if (requestClass == 1)
        mIsRequestClass1 = true;
    else if (requestClass == 2)
        misRequestClass2 = true;
}

uint32_t CIec101DataLayer::GetQueuedAsduCountImpl(uint32_t commonAddress)
{
    std::lock_guard<std::recursive_mutex> hold(m_queueLock);
    return static_cast<uint32_t>(GetAsduQueue(commonAddress).size());
}

std::deque<std::unique_ptr<C101Data>>& CIec101DataLayer::GetAsduQueue(uint32_t commonAddress)
{
    if (commonAddress != 0) {
        auto it = m_linkTranslationQueues.find(commonAddress);
        if (it != m_linkTranslationQueues.end())
            return it->second;
    }
    return m_forwardQueue;
}

bool CIec101DataLayer::IsAnswerWaiting()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    return !m_priorityAsdus.empty() || (m_answerInTx && m_txAsdu.getLength() != 0) || !m_commandsOwed.empty();
}

void CIec101DataLayer::GiveUpOwedAnswers()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    // What no device has taken is withdrawn from every queue: it is never
    // carried out, and its answer is negative. A command a device has (the
    // oldest: the device takes them in turn) keeps its answer owed until
    // the device gives it or its time runs out, so the answer says what the
    // device did.
    std::vector<std::pair<std::pair<bool, uint32_t>, bool>> awaiting;
    for (const auto& [key, owed] : m_commandsOwed)
        if (!owed.withdrawn)
            awaiting.emplace_back(key, m_protocol->WithdrawCommands(key.first, key.second).awaitingDevice);
    // A device's answer already on its way (one the device gave before the
    // withdrawal looked) settles its command first: the outputs are looked
    // at again on the next step.
    if (awaiting.empty() || commandAnswersInTransit())
        return;
    // The requests answered here, by output: the objects of one request (a
    // set-point ASDU of several) are answered once; two requests alike to
    // one output are two commands, each answered.
    std::vector<std::pair<std::pair<bool, uint32_t>, C101Data>> refused;
    for (const auto& entry : awaiting) {
        // Named, not bound: a lambda below uses the key.
        const auto& key = entry.first;
        const bool awaitingDevice = entry.second;
        const auto it = m_commandsOwed.find(key);
        OwedCommands& owed = it->second;
        owed.withdrawn = true;
        const std::size_t kept = awaitingDevice ? 1 : 0;
        for (std::size_t i = kept; i < owed.commands.size(); ++i) {
            const OwedCommand& command = owed.commands[i];
            const bool answered = std::any_of(refused.begin(), refused.end(), [&](const auto& r) {
                return r.first != key && r.second.getLength() == command.request.getLength() &&
                       std::equal(r.second.getData(), r.second.getData() + r.second.getLength(),
                                  command.request.getData());
            });
            if (answered)
                continue;
            refused.emplace_back(key, command.request);
            const uint8_t received = command.request.getData()[2] & 0x3F;
            const uint8_t cause = received == V::CauseDeactivation ? V::CauseDeactivationCon
                                  : command.terminationOwed          ? V::CauseActivationTerm
                                                                     : V::CauseActivationCon;
            C101Data reply = command.request;
            reply.getData()[2] = static_cast<uint8_t>((command.request.getData()[2] & 0x80) | 0x40 | cause);
            m_priorityAsdus.push_back(reply);
            const std::string text = "type " + std::to_string(command.request.getRawMessageType()) + " to address " +
                                     std::to_string(command.request.getObjectAddress(0)) +
                                     ": not carried out, this gateway became the standby of its pair before its "
                                     "device took it";
            LOG4CXX_DEBUG(m_protocol->GetLogger(), "Command refused: " << text);
            m_commandRefusals.Refused(text, clockMs());
        }
        if (kept == 0)
            m_commandsOwed.erase(it);
        else
            owed.commands.erase(owed.commands.begin() + static_cast<std::ptrdiff_t>(kept), owed.commands.end());
    }
}

// A 101 controlled station of a side of a pair that may no longer act
// keeps its line (a 101 link has no data transfer to end): it waits for the
// answers of the devices that have its centre's commands as a 104 link
// does, then gives up what no device has taken, each answered negatively.
void CIec101DataLayer::giveUpAtAYield()
{
    if (Gateway::System::MayAct()) {
        m_yieldHoldSet = false;
        return;
    }
    if (!m_yieldHoldSet) {
        m_yieldHoldSet = true;
        m_yieldHold.Start(Gateway::System::kDeviceAnswerHoldMs);
    }
    if (m_yieldHold.IsExpired())
        GiveUpOwedAnswers();
}

bool CIec101DataLayer::commandAnswersInTransit()
{
    if (m_protocol->hasDigitalOutputResponse() || m_protocol->hasAnalogOutputResponse())
        return true;
    CEventQueue::CEvent event;
    for (uint32_t i = 0; i < m_coreToProtocolQueue->getNumberOfEvents(); ++i)
        if (m_coreToProtocolQueue->getEvent(i, event) && event.getEventCode() == 501)
            return true;
    return false;
}

void CIec101DataLayer::commandOwed(bool digital, uint32_t index)
{
    OwedCommands& owed = m_commandsOwed[{digital, index}];
    owed.commands.push_back(OwedCommand{m_rxAsdu, false});
    owed.withdrawn = false;
}

void CIec101DataLayer::commandAnswered(bool digital, uint32_t index, uint8_t cause, bool execute)
{
    if (m_isMaster)
        return;
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    const auto it = m_commandsOwed.find({digital, index});
    if (it == m_commandsOwed.end())
        return;
    // The device answers the output's commands in turn: the answer is the
    // oldest one's. A single or double command executed and confirmed is
    // terminated next; every other answer is the command's last.
    OwedCommand& oldest = it->second.commands.front();
    if (digital && execute && cause == V::CauseActivationCon && !oldest.terminationOwed) {
        oldest.terminationOwed = true;
        return;
    }
    it->second.commands.pop_front();
    if (it->second.commands.empty())
        m_commandsOwed.erase(it);
}

bool CIec101DataLayer::IsAnswerOffered()
{
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    return m_answerInTx && m_txAsdu.getLength() != 0;
}

bool CIec101DataLayer::HasLinkRedirection()
{
    std::lock_guard<std::recursive_mutex> hold(m_queueLock);
    return m_linkLayer->GetLinkRedirection() != nullptr;
}

CIecLinkLayer* CIec101DataLayer::GetLinkRedirection() { return m_linkLayer->GetLinkRedirection(); }

void CIec101DataLayer::OnGiRequestTimer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    m_giRequested = true;
    // The tick may sleep: the interrogation goes out at its next step.
    StepSchedule::DueNow();
}

// ------------------------------------------------------------------ main

// On a 104 link the window lets k frames travel unconfirmed: as long as a
// step sent an ASDU, the link has window room and its send ring went to the
// port, the next step follows at once (at most k in one call), so the window
// fills in one channel step. The ASDUs and their order stay those of
// consecutive steps.
int32_t CIec101DataLayer::main()
{
    if (m_link104 == nullptr)
        return step();
    // The frames of the round go to the port together: one write, one
    // send, rather than one per frame.
    struct Flush {
        CIec104LinkLayer& link;
        ~Flush() { link.ReleaseFlush(); }
    } flush{*m_link104};
    m_link104->HoldFlush();
    uint64_t tag = m_link104->Link().SentTag();
    uint32_t held = m_link104->ReceivedHeld();
    const int32_t result = step();
    int32_t last = result;
    const uint32_t k = m_link104->Link().GetParameters().k;
    // The link takes one received frame per step: a centre's frames that
    // arrived together (its S frame and its next request, as a centre sends
    // them) are all taken in this call, each answered as it would be in a
    // step of its own, rather than leaving the next one to a later step
    // nobody may ask for soon. Each such step takes octets, so they end.
    for (uint32_t sends = 1;;) {
        const uint32_t nowHeld = m_link104->ReceivedHeld();
        const bool tookFrame = nowHeld < held;
        held = nowHeld;
        const uint64_t sent = m_link104->Link().SentTag();
        const bool sending = last == 1 && sends < k && sent != tag && m_link104->CanSendMore();
        if (!sending && !(tookFrame && held > 0))
            break;
        if (sending)
            ++sends;
        tag = sent;
        last = step();
        if (last < 0)
            return last;
    }
    return result;
}

// The device's link counts as lost for its commands: on 104 once the
// connection is gone (a command frame is never sent on a later one); on a
// serial line once the link has failed as often as the protocol's remove
// count, since a single lost answer is repeated with the same frame.
bool CIec101DataLayer::deviceLinkLost()
{
    if (m_linkLayer->IsCommunicationOk())
        return false;
    if (m_link104 != nullptr)
        return true;
    return m_protocol->isRemovedFromPolling() ||
           m_protocol->getTimeoutCounter() >= std::max<uint32_t>(1, m_protocol->getTimeoutRemoveCount());
}

int32_t CIec101DataLayer::step()
{
    if (m_commandRefusals.Open())
        if (const auto line = m_commandRefusals.Due(clockMs()))
            LOG4CXX_WARN(m_protocol->GetLogger(), *line);
    if (m_txAsdu.getLength() == 0) {
        m_commandInTx.valid = false;
        m_answerInTx = false;
    }
    if (!m_isMaster && m_link104 != nullptr && m_txAsdu.getLength() != 0 && !m_answerInTx &&
        !m_linkLayer->IsTransmitPending() &&
        (!Gateway::System::MayAct() || Gateway::System::OrderlyStopBegun())) {
        // A side of a pair that may no longer act sends no events (they are
        // the new active side's) nor anything else but the answers it owes,
        // nor does a station of a program that is stopping: the send message
        // it built before goes back, its events to the buffer, so those
        // answers can go out.
        releaseUnconfirmedEvents();
        m_txAsdu.clear();
        m_commandInTx.valid = false;
    }
    if (!m_isMaster && m_link104 == nullptr)
        giveUpAtAYield();
    if (m_resetConfirmation == ResetConfirmation::Offered && m_txAsdu.getLength() == 0) {
        // The link took the reset's confirmation: the core carries it out.
        m_resetConfirmation = ResetConfirmation::None;
        Retranslate(std::make_unique<Retranslation2::ResetCommand>(m_confirmedResetCode));
    }
    if (m_isMaster && !m_linkLayer->IsBroadcastAddress() && deviceLinkLost())
        refuseCommandsOfLostLink();
    if (m_isMaster && m_giWatch.Expired(*m_masterConfiguration)) {
        // The next refresh asks again; the gateway waits no longer for the
        // end of this interrogation.
        m_giAwaitingConfirmation = false;
        sendProtocolInitialized();
    }
    watchLosses();
    if (m_timeSyncRequested && m_txAsdu.getLength() == 0 && !m_linkLayer->IsTransmitPending()) {
        m_timeSyncRequested = false;
        sendData_TimesyncCommand();
    } else {
        general_procSendData();
    }

    if (HasLinkRedirection()) {
        sendProtocolInitialized();
        CChannel* channel = m_protocol->getChannel();
        bool anyOpen = false;
        for (uint32_t i = 0; channel && i < channel->getPortCount(); ++i) {
            try {
                if (channel->GetPortByIndex(i)->IsOpen())
                    anyOpen = true;
            } catch (const std::exception&) {
            }
        }
        if (!anyOpen)
            m_linkLayer->CommunicationBad();
    }

    uint32_t txLength = 0;
    if (m_txAsdu.getLength() != 0 && !m_linkLayer->IsTransmitPending()) {
        txLength = m_txAsdu.getLength();
        mIsRequestClass1 = false;
        misRequestClass2 = false;
    }

    if (!m_linkLoggerSet) {
        m_linkLayer->SetLogger(Gateway::Object::GetChildLogger(m_protocol->GetLogger(), "link"));
        m_linkLoggerSet = true;
    }

    const bool reset = m_protocol->isResetCommunication();
    if (reset)
        m_protocol->ResetCommunicationDone();

    uint32_t rxLength = 0;
    // The 104 link keeps every event frame it took until the peer confirms
    // it, and sends the frames a lost connection left unconfirmed again on
    // the next one: its events are the link's from the moment it takes the
    // frame, so they are acknowledged to the database then (at once, before
    // a lost connection of this step takes back the reads not acknowledged),
    // and the object's next change can follow at once. Other tagging link
    // layers keep no event frame for a resend: the event buffer hands a lost
    // frame's events out again.
    // A command is never kept for a later connection: one the link loses
    // is refused to its centre instead (refuseCommandsOfLostLink). Nor is an
    // answer to a centre (a command's confirmation or termination, a
    // mirror): it belongs to the connection that asked, and one its peer
    // never confirmed goes to no later connection.
    const bool retain = m_txAsdu.isEventMessage() && !m_commandInTx.valid && !m_answerInTx &&
                        (m_link104 != nullptr || !(m_sentFrameTag && !m_pendingAcknowledgements.empty()));
    const uint64_t takenBefore = m_link104 != nullptr ? m_link104->Link().TakenTag() : 0;
    const uint64_t writesBefore = m_linkLayer->UserDataWrites();
    const int result = m_linkLayer->main(reset ? 1 : 0, m_rxAsdu.getData(), &rxLength, C101Data::getMaxLength(),
                                         m_txAsdu.getData(), txLength, retain);
    confirmCollected();
    // The link holds no ASDU but the send message's: user data it wrote in
    // this step is that message.
    if (m_linkLayer->UserDataWrites() != writesBefore)
        m_commandInTx.written = true;
    // The link took the offered ASDU in this step: its frame's tag.
    const uint64_t taken = m_link104 != nullptr && m_link104->Link().TakenTag() != takenBefore
                               ? m_link104->Link().TakenTag()
                               : Untaken;
    if (m_link104 != nullptr && txLength != 0 && result != CIecLinkLayer::Idle) {
        if (taken != Untaken && m_lastDroppedTag >= taken) {
            // The link took the ASDU and dropped its frame in the same step
            // (this side stopped acting between the offer and the link's
            // look at the lease): its outcome came before its events were
            // handed over, so nothing would ever confirm or return them.
            // They are still the buffer's reads: handed out again.
            releaseUnconfirmedEvents();
        } else {
            handOverSentEvents(taken);
        }
    } else if (taken != Untaken)
        tagHandedOver(taken);
    if (m_link104 != nullptr) {
        // Data transfer moved to another connection (a centre's standby
        // front-end took over): the interrogations the stopped one asked for
        // are not answered to the started one.
        const uint64_t serving = servingConnection();
        if (serving != 0 && serving != m_servedConnection) {
            if (m_servedConnection != 0 && m_txAsdu.getLength() != 0 && !m_txAsdu.isEventMessage())
                m_txAsdu.clear();
            m_servedConnection = serving;
            dropInterrogationsOfEndedConnections();
        }
    }
    if (m_isMaster && !m_isBalanced) {
        // A controlling station interrogates its station after every
        // (re)established connection: data transfer started again on 104,
        // the link working again after its reset on 101.
        const bool ok = m_linkLayer->IsCommunicationOk();
        if (ok && !m_communicationWasOk && !HasLinkRedirection())
            RequestGI();
        m_communicationWasOk = ok;
    }
    switch (result < 7 ? result : 7) {
    case CIecLinkLayer::NoEvent:
        if (m_isBalanced) {
            const int32_t state = m_linkLayer->IsCommunicationOk() ? 1 : 0;
            if (state != m_reportedCommunicationState) {
                m_protocol->SetStatusDi(state == 1);
                m_reportedCommunicationState = state;
                if (state == 1 && !HasLinkRedirection())
                    RequestGI();
            }
        }
        return 0;
    case CIecLinkLayer::LinkFailed:
        // The interrogation may be lost with the failed exchange: a later
        // request is not held off by it.
        m_giAwaitingConfirmation = false;
        m_giWatch.Ended();
        return -1;
    case CIecLinkLayer::AsduReceived:
        m_rxAsdu.setFormat(rxLength, m_originatorAddressLength, static_cast<uint32_t>(m_commonAddressLength),
                           m_objectAddressLength);
        general_procReceivedData();
        // The frame arrived well, so the link confirms it whatever its ASDU
        // holds: a request the station cannot serve is answered by its
        // mirror. A link-level refusal (busy) would stop a standard master's
        // polling.
        m_linkLayer->AsduProcessed(true);
        return 1;
    case CIecLinkLayer::ConfirmedPositive:
    case CIecLinkLayer::ConfirmedNegative:
        if (!m_sentFrameTag) {
            acknowledgeSentEvents();
        } else if (txLength != 0 && m_sentFrameTag() != m_lastSentTag) {
            // The offered ASDU went out in a frame of its own: its events
            // wait for the peer's confirmation of that frame.
            m_lastSentTag = m_sentFrameTag();
            for (const auto& [kind, index] : m_pendingAcknowledgements)
                m_sentEvents.push_back(SentEvent{m_lastSentTag, kind, index});
            m_pendingAcknowledgements.clear();
        }
        if (!m_linkLayer->IsTransmitPending())
            m_txAsdu.clear();
        return 1;
    case CIecLinkLayer::LinkReset:
        m_giAwaitingConfirmation = false;
        m_giWatch.Ended();
        m_spontaneousClockSync = SClockFields();
        // The master starts anew: its mistakes are logged once more.
        m_mistakeConnection = UINT64_MAX;
        return 1;
    case CIecLinkLayer::Idle:
        if (!m_linkLayer->IsTransmitPending())
            m_txAsdu.clear();
        return 1;
    default:
        onConnectionClosed();
        return -1;
    }
}

void CIec101DataLayer::onConnectionClosed()
{
    bool anyConnected = false;
    for (uint32_t i = 0; i < m_linkLayer->GetPortBufferCount(); ++i) {
        CPortBuffer* buffer = m_linkLayer->GetPortBuffer(i);
        if (buffer && !buffer->IsConnected()) {
            protToCore::SEventPortDisconnect message(i);
            toCore(message);
        } else if (buffer) {
            anyConnected = true;
        }
    }
    releaseUnconfirmedEvents();
    // A 104 link that carries data on another connection still (the
    // connection that closed stood by) goes on with its interrogation.
    if (m_link104 == nullptr || m_link104->GetActiveBuffer() == nullptr) {
        m_giAwaitingConfirmation = false;
        m_mistakeConnection = UINT64_MAX;
        m_giWatch.Ended();
    }
    dropInterrogationsOfEndedConnections();
    // With no connection left to serve, the answers built for the lost peer
    // (confirmations, mirrors, an interrogation's values or termination)
    // have no one to go to: a new peer gets nothing it did not ask for. The
    // link keeps only frames of events, which the next peer gets.
    const bool served = m_link104 != nullptr ? m_link104->GetActiveBuffer() != nullptr : anyConnected;
    if (!served) {
        // The lost centre's selects end, and the answers its commands still
        // wait for (a confirmation, a termination) go to no later peer.
        if (!m_isMaster)
            m_protocol->ReleaseCommands();
        if (m_resetConfirmation != ResetConfirmation::None)
            LOG4CXX_INFO(m_protocol->GetLogger(), "Reset process command " << m_confirmedResetCode
                                                  << " dropped: the connection ended before its confirmation left");
        m_resetConfirmation = ResetConfirmation::None;
        m_priorityAsdus.clear();
        {
            std::lock_guard<std::recursive_mutex> hold(m_stateLock);
            m_commandsOwed.clear();
        }
        m_clockSyncConfirmationPending = 0;
        if (m_txAsdu.getLength() != 0 && !m_txAsdu.isEventMessage())
            m_txAsdu.clear();
    }
    if (HasLinkRedirection()) {
        try {
            CIecLinkLayer* partnerLink = GetLinkRedirection();
            auto* partner = dynamic_cast<CIec101DataLayer*>(partnerLink ? partnerLink->GetDataLayer() : nullptr);
            if (partner) {
                std::lock_guard<std::recursive_mutex> hold(partner->m_queueLock);
                partner->m_forwardQueue.clear();
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_protocol->GetLogger(), e.what());
        }
    }
}

// Events read from the protocol's event buffer that no confirmed ASDU has
// carried yet go back to the buffer, to be handed out again oldest first:
// those held for the next ASDU, still in the core-to-protocol queue, parked
// in the class queues or placed in a send message the link layer has not
// taken.
void CIec101DataLayer::releaseUnconfirmedEvents()
{
    auto isInputEvent = [](uint32_t code) {
        return code == 1000 || code == 1001 || code == 1002 || code == 1100 || code == 1101 || code == 1102 ||
               code == 500 || code == 501;
    };
    for (CEventQueue* queue : {m_coreToProtocolQueue, &m_class1Events, &m_class2Events})
        DropEvents(*queue, isInputEvent);
    for (HeldEvent& held : m_held)
        held.valid = false;
    if (!m_pendingAcknowledgements.empty() && !m_linkLayer->IsTransmitPending()) {
        m_pendingAcknowledgements.clear();
        m_txAsdu.clear();
    }
    m_protocol->ReleasePendingReads();
}

void CIec101DataLayer::handOverSentEvents(uint64_t taken)
{
    // The link took the frame, or will take it when it offers the same ASDU
    // again: its events are consumed from the buffer, and confirmed (in the
    // event journal) when the peer confirms the frame.
    for (const auto& [kind, index] : m_pendingAcknowledgements) {
        const uint64_t sequence = m_protocol->HandOverInputEvent(kind, index);
        m_handedOver.push_back(SentEvent{Untaken, kind, index, sequence});
    }
    m_pendingAcknowledgements.clear();
    if (taken != Untaken)
        tagHandedOver(taken);
    // A frame the link forgot without telling (never seen): the oldest
    // entries go, their events are delivered again after a restart.
    while (m_handedOver.size() > MaxHandedOver)
        m_handedOver.pop_front();
}

void CIec101DataLayer::tagHandedOver(uint64_t taken)
{
    // The entries not yet tagged are those of the ASDU the link just took
    // (one ASDU is offered until the link takes it).
    for (auto it = m_handedOver.rbegin(); it != m_handedOver.rend() && it->tag == Untaken; ++it)
        it->tag = taken;
}

void CIec101DataLayer::confirmCollected()
{
    const uint32_t buffer = m_protocol->getEventBufferId();
    for (uint32_t kind = 0; kind < 3; ++kind) {
        if (m_confirming[kind].empty())
            continue;
        if (m_protocol->getGateway() && buffer != CProtocol::NoEventBuffer)
            m_protocol->getDatabase().confirmInputSequences(kind, m_confirming[kind].data(), m_confirming[kind].size(),
                                                            buffer);
        m_confirming[kind].clear();
    }
}

void CIec101DataLayer::FrameOutcome(uint64_t tag, bool confirmed)
{
    if (confirmed) {
        // The peer confirms frames in the order they were sent. Their
        // events are confirmed in the journal once the link's step that
        // took the peer's confirmation is over (confirmCollected): the
        // events of every frame one confirmation covers together, per kind,
        // with one pass and one write of the moved marks. One confirmation
        // per event made a write each and held the link's sending back by
        // as much.
        while (!m_handedOver.empty() && m_handedOver.front().tag <= tag) {
            const SentEvent& sent = m_handedOver.front();
            if (sent.sequence != 0 && sent.kind < 3)
                m_confirming[sent.kind].push_back(sent.sequence);
            m_handedOver.pop_front();
        }
    } else {
        confirmCollected();
        m_lastDroppedTag = std::max(m_lastDroppedTag, tag);
        // The link dropped the frame: its events are handed out again, those
        // of its own sequences (a frame sent before it, with events of the
        // same objects, may still wait for the peer's confirmation).
        for (auto it = m_handedOver.begin(); it != m_handedOver.end();)
            if (it->tag == tag) {
                m_protocol->ReturnInputEvent(it->kind, it->index, it->sequence);
                it = m_handedOver.erase(it);
            } else {
                ++it;
            }
    }
    if (m_sentEvents.empty())
        return;
    if (confirmed) {
        // The peer confirms frames in the order they were sent.
        while (!m_sentEvents.empty() && m_sentEvents.front().tag <= tag) {
            acknowledgeInputEvent(m_sentEvents.front().kind, m_sentEvents.front().index);
            m_sentEvents.pop_front();
        }
        return;
    }
    // A frame lost with its connection: every event not confirmed goes back
    // to the event buffer at once (the others of its connection follow the
    // same way), to be handed out again oldest first.
    m_sentEvents.clear();
    releaseUnconfirmedEvents();
}

// ------------------------------------------------------------------ receive

int32_t CIec101DataLayer::general_procReceivedData()
{
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    // What the peer got wrong in the ASDU's own structure; a request with a
    // cause it does not take is refused by its handler (45).
    if (m_rxAsdu.getMessageType() != 0 && !m_rxAsdu.isWellFormed())
        peerMistake(MistakeObjectCount, "Warning: C101Data::setFormat object count exceeds message length");
    if (!m_rxAsdu.isCauseAccepted() && (m_isMaster || !IsControlDirection(m_rxAsdu.getRawMessageType())))
        peerMistake(MistakeCause, "Warning: C101Data::getMessageCause unknown message cause");
    const uint8_t causeOctet = m_rxAsdu.getMessageCause();
    if (m_isMaster && (causeOctet & 0x40) != 0 && (causeOctet & 0x3F) >= V::CauseUnknownType &&
        (causeOctet & 0x3F) <= V::CauseUnknownObjectAddress)
        // The device refused what it got from us (unknown type, cause,
        // common or object address): a mistake of one of the two setups.
        peerMistake(MistakeRefusedByDevice + (causeOctet & 0x3Fu) - V::CauseUnknownType, "Refused by the device: cause " + std::to_string(causeOctet & 0x3F) + ", type " +
                                           std::to_string(m_rxAsdu.getRawMessageType()));
    const uint32_t address = m_rxAsdu.getCommonAddress();
    bool forTarget = false;
    if (address != static_cast<uint32_t>(m_commonAddress) && address != 0xFF && address != 0xFFFF) {
        auto target = m_linkTranslationTargets.find(address);
        if (target == m_linkTranslationTargets.end()) {
            // The peer's mistake, and a request is refused by its mirror.
            peerMistake(V::CauseUnknownCommonAddress, "invalid ASDU address: " + std::to_string(address));
            if (!m_isMaster && IsControlDirection(m_rxAsdu.getRawMessageType()))
                mirror(0x40 | V::CauseUnknownCommonAddress);
            return 0;
        }
        forTarget = true;
        auto* targetLayer = dynamic_cast<CIec101DataLayer*>(target->second);
        LOG4CXX_TRACE(logger, "Message for ASDU: " << (targetLayer ? targetLayer->getAsduAddress() : address));
    }

    // A side of a pair that may not act (it has just yielded, its lease ran
    // out) carries out no request of its centre: each gets one negative
    // confirmation at once, before the connection ends, and nothing is
    // operated, forwarded or set.
    if (!m_isMaster && IsControlDirection(m_rxAsdu.getRawMessageType()) && !Gateway::System::MayAct()) {
        const uint8_t cause = m_rxAsdu.getMessageCause() & 0x3F;
        if (cause == V::CauseActivation || cause == V::CauseDeactivation) {
            commandRefused(static_cast<uint8_t>(0x40 | (cause == V::CauseActivation ? V::CauseActivationCon
                                                                                     : V::CauseDeactivationCon)),
                           "type " + std::to_string(m_rxAsdu.getRawMessageType()) +
                               ": this gateway is the standby of its pair");
            return 1;
        }
    }

    const uint8_t type = m_rxAsdu.getMessageType();
    const bool redirection = !forTarget && HasLinkRedirection();
    bool forward = false;
    if (type == C101Data::C_IC_NA_1) {
        if (redirection && m_rxAsdu.getMessageCause() == 10 && !m_isMaster) {
            LOG4CXX_INFO(logger, "Received GI termination, send local objects.");
            CIecLinkLayer* partnerLink = GetLinkRedirection();
            auto* partner = dynamic_cast<CIec101DataLayer*>(partnerLink ? partnerLink->GetDataLayer() : nullptr);
            if (partner)
                partner->insertInterrogationStatusFirst(static_cast<uint8_t>(m_rxAsdu.getObjectValue(0)), 0, 1);
            return 1;
        }
        if (redirection) {
            CIecLinkLayer* partnerLink = GetLinkRedirection();
            forward = partnerLink && partnerLink->IsCommunicationOk();
        } else {
            forward = forTarget;
        }
    } else if (!IsTimeSyncType(type)) {
        forward = forTarget || redirection;
    }

    if (!forward)
        return receiveLocally(type);

    try {
        CIecDataLayer* receiverBase = nullptr;
        if (forTarget) {
            receiverBase = m_linkTranslationTargets[address];
        } else {
            CIecLinkLayer* partnerLink = GetLinkRedirection();
            receiverBase = partnerLink ? partnerLink->GetDataLayer() : nullptr;
        }
        auto* receiver = dynamic_cast<CIec101DataLayer*>(receiverBase);
        if (!receiver)
            return 1;
        if (type == 0) {
            LOG4CXX_WARN(logger, "Unsupported message type: " << static_cast<uint32_t>(m_rxAsdu.getRawMessageType()));
            return 1;
        }
        forwardAsdu(*receiver, address, type);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, e.what());
    }
    return 1;
}

void CIec101DataLayer::forwardAsdu(CIec101DataLayer& receiver, uint32_t commonAddress, uint8_t type)
{
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    auto handOver = [&](std::unique_ptr<C101Data> asdu, bool converted) {
        std::lock_guard<std::recursive_mutex> hold(receiver.m_queueLock);
        auto& queue = receiver.GetAsduQueue(commonAddress);
        if (converted)
            LOG4CXX_DEBUG(logger, "Convert data to: " << static_cast<uint32_t>(asdu->getMessageType())
                                                      << " len: " << asdu->getLength()
                                                      << " queue length: " << queue.size());
        else
            LOG4CXX_DEBUG(logger, "Convert data to: " << static_cast<uint32_t>(asdu->getMessageType())
                                                      << " queue length: " << queue.size());
        queue.push_back(std::move(asdu));
        // The receiver's channel steps on its own tick: it sends this at once.
        StepSchedule::DueNow();
    };

    if (m_rxAsdu.hasShortTimeTag()) {
        const uint8_t widened = WidenedType(type);
        LOG4CXX_DEBUG(logger, "Convert message type: " << static_cast<uint32_t>(type) << " >> "
                                                       << static_cast<uint32_t>(widened));
        auto start = [&]() {
            auto asdu = std::make_unique<C101Data>();
            asdu->setSendLimit(m_txAsdu.getSendLimit());
            asdu->newMessage(widened, m_rxAsdu.isSequence(), m_rxAsdu.getOriginatorAddressLength(),
                             m_rxAsdu.getMessageCause(), static_cast<uint32_t>(m_commonAddress),
                             static_cast<uint32_t>(m_commonAddressLength), m_objectAddressLength, 0);
            return asdu;
        };
        auto current = start();
        for (uint32_t i = 0; i < m_rxAsdu.getObjectCount(); ++i) {
            bool invalid = false;
            SClockFields t = ObjectClock(m_rxAsdu, i, invalid);
            completeTimeFields(t);
            if (!current->hasRoomForObject()) {
                handOver(std::move(current), true);
                current = start();
            }
            current->addObject(m_rxAsdu.getObjectAddress(i), m_rxAsdu.getObjectValue(i), m_rxAsdu.getObjectQuality(i),
                               static_cast<uint8_t>(t.year), static_cast<uint8_t>(t.month),
                               static_cast<uint8_t>(t.day), static_cast<uint8_t>(t.hour),
                               static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second), t.millisecond, invalid);
        }
        handOver(std::move(current), true);
    } else {
        handOver(std::unique_ptr<C101Data>(m_rxAsdu.clone()), false);
    }

    std::lock_guard<std::recursive_mutex> hold(receiver.m_queueLock);
    auto& queue = receiver.GetAsduQueue(commonAddress);
    // A partner that does not take its ASDUs loses the oldest ones; each is
    // counted, and the first of a burst is logged.
    uint64_t dropped = 0;
    while (queue.size() > kForwardQueueLimit) {
        queue.pop_front();
        ++dropped;
    }
    if (dropped == 0) {
        receiver.m_forwardDropBurst = false;
        return;
    }
    receiver.m_forwardDropped += dropped;
    if (!receiver.m_forwardDropBurst) {
        receiver.m_forwardDropBurst = true;
        LOG4CXX_WARN(logger, "Forwarding queue of common address " << commonAddress << " full ("
                                                                   << kForwardQueueLimit
                                                                   << " ASDUs), oldest ASDUs dropped");
    }
}

int32_t CIec101DataLayer::receiveLocally(uint8_t type)
{
    if (type == 0) {
        if (!m_isMaster)
            refuse(V::CauseUnknownType);
        return 0;
    }
    if (!admitMaintenance(type))
        return 1;
    // The types of the standard: handled by the function their row names;
    // a request to the controlled station with a cause its row does not
    // list is refused, nothing is operated.
    if (const Iec101Types::Type* row = Iec101Types::Find(type)) {
        if (!m_isMaster && row->control && !Iec101Types::Has(row->controlledTakes, m_rxAsdu.getData()[2] & 0x3Fu)) {
            refuse(V::CauseUnknownCause);
            return 1;
        }
        receiveStandardType(*row);
        return 1;
    }
    switch (type) {
    case 110:
        switch (m_rxAsdu.getMessageCause()) {
        case 6:
            procData_ioModuleSetupData();
            break;
        case 7:
        case 35:
        case 36:
        case 96:
            procData_setupData();
            break;
        default:
            break;
        }
        break;
    case 128:
        RedirectData(m_rxAsdu.getObjectValue(0) & 0xFFFF);
        break;
    default:
        // A request of a type the station does not serve.
        if (!m_isMaster && IsControlDirection(type))
            refuse(V::CauseUnknownType);
        break;
    }
    return 1;
}

void CIec101DataLayer::receiveStandardType(const Iec101Types::Type& row)
{
    using H = Iec101Types::Handler;
    switch (row.handler) {
    case H::DigitalInput:
        procData_digitalInput();
        break;
    case H::AnalogInput:
        procData_analogInput();
        break;
    case H::CounterInput:
        procData_counterInput();
        break;
    case H::Command:
        procData_digitalOutputCommand(row.id);
        break;
    case H::Setpoint:
        procData_analogOutputCommand();
        break;
    case H::EndOfInitialisation:
        LOG4CXX_INFO(m_protocol->GetLogger(), "Remote device initialized");
        RequestGI();
        break;
    case H::Interrogation:
        procData_interrogationCommand();
        break;
    case H::ClockSynchronisation:
        procData_timeSyncronisation();
        break;
    case H::ResetProcess:
        // Admitted (peer, cause, qualifier, the plant's grant): confirmed
        // now, carried out once the confirmation has left.
        mirror(V::CauseActivationCon);
        if ((m_rxAsdu.getObjectValue(0) & 0xFF) == kResetEventBuffer) {
            // The reset of the time-tagged event buffer: the events waiting
            // for this centre are dropped, and nothing restarts.
            discardWaitingEvents();
            break;
        }
        m_confirmedResetCode = m_rxAsdu.getObjectValue(0) & 0xFF;
        m_resetConfirmation = ResetConfirmation::Queued;
        break;
    case H::TestCommand: {
        C101Data reply;
        reply.setSendLimit(m_txAsdu.getSendLimit());
        reply.newMessage(row.id, false, m_originatorAddressLength, 7, static_cast<uint32_t>(m_commonAddress),
                         static_cast<uint32_t>(m_commonAddressLength), m_objectAddressLength,
                         m_rxAsdu.getOriginatorAddress());
        uint8_t y, mo, d, h, mi, s;
        uint16_t ms;
        bool invalid = false;
        m_rxAsdu.getObjectTime(0, y, mo, d, h, mi, s, ms, invalid);
        reply.addObject(0, m_rxAsdu.getObjectValue(0), 0, y, mo, d, h, mi, s, ms, invalid);
        m_priorityAsdus.push_back(reply);
        break;
    }
    }
}

void CIec101DataLayer::refuse(uint8_t cause)
{
    if (m_rxAsdu.getLength() < 3)
        return;
    peerMistake(cause, "Negative confirmation, cause " + std::to_string(cause) + ", type " +
                           std::to_string(m_rxAsdu.getRawMessageType()));
    mirror(static_cast<uint8_t>(0x40 | cause));
}

void CIec101DataLayer::mirror(uint8_t causeOctet)
{
    if (m_rxAsdu.getLength() < 3)
        return;
    // The request's own octets, its test bit kept; only the cause changes.
    C101Data reply = m_rxAsdu;
    reply.getData()[2] = static_cast<uint8_t>((m_rxAsdu.getData()[2] & 0x80) | (causeOctet & 0x7F));
    m_priorityAsdus.push_back(reply);
}

namespace {

// A connection's identity among all ports of the link: each port counts its
// own connections, so the port's place goes with the count.
uint64_t ConnectionIdentity(uint32_t portIndex, CPortBuffer& buffer)
{
    return (uint64_t{portIndex} << 48) | (buffer.GetConnectionId() & ((uint64_t{1} << 48) - 1));
}

} // namespace

uint64_t CIec101DataLayer::servingConnection()
{
    CPortBuffer* active = m_link104 != nullptr ? m_link104->GetActiveBuffer() : m_linkLayer->GetPortBuffer(0);
    for (uint32_t i = 0; active != nullptr && i < m_linkLayer->GetPortBufferCount(); ++i)
        if (m_linkLayer->GetPortBuffer(i) == active)
            return ConnectionIdentity(i, *active);
    return 0;
}

void CIec101DataLayer::peerMistake(uint32_t kind, const std::string& text)
{
    const uint64_t connection = servingConnection();
    if (connection != m_mistakeConnection) {
        m_mistakeConnection = connection;
        m_mistakesLogged = 0;
    }
    const uint64_t bit = uint64_t(1) << (kind % 64);
    if (m_mistakesLogged & bit) {
        LOG4CXX_DEBUG(m_protocol->GetLogger(), text);
        return;
    }
    m_mistakesLogged |= bit;
    LOG4CXX_WARN(m_protocol->GetLogger(), text);
}

void CIec101DataLayer::commandRefused(uint8_t causeOctet, const std::string& text)
{
    LOG4CXX_DEBUG(m_protocol->GetLogger(), "Command refused: " << text);
    m_commandRefusals.Refused(text, clockMs());
    mirror(causeOctet);
}

int64_t CIec101DataLayer::CommandRefusalsDueInMs()
{
    const std::optional<int64_t> due = m_commandRefusals.NextDue();
    return due ? std::max<int64_t>(0, *due - clockMs()) : -1;
}

int64_t CIec101DataLayer::clockMs()
{
    return Gateway::System::MonotonicUs() / 1000;
}

void CIec101DataLayer::dropInterrogationsOfEndedConnections()
{
    std::vector<uint64_t> alive;
    if (m_link104 != nullptr && m_link104->GetActiveBuffer() != nullptr) {
        // On 104 only the connection with data transfer is answered.
        alive.push_back(servingConnection());
    } else {
        for (uint32_t i = 0; i < m_linkLayer->GetPortBufferCount(); ++i) {
            CPortBuffer* buffer = m_linkLayer->GetPortBuffer(i);
            if (buffer && buffer->IsConnected())
                alive.push_back(ConnectionIdentity(i, *buffer));
        }
    }
    std::lock_guard<std::recursive_mutex> hold(m_stateLock);
    for (auto it = m_interrogationStatus.begin(); it != m_interrogationStatus.end();) {
        if (std::find(alive.begin(), alive.end(), it->connection) != alive.end()) {
            ++it;
            continue;
        }
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "Interrogation type " << static_cast<uint32_t>(it->qualifier)
                                                   << " dropped with the connection that asked for it");
        const auto at = it - m_interrogationStatus.begin();
        removeInterrogation(it);
        it = m_interrogationStatus.begin() + at;
    }
}

void CIec101DataLayer::removeInterrogation(std::deque<SInterrogationStatus>::iterator entry)
{
    // Only the interrogation being answered has value requests outstanding
    // (one is served at a time): its answers, queued or still to come, are
    // no one's once it is gone.
    const bool answering =
        entry->counter > 0 && (entry->qualifier == 20 || entry->qualifier == 21 || entry->qualifier == 22);
    m_interrogationStatus.erase(entry);
    if (!answering)
        return;
    DropEvents(*m_protocolToCoreQueue, [](uint32_t code) { return code == 200; });
    DropEvents(*m_coreToProtocolQueue, [](uint32_t code) { return code == 600 || code == 601 || code == 602; });
    if (m_txAsdu.getLength() != 0 && m_txAsdu.getMessageCause() >= V::CauseStation &&
        m_txAsdu.getMessageCause() <= V::CauseGroup16 && !m_linkLayer->IsTransmitPending())
        m_txAsdu.clear();
}

void CIec101DataLayer::discardWaitingEvents()
{
    // Each read hands out an object's oldest unread event and its
    // acknowledgement consumes it: reading and acknowledging until nothing
    // is left empties the buffer. The events this layer holds for its next
    // ASDU go the same way; those already in an ASDU are on their way.
    uint64_t discarded = 0;
    for (uint32_t kind = 0; kind < 3; ++kind) {
        if (!m_held[kind].valid)
            continue;
        acknowledgeInputEvent(kind, m_held[kind].event.index);
        m_held[kind].valid = false;
        ++discarded;
    }
    CDatabaseEngine& database = m_protocol->getDatabase();
    const uint32_t buffer = m_protocol->getEventBufferId();
    Database::SDigitalInput digital;
    for (int index; (index = database.readDigitalInput(buffer, digital)) >= 0; ++discarded)
        database.ackDigitalInput(static_cast<uint32_t>(index), buffer);
    Database::SAnalogInput analog;
    for (int index; (index = database.readAnalogInput(buffer, analog)) >= 0; ++discarded)
        database.ackAnalogInput(static_cast<uint32_t>(index), buffer);
    Database::SCounterInput counter;
    for (int index; (index = database.readCounterInput(buffer, counter)) >= 0; ++discarded)
        database.ackCounterInput(static_cast<uint32_t>(index), buffer);
    LOG4CXX_INFO(m_protocol->GetLogger(),
                 "Reset process command 2: " << discarded << " events dropped from the event buffer");
}

// A TCP/IP server port that admits every client (mask 0.0.0.0) lets anyone
// reach the station: remote maintenance stays closed on it. Serial lines,
// outgoing connections and server ports restricted to known clients admit
// their peer.
bool CIec101DataLayer::peerAdmitted()
{
    CChannel* channel = m_protocol->getChannel();
    if (!channel)
        return true;
    for (uint32_t i = 0; i < channel->getPortCount(); ++i) {
        try {
            const auto* server = dynamic_cast<const Gateway::Port::Network::TcpIpServerSetup*>(
                channel->GetPortByIndex(i)->GetPortSetup());
            if (server && server->GetClientIpMask().IsNull())
                return false;
        } catch (const std::exception&) {
        }
    }
    return true;
}

bool CIec101DataLayer::admitMaintenance(uint8_t type)
{
    const uint8_t cause = m_rxAsdu.getData()[2];
    const uint32_t first = m_rxAsdu.getObjectCount() ? m_rxAsdu.getObjectValue(0) : 0;
    auto verdict = RemoteMaintenance::Check(type, cause, first, m_isMaster, peerAdmitted());
    if (verdict == RemoteMaintenance::Verdict::Accept)
        verdict = RemoteMaintenance::CheckGrant(type, first, Gateway::System::GetMachineGrants());
    if (verdict == RemoteMaintenance::Verdict::NotMaintenance || verdict == RemoteMaintenance::Verdict::Accept)
        return true;
    std::string peer = "unknown peer";
    try {
        peer = RemoteMaintenance::PeerName(*m_protocol->getChannel()->GetPort());
    } catch (const std::exception&) {
    }
    // A request the plant does not grant is warned of at most once a minute
    // for its kind of machine action, as every refused machine action is (the
    // next warning counts the ones between): a client that repeats it writes
    // no journal line per frame.
    std::optional<uint64_t> between = 0;
    if (verdict == RemoteMaintenance::Verdict::NotGranted)
        between = Gateway::System::RefusalWarningDue(*RemoteMaintenance::NeededGrant(type, first));
    if (between)
        LOG4CXX_WARN(m_protocol->GetLogger(), "Remote maintenance refused from "
                                                  << peer << ": type " << static_cast<uint32_t>(type) << " cause "
                                                  << static_cast<uint32_t>(cause) << ", "
                                                  << RemoteMaintenance::Reason(verdict)
                                                  << Gateway::System::RefusedSinceText(*between));
    // The negative confirmation mirrors the request with the refusing cause.
    C101Data reply;
    reply.setSendLimit(m_txAsdu.getSendLimit());
    reply.newMessage(type, m_rxAsdu.isSequence(), m_originatorAddressLength, RemoteMaintenance::NegativeCause(verdict),
                     static_cast<uint32_t>(m_commonAddress), static_cast<uint32_t>(m_commonAddressLength),
                     m_objectAddressLength, m_rxAsdu.getOriginatorAddress());
    if (m_rxAsdu.getObjectCount())
        reply.addObject(m_rxAsdu.getObjectAddress(0), m_rxAsdu.getObjectValue(0), m_rxAsdu.getObjectQuality(0));
    m_priorityAsdus.push_back(reply);
    return false;
}

// ------------------------------------------------------------------ link translation

bool CIec101DataLayer::sendData_linkTranslation(uint32_t requestClass)
{
    std::lock_guard<std::recursive_mutex> hold(m_queueLock);
    if (m_linkTranslationQueues.empty())
        return false;
    auto visit = [&](decltype(m_linkTranslationQueues)::iterator it) {
        if (!LinkTranslate(it->second, requestClass))
            return false;
        m_linkTranslationCursor = std::next(it);
        return true;
    };
    for (auto it = m_linkTranslationCursor; it != m_linkTranslationQueues.end(); ++it)
        if (visit(it))
            return true;
    for (auto it = m_linkTranslationQueues.begin(); it != m_linkTranslationCursor; ++it)
        if (visit(it))
            return true;
    return false;
}

bool CIec101DataLayer::LinkTranslate(std::deque<std::unique_ptr<C101Data>>& queue, uint32_t requestClass)
{
    if (queue.empty())
        return false;
    C101Data& front = *queue.front();
    const bool class1 = front.isClass1Message();
    if (!(requestClass == 0 || (requestClass == 1 && class1) || (requestClass == 2 && !class1)))
        return false;
    LOG4CXX_TRACE(m_protocol->GetLogger(), "Convert data from type " << static_cast<uint32_t>(front.getMessageType())
                                                                     << " on ASDU: " << front.getCommonAddress());
    copyAsduInto(m_txAsdu, front.getCommonAddress(), front);
    if (front.GetNextObjectIndex() >= front.getObjectCount())
        queue.pop_front();
    return true;
}

// Starts message with the source's type, SQ and cause in this layer's field
// lengths and copies the source's objects from its stored index on, as many
// as fit; the index of the first object left behind is stored in the source.
void CIec101DataLayer::copyAsduInto(C101Data& message, uint32_t commonAddress, C101Data& source)
{
    message.setSendLimit(m_txAsdu.getSendLimit());
    message.newMessage(source.getMessageType(), source.isSequence(), m_originatorAddressLength,
                       source.getMessageCause(), commonAddress, static_cast<uint32_t>(m_commonAddressLength),
                       m_objectAddressLength, 0);
    uint32_t i = source.GetNextObjectIndex();
    for (; i < source.getObjectCount(); ++i) {
        if (!message.hasRoomForObject())
            break;
        uint8_t y, mo, d, h, mi, s;
        uint16_t ms;
        bool invalid = false;
        source.getObjectTime(i, y, mo, d, h, mi, s, ms, invalid);
        message.addObject(source.getObjectAddress(i), source.getObjectValue(i), source.getObjectQuality(i), y, mo, d,
                          h, mi, s, ms, invalid);
    }
    source.SetNextObjectIndex(i);
}
