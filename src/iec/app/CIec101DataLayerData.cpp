// What the 101/104 application layer receives (commands, set-points, clock
// synchronisation, setup data, redirection, process data of a device) and
// what it packs for a control centre (input events, command confirmations,
// class polls of an unbalanced link).

#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/logger.h>

#include "object/FractionalMilliseconds.h"
#include "core/retranslation/Messages.h"
#include "core/retranslation/Translator.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "iec/CIecLinkLayer.h"
#include "iec/IecScaling.h"
#include "iec/app/CIec101DataLayer.h"
#include "iec/app/Iec101Values.h"
#include "iec/app/IecTableAccess.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/CommandRules.h"
#include "protocol/QualityRules.h"
#include "protocol/StatusLines.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "object/log/NErrorLogger.h"
#include "system/PairOrders.h"
#include "system/grants/MachineGrants.h"
#include "system/tasks/ErrTaskIo.h"

namespace pt = boost::posix_time;
namespace V = Iec101Values;
namespace T = IecTableAccess;

// Packs a command's answer into one flags octet: bits 0-1 the state, bit 2 select, bit 3 negative,
// bit 4 termination, bit 5 activation. A positive confirmation of an execute with state 2 gives
// 0x02 | 0x20 = 0x22, its termination 0x32. procEvent_digitalOutputResponse takes the same bits
// apart on the way to a centre, so both must keep one layout.
void CIec101DataLayer::digitalOutputResponseToCore(uint32_t index, uint8_t state, bool select, bool negative,
                                                   bool termination, bool activation)
{
    protToCore::SEventDigitalOutputResponse message;
    message.setIndex(index);
    message.setFlags(static_cast<uint8_t>((state & 0x03) | (select ? 0x04 : 0) | (negative ? 0x08 : 0) |
                                          (termination ? 0x10 : 0) | (activation ? 0x20 : 0)));
    toCore(message);
}

// ------------------------------------------------------------------ commands

void CIec101DataLayer::procData_interrogationCommand()
{
    // Serves both roles, told apart by the cause: an activation or deactivation is a centre's
    // request to this station, the confirmations and terminations are a device's answers to an
    // interrogation this side asked for. The qualifier in the low octet selects the kind, 20 being
    // the station interrogation, 35 and 36 the reads of setup data.
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    const uint32_t q = m_rxAsdu.getObjectValue(0) & 0xFF;
    // Any cause but an activation counts as the device's reaction to the station interrogation, a
    // negative confirmation too, so the wait for a confirmation ends here before the cause is
    // looked at in detail.
    if (q == 20 && m_rxAsdu.getMessageCause() != V::CauseActivation)
        m_giAwaitingConfirmation = false;
    switch (m_rxAsdu.getMessageCause()) {
    case V::CauseActivation: {
        LOG4CXX_DEBUG(logger, "Activate interrogation ... " << q);
        if (q == 20)
            StatusLines::Line(logger, "Received GI request");
        // A new request with qualifier 35 reads the setup data from its beginning again, whatever
        // an earlier read had reached.
        if (q == 35)
            m_setupReadOffset = 0;
        bool appended = false;
        {
            // The list holds one entry per qualifier. A request for a qualifier that is still in
            // it restarts that entry and hands it to the connection and originator that asked
            // last; only an unknown qualifier adds one. IsDataImpl reads the list under the same
            // lock.
            std::lock_guard<std::recursive_mutex> hold(m_stateLock);
            auto it = m_interrogationStatus.begin();
            for (; it != m_interrogationStatus.end(); ++it)
                if (it->qualifier == q)
                    break;
            if (it != m_interrogationStatus.end()) {
                it->state = 0;
                it->unsolicited = false;
                it->counter = 0;
                it->connection = servingConnection();
                it->originator = m_rxAsdu.getOriginatorAddress();
            } else {
                SInterrogationStatus entry;
                entry.qualifier = static_cast<uint8_t>(q);
                entry.connection = servingConnection();
                entry.originator = m_rxAsdu.getOriginatorAddress();
                m_interrogationStatus.push_back(entry);
                appended = true;
            }
        }
        // The core is called after the lock is released, and only for an entry that was just
        // added. A centre that repeats its request while the first is still listed restarts the
        // entry but causes no second refresh of all values through the gateway.
        if (appended && q == 20 && m_protocol->isGiForwarding() && m_gatewayInitialized)
            if (IGatewayCore* core = m_protocol->getGateway())
                core->RefreshAllValues(m_protocol);
        break;
    }
    case V::CauseActivationTerm:
        LOG4CXX_DEBUG(logger, "Terminate interrogation ... " << q);
        if (q == 20)
            m_giWatch.Ended();
        // The end of a setup read goes on as a block without bytes, placed at m_nextSetupIndex,
        // the position procData_setupData left behind its last block. Qualifier 35 uses template 5
        // and 36 uses template 4, the same templates that carried the data for these causes.
        if (q == 35) {
            Retranslate(std::make_unique<Retranslation2::SetupDataTemplate<5>>(m_nextSetupIndex));
            m_setupReadPending = false;
        } else if (q == 36) {
            Retranslate(std::make_unique<Retranslation2::SetupDataTemplate<4>>(m_nextSetupIndex));
            m_setupReadPending = false;
        } else {
            // With any other qualifier the termination means the values asked for have arrived,
            // and the protocol reports itself initialised.
            sendProtocolInitialized();
        }
        break;
    case V::CauseNegativeCon:
        LOG4CXX_DEBUG(logger, "Negative interrogation confirmation ... " << q);
        // A device that refuses the station interrogation is asked again after five seconds,
        // unless another request is already marked in m_giRequested or there is no request task to
        // start.
        if (q == 20 && !m_giRequested && m_giRequestTask)
            m_giRequestTask->StartFromNow(pt::seconds(5));
        break;
    case V::CauseDeactivation:
        if (!m_isMaster) {
            // The interrogation of that qualifier stops without its
            // termination, confirmed positively; with none to stop the
            // confirmation is negative.
            std::lock_guard<std::recursive_mutex> hold(m_stateLock);
            auto it = m_interrogationStatus.begin();
            while (it != m_interrogationStatus.end() && it->qualifier != q)
                ++it;
            const bool running = it != m_interrogationStatus.end();
            LOG4CXX_INFO(logger, "Interrogation type " << q << (running ? " deactivated" : " not running, deactivation refused"));
            // The iterator found above is only good while the lock is held, so search and removal
            // share one hold of it. The answer depends on what the search found, not on the list
            // after the removal.
            if (running)
                removeInterrogation(it);
            // 0x40 is the P/N bit of the cause octet: deactivation confirmation 9 goes out as 9
            // when an entry was removed and as 0x49 when there was none.
            mirror(running ? V::CauseDeactivationCon : 0x40 | V::CauseDeactivationCon);
            break;
        }
        LOG4CXX_DEBUG(logger, "Interrogation " << q << " activation confirmation... ");
        break;
    case V::CauseActivationCon:
    case V::CauseDeactivationCon:
        LOG4CXX_DEBUG(logger, "Interrogation " << q << " activation confirmation... ");
        break;
    default:
        // A controlled station has to answer a cause it does not know with a refusal. A master has
        // nobody to refuse to and only logs it.
        if (!m_isMaster) {
            refuse(V::CauseUnknownCause);
            break;
        }
        LOG4CXX_DEBUG(logger, "Interrogation " << q << " activation confirmation... ");
        break;
    }
}

void CIec101DataLayer::procData_timeSyncronisation()
{
    // Two uses share this message. A device's spontaneous clock synchronisation only leaves its
    // fields in m_receivedClockSync and sets no clock; a centre's activation sets the clock
    // through the channel and leaves a confirmation to be sent. Other causes change nothing here.
    const uint8_t cause = m_rxAsdu.getMessageCause();
    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    bool invalid = false;
    if (cause == V::CauseSpontaneous && m_isMaster) {
        const SClockFields& t = m_receivedClockSync = ObjectClock(m_rxAsdu, 0, invalid);
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "Recv spontaneous timesync: "
                                                   << int(uint8_t(t.year)) << "-" << int(uint8_t(t.month)) << "-"
                                                   << int(uint8_t(t.day)) << " " << int(uint8_t(t.hour)) << ":"
                                                   << int(uint8_t(t.minute)) << ":" << int(uint8_t(t.second)) << "."
                                                   << t.millisecond);
        return;
    }
    if (cause != V::CauseActivation) {
        // A controlled station takes a clock synchronisation only as an
        // activation.
        if (!m_isMaster)
            refuse(V::CauseUnknownCause);
        return;
    }
    // The pending field carries the verdict as well: 1 is a positive confirmation, 2 a negative
    // one, 0 none. It starts positive and notSet turns it to 2 on each way out that fails.
    // IsDataImpl reports a class 1 message as long as it is not 0.
    m_clockSyncConfirmationPending = 1;
    // The confirmation is built in a later step, when m_rxAsdu may hold another message, so the
    // originator it has to go back to is kept now.
    m_clockSyncOriginator = m_rxAsdu.getOriginatorAddress();
    // The clock is set, through the core and its clock seam, before the
    // confirmation is built: the confirmation is positive only when it was
    // set (or, with machine.log-only, the setting logged); otherwise it is
    // negative and one line says why.
    auto notSet = [&](const std::string& why) {
        m_clockSyncConfirmationPending = 2;
        if (!why.empty())
            peerMistake(MistakeClockNotSet, "Clock synchronisation by the centre not carried out: " + why);
    };
    // The checks run from the setup to the machine: first whether this protocol takes time from
    // its centre at all, then whether the process may set the clock, and only then the time
    // itself. Each failure leaves the confirmation negative and ends the method before the clock
    // is touched.
    if (!IsTimeSource()) {
        notSet(m_protocol->IsTimeSyncSourceGiven()
                   ? "the setup takes no time from its centre (TimeSync isEnabled false)"
                   : "the port takes no time from its centre (time-sync-receiving)");
        return;
    }
    // Not granted: the grant's own warning says why.
    if (!Gateway::System::RequireGrant(Gateway::System::MachineAction::Clock, "Clock synchronisation by the centre")) {
        notSet("");
        return;
    }
    pt::ptime utc;
    // One handler covers each way the time can be unusable: the invalid mark, a date that does not
    // exist and a local time the zone cannot place. Year 24, month 2, day 30 becomes 2024-02-30,
    // the date constructor throws, and the centre gets a negative confirmation with the reason
    // logged.
    try {
        m_rxAsdu.getObjectTime(0, y, mo, d, h, mi, s, ms, invalid);
        if (invalid)
            throw std::runtime_error("marked invalid");
        const boost::gregorian::date date(2000 + y, mo, d);
        const pt::time_duration tod = pt::hours(h) + pt::minutes(mi) + pt::seconds(s) + pt::milliseconds(ms);
        utc = pt::ptime(date, tod);
        // Without a time zone the fields are taken as UTC as they stand. With one they are local
        // time, and EXCEPTION_ON_ERROR makes the conversion throw for an hour the zone skips or
        // has twice at a season change, instead of picking one reading of it.
        if (m_protocol->getTimeZone())
            utc = boost::local_time::local_date_time(date, tod, m_protocol->getTimeZone(),
                                                     boost::local_time::local_date_time::EXCEPTION_ON_ERROR)
                      .utc_time();
    } catch (const std::exception& e) {
        notSet(std::string("the time it carries is not usable (") + e.what() + ")");
        return;
    }
    CChannel* channel = m_protocol->getChannel();
    // TakeTime answers with an empty text on success and the reason otherwise. A protocol without
    // a channel is given a reason too, so it cannot end in a positive confirmation.
    const std::string failure = channel ? channel->TakeTime(m_protocol, utc) : "the protocol has no channel";
    if (!failure.empty())
        notSet(failure);
}

bool CIec101DataLayer::IsTimeSource() const
{
    // The XML setup's word holds where it gives one: TimeSync isEnabled
    // true makes the protocol a time source, false keeps it from being one
    // whatever the binary setup says. Without it, a controlled station takes
    // its centre's time unless its port refuses it (time-sync-receiving
    // false).
    if (m_protocol->IsTimeSyncSource())
        return true;
    // Reaching this line means the setup does not make the protocol a time source. If the setup
    // did give a word, that word was false and settles it; a master has no centre to take time
    // from.
    if (m_isMaster || m_protocol->IsTimeSyncSourceGiven())
        return false;
    const CSetupProtocol* setup = m_protocol->getSetup();
    const auto* general =
        setup ? dynamic_cast<const CSetupGeneralConf*>(setup->getSetupByType(CSetupProtocolConfBase::GeneralConf))
              : nullptr;
    // A setup without the general part gives no basis for taking the centre's time, so null
    // answers false rather than falling back to a default of true.
    return general != nullptr && !general->isTimeSyncReceivingDisabled();
}

void CIec101DataLayer::procData_digitalOutputCommand(uint8_t type)
{
    // Commands pass through here in two directions. Activation and deactivation come from a centre
    // and are looked up in the slave configuration, then go to the core as a command;
    // confirmations and terminations come from a device, are looked up in the master configuration
    // and go to the core as a response.
    const uint8_t octet = static_cast<uint8_t>(m_rxAsdu.getObjectQuality(0));
    const uint8_t state = V::CommandState(type, octet);
    const bool select = V::CommandSelect(octet);
    const uint8_t qu = V::CommandQualifier(octet);
    const uint32_t address = m_rxAsdu.getObjectAddress(0);
    const uint8_t cause = m_rxAsdu.getMessageCause();
    switch (cause) {
    case V::CauseActivation:
    case V::CauseDeactivation: {
        // The pair's force addresses are taken out before the output search, so on a controlled
        // station an output configured at such an address is not reached by a command.
        if (!m_isMaster && Gateway::System::IsPairForceAddress(address)) {
            pairForceCommand(type, state, select, cause, address);
            return;
        }
        const int32_t p = m_slaveConfiguration->searchDoObjectByAddress(address);
        if (p < 0) {
            // No output of the station at that address (an input's address
            // among them): nothing is operated.
            if (!m_isMaster)
                refuse(V::CauseUnknownObjectAddress);
            return;
        }
        if (cause == V::CauseDeactivation && !select && !m_isMaster) {
            // An execute is carried out when it arrives: there is nothing
            // left to stop. A withdrawn select goes to the core.
            LOG4CXX_INFO(m_protocol->GetLogger(), "Command to " << address << " already carried out, deactivation refused");
            mirror(0x40 | V::CauseDeactivationCon);
            return;
        }
        // Type, qualifier and originator of the command are written into the output's own
        // configuration before the core hears of it. procEvent_digitalOutputResponse reads them
        // back to build a confirmation that mirrors the command. There is one set per output: a
        // later command to the same output replaces the values of an earlier one.
        T::OutputConf conf = T::Output(*m_slaveConfiguration, static_cast<uint32_t>(p));
        conf.word0[1] = type;
        conf.qualifier = qu;
        conf.word2[0] = m_rxAsdu.getOriginatorAddress();
        T::SetOutput(*m_slaveConfiguration, static_cast<uint32_t>(p), conf);
        protToCore::SEventDigitalOutputCommand message;
        message.setIndex(m_slaveConfiguration->getDoObjectId(static_cast<uint32_t>(p)));
        // Bits 0-1 hold the state, bit 2 select, bit 3 activation, bits 5-6 the low two bits of
        // the qualifier. State 2, execute, activation, qualifier 1 gives 0x02 | 0x08 | 0x20 =
        // 0x2A. Bit 3 means activation here but negative in the flags of a response, so the two
        // layouts must not be mixed.
        message.setFlags(static_cast<uint8_t>((state & 0x03) | (select ? 0x04 : 0) |
                                              (cause == V::CauseActivation ? 0x08 : 0) | ((qu & 0x03) << 5)));
        toCore(message);
        // The station now owes the centre an answer for this output. The debt is noted per object
        // id and settled by commandAnswered when the core's response is packed.
        if (!m_isMaster) {
            std::lock_guard<std::recursive_mutex> hold(m_stateLock);
            commandOwed(true, m_slaveConfiguration->getDoObjectId(static_cast<uint32_t>(p)));
        }
        return;
    }
    case V::CauseActivationCon:
    case V::CauseActivationTerm:
    case V::CauseNegativeCon:
    case V::CauseNegativeTerm: {
        const int32_t p = m_masterConfiguration->searchDoObjectByAddress(address);
        if (p < 0)
            return;
        // The wait ends with the confirmation, positive or negative. A termination comes after it
        // and finds the entry already gone, so it leaves the map alone. The entry was made by
        // procEvent_digitalOutputCommand under the same object id.
        if (cause == V::CauseActivationCon || cause == V::CauseNegativeCon)
            m_commandsAwaitingConfirmation.erase(m_masterConfiguration->getDoObjectId(static_cast<uint32_t>(p)));
        // The four causes fold into two flags. A negative termination sets both negative and
        // termination, so state 2 of an execute reaches the core as 0x02 | 0x08 | 0x10 | 0x20 =
        // 0x3A.
        digitalOutputResponseToCore(m_masterConfiguration->getDoObjectId(static_cast<uint32_t>(p)), state, select,
                                    cause == V::CauseNegativeCon || cause == V::CauseNegativeTerm,
                                    cause == V::CauseActivationTerm || cause == V::CauseNegativeTerm, true);
        return;
    }
    case V::CauseDeactivationCon:
    case V::CauseNegativeDeactivationCon: {
        // The device's answer to a withdrawn command goes on with its own
        // P/N bit: positive when it withdrew the command, negative when it
        // had nothing to withdraw.
        const int32_t p = m_masterConfiguration->searchDoObjectByAddress(address);
        if (p < 0)
            return;
        m_commandsAwaitingConfirmation.erase(m_masterConfiguration->getDoObjectId(static_cast<uint32_t>(p)));
        digitalOutputResponseToCore(m_masterConfiguration->getDoObjectId(static_cast<uint32_t>(p)), state, select,
                                    cause == V::CauseNegativeDeactivationCon, false, false);
        return;
    }
    default:
        if (!m_isMaster) {
            refuse(V::CauseUnknownCause);
            return;
        }
        // The range runs from the unknown type, 44, to the unknown object address, 47, and needs
        // the P/N bit. Cause 0x6F is 0x40 | 47 and counts as a refusal; a plain 47 without the bit
        // is ignored.
        if ((cause & 0x40) != 0 && (cause & 0x3F) >= V::CauseUnknownType &&
            (cause & 0x3F) <= V::CauseUnknownObjectAddress) {
            // The device refused the command with its mirror: that is the
            // command's negative confirmation.
            const int32_t p = m_masterConfiguration->searchDoObjectByAddress(address);
            if (p >= 0) {
                m_commandsAwaitingConfirmation.erase(m_masterConfiguration->getDoObjectId(static_cast<uint32_t>(p)));
                digitalOutputResponseToCore(m_masterConfiguration->getDoObjectId(static_cast<uint32_t>(p)), state,
                                            select, true, false, true);
            }
        }
        return;
    }
}

// The pair's force: a single command of a centre the plant grants it, at
// a side's force address (Gateway::System::PairOrders.h): ON forces that
// side, OFF ends its force. An execute only; what the pair takes is
// confirmed (7+) and terminated (10+) at once, since the order is carried out
// by the pair's voter, and a side that yields ends this connection's data
// transfer. A centre not granted it, or a pair that cannot take it now, gets
// 7-; another type 44-; a select 7-; a deactivation 9- (nothing to stop).
void CIec101DataLayer::pairForceCommand(uint8_t type, uint8_t state, bool select, uint8_t cause, uint32_t address)
{
    const std::string what = "pair force " + std::to_string(address);
    // 45 is the single command and 58 the same with a time tag. The type is tested first, so a
    // double command gets 44- even when it is a deactivation or a select.
    if (type != 45 && type != 58) {
        commandRefused(0x40 | V::CauseUnknownType, what + ": a single command only");
        return;
    }
    if (cause == V::CauseDeactivation) {
        mirror(0x40 | V::CauseDeactivationCon);
        return;
    }
    if (select) {
        commandRefused(0x40 | V::CauseActivationCon, what + ": an execute only, no select");
        return;
    }
    // State 2 is ON and asks for the force, any other state ends it. The port name tells the pair
    // which centre is asking; an empty answer means there is no pair, and is refused further down
    // with that text.
    const auto answer = Gateway::System::CentrePairOrder(m_protocol->getPortName(), address, state == 2);
    if (answer && answer->verdict == Gateway::System::PairOrderVerdict::Done) {
        // Both answers leave from here, confirmation before termination, because the order is
        // complete as soon as the pair has taken it. No response from the core follows that could
        // trigger the termination later.
        mirror(V::CauseActivationCon);
        mirror(V::CauseActivationTerm);
        return;
    }
    commandRefused(0x40 | V::CauseActivationCon, what + ": " + (answer ? answer->why : std::string("no pair")));
}

void CIec101DataLayer::procData_analogOutputCommand()
{
    // A centre's request goes through two loops over its objects: the first only checks and can
    // refuse the whole message, the second writes. A device's confirmations skip the first loop
    // and use the second to find the output and pass the response on. The cause decides which it
    // is.
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    LOG4CXX_DEBUG(logger, "procData_analogOutputCommand()");
    const uint8_t type = m_rxAsdu.getMessageType();
    const bool select = V::CommandSelect(static_cast<uint8_t>(m_rxAsdu.getObjectQuality(0)));
    const uint8_t cause = m_rxAsdu.getMessageCause();
    if (!m_isMaster) {
        // A controlled station lets through the six causes that the second loop can act on and
        // refuses the rest with an unknown cause. A master does not refuse; a cause it does not
        // handle falls out of the last switch without effect.
        switch (cause) {
        case V::CauseActivation:
        case V::CauseDeactivation:
        case V::CauseActivationCon:
        case V::CauseActivationTerm:
        case V::CauseNegativeCon:
        case V::CauseNegativeTerm:
            break;
        default:
            refuse(V::CauseUnknownCause);
            return;
        }
    }
    // The output at an object address: a slave link (with the set-point
    // type of its object), else a master link (type 0: not checked).
    struct Output {
        float min = 0, max = 0;
        uint32_t object = 0;
        uint8_t type = 0;
        Gateway::Commands::SetpointShape shape;
    };
    // Slave links are tried first. Their search throws when the address is not there, and the
    // empty handler lets the master links have their turn; only when both fail is the answer
    // false. An output at the same address in both is therefore taken as a slave link.
    auto find = [&](uint32_t a, Output& out) {
        try {
            const CSetupSlaveObjects& links = m_protocol->GetSlaveObjectsSetup();
            const auto& link = links.findAnalogOutputByAddress(a);
            out = Output{link.rawMin, link.rawMax, link.hasObject() ? link.objectIndex : 0,
                         SlaveSetpointType(links.object(link)), Gateway::Commands::ShapeOf(links, link)};
            return true;
        } catch (const std::exception&) {
        }
        try {
            const auto& link = m_protocol->GetMasterObjectsSetup().findAnalogOutputByAddress(a);
            // A master link gets type 0 and an empty shape. Type 0 switches off the type check,
            // the range check and the debt to the centre further down.
            out = Output{link.rawMin, link.rawMax, link.object ? link.object->getIndex() : 0, 0, {}};
            return true;
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger, "AO master addr: " << a << " err: " << e.what());
            return false;
        }
    };
    if (!m_isMaster && (cause == V::CauseActivation || cause == V::CauseDeactivation)) {
        // A request is checked whole before anything of it is written: an
        // unknown address (47) or a set-point of another type than its
        // output's (44) refuses it all.
        for (uint32_t i = 0; i < m_rxAsdu.getObjectCount(); ++i) {
            const uint32_t a = m_rxAsdu.getObjectAddress(i);
            // On an I/O board the objects from the first address above 10000 on are left out. The
            // writing loop stops at the same place, so an object that was not checked here is not
            // written there either.
            if (m_ioBoard && a > 10000)
                break;
            Output out;
            if (Gateway::System::IsPairForceAddress(a)) {
                // The pair's force takes a single command only.
                commandRefused(0x40 | V::CauseUnknownType, "Set-point of type " + std::to_string(type) +
                                                               " to address " + std::to_string(a) +
                                                               ": the pair's force takes a single command only");
                return;
            }
            if (!find(a, out)) {
                commandRefused(0x40 | V::CauseUnknownObjectAddress, "Set-point of type " + std::to_string(type) +
                                                                        " to address " + std::to_string(a) +
                                                                        ": no set-point output at the address");
                return;
            }
            // The expected type comes from SlaveSetpointType. An output set to type 49 that
            // receives a set-point of type 50 refuses the message, because the same 32 bits would
            // be read as a different number.
            if (out.type != 0 && out.type != type) {
                commandRefused(0x40 | V::CauseUnknownType,
                               "Set-point of type " + std::to_string(type) + " to address " + std::to_string(a) +
                                   ": " + Gateway::Commands::RefusalText(Gateway::Commands::Refusal::WrongType));
                return;
            }
            // The magnitude rule of every road: a value beyond the output's
            // range is refused (negative confirmation), never limited.
            Gateway::Commands::DatabaseSetpoint setpoint;
            // Only an activation has a value that will be used. A deactivation skips the range
            // rule, so it is answered as a deactivation and not refused for the number it happens
            // to carry.
            const Gateway::Commands::Refusal refusal =
                out.type != 0 && cause == V::CauseActivation
                    ? Gateway::Commands::Setpoint(out.shape, CentreSetpoint(type, m_rxAsdu.getObjectValue(i)), setpoint)
                    : Gateway::Commands::Refusal::None;
            if (refusal != Gateway::Commands::Refusal::None) {
                commandRefused(0x40 | V::CauseActivationCon,
                               "Set-point " + std::to_string(CentreSetpoint(type, m_rxAsdu.getObjectValue(i))) +
                                   " to address " + std::to_string(a) + ": " + Gateway::Commands::RefusalText(refusal));
                return;
            }
        }
        // This stands after the checks on purpose of the answer's meaning: a deactivation for an
        // address that does not exist gets 47-, and only one for a real output gets 9-.
        if (cause == V::CauseDeactivation) {
            // A set-point is written when it arrives: there is nothing left
            // to stop.
            LOG4CXX_INFO(logger, "Set-point already carried out, deactivation refused");
            mirror(0x40 | V::CauseDeactivationCon);
            return;
        }
    }
    // From here on values are handed to the protocol object by object. A centre's activation
    // arrives here only when the loop above accepted the objects it covers, so one wrong object
    // keeps the others from being written as well.
    for (uint32_t i = 0; i < m_rxAsdu.getObjectCount(); ++i) {
        const uint32_t a = m_rxAsdu.getObjectAddress(i);
        LOG4CXX_DEBUG(logger, "procData_analogOutputCommand() addr: " << a);
        if (m_ioBoard && a > 10000)
            return;
        Output out;
        if (!find(a, out)) {
            // A confirmation from a device for an output not configured.
            peerMistake(V::CauseUnknownObjectAddress, "AO master addr: " + std::to_string(a) + " err: no analog output link");
            continue;
        }
        float min = out.min, max = out.max;
        const uint32_t object = out.object;
        if (min > max)
            max = min;
        bool normalised = false;
        // This reading scales the raw value by the link's own range and serves the device's
        // confirmations and outputs of type 0. For a centre's activation on a slave link the
        // result is replaced just below.
        float v = V::ReceivedSetpoint(type, m_rxAsdu.getObjectValue(i), min, max, normalised);
        if (!m_isMaster && cause == V::CauseActivation && out.type != 0) {
            // A centre's set-point: the database's value by the rule every
            // road shares (checked above).
            Gateway::Commands::DatabaseSetpoint setpoint;
            // The returned refusal is not looked at: the checking loop called the same rule with
            // the same shape and value and would have ended the method.
            Gateway::Commands::Setpoint(out.shape, CentreSetpoint(type, m_rxAsdu.getObjectValue(i)), setpoint);
            v = setpoint.value;
            normalised = setpoint.normalised;
        }
        LOG4CXX_DEBUG(logger, "AO: " << object << " val: " << v << " msg cause: " << static_cast<uint32_t>(cause));
        switch (cause) {
        case V::CauseActivation:
            // Kept per output, because the answer is sent later and has to carry the originator of
            // the request. A newer set-point to the same output replaces it.
            m_setpointOriginators[object] = m_rxAsdu.getOriginatorAddress();
            m_protocol->AddAnalogOutputCommand(object, v, select, normalised, true);
            if (!m_isMaster && out.type != 0) {
                std::lock_guard<std::recursive_mutex> hold(m_stateLock);
                commandOwed(false, object);
            }
            break;
        case V::CauseActivationCon:
        case V::CauseActivationTerm:
        case V::CauseNegativeCon:
        case V::CauseNegativeTerm: {
            // The response number joins the S/E bit and the cause. A select gives 0 when confirmed
            // and 1 for the other three causes. An execute gives 2 confirmed, 3 refused, 4
            // terminated, 5 terminated negatively.
            int32_t response = 0;
            if (select)
                response = cause == V::CauseActivationCon ? 0 : 1;
            else
                response = cause == V::CauseActivationCon ? 2
                           : cause == V::CauseActivationTerm ? 4
                           : cause == V::CauseNegativeCon ? 3
                                                          : 5;
            m_protocol->AddAnalogOutputResponse(object, v, normalised, response);
            m_protocol->AckAnalogOutputCommand(object);
            break;
        }
        default:
            break;
        }
    }
}

// Turns the raw 32 bits of an object into the number the centre meant. Types 48 and 49 use the low
// 16 bits as a signed value, so 0xFFFF with type 49 is -1 and not 65535. Type 50 carries the bits
// of a float, where 0x3F800000 is 1.0; they are copied rather than converted. Other types give 0.
double CIec101DataLayer::CentreSetpoint(uint8_t typeId, uint32_t raw)
{
    switch (typeId) {
    case 48:
        return V::FromNormalised(static_cast<int16_t>(raw & 0xFFFF));
    case 49:
        return static_cast<int16_t>(raw & 0xFFFF);
    case 50: {
        float v;
        std::memcpy(&v, &raw, sizeof v);
        return v;
    }
    default:
        return 0.0;
    }
}

// Subtype 1 stands for the scaled set-point 49, 2 for the short float 50, anything else for the
// normalised 48. A null object, or one that is no analog output, also ends at 48. The result is
// never 0, which is why 0 can mark a master link in procData_analogOutputCommand.
uint8_t CIec101DataLayer::SlaveSetpointType(const CSetupObjectBase* object)
{
    const auto* output = dynamic_cast<const CSetupObjectAnalogOutput*>(object);
    const int32_t subType = output ? output->getSlaveSubType() : 0;
    return subType == 1 ? 49 : subType == 2 ? 50 : 48;
}

void CIec101DataLayer::procData_ioModuleSetupData()
{
    // Gathers the objects as pairs of address and 16-bit value and passes them on as one message.
    // The upper half of an object's value is cut off. Template 7 is also what procData_setupData
    // uses for the pairs of causes 36 and 96.
    auto message = std::make_unique<Retranslation2::IoModuleSetupDataTemplate<7>>();
    for (uint32_t i = 0; i < m_rxAsdu.getObjectCount(); ++i) {
        LOG4CXX_DEBUG(m_protocol->GetLogger(), "index: " << i << " address: " << m_rxAsdu.getObjectAddress(i));
        message->SetValue(m_rxAsdu.getObjectAddress(i), static_cast<uint16_t>(m_rxAsdu.getObjectValue(i)));
    }
    Retranslate(std::move(message));
}

void CIec101DataLayer::procData_setupData()
{
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    // Each block that arrives restarts the timer, including blocks that are dropped below, so the
    // time is measured from the last sign of the device and not from the start of the read.
    m_setupReadTimer.Restart();
    const uint32_t n = m_rxAsdu.getObjectCount();
    // Object addresses count 16-bit words while the setup data is counted in bytes. A block that
    // starts at address 10 therefore starts at byte 20. An empty message has no first address to
    // ask for and gets 0.
    const uint32_t e = n ? 2 * m_rxAsdu.getObjectAddress(0) : 0;
    const uint8_t cause = m_rxAsdu.getMessageCause();
    // For a sequence: only the first address matters and the values follow without gaps. Each
    // value yields two bytes, low byte first, so 0x1234 is added as 0x34, 0x12. The next index has
    // to be worked out before the message is moved away, since it needs the message's count.
    auto bytes = [&](auto message) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t value = m_rxAsdu.getObjectValue(i);
            message->AddByte(static_cast<uint8_t>(value & 0xFF));
            message->AddByte(static_cast<uint8_t>((value >> 8) & 0xFF));
        }
        m_nextSetupIndex = e + message->GetCount();
        Retranslate(std::move(message));
    };
    // For objects that each have their own address: they are passed on as pairs and leave
    // m_nextSetupIndex as it was, because they mark no position in a running block.
    auto entries = [&](auto message) {
        for (uint32_t i = 0; i < n; ++i) {
            LOG4CXX_DEBUG(logger, "index: " << i << " address: " << m_rxAsdu.getObjectAddress(i));
            message->SetValue(m_rxAsdu.getObjectAddress(i), static_cast<uint16_t>(m_rxAsdu.getObjectValue(i)));
        }
        Retranslate(std::move(message));
    };
    switch (cause) {
    case 35:
        LOG4CXX_DEBUG(logger, "recv index: " << e << " count: " << n);
        if (n == 0)
            return;
        // The bytes of a read are placed by the first address alone. Objects with separate
        // addresses could have gaps between them and would land in the wrong places, so such a
        // block is logged and dropped.
        if (!m_rxAsdu.isSequence()) {
            LOG4CXX_ERROR(logger, "setupData, not subsequent addressing");
            return;
        }
        bytes(std::make_unique<Retranslation2::SetupDataTemplate<5>>(e));
        return;
    // The confirmation of written setup data uses its own templates, 8 for pairs and 6 for a
    // block. Unlike causes 35, 36 and 96 it is passed on even when it holds no object.
    case 7:
        if (!m_rxAsdu.isSequence())
            entries(std::make_unique<Retranslation2::IoModuleSetupDataTemplate<8>>());
        else
            bytes(std::make_unique<Retranslation2::SetupDataTemplate<6>>(e));
        return;
    case 36:
    case 96:
        LOG4CXX_DEBUG(logger, "recv index: " << e << " count: " << n);
        if (n == 0)
            return;
        if (!m_rxAsdu.isSequence())
            entries(std::make_unique<Retranslation2::IoModuleSetupDataTemplate<7>>());
        else
            bytes(std::make_unique<Retranslation2::SetupDataTemplate<4>>(e));
        return;
    default:
        return;
    }
}

void CIec101DataLayer::RedirectData(uint32_t device)
{
    // Points the retranslation of this protocol at another device. Success and failure both end
    // with a confirmation to be sent, and the target in it tells them apart: the device's number
    // when it worked, 0 when it did not.
    try {
        IGatewayCore* core = m_protocol->getGateway();
        if (!core)
            throw std::runtime_error("not connected to target");
        TranslationTarget(core->FindRetranslationTarget(device));
        // Set only after the target was found and taken over. Anything thrown before this line
        // ends in the handler, which puts 0 here, so the confirmation does not name a device that
        // is not in use.
        m_redirectionTarget = device;
        LOG4CXX_INFO(m_protocol->GetLogger(), "Redirect data to " << device);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_protocol->GetLogger(), "Data redirect request failed, " << e.what());
        m_redirectionTarget = 0;
    }
    // PollClass1 sends the confirmation when the core's queue is empty and then clears this flag.
    // Until then IsDataImpl reports class 1 data.
    m_redirectConfirmationPending = true;
}

// ------------------------------------------------------------------ process data

bool CIec101DataLayer::GetObjectTimeTag(pt::ptime& utc, C101Data& message, int32_t index, bool& invalid)
{
    // Reads the time tag of one object and turns it into UTC. Without a tag it answers false and
    // leaves utc alone. With a tag the answer is true even if the tag is unusable: then utc is the
    // present system time and invalid is set.
    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    invalid = false;
    bool summer = false;
    const int kind = message.getObjectTime(static_cast<uint32_t>(index), y, mo, d, h, mi, s, ms, invalid, &summer);
    if (kind == 0)
        return false;
    SClockFields t;
    // A short tag lacks the larger fields, such as year or hour. They arrive as kNoField and
    // become -1, the mark completeTimeFields works on.
    auto field = [](uint8_t v) { return v == C101Data::kNoField ? int8_t(-1) : static_cast<int8_t>(v); };
    t.year = field(y);
    t.month = field(mo);
    t.day = field(d);
    t.hour = field(h);
    t.minute = field(mi);
    t.second = field(s);
    t.millisecond = ms;
    // This has to come before the date is built: a month or day still at -1 would make the
    // constructor throw and cost the object its own time.
    completeTimeFields(t);
    try {
        const boost::gregorian::date date(2000 + t.year, t.month, t.day);
        const pt::time_duration tod =
            pt::hours(t.hour) + pt::minutes(t.minute) + pt::seconds(t.second) + pt::milliseconds(t.millisecond);
        const pt::ptime local(date, tod);
        // In the hour that repeats when summer time ends, a CP56 tag with its
        // summer-time bit set is the first pass. Without the bit the present
        // season decides, as for a device that never sets it: a tag of the
        // second pass cannot come while it is still summer time.
        utc = m_protocol->localTimeToUtc(local.date(), local.time_of_day(),
                                         kind == 7 && summer ? std::optional<bool>(true) : std::nullopt);
    } catch (const std::exception& e) {
        // The value itself is still good, so it is kept with the time of its arrival and the
        // invalid mark instead of being thrown away with its tag.
        utc = CProtocol::getUtcTime();
        invalid = true;
        // A device's time tag that is no date: its mistake.
        peerMistake(MistakeTimeTag, std::string("time conversion failed, using SystemTime with TimeInv: ") + e.what());
    }
    return true;
}

template <class Input>
void CIec101DataLayer::storeReceived(Input& input, uint32_t object, uint8_t cause)
{
    // The common last step of the three input types. Cause 3 marks the value as spontaneous, cause
    // 20 as an answer to the station interrogation; other causes leave both false. The second
    // parameter is the object's place in the received message, not its address or database number.
    input.spontaneous = cause == 3;
    input.interrogated = cause == 20;
    // The result is not needed: without a tag input.time keeps the value it was created with, and
    // timeInvalid has been set to false.
    GetObjectTimeTag(input.time, m_rxAsdu, static_cast<int32_t>(object), input.timeInvalid);
    // A time tag keeps whole milliseconds, the resolution of a tag on a line.
    input.time = WholeMilliseconds(input.time);
    m_protocol->StoreInput(input);
}

void CIec101DataLayer::procData_digitalInput()
{
    // Stores the points of a device's message one by one. An address that is not configured is
    // passed over and the rest of the message still counts. The state and the quality bits of a
    // point share one octet, so everything is taken from getObjectQuality.
    const uint8_t type = m_rxAsdu.getMessageType();
    const uint8_t cause = m_rxAsdu.getData()[2];
    const bool single = type == 1 || type == 2 || type == 30;
    for (uint32_t i = 0; i < m_rxAsdu.getObjectCount(); ++i) {
        const int32_t p = m_masterConfiguration->searchDiObjectByAddress(m_rxAsdu.getObjectAddress(i));
        if (p < 0)
            continue;
        // The watch is told the kind, 0 for digital, and the position in the configuration, not
        // the database number. The analog and counter methods do the same with kinds 1 and 2.
        m_giWatch.Refreshed(0, p);
        if (cause == 20)
            m_giWatch.Answered();
        const uint32_t id = m_masterConfiguration->getDiObjectId(static_cast<uint32_t>(p));
        const uint32_t q = m_rxAsdu.getObjectQuality(i);
        // Single points are moved onto the coding of double points, where 1 is OFF and 2 is ON:
        // bit 0 clear gives 1, set gives 2. A double point keeps its two bits, so 0 and 3, the
        // intermediate and the faulty state, can only come from double points.
        const uint8_t value = single ? static_cast<uint8_t>((q & 0x01) + 1) : static_cast<uint8_t>(q & 0x03);
        const bool nt = (q & 0x40) != 0, inv = (q & 0x80) != 0;
        CProtocol::InputValue input;
        input.kind = CProtocol::InputDigital;
        input.number = id;
        input.state = value;
        input.single = single;
        input.notTopical = nt;
        input.invalid = inv;
        input.substituted = V::IsSubstituted(q);
        input.blocked = V::IsBlocked(q);
        storeReceived(input, i, cause);
    }
}

void CIec101DataLayer::procData_analogInput()
{
    // Works like procData_digitalInput but with a value to decode by type. The overflow flag
    // starts from bit 0 of the quality octet.
    const uint8_t type = m_rxAsdu.getMessageType();
    const uint8_t cause = m_rxAsdu.getData()[2];
    for (uint32_t i = 0; i < m_rxAsdu.getObjectCount(); ++i) {
        const int32_t p = m_masterConfiguration->searchAiObjectByAddress(m_rxAsdu.getObjectAddress(i));
        if (p < 0)
            continue;
        m_giWatch.Refreshed(1, p);
        if (cause == 20)
            m_giWatch.Answered();
        const uint32_t id = m_masterConfiguration->getAiObjectId(static_cast<uint32_t>(p));
        const uint32_t raw = m_rxAsdu.getObjectValue(i);
        const uint32_t q = m_rxAsdu.getObjectQuality(i);
        bool ov = (q & 0x01) != 0, step = false, normalised = true;
        float value = 0;
        // Normalised values and step positions are stored as decoded, with normalised left at
        // true. Scaled values and short floats are in the unit of the device and go through the
        // default branch, which brings them into the range set for the object.
        switch (type) {
        case 9:
        case 10:
        case 34:
            value = V::FromNormalised(static_cast<int16_t>(raw & 0xFFFF));
            break;
        case 5:
        case 6:
        case 32:
            value = V::FromStepPosition(static_cast<uint8_t>(raw), step);
            break;
        default: {
            // Types 11, 12 and 35 carry a signed 16-bit number, so 0xFFFE is -2. What is left is
            // taken as the bits of a float and copied, not converted.
            if (type == 11 || type == 12 || type == 35)
                value = static_cast<float>(static_cast<int16_t>(raw & 0xFFFF));
            else
                std::memcpy(&value, &raw, sizeof value);
            const T::AnalogConf range = T::Analog(*m_masterConfiguration, static_cast<uint32_t>(p));
            value = IecScaling::NormaliseToRange(value, range.min, range.max, normalised, ov);
            break;
        }
        }
        const bool nt = (q & 0x40) != 0, inv = (q & 0x80) != 0;
        CProtocol::InputValue input;
        input.kind = CProtocol::InputAnalog;
        input.number = id;
        input.value = value;
        input.normalized = normalised;
        input.overflow = ov;
        input.step = step;
        input.notTopical = nt;
        input.invalid = inv;
        input.substituted = V::IsSubstituted(q);
        input.blocked = V::IsBlocked(q);
        storeReceived(input, i, cause);
    }
}

void CIec101DataLayer::procData_counterInput()
{
    // Counters have a status octet of their own: 0x20 is the carry, 0x40 says the counter was
    // adjusted, 0x80 that it is invalid. Bit 0x40 is not "not topical" as it is for the other two
    // kinds, so no such flag is stored. The low bits are the sequence number.
    const uint8_t cause = m_rxAsdu.getData()[2];
    for (uint32_t i = 0; i < m_rxAsdu.getObjectCount(); ++i) {
        const int32_t p = m_masterConfiguration->searchCiObjectByAddress(m_rxAsdu.getObjectAddress(i));
        if (p < 0)
            continue;
        m_giWatch.Refreshed(2, p);
        if (cause == 20)
            m_giWatch.Answered();
        const uint32_t id = m_masterConfiguration->getCiObjectId(static_cast<uint32_t>(p));
        const int32_t value = static_cast<int32_t>(m_rxAsdu.getObjectValue(i));
        const uint32_t q = m_rxAsdu.getObjectQuality(i);
        const bool inv = (q & 0x80) != 0, carry = (q & 0x20) != 0, adjusted = (q & 0x40) != 0;
        CProtocol::InputValue input;
        input.kind = CProtocol::InputCounter;
        input.number = id;
        input.count = value;
        input.overflow = carry;
        input.adjusted = adjusted;
        input.invalid = inv;
        input.sequence = V::CounterSequence(q);
        storeReceived(input, i, cause);
    }
}

// ------------------------------------------------------------------ events

namespace {

using InputEvent = CIec101DataLayer::InputEvent;

// Event codes are built from a base and the kind (0 digital, 1 analog, 2 counter): 1000 for an
// event without time, 1100 for one with time, 600 for a present value asked for by an
// interrogation. So 1101 is an analog event with time and 602 a counter's present value.
bool IsTimeTagged(uint32_t code) { return code >= 1100 && code <= 1102; }

// The plain event inside an input event image: the time-tagged form for the
// codes 1100 to 1102 (its time goes to out), the plain form otherwise; null
// when the length is not that of the form.
template <class Tagged, class Plain>
const Plain* ReadInput(const uint8_t* data, int32_t length, uint32_t code, Tagged& tagged, Plain& plain,
                       InputEvent& out)
{
    // The length is signed and a failed read is negative; turned to unsigned it would look like a
    // huge size. The pointer returned points into tagged or plain, so both must live in the caller
    // as long as it is used.
    if (length < 0)
        return nullptr;
    if (IsTimeTagged(code)) {
        if (!protocol::Event::ReadImage(data, static_cast<uint32_t>(length), tagged))
            return nullptr;
        out.time = tagged.getTime();
        out.timeInvalid = tagged.isTimeInvalid();
        return &tagged.event();
    }
    return protocol::Event::ReadImage(data, static_cast<uint32_t>(length), plain) ? &plain : nullptr;
}

// The database's records seen through the accessors of the event messages,
// so that one conversion serves an event read from the event buffer and an
// event or status the core queued.
struct DigitalRecord {
    // Holds the record by reference and copies nothing. It is made as a temporary for one
    // conversion and must not outlive the record. The index is kept beside it because the record
    // does not know its own number.
    const Database::SDigitalInput& r;
    uint32_t index;
    uint32_t getIndex() const { return index; }
    uint8_t getValue() const { return r.value; }
    bool isInvalid() const { return r.invalid; }
    bool isNotTopical() const { return r.notTopical; }
    bool isSingle() const { return r.single; }
    bool isSubstituted() const { return r.substituted; }
    bool isBlocked() const { return r.blocked; }
};

// The analog counterpart, with the same rule about the record's lifetime. isNormalized tells the
// conversion whether the value still needs scaling to the object's range.
struct AnalogRecord {
    const Database::SAnalogInput& r;
    uint32_t index;
    uint32_t getIndex() const { return index; }
    float getValue() const { return r.value; }
    bool isNormalized() const { return r.normalized; }
    bool isOverflow() const { return r.overflow; }
    bool isStep() const { return r.step; }
    bool isInvalid() const { return r.invalid; }
    bool isNotTopical() const { return r.notTopical; }
    bool isSubstituted() const { return r.substituted; }
    bool isBlocked() const { return r.blocked; }
};

struct CounterRecord {
    const Database::SCounterInput& r;
    uint32_t index;
    uint32_t getIndex() const { return index; }
    int32_t getValue() const { return r.value; }
    bool isInvalid() const { return r.invalid; }
    bool isNotTopical() const { return r.notTopical; }
    bool isOverflow() const { return r.overflow; }
    bool isAdjusted() const { return r.adjusted; }
    uint8_t getSequence() const { return r.sequence; }
};

// The code and time of an event of the event buffer, as the core's message
// of it would carry them (the time to the millisecond).
template <class Record>
void CodeAndTime(const Record& record, uint32_t kind, InputEvent& out)
{
    // A digital event with time becomes 1100, a counter event without one 1002. The rest of the
    // conversion looks only at this code to decide on a time-tagged type, so it has to be set
    // first.
    out.code = (record.hasTime() ? 1100 : 1000) + kind;
    if (record.hasTime()) {
        // Anything below a millisecond is cut off, not rounded: 12:00:00.123900 becomes
        // 12:00:00.123, so the time cannot slip into the next second.
        out.time = pt::ptime(record.time.date(), pt::milliseconds(record.time.time_of_day().total_milliseconds()));
        out.timeInvalid = record.timeInvalid;
    }
}

// What the packing templates need to know about digital inputs. The three kinds offer the same set
// of static members and take the place of a virtual interface. Read and the Convert for records
// both lead to the Convert that looks the object up by its number, and that to ConvertAt, which
// fills the event; an interrogation knows the position and calls ConvertAt directly.
struct DigitalKind {
    static constexpr uint32_t kind = 0;
    using Record = Database::SDigitalInput;
    using View = DigitalRecord;
    // The codes differ from kind to kind only in the last digit. packInputEvents stops at an event
    // its kind does not accept and leaves it in the queue.
    static bool Accepts(uint32_t c) { return c == 600 || c == 1000 || c == 1100; }
    static const char* SizeWarning(uint32_t c)
    {
        return c == 1100 ? "procEvent_digitalInputEvent_getEventData 1 Wrong buffer size"
                         : "procEvent_digitalInputEvent_getEventData 2 Wrong buffer size";
    }
    // Decodes and converts; false when refused.
    static bool Read(const uint8_t* data, int32_t length, uint32_t code, CConfigurationEngine& slave, bool shortTags,
                     InputEvent& out)
    {
        coreToProt::SEventDigitalInputWithTimetag tagged;
        coreToProt::SEventDigitalInput plain;
        const coreToProt::SEventDigitalInput* e = ReadInput(data, length, code, tagged, plain, out);
        if (!e)
            return false;
        Convert(*e, code, slave, shortTags, out);
        return true;
    }
    static void Convert(const Record& record, uint32_t index, CConfigurationEngine& slave, bool shortTags,
                        InputEvent& out)
    {
        // Sets out.code and the time before out.code is used as an argument on the next line.
        CodeAndTime(record, kind, out);
        Convert(DigitalRecord{record, index}, out.code, slave, shortTags, out);
    }
    template <class Event>
    static void Convert(const Event& e, uint32_t code, CConfigurationEngine& slave, bool shortTags, InputEvent& out)
    {
        out.index = e.getIndex();
        const int32_t p = slave.searchDiObjectById(out.index);
        // Type 0 is the sign for "this station has no such object". It is not an error: the
        // callers remove the event and go on with the next.
        if (p < 0) {
            out.type = 0;
            return;
        }
        ConvertAt(e, code, slave, static_cast<uint32_t>(p), shortTags, out);
    }
    // The object at position p of the station's list.
    template <class Event>
    static void ConvertAt(const Event& e, uint32_t code, CConfigurationEngine& slave, uint32_t p, bool shortTags,
                          InputEvent& out)
    {
        out.index = e.getIndex();
        const uint32_t sub = T::DiSubType(slave, p);
        // Setting 1 forces a single point and 2 a double point. With any other setting the event's
        // own flag decides, so one object can change its type from event to event.
        // packInterrogationRun allows for this.
        const bool single = sub == 1 ? true : sub == 2 ? false : e.isSingle();
        out.type = V::DigitalInputType(single, IsTimeTagged(code), shortTags);
        // The state of a point travels in the same octet as its quality bits, so it is put
        // together here and the value field stays 0.
        out.quality = (single ? V::SinglePointSiq(e.getValue(), e.isInvalid(), e.isNotTopical())
                              : V::DoublePointDiq(e.getValue(), e.isInvalid(), e.isNotTopical()))
                      | V::SubstitutedBlocked(e.isSubstituted(), e.isBlocked());
        out.value = 0;
        out.address = slave.getDiObjectAddress(p);
    }
    // What an interrogation reads of the objects at a run of positions.
    static uint32_t Count(CConfigurationEngine& slave) { return slave.getNumberOfDiObjects(); }
    static uint32_t IdAt(CConfigurationEngine& slave, uint32_t p) { return slave.getDiObjectId(p); }
    // Objects of one setting share an ASDU type (single or double point;
    // a point of setting 0 is what its value says).
    static uint32_t RunKey(CConfigurationEngine& slave, uint32_t p) { return T::DiSubType(slave, p); }
    static void Report(CDatabaseEngine& database, const uint32_t* ids, uint32_t n, Record* out)
    {
        database.reportDigitalInputValues(ids, n, out);
    }
    static void LogLine(const log4cxx::LoggerPtr& logger, uint32_t id, const Record& r)
    {
        StatusLines::Digital(logger, id, r.value, StatusLines::Level::InfoChecked);
    }
};

// The same members for analog inputs. The subtype of the object, not the event, decides the type
// on the line, and the value is stored in out as the raw bits that type needs.
struct AnalogKind {
    static constexpr uint32_t kind = 1;
    using Record = Database::SAnalogInput;
    using View = AnalogRecord;
    static bool Accepts(uint32_t c) { return c == 601 || c == 1001 || c == 1101; }
    static const char* SizeWarning(uint32_t) { return "procEvent_analogInputEvent_getEventData 1 Wrong buffer size"; }
    static bool Read(const uint8_t* data, int32_t length, uint32_t code, CConfigurationEngine& slave, bool shortTags,
                     InputEvent& out)
    {
        coreToProt::SEventAnalogInputWithTimetag tagged;
        coreToProt::SEventAnalogInput plain;
        const coreToProt::SEventAnalogInput* e = ReadInput(data, length, code, tagged, plain, out);
        if (!e)
            return false;
        Convert(*e, code, slave, shortTags, out);
        return true;
    }
    static void Convert(const Record& record, uint32_t index, CConfigurationEngine& slave, bool shortTags,
                        InputEvent& out)
    {
        CodeAndTime(record, kind, out);
        Convert(AnalogRecord{record, index}, out.code, slave, shortTags, out);
    }
    template <class Event>
    static void Convert(const Event& e, uint32_t code, CConfigurationEngine& slave, bool shortTags, InputEvent& out)
    {
        out.index = e.getIndex();
        const int32_t p = slave.searchAiObjectById(out.index);
        if (p < 0) {
            out.type = 0;
            return;
        }
        ConvertAt(e, code, slave, static_cast<uint32_t>(p), shortTags, out);
    }
    template <class Event>
    static void ConvertAt(const Event& e, uint32_t code, CConfigurationEngine& slave, uint32_t p, bool shortTags,
                          InputEvent& out)
    {
        out.index = e.getIndex();
        const T::AnalogConf conf = T::Analog(slave, p);
        out.type = V::AnalogInputType(conf.subType, IsTimeTagged(code), shortTags);
        bool ov = e.isOverflow();
        // Subtype 1 sends a short float, whose bits are copied into the 32-bit field. Subtype 2
        // sends a step position with the transient flag in bit 7: position 5 in motion is 0x05 |
        // 0x80 = 0x85. Any other subtype sends a normalised value; the cast to 16 bits keeps the
        // sign of a negative one out of the upper half.
        switch (conf.subType) {
        case 1: {
            const float f = V::ToShortFloat(e.getValue(), e.isNormalized(), conf.min, conf.max);
            std::memcpy(&out.value, &f, sizeof f);
            break;
        }
        case 2:
            out.value = static_cast<uint8_t>(IecScaling::ToStepPosition(e.getValue(), e.isNormalized(), conf.min,
                                                                         conf.max, ov) |
                                             (e.isStep() ? 0x80 : 0));
            break;
        default:
            out.value = static_cast<uint16_t>(
                IecScaling::ToNormalised(e.getValue(), e.isNormalized(), conf.min, conf.max, ov));
            break;
        }
        // Built after the switch because ov is handed to two of the conversions, and the quality
        // has to describe the value that is really sent.
        out.quality =
            V::Qds(ov, e.isInvalid(), e.isNotTopical()) | V::SubstitutedBlocked(e.isSubstituted(), e.isBlocked());
        out.address = slave.getAiObjectAddress(p);
    }
    static uint32_t Count(CConfigurationEngine& slave) { return slave.getNumberOfAiObjects(); }
    static uint32_t IdAt(CConfigurationEngine& slave, uint32_t p) { return slave.getAiObjectId(p); }
    // The subtype alone fixes the type of a present value, so neighbours with the same subtype can
    // share one ASDU.
    static uint32_t RunKey(CConfigurationEngine& slave, uint32_t p) { return T::Analog(slave, p).subType; }
    static void Report(CDatabaseEngine& database, const uint32_t* ids, uint32_t n, Record* out)
    {
        database.reportAnalogInputValues(ids, n, out);
    }
    static void LogLine(const log4cxx::LoggerPtr& logger, uint32_t id, const Record& r)
    {
        StatusLines::Analog(logger, id, r.value, StatusLines::Level::InfoChecked);
    }
};

// The same members for counters. They have no range and no subtype; the count goes out as it is
// stored, with carry, adjustment and sequence number in its status octet.
struct CounterKind {
    static constexpr uint32_t kind = 2;
    using Record = Database::SCounterInput;
    using View = CounterRecord;
    static bool Accepts(uint32_t c) { return c == 602 || c == 1002 || c == 1102; }
    static const char* SizeWarning(uint32_t c)
    {
        return c == 1102 ? "procEvent_counterInputEvent_getEventData 1 Wrong buffer size"
                         : "procEvent_counterInputEvent_getEventData 2 Wrong buffer size";
    }
    static bool Read(const uint8_t* data, int32_t length, uint32_t code, CConfigurationEngine& slave, bool shortTags,
                     InputEvent& out)
    {
        coreToProt::SEventCounterInputWithTimetag tagged;
        coreToProt::SEventCounterInput plain;
        const coreToProt::SEventCounterInput* e = ReadInput(data, length, code, tagged, plain, out);
        if (!e)
            return false;
        Convert(*e, code, slave, shortTags, out);
        return true;
    }
    static void Convert(const Record& record, uint32_t index, CConfigurationEngine& slave, bool shortTags,
                        InputEvent& out)
    {
        CodeAndTime(record, kind, out);
        Convert(CounterRecord{record, index}, out.code, slave, shortTags, out);
    }
    template <class Event>
    static void Convert(const Event& e, uint32_t code, CConfigurationEngine& slave, bool shortTags, InputEvent& out)
    {
        out.index = e.getIndex();
        const int32_t p = slave.searchCiObjectById(out.index);
        if (p < 0) {
            out.type = 0;
            return;
        }
        ConvertAt(e, code, slave, static_cast<uint32_t>(p), shortTags, out);
    }
    template <class Event>
    static void ConvertAt(const Event& e, uint32_t code, CConfigurationEngine& slave, uint32_t p, bool shortTags,
                          InputEvent& out)
    {
        out.index = e.getIndex();
        out.type = V::CounterInputType(IsTimeTagged(code), shortTags);
        out.value = static_cast<uint32_t>(e.getValue());
        out.quality =
            // The sequence octet has no NT: IV carries a counter that is not topical.
            V::CounterStatus(Gateway::Quality::InvalidOnly(e.isInvalid(), e.isNotTopical()), e.isOverflow(),
                             e.isAdjusted()) |
            V::CounterSequence(e.getSequence());
        out.address = slave.getCiObjectAddress(p);
    }
    static uint32_t Count(CConfigurationEngine& slave) { return slave.getNumberOfCiObjects(); }
    static uint32_t IdAt(CConfigurationEngine& slave, uint32_t p) { return slave.getCiObjectId(p); }
    // A counter's type does not depend on the object's setting, so one key serves the whole list
    // and a run ends only at the end of the list or when the ASDU is full.
    static uint32_t RunKey(CConfigurationEngine&, uint32_t) { return 0; }
    static void Report(CDatabaseEngine& database, const uint32_t* ids, uint32_t n, Record* out)
    {
        database.reportCounterInputValues(ids, n, out);
    }
    static void LogLine(const log4cxx::LoggerPtr& logger, uint32_t id, const Record& r)
    {
        StatusLines::Counter(logger, id, r.value, StatusLines::Level::InfoChecked);
    }
};

} // namespace

// Packs the front events of one kind and one code into one ASDU of one type.
template <class Kind>
void CIec101DataLayer::packInputEvents()
{
    // Takes events from the front of the queue for as long as they fit into one ASDU. An event is
    // removed only once it is packed or found useless; one that does not fit stays at the front
    // and opens the next ASDU. All objects share the type, code and cause fixed by the first.
    uint8_t buffer[64];
    InputEvent first;
    bool started = false;
    // The front event decides for the whole call, since the loop stops at the first change of
    // code. Codes 600 to 602 are present values for an interrogation and others are spontaneous.
    const bool interrogated = [&]() {
        const CEventQueue::CEvent* front = m_coreToProtocolQueue->peekFirstEvent();
        const uint32_t c = front ? front->getEventCode() : 0;
        return c == 600 || c == 601 || c == 602;
    }();
    // One interrogation at a time is answered: its qualifier is the cause of
    // every object of this ASDU.
    const uint32_t qualifier = interrogated ? getCurrentInterrogationQualifier() : 0;
    const uint8_t originator = interrogated ? getCurrentInterrogationOriginator() : 0;
    while (const CEventQueue::CEvent* event = m_coreToProtocolQueue->peekFirstEvent()) {
        const uint32_t code = event->getEventCode();
        // An event with time after one without, say 1100 after 1000, ends the ASDU even with room
        // left. Before the first object this test is skipped, as there is nothing yet to compare
        // with.
        if (started && (!m_txAsdu.hasRoomForObject() || code != first.code))
            break;
        if (!Kind::Accepts(code))
            break;
        InputEvent e;
        e.code = code;
        const int32_t length = event->getEventData(buffer, sizeof buffer);
        if (length < 0 || !Kind::Read(buffer, length, code, *m_slaveConfiguration, m_shortTimeTags, e)) {
            // An event that cannot be read is removed as well. Left at the front it would be met
            // again on each call and hold up all that lie behind it.
            LOG4CXX_WARN(m_protocol->GetLogger(), Kind::SizeWarning(code));
            m_coreToProtocolQueue->deleteFirstEvent();
            continue;
        }
        if (e.type == 0) { // no slave object for the index
            m_coreToProtocolQueue->deleteFirstEvent();
            continue;
        }
        if (!started) {
            const uint8_t cause = interrogated ? static_cast<uint8_t>(qualifier) : static_cast<uint8_t>(V::CauseSpontaneous);
            newTx(e.type, cause, false, originator);
            first = e;
            started = true;
        } else if (e.type != first.type) {
            break;
        }
        SClockFields t;
        if (IsTimeTagged(code)) {
            splitLocalTime(e.time, *m_protocol, t);
            // Short tags leave out the hour and all above it, so the centre has to know these from
            // the last spontaneous clock synchronisation. If that said 10 h and the event is of
            // 11:02, the event must wait and a synchronisation goes first.
            if (m_shortTimeTags &&
                (t.year != m_spontaneousClockSync.year || t.month != m_spontaneousClockSync.month ||
                 t.day != m_spontaneousClockSync.day || t.hour != m_spontaneousClockSync.hour ||
                 t.summer != m_spontaneousClockSync.summer)) {
                // With objects already packed, these are sent first and the event stays in the
                // queue; the next call meets it as the first and sends the synchronisation then.
                // With none packed, the synchronisation goes out now in place of the header just
                // begun.
                if (m_txAsdu.getObjectCount() == 0)
                    sendData_spontaneousTimesync(t.year, t.month, t.day, t.hour, t.summer);
                return;
            }
        }
        if (interrogated) {
            // A present value is sent only while its interrogation still counts on it. Otherwise
            // it is removed without being sent.
            if (!internal_decreaseGeneralInterrogationCounter(qualifier)) {
                m_coreToProtocolQueue->deleteFirstEvent();
                continue;
            }
        } else {
            // Kind and number of each spontaneous event are kept so that it can be acknowledged
            // later. Present values need no acknowledgement, as a new interrogation reads them
            // again.
            m_pendingAcknowledgements.emplace_back(Kind::kind, e.index);
        }
        m_txAsdu.addObject(e.address, e.value, e.quality, static_cast<uint8_t>(t.year), static_cast<uint8_t>(t.month),
                           static_cast<uint8_t>(t.day), static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute),
                           static_cast<uint8_t>(t.second), t.millisecond, e.timeInvalid, t.summer);
        m_coreToProtocolQueue->deleteFirstEvent();
    }
    // If each candidate was dropped after the header was begun, the ASDU is empty and has to go:
    // IsDataImpl takes any length other than 0 as a message ready to send.
    if (started && m_txAsdu.getMessageType() == first.type && m_txAsdu.getObjectCount() == 0)
        m_txAsdu.clear();
}

// The three handlers leave their argument unused, because packing starts from the front of the
// queue and takes as many events as fit, not just one.
void CIec101DataLayer::procEvent_digitalInputEvent(CEventQueue::CEvent&) { packInputEvents<DigitalKind>(); }
void CIec101DataLayer::procEvent_analogInputEvent(CEventQueue::CEvent&) { packInputEvents<AnalogKind>(); }
void CIec101DataLayer::procEvent_counterInputEvent(CEventQueue::CEvent&) { packInputEvents<CounterKind>(); }

// A station interrogation on a 104 link reads its values from the image in
// the step that sends them: a frame's worth of objects at a time, read under
// one hold of the database's lock and packed straight into the send message,
// with no message per object to the core and back. Objects go in the order
// of the station's lists (digital, analog, counters), each with its own
// quality, the interrogation's qualifier as cause. Answers 1 when the send
// message was filled, 0 when every object has been sent, -1 when nothing can
// be read now (the protocol's signals are blocked).
int32_t CIec101DataLayer::packInterrogationValues(SInterrogationStatus& entry)
{
    CConfigurationEngine& slave = *m_slaveConfiguration;
    // The three indexes are members, so the answer goes on where the previous step stopped. A run
    // that packed nothing has still moved its index by at least one, which is what brings this
    // loop to an end.
    for (;;) {
        int32_t packed;
        if (m_interrogationDiIndex < DigitalKind::Count(slave))
            packed = packInterrogationRun<DigitalKind>(entry, m_interrogationDiIndex);
        else if (m_interrogationAiIndex < AnalogKind::Count(slave))
            packed = packInterrogationRun<AnalogKind>(entry, m_interrogationAiIndex);
        else if (m_interrogationCiIndex < CounterKind::Count(slave))
            packed = packInterrogationRun<CounterKind>(entry, m_interrogationCiIndex);
        else
            return 0;
        // A run whose objects the station does not report (none left in
        // the send message) is passed over.
        if (packed != 0)
            return packed;
    }
}

template <class Kind>
int32_t CIec101DataLayer::packInterrogationRun(SInterrogationStatus& entry, uint32_t& position)
{
    // Nothing has been touched yet: the position stays and the same objects are tried again in a
    // later step.
    if (m_protocol->isSignalBlocked())
        return -1;
    // The status code of the kind: a present value carries no time tag.
    constexpr uint32_t code = 600 + Kind::kind;
    CConfigurationEngine& slave = *m_slaveConfiguration;
    const uint32_t count = Kind::Count(slave);
    // The ASDU's type from the first object's setting: every type a run of
    // one setting can take has the same size, so the room it leaves is the
    // run's longest length.
    const typename Kind::Record blank;
    InputEvent e;
    Kind::ConvertAt(typename Kind::View{blank, Kind::IdAt(slave, position)}, code, slave, position, m_shortTimeTags, e);
    // The header has to exist before objectsLeft is asked, since the room depends on the type and
    // on what the header takes.
    newTx(e.type, static_cast<uint8_t>(entry.qualifier), false, entry.originator);
    uint32_t ids[kMaxInterrogationRun];
    typename Kind::Record records[kMaxInterrogationRun];
    const uint32_t key = Kind::RunKey(slave, position);
    const uint32_t room = std::min(m_txAsdu.objectsLeft(), kMaxInterrogationRun);
    uint32_t n = 0;
    // The run ends at the first object with another setting. If positions 0 to 9 are set to single
    // points and 10 to a double point, n becomes 10 and the next run starts at position 10 with
    // its own ASDU type.
    while (n < room && position + n < count && Kind::RunKey(slave, position + n) == key) {
        ids[n] = Kind::IdAt(slave, position + n);
        ++n;
    }
    if (n == 0) {
        // No object of the type fits a send message: passed over.
        m_txAsdu.clear();
        ++position;
        return 0;
    }
    try {
        // All values of the run come from one call. records[i] belongs to ids[i] and to the object
        // at position + i, and the loop below relies on these three staying in step.
        Kind::Report(m_protocol->getDatabase(), ids, n, records);
    } catch (const std::exception& error) {
        // An object the image does not hold (a setup out of step with the
        // database): the run is passed over, the interrogation goes on.
        LOG4CXX_ERROR(m_protocol->GetLogger(), "Interrogation values " << position << "-" << position + n - 1
                                                   << " not read: " << error.what());
        m_txAsdu.clear();
        position += n;
        return 0;
    }
    // The status line of each object, when INFO is on (the level is read
    // once per run).
    const log4cxx::LoggerPtr& logger = m_protocol->GetLogger();
    const bool statusLines = StatusLines::Wanted(logger);
    Gateway::Object::DeferredLog::Batch lines;
    uint32_t type = 0;
    uint32_t taken = 0;
    for (; taken < n; ++taken) {
        // Converted a second time, now with the real value; the first conversion used an empty
        // record and only served to estimate type and room.
        Kind::ConvertAt(typename Kind::View{records[taken], ids[taken]}, code, slave, position + taken,
                        m_shortTimeTags, e);
        if (e.type == 0)
            continue;
        if (type == 0) {
            // A point of setting 0 is single or double as its value says.
            if (e.type != m_txAsdu.getMessageType())
                newTx(e.type, static_cast<uint8_t>(entry.qualifier), false, entry.originator);
            type = e.type;
        } else if (e.type != type || !m_txAsdu.hasRoomForObject()) {
            break;
        }
        m_txAsdu.addObject(e.address, e.value, e.quality);
        if (statusLines)
            Kind::LogLine(logger, ids[taken], records[taken]);
    }
    // Moves on by what was looked at, not by what was read. If 20 values were read and the type
    // changes at the eighth, position grows by 7 and the other 13 are read afresh in the next
    // step.
    position += taken;
    if (m_txAsdu.getObjectCount() == 0) {
        m_txAsdu.clear();
        return 0;
    }
    return 1;
}

// The events of the protocol's event buffer are read here, in the step that
// sends them, and go into the send message as they are read: no message to
// the core asks for them and none carries them. What the message cannot take
// stays held, converted, and leaves first in the next ASDU of its kind; its
// read stays pending in the database, so a lost link hands it out again
// with the other unconfirmed ones. The kinds leave digital first, then analog,
// then counters, as the core's queue orders them.
bool CIec101DataLayer::packBufferEvents(uint32_t firstKind, uint32_t lastKind)
{
    // Needs an empty send message, since it begins a new one; with something still in it nothing
    // is read and the answer is false. Otherwise it packs the first kind in the given span that
    // has events and answers true. PollClass1 asks for kind 0 alone, PollClass2 for kinds 1 and 2.
    if (m_txAsdu.getLength() != 0)
        return false;
    for (uint32_t kind = firstKind; kind <= lastKind && kind < 3; ++kind) {
        bool started = false;
        InputEvent first;
        while (nextBufferEvent(kind)) {
            // The event is looked at in its holding place. Each way out before valid is cleared at
            // the end of the loop keeps it there for the next call, so no return loses an event.
            const InputEvent& e = m_held[kind].event;
            if (started && (!m_txAsdu.hasRoomForObject() || e.code != first.code || e.type != first.type))
                return true;
            SClockFields t;
            if (IsTimeTagged(e.code)) {
                splitLocalTime(e.time, *m_protocol, t);
                if (m_shortTimeTags &&
                    (t.year != m_spontaneousClockSync.year || t.month != m_spontaneousClockSync.month ||
                     t.day != m_spontaneousClockSync.day || t.hour != m_spontaneousClockSync.hour ||
                     t.summer != m_spontaneousClockSync.summer)) {
                    // The hour the short tags leave out goes first, in a
                    // clock synchronisation of its own.
                    if (!started)
                        sendData_spontaneousTimesync(t.year, t.month, t.day, t.hour, t.summer);
                    // True in two cases: objects were packed before the hour changed, or the
                    // synchronisation itself now fills the message. The held event follows in a
                    // later call.
                    return m_txAsdu.getLength() != 0;
                }
            }
            if (!started) {
                newTx(e.type, V::CauseSpontaneous);
                first = e;
                started = true;
            }
            // Reading the event did not finish it in the database. Its kind and number are noted
            // so that it can be acknowledged after the message has been sent.
            m_pendingAcknowledgements.emplace_back(kind, e.index);
            m_txAsdu.addObject(e.address, e.value, e.quality, static_cast<uint8_t>(t.year),
                               static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
                               static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute),
                               static_cast<uint8_t>(t.second), t.millisecond, e.timeInvalid, t.summer);
            m_held[kind].valid = false;
        }
        if (started)
            return true;
    }
    return false;
}

bool CIec101DataLayer::nextBufferEvent(uint32_t kind)
{
    // Makes sure that m_held has an event of this kind to pack. One that is already held comes
    // first, which keeps the order of the events; only then is the buffer read. False means there
    // is nothing to send of this kind.
    HeldEvent& held = m_held[kind];
    if (held.valid)
        return true;
    if (!m_protocol->HasBufferedInputEvents(static_cast<CProtocol::InputKind>(kind)))
        return false;
    for (;;) {
        // Each turn either finds an event with an object, finds the buffer empty or consumes one
        // event that nobody reports, so the loop ends with the buffer at the latest.
        const int32_t index = readBufferEvent(kind, held.event);
        if (index < 0)
            return false;
        if (held.event.type != 0) {
            held.valid = true;
            return true;
        }
        // An object the station does not report: its event is consumed,
        // so the object's later events do not pile up unread behind it.
        acknowledgeInputEvent(kind, static_cast<uint32_t>(index));
    }
}

// Reads the next event of a kind of the event buffer and converts it for its
// object: the database index, or negative when there is none.
int32_t CIec101DataLayer::readBufferEvent(uint32_t kind, InputEvent& out)
{
    // The first argument is an empty kind object, passed only for its type; the second is the
    // CProtocol method that reads that kind's record. The record is converted only when the index
    // is not negative, so out keeps its old content when there is no event.
    auto read = [&](auto kindTag, auto get) {
        using Kind = decltype(kindTag);
        typename Kind::Record record;
        const int32_t index = (m_protocol->*get)(record);
        if (index >= 0)
            Kind::Convert(record, static_cast<uint32_t>(index), *m_slaveConfiguration, m_shortTimeTags, out);
        return index;
    };
    switch (kind) {
    case 0:
        return read(DigitalKind{}, &CProtocol::GetDigitalInputEvent);
    case 1:
        return read(AnalogKind{}, &CProtocol::GetAnalogInputEvent);
    default:
        return read(CounterKind{}, &CProtocol::GetCounterInputEvent);
    }
}

bool CIec101DataLayer::bufferEventsWaiting(uint32_t kind)
{
    // A held event has already been read, so asking the buffer alone could miss it and leave it
    // unsent. The kind is checked before it is used as an index.
    return (kind < 3 && m_held[kind].valid) || hasInputEvents(kind);
}

void CIec101DataLayer::acknowledgeInputEvent(uint32_t kind, uint32_t index)
{
    // The numbers are those of m_pendingAcknowledgements: 0 digital, 1 analog, and the rest
    // counters. It is the counterpart of readBufferEvent: without it an event that was read stays
    // pending in the database.
    switch (kind) {
    case 0:
        m_protocol->AckDigitalInputEvent(index);
        break;
    case 1:
        m_protocol->AckAnalogInputEvent(index);
        break;
    default:
        m_protocol->AckCounterInputEvent(index);
        break;
    }
}

void CIec101DataLayer::procEvent_digitalOutputCommand(CEventQueue::CEvent& event)
{
    // Sends a command of the core to the device and remembers it until the device answers. An
    // output this protocol does not command itself is ignored without an answer.
    coreToProt::SEventDigitalOutputCommand command;
    uint8_t buffer[16];
    const int32_t length = event.getEventData(buffer, sizeof buffer);
    if (length < 0 || !protocol::Event::ReadImage(buffer, static_cast<uint32_t>(length), command)) {
        LOG4CXX_WARN(m_protocol->GetLogger(), "procEvent_digitalOutputCommand wrong buffer size");
        return;
    }
    const int32_t p = m_masterConfiguration->searchDoObjectById(command.getIndex());
    if (p < 0)
        return;
    // The core is told that the command was taken before the select is examined, so a select that
    // is answered on the spot below is acknowledged as well.
    protToCore::SEventAcknowledge ack(command.getIndex(), 3);
    toCore(ack);
    const T::OutputConf conf = T::Output(*m_masterConfiguration, static_cast<uint32_t>(p));
    // Only single and double commands are sent. An output set to 46 gets a double command, any
    // other setting a single one, without a time tag in either case.
    const uint8_t type = conf.typeId() == 46 ? 46 : 45;
    const uint8_t state = command.getState();
    const bool select = command.isSelect();
    const bool activation = command.isActivation();
    // The output is set up without select before execute. Its select is answered here with a
    // positive confirmation and nothing goes to the device; the execute that follows is then sent
    // as usual.
    if (select && !conf.select()) {
        digitalOutputResponseToCore(command.getIndex(), state, true, false, false, activation);
        return;
    }
    newTx(type, activation ? V::CauseActivation : V::CauseDeactivation);
    m_txAsdu.addObject(m_masterConfiguration->getDoObjectAddress(static_cast<uint32_t>(p)), 0,
                       V::CommandOctet(type, state, select));
    // Describes the command in the send message. It is reset first so that nothing of an earlier
    // command remains. It counts as valid only when one device is addressed, because a broadcast
    // is answered by nobody.
    m_commandInTx = CommandInTx{};
    m_commandInTx.valid = !m_linkLayer->IsBroadcastAddress();
    m_commandInTx.number = command.getIndex();
    m_commandInTx.state = state;
    m_commandInTx.select = select;
    m_commandInTx.activation = activation;
    // Entered under the object number, one per output. procData_digitalOutputCommand removes it
    // when the device confirms or refuses.
    if (m_commandInTx.valid)
        m_commandsAwaitingConfirmation[command.getIndex()] = m_commandInTx;
    // As no device will answer a broadcast, the answers the core waits for are made up here: one
    // confirmation for a select, a confirmation followed by a termination for an execute. With
    // state 2 the latter two are 0x22 and 0x32.
    if (m_linkLayer->IsBroadcastAddress()) {
        if (select) {
            digitalOutputResponseToCore(command.getIndex(), state, true, false, false, true);
        } else {
            digitalOutputResponseToCore(command.getIndex(), state, false, false, false, true);
            digitalOutputResponseToCore(command.getIndex(), state, false, false, true, true);
        }
    }
}

void CIec101DataLayer::procEvent_digitalOutputResponse(CEventQueue::CEvent& event)
{
    // Turns the core's response to a command into the confirmation for the centre. The command's
    // type, qualifier and originator are taken from the output's configuration, where
    // procData_digitalOutputCommand left them; without a type there, 45 is used.
    coreToProt::SEventDigitalOutputResponse response;
    uint8_t buffer[16];
    const int32_t length = event.getEventData(buffer, sizeof buffer);
    if (length < 0 || !protocol::Event::ReadImage(buffer, static_cast<uint32_t>(length), response)) {
        LOG4CXX_WARN(m_protocol->GetLogger(), "procEvent_digitalOutputResponse wrong buffer size");
        return;
    }
    const int32_t p = m_slaveConfiguration->searchDoObjectById(response.getIndex());
    if (p < 0)
        return;
    const T::OutputConf conf = T::Output(*m_slaveConfiguration, static_cast<uint32_t>(p));
    const uint8_t type = conf.typeId() ? conf.typeId() : 45;
    // The same bit positions as in digitalOutputResponseToCore. A negative answer to an execute of
    // state 2 arrives as 0x02 | 0x08 | 0x20 = 0x2A.
    const uint8_t flags = response.getFlags();
    const bool select = (flags & 0x04) != 0, negative = (flags & 0x08) != 0, termination = (flags & 0x10) != 0,
               activation = (flags & 0x20) != 0;
    // The confirmation mirrors the command: a withdrawn select keeps S/E.
    const uint8_t octet = V::ConfirmationOctet(type, flags & 0x03, static_cast<uint8_t>(conf.qualifier), select);
    const uint8_t cause = V::ConfirmationCause(select, negative, termination, activation);
    newTx(type, cause, false, conf.originator());
    // Settles what commandOwed noted when the command arrived. The first argument is true for
    // digital outputs in both calls, and the number is the object id in both.
    commandAnswered(true, response.getIndex(), cause, !select);
    // An answer owed to the centre: it goes out also from a side that has
    // just yielded.
    m_answerInTx = true;
    SClockFields t;
    // Types 58 to 60 are the commands with a time tag, and their confirmation needs one too, so
    // the empty fields are completed. For the other types they stay as they are.
    if (type >= 58 && type <= 60)
        completeTimeFields(t);
    m_txAsdu.addObject(m_slaveConfiguration->getDoObjectAddress(static_cast<uint32_t>(p)), 0, octet,
                       static_cast<uint8_t>(t.year), static_cast<uint8_t>(t.month), static_cast<uint8_t>(t.day),
                       static_cast<uint8_t>(t.hour), static_cast<uint8_t>(t.minute), static_cast<uint8_t>(t.second),
                       t.millisecond, false);
}

void CIec101DataLayer::procEvent_refreshValues(CEventQueue::CEvent& event)
{
    uint8_t buffer[8];
    // The event has to carry exactly four bytes; their content is not used. A different length
    // means it is not the event it claims to be, and nothing is asked of the device.
    if (event.getEventData(buffer, sizeof buffer) != 4) {
        NErrorLogger::logError("Warning: CIec101DataLayer::procEvent_refreshValues Wrong buffer size");
        return;
    }
    // With objects to ask for, the interrogation runs and is ended by the device's answers.
    // Without any, no answer will come, so the protocol has to report itself initialised and the
    // interrogation ended right here.
    if (m_masterConfiguration->getNumberOfObjects() > 0) {
        RequestGI();
    } else {
        sendProtocolInitialized();
        // Nothing to ask the device: the interrogation is over at once.
        m_protocol->InterrogationEnded();
    }
}

// The protocol's event buffer holds events of a kind (0 DI, 1 AI, 2 CI).
bool CIec101DataLayer::hasInputEvents(uint32_t kind)
{
    // This is asked on polls, where an error must not stop the link. A database that cannot answer
    // counts as having no events, and the question is put again on the next poll.
    // hasCommandsToSend does the same.
    try {
        return m_protocol->HasBufferedInputEvents(static_cast<CProtocol::InputKind>(kind));
    } catch (const std::exception&) {
        return false;
    }
}

// Commands of the protocol's event buffer that a class 1 poll sends on:
// only those of outputs the protocol commands itself (its master output
// links). Every buffer sees every command, so a command the control centre
// sent through this protocol lies in its buffer as well; that one is the
// output owner's to execute and never goes back to the control centre.
bool CIec101DataLayer::hasCommandsToSend(bool digital)
{
    try {
        if (digital)
            return m_masterConfiguration->getNumberOfDoObjects() > 0 && m_protocol->HasBufferedCommands(true);
        // A protocol without output links (a controlled station's) has none
        // to send: asked on every step, so its absence throws nothing.
        const CSetupMasterObjects* links = findSetup<CSetupMasterObjects>(m_protocol->getSetup());
        return links != nullptr && links->getAnalogOutputCount() > 0 && m_protocol->HasBufferedCommands(false);
    } catch (const std::exception&) {
        return false;
    }
}

// ------------------------------------------------------------------ class polls

bool CIec101DataLayer::IsDataImpl(uint32_t requestClass)
{
    // Tells whether a poll of the given class would find something, without sending or removing
    // anything. The order matters: messages that are already built answer first, then what still
    // has to be built. What is announced here should match what PollClass1 and PollClass2 can
    // send, or the centre polls in vain.
    log4cxx::LoggerPtr logger = m_protocol->GetLogger();
    if (requestClass != 1 && requestClass != 2)
        return false;
    const bool wantClass1 = requestClass == 1;
    {
        std::lock_guard<std::recursive_mutex> hold(m_queueLock);
        for (auto& [address, queue] : m_linkTranslationQueues)
            if (!queue.empty()) {
                LOG4CXX_TRACE(logger, "IsData() class " << requestClass << " buffered "
                                                        << static_cast<uint32_t>(queue.front()->getMessageType())
                                                        << " on ASDU: " << address);
                // The first queue that is not empty decides alone. While its front message waits,
                // data is reported only for that message's class, and the other class answers
                // false until it has gone.
                return queue.front()->isClass1Message() == wantClass1;
            }
    }
    if (m_txAsdu.getLength() != 0) {
        LOG4CXX_TRACE(logger, "IsData() class " << requestClass << " buffered "
                                                << static_cast<uint32_t>(m_txAsdu.getMessageType()));
        // The same rule for the send message: a finished message blocks the announcement of
        // anything behind it.
        return m_txAsdu.isClass1Message() == wantClass1;
    }
    CEventQueue::CEvent front;
    const bool hasFront = m_coreToProtocolQueue->getFirstEvent(front);
    const uint32_t code = hasFront ? front.getEventCode() : 0;
    auto yes = [&](const std::string& what) {
        LOG4CXX_TRACE(logger, "IsData() class " << requestClass << " ... " << what);
        return true;
    };
    if (wantClass1) {
        if (m_clockSyncConfirmationPending)
            return yes("clock sync response");
        {
            // The interrogation entry is read into the log text while the lock is held, because
            // the front entry can be changed or removed by a received request.
            std::lock_guard<std::recursive_mutex> hold(m_stateLock);
            if (!m_interrogationStatus.empty()) {
                const auto& entry = m_interrogationStatus.front();
                std::ostringstream what;
                what << "interrogations. status = '" << entry.state << "' code = '"
                     << static_cast<uint32_t>(entry.qualifier) << "' size = '" << m_interrogationStatus.size() << "'";
                return yes(what.str());
            }
        }
        if (m_redirectConfirmationPending)
            return yes("data redirection response");
        if (m_class1Events.getNumberOfEvents() > 0)
            return yes("pending events");
        // Present values of all three kinds are class 1 here, but among events with the codes 1000
        // and 1100 only the digital ones are. An analog value is thus class 1 as an interrogation
        // answer, 601, and class 2 as an event, 1001.
        if (code == 500 || code == 501 || code == 600 || code == 601 || code == 602 || code == 1000 || code == 1100)
            return yes("Class1 input event, code: " + std::to_string(code));
        if (bufferEventsWaiting(0))
            return yes("digital input events");
        // Only what a class 1 poll sends counts: the responses to this
        // protocol's commands and the commands it sends on itself.
        if (m_protocol->hasDigitalOutputResponse() || hasCommandsToSend(true))
            return yes("digital output response");
        if (m_protocol->hasAnalogOutputResponse() || hasCommandsToSend(false))
            return yes("analog output response");
        IGatewayCore* core = m_protocol->getGateway();
        // Data passed through from another protocol comes last. PollClass1 keeps the same order
        // and sends it only when it has nothing of its own.
        return core && core->GetTranslator().HasData(m_protocol);
    }
    if (code == 1001 || code == 1002 || code == 1101 || code == 1102)
        return yes("input event, code: " + std::to_string(code));
    if (m_class2Events.getNumberOfEvents() > 0)
        return yes("pending events");
    if (bufferEventsWaiting(1))
        return yes("analog input events");
    if (bufferEventsWaiting(2))
        return yes("counter input events");
    return false;
}

void CIec101DataLayer::PollClass1()
{
    // Does one step of a class 1 poll. With an empty core queue it looks for something to send in
    // a fixed order and stops at the first that fills a message; with events in the queue it
    // handles only the front one.
    CEventQueue::CEvent event;
    // Class 1 events set aside by PollClass2 go back only when the queue is empty. Going back
    // while others wait would place them behind newer events.
    if (m_class1Events.getNumberOfEvents() > 0 && m_coreToProtocolQueue->getNumberOfEvents() == 0)
        while (m_class1Events.getFirstEvent(event)) {
            m_class1Events.deleteFirstEvent();
            m_coreToProtocolQueue->insertEvent(event);
        }
    const bool broadcast = m_linkLayer->IsBroadcastAddress();
    if (m_coreToProtocolQueue->getNumberOfEvents() == 0) {
        LOG4CXX_TRACE(m_protocol->GetLogger(),
                      "PollClass1() mIsRequestClass1 = " << mIsRequestClass1 << " misRequestClass2 = " << misRequestClass2);
        // A broadcast gets no answer and a broken link cannot carry one, so neither may take
        // events or responses out of the buffers. Digital events go first, then digital responses
        // and commands, then the set-points.
        if (!broadcast && m_linkLayer->IsCommunicationOk()) {
            if (bufferEventsWaiting(0) && packBufferEvents(0, 0))
                return;
            if (m_protocol->hasDigitalOutputResponse() || hasCommandsToSend(true)) {
                // Nothing is packed at this point: the core is asked and its answer comes through
                // the queue, where a later poll picks it up as an event.
                protToCore::SEventPollEvents message(3, 1);
                toCore(message);
                return;
            }
            if (m_protocol->hasAnalogOutputResponse() && sendSetpointConfirmation())
                return;
            if (hasCommandsToSend(false) && sendSetpointCommand())
                return;
        }
        if (m_redirectConfirmationPending) {
            LOG4CXX_INFO(m_protocol->GetLogger(), "Redirection target: " << m_redirectionTarget);
            // The value is the number of the device now redirected to, or 0 when RedirectData
            // failed. The cause is the same in both cases, so the centre has to look at the value.
            newTx(128, V::CauseActivationCon);
            m_txAsdu.addObject(0, m_redirectionTarget, 0);
            m_redirectConfirmationPending = false;
            return;
        }
        IGatewayCore* core = m_protocol->getGateway();
        if (core && core->GetTranslator().HasData(m_protocol))
            sendData_retranslation();
        return;
    }
    m_coreToProtocolQueue->getFirstEvent(event);
    const uint32_t code = event.getEventCode();
    // Analog and counter events are class 2 and may not answer this poll. They are set aside in
    // m_class2Events so that they do not block the class 1 events behind them. This step sends
    // nothing; the next one sees the following event.
    if (code == 1001 || code == 1002 || code == 1101 || code == 1102) {
        m_class2Events.insertEvent(event);
        m_coreToProtocolQueue->deleteFirstEvent();
    } else if (!handleCoreEvent(event, broadcast, false)) {
        LOG4CXX_TRACE(m_protocol->GetLogger(), "PollClass1() default: " << code);
    }
}

void CIec101DataLayer::PollClass2()
{
    // The mirror of PollClass1: class 2 events set aside there come back once the queue is empty,
    // and class 1 events found at the front are set aside here. With an empty queue, analog and
    // counter events of the buffer are packed.
    CEventQueue::CEvent event;
    if (m_class2Events.getNumberOfEvents() > 0 && m_coreToProtocolQueue->getNumberOfEvents() == 0)
        while (m_class2Events.getFirstEvent(event)) {
            m_class2Events.deleteFirstEvent();
            m_coreToProtocolQueue->insertEvent(event);
        }
    const bool broadcast = m_linkLayer->IsBroadcastAddress();
    if (m_coreToProtocolQueue->getNumberOfEvents() == 0) {
        LOG4CXX_TRACE(m_protocol->GetLogger(),
                      "PollClass2() mIsRequestClass1 = " << mIsRequestClass1 << " misRequestClass2 = " << misRequestClass2);
        if (!broadcast && m_linkLayer->IsCommunicationOk())
            packBufferEvents(1, 2);
        return;
    }
    m_coreToProtocolQueue->getFirstEvent(event);
    // Besides the analog and counter events, codes 50 and 102 are handled on this poll too;
    // PollClass1 does not set them aside, so either class takes them. Present values, 600 to 602,
    // fall under the default and wait for a class 1 poll.
    switch (event.getEventCode()) {
    case 1001:
    case 1101:
    case 1002:
    case 1102:
    case 50:
    case 102:
        handleCoreEvent(event, broadcast, false);
        break;
    default:
        m_class1Events.insertEvent(event);
        m_coreToProtocolQueue->deleteFirstEvent();
        break;
    }
}
